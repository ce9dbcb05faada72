// The driver's USB transport: descriptors, bus speed, configuration and
// interface selection, synchronous URBs and recycled asynchronous transfers.
#include "usb/usbdevice.h"

#include "trace.h"

namespace {

const ULONG DefaultIrpCount = 10;

// Completion routine of the bus-interface query: the IRP stays ours.
NTSTATUS SignalEventCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Irp);
    KeSetEvent(static_cast<PKEVENT>(Context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

BOOLEAN IsIsochronous(PURB Urb) { return Urb->UrbHeader.Function == URB_FUNCTION_ISOCH_TRANSFER; }

}  // namespace

CUsbDevice::CUsbDevice()
    : m_SuperSpeed(FALSE),
      m_HighSpeed(FALSE),
      m_ConfigurationDescriptor(NULL),
      m_LowerDeviceObject(NULL),
      m_ConfigurationHandle(NULL),
      m_InterfaceCount(0),
      m_InterfaceInfo(NULL),
      m_InterfaceCapacity(NULL),
      m_LanguageIdDescriptor(NULL),
      m_OutstandingRequests(0) {
    RtlZeroMemory(&m_DeviceDescriptor, sizeof(m_DeviceDescriptor));
    RtlZeroMemory(&m_BusInterface, sizeof(m_BusInterface));
    KeInitializeMutex(&m_InterfaceMutex, 0);
    KeInitializeSpinLock(&m_OutstandingLock);
    KeInitializeEvent(&m_IdleEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&m_DrainEvent, NotificationEvent, FALSE);
    ExInitializeNPagedLookasideList(&m_TransferContextList, NULL, NULL, 0, sizeof(TransferContext), USBA_POOL_TAG, 0);
    InitializeListHead(&m_IrpFreeList);
    KeInitializeSpinLock(&m_IrpFreeListLock);
}

CUsbDevice::~CUsbDevice() {
    // A completion routine still running would touch the lookaside list and
    // the IRP list freed below.
    WaitForOutstandingRequests();
    FreeIrps();
    FreeInterfaceInfo();
    if (m_ConfigurationDescriptor != NULL) ExFreePoolWithTag(m_ConfigurationDescriptor, USBA_POOL_TAG);
    if (m_LanguageIdDescriptor != NULL) ExFreePoolWithTag(m_LanguageIdDescriptor, USBA_POOL_TAG);
    ExDeleteNPagedLookasideList(&m_TransferContextList);
    ReleaseBusInterface();
}

// The bus counts the references its interface hands out.
VOID CUsbDevice::ReleaseBusInterface() {
    if (m_BusInterface.InterfaceDereference != NULL) m_BusInterface.InterfaceDereference(m_BusInterface.BusContext);
    RtlZeroMemory(&m_BusInterface, sizeof(m_BusInterface));
}

#pragma code_seg("PAGE")
NTSTATUS CUsbDevice::Initialize(PDEVICE_OBJECT LowerDeviceObject, ULONG IrpCount) {
    PAGED_CODE();
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_USB, "Entry, IRP count %lu", IrpCount);

    m_LowerDeviceObject = LowerDeviceObject;
    // A second start refills the pool for this lower device and count.
    FreeIrps();
    AllocateIrps(IrpCount == 0 ? DefaultIrpCount : IrpCount);

    NTSTATUS status = QueryBusInterface();
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_USB, "Bus interface query failed %!STATUS!", status);
        return status;
    }
    m_HighSpeed = m_BusInterface.IsDeviceHighSpeed != NULL && m_BusInterface.IsDeviceHighSpeed(m_BusInterface.BusContext);

    ULONG transferred = 0;
    status = ReadDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, &m_DeviceDescriptor, sizeof(m_DeviceDescriptor),
                            &transferred);
    if (!NT_SUCCESS(status)) return status;
    if (transferred != sizeof(m_DeviceDescriptor)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_USB, "Device descriptor of %lu bytes", transferred);
        return STATUS_NOT_SUPPORTED;
    }

    // Only a SuperSpeed device has a 512-byte default pipe (bMaxPacketSize0 = 9).
    if (m_DeviceDescriptor.bMaxPacketSize0 == 9) {
        m_SuperSpeed = TRUE;
        m_HighSpeed = TRUE;
    }
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_USB, "%s, VID %04X PID %04X",
                m_SuperSpeed ? "Super speed" : (m_HighSpeed ? "High speed" : "Full/Low speed"),
                m_DeviceDescriptor.idVendor, m_DeviceDescriptor.idProduct);

    status = ReadConfigurationDescriptor();
    if (!NT_SUCCESS(status)) return status;
    status = ReadLanguageIds();
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_USB, "Exit %!STATUS!", status);
    return status;
}
#pragma code_seg()

