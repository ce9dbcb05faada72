// Files on device interface paths, device I/O, shared memory regions and the
// SetupAPI lookups.
#include "access.h"
#include "host_impl.h"
#include "win32_errors.h"

#include <simkm/iouser.h>
#include <simkm/pnp.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>

namespace qtr5host {

namespace {

constexpr uint32_t kSpintActive = 0x1;
constexpr uint32_t kDigcfDeviceInterfaceAll = 0x2;  // with disabled interfaces too
constexpr uint64_t kMaxRegion = 1ull << 32;
// How often a synchronous request looks whether its thread's process ended.
constexpr auto kEndCheck = std::chrono::milliseconds(100);

}  // namespace

// A file handle's object: waitable, signalled when a request on it completes
// (for overlapped requests without an event).
class FileObjectHost : public Waitable {
public:
    explicit FileObjectHost(std::shared_ptr<simkm::io::UserFile> file)
        : Waitable(ObjectType::File), file(std::move(file)) {}
    bool IsSignalled(const ThreadCtx*) const override { return signalled; }
    void LastHandleClosed() override { simkm::io::CloseUserFile(file); }
    void Signal(bool on) {
        std::lock_guard<std::mutex> guard(DispatcherLock());
        signalled = on;
        if (on) NotifyWaiters();
    }
    std::shared_ptr<simkm::io::UserFile> file;
    bool signalled = true;
};

// Memory a request uses on the host side.
struct IoBuffers {
    std::vector<uint8_t> input, output;
    // Holding the regions here keeps them alive when the client unregisters one while a request
    // still uses it.
    std::shared_ptr<Region> inRegion, outRegion;
    // These point into the vectors above or into a region, so the vectors must not be resized once
    // a request is sent.
    simkm::io::UserBuffer in, out;
    bool outputInline = false;
};

// One overlapped request between its issue and its push (signalled there) or
// the client's acknowledgement (signalled then).
struct Overlapped {
    Overlapped() { ++live; }
    ~Overlapped() { --live; }
    static inline std::atomic<size_t> live{0};
    std::weak_ptr<Process> process;
    std::shared_ptr<FileObjectHost> file;
    std::shared_ptr<EventObject> event;
    uint32_t apcThread = 0;
    uint64_t tag = 0;  // 0 until the request has been sent
    std::shared_ptr<IoBuffers> buffers;
    // The race between the completion and the issuing reply, and the tag.
    std::mutex lock;
    bool replied = false;
    bool done = false;
    NTSTATUS status = 0;
    ULONG_PTR information = 0;
};

namespace {

// The input travels in the request or lies in a region; the output is made
// room for here or lies in a region.
template <class Request>
uint32_t InputBuffer(Caller& caller, const Request& request, IoBuffers* buffers) {
    switch (static_cast<BufferKind>(request.input.kind)) {
    case BufferKind::None:
        return request.inputData.empty() ? 0 : kErrInvalidParameter;
    case BufferKind::Inline:
        if (request.input.length != request.inputData.size()) return kErrInvalidParameter;
        buffers->input = request.inputData;
        buffers->in = {buffers->input.data(), static_cast<ULONG>(buffers->input.size())};
        return 0;
    case BufferKind::Region:
        break;
    default:
        return kErrInvalidParameter;
    }
    if (!request.inputData.empty()) return kErrInvalidParameter;
    const wire::BufferRef& ref = request.input;
    auto region = caller.process->FindRegion(ref.regionId);
    if (!region || ref.offset > region->size || ref.length > region->size - ref.offset) return kErrInvalidUserBuffer;
    buffers->inRegion = region;
    buffers->in = {region->hostBase + ref.offset, ref.length};
    return 0;
}

uint32_t OutputBuffer(Caller& caller, const wire::BufferRef& ref, IoBuffers* buffers) {
    switch (static_cast<BufferKind>(ref.kind)) {
    case BufferKind::None:
        return 0;
    case BufferKind::Inline:
        if (ref.length > kMaxFrame / 2) return kErrInvalidUserBuffer;
        buffers->output.assign(ref.length, 0);
        buffers->out = {buffers->output.data(), ref.length};
        buffers->outputInline = true;
        return 0;
    case BufferKind::Region:
        break;
    default:
        return kErrInvalidParameter;
    }
    auto region = caller.process->FindRegion(ref.regionId);
    if (!region || ref.offset > region->size || ref.length > region->size - ref.offset) return kErrInvalidUserBuffer;
    buffers->outRegion = region;
    buffers->out = {region->hostBase + ref.offset, ref.length};
    return 0;
}

wire::IoResult ResultOf(NTSTATUS status, ULONG_PTR information, const IoBuffers& buffers) {
    wire::IoResult result{status, information, {}};
    if (buffers.outputInline && !NT_ERROR(status)) {
        size_t n = information < buffers.output.size() ? information : buffers.output.size();
        result.data.assign(buffers.output.begin(), buffers.output.begin() + static_cast<std::ptrdiff_t>(n));
    }
    return result;
}

uint64_t RequestTag(Overlapped& overlapped) {
    std::lock_guard<std::mutex> guard(overlapped.lock);
    return overlapped.tag;
}

void SignalCompletion(const Overlapped& overlapped, Process& process) {
    if (overlapped.event) overlapped.event->Set();
    if (overlapped.file) overlapped.file->Signal(true);  // none for a posted request refused on its handle
    if (overlapped.apcThread)
        if (auto thread = process.FindThread(overlapped.apcThread)) AlertThread(thread.get());
}

// Whether only the issuing process can see what the completion signals: an
// unnamed event or none (the file, or the alert of a completion routine).
// Handles do not leave their process, so its own waits are all that could see
// the event set or the thread alerted before the client has written the
// result or queued the routine, and a wait's reply names the pushes the
// client reads before it answers.
bool SignalsAtPush(const Overlapped& overlapped) { return !overlapped.event || overlapped.event->name.empty(); }

void PushCompletion(const std::shared_ptr<Overlapped>& overlapped, uint64_t requestId) {
    // A process gone takes the records of its requests with it.
    auto process = overlapped->process.lock();
    if (!process) return;
    bool atPush = SignalsAtPush(*overlapped);
    Writer push = PushFrame(wire::IoCompletion{
        requestId, atPush ? 1u : 0u, ResultOf(overlapped->status, overlapped->information, *overlapped->buffers)});
    bool pushed;
    if (atPush) {
        // Signalled here, so no acknowledgement follows.
        process->TakeOverlapped(requestId);
        pushed = process->Push(push.Frame(), [&] { SignalCompletion(*overlapped, *process); });
    } else {
        pushed = process->Push(push.Frame());
    }
    if (!pushed) process->TakeOverlapped(requestId);
}

// A synchronous request: the thread waits here for its end. A process that
// ended does not wait for its request; it is cancelled (outside the
// dispatcher lock: a completion the cancel brings about may push, and pushes
// take that lock).
uint32_t SendAndWait(Caller& caller, FileObjectHost& file, const wire::DeviceIo& request,
                     const std::shared_ptr<IoBuffers>& buffers, wire::DeviceIo::Reply& reply) {
    struct Outcome {
        std::mutex lock;
        std::condition_variable ended;
        bool done = false;
        NTSTATUS status = 0;
        ULONG_PTR information = 0;
    };
    auto outcome = std::make_shared<Outcome>();
    uint64_t tag = simkm::io::Send(file.file, static_cast<UCHAR>(request.major), request.code, buffers->in,
                                   buffers->out, static_cast<LONGLONG>(request.offset), caller.process->id,
                                   [outcome, buffers](NTSTATUS status, ULONG_PTR information) {
                                       std::lock_guard<std::mutex> guard(outcome->lock);
                                       outcome->status = status;
                                       outcome->information = information;
                                       outcome->done = true;
                                       outcome->ended.notify_all();
                                   });
    std::unique_lock<std::mutex> guard(outcome->lock);
    bool cancelled = false;
    while (!outcome->done) {
        outcome->ended.wait_for(guard, kEndCheck);
        if (cancelled || outcome->done) continue;
        bool dead;
        {
            std::lock_guard<std::mutex> dispatcher(DispatcherLock());
            dead = caller.thread->dead;
        }
        if (dead) {
            cancelled = true;
            guard.unlock();
            simkm::io::Cancel(file.file, caller.process->id, tag);
            guard.lock();
        }
    }
    reply.result = ResultOf(outcome->status, outcome->information, *buffers);
    return 0;
}

// A posted request is answered by its push alone, so it counts as replied to
// from the start.
template <class Request>
uint32_t SendOverlapped(Host::Impl& host, Caller& caller, const std::shared_ptr<FileObjectHost>& file,
                        const Request& request, const std::shared_ptr<IoBuffers>& buffers,
                        wire::DeviceIo::Reply& reply) {
    constexpr bool posted = std::is_same_v<Request, wire::PostDeviceIo>;
    auto overlapped = std::make_shared<Overlapped>();
    overlapped->replied = posted;
    overlapped->process = caller.process;
    overlapped->file = file;
    overlapped->apcThread = request.apcThread;
    overlapped->buffers = buffers;
    if (request.event) {
        uint32_t error =
            host.ResolveAs(*caller.process, request.event, ObjectType::Event, kEventModifyState, &overlapped->event);
        if (error) return error;
        overlapped->event->Reset();  // as the I/O manager does at issue
    }
    // An ID in use, or a process that ended, is refused.
    if (!caller.process->AddOverlapped(request.requestId, overlapped)) return kErrInvalidParameter;
    file->Signal(false);
    uint64_t requestId = request.requestId;
    uint64_t tag = simkm::io::Send(file->file, static_cast<UCHAR>(request.major), request.code, buffers->in,
                                   buffers->out, static_cast<LONGLONG>(request.offset), caller.process->id,
                                   [overlapped, requestId](NTSTATUS status, ULONG_PTR information) {
                                       bool push;
                                       {
                                           std::lock_guard<std::mutex> guard(overlapped->lock);
                                           overlapped->status = status;
                                           overlapped->information = information;
                                           overlapped->done = true;
                                           push = overlapped->replied;
                                       }
                                       if (push) PushCompletion(overlapped, requestId);
                                   });
    bool completed;
    {
        std::lock_guard<std::mutex> guard(overlapped->lock);
        completed = overlapped->done;
        overlapped->replied = true;
        overlapped->tag = tag;
    }
    if (caller.process->TakeEarlyCancel(requestId)) simkm::io::Cancel(file->file, caller.process->id, tag);
    if constexpr (posted) return 0;
    if (!completed) {
        reply.pending = 1;
        return 0;
    }
    // Finished before we answered: the reply carries the result.
    caller.process->TakeOverlapped(requestId);
    SignalCompletion(*overlapped, *caller.process);
    reply.result = ResultOf(overlapped->status, overlapped->information, *buffers);
    return 0;
}

// Seals the memory against shrinking, so that what is mapped here stays
// backed by the file for as long as the host uses it, and checks that the file
// holds the whole region.
bool HoldsRegion(int fd, uint64_t size) {
    if (fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK) != 0) return false;
    struct stat st;
    return fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) >= size;
}

}  // namespace

