// The I/O manager's user-request path: file objects opened on device
// interface paths, create, cleanup and close, and read, write and device
// control with buffered, direct and neither methods, finished on a thread of
// their own so that completions never run the caller's code at raised IRQL.
#include <simkm/iouser.h>
#include <simkm/devices.h>
#include <simkm/pnp.h>

#include "kernel_private.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace simkm::io {

namespace {

constexpr ULONG kBufferTag = 'fBsU';  // "UsBf": system buffers of user requests
constexpr ULONG kNameTag = 'mNsU';    // "UsNm": file object names

struct Request;

}  // namespace

// Shared state of one open file. lock guards the pending map, the flags and the sending count;
// together they decide which thread sends the close, and closed makes sure that it goes out once.
class UserFile {
public:
    PFILE_OBJECT fileObject = nullptr;
    PDEVICE_OBJECT target = nullptr;  // top of the device's stack, referenced
    std::mutex lock;
    std::map<uint64_t, Request*> pending;
    bool cleanedUp = false;    // no new requests: the last handle went
    bool cleanupDone = false;  // the cleanup request finished: close may follow
    bool closed = false;
    // Sends past the cleaned-up check and not yet handed to the driver: the
    // cleanup waits for them, so that it cancels what they queued.
    unsigned sending = 0;
    std::condition_variable sendsDelivered;
};

