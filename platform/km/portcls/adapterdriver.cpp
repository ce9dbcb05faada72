// Adapter drivers: their registration, their devices, the IRP dispatcher and
// the adapter's power-management registration.
#include "ksobject.h"
#include "portcls_private.h"

#include <simkm/portcls.h>

#include <atomic>
#include <map>
#include <new>

namespace simkm::portcls {

namespace {

// ContextOf compares this value before it uses the context pointer, so an extension that
// PcAddAdapterDevice has not filled in yields NULL.
constexpr ULONG kExtensionSignature = 'ExcP';

// The start of every PortCls device extension.
struct PortClsExtension {
    ULONG signature;
    DeviceContext* context;
};
// PcAddAdapterDevice refuses extensions smaller than this constant, so with this check the
// signature and context always fit in the device's extension.
static_assert(sizeof(PortClsExtension) <= PORT_CLASS_DEVICE_EXTENSION_SIZE, "PortCls's part of the extension");

// PortCls's record of an adapter driver, from PcInitializeAdapterDriver to its unload.
struct DriverRecord {
    PDRIVER_ADD_DEVICE addDevice;
};

// An armed failure of the next power-management registration, else STATUS_SUCCESS.
std::atomic<NTSTATUS> g_powerRegistrationFault{STATUS_SUCCESS};

// The mutex is allocated once and never deleted, so it stays usable while static objects are
// destroyed at process exit. The map in Drivers() is kept the same way and must be touched only
// with this lock held.
std::mutex& DriversLock() {
    static std::mutex* lock = new std::mutex;
    return *lock;
}

std::map<PDRIVER_OBJECT, DriverRecord*>& Drivers() {
    static auto* drivers = new std::map<PDRIVER_OBJECT, DriverRecord*>;
    return *drivers;
}

// The record leaves the map under the lock and is freed after it, so no lookup can find freed
// pool. A driver without a record is left alone.
VOID PortClsUnload(PDRIVER_OBJECT driver) {
    DriverRecord* record = nullptr;
    {
        std::lock_guard<std::mutex> g(DriversLock());
        auto it = Drivers().find(driver);
        if (it == Drivers().end()) return;
        record = it->second;
        Drivers().erase(it);
    }
    ExFreePoolWithTag(record, kDriverTag);
}

// STATUS_MORE_PROCESSING_REQUIRED stops the completion here, which leaves the IRP with
// ForwardAndWait and its caller instead of letting it finish while they still read it.
NTSTATUS SignalEvent(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Counts requests in PortCls's hands, so that removal waits for them.
bool EnterIrp(DeviceContext* context, UCHAR major) {
    std::lock_guard<std::mutex> g(context->lock);
    // PnP and power requests still enter during a removal, because the removal itself arrives as
    // one. A refused request is not counted, so it must not reach LeaveIrp.
    if (context->removing && major != IRP_MJ_PNP && major != IRP_MJ_POWER) return false;
    context->activeIrps++;
    return true;
}

// The notification is sent with the lock held, so a thread waiting on idle with this lock cannot
// wake and free the context between the decrement and the notify.
void LeaveIrp(DeviceContext* context) {
    std::lock_guard<std::mutex> g(context->lock);
    context->activeIrps--;
    context->idle.notify_all();
}

NTSTATUS PassDown(DeviceContext* context, PIRP irp) {
    // The lower driver reuses this stack location and no completion routine is set, so the IRP
    // must not be touched after the call.
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(context->lower, irp);
}

NTSTATUS DispatchFileRequest(DeviceContext* context, PIRP irp) {
    NTSTATUS handled;
    // When this returns true the IRP has been dealt with and may be gone, so only the saved status
    // is used. The stack location is read only after a false answer.
    if (DispatchKsFile(context, irp, &handled)) return handled;
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    switch (sp->MajorFunction) {
    case IRP_MJ_CREATE:
        return CreateOnSubdevice(context, irp);
    case IRP_MJ_CLEANUP:
    case IRP_MJ_CLOSE:
        return CompleteIrp(irp, STATUS_SUCCESS);
    default:
        // A file PortCls did not open: nothing to send it to.
        return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

}  // namespace

DeviceContext* ContextOf(PDEVICE_OBJECT device) {
    if (!device || !device->DeviceExtension) return nullptr;
    // A device object's Size includes its extension. Checking it first keeps the signature read
    // inside the allocation when another kind of device is passed in.
    if (device->Size < sizeof(DEVICE_OBJECT) + sizeof(PortClsExtension)) return nullptr;
    auto* extension = static_cast<PortClsExtension*>(device->DeviceExtension);
    return extension->signature == kExtensionSignature ? extension->context : nullptr;
}

// Returns its own status argument because the IRP may already be freed after IoCompleteRequest.
// IoStatus.Information is left as the caller set it.
NTSTATUS CompleteIrp(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Sends the IRP down and gets it back: the caller still owns it afterwards and has to complete it.
// The event lives on this stack, so the function may not return before the completion routine has
// run, and the wait needs an IRQL below DISPATCH_LEVEL.
NTSTATUS ForwardAndWait(DeviceContext* context, PIRP irp) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // The location is copied, not skipped, because the completion routine is stored in the next
    // location and needs one of its own.
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, SignalEvent, &done, TRUE, TRUE, TRUE);
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status =
        sp->MajorFunction == IRP_MJ_POWER ? PoCallDriver(context->lower, irp) : IoCallDriver(context->lower, irp);
    // Any other status means the lower driver has already completed the IRP, so SignalEvent has
    // run and there is nothing to wait for.
    if (status == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
    return irp->IoStatus.Status;
}

void FailNextPowerRegistration(NTSTATUS status) { g_powerRegistrationFault = status; }

void ClearFaults() {
    g_powerRegistrationFault = STATUS_SUCCESS;
    ClearPageFaults();
}

// The reference is taken under the lock, so a registration that swaps the pointer at the same
// moment cannot release the last one first. The caller must release a non-null result.
PADAPTERPOWERMANAGEMENT AdapterPower(DeviceContext* context) {
    std::lock_guard<std::mutex> g(context->lock);
    if (context->adapterPower) context->adapterPower->AddRef();
    return context->adapterPower;
}

}  // namespace simkm::portcls

using namespace simkm::portcls;

NTSTATUS PcInitializeAdapterDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPathName,
                                   PDRIVER_ADD_DEVICE AddDevice) {
    UNREFERENCED_PARAMETER(RegistryPathName);
    if (!DriverObject || !AddDevice) return STATUS_INVALID_PARAMETER;
    PAGED_CODE();
    DriverObject->DriverExtension->AddDevice = AddDevice;
    DriverObject->DriverUnload = PortClsUnload;
    for (int major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; ++major) DriverObject->MajorFunction[major] = PcDispatchIrp;
    auto* record = static_cast<DriverRecord*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(DriverRecord), kDriverTag));
    if (!record) return STATUS_INSUFFICIENT_RESOURCES;
    record->addDevice = AddDevice;
    DriverRecord* stale = nullptr;
    {
        std::lock_guard<std::mutex> g(DriversLock());
        // Indexing the map creates a null slot for a new driver, so stale stays null on a first
        // registration.
        DriverRecord*& slot = Drivers()[DriverObject];
        stale = slot;  // left by a driver object whose entry failed after this call
        slot = record;
    }
    if (stale) ExFreePoolWithTag(stale, kDriverTag);
    return STATUS_SUCCESS;
}

