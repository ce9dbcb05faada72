/*
 * Runs as an ordinary driver inside the simulated machine and keeps a record that the tests read
 * from their own thread. RegisterService hands DriverEntry to the device manager, DriverEntry
 * installs AddDevice and the dispatch routines, and AddDevice builds the stack on which PnP and
 * power requests then arrive. Those requests are recorded before they are acted on, so a refused
 * one shows up too. The record and the requested misbehaviour sit in one process-wide State behind
 * a lock, while per-device data lives in the device extension. A test can therefore call Reset
 * while devices are present.
 */
#include "pnptestdriver.h"

#include "startgate.h"

#include <simkm/devices.h>

namespace pnptest {

namespace {

// The lock covers every member except the start gate, which is used without it because a held
// start blocks there while the test goes on reading events.
struct State {
    std::mutex lock;
    Behaviour behaviour;
    std::vector<Event> events;
    std::u16string registryPath;
    std::u16string parameter;
    // All ones stands for "no list", which keeps it apart from a list with zero entries.
    ULONG resources = ~0u;
    kmtest::StartGate start;
};

// Allocated once and never destroyed, so it stays usable for threads that still run while the
// process exits.
State& S() {
    static State* s = new State;
    return *s;
}

// One per FDO. Start takes a null link.Buffer to mean that no interface is registered yet, so it
// depends on the extension being zeroed at creation.
struct Extension {
    PDEVICE_OBJECT pdo;
    PDEVICE_OBJECT lower;
    PVOID allocation;
    UNICODE_STRING link;
};

Extension* Ext(PDEVICE_OBJECT fdo) { return static_cast<Extension*>(fdo->DeviceExtension); }

// The enum value is the index: PowerDeviceD3 is 4 and gives "D3". Values outside the table give
// "D?" instead of reading past it.
const char* PowerName(DEVICE_POWER_STATE s) {
    static const char* names[] = {"D?", "D0", "D1", "D2", "D3"};
    return s >= PowerDeviceUnspecified && s <= PowerDeviceD3 ? names[s] : "D?";
}

void Record(const std::string& what, PDEVICE_OBJECT pdo, NTSTATUS preset = STATUS_SUCCESS) {
    std::lock_guard<std::mutex> g(S().lock);
    S().events.push_back({what, pdo, KeGetCurrentIrql(), std::this_thread::get_id(), preset});
}

// Hands out a copy, so callers decide without holding the lock. The mutex is not recursive, so
// this must not be called with it held.
Behaviour Current() {
    std::lock_guard<std::mutex> g(S().lock);
    return S().behaviour;
}

// The IRP must not be touched after completion, which is why the status is returned from the
// argument and not read back.
NTSTATUS Complete(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Gives the lower driver this driver's own stack location, so no completion routine can be set on
// this path and the IRP is out of our hands after the call.
NTSTATUS PassDown(PDEVICE_OBJECT fdo, PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(Ext(fdo)->lower, irp);
}

// Stops the completion here, so that the IRP belongs to ForwardAndWait's caller again and can be
// completed a second time.
NTSTATUS Signal(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// The event lives on this stack frame, so the function may not return before the lower driver is
// done. The stack location is copied, not skipped, because the completion routine needs the next
// one. The caller must complete the IRP.
NTSTATUS ForwardAndWait(PDEVICE_OBJECT fdo, PIRP irp) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, Signal, &done, TRUE, TRUE, TRUE);
    if (IoCallDriver(Ext(fdo)->lower, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
    return irp->IoStatus.Status;
}

// The lower devices have to start first, so the IRP goes down before anything else is done. The
// resource list is noted even if the start fails.
NTSTATUS Start(PDEVICE_OBJECT fdo, PIRP irp) {
    NTSTATUS status = ForwardAndWait(fdo, irp);
    PCM_RESOURCE_LIST resources =
        IoGetCurrentIrpStackLocation(irp)->Parameters.StartDevice.AllocatedResourcesTranslated;
    Behaviour b = Current();
    {
        std::lock_guard<std::mutex> g(S().lock);
        S().resources = resources ? resources->Count : ~0u;
    }
    // Blocks outside the lock until the test lets go. The behaviour was copied before this, so a
    // change made during the hold does not affect this start.
    if (b.holdStart && !S().start.Hold()) status = STATUS_DEVICE_NOT_CONNECTED;
    if (b.failStart) status = STATUS_DEVICE_DATA_ERROR;
    Extension* x = Ext(fdo);
    // The link survives a stop, so a restart skips registration and only enables the interface
    // again.
    if (NT_SUCCESS(status) && !x->link.Buffer) {
        UNICODE_STRING reference;
        RtlInitUnicodeString(&reference, u"x");
        status = IoRegisterDeviceInterface(x->pdo, &kInterface, &reference, &x->link);
    }
    if (NT_SUCCESS(status)) IoSetDeviceInterfaceState(&x->link, TRUE);
    return Complete(irp, status);
}

// Does nothing for a device that never registered its interface, such as one whose first start
// failed. After a surprise removal it runs a second time from Remove.
void DisableInterface(PDEVICE_OBJECT fdo) {
    if (Ext(fdo)->link.Buffer) IoSetDeviceInterfaceState(&Ext(fdo)->link, FALSE);
}

// The extension is part of the FDO, so everything in it is released first and the FDO is deleted
// last. The IRP goes down while the stack is still attached, and its status is kept because the
// IRP may not be read afterwards.
NTSTATUS Remove(PDEVICE_OBJECT fdo, PIRP irp) {
    Extension* x = Ext(fdo);
    DisableInterface(fdo);
    if (x->link.Buffer) RtlFreeUnicodeString(&x->link);
    if (!Current().leakAtRemove) ExFreePoolWithTag(x->allocation, 'sTnP');
    irp->IoStatus.Status = STATUS_SUCCESS;
    NTSTATUS status = PassDown(fdo, irp);
    IoDetachDevice(x->lower);
    IoDeleteDevice(fdo);
    return status;
}

const char* MinorName(UCHAR minor) {
    switch (minor) {
    case IRP_MN_START_DEVICE:
        return "START";
    case IRP_MN_QUERY_REMOVE_DEVICE:
        return "QUERY_REMOVE";
    case IRP_MN_REMOVE_DEVICE:
        return "REMOVE";
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        return "CANCEL_REMOVE";
    case IRP_MN_STOP_DEVICE:
        return "STOP";
    case IRP_MN_QUERY_STOP_DEVICE:
        return "QUERY_STOP";
    case IRP_MN_CANCEL_STOP_DEVICE:
        return "CANCEL_STOP";
    case IRP_MN_QUERY_CAPABILITIES:
        return "QUERY_CAPABILITIES";
    case IRP_MN_SURPRISE_REMOVAL:
        return "SURPRISE_REMOVAL";
    default:
        return "PNP?";
    }
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT fdo, PIRP irp) {
    UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    Record(MinorName(minor), Ext(fdo)->pdo, irp->IoStatus.Status);
    Behaviour b = Current();
    switch (minor) {
    case IRP_MN_START_DEVICE:
        return Start(fdo, irp);
    case IRP_MN_REMOVE_DEVICE:
        return Remove(fdo, irp);
    case IRP_MN_QUERY_STOP_DEVICE:
        // A refused query is completed here and never reaches the lower driver.
        if (b.failQueryStop) return Complete(irp, STATUS_UNSUCCESSFUL);
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(fdo, irp);
    case IRP_MN_QUERY_REMOVE_DEVICE:
        if (b.failQueryRemove) return Complete(irp, STATUS_UNSUCCESSFUL);
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(fdo, irp);
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_STOP_DEVICE:
        DisableInterface(fdo);
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(fdo, irp);
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(fdo, irp);
    default:
        // Passed on with the status untouched, so the lower driver's answer, or the preset if
        // nobody handles the request, is what the sender sees.
        return PassDown(fdo, irp);
    }
}

// Only a query can be refused; a set always succeeds here and is reported to the power manager
// before it goes down. PoStartNextPowerIrp has to come while this driver still owns its stack
// location, hence before the completion or the skip.
NTSTATUS DispatchPower(PDEVICE_OBJECT fdo, PIRP irp) {
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    bool query = sp->MinorFunction == IRP_MN_QUERY_POWER;
    std::string name = query ? "QUERY_POWER " : "SET_POWER ";
    Record(name + PowerName(sp->Parameters.Power.State.DeviceState), Ext(fdo)->pdo, irp->IoStatus.Status);
    if (query && Current().failQueryPower) {
        PoStartNextPowerIrp(irp);
        return Complete(irp, STATUS_DEVICE_BUSY);
    }
    if (!query) PoSetPowerState(fdo, DevicePowerState, sp->Parameters.Power.State);
    irp->IoStatus.Status = STATUS_SUCCESS;
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(Ext(fdo)->lower, irp);
}

NTSTATUS DispatchFile(PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_SUCCESS); }

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    Record("AddDevice", pdo);
    if (Current().failAddDevice) return STATUS_INSUFFICIENT_RESOURCES;
    PDEVICE_OBJECT fdo = nullptr;
    NTSTATUS status = IoCreateDevice(driver, sizeof(Extension), NULL, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
    if (!NT_SUCCESS(status)) return status;
    Extension* x = Ext(fdo);
    x->pdo = pdo;
    x->allocation = ExAllocatePoolWithTag(NonPagedPool, 32, 'sTnP');
    x->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
    if (!x->allocation || !x->lower) {
        if (x->allocation) ExFreePoolWithTag(x->allocation, 'sTnP');
        IoDeleteDevice(fdo);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // A device created in AddDevice must clear this flag itself, because the I/O manager does so
    // only for devices created during DriverEntry.
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

VOID Unload(PDRIVER_OBJECT) { Record("Unload", nullptr); }

// Returns an empty string if the key or value is missing, has another type or does not fit. Length
// counts bytes, hence the halving, and keyName points into path, which must outlive the open.
std::u16string ReadGreeting(PUNICODE_STRING registryPath) {
    std::u16string path(registryPath->Buffer, registryPath->Length / 2);
    path += u"\\Parameters";
    UNICODE_STRING keyName = {static_cast<USHORT>(path.size() * 2), static_cast<USHORT>(path.size() * 2), path.data()};
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &keyName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    HANDLE key;
    if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &attributes))) return {};
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, u"Greeting");
    // The union aligns the buffer for the header and leaves room behind it for the data.
    union {
        KEY_VALUE_PARTIAL_INFORMATION info;
        UCHAR bytes[256];
    } buffer;
    ULONG length = 0;
    std::u16string value;
    // The stored terminator is dropped: 12 bytes are 6 characters, of which the 5 of "hello" are
    // kept.
    if (NT_SUCCESS(ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, &buffer, sizeof buffer, &length)) &&
        buffer.info.Type == REG_SZ && buffer.info.DataLength >= 2)
        value.assign(reinterpret_cast<const char16_t*>(buffer.info.Data), buffer.info.DataLength / 2 - 1);
    ZwClose(key);
    return value;
}

}  // namespace