namespace {

// One asynchronous request, owned by Send until it is handed to the driver and then by its
// completion. FinishOne frees it, on the sending thread or on the finisher.
struct Request {
    std::shared_ptr<UserFile> file;
    PIRP irp = nullptr;
    uint64_t owner = 0;
    uint64_t tag = 0;
    Completion done;
    UserBuffer output;
    bool copyBack = false;  // buffered: copy the system buffer to output
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
    std::atomic<bool> completed{false};
};

// The request this thread is sending, so a completion inside IoCallDriver is
// finished on return instead of by the finisher thread.
thread_local Request* tSending = nullptr;
// Set when that request completed inside IoCallDriver on this thread. A request
// completed on another thread may be finished and gone by the time
// IoCallDriver returns, so the sender looks only at this flag, never at it.
thread_local bool tInlineDone = false;

// The finisher: completed requests wait here for their PASSIVE_LEVEL end.
struct Finisher {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<Request*> queue;
    bool started = false;
};

Finisher& F() {
    static Finisher* f = new Finisher;
    return *f;
}

// Shared by all files and starting at 1, so that 0 is free to mean failure in Send and any request
// in Cancel.
std::atomic<uint64_t> gNextTag{1};

void Release(Request* r) {
    PIRP irp = r->irp;
    // Warnings are copied back too, since only error statuses fail this test.
    if (r->copyBack && !NT_ERROR(r->status) && r->output.address && irp->AssociatedIrp.SystemBuffer) {
        // The driver's byte count is capped by the caller's buffer: 100 reported bytes against a
        // 64-byte output copy 64.
        ULONG_PTR n = r->information < r->output.length ? r->information : r->output.length;
        if (n) memcpy(r->output.address, irp->AssociatedIrp.SystemBuffer, n);
    }
    if (irp->Flags & IRP_DEALLOCATE_BUFFER) ExFreePoolWithTag(irp->AssociatedIrp.SystemBuffer, kBufferTag);
    for (PMDL mdl = irp->MdlAddress; mdl;) {
        // Read before IoFreeMdl, after which the MDL can no longer be followed.
        PMDL next = mdl->Next;
        MmUnlockPages(mdl);
        IoFreeMdl(mdl);
        mdl = next;
    }
    irp->MdlAddress = NULL;
    IoFreeIrp(irp);
}

void SendClose(const std::shared_ptr<UserFile>& file);

void FinishOne(Request* r) {
    // Holds the file past the deletion of r, which may own the last other reference.
    std::shared_ptr<UserFile> file = r->file;
    {
        std::lock_guard<std::mutex> g(file->lock);
        // Off the map before the IRP is freed. Cancel calls IoCancelIrp under this same lock, so
        // it can never reach an IRP that Release has already given back.
        file->pending.erase(r->tag);
    }
    Release(r);
    if (r->done) r->done(r->status, r->information);
    delete r;
    bool closeNow;
    {
        std::lock_guard<std::mutex> g(file->lock);
        // The last request to finish after the cleanup sends the close. Before cleanupDone is set
        // this stays false, and CloseUserFile makes the decision instead. Setting closed under the
        // lock keeps the two from both sending it.
        closeNow = file->cleanupDone && !file->closed && file->pending.empty();
        if (closeNow) file->closed = true;
    }
    if (closeNow) SendClose(file);
}

void FinisherLoop() {
    simkm::RaiseMachineThread();
    Finisher& f = F();
    std::unique_lock<std::mutex> g(f.lock);
    for (;;) {
        f.wake.wait(g, [&] { return !f.queue.empty(); });
        Request* r = f.queue.front();
        f.queue.pop_front();
        // Released while the request is finished, so that completions on other threads can queue
        // meanwhile and the callback may itself cause more.
        g.unlock();
        FinishOne(r);
        g.lock();
    }
}

// Only records the result and passes the request on, because it may run at raised IRQL. It takes
// no file lock, which matters when Cancel holds that lock and the driver completes the IRP inside
// IoCancelIrp.
NTSTATUS Completed(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* r = static_cast<Request*>(context);
    r->status = irp->IoStatus.Status;
    r->information = irp->IoStatus.Information;
    // Set before the request is handed on, so that Cancel skips it from here.
    r->completed = true;
    if (r == tSending) {
        tInlineDone = true;
        // Stops completion at this point in both cases, because the IRP belongs to the request and
        // Release frees it later.
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    Finisher& f = F();
    {
        std::lock_guard<std::mutex> g(f.lock);
        // The finisher starts with the first request that needs it; the queue's lock keeps two
        // completions from both starting one.
        if (!f.started) {
            f.started = true;
            std::thread(FinisherLoop).detach();
        }
        f.queue.push_back(r);
    }
    f.wake.notify_one();
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// A create, cleanup or close: sent and waited for here.
struct SyncWait {
    std::mutex lock;
    std::condition_variable cv;
    bool done = false;
    NTSTATUS status = STATUS_PENDING;
};

NTSTATUS SyncCompleted(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* w = static_cast<SyncWait*>(context);
    std::lock_guard<std::mutex> g(w->lock);
    w->status = irp->IoStatus.Status;
    w->done = true;
    // Notified with the lock still held: w lives on the waiter's stack, and the waiter cannot
    // return and destroy it until this guard lets go.
    w->cv.notify_all();
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends a request and blocks until it completes, even when the driver answers STATUS_PENDING. The
// result is the IRP's final status; what IoCallDriver returns is ignored.
NTSTATUS SendSync(PDEVICE_OBJECT target, PFILE_OBJECT fileObject, UCHAR major, ACCESS_MASK access, ULONG share) {
    PIRP irp = IoAllocateIrp(target->StackSize, FALSE);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    irp->RequestorMode = UserMode;
    irp->Tail.Overlay.OriginalFileObject = fileObject;
    irp->Tail.Overlay.Thread = simkm::kernel::CurrentThread();
    PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
    sp->MajorFunction = major;
    sp->FileObject = fileObject;
    // Can live on the stack although the IRP points to it, because this function does not return
    // before completion.
    IO_SECURITY_CONTEXT security = {};
    if (major == IRP_MJ_CREATE) {
        security.DesiredAccess = access;
        sp->Parameters.Create.SecurityContext = &security;
        sp->Parameters.Create.Options = 1u << 24;  // FILE_OPEN
        sp->Parameters.Create.ShareAccess = static_cast<USHORT>(share);
    }
    SyncWait w;
    IoSetCompletionRoutine(irp, SyncCompleted, &w, TRUE, TRUE, TRUE);
    IoCallDriver(target, irp);
    {
        std::unique_lock<std::mutex> g(w.lock);
        w.cv.wait(g, [&] { return w.done; });
    }
    IoFreeIrp(irp);
    return w.status;
}

void SendClose(const std::shared_ptr<UserFile>& file) {
    // The close goes first, while the file object still has its name and related file for the
    // driver to look at. Only then are these and the references on the file object and the device
    // stack given up.
    SendSync(file->target, file->fileObject, IRP_MJ_CLOSE, 0, 0);
    PFILE_OBJECT fo = file->fileObject;
    simkm::kernel::ReleaseDeviceFile(fo->DeviceObject);
    if (fo->FileName.Buffer) ExFreePoolWithTag(fo->FileName.Buffer, kNameTag);
    fo->FileName = UNICODE_STRING{0, 0, nullptr};
    if (fo->RelatedFileObject) ObDereferenceObject(fo->RelatedFileObject);
    fo->RelatedFileObject = nullptr;
    ObDereferenceObject(fo);
    ObDereferenceObject(file->target);
}

}  // namespace

namespace {

// A file object on the device of pdo (referenced by the caller, who gives
// that reference up here), named rest, relative to related when given.
NTSTATUS OpenOnDevice(PDEVICE_OBJECT pdo, const std::u16string& rest, PFILE_OBJECT related, ACCESS_MASK access,
                      ULONG shareAccess, std::shared_ptr<UserFile>* file) {
    // The PnP manager refuses (or holds) opens of a device that is not started.
    NTSTATUS allowed = simkm::kernel::AcquireDeviceFile(pdo);
    if (!NT_SUCCESS(allowed)) {
        ObDereferenceObject(pdo);
        return allowed;
    }
    // This reference on the top of the stack passes to the UserFile on success and is dropped by
    // SendClose.
    PDEVICE_OBJECT target = IoGetAttachedDeviceReference(pdo);
    ObDereferenceObject(pdo);
    auto* fo =
        static_cast<PFILE_OBJECT>(simkm::kernel::CreateObject(&simkm::kernel::FileObjectType, sizeof(FILE_OBJECT), 0));
    if (!fo) {
        simkm::kernel::ReleaseDeviceFile(pdo);
        ObDereferenceObject(target);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    fo->Type = IO_TYPE_FILE;
    fo->Size = sizeof(FILE_OBJECT);
    fo->DeviceObject = pdo;
    fo->ReadAccess = (access & (GENERIC_READ | FILE_READ_DATA)) != 0;
    fo->WriteAccess = (access & (GENERIC_WRITE | FILE_WRITE_DATA)) != 0;
    fo->SharedRead = (shareAccess & 1) != 0;
    fo->SharedWrite = (shareAccess & 2) != 0;
    KeInitializeEvent(&fo->Event, NotificationEvent, FALSE);
    KeInitializeEvent(&fo->Lock, SynchronizationEvent, FALSE);
    InitializeListHead(&fo->IrpList);
    if (related) {
        ObReferenceObject(related);  // until this file is closed
        fo->RelatedFileObject = related;
    }
    // Takes back what has been acquired so far, and works before and after the name is allocated.
    // It mirrors SendClose without the close request, as a failed create leaves no open file to
    // close.
    auto undo = [&] {
        if (fo->FileName.Buffer) ExFreePoolWithTag(fo->FileName.Buffer, kNameTag);
        fo->FileName = UNICODE_STRING{0, 0, nullptr};
        if (fo->RelatedFileObject) ObDereferenceObject(fo->RelatedFileObject);
        fo->RelatedFileObject = nullptr;
        ObDereferenceObject(fo);
        simkm::kernel::ReleaseDeviceFile(pdo);
        ObDereferenceObject(target);
    };
    if (!rest.empty()) {
        size_t bytes = rest.size() * 2;
        // The cap leaves room for the terminator in a USHORT: 0xFFFC bytes plus 2 make a
        // MaximumLength of 0xFFFE. Longer names are cut to 32766 characters.
        if (bytes > 0xFFFC) bytes = 0xFFFC;
        auto* buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(NonPagedPool, bytes + 2, kNameTag));
        if (!buffer) {
            undo();
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        memcpy(buffer, rest.data(), bytes);
        buffer[bytes / 2] = 0;
        fo->FileName = UNICODE_STRING{static_cast<USHORT>(bytes), static_cast<USHORT>(bytes + 2), buffer};
    }
    NTSTATUS status = SendSync(target, fo, IRP_MJ_CREATE, access, shareAccess);
    if (!NT_SUCCESS(status)) {
        undo();
        return status;
    }
    fo->Flags |= FO_HANDLE_CREATED;
    auto f = std::make_shared<UserFile>();
    f->fileObject = fo;
    f->target = target;
    *file = f;
    return status;
}

}  // namespace

NTSTATUS OpenInterfacePath(std::u16string_view path, ACCESS_MASK access, ULONG shareAccess,
                           std::shared_ptr<UserFile>* file) {
    std::u16string rest;
    PDEVICE_OBJECT pdo = simkm::pnp::ReferenceInterfaceDevice(path, &rest);
    if (!pdo) return STATUS_OBJECT_NAME_NOT_FOUND;
    return OpenOnDevice(pdo, rest, nullptr, access, shareAccess, file);
}

NTSTATUS OpenRelative(const std::shared_ptr<UserFile>& related, std::u16string_view name, ACCESS_MASK access,
                      ULONG shareAccess, std::shared_ptr<UserFile>* file) {
    if (!related || !related->fileObject) return STATUS_INVALID_PARAMETER;
    {
        std::lock_guard<std::mutex> g(related->lock);
        if (related->cleanedUp) return static_cast<NTSTATUS>(0xC0000128L);  // STATUS_FILE_CLOSED
    }
    PDEVICE_OBJECT pdo = related->fileObject->DeviceObject;
    // OpenOnDevice consumes one reference on pdo, so an extra one is taken for it here.
    ObReferenceObject(pdo);
    return OpenOnDevice(pdo, std::u16string(name), related->fileObject, access, shareAccess, file);
}

void CloseUserFile(const std::shared_ptr<UserFile>& file) {
    {
        std::unique_lock<std::mutex> g(file->lock);
        // A second close of the same file does nothing.
        if (file->cleanedUp) return;
        file->cleanedUp = true;
        // Waiting gives up the lock, which the senders need in order to count themselves down. New
        // ones are already refused, so the count can only fall.
        file->sendsDelivered.wait(g, [&] { return file->sending == 0; });
    }
    SendSync(file->target, file->fileObject, IRP_MJ_CLEANUP, 0, 0);
    bool closeNow;
    {
        // Close comes after cleanup, once the requests cancelled by it are done.
        std::lock_guard<std::mutex> g(file->lock);
        file->fileObject->Flags |= FO_CLEANUP_COMPLETE;
        file->cleanupDone = true;
        // With requests still pending, the close is left to the FinishOne that empties the map.
        closeNow = !file->closed && file->pending.empty();
        if (closeNow) file->closed = true;
    }
    if (closeNow) SendClose(file);
}

// Builds an IRP for the request, hands it to the driver and returns a tag for Cancel, or 0 if it
// could not be sent. done receives the outcome either way, possibly before Send returns, so the
// caller may not have the tag yet when it runs.
uint64_t Send(const std::shared_ptr<UserFile>& file, UCHAR major, ULONG ioControlCode, UserBuffer input,
              UserBuffer output, LONGLONG byteOffset, uint64_t owner, Completion done) {
    PDEVICE_OBJECT target = file->target;
    auto fail = [&](NTSTATUS status) {
        if (done) done(status, 0);
        return uint64_t(0);
    };
    {
        std::lock_guard<std::mutex> g(file->lock);
        if (file->cleanedUp) return fail(static_cast<NTSTATUS>(0xC0000128L));  // STATUS_FILE_CLOSED
        // Counted under the same lock as the cleanedUp check, so that CloseUserFile either refuses
        // this send or waits for it.
        file->sending++;
    }
    // Counts the send down once on whichever path leaves Send. Now clears file, so the destructor
    // does nothing after an explicit call.
    struct Delivered {
        UserFile* file;
        void Now() {
            if (file == nullptr) return;
            std::lock_guard<std::mutex> g(file->lock);
            if (--file->sending == 0) file->sendsDelivered.notify_all();
            file = nullptr;
        }
        ~Delivered() { Now(); }
    } delivered{file.get()};
    PIRP irp = IoAllocateIrp(target->StackSize, FALSE);
    if (!irp) return fail(STATUS_INSUFFICIENT_RESOURCES);
    auto* r = new Request;
    r->file = file;
    r->irp = irp;
    r->owner = owner;
    r->tag = gNextTag++;
    r->done = std::move(done);
    r->output = output;
    irp->RequestorMode = UserMode;
    irp->Tail.Overlay.OriginalFileObject = file->fileObject;
    irp->Tail.Overlay.Thread = simkm::kernel::CurrentThread();
    PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
    sp->MajorFunction = major;
    sp->FileObject = file->fileObject;

    auto systemBuffer = [&](ULONG length, const UserBuffer* from) {
        // An empty transfer needs no buffer, and SystemBuffer stays null; Release checks for that
        // before copying.
        if (length == 0) return true;
        PVOID b = ExAllocatePoolWithTag(NonPagedPool, length, kBufferTag);
        if (!b) return false;
        // Zeroed so that old pool contents cannot reach the caller through bytes the driver leaves
        // unwritten.
        memset(b, 0, length);
        if (from && from->address && from->length) memcpy(b, from->address, from->length);
        irp->AssociatedIrp.SystemBuffer = b;
        irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
        return true;
    };
    auto lockOver = [&](const UserBuffer& b, LOCK_OPERATION op) {
        if (!b.address || !b.length) return true;
        // Passing irp attaches the MDL to it, and Release later finds it there to unlock and free
        // it.
        PMDL mdl = IoAllocateMdl(b.address, b.length, FALSE, FALSE, irp);
        if (!mdl) return false;
        MmProbeAndLockPages(mdl, UserMode, op);
        return true;
    };

    bool ok = true;
    if (major == IRP_MJ_DEVICE_CONTROL) {
        sp->Parameters.DeviceIoControl.IoControlCode = ioControlCode;
        sp->Parameters.DeviceIoControl.InputBufferLength = input.length;
        sp->Parameters.DeviceIoControl.OutputBufferLength = output.length;
        switch (METHOD_FROM_CTL_CODE(ioControlCode)) {
        case METHOD_BUFFERED: {
            // One buffer serves both directions, so it takes the larger size. With 4 input and 16
            // output bytes it holds 16: the input, followed by 12 zeros.
            ULONG length = input.length > output.length ? input.length : output.length;
            ok = systemBuffer(length, &input);
            r->copyBack = output.length != 0;
            if (r->copyBack) irp->Flags |= IRP_INPUT_OPERATION;
            break;
        }
        case METHOD_IN_DIRECT:
        case METHOD_OUT_DIRECT:
            // Here the system buffer carries only the input, while the output range is locked in
            // place. For METHOD_IN_DIRECT the driver reads from that range, hence the read access.
            ok = systemBuffer(input.length, &input) &&
                 lockOver(output,
                          METHOD_FROM_CTL_CODE(ioControlCode) == METHOD_IN_DIRECT ? IoReadAccess : IoWriteAccess);
            break;
        default:
            // With METHOD_NEITHER the driver gets the caller's raw addresses, with nothing copied
            // or locked.
            sp->Parameters.DeviceIoControl.Type3InputBuffer = input.address;
            irp->UserBuffer = output.address;
            break;
        }
    } else {
        bool read = major == IRP_MJ_READ;
        const UserBuffer& data = read ? output : input;
        // Writes are filled in through Parameters.Read too, because the Read and Write members
        // have the same layout for these fields.
        sp->Parameters.Read.Length = data.length;
        sp->Parameters.Read.ByteOffset.QuadPart = byteOffset;
        if (target->Flags & DO_BUFFERED_IO) {
            ok = systemBuffer(data.length, read ? nullptr : &input);
            r->copyBack = read;
            if (read) irp->Flags |= IRP_INPUT_OPERATION;
        } else if (target->Flags & DO_DIRECT_IO) {
            // The access is named from the device's side: a read request writes into the caller's
            // memory.
            ok = lockOver(data, read ? IoWriteAccess : IoReadAccess);
        } else {
            irp->UserBuffer = data.address;
        }
    }
    if (!ok) {
        // An error status, so Release does not copy an unused buffer to the output.
        r->status = STATUS_INSUFFICIENT_RESOURCES;
        Release(r);
        Completion d = std::move(r->done);
        delete r;
        if (d) d(STATUS_INSUFFICIENT_RESOURCES, 0);
        return 0;
    }
    // Copied now because r may be finished and deleted by the time IoCallDriver returns.
    uint64_t tag = r->tag;
    {
        std::lock_guard<std::mutex> g(file->lock);
        // Must come before the send: a completion on another thread erases the entry, and adding
        // it afterwards would leave a dangling pointer in the map.
        file->pending[tag] = r;
    }
    IoSetCompletionRoutine(irp, Completed, r, TRUE, TRUE, TRUE);
    tSending = r;
    tInlineDone = false;
    IoCallDriver(target, irp);
    // Comes before FinishOne, whose callback may close this file. CloseUserFile would then wait
    // for a send count that this same thread still holds.
    delivered.Now();
    tSending = nullptr;
    if (tInlineDone) FinishOne(r);
    return tag;
}

void Cancel(const std::shared_ptr<UserFile>& file, uint64_t owner, uint64_t tag) {
    // The lock is held throughout, so FinishOne cannot erase an entry or free its IRP during the
    // walk, even if IoCancelIrp completes the request. A zero owner or tag matches everything.
    std::lock_guard<std::mutex> g(file->lock);
    for (auto& [t, r] : file->pending)
        if ((tag == 0 || t == tag) && (owner == 0 || r->owner == owner) && !r->completed) IoCancelIrp(r->irp);
}

bool DevicePoweredOn(const std::shared_ptr<UserFile>& file) {
    PDEVICE_OBJECT base = IoGetDeviceAttachmentBaseRef(file->target);
    simkm::devices::DeviceStatus status;
    bool known = simkm::devices::FindDevice(base, &status);
    ObDereferenceObject(base);
    // A device that FindDevice does not know counts as powered on; status is read only when the
    // lookup succeeded.
    return !known || status.powerState == PowerDeviceD0;
}

}  // namespace simkm::io
