// Files on device interface paths, device I/O, shared memory regions and the
// SetupAPI lookups.
#include "access.h"
#include "host_impl.h"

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

constexpr uint32_t kErrInvalidData = 13;
constexpr uint32_t kErrInvalidParameter = 87;
constexpr uint32_t kErrNotFound = 1168;
constexpr uint32_t kErrInvalidUserBuffer = 1784;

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
        std::lock_guard<std::mutex> g(DispatcherLock());
        signalled = on;
        if (on) NotifyWaiters();
    }
    std::shared_ptr<simkm::io::UserFile> file;
    bool signalled = true;
};

// Memory a request uses on the host side.
struct IoBuffers {
    std::vector<uint8_t> input, output;
    std::shared_ptr<Region> inRegion, outRegion;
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

uint32_t ReadBuffer(Conn& c, Reader& r, bool isInput, IoBuffers* b) {
    auto kind = static_cast<BufferKind>(r.U32());
    simkm::io::UserBuffer& ub = isInput ? b->in : b->out;
    switch (kind) {
        case BufferKind::None:
            return 0;
        case BufferKind::Inline:
            if (isInput) {
                b->input = r.Blob();
                ub = {b->input.data(), static_cast<ULONG>(b->input.size())};
            } else {
                uint32_t capacity = r.U32();
                if (capacity > kMaxFrame / 2) return kErrInvalidUserBuffer;
                b->output.assign(capacity, 0);
                ub = {b->output.data(), capacity};
                b->outputInline = true;
            }
            return 0;
        case BufferKind::Region: {
            uint32_t id = r.U32();
            uint64_t offset = r.U64();
            uint32_t length = r.U32();
            auto region = c.process->FindRegion(id);
            if (!region || offset > region->size || length > region->size - offset) return kErrInvalidUserBuffer;
            (isInput ? b->inRegion : b->outRegion) = region;
            ub = {region->hostBase + offset, length};
            return 0;
        }
    }
    return kErrInvalidParameter;
}

void WriteResult(Writer& w, NTSTATUS status, ULONG_PTR information, const IoBuffers& b) {
    w.I32(status);
    w.U64(information);
    size_t n = 0;
    if (b.outputInline && !NT_ERROR(status)) n = information < b.output.size() ? information : b.output.size();
    w.Bytes(b.output.data(), n);
}

uint64_t RequestTag(Overlapped& o) {
    std::lock_guard<std::mutex> g(o.lock);
    return o.tag;
}

void SignalCompletion(const std::shared_ptr<Overlapped>& o, Process& p) {
    if (o->event) o->event->Set();
    o->file->Signal(true);
    if (o->apcThread)
        if (auto t = p.FindThread(o->apcThread)) AlertThread(t.get());
}

// Whether only the issuing process can see what the completion signals: no
// completion routine, and an unnamed event or none (the file). Handles do not
// leave their process, so its own waits are all that could see the event
// set before the client has written the result, and a wait's reply names the
// pushes the client reads before it answers.
bool SignalsAtPush(const Overlapped& o) { return !o.apcThread && (!o.event || o.event->name.empty()); }

void PushCompletion(const std::shared_ptr<Overlapped>& o, uint64_t requestId) {
    // A process gone takes the records of its requests with it.
    auto p = o->process.lock();
    if (!p) return;
    bool atPush = SignalsAtPush(*o);
    Writer w;
    w.U32(static_cast<uint32_t>(Push::IoCompletion));
    w.U64(requestId);
    w.U32(atPush ? 1 : 0);
    WriteResult(w, o->status, o->information, *o->buffers);
    bool pushed;
    if (atPush) {
        // Signalled here, so no acknowledgement follows.
        p->TakeOverlapped(requestId);
        pushed = p->Push(w.Frame(), [&] { SignalCompletion(o, *p); });
    } else {
        pushed = p->Push(w.Frame());
    }
    if (!pushed) p->TakeOverlapped(requestId);
}

uint32_t DeviceIo(Host::Impl& h, Conn& c, Reader& r, Writer& w) {
    uint64_t handle = r.U64();
    uint32_t major = r.U32();
    uint32_t code = r.U32();
    uint64_t requestId = r.U64();
    uint64_t offset = r.U64();
    uint64_t eventHandle = r.U64();
    uint32_t apcThread = r.U32();
    auto buffers = std::make_shared<IoBuffers>();
    uint32_t err = ReadBuffer(c, r, true, buffers.get());
    if (!err) err = ReadBuffer(c, r, false, buffers.get());
    if (err) return err;
    if (r.failed()) return kErrInvalidParameter;
    if (major != static_cast<uint32_t>(IoMajor::Read) && major != static_cast<uint32_t>(IoMajor::Write) &&
        major != static_cast<uint32_t>(IoMajor::DeviceControl))
        return kErrInvalidParameter;
    HandleEntry e;
    err = h.Resolve(*c.process, handle, ObjectType::File, 0, &e);
    if (err) return err;
    auto file = std::static_pointer_cast<FileObjectHost>(e.object);

    if (requestId == 0) {
        struct Sync {
            std::mutex lock;
            std::condition_variable cv;
            bool done = false;
            NTSTATUS status = 0;
            ULONG_PTR information = 0;
        };
        auto s = std::make_shared<Sync>();
        uint64_t tag = simkm::io::Send(file->file, static_cast<UCHAR>(major), code, buffers->in, buffers->out,
                                       static_cast<LONGLONG>(offset), c.process->id,
                                       [s, buffers](NTSTATUS status, ULONG_PTR information) {
                                           std::lock_guard<std::mutex> g(s->lock);
                                           s->status = status;
                                           s->information = information;
                                           s->done = true;
                                           s->cv.notify_all();
                                       });
        std::unique_lock<std::mutex> g(s->lock);
        bool cancelled = false;
        while (!s->done) {
            s->cv.wait_for(g, std::chrono::milliseconds(100));
            if (!cancelled && !s->done) {
                // A process that ended does not wait for its request; it is
                // cancelled (outside the dispatcher lock: a completion the
                // cancel brings about may push, and pushes take that lock).
                bool dead;
                {
                    std::lock_guard<std::mutex> d(DispatcherLock());
                    dead = c.thread->dead;
                }
                if (dead) {
                    cancelled = true;
                    g.unlock();
                    simkm::io::Cancel(file->file, c.process->id, tag);
                    g.lock();
                }
            }
        }
        WriteResult(w, s->status, s->information, *buffers);
        return 0;
    }

    auto o = std::make_shared<Overlapped>();
    o->process = c.process;
    o->file = file;
    o->apcThread = apcThread;
    o->buffers = buffers;
    if (eventHandle) {
        HandleEntry ev;
        err = h.Resolve(*c.process, eventHandle, ObjectType::Event, kEventModifyState, &ev);
        if (err) return err;
        o->event = std::static_pointer_cast<EventObject>(ev.object);
        o->event->Reset();  // as the I/O manager does at issue
    }
    if (!c.process->AddOverlapped(requestId, o)) return kErrInvalidParameter;  // an ID in use, or the process ended
    file->Signal(false);
    uint64_t tag = simkm::io::Send(file->file, static_cast<UCHAR>(major), code, buffers->in, buffers->out,
                             static_cast<LONGLONG>(offset), c.process->id,
                             [o, requestId](NTSTATUS status, ULONG_PTR information) {
                                 bool push;
                                 {
                                     std::lock_guard<std::mutex> g(o->lock);
                                     o->status = status;
                                     o->information = information;
                                     o->done = true;
                                     push = o->replied;
                                 }
                                 if (push) PushCompletion(o, requestId);
                             });
    bool completed;
    {
        std::lock_guard<std::mutex> g(o->lock);
        completed = o->done;
        o->replied = true;
        o->tag = tag;
    }
    if (!completed) {
        w.U32(1);
        return 0;
    }
    // Finished before we answered: the reply carries the result.
    c.process->TakeOverlapped(requestId);
    SignalCompletion(o, *c.process);
    w.U32(0);
    WriteResult(w, o->status, o->information, *buffers);
    return 0;
}

uint32_t Acknowledge(Conn& c, uint64_t requestId) {
    std::shared_ptr<Overlapped> o = c.process->TakeOverlapped(requestId);
    if (!o) return kErrInvalidParameter;
    SignalCompletion(o, *c.process);
    return 0;
}

uint32_t CancelRequests(Host::Impl& h, Conn& c, uint64_t handle, uint64_t requestId) {
    HandleEntry e;
    uint32_t err = h.Resolve(*c.process, handle, ObjectType::File, 0, &e);
    if (err) return err;
    auto file = std::static_pointer_cast<FileObjectHost>(e.object);
    uint64_t tag = 0;
    if (requestId) {
        auto o = c.process->FindOverlapped(requestId);
        if (o) tag = RequestTag(*o);
        if (!tag) return kErrNotFound;
    }
    simkm::io::Cancel(file->file, c.process->id, tag);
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

uint32_t RegisterRegion(Conn& c, Reader& r, Writer& w) {
    uint64_t clientBase = r.U64();
    uint64_t size = r.U64();
    (void)clientBase;
    int fd = c.receivedFd;
    c.receivedFd = -1;
    if (fd < 0 || r.failed() || size == 0 || size > (1ull << 32) || !HoldsRegion(fd, size)) {
        if (fd >= 0) ::close(fd);
        return kErrInvalidParameter;
    }
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED) return 8;  // ERROR_NOT_ENOUGH_MEMORY
    auto region = std::make_shared<Region>();
    region->hostBase = static_cast<uint8_t*>(p);
    region->size = size;
    w.U32(c.process->AddRegion(region));
    return 0;
}

uint32_t GetInterfaces(Reader& r, Writer& w) {
    GUID guid;
    r.Guid(&guid);
    uint32_t flags = r.U32();
    bool any = IsEqualGUID(guid, GUID_NULL);
    auto list = simkm::pnp::Interfaces(any ? nullptr : &guid, (flags & 0x2) != 0);
    w.U32(static_cast<uint32_t>(list.size()));
    for (auto& i : list) {
        w.Str(i.userPath);
        w.Str(i.instanceId);
        w.U32(i.enabled ? 1 : 0);  // SPINT_ACTIVE
    }
    return 0;
}

}  // namespace