size_t Host::OverlappedRecords() { return Overlapped::live; }

void CancelProcessIo(Process& process) {
    // Requests already pushed and waiting for an acknowledgement that will
    // not come go with the rest.
    for (auto& overlapped : process.TakeAllOverlapped())
        simkm::io::Cancel(overlapped->file->file, process.id, RequestTag(*overlapped));
}

uint32_t Handle(Host::Impl& host, Caller& caller, const wire::CreateFile& request, wire::Handle& reply) {
    std::shared_ptr<simkm::io::UserFile> file;
    NTSTATUS st = simkm::io::OpenInterfacePath(request.path, request.access, request.share, &file);
    if (!NT_SUCCESS(st)) return Win32FromStatus(st);
    reply.handle =
        host.InsertNew(*caller.process, std::make_shared<FileObjectHost>(file), MappingOf(ObjectType::File).all);
    return 0;
}

namespace {

bool IsTransfer(uint32_t major) {
    return major == static_cast<uint32_t>(IoMajor::Read) || major == static_cast<uint32_t>(IoMajor::Write);
}

// The buffers and the file a request names.
template <class Request>
uint32_t Prepare(Host::Impl& host, Caller& caller, const Request& request, std::shared_ptr<IoBuffers>* buffers,
                 std::shared_ptr<FileObjectHost>* file) {
    *buffers = std::make_shared<IoBuffers>();
    uint32_t error = InputBuffer(caller, request, buffers->get());
    if (!error) error = OutputBuffer(caller, request.output, buffers->get());
    if (error) return error;
    if (!IsTransfer(request.major) && request.major != static_cast<uint32_t>(IoMajor::DeviceControl))
        return kErrInvalidParameter;
    return host.ResolveAs(*caller.process, request.handle, ObjectType::File, 0, file);
}

}  // namespace

