// The echo test driver.
#include <wdm.h>

#include <simkm/machine.h>
#include <simkm/pnp.h>

#include "echodriver.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace echo {

namespace {

// Serves one device whose requests all pass through Dispatch, which either completes them at once
// or parks them on the device's queue. Parked requests end through a matching write, through
// cancellation or through the cleanup of their file object. The spin lock in the device extension
// guards the queue, the data and the mapped counter, while a separate mutex guards the counters
// that tests read with Snapshot and WaitForCloses. DriverEntry must have succeeded before the
// interface can be switched, because theDevice is set there.
const GUID kInterface = ECHO_INTERFACE_GUID_INIT;

// Lives in the memory IoCreateDevice allocates with the device and zeroes, so the data starts
// empty and no counter is mapped.
struct DeviceExtension {
    KSPIN_LOCK lock;
    LIST_ENTRY queue;  // pending reads and pends, linked through Tail.Overlay.ListEntry
    UCHAR data[65536];
    // Bytes of data that are valid, at most 65536. 0 means there is nothing to read, so a read
    // pends.
    ULONG dataLength;
    BOOLEAN consumeOnRead;  // a read empties the data
    // Points into the buffer of mapIrp and is valid only while that request pends. Both are set
    // and cleared together under the lock.
    LONG volatile* mappedCounter;
    PIRP mapIrp;
    UNICODE_STRING link;
};

std::mutex countLock;
std::condition_variable countChanged;
Counters counts;

// Adds one to the chosen counter and wakes the waiters. A UNICODE_STRING's Length is in bytes, so
// a name with Length 10 is stored as 5 characters.
void Count(unsigned Counters::*field, const UNICODE_STRING* name = nullptr) {
    std::lock_guard<std::mutex> g(countLock);
    ++(counts.*field);
    if (name) counts.lastFileName.assign(name->Buffer ? name->Buffer : u"", name->Length / 2);
    countChanged.notify_all();
}

DeviceExtension* Ext(PDEVICE_OBJECT d) { return static_cast<DeviceExtension*>(d->DeviceExtension); }

// The request belongs to the I/O manager once IoCompleteRequest is called, so the status is
// returned from the parameter and not read back from irp.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Runs with the system cancel spin lock held and must release it. It takes the device lock only
// afterwards, so the two locks are never nested here.
VOID CancelQueued(PDEVICE_OBJECT device, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    DeviceExtension* x = Ext(device);
    KIRQL irql;
    KeAcquireSpinLock(&x->lock, &irql);
    // Taking the lock first means that Queue has finished linking the entry, even when the cancel
    // came in the middle of queueing.
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    // The mapping ends with the request, so the counter is forgotten before completion; a later
    // tick then finds NULL. A map request that a newer one has replaced no longer matches and
    // clears nothing.
    if (x->mapIrp == irp) {
        x->mapIrp = NULL;
        x->mappedCounter = NULL;
    }
    KeReleaseSpinLock(&x->lock, irql);
    Count(&Counters::cancels);
    Complete(irp, STATUS_CANCELLED, 0);
}

// Queues a request; answers STATUS_PENDING, or STATUS_CANCELLED when it was
// cancelled before it could be queued.
NTSTATUS Queue(DeviceExtension* x, PIRP irp) {
    KIRQL irql;
    KeAcquireSpinLock(&x->lock, &irql);
    // The cancel routine is set before the Cancel flag is tested. The other way round, a cancel
    // arriving between the two steps would find no routine and the request would pend for good.
    IoSetCancelRoutine(irp, CancelQueued);
    // Getting the routine back means that it will not run, so the request is completed here. If it
    // is already gone, CancelQueued is on its way and waits for the lock: the request is then
    // queued as usual and CancelQueued unlinks it.
    if (irp->Cancel && IoSetCancelRoutine(irp, NULL)) {
        KeReleaseSpinLock(&x->lock, irql);
        return Complete(irp, STATUS_CANCELLED, 0);
    }
    // Marked pending before the lock is released, since another thread may complete the request
    // right after that.
    IoMarkIrpPending(irp);
    InsertTailList(&x->queue, &irp->Tail.Overlay.ListEntry);
    KeReleaseSpinLock(&x->lock, irql);
    return STATUS_PENDING;
}

// Takes the first queued read (one whose cancel routine we could take back).
PIRP TakeRead(DeviceExtension* x) {
    for (PLIST_ENTRY e = x->queue.Flink; e != &x->queue; e = e->Flink) {
        PIRP irp = CONTAINING_RECORD(e, IRP, Tail.Overlay.ListEntry);
        // Pends and map requests share this queue; a write must not end them.
        if (IoGetCurrentIrpStackLocation(irp)->MajorFunction != IRP_MJ_READ) continue;
        // CancelQueued owns this one and will unlink it itself, so it stays in the list.
        if (!IoSetCancelRoutine(irp, NULL)) continue;  // being cancelled
        RemoveEntryList(e);
        return irp;
    }
    return NULL;
}

// Copies the shorter of the request and the data, with the lock held. With 10 bytes stored, a read
// of 4 gets the first 4; in consuming mode the other 6 are dropped too, otherwise the next read
// starts at the first byte again.
ULONG CopyOut(DeviceExtension* x, PIRP irp) {
    ULONG want = IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length;
    ULONG n = want < x->dataLength ? want : x->dataLength;
    PVOID to = irp->MdlAddress ? MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority) : irp->UserBuffer;
    if (n && to) memcpy(to, x->data, n);
    if (x->consumeOnRead) x->dataLength = 0;
    return n;
}

NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp) {
    DeviceExtension* x = Ext(device);
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    switch (sp->MajorFunction) {
    case IRP_MJ_CREATE:
        Count(&Counters::creates, &sp->FileObject->FileName);
        return Complete(irp, STATUS_SUCCESS, 0);
    case IRP_MJ_CLEANUP: {
        // Every queued request of this file object ends now.
        std::vector<PIRP> mine;
        KIRQL irql;
        KeAcquireSpinLock(&x->lock, &irql);
        for (PLIST_ENTRY e = x->queue.Flink; e != &x->queue;) {
            PIRP q = CONTAINING_RECORD(e, IRP, Tail.Overlay.ListEntry);
            // Steps on before the entry may be unlinked and its links become useless.
            e = e->Flink;
            if (IoGetCurrentIrpStackLocation(q)->FileObject != sp->FileObject) continue;
            if (!IoSetCancelRoutine(q, NULL)) continue;
            RemoveEntryList(&q->Tail.Overlay.ListEntry);
            if (x->mapIrp == q) {
                x->mapIrp = NULL;
                x->mappedCounter = NULL;
            }
            mine.push_back(q);
        }
        KeReleaseSpinLock(&x->lock, irql);
        // Completed only after the lock is released, because completion can run other code that
        // comes back to this driver. These requests do not count as cancels; only CancelQueued
        // adds to that counter.
        for (PIRP q : mine) Complete(q, STATUS_CANCELLED, 0);
        Count(&Counters::cleanups);
        return Complete(irp, STATUS_SUCCESS, 0);
    }
    case IRP_MJ_CLOSE:
        Count(&Counters::closes);
        return Complete(irp, STATUS_SUCCESS, 0);
    case IRP_MJ_WRITE: {
        ULONG n = sp->Parameters.Write.Length;
        // A write of exactly 65536 bytes fits; one byte more is refused and leaves the old data
        // alone.
        if (n > sizeof x->data) return Complete(irp, STATUS_INVALID_PARAMETER, 0);
        PVOID from = irp->MdlAddress ? MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority) : NULL;
        KIRQL irql;
        KeAcquireSpinLock(&x->lock, &irql);
        if (n && from) memcpy(x->data, from, n);
        // Each write replaces the data instead of adding to it. A write of 0 bytes empties it, and
        // still completes a waiting read, with 0 bytes.
        x->dataLength = n;
        // One write ends at most one waiting read, the oldest; further reads stay queued for later
        // writes.
        PIRP read = TakeRead(x);
        ULONG copied = read ? CopyOut(x, read) : 0;
        KeReleaseSpinLock(&x->lock, irql);
        if (read) Complete(read, STATUS_SUCCESS, copied);
        return Complete(irp, STATUS_SUCCESS, n);
    }
    case IRP_MJ_READ: {
        KIRQL irql;
        KeAcquireSpinLock(&x->lock, &irql);
        if (x->dataLength) {
            ULONG n = CopyOut(x, irp);
            KeReleaseSpinLock(&x->lock, irql);
            return Complete(irp, STATUS_SUCCESS, n);
        }
        KeReleaseSpinLock(&x->lock, irql);
        return Queue(x, irp);
    }
    case IRP_MJ_DEVICE_CONTROL: {
        ULONG code = sp->Parameters.DeviceIoControl.IoControlCode;
        ULONG in = sp->Parameters.DeviceIoControl.InputBufferLength;
        ULONG out = sp->Parameters.DeviceIoControl.OutputBufferLength;
        if (code == kIoctlEcho) {
            // Buffered input and output share one system buffer, so the echo needs no copy. With 8
            // bytes in and room for 4, the caller gets 4 and STATUS_BUFFER_OVERFLOW.
            ULONG n = in < out ? in : out;
            return Complete(irp, in > out ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS, n);
        }
        if (code == kIoctlNeither) {
            // The two buffers are separate here, so the bytes are copied. A short output buffer
            // cuts the echo and still succeeds.
            ULONG n = in < out ? in : out;
            if (n) memcpy(irp->UserBuffer, sp->Parameters.DeviceIoControl.Type3InputBuffer, n);
            return Complete(irp, STATUS_SUCCESS, n);
        }
        if (code == kIoctlPend) return Queue(x, irp);
        if (code == kIoctlConsumeOnRead) {
            if (in < sizeof(ULONG)) return Complete(irp, STATUS_INVALID_PARAMETER, 0);
            KIRQL irql;
            KeAcquireSpinLock(&x->lock, &irql);
            x->consumeOnRead = *static_cast<ULONG*>(irp->AssociatedIrp.SystemBuffer) != 0;
            KeReleaseSpinLock(&x->lock, irql);
            return Complete(irp, STATUS_SUCCESS, 0);
        }
        if (code == kIoctlMapCounter) {
            if (out < sizeof(LONG) || !irp->MdlAddress) return Complete(irp, STATUS_INVALID_PARAMETER, 0);
            auto* counter =
                static_cast<LONG volatile*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
            KIRQL irql;
            KeAcquireSpinLock(&x->lock, &irql);
            // Set before the request is queued, so that a cancel right after queueing finds mapIrp
            // and clears both.
            x->mappedCounter = counter;
            x->mapIrp = irp;
            KeReleaseSpinLock(&x->lock, irql);
            return Queue(x, irp);
        }
        if (code == kIoctlTick) {
            KIRQL irql;
            KeAcquireSpinLock(&x->lock, &irql);
            // Incremented under the lock, so the request that holds the mapping cannot be
            // completed by a cancel or cleanup in between. Without a mapped counter the tick still
            // succeeds.
            if (x->mappedCounter) InterlockedIncrement(x->mappedCounter);
            KeReleaseSpinLock(&x->lock, irql);
            return Complete(irp, STATUS_SUCCESS, 0);
        }
        return Complete(irp, STATUS_NOT_SUPPORTED, 0);
    }
    default:
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

PDEVICE_OBJECT theDevice;

VOID Unload(PDRIVER_OBJECT) {
    DeviceExtension* x = Ext(theDevice);
    // The interface goes first, while its link name still exists; the node goes before the device
    // object it was made for.
    IoSetDeviceInterfaceState(&x->link, FALSE);
    RtlFreeUnicodeString(&x->link);
    simkm::pnp::DeleteDeviceNode(theDevice);
    IoDeleteDevice(theDevice);
    theDevice = NULL;
}

}  // namespace

