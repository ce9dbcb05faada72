// The private client path's dispatch routines: "\asio" file objects get a
// client context and are served here; every other request goes to PortCls.
#include "client/clientpath.h"

#include <portcls.h>

#include "asiocontrol.h"
#include "driverentry.h"
#include "trace.h"
#include "usb/usbdevice.h"

namespace {

// The longest text a string descriptor carries (bLength is one byte).
const ULONG SerialTextMaxBytes = 253;

PIO_STACK_LOCATION StackOf(PIRP Irp) {
    return Irp->CurrentLocation <= Irp->StackCount ? IoGetCurrentIrpStackLocation(Irp) : NULL;
}

NTSTATUS CompleteWith(PIRP Irp, NTSTATUS Status, ULONG_PTR Information, CCHAR Boost) {
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = Information;
    IoCompleteRequest(Irp, Boost);
    return Status;
}

BOOLEAN IsClientFileName(PFILE_OBJECT FileObject) {
    UNICODE_STRING asio;
    RtlInitUnicodeString(&asio, ASIO_CLIENT_FILE_NAME);
    return RtlCompareUnicodeString(&FileObject->FileName, &asio, TRUE) == 0;
}

AsioClientContext* ClientOfRequest(PIRP Irp) {
    PIO_STACK_LOCATION stack = StackOf(Irp);
    return stack != NULL ? ClientOfFileObject(stack->FileObject) : NULL;
}

VOID AcquireClientControl(AsioClientContext* Client) {
    KeWaitForSingleObject(&Client->ControlMutex, Executive, KernelMode, FALSE, NULL);
}

VOID ReleaseClientControl(AsioClientContext* Client) { KeReleaseMutex(&Client->ControlMutex, FALSE); }

// A queued read that its owner abandons (thread or process end, CancelIo).
VOID CancelQueuedRead(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    UNREFERENCED_PARAMETER(DeviceObject);
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    AsioClientContext* client = ClientOfRequest(Irp);
    if (client != NULL) {
        KLOCK_QUEUE_HANDLE lock;
        KeAcquireInStackQueuedSpinLock(&client->ReadQueueLock, &lock);
        // Self-linked when a completion took it off the queue meanwhile.
        RemoveEntryList(&Irp->Tail.Overlay.ListEntry);
        InitializeListHead(&Irp->Tail.Overlay.ListEntry);
        KeReleaseInStackQueuedSpinLock(&lock);
    }
    CompleteWith(Irp, STATUS_CANCELLED, 0, IO_NO_INCREMENT);
}

VOID CancelCounterRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    UNREFERENCED_PARAMETER(DeviceObject);
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    AsioClientContext* client = ClientOfRequest(Irp);
    if (client != NULL) {
        KLOCK_QUEUE_HANDLE lock;
        KeAcquireInStackQueuedSpinLock(&client->CounterLock, &lock);
        if (client->CounterRequest == Irp) {
            client->CounterRequest = NULL;
            client->MappedCounter = NULL;
        }
        KeReleaseInStackQueuedSpinLock(&lock);
    }
    CompleteWith(Irp, STATUS_CANCELLED, 0, IO_NO_INCREMENT);
}

// FALSE when the request's cancel routine has it.
BOOLEAN ClaimFromCancel(PIRP Irp) { return IoSetCancelRoutine(Irp, NULL) != NULL || !Irp->Cancel; }

// --- Control codes ---

struct ControlBuffers {
    PVOID System;
    ULONG InLength;
    ULONG OutLength;
};

BOOLEAN HasInput(const ControlBuffers& Buffers) { return Buffers.InLength >= sizeof(ULONG) && Buffers.System != NULL; }
BOOLEAN HasOutput(const ControlBuffers& Buffers) {
    return Buffers.OutLength >= sizeof(ULONG) && Buffers.System != NULL;
}
ULONG InputValue(const ControlBuffers& Buffers) { return *static_cast<const ULONG*>(Buffers.System); }

// A ULONG answer written straight into the system buffer: Information 4 on success.
NTSTATUS AnswerULong(NTSTATUS Status, ULONG_PTR* Information) {
    if (NT_SUCCESS(Status)) *Information = sizeof(ULONG);
    return Status;
}