NTSTATUS CUsbDevice::QueryBusInterface() {
    ReleaseBusInterface();
    PIRP irp = IoAllocateIrp(m_LowerDeviceObject->StackSize, FALSE);
    if (irp == NULL) return STATUS_INSUFFICIENT_RESOURCES;

    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;

    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_PNP;
    stack->MinorFunction = IRP_MN_QUERY_INTERFACE;
    stack->Parameters.QueryInterface.InterfaceType = &USB_BUS_INTERFACE_USBDI_GUID;
    stack->Parameters.QueryInterface.Size = sizeof(m_BusInterface);
    stack->Parameters.QueryInterface.Version = USB_BUSIF_USBDI_VERSION_1;
    stack->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(&m_BusInterface);
    stack->Parameters.QueryInterface.InterfaceSpecificData = NULL;
    IoSetCompletionRoutine(irp, SignalEventCompletion, &event, TRUE, TRUE, TRUE);

    NTSTATUS status = IoCallDriver(m_LowerDeviceObject, irp);
    if (status == STATUS_PENDING) KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
    status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    return status;
}

NTSTATUS CUsbDevice::ReadDescriptor(UCHAR DescriptorType, UCHAR Index, USHORT LanguageId, PVOID Buffer,
                                    ULONG Length, PULONG BytesTransferred) {
    URB urb;
    RtlZeroMemory(&urb, sizeof(urb));
    UsbBuildGetDescriptorRequest(&urb, (USHORT)sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), DescriptorType,
                                 Index, LanguageId, Buffer, NULL, Length, NULL);
    NTSTATUS status = SubmitUrbSync(&urb);
    *BytesTransferred = NT_SUCCESS(status) ? urb.UrbControlDescriptorRequest.TransferBufferLength : 0;
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_USB, "Descriptor %u index %u failed %!STATUS!", DescriptorType,
                    Index, status);
    }
    return status;
}

NTSTATUS CUsbDevice::ReadConfigurationDescriptor() {
    USB_CONFIGURATION_DESCRIPTOR header;
    RtlZeroMemory(&header, sizeof(header));
    ULONG transferred = 0;
    NTSTATUS status = ReadDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, &header, sizeof(header), &transferred);
    if (!NT_SUCCESS(status)) return status;
    // Every later walk of the descriptor is bounded by its wTotalLength, so it
    // must cover the header and must not change between the two reads.
    if (transferred != sizeof(header) || header.bDescriptorType != USB_CONFIGURATION_DESCRIPTOR_TYPE ||
        header.wTotalLength < sizeof(header)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_USB, "Configuration header of %lu bytes, type %u, total %u", transferred,
                    header.bDescriptorType, header.wTotalLength);
        return STATUS_NOT_SUPPORTED;
    }

    if (m_ConfigurationDescriptor != NULL) ExFreePoolWithTag(m_ConfigurationDescriptor, USBA_POOL_TAG);
    m_ConfigurationDescriptor =
        static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(ExAllocatePoolWithTag(NonPagedPoolNx, header.wTotalLength, USBA_POOL_TAG));
    if (m_ConfigurationDescriptor == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_USB, "No pool for a configuration of %u bytes", header.wTotalLength);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(m_ConfigurationDescriptor, header.wTotalLength);

    status = ReadDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, m_ConfigurationDescriptor, header.wTotalLength,
                            &transferred);
    if (!NT_SUCCESS(status)) return status;
    if (transferred != header.wTotalLength || m_ConfigurationDescriptor->wTotalLength != header.wTotalLength) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_USB, "Configuration of %lu bytes, total %u, expected %u", transferred,
                    m_ConfigurationDescriptor->wTotalLength, header.wTotalLength);
        return STATUS_NOT_SUPPORTED;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CUsbDevice::ReadLanguageIds() {
    UCHAR header[4] = {0, 0, 0, 0};
    ULONG transferred = 0;
    NTSTATUS status = ReadDescriptor(USB_STRING_DESCRIPTOR_TYPE, 0, 0, header, sizeof(header), &transferred);
    if (!NT_SUCCESS(status)) return status;
    // A bLength below 4 holds no language ID at all.
    if (transferred != sizeof(header) || header[0] < sizeof(header)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_USB, "Language-ID header of %lu bytes, bLength %u", transferred,
                    header[0]);
        return STATUS_NOT_SUPPORTED;
    }

    ULONG length = header[0];
    if (m_LanguageIdDescriptor != NULL) ExFreePoolWithTag(m_LanguageIdDescriptor, USBA_POOL_TAG);
    m_LanguageIdDescriptor = static_cast<PUSB_STRING_DESCRIPTOR>(ExAllocatePoolWithTag(NonPagedPoolNx, length, USBA_POOL_TAG));
    if (m_LanguageIdDescriptor == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_USB, "No pool for a language-ID list of %lu bytes", length);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(m_LanguageIdDescriptor, length);

    status = ReadDescriptor(USB_STRING_DESCRIPTOR_TYPE, 0, 0, m_LanguageIdDescriptor, length, &transferred);
    if (!NT_SUCCESS(status)) return status;
    // Readers of the list trust its bLength: it must be what the header said.
    if (transferred != length || m_LanguageIdDescriptor->bLength != length) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_USB, "Language IDs: %lu of %lu bytes, bLength %u", transferred, length,
                    m_LanguageIdDescriptor->bLength);
        return STATUS_NOT_SUPPORTED;
    }
    for (ULONG i = 0; i < (length - 2) / 2; i++) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_USB, "LANGID %04X", m_LanguageIdDescriptor->bString[i]);
    }
    return status;
}