int32_t DriverEntry(struct _DRIVER_OBJECT* driver, struct _UNICODE_STRING*) {
    {
        std::lock_guard<std::mutex> g(countLock);
        // The counters are globals that outlive a load of the driver, so each load starts them
        // from zero.
        counts = Counters{};
    }
    for (int i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; ++i) driver->MajorFunction[i] = Dispatch;
    driver->DriverUnload = Unload;
    NTSTATUS st = IoCreateDevice(driver, sizeof(DeviceExtension), NULL, FILE_DEVICE_UNKNOWN, 0, FALSE, &theDevice);
    if (!NT_SUCCESS(st)) return st;
    DeviceExtension* x = Ext(theDevice);
    KeInitializeSpinLock(&x->lock);
    InitializeListHead(&x->queue);
    x->consumeOnRead = FALSE;
    // With direct I/O, reads and writes arrive with an MDL, which is where Dispatch and CopyOut
    // look for the buffer.
    theDevice->Flags |= DO_DIRECT_IO;
    theDevice->Flags &= ~DO_DEVICE_INITIALIZING;
    simkm::pnp::DeviceNodeInfo info;
    info.instanceId = kInstanceId;
    info.hardwareIds = {kHardwareId, u"QTR5ECHO"};
    info.description = kDescription;
    st = simkm::pnp::CreateDeviceNode(theDevice, info);
    // From here each step runs only if the ones before it succeeded, so st keeps the first
    // failure.
    if (NT_SUCCESS(st)) {
        UNICODE_STRING reference;
        RtlInitUnicodeString(&reference, u"echo");
        st = IoRegisterDeviceInterface(theDevice, &kInterface, &reference, &x->link);
    }
    if (NT_SUCCESS(st)) st = IoSetDeviceInterfaceState(&x->link, TRUE);
    if (NT_SUCCESS(st)) {
        const DEVPROPKEY key = {ECHO_PROPERTY_FMTID_INIT, kPropertyId};
        ULONG value = kPropertyValue;
        st = IoSetDevicePropertyData(theDevice, &key, LOCALE_NEUTRAL, PLUGPLAY_PROPERTY_PERSISTENT, DEVPROP_TYPE_UINT32,
                                     sizeof value, &value);
    }
    if (NT_SUCCESS(st)) {
        HANDLE hardwareKey;
        st = IoOpenDeviceRegistryKey(theDevice, PLUGPLAY_REGKEY_DEVICE, KEY_ALL_ACCESS, &hardwareKey);
        if (NT_SUCCESS(st)) {
            UNICODE_STRING name;
            RtlInitUnicodeString(&name, u"PublicSampleRate");
            ULONG rate = kPublicSampleRate;
            st = ZwSetValueKey(hardwareKey, &name, 0, REG_DWORD, &rate, sizeof rate);
            ZwClose(hardwareKey);
        }
    }
    if (!NT_SUCCESS(st)) {
        simkm::pnp::DeleteDeviceNode(theDevice);
        IoDeleteDevice(theDevice);
    }
    return st;
}

namespace {
struct StateJob {
    bool enabled;
    NTSTATUS status;
};
// Runs on the system thread and hands the status back through the job.
void SetState(PVOID context) {
    auto* j = static_cast<StateJob*>(context);
    j->status = IoSetDeviceInterfaceState(&Ext(theDevice)->link, j->enabled);
}
}  // namespace

int32_t SetInterfaceEnabled(bool enabled) {
    // The job lies on this stack and its status is read right after the call, so RunOnSystemThread
    // has to return only once SetState is done.
    StateJob j{enabled, STATUS_UNSUCCESSFUL};
    simkm::RunOnSystemThread(SetState, &j);
    return j.status;
}

Counters Snapshot() {
    std::lock_guard<std::mutex> g(countLock);
    return counts;
}

// n is a total since the driver was loaded, not a number of further closes: with 2 already
// counted, waiting for 2 returns at once.
bool WaitForCloses(unsigned n) {
    std::unique_lock<std::mutex> g(countLock);
    return countChanged.wait_for(g, std::chrono::seconds(30), [&] { return counts.closes >= n; });
}

}  // namespace echo