NTSTATUS PcAddAdapterDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject,
                            PCPFNSTARTDEVICE StartDevice, ULONG MaxObjects, ULONG DeviceExtensionSize) {
    if (!DriverObject || !PhysicalDeviceObject || !StartDevice) return STATUS_INVALID_PARAMETER;
    PAGED_CODE();
    // An extension size of 0 selects the default. A nonzero size below the constant fails, and a
    // larger one passes through unchanged.
    ULONG size = DeviceExtensionSize ? DeviceExtensionSize : PORT_CLASS_DEVICE_EXTENSION_SIZE;
    if (size < PORT_CLASS_DEVICE_EXTENSION_SIZE) return STATUS_INVALID_PARAMETER;
    PDEVICE_OBJECT fdo = nullptr;
    NTSTATUS status = IoCreateDevice(DriverObject, size, NULL, FILE_DEVICE_KS,
                                     FILE_AUTOGENERATED_DEVICE_NAME | FILE_DEVICE_SECURE_OPEN, FALSE, &fdo);
    if (!NT_SUCCESS(status)) return status;
    PVOID memory = ExAllocatePoolWithTag(NonPagedPool, sizeof(DeviceContext), kDeviceTag);
    if (!memory) {
        IoDeleteDevice(fdo);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Pool memory runs no constructor, so the context is built in place. Each path that gives it
    // up must call the destructor before freeing the pool, as the attach failure below does.
    auto* context = new (memory) DeviceContext;
    context->fdo = fdo;
    context->pdo = PhysicalDeviceObject;
    context->startDevice = StartDevice;
    context->maxSubdevices = MaxObjects;
    context->lower = IoAttachDeviceToDeviceStack(fdo, PhysicalDeviceObject);
    if (!context->lower) {
        context->~DeviceContext();
        ExFreePoolWithTag(memory, kDeviceTag);
        IoDeleteDevice(fdo);
        return STATUS_NO_SUCH_DEVICE;
    }
    auto* extension = static_cast<PortClsExtension*>(fdo->DeviceExtension);
    extension->signature = kExtensionSignature;
    extension->context = context;
    fdo->Flags |= DO_DIRECT_IO | DO_POWER_PAGABLE;
    // Cleared last, once the extension is filled and the device is attached, because the flag
    // keeps others from opening or attaching to a half-built device.
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

NTSTATUS PcDispatchIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    DeviceContext* context = ContextOf(DeviceObject);
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(Irp);
    if (!context) {
        // The power manager must be told to start the next power IRP before this one is completed,
        // even when it is refused.
        if (sp->MajorFunction == IRP_MJ_POWER) PoStartNextPowerIrp(Irp);
        return CompleteIrp(Irp, STATUS_INVALID_DEVICE_REQUEST);
    }
    UCHAR major = sp->MajorFunction;
    if (!EnterIrp(context, major)) return CompleteIrp(Irp, STATUS_DELETE_PENDING);
    // A removal frees the context inside DispatchPnp and counts itself out there.
    if (major == IRP_MJ_PNP && sp->MinorFunction == IRP_MN_REMOVE_DEVICE) return DispatchPnp(context, Irp);
    NTSTATUS status;
    switch (major) {
    case IRP_MJ_PNP:
        status = DispatchPnp(context, Irp);
        break;
    case IRP_MJ_POWER:
        status = DispatchPower(context, Irp);
        break;
    case IRP_MJ_SYSTEM_CONTROL:
        status = PassDown(context, Irp);
        break;
    default:
        status = DispatchFileRequest(context, Irp);
        break;
    }
    // Touches only the context, since the IRP may have been completed by now. The count taken by
    // EnterIrp is returned once for every path that reaches this line.
    LeaveIrp(context);
    return status;
}

NTSTATUS PcRegisterAdapterPowerManagement(PUNKNOWN Unknown, PVOID pvContext1) {
    DeviceContext* context = ContextOf(static_cast<PDEVICE_OBJECT>(pvContext1));
    if (!Unknown || !context) return STATUS_INVALID_PARAMETER;
    PAGED_CODE();
    // The exchange reads and disarms the fault in one step, so it fails one registration. It comes
    // after the argument checks, so an invalid call does not use it up.
    NTSTATUS fault = g_powerRegistrationFault.exchange(STATUS_SUCCESS);
    if (!NT_SUCCESS(fault)) return fault;
    PADAPTERPOWERMANAGEMENT power = nullptr;
    NTSTATUS status = Unknown->QueryInterface(IID_IAdapterPowerManagement, reinterpret_cast<PVOID*>(&power));
    if (!NT_SUCCESS(status)) return status;
    if (!power) return STATUS_INVALID_PARAMETER;
    PADAPTERPOWERMANAGEMENT old;
    {
        std::lock_guard<std::mutex> g(context->lock);
        old = context->adapterPower;
        // The reference from QueryInterface moves into the context, so no further AddRef is
        // needed.
        context->adapterPower = power;
    }
    // Released outside the lock, because a last Release runs the adapter's own destructor code.
    if (old) old->Release();
    return STATUS_SUCCESS;
}