#pragma code_seg("PAGE")
NTSTATUS CUsbDevice::SubmitUrbSync(PURB Urb) {
    PAGED_CODE();
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_USB, "Entry, URB function %04X", Urb->UrbHeader.Function);
    KEVENT event;
    IO_STATUS_BLOCK ioStatus;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, m_LowerDeviceObject, NULL, 0, NULL, 0,
                                             TRUE, &event, &ioStatus);
    if (irp == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_USB, "No IRP for URB function %04X", Urb->UrbHeader.Function);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = Urb;

    IncrementIoCount();
    NTSTATUS status = IoCallDriver(m_LowerDeviceObject, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
        status = ioStatus.Status;
    }
    DecrementIoCount();

    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_USB, "URB function %04X failed %!STATUS!, USBD status %08X",
                    Urb->UrbHeader.Function, status, Urb->UrbHeader.Status);
    }
    return status;
}

NTSTATUS CUsbDevice::SelectConfiguration(PUSBD_INTERFACE_LIST_ENTRY InterfaceList, LONG Count) {
    PAGED_CODE();
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_USB, "Entry, %ld interfaces", Count);
    if (m_ConfigurationDescriptor == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_USB, "No configuration descriptor to select");
        return STATUS_UNSUCCESSFUL;
    }

    PURB urb = USBD_CreateConfigurationRequestEx(m_ConfigurationDescriptor, InterfaceList);
    if (urb == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_USB, "No select-configuration URB");
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    NTSTATUS status = SubmitUrbSync(urb);
    if (!NT_SUCCESS(status)) {
        ExFreePool(urb);
        return status;
    }
    m_ConfigurationHandle = urb->UrbSelectConfiguration.ConfigurationHandle;

    KeWaitForSingleObject(&m_InterfaceMutex, Executive, KernelMode, FALSE, NULL);
    // A second selection replaces the first one's records.
    FreeInterfaceInfo();
    const SIZE_T slotBytes = (sizeof(PUSBD_INTERFACE_INFORMATION) + sizeof(ULONG)) * Count;
    m_InterfaceInfo =
        static_cast<PUSBD_INTERFACE_INFORMATION*>(ExAllocatePoolWithTag(NonPagedPoolNx, slotBytes, USBA_POOL_TAG));
    if (m_InterfaceInfo == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_USB, "No pool for %ld interface slots", Count);
        status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
        RtlZeroMemory(m_InterfaceInfo, slotBytes);
        m_InterfaceCapacity = reinterpret_cast<PULONG>(m_InterfaceInfo + Count);
        m_InterfaceCount = Count;
        for (LONG i = 0; i < Count && NT_SUCCESS(status); i++) {
            status = StoreInterfaceInfo(i, InterfaceList[i].Interface);
        }
        if (!NT_SUCCESS(status)) FreeInterfaceInfo();
    }
    KeReleaseMutex(&m_InterfaceMutex, FALSE);

    ExFreePool(urb);
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_USB, "Exit %!STATUS!", status);
    return status;
}
#pragma code_seg()