// Replaces the behaviour and empties the record, but leaves loaded drivers and existing devices as
// they are.
void Reset(const Behaviour& behaviour) {
    S().start.Reset();
    std::lock_guard<std::mutex> g(S().lock);
    S().behaviour = behaviour;
    S().events.clear();
    S().registryPath.clear();
    S().parameter.clear();
    S().resources = ~0u;
}

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    Record("DriverEntry", nullptr);
    {
        std::lock_guard<std::mutex> g(S().lock);
        // Copied, since the string belongs to the caller and need not outlive DriverEntry.
        S().registryPath.assign(registryPath->Buffer, registryPath->Length / 2);
    }
    std::u16string greeting = ReadGreeting(registryPath);
    {
        std::lock_guard<std::mutex> g(S().lock);
        S().parameter = greeting;
    }
    // Fails only after recording, so the path and parameter can be read even for a failed load.
    if (Current().failEntry) return STATUS_UNSUCCESSFUL;
    driver->DriverExtension->AddDevice = AddDevice;
    driver->DriverUnload = Unload;
    driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    driver->MajorFunction[IRP_MJ_CREATE] = DispatchFile;
    driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchFile;
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchFile;
    return STATUS_SUCCESS;
}

std::vector<Event> Events() {
    std::lock_guard<std::mutex> g(S().lock);
    return S().events;
}