PADAPTERCOMMON QueryAdapterCommon(AsioClientContext* Client, NTSTATUS* Status) {
    PADAPTERCOMMON common = NULL;
    *Status = Client->Asio->QueryInterface(IID_IAdapterCommon, reinterpret_cast<PVOID*>(&common));
    if (NT_SUCCESS(*Status) && common == NULL) *Status = STATUS_UNSUCCESSFUL;
    return NT_SUCCESS(*Status) ? common : NULL;
}

NTSTATUS SetRate(AsioClientContext* Client, ULONG Rate, BOOLEAN Public) {
    NTSTATUS status;
    PADAPTERCOMMON common = QueryAdapterCommon(Client, &status);
    if (common == NULL) return status;
    status = common->SetSampleRate(Rate, Public);
    common->Release();
    return status;
}

NTSTATUS GetRate(AsioClientContext* Client, PULONG Rate) {
    NTSTATUS status;
    PADAPTERCOMMON common = QueryAdapterCommon(Client, &status);
    if (common == NULL) return status;
    status = common->GetSampleRate(Rate);
    common->Release();
    return status;
}

// A client holds the uses of at most one Start: a second start takes none,
// a stop of a client that holds none gives none back.
NTSTATUS StartClient(AsioClientContext* Client) {
    AcquireClientControl(Client);
    NTSTATUS status = STATUS_SUCCESS;
    if (!ReadBooleanNoFence(&Client->Started)) {
        SetClientStarted(Client, TRUE);
        status = Client->Asio->Start();
        if (!NT_SUCCESS(status)) SetClientStarted(Client, FALSE);
    }
    ReleaseClientControl(Client);
    return status;
}

// Stops a started client; its reads still queued end, since no capture data
// reaches a stopped client.
NTSTATUS StopClient(AsioClientContext* Client) {
    AcquireClientControl(Client);
    NTSTATUS status = STATUS_SUCCESS;
    if (ReadBooleanNoFence(&Client->Started)) {
        status = Client->Asio->Stop();
        SetClientStarted(Client, FALSE);
    }
    ReleaseClientControl(Client);
    Client->Asio->CancelIrps(Client->FileObject, ADAPTER_CANCEL_ALL);
    return status;
}

NTSTATUS MapNotifyCounter(AsioClientContext* Client, PIRP Irp, ULONG OutLength) {
    PMDL mdl = Irp->MdlAddress;
    if (OutLength < sizeof(ULONG) || mdl == NULL || MmGetMdlByteCount(mdl) < sizeof(ULONG)) {
        return CompleteWith(Irp, STATUS_INVALID_PARAMETER, 0, IO_NO_INCREMENT);
    }
    auto* counter = static_cast<PULONG>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
    if (counter == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_CLIENT, "Counter not mapped");
        return CompleteWith(Irp, STATUS_INSUFFICIENT_RESOURCES, 0, IO_NO_INCREMENT);
    }
    // The newest request is the one counted into: an older one still pending
    // completes.
    IoMarkIrpPending(Irp);
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&Client->CounterLock, &lock);
    IoSetCancelRoutine(Irp, CancelCounterRequest);
    // Never installed when cancelled: completed here or by its cancel
    // routine. A suspension completes the pending request; one that comes
    // after it completes as that one did, so that the caller learns of the
    // suspension in either order.
    if (Irp->Cancel || ReadBooleanNoFence(&Client->Suspended)) {
        const NTSTATUS status = Irp->Cancel ? STATUS_CANCELLED : STATUS_SUCCESS;
        const BOOLEAN ours = IoSetCancelRoutine(Irp, NULL) != NULL;
        KeReleaseInStackQueuedSpinLock(&lock);
        if (ours) CompleteWith(Irp, status, 0, IO_NO_INCREMENT);
        return STATUS_PENDING;
    }
    PIRP older = Client->CounterRequest;
    Client->CounterRequest = Irp;
    Client->MappedCounter = counter;
    KeReleaseInStackQueuedSpinLock(&lock);
    if (older != NULL && ClaimFromCancel(older)) CompleteWith(older, STATUS_SUCCESS, 0, IO_NO_INCREMENT);
    return STATUS_PENDING;
}