// The copy of a slot is made once, when the configuration is selected, with
// room for the interface's largest alternate setting; a selection of an
// alternate setting rewrites it in place, so that the pipes FindPipe handed
// out stay valid memory for whoever still holds one.
NTSTATUS CUsbDevice::StoreInterfaceInfo(LONG Slot, PUSBD_INTERFACE_INFORMATION Interface) {
    NTSTATUS status = STATUS_SUCCESS;
    KeWaitForSingleObject(&m_InterfaceMutex, Executive, KernelMode, FALSE, NULL);
    if (m_InterfaceInfo == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_USB, "No interface slots to store interface %u in",
                    Interface->InterfaceNumber);
        status = STATUS_UNSUCCESSFUL;
    } else if (Slot >= m_InterfaceCount ||
               (m_InterfaceInfo[Slot] != NULL && m_InterfaceInfo[Slot]->InterfaceNumber != Interface->InterfaceNumber)) {
        // SelectInterface found the slot before its request; a selection of the
        // configuration since then has made other slots.
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_USB, "Slot %ld no longer holds interface %u", Slot,
                    Interface->InterfaceNumber);
        status = STATUS_UNSUCCESSFUL;
    } else if (m_InterfaceInfo[Slot] == NULL) {
        const ULONG largest = LargestInterfaceSize(Interface->InterfaceNumber);
        const ULONG capacity = Interface->Length > largest ? Interface->Length : largest;
        m_InterfaceInfo[Slot] =
            static_cast<PUSBD_INTERFACE_INFORMATION>(ExAllocatePoolWithTag(NonPagedPoolNx, capacity, USBA_POOL_TAG));
        if (m_InterfaceInfo[Slot] == NULL) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_USB, "No pool for the copy of interface %u", Interface->InterfaceNumber);
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            m_InterfaceCapacity[Slot] = capacity;
            RtlZeroMemory(m_InterfaceInfo[Slot], capacity);
            RtlCopyMemory(m_InterfaceInfo[Slot], Interface, Interface->Length);
        }
    } else if (Interface->Length > m_InterfaceCapacity[Slot]) {
        // More pipes than any alternate setting of the descriptor has.
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_USB, "Interface %u: %u bytes of pipes, room for %lu",
                    Interface->InterfaceNumber, Interface->Length, m_InterfaceCapacity[Slot]);
        status = STATUS_UNSUCCESSFUL;
    } else {
        RtlZeroMemory(m_InterfaceInfo[Slot], m_InterfaceCapacity[Slot]);
        RtlCopyMemory(m_InterfaceInfo[Slot], Interface, Interface->Length);
    }
    KeReleaseMutex(&m_InterfaceMutex, FALSE);
    return status;
}

ULONG CUsbDevice::LargestInterfaceSize(UCHAR InterfaceNumber) const {
    ULONG endpoints = 0;
    for (PUSB_INTERFACE_DESCRIPTOR setting = USBD_ParseConfigurationDescriptorEx(
             m_ConfigurationDescriptor, m_ConfigurationDescriptor, InterfaceNumber, -1, -1, -1, -1);
         setting != NULL;
         setting = USBD_ParseConfigurationDescriptorEx(m_ConfigurationDescriptor,
                                                       reinterpret_cast<PUCHAR>(setting) + setting->bLength,
                                                       InterfaceNumber, -1, -1, -1, -1)) {
        if (setting->bNumEndpoints > endpoints) endpoints = setting->bNumEndpoints;
    }
    return (ULONG)GET_USBD_INTERFACE_SIZE(endpoints);
}

// Caller holds the interface mutex (or is the destructor).
VOID CUsbDevice::FreeInterfaceInfo() {
    if (m_InterfaceInfo == NULL) return;
    for (LONG i = 0; i < m_InterfaceCount; i++) {
        if (m_InterfaceInfo[i] != NULL) ExFreePoolWithTag(m_InterfaceInfo[i], USBA_POOL_TAG);
    }
    ExFreePoolWithTag(m_InterfaceInfo, USBA_POOL_TAG);
    m_InterfaceInfo = NULL;
    m_InterfaceCapacity = NULL;
    m_InterfaceCount = 0;
}