uint32_t Handle(Host::Impl& host, Caller& caller, const wire::DeviceIo& request, wire::DeviceIo::Reply& reply) {
    std::shared_ptr<IoBuffers> buffers;
    std::shared_ptr<FileObjectHost> file;
    uint32_t error = Prepare(host, caller, request, &buffers, &file);
    if (error) return error;
    if (request.requestId == 0) return SendAndWait(caller, *file, request, buffers, reply);
    return SendOverlapped(host, caller, file, request, buffers, reply);
}

uint32_t Handle(Host::Impl& host, Caller& caller, const wire::PostDeviceIo& request, wire::NoReply&) {
    if (request.requestId == 0 || !IsTransfer(request.major)) return kErrInvalidParameter;
    std::shared_ptr<IoBuffers> buffers;
    std::shared_ptr<FileObjectHost> file;
    uint32_t error = Prepare(host, caller, request, &buffers, &file);
    if (error) return error;
    wire::DeviceIo::Reply unused;
    return SendOverlapped(host, caller, file, request, buffers, unused);
}

// A posted request refused before it reached the driver ends as one the
// driver failed: its error comes in its push and its event (or routine) is
// signalled, so that whoever waits for it wakes.
void Refuse(Host::Impl& host, Caller& caller, const wire::PostDeviceIo& request, uint32_t error) {
    if (request.requestId == 0) return;
    auto overlapped = std::make_shared<Overlapped>();
    overlapped->process = caller.process;
    overlapped->apcThread = request.apcThread;
    overlapped->buffers = std::make_shared<IoBuffers>();
    overlapped->status = static_cast<NTSTATUS>(kStatusFromWin32 | (error & 0xFFFF));
    overlapped->done = true;
    // Either may name nothing: then there is nothing of it to signal.
    host.ResolveAs(*caller.process, request.handle, ObjectType::File, 0, &overlapped->file);
    if (request.event)
        host.ResolveAs(*caller.process, request.event, ObjectType::Event, kEventModifyState, &overlapped->event);
    if (!caller.process->AddOverlapped(request.requestId, overlapped)) return;
    PushCompletion(overlapped, request.requestId);
}