NTSTATUS GetSerialNumber(AsioClientContext* Client, const ControlBuffers& Buffers, ULONG_PTR* Information) {
    if (Buffers.OutLength < sizeof(WCHAR) || Buffers.System == NULL) return STATUS_INVALID_PARAMETER;
    const ULONG wanted = Buffers.OutLength < SerialTextMaxBytes ? Buffers.OutLength : SerialTextMaxBytes;
    const ULONG size = wanted + 2;
    auto* descriptor = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, size, PCNW_POOL_TAG));
    if (descriptor == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(descriptor, size);
    NTSTATUS status = Client->Adapter->GetSerialNumberString(0, descriptor, size);
    if (NT_SUCCESS(status)) {
        ULONG text = descriptor[0] >= 2 ? descriptor[0] - 2UL : 0;
        if (text > wanted) text = wanted;
        RtlCopyMemory(Buffers.System, descriptor + 2, text);
        *Information = text;
    }
    ExFreePoolWithTag(descriptor, PCNW_POOL_TAG);
    return status;
}

NTSTATUS HandleControl(AsioClientContext* Client, ULONG Code, const ControlBuffers& Buffers, ULONG_PTR* Information) {
    IAdapterAsio* asio = Client->Asio;
    const PULONG answer = static_cast<PULONG>(Buffers.System);
    switch (Code) {
    case IOCTL_ASIO_START:
        return StartClient(Client);
    case IOCTL_ASIO_STOP: {
        const NTSTATUS status = StopClient(Client);
        CompleteCounterRequest(Client);
        return status;
    }
    case IOCTL_ASIO_SET_BUFFER_SIZE:
        return HasInput(Buffers) ? asio->SetBufferSize(InputValue(Buffers)) : STATUS_INVALID_PARAMETER;
    case IOCTL_SET_SAMPLE_RATE:
        return HasInput(Buffers) ? SetRate(Client, InputValue(Buffers), FALSE) : STATUS_INVALID_PARAMETER;
    case IOCTL_SET_PUBLIC_SAMPLE_RATE:
        return HasInput(Buffers) ? SetRate(Client, InputValue(Buffers), TRUE) : STATUS_INVALID_PARAMETER;
    case IOCTL_ASIO_SET_CLOCK_SOURCE:
        return HasInput(Buffers) ? asio->SetClockSource(InputValue(Buffers), FALSE) : STATUS_INVALID_PARAMETER;
    case IOCTL_ASIO_SET_MARGIN:
        return HasInput(Buffers) ? asio->SetMargin(InputValue(Buffers)) : STATUS_INVALID_PARAMETER;
    case IOCTL_GET_USB_SPEED:
        if (!HasOutput(Buffers)) return STATUS_INVALID_PARAMETER;
        return AnswerULong(asio->GetUsbSpeed(answer), Information);
    case IOCTL_GET_SAMPLE_RATE:
        if (!HasOutput(Buffers)) return STATUS_INVALID_PARAMETER;
        return AnswerULong(GetRate(Client, answer), Information);
    case IOCTL_ASIO_GET_XRUN_COUNT:
        if (!HasOutput(Buffers)) return STATUS_INVALID_PARAMETER;
        return AnswerULong(asio->GetXrunCount(answer), Information);
    case IOCTL_ASIO_GET_MARGIN:
        if (!HasOutput(Buffers)) return STATUS_INVALID_PARAMETER;
        return AnswerULong(asio->GetMargin(answer), Information);
    case IOCTL_GET_SERIAL_NUMBER:
        return GetSerialNumber(Client, Buffers, Information);
    default:
        return STATUS_NOT_SUPPORTED;
    }
}

}  // namespace

VOID InitializeClientContext(AsioClientContext* Context, PFILE_OBJECT FileObject) {
    RtlZeroMemory(Context, sizeof(*Context));
    Context->ReadPosition = ASIO_POSITION_UNPLACED;
    Context->WritePosition = ASIO_POSITION_UNPLACED;
    InitializeListHead(&Context->ReadQueue);
    KeInitializeSpinLock(&Context->ReadQueueLock);
    InitializeListHead(&Context->ClientLink);
    KeInitializeSpinLock(&Context->CounterLock);
    Context->Magic = ASIO_CLIENT_MAGIC;
    Context->FileObject = FileObject;
    KeInitializeMutex(&Context->ControlMutex, 0);
}