#pragma code_seg("PAGE")
NTSTATUS CUsbDevice::SelectInterface(UCHAR InterfaceNumber, UCHAR AlternateSetting) {
    PAGED_CODE();
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_USB, "Entry, interface %u alternate %u", InterfaceNumber, AlternateSetting);
    if (m_ConfigurationDescriptor == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_USB, "No configuration descriptor to select in");
        return STATUS_UNSUCCESSFUL;
    }

    NTSTATUS status = STATUS_INVALID_PARAMETER;
    LONG slot = -1;
    KeWaitForSingleObject(&m_InterfaceMutex, Executive, KernelMode, FALSE, NULL);
    if (m_InterfaceInfo == NULL) status = STATUS_UNSUCCESSFUL;
    for (LONG i = 0; m_InterfaceInfo != NULL && i < m_InterfaceCount; i++) {
        if (m_InterfaceInfo[i] == NULL) {
            status = STATUS_UNSUCCESSFUL;
            break;
        }
        if (m_InterfaceInfo[i]->InterfaceNumber == InterfaceNumber) {
            slot = i;
            break;
        }
    }
    KeReleaseMutex(&m_InterfaceMutex, FALSE);
    if (slot < 0) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_USB, "Interface %u not selected %!STATUS!", InterfaceNumber, status);
        return status;
    }

    PUSB_INTERFACE_DESCRIPTOR descriptor = USBD_ParseConfigurationDescriptorEx(
        m_ConfigurationDescriptor, m_ConfigurationDescriptor, InterfaceNumber, AlternateSetting, -1, -1, -1);
    if (descriptor == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_USB, "Interface %u has no alternate setting %u", InterfaceNumber,
                    AlternateSetting);
        return STATUS_INVALID_PARAMETER;
    }

    USHORT size = (USHORT)GET_SELECT_INTERFACE_REQUEST_SIZE(descriptor->bNumEndpoints);
    PURB urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPoolNx, size, USBA_POOL_TAG));
    if (urb == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_USB, "No select-interface URB of %u bytes", size);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(urb, size);
    UsbBuildSelectInterfaceRequest(urb, size, m_ConfigurationHandle, InterfaceNumber, AlternateSetting);

    status = SubmitUrbSync(urb);
    if (NT_SUCCESS(status)) status = StoreInterfaceInfo(slot, &urb->UrbSelectInterface.Interface);
    ExFreePoolWithTag(urb, USBA_POOL_TAG);
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_USB, "Exit %!STATUS!", status);
    return status;
}

PUSBD_PIPE_INFORMATION CUsbDevice::FindPipe(UCHAR EndpointAddress) {
    PAGED_CODE();
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_USB, "Entry, endpoint %02X", EndpointAddress);
    PUSBD_PIPE_INFORMATION found = NULL;
    KeWaitForSingleObject(&m_InterfaceMutex, Executive, KernelMode, FALSE, NULL);
    for (LONG i = 0; m_InterfaceInfo != NULL && i < m_InterfaceCount; i++) {
        PUSBD_INTERFACE_INFORMATION info = m_InterfaceInfo[i];
        if (info == NULL) continue;
        for (ULONG p = 0; p < info->NumberOfPipes; p++) {
            if (info->Pipes[p].EndpointAddress == EndpointAddress) found = &info->Pipes[p];
        }
    }
    KeReleaseMutex(&m_InterfaceMutex, FALSE);
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_USB, "Exit, pipe %p", found);
    return found;
}
#pragma code_seg()

NTSTATUS CUsbDevice::SubmitTransfer(PUSBD_PIPE_INFORMATION Pipe, PVOID Buffer, ULONG Length, UCHAR TransferFlags,
                                    TransferCallback Callback, PVOID CallbackContext) {
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_USB, "Entry, pipe %p, %lu bytes, flags %02X", Pipe, Length, TransferFlags);
    if (Pipe == NULL || (Pipe->PipeType != UsbdPipeTypeBulk && Pipe->PipeType != UsbdPipeTypeInterrupt)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_USB, "No bulk or interrupt pipe to submit to");
        return STATUS_INVALID_PARAMETER;
    }
    TransferContext* context = static_cast<TransferContext*>(ExAllocateFromNPagedLookasideList(&m_TransferContextList));
    if (context == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_USB, "No transfer context");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    context->Pipe = Pipe;
    context->Callback = Callback;
    context->CallbackContext = CallbackContext;
    context->Device = this;

    const USHORT size = sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER);
    PURB urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPoolNx, size, USBA_POOL_TAG));
    if (urb == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_USB, "No bulk or interrupt URB");
        ExFreeToNPagedLookasideList(&m_TransferContextList, context);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(urb, size);
    UsbBuildInterruptOrBulkTransferRequest(urb, size, Pipe->PipeHandle, Buffer, NULL, Length,
                                           TransferFlags | USBD_SHORT_TRANSFER_OK, NULL);
    context->Urb = urb;

    NTSTATUS status = SubmitIrp(urb, context);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(urb, USBA_POOL_TAG);
        ExFreeToNPagedLookasideList(&m_TransferContextList, context);
        return status;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CUsbDevice::SubmitIrp(PURB Urb, TransferContext* Context) {
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_USB, "Entry, URB %p", Urb);
    // The completion routine gives the IRP back and ends the request only for
    // a context of this transfer; any other would leave teardown waiting.
    if (Urb == NULL || Context == NULL || Context->Urb != Urb || Context->Device != this) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_USB, "Transfer context %p does not belong to URB %p", Context, Urb);
        return STATUS_INVALID_PARAMETER;
    }
    PIRP irp = TakeIrp();
    if (irp == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_USB, "No IRP for the transfer");
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    stack->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    stack->Parameters.Others.Argument1 = Urb;

    IncrementIoCount();
    IoSetCompletionRoutine(irp, TransferCompletionRoutine, Context, TRUE, TRUE, TRUE);
    // The result arrives only through the completion routine, which may already
    // have run when IoCallDriver returns; nothing here touches the IRP again.
    IoCallDriver(m_LowerDeviceObject, irp);
    return STATUS_SUCCESS;
}

