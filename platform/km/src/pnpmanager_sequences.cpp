// What the PnP thread does with a device: choose and load its driver, add and
// start the stack, and take it through stop, surprise removal and removal.
// Every IRP here is sent and waited for at PASSIVE_LEVEL on the PnP thread.
#include "pnpmanager_private.h"

#include <simkm/debuglog.h>

#include <string>

namespace simkm::pnpmgr {

namespace {

// Carries a device through its life on the PnP thread: HandleArrival matches a service, loads it,
// calls AddDevice and starts the stack, while HandleMissing and HandleFilesClosed lead to
// FinishRemoval. SendPnp delivers each IRP synchronously and logs it. RemoveDevice and StopDevice
// bring callers from other threads onto the same thread, so two sequences never interleave. The
// lock is taken just for short reads and writes of the record and is never held while a driver is
// called. State is set before busy is cleared, so an open that was waiting sees the final state.
std::u16string Widen(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// For messages: a character outside ASCII becomes a question mark, so the result is not fit for
// comparing IDs.
std::string Narrow(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

// Compares character by character after upcasing, so usb\vid_1234 matches USB\VID_1234. There are
// no wildcards or prefix matches.
bool SameId(const std::u16string& a, const std::u16string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (RtlUpcaseUnicodeChar(a[i]) != RtlUpcaseUnicodeChar(b[i])) return false;
    return true;
}

// The notification wakes opens that wait in AcquireDeviceFile and callers of WaitUntilDeleted. The
// lock must not be held by the caller.
void SetState(const RecordRef& r, DeviceState state) {
    std::lock_guard<std::mutex> g(M().lock);
    r->state = state;
    M().changed.notify_all();
}

void SetBusy(const RecordRef& r, bool busy) {
    std::lock_guard<std::mutex> g(M().lock);
    r->busy = busy;
    M().changed.notify_all();
}

NTSTATUS SyncDone(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    // Ends the completion here, leaving the IRP to SendPnp, which may already have woken and freed
    // it. Any other status would let the I/O manager go on using it.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

PIRP AllocatePnpIrp(CCHAR stackSize) {
    // The PnP manager's IRPs must not fail: a fault injected for one
    // allocation is passed over.
    for (int tries = 0; tries < 8; ++tries)
        if (PIRP irp = IoAllocateIrp(stackSize, FALSE)) return irp;
    verifier::Stop(verifier::AssertionFailed, "the PnP manager could not allocate an IRP");
}

using Fill = void (*)(PIO_STACK_LOCATION sp, PVOID context);

// Sends a PnP IRP to the top of the device's stack, preset to
// STATUS_NOT_SUPPORTED as Windows does, and waits for it.
NTSTATUS SendPnp(const RecordRef& r, UCHAR minor, Fill fill = nullptr, PVOID context = nullptr) {
    // The reference keeps the top device object valid until the IRP is back, even when the IRP is
    // a remove that makes the driver delete that object.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(r->pdo);
    PIRP irp = AllocatePnpIrp(top->StackSize);
    irp->RequestorMode = KernelMode;
    irp->Tail.Overlay.Thread = kernel::CurrentThread();
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = 0;
    PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
    sp->MajorFunction = IRP_MJ_PNP;
    sp->MinorFunction = minor;
    if (fill) fill(sp, context);
    // The event lives on this stack frame, so the function must not return before the completion
    // routine has set it; hence the wait without a time-out.
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // Asked for on success, error and cancel alike. If one were left out, an IRP ending that way
    // would never set the event.
    IoSetCompletionRoutine(irp, SyncDone, &done, TRUE, TRUE, TRUE);
    IoCallDriver(top, irp);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
    // The status must be read before the IRP is freed.
    NTSTATUS status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    ObDereferenceObject(top);
    LogIrp(r, SentIrp{IRP_MJ_PNP, minor, PowerDeviceUnspecified, status});
    return status;
}

Service* Match(const pnp::DeviceNodeInfo& info) {
    // Hardware IDs go before compatible IDs, and the ID is the outer loop, so a better ID beats an
    // earlier registration. With IDs A, B, a first service wanting B and a second wanting A, the
    // second is chosen.
    std::vector<std::u16string> ids = info.hardwareIds;
    ids.insert(ids.end(), info.compatibleIds.begin(), info.compatibleIds.end());
    std::lock_guard<std::mutex> g(M().lock);
    for (auto& id : ids)
        for (auto& s : M().services)
            for (auto& wanted : s->registration.hardwareIds)
                if (SameId(id, wanted)) return s.get();
    return nullptr;
}

bool EnsureLoaded(Service* s) {
    {
        std::lock_guard<std::mutex> g(M().lock);
        if (s->driver) return true;
        // Counted before the attempt. The lock is then released, since loading brings in the
        // driver's own entry routine.
        s->loads++;
    }
    std::vector<const char*> tags;
    // These pointers lead into the registration's strings, which the service keeps for longer than
    // the call.
    for (auto& t : s->registration.poolTags) tags.push_back(t.c_str());
    PDRIVER_OBJECT driver = nullptr;
    NTSTATUS status =
        simkm::LoadDriver(s->registration.name.c_str(), s->registration.entry, &driver, tags.data(), tags.size());
    if (!NT_SUCCESS(status)) {
        DbgPrint("PnP: driver %s did not load (0x%08lX)\n", s->registration.name.c_str(), status);
        return false;
    }
    std::lock_guard<std::mutex> g(M().lock);
    s->driver = driver;
    return true;
}

void MaybeUnload(Service* s) {
    PDRIVER_OBJECT driver;
    {
        std::lock_guard<std::mutex> g(M().lock);
        if (!s->driver || s->devices != 0) return;
        driver = s->driver;
        // Cleared under the lock before the unload begins, so LoadedDriver no longer hands out a
        // driver that is on its way out.
        s->driver = nullptr;
    }
    simkm::UnloadDriver(driver);
}

// The pointer comes back without a reference. It serves to compare with the PDO, or to look at a
// stack that is still attached.
PDEVICE_OBJECT TopOf(PDEVICE_OBJECT pdo) {
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
    ObDereferenceObject(top);
    return top;
}

// IRP_MN_REMOVE_DEVICE to the whole stack, which must then be gone.
void RemoveStack(const RecordRef& r) {
    SendPnp(r, IRP_MN_REMOVE_DEVICE);
    if (TopOf(r->pdo) != r->pdo)
        verifier::Stop(verifier::AssertionFailed, "driver %s left a device attached to %s after IRP_MN_REMOVE_DEVICE",
                       r->service ? r->service->registration.name.c_str() : "?", Narrow(r->instanceId).c_str());
    Service* s = r->service;
    {
        std::lock_guard<std::mutex> g(M().lock);
        r->hasStack = false;
        // The keys are device objects of the stack that has just gone, so they must not stay for
        // the next one.
        r->objectPower.clear();
        r->power = PowerDeviceD0;
        if (s && s->devices) s->devices--;
    }
    // Comes after the count is lowered, because MaybeUnload keeps a driver whose count is not
    // zero. It takes the lock itself.
    if (s) MaybeUnload(s);
}

void FillStart(PIO_STACK_LOCATION sp, PVOID context) {
    auto* lists = static_cast<CM_RESOURCE_LIST*>(context);
    sp->Parameters.StartDevice.AllocatedResources = &lists[0];
    sp->Parameters.StartDevice.AllocatedResourcesTranslated = &lists[1];
}

void FillCapabilities(PIO_STACK_LOCATION sp, PVOID context) {
    sp->Parameters.DeviceCapabilities.Capabilities = static_cast<PDEVICE_CAPABILITIES>(context);
}

// IRP_MN_START_DEVICE with empty resource lists, then the capabilities; a
// failed start removes the stack, as Windows does.
NTSTATUS StartStack(const RecordRef& r) {
    // When StopDevice calls this, busy is already set; the flag is not a counter, so the single
    // clear at the end is enough.
    SetBusy(r, true);
    CM_RESOURCE_LIST lists[2] = {};  // raw and translated: a USB function has no hardware resources
    NTSTATUS status = SendPnp(r, IRP_MN_START_DEVICE, FillStart, lists);
    {
        std::lock_guard<std::mutex> g(M().lock);
        r->startStatus = status;
    }
    if (!NT_SUCCESS(status)) {
        // RemoveStack also lowers the service's device count, so a driver whose only device fails
        // to start is unloaded here.
        RemoveStack(r);
        SetState(r, DeviceState::StartFailed);
        SetBusy(r, false);
        return status;
    }
    DEVICE_CAPABILITIES caps = {};
    caps.Size = sizeof caps;
    caps.Version = 1;
    caps.Address = 0xFFFFFFFF;
    caps.UINumber = 0xFFFFFFFF;
    // A failed query does not undo the start: the record keeps the capabilities it had and the
    // device still becomes Started.
    if (NT_SUCCESS(SendPnp(r, IRP_MN_QUERY_CAPABILITIES, FillCapabilities, &caps))) {
        std::lock_guard<std::mutex> g(M().lock);
        r->capabilities = caps;
    }
    SetState(r, DeviceState::Started);
    SetBusy(r, false);
    return status;
}

void Release(const RecordRef& r) {
    // The callback runs while the record still holds its reference to the PDO, which ForgetRecord
    // then drops.
    if (r->deletePdo) r->deletePdo();
    ForgetRecord(r);
}

void FinishRemoval(const RecordRef& r) {
    SetBusy(r, true);
    // A device whose start failed has lost its stack already, so hasStack is false and just the
    // PDO gets the IRP. The same holds after RemoveDevice.
    if (r->hasStack)
        RemoveStack(r);
    else
        SendPnp(r, IRP_MN_REMOVE_DEVICE);  // the PDO alone
    SetState(r, DeviceState::Removed);
    SetBusy(r, false);
    Release(r);
}

RecordRef Find(PDEVICE_OBJECT pdo) {
    std::lock_guard<std::mutex> g(M().lock);
    return RecordOfLocked(pdo);
}

bool IsStarted(const RecordRef& r) {
    std::lock_guard<std::mutex> g(M().lock);
    return r && r->hasStack && r->state == DeviceState::Started;
}

}  // namespace

void HandleArrival(const RecordRef& r) {
    pnp::DeviceNodeInfo info;
    Service* s = pnp::NodeInfoOf(r->pdo, &info) ? Match(info) : nullptr;
    if (!s) {
        SetState(r, DeviceState::NoDriver);
        return;
    }
    {
        std::lock_guard<std::mutex> g(M().lock);
        // Set before the driver is loaded and kept if that fails. The device then counts as
        // managed: opens are refused rather than let through uncounted, and HandleMissing takes it
        // to FinishRemoval.
        r->service = s;
    }
    pnp::SetDeviceNodeService(r->pdo, Widen(s->registration.name));
    if (!EnsureLoaded(s)) {
        SetState(r, DeviceState::NoDriver);
        return;
    }
    PDRIVER_OBJECT driver = s->driver;
    PDRIVER_ADD_DEVICE addDevice = driver->DriverExtension->AddDevice;
    NTSTATUS status = addDevice ? addDevice(driver, r->pdo) : STATUS_NOT_SUPPORTED;
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        verifier::Stop(verifier::IrqlTooHigh, "AddDevice of %s returned at IRQL %u", s->registration.name.c_str(),
                       (unsigned)KeGetCurrentIrql());
    PDEVICE_OBJECT top = TopOf(r->pdo);
    if (NT_SUCCESS(status) && top == r->pdo) status = STATUS_UNSUCCESSFUL;  // nothing was attached
    if (!NT_SUCCESS(status)) {
        if (top != r->pdo)
            verifier::Stop(verifier::AssertionFailed, "AddDevice of %s failed (0x%08X) but left a device attached",
                           s->registration.name.c_str(), (unsigned)status);
        DbgPrint("PnP: AddDevice of %s failed for %s (0x%08lX)\n", s->registration.name.c_str(),
                 Narrow(r->instanceId).c_str(), status);
        SetState(r, DeviceState::NoDriver);
        // Unloads the driver again unless it serves another device. This device has not been
        // counted yet.
        MaybeUnload(s);
        return;
    }
    if (top->Flags & DO_DEVICE_INITIALIZING)
        verifier::Stop(verifier::AssertionFailed, "AddDevice of %s left DO_DEVICE_INITIALIZING set on its device",
                       s->registration.name.c_str());
    {
        std::lock_guard<std::mutex> g(M().lock);
        r->hasStack = true;
        // Must precede StartStack, whose failure path lowers the count again.
        s->devices++;
    }
    StartStack(r);
}

// Arrival is queued before the missing report, so the state is already settled here. A started
// device gets the surprise removal first; one without a driver, or with a failed start, goes
// straight to FinishRemoval.
void HandleMissing(const RecordRef& r) {
    DeviceState state;
    bool managed;
    {
        std::lock_guard<std::mutex> g(M().lock);
        state = r->state;
        managed = r->service != nullptr;
    }
    if (!managed) {
        // A bus deletes its own unmanaged PDOs; the root bus's go at once.
        if (r->rootDevice) Release(r);
        return;
    }
    if (state == DeviceState::SurpriseRemoved) return;
    if (state == DeviceState::Started) {
        SendPnp(r, IRP_MN_SURPRISE_REMOVAL);
        SetState(r, DeviceState::SurpriseRemoved);
        // Removes the device now if no file is open. Otherwise it returns, and the last close
        // queues the operation that finishes the job.
        HandleFilesClosed(r);
        return;
    }
    FinishRemoval(r);
}

void HandleFilesClosed(const RecordRef& r) {
    {
        std::lock_guard<std::mutex> g(M().lock);
        // The last close may fall between SetState and the direct call in HandleMissing. The
        // device is then removed by that call, and the queued operation finds the state Removed
        // and stops here.
        if (r->state != DeviceState::SurpriseRemoved || r->openFiles != 0) return;
    }
    FinishRemoval(r);
}

}  // namespace simkm::pnpmgr

namespace simkm::devices {

using namespace simkm::pnpmgr;

// Removes the driver's stack but keeps the PDO and its record, which stays listed as Removed until
// the bus reports the device missing.
NTSTATUS RemoveDevice(PDEVICE_OBJECT pdo) {
    return RunOnPnpThread("RemoveDevice", [pdo]() -> NTSTATUS {
        RecordRef r = Find(pdo);
        if (!IsStarted(r)) return STATUS_INVALID_DEVICE_STATE;
        // Set before the files are counted: opens now wait, so openFiles can fall but not rise
        // until the removal is decided.
        SetBusy(r, true);
        NTSTATUS status = SendPnp(r, IRP_MN_QUERY_REMOVE_DEVICE);
        if (NT_SUCCESS(status)) {
            std::lock_guard<std::mutex> g(M().lock);
            if (r->openFiles) status = STATUS_DEVICE_BUSY;  // an open handle vetoes the removal
        }
        if (!NT_SUCCESS(status)) {
            // Sent after a refusal by a driver and after the veto by an open file alike, since
            // drivers above the one that refused may have prepared for removal.
            SendPnp(r, IRP_MN_CANCEL_REMOVE_DEVICE);
            SetBusy(r, false);
            return status;
        }
        RemoveStack(r);
        SetState(r, DeviceState::Removed);
        SetBusy(r, false);
        return STATUS_SUCCESS;
    });
}

// Stops the device and starts it again on the same stack, returning the status of the start. Open
// files do not veto this, and new opens wait meanwhile.
NTSTATUS StopDevice(PDEVICE_OBJECT pdo) {
    return RunOnPnpThread("StopDevice", [pdo]() -> NTSTATUS {
        RecordRef r = Find(pdo);
        if (!IsStarted(r)) return STATUS_INVALID_DEVICE_STATE;
        SetBusy(r, true);
        NTSTATUS status = SendPnp(r, IRP_MN_QUERY_STOP_DEVICE);
        if (!NT_SUCCESS(status)) {
            SendPnp(r, IRP_MN_CANCEL_STOP_DEVICE);
            SetBusy(r, false);
            return status;
        }
        SendPnp(r, IRP_MN_STOP_DEVICE);
        return StartStack(r);
    });
}

}  // namespace simkm::devices