// Only "\asio" file objects ever hold a context of the driver's: the name is
// looked at before the field, and the context must name its file object.
AsioClientContext* ClientOfFileObject(PFILE_OBJECT FileObject) {
    if (FileObject == NULL || FileObject->FsContext2 == NULL || !IsClientFileName(FileObject)) return NULL;
    auto* context = static_cast<AsioClientContext*>(FileObject->FsContext2);
    return context->Magic == ASIO_CLIENT_MAGIC && context->FileObject == FileObject ? context : NULL;
}

VOID SetFileObjectContext(PIO_STACK_LOCATION Stack, AsioClientContext* Context) {
    if (Stack == NULL || Stack->FileObject == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_CLIENT, "No file object for context %p", Context);
        return;
    }
    PFILE_OBJECT file = Stack->FileObject;
    if (Context != NULL && file->FsContext2 == NULL) {
        file->FsContext2 = Context;
    } else if (Context == NULL && file->FsContext2 != NULL) {
        file->FsContext2 = NULL;
    } else {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_CLIENT, "File object %p holds %p, not changed to %p", file,
                    file->FsContext2, Context);
    }
}

VOID SetClientStarted(AsioClientContext* Context, BOOLEAN Started) {
    if (Started) {
        InterlockedExchange(&Context->Flags, 1);
        WriteULongNoFence(&Context->WritePosition, ASIO_POSITION_UNPLACED);
        Context->ReadPosition = ASIO_POSITION_UNPLACED;
    }
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&Context->ReadQueueLock, &lock);
    const BOOLEAN changed = Context->Started != Started;
    WriteBooleanNoFence(&Context->Started, Started);
    KeReleaseInStackQueuedSpinLock(&lock);
    if (changed && Context->Asio != NULL) Context->Asio->RefreshClientState();
}

PIRP TakeCounterRequest(AsioClientContext* Context) {
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&Context->CounterLock, &lock);
    PIRP request = Context->CounterRequest;
    Context->CounterRequest = NULL;
    Context->MappedCounter = NULL;
    KeReleaseInStackQueuedSpinLock(&lock);
    return request != NULL && ClaimFromCancel(request) ? request : NULL;
}

VOID CompleteCounterRequest(AsioClientContext* Context) {
    PIRP request = TakeCounterRequest(Context);
    if (request != NULL) CompleteWith(request, STATUS_SUCCESS, 0, IO_NO_INCREMENT);
}

BOOLEAN ClaimQueuedRead(PIRP Irp) {
    if (ClaimFromCancel(Irp)) return TRUE;
    InitializeListHead(&Irp->Tail.Overlay.ListEntry);
    return FALSE;
}

#pragma code_seg("PAGE")
NTSTATUS DispatchCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PAGED_CODE();
    PIO_STACK_LOCATION stack = StackOf(Irp);
    if (stack == NULL || stack->FileObject == NULL || !IsClientFileName(stack->FileObject)) {
        return PcDispatchIrp(DeviceObject, Irp);
    }
    auto* context = static_cast<AsioClientContext*>(
        ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(AsioClientContext), USBA_POOL_TAG));
    if (context == NULL) return CompleteWith(Irp, STATUS_INSUFFICIENT_RESOURCES, 0, IO_NO_INCREMENT);
    InitializeClientContext(context, stack->FileObject);

    auto* extension = static_cast<DeviceExtension*>(DeviceObject->DeviceExtension);
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    PADAPTERASIO asio = NULL;
    // The MIDI function has no streams for a client to start.
    if (extension->Adapter != NULL && extension->IsMidiFunction == 0) {
        status = extension->Adapter->QueryInterface(IID_IAdapterAsio, reinterpret_cast<PVOID*>(&asio));
        if (NT_SUCCESS(status) && asio == NULL) status = STATUS_UNSUCCESSFUL;
    }
    if (NT_SUCCESS(status)) {
        context->Adapter = extension->Adapter;
        context->Asio = asio;
        SetFileObjectContext(stack, context);
        if (stack->FileObject->FsContext2 != context) status = STATUS_UNSUCCESSFUL;
    }
    if (NT_SUCCESS(status)) {
        asio->RegisterClient(context);  // the query's reference is the context's
    } else {
        if (asio != NULL) asio->Release();
        ExFreePoolWithTag(context, USBA_POOL_TAG);
    }
    TraceEvents(NT_SUCCESS(status) ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_ERROR, TRACE_CLIENT,
                "Client %p created: %!STATUS!", stack->FileObject, status);
    return CompleteWith(Irp, status, 0, IO_NO_INCREMENT);
}