VOID CUsbDevice::AllocateIrps(ULONG Count) {
    for (ULONG i = 0; i < Count; i++) {
        PIRP irp = IoAllocateIrp(m_LowerDeviceObject->StackSize, FALSE);
        if (irp == NULL) {
            TraceEvents(TRACE_LEVEL_WARNING, TRACE_USB, "IRP %lu of %lu not allocated", i + 1, Count);
            continue;
        }
        ReturnIrp(irp);
    }
}

VOID CUsbDevice::FreeIrps() {
    for (;;) {
        PLIST_ENTRY entry = NULL;
        KLOCK_QUEUE_HANDLE lockHandle;
        KeAcquireInStackQueuedSpinLock(&m_IrpFreeListLock, &lockHandle);
        if (!IsListEmpty(&m_IrpFreeList)) entry = RemoveHeadList(&m_IrpFreeList);
        KeReleaseInStackQueuedSpinLock(&lockHandle);
        if (entry == NULL) return;
        IoFreeIrp(CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry));
    }
}

PIRP CUsbDevice::TakeIrp() {
    PIRP irp = NULL;
    KLOCK_QUEUE_HANDLE lockHandle;
    KeAcquireInStackQueuedSpinLock(&m_IrpFreeListLock, &lockHandle);
    if (!IsListEmpty(&m_IrpFreeList)) {
        irp = CONTAINING_RECORD(RemoveHeadList(&m_IrpFreeList), IRP, Tail.Overlay.ListEntry);
    }
    KeReleaseInStackQueuedSpinLock(&lockHandle);

    if (irp != NULL) {
        IoReuseIrp(irp, STATUS_SUCCESS);
    } else {
        // The pool grows to the largest number of transfers ever in flight.
        irp = IoAllocateIrp(m_LowerDeviceObject->StackSize, FALSE);
    }
    return irp;
}

VOID CUsbDevice::ReturnIrp(PIRP Irp) {
    KLOCK_QUEUE_HANDLE lockHandle;
    KeAcquireInStackQueuedSpinLock(&m_IrpFreeListLock, &lockHandle);
    InsertTailList(&m_IrpFreeList, &Irp->Tail.Overlay.ListEntry);
    KeReleaseInStackQueuedSpinLock(&lockHandle);
}

ULONG CUsbDevice::GetFreeIrpCount() {
    ULONG count = 0;
    KLOCK_QUEUE_HANDLE lockHandle;
    KeAcquireInStackQueuedSpinLock(&m_IrpFreeListLock, &lockHandle);
    for (PLIST_ENTRY entry = m_IrpFreeList.Flink; entry != &m_IrpFreeList; entry = entry->Flink) count++;
    KeReleaseInStackQueuedSpinLock(&lockHandle);
    return count;
}

namespace {

// Bytes of an isochronous IN transfer once its packets are packed together.
ULONG PackIsochronousPackets(PURB Urb) {
    struct _URB_ISOCH_TRANSFER& iso = Urb->UrbIsochronousTransfer;
    PUCHAR buffer = static_cast<PUCHAR>(iso.TransferBuffer);
    if (buffer == NULL && iso.TransferBufferMDL != NULL) {
        buffer = static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(iso.TransferBufferMDL, NormalPagePriority));
    }
    ULONG packed = 0;
    for (ULONG i = 0; buffer != NULL && i < iso.NumberOfPackets; i++) {
        const USBD_ISO_PACKET_DESCRIPTOR& packet = iso.IsoPacket[i];
        if (packet.Offset > iso.TransferBufferLength || packet.Length > iso.TransferBufferLength - packet.Offset) break;
        if (packet.Offset != packed) RtlMoveMemory(buffer + packed, buffer + packet.Offset, packet.Length);
        packed += packet.Length;
    }
    return packed;
}

}  // namespace