// DriverEntry and Unload are recorded without a device, so asking for one device's events leaves
// them out.
std::vector<std::string> EventNames(PDEVICE_OBJECT pdo) {
    std::vector<std::string> names;
    for (auto& e : Events())
        if (!pdo || e.pdo == pdo) names.push_back(e.what);
    return names;
}

std::u16string RegistryPath() {
    std::lock_guard<std::mutex> g(S().lock);
    return S().registryPath;
}

std::u16string ParameterSeen() {
    std::lock_guard<std::mutex> g(S().lock);
    return S().parameter;
}

ULONG ResourceCountSeen() {
    std::lock_guard<std::mutex> g(S().lock);
    return S().resources;
}

bool WaitUntilStartHeld() { return S().start.WaitUntilHeld(); }

void ReleaseStart(bool fail) { S().start.Release(fail); }

NTSTATUS RegisterService(std::vector<std::u16string> hardwareIds) {
    simkm::devices::DriverService service;
    service.name = kService;
    service.entry = DriverEntry;
    service.hardwareIds = std::move(hardwareIds);
    // The text form of the 'sTnP' constant used for the allocations, whose bytes lie in memory in
    // reverse order.
    service.poolTags = {kPoolTag};
    return simkm::devices::RegisterDriverService(service);
}

}  // namespace pnptest