size_t Host::OverlappedRecords() { return Overlapped::live; }

void CancelProcessIo(Process& process) {
    // Requests already pushed and waiting for an acknowledgement that will
    // not come go with the rest.
    for (auto& o : process.TakeAllOverlapped()) simkm::io::Cancel(o->file->file, process.id, RequestTag(*o));
}

uint32_t HandleDevices(Host::Impl& h, Conn& c, Op op, Reader& r, Writer& w, bool* known) {
    *known = true;
    switch (op) {
        case Op::CreateFile: {
            std::u16string path = r.Str();
            uint32_t access = r.U32();
            uint32_t share = r.U32();
            r.U32();  // flags: overlapped or not is the client's business
            if (r.failed()) return kErrInvalidParameter;
            std::shared_ptr<simkm::io::UserFile> file;
            NTSTATUS st = simkm::io::OpenInterfacePath(path, access, share, &file);
            if (!NT_SUCCESS(st)) return Win32FromStatus(st);
            w.U64(h.InsertNew(*c.process, std::make_shared<FileObjectHost>(file), MappingOf(ObjectType::File).all));
            return 0;
        }
        case Op::DeviceIo:
            return DeviceIo(h, c, r, w);
        case Op::CancelIo: {
            uint64_t handle = r.U64();
            uint64_t requestId = r.U64();
            return CancelRequests(h, c, handle, requestId);
        }
        case Op::IoAck:
            return Acknowledge(c, r.U64());
        case Op::RegisterRegion:
            return RegisterRegion(c, r, w);
        case Op::UnregisterRegion:
            c.process->RemoveRegion(r.U32());
            return 0;
        case Op::GetInterfaces:
            return GetInterfaces(r, w);
        case Op::GetDeviceRegistryProperty: {
            std::u16string id = r.Str();
            uint32_t property = r.U32();
            ULONG type = 0;
            std::vector<UCHAR> data;
            if (!simkm::pnp::RegistryProperty(id, property, &type, &data)) return kErrInvalidData;
            w.U32(type);
            w.Bytes(data.data(), data.size());
            return 0;
        }
        case Op::GetDeviceProperty: {
            std::u16string id = r.Str();
            DEVPROPKEY key;
            r.Guid(&key.fmtid);
            key.pid = r.U32();
            ULONG type = 0;
            std::vector<UCHAR> data;
            if (!simkm::pnp::DeviceProperty(id, key, &type, &data)) return kErrNotFound;
            w.U32(type);
            w.Bytes(data.data(), data.size());
            return 0;
        }
        case Op::GetDevicePowerState: {
            HandleEntry e;
            uint32_t err = h.Resolve(*c.process, r.U64(), ObjectType::File, 0, &e);
            if (err) return err;
            w.U32(1);
            return 0;
        }
        default:
            *known = false;
            return 0;
    }
}

}  // namespace qtr5host