NTSTATUS CUsbDevice::TransferCompletionRoutine(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    UNREFERENCED_PARAMETER(DeviceObject);
    TransferContext* context = static_cast<TransferContext*>(Context);
    if (context == NULL || context->Urb == NULL || context->Device == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_USB, "Completion without a transfer context");
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    CUsbDevice* device = context->Device;
    PURB urb = context->Urb;
    NTSTATUS status = Irp->IoStatus.Status;
    ULONG bytes = 0;
    ULONG frames = 0;
    const BOOLEAN isochronous = IsIsochronous(urb);

    if (NT_SUCCESS(status)) {
        bytes = urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
    } else {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_USB, "Transfer failed %!STATUS!, USBD status %08X", status,
                    urb->UrbHeader.Status);
    }
    if (isochronous) frames = device->CompleteIsochronous(status, urb, context->Pipe, &bytes);
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_USB, "Transfer %!STATUS!, %lu bytes, %lu frames", status, bytes, frames);

    device->OnUrbComplete(status, urb, context);
    // An isochronous URB belongs to its submitter.
    if (!isochronous) ExFreePoolWithTag(urb, USBA_POOL_TAG);
    if (context->Callback != NULL) context->Callback(status, bytes, context->CallbackContext, frames);

    ExFreeToNPagedLookasideList(&device->m_TransferContextList, context);
    device->ReturnIrp(Irp);
    device->DecrementIoCount();
    return STATUS_MORE_PROCESSING_REQUIRED;
}

ULONG CUsbDevice::CompleteIsochronous(NTSTATUS Status, PURB Urb, PUSBD_PIPE_INFORMATION Pipe, PULONG Bytes) {
    if (Urb->UrbHeader.Status == USBD_STATUS_BAD_START_FRAME && m_BusInterface.QueryBusTime != NULL) {
        ULONG frame = 0;
        m_BusInterface.QueryBusTime(m_BusInterface.BusContext, &frame);
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_USB, "Bad start frame %lu, bus frame %lu",
                    Urb->UrbIsochronousTransfer.StartFrame, frame);
    }
    if (NT_SUCCESS(Status)) {
        *Bytes = USB_ENDPOINT_DIRECTION_IN(Pipe->EndpointAddress) ? PackIsochronousPackets(Urb)
                                                                  : Urb->UrbIsochronousTransfer.TransferBufferLength;
    }
    if (Pipe->PipeType != UsbdPipeTypeIsochronous) return 0;
    ULONG interval = Pipe->Interval;
    if (m_DeviceDescriptor.bcdUSB >= 0x0200 && interval >= 1 && interval <= 16) interval = 1UL << (interval - 1);
    ULONG frames = Urb->UrbIsochronousTransfer.NumberOfPackets * interval;
    return m_HighSpeed ? (frames + 7) / 8 : frames;
}

#pragma code_seg("PAGE")
NTSTATUS CUsbDevice::ControlTransfer(UCHAR bmRequestType, UCHAR bRequest, USHORT wValue, USHORT wIndex,
                                     USHORT wLength, PVOID Buffer, PULONG BytesTransferred) {
    PAGED_CODE();
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_USB, "Entry, type %02X request %02X value %04X index %04X length %u",
                bmRequestType, bRequest, wValue, wIndex, wLength);
    // URB function by recipient (rows) and request type (class, vendor).
    static const USHORT functions[4][2] = {
        {URB_FUNCTION_CLASS_DEVICE, URB_FUNCTION_VENDOR_DEVICE},
        {URB_FUNCTION_CLASS_INTERFACE, URB_FUNCTION_VENDOR_INTERFACE},
        {URB_FUNCTION_CLASS_ENDPOINT, URB_FUNCTION_VENDOR_ENDPOINT},
        {URB_FUNCTION_CLASS_OTHER, URB_FUNCTION_VENDOR_OTHER},
    };
    const UCHAR type = (bmRequestType >> 5) & 3;
    const UCHAR recipient = bmRequestType & BMREQUEST_RECIPIENT_MASK;
    if (BytesTransferred != NULL) *BytesTransferred = 0;
    if (type == BMREQUEST_STANDARD || type == 3 || recipient > BMREQUEST_TO_OTHER || (wLength != 0 && Buffer == NULL)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_USB, "Refused control request type %02X", bmRequestType);
        return STATUS_INVALID_PARAMETER;
    }

    URB urb;
    RtlZeroMemory(&urb, sizeof(urb));
    const ULONG direction = (bmRequestType & BMREQUEST_DIRECTION_IN_BIT) ? USBD_TRANSFER_DIRECTION_IN : USBD_TRANSFER_DIRECTION_OUT;
    UsbBuildVendorRequest(&urb, functions[recipient][type - 1], (USHORT)sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                          direction, 0, bRequest, wValue, wIndex, Buffer, NULL, wLength, NULL);
    NTSTATUS status = SubmitUrbSync(&urb);
    if (BytesTransferred != NULL && NT_SUCCESS(status)) {
        *BytesTransferred = urb.UrbControlVendorClassRequest.TransferBufferLength;
    }
    return status;
}
#pragma code_seg()