NTSTATUS DispatchCleanup(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PAGED_CODE();
    AsioClientContext* client = ClientOfRequest(Irp);
    if (client == NULL) return PcDispatchIrp(DeviceObject, Irp);
    const NTSTATUS stopped = StopClient(client);
    if (!NT_SUCCESS(stopped)) TraceEvents(TRACE_LEVEL_WARNING, TRACE_CLIENT, "Cleanup stop %!STATUS!", stopped);
    CompleteCounterRequest(client);
    return CompleteWith(Irp, STATUS_SUCCESS, 0, IO_NO_INCREMENT);
}

NTSTATUS DispatchClose(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PAGED_CODE();
    AsioClientContext* client = ClientOfRequest(Irp);
    if (client == NULL) return PcDispatchIrp(DeviceObject, Irp);
    CompleteCounterRequest(client);
    if (client->Asio != NULL) {
        client->Asio->UnregisterClient(client);
        client->Asio->Release();
    }
    SetFileObjectContext(StackOf(Irp), NULL);
    client->Magic = 0;
    ExFreePoolWithTag(client, USBA_POOL_TAG);
    return CompleteWith(Irp, STATUS_SUCCESS, 0, IO_NO_INCREMENT);
}
#pragma code_seg()

// The state is looked at under the queue lock that suspension and
// cancellation take, so a read is either refused or seen by them.
NTSTATUS DispatchRead(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    AsioClientContext* client = ClientOfRequest(Irp);
    if (client == NULL) return PcDispatchIrp(DeviceObject, Irp);
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&client->ReadQueueLock, &lock);
    if (client->Suspended || !client->Started) {
        KeReleaseInStackQueuedSpinLock(&lock);
        return CompleteWith(Irp, STATUS_UNSUCCESSFUL, 0, IO_NO_INCREMENT);
    }
    IoMarkIrpPending(Irp);
    Irp->IoStatus.Information = 0;
    InsertTailList(&client->ReadQueue, &Irp->Tail.Overlay.ListEntry);
    IoSetCancelRoutine(Irp, CancelQueuedRead);
    const BOOLEAN cancelled = Irp->Cancel && IoSetCancelRoutine(Irp, NULL) != NULL;
    if (cancelled) RemoveEntryList(&Irp->Tail.Overlay.ListEntry);
    KeReleaseInStackQueuedSpinLock(&lock);
    if (cancelled) CompleteWith(Irp, STATUS_CANCELLED, 0, IO_NO_INCREMENT);
    return STATUS_PENDING;
}

NTSTATUS DispatchWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    AsioClientContext* client = ClientOfRequest(Irp);
    if (client == NULL) return PcDispatchIrp(DeviceObject, Irp);
    if (!ReadBooleanNoFence(&client->Started) || ReadBooleanNoFence(&client->Suspended)) {
        return CompleteWith(Irp, STATUS_UNSUCCESSFUL, 0, IO_NO_INCREMENT);
    }
    return client->Asio->Write(Irp);
}

NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    AsioClientContext* client = ClientOfRequest(Irp);
    if (client == NULL) return PcDispatchIrp(DeviceObject, Irp);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    const ControlBuffers buffers = {Irp->AssociatedIrp.SystemBuffer,
                                    stack->Parameters.DeviceIoControl.InputBufferLength,
                                    stack->Parameters.DeviceIoControl.OutputBufferLength};
    if (code == IOCTL_ASIO_MAP_NOTIFY_COUNTER) return MapNotifyCounter(client, Irp, buffers.OutLength);
    ULONG_PTR information = 0;
    const NTSTATUS status = HandleControl(client, code, buffers, &information);
    return CompleteWith(Irp, status, information, IO_NO_INCREMENT);
}