uint32_t Handle(Host::Impl& host, Caller& caller, const wire::CancelIo& request, wire::Nothing&) {
    std::shared_ptr<FileObjectHost> file;
    uint32_t error = host.ResolveAs(*caller.process, request.handle, ObjectType::File, 0, &file);
    if (error) return error;
    uint64_t tag = 0;
    if (request.requestId) {
        auto overlapped = caller.process->FindOverlapped(request.requestId);
        if (overlapped) tag = RequestTag(*overlapped);
        if (!tag) {
            caller.process->MarkEarlyCancel(request.requestId);
            return kErrNotFound;
        }
    }
    simkm::io::Cancel(file->file, caller.process->id, tag);
    return 0;
}

uint32_t Handle(Host::Impl&, Caller& caller, const wire::IoAck& request, wire::Nothing&) {
    auto overlapped = caller.process->TakeOverlapped(request.requestId);
    if (!overlapped) return kErrInvalidParameter;
    SignalCompletion(*overlapped, *caller.process);
    return 0;
}

uint32_t Handle(Host::Impl&, Caller& caller, const wire::RegisterRegion& request, wire::RegisterRegion::Reply& reply) {
    int fd = caller.TakeDescriptor();
    if (fd < 0) return kErrInvalidParameter;
    void* mapped = MAP_FAILED;
    bool fits = request.size != 0 && request.size <= kMaxRegion && HoldsRegion(fd, request.size);
    if (fits) mapped = mmap(nullptr, request.size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (!fits) return kErrInvalidParameter;
    if (mapped == MAP_FAILED) return kErrNotEnoughMemory;
    auto region = std::make_shared<Region>();
    region->hostBase = static_cast<uint8_t*>(mapped);
    region->size = request.size;
    reply.regionId = caller.process->AddRegion(region);
    return 0;
}

uint32_t Handle(Host::Impl&, Caller& caller, const wire::UnregisterRegion& request, wire::Nothing&) {
    caller.process->RemoveRegion(request.regionId);
    return 0;
}

uint32_t Handle(Host::Impl&, Caller&, const wire::GetInterfaces& request, wire::GetInterfaces::Reply& reply) {
    GUID guid;
    static_assert(sizeof guid == sizeof request.classGuid.bytes);
    memcpy(&guid, request.classGuid.bytes, sizeof guid);
    bool any = IsEqualGUID(guid, GUID_NULL);
    for (auto& found : simkm::pnp::Interfaces(any ? nullptr : &guid, (request.flags & kDigcfDeviceInterfaceAll) != 0))
        reply.interfaces.push_back({found.userPath, found.instanceId, found.enabled ? kSpintActive : 0});
    return 0;
}

uint32_t Handle(Host::Impl&, Caller&, const wire::GetDeviceRegistryProperty& request, wire::PropertyData& reply) {
    ULONG type = 0;
    std::vector<UCHAR> data;
    if (!simkm::pnp::RegistryProperty(request.instanceId, request.property, &type, &data)) return kErrInvalidData;
    reply = {type, {data.begin(), data.end()}};
    return 0;
}

uint32_t Handle(Host::Impl&, Caller&, const wire::GetDeviceProperty& request, wire::PropertyData& reply) {
    DEVPROPKEY key;
    static_assert(sizeof key.fmtid == sizeof request.fmtid.bytes);
    memcpy(&key.fmtid, request.fmtid.bytes, sizeof key.fmtid);
    key.pid = request.pid;
    ULONG type = 0;
    std::vector<UCHAR> data;
    if (!simkm::pnp::DeviceProperty(request.instanceId, key, &type, &data)) return kErrNotFound;
    reply = {type, {data.begin(), data.end()}};
    return 0;
}

uint32_t Handle(Host::Impl& host, Caller& caller, const wire::GetDevicePowerState& request,
                wire::GetDevicePowerState::Reply& reply) {
    std::shared_ptr<FileObjectHost> file;
    uint32_t error = host.ResolveAs(*caller.process, request.handle, ObjectType::File, 0, &file);
    if (!error) reply.on = simkm::io::DevicePoweredOn(file->file) ? 1 : 0;
    return error;
}

}  // namespace qtr5host