NTSTATUS CUsbDevice::PipeRequest(PUSBD_PIPE_INFORMATION Pipe, USHORT Function) {
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_USB, "Pipe request %04X above PASSIVE_LEVEL", Function);
        return STATUS_UNSUCCESSFUL;
    }
    // Another thread may be selecting the pipe's interface, which rewrites it.
    USBD_PIPE_HANDLE handle = NULL;
    KeWaitForSingleObject(&m_InterfaceMutex, Executive, KernelMode, FALSE, NULL);
    if (Pipe != NULL) handle = Pipe->PipeHandle;
    KeReleaseMutex(&m_InterfaceMutex, FALSE);
    if (handle == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_USB, "Pipe request %04X without a pipe", Function);
        return STATUS_INVALID_PARAMETER;
    }
    struct _URB_PIPE_REQUEST urb;
    RtlZeroMemory(&urb, sizeof(urb));
    urb.Hdr.Length = sizeof(urb);
    urb.Hdr.Function = Function;
    urb.PipeHandle = handle;
    return SubmitUrbSync(reinterpret_cast<PURB>(&urb));
}

NTSTATUS CUsbDevice::ResetPipe(PUSBD_PIPE_INFORMATION Pipe) {
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_USB, "Entry, pipe %p", Pipe);
    return PipeRequest(Pipe, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL);
}

NTSTATUS CUsbDevice::AbortPipe(PUSBD_PIPE_INFORMATION Pipe) {
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_USB, "Entry, pipe %p", Pipe);
    return PipeRequest(Pipe, URB_FUNCTION_ABORT_PIPE);
}

#pragma code_seg("PAGE")
NTSTATUS CUsbDevice::GetStringDescriptor(UCHAR Index, USHORT LanguageId, PVOID Buffer, ULONG Length) {
    PAGED_CODE();
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_USB, "Entry, index %u language %04X, %lu bytes", Index, LanguageId, Length);
    if (Buffer == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_USB, "No buffer for string %u", Index);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ULONG transferred = 0;
    return ReadDescriptor(USB_STRING_DESCRIPTOR_TYPE, Index, LanguageId, Buffer, Length, &transferred);
}
#pragma code_seg()

VOID CUsbDevice::IncrementIoCount() {
    KIRQL irql;
    KeAcquireSpinLock(&m_OutstandingLock, &irql);
    m_OutstandingRequests++;
    if (m_OutstandingRequests == 1) KeClearEvent(&m_DrainEvent);
    if (m_OutstandingRequests == 2) KeClearEvent(&m_IdleEvent);
    KeReleaseSpinLock(&m_OutstandingLock, irql);
}

VOID CUsbDevice::DecrementIoCount() {
    KIRQL irql;
    KeAcquireSpinLock(&m_OutstandingLock, &irql);
    m_OutstandingRequests--;
    if (m_OutstandingRequests == 1) KeSetEvent(&m_IdleEvent, IO_NO_INCREMENT, FALSE);
    if (m_OutstandingRequests == 0) KeSetEvent(&m_DrainEvent, IO_NO_INCREMENT, FALSE);
    // Nothing of the object is touched after the lock is released: a waiter in
    // WaitForOutstandingRequests may free it as soon as it gets the lock.
    KeReleaseSpinLock(&m_OutstandingLock, irql);
}

ULONG CUsbDevice::GetOutstandingRequests() {
    KIRQL irql;
    KeAcquireSpinLock(&m_OutstandingLock, &irql);
    ULONG count = m_OutstandingRequests;
    KeReleaseSpinLock(&m_OutstandingLock, irql);
    return count;
}

VOID CUsbDevice::WaitForOutstandingRequests() {
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_USB, "Entry");
    // The count is read under its lock, so once it reads 0 the last decrement
    // has left the lock and the object.
    while (GetOutstandingRequests() != 0) {
        KeWaitForSingleObject(&m_DrainEvent, Executive, KernelMode, FALSE, NULL);
    }
}
