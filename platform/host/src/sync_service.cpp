// Handles, events, mutexes, semaphores, waits, threads, processes and
// registered window messages.
#include "host_impl.h"
#include "security.h"

namespace qtr5host {

namespace {

constexpr uint32_t kErrFileNotFound = 2;
constexpr uint32_t kErrInvalidHandle = 6;
constexpr uint32_t kErrInvalidParameter = 87;
constexpr uint32_t kErrInvalidName = 123;
constexpr uint32_t kErrAlreadyExists = 183;
constexpr uint32_t kErrNotOwner = 288;
constexpr uint32_t kErrTooManyPosts = 298;

constexpr uint32_t kSynchronize = 0x00100000;
constexpr uint32_t kStandardAll = 0x001F0000;
constexpr uint32_t kEventModify = 0x0002;
constexpr uint32_t kEventAll = 0x001F0003;
constexpr uint32_t kMutexAll = 0x001F0001;
constexpr uint32_t kSemaphoreModify = 0x0002;
constexpr uint32_t kSemaphoreAll = 0x001F0003;
constexpr uint32_t kProcessAll = 0x001FFFFF;
constexpr uint32_t kGenericAll = 0x10000000;
constexpr uint32_t kMaximumAllowed = 0x02000000;

// Generic and maximum rights as the object type maps them.
uint32_t MapAccess(uint32_t access, uint32_t all) {
    if (access & (kGenericAll | kMaximumAllowed)) access |= all;
    if (access & 0x80000000u) access |= kSynchronize;       // GENERIC_READ
    if (access & 0x40000000u) access |= all & ~kSynchronize;  // GENERIC_WRITE
    return access & (all | kStandardAll);
}

// An object with a descriptor is opened only with the rights it grants the
// caller; the handle gets those rights.
uint32_t CheckNamedAccess(const Object& object, const Process& caller, uint32_t* access) {
    if (!object.security) return 0;
    std::lock_guard<std::mutex> g(DispatcherLock());
    return CheckAccess(*object.security, caller, *access, kMutexMapping, access);
}

// Creates a named object or opens the one that holds the name. An object of
// another type there is ERROR_INVALID_HANDLE, as on Windows.
template <typename T, typename Make>
uint32_t CreateNamed(Host::Impl& h, Conn& c, const std::u16string& name, ObjectType type, uint32_t access,
                     Make make, Writer& w, std::shared_ptr<T>* made,
                     std::shared_ptr<SecurityDescriptor> security = nullptr) {
    if (name.empty()) {
        auto o = make();
        o->security = security;
        if (made) *made = o;
        w.U64(h.InsertNew(*c.process, o, access));
        return 0;
    }
    std::u16string full;
    if (!Namespace::FullName(name, c.process->session, &full)) return kErrInvalidName;
    bool existing = false;
    auto fresh = make();
    fresh->security = security;
    auto o = h.names.InsertOrFind(full, fresh, &existing);
    uint32_t err = o->type != type ? kErrInvalidHandle : 0;
    if (!err && existing) err = CheckNamedAccess(*o, *c.process, &access);
    if (err) {
        if (h.names.DropHandle(o.get())) o->LastHandleClosed();
        return err;
    }
    if (made) *made = existing ? nullptr : fresh;
    w.U64(h.InsertCounted(*c.process, o, access));
    return existing ? kErrAlreadyExists : 0;
}

uint32_t OpenNamed(Host::Impl& h, Conn& c, const std::u16string& name, ObjectType type, uint32_t access,
                   Writer& w) {
    std::u16string full;
    if (name.empty()) return kErrInvalidParameter;
    if (!Namespace::FullName(name, c.process->session, &full)) return kErrInvalidName;
    auto o = h.names.Find(full);
    if (!o) return kErrFileNotFound;
    uint32_t err = o->type != type ? kErrInvalidHandle : CheckNamedAccess(*o, *c.process, &access);
    if (err) {
        if (h.names.DropHandle(o.get())) o->LastHandleClosed();
        return err;
    }
    w.U64(h.InsertCounted(*c.process, o, access));
    return 0;
}

template <typename T>
uint32_t Get(Host::Impl& h, Conn& c, uint64_t handle, ObjectType type, uint32_t access, std::shared_ptr<T>* out) {
    HandleEntry e;
    uint32_t err = h.Resolve(*c.process, handle, type, access, &e);
    if (err) return err;
    *out = std::static_pointer_cast<T>(e.object);
    return 0;
}

uint32_t Wait(Host::Impl& h, Conn& c, Reader& r, Writer& w) {
    uint32_t count = r.U32();
    if (count == 0 || count > 64) return kErrInvalidParameter;
    std::vector<uint64_t> handles(count);
    for (auto& x : handles) x = r.U64();
    bool all = r.U32() != 0;
    uint32_t timeout = r.U32();
    bool alertable = r.U32() != 0;
    if (r.failed()) return kErrInvalidParameter;
    std::vector<std::shared_ptr<Waitable>> objects;
    for (uint64_t x : handles) {
        HandleEntry e;
        uint32_t err = h.Resolve(*c.process, x, ObjectType::Other, kSynchronize, &e);
        if (err) return err;
        auto wt = std::dynamic_pointer_cast<Waitable>(e.object);
        if (!wt) return kErrInvalidHandle;
        // The same object twice in a wait for all is refused, as on Windows.
        if (all)
            for (auto& o : objects)
                if (o == wt) return kErrInvalidParameter;
        objects.push_back(wt);
    }
    w.U32(WaitObjects(c.thread.get(), objects, all, timeout, alertable));
    w.U64(c.process->PushesAnnounced());
    return 0;
}

uint32_t SignalAndWait(Host::Impl& h, Conn& c, Reader& r, Writer& w) {
    uint64_t toSignal = r.U64();
    uint64_t toWait = r.U64();
    uint32_t timeout = r.U32();
    bool alertable = r.U32() != 0;
    HandleEntry s, e;
    uint32_t err = h.Resolve(*c.process, toSignal, ObjectType::Other, 0, &s);
    if (!err) err = h.Resolve(*c.process, toWait, ObjectType::Other, kSynchronize, &e);
    if (err) return err;
    auto waitable = std::dynamic_pointer_cast<Waitable>(e.object);
    if (!waitable) return kErrInvalidHandle;
    switch (s.object->type) {
        case ObjectType::Event:
            if (!(s.access & kEventModify)) return 5;
            std::static_pointer_cast<EventObject>(s.object)->Set();
            break;
        case ObjectType::Mutex:
            if (!std::static_pointer_cast<MutexObject>(s.object)->Release(c.thread.get())) return kErrNotOwner;
            break;
        case ObjectType::Semaphore: {
            auto sem = std::static_pointer_cast<SemaphoreObject>(s.object);
            std::lock_guard<std::mutex> g(DispatcherLock());
            if (sem->count >= sem->maximum) return kErrTooManyPosts;
            ++sem->count;
            sem->NotifyWaiters();
            break;
        }
        default:
            return kErrInvalidHandle;
    }
    w.U32(WaitObjects(c.thread.get(), {waitable}, false, timeout, alertable));
    w.U64(c.process->PushesAnnounced());
    return 0;
}

uint32_t Duplicate(Host::Impl& h, Conn& c, Reader& r, Writer& w) {
    uint64_t handle = r.U64();
    uint32_t access = r.U32();
    uint32_t options = r.U32();
    HandleEntry e;
    if (!c.process->Lookup(handle, &e)) return kErrInvalidHandle;
    uint32_t granted = (options & 2 /*DUPLICATE_SAME_ACCESS*/) ? e.access : access;
    w.U64(h.InsertNew(*c.process, e.object, granted));
    if (options & 1 /*DUPLICATE_CLOSE_SOURCE*/) h.CloseHandle(*c.process, handle);
    return 0;
}

uint32_t RegisterMessage(Host::Impl& h, Conn& c, Reader& r, Writer& w) {
    std::u16string name = r.Str();
    if (name.empty() || name.size() > 255) return kErrInvalidParameter;
    for (auto& ch : name)
        if (ch >= u'a' && ch <= u'z') ch = char16_t(ch - 32);
    std::string s = std::to_string(c.process->session) + ":";
    std::u16string key(s.begin(), s.end());
    key += name;
    std::lock_guard<std::mutex> g(h.lock);
    auto it = h.messages.find(key);
    if (it == h.messages.end()) {
        if (h.nextMessage > 0xFFFF) return 8;  // ERROR_NOT_ENOUGH_MEMORY
        it = h.messages.emplace(key, h.nextMessage++).first;
    }
    w.U32(it->second);
    return 0;
}

uint32_t OpenProcessHandle(Host::Impl& h, Conn& c, Reader& r, Writer& w) {
    uint32_t access = r.U32();
    uint32_t pid = r.U32();
    std::shared_ptr<Process> p;
    {
        std::lock_guard<std::mutex> g(h.lock);
        auto it = h.processes.find(pid);
        if (it != h.processes.end()) p = it->second;
    }
    if (!p) return kErrInvalidParameter;
    w.U64(h.InsertNew(*c.process, p->object, MapAccess(access, kProcessAll)));
    return 0;
}

}  // namespace

uint32_t HandleSync(Host::Impl& h, Conn& c, Op op, Reader& r, Writer& w, bool* known) {
    *known = true;
    switch (op) {
        case Op::Ping:
            return 0;
        case Op::Close:
            return h.CloseHandle(*c.process, r.U64());
        case Op::Duplicate:
            return Duplicate(h, c, r, w);
        case Op::CreateEvent: {
            bool manual = r.U32() != 0;
            bool initial = r.U32() != 0;
            uint32_t access = MapAccess(r.U32(), kEventAll);
            std::u16string name = r.Str();
            if (r.failed()) return kErrInvalidParameter;
            return CreateNamed<EventObject>(
                h, c, name, ObjectType::Event, access,
                [&] { return std::make_shared<EventObject>(manual, initial); }, w, nullptr);
        }
        case Op::OpenEvent: {
            uint32_t access = MapAccess(r.U32(), kEventAll);
            return OpenNamed(h, c, r.Str(), ObjectType::Event, access, w);
        }
        case Op::SetEvent:
        case Op::ResetEvent:
        case Op::PulseEvent: {
            std::shared_ptr<EventObject> e;
            uint32_t err = Get(h, c, r.U64(), ObjectType::Event, kEventModify, &e);
            if (err) return err;
            if (op == Op::SetEvent) e->Set();
            if (op == Op::ResetEvent) e->Reset();
            if (op == Op::PulseEvent) e->Pulse();
            return 0;
        }
        case Op::CreateMutex: {
            bool owner = r.U32() != 0;
            std::u16string name = r.Str();
            if (r.failed()) return kErrInvalidParameter;
            std::shared_ptr<MutexObject> made;
            uint32_t err = CreateNamed<MutexObject>(
                h, c, name, ObjectType::Mutex, kMutexAll, [] { return std::make_shared<MutexObject>(); }, w, &made);
            // Only the creator of a new mutex takes the initial ownership.
            if (owner && made) {
                std::lock_guard<std::mutex> g(DispatcherLock());
                made->Acquire(c.thread.get());
            }
            return err;
        }
        case Op::CreateMutexEx: {
            bool owner = r.U32() != 0;
            uint32_t access = MapAccess(r.U32(), kMutexAll);
            uint32_t size;
            const uint8_t* blob = r.Bytes(&size);
            std::u16string name = r.Str();
            if (r.failed()) return kErrInvalidParameter;
            uint32_t error = 0;
            auto security = SecurityForCreate(*c.process, blob, size, &error);
            if (!security) return error;
            std::shared_ptr<MutexObject> made;
            uint32_t err = CreateNamed<MutexObject>(
                h, c, name, ObjectType::Mutex, access, [] { return std::make_shared<MutexObject>(); }, w, &made,
                security);
            if (owner && made) {
                std::lock_guard<std::mutex> g(DispatcherLock());
                made->Acquire(c.thread.get());
            }
            return err;
        }
        case Op::OpenMutex: {
            uint32_t access = MapAccess(r.U32(), kMutexAll);
            return OpenNamed(h, c, r.Str(), ObjectType::Mutex, access, w);
        }
        case Op::ReleaseMutex: {
            std::shared_ptr<MutexObject> m;
            uint32_t err = Get(h, c, r.U64(), ObjectType::Mutex, 0, &m);
            if (err) return err;
            return m->Release(c.thread.get()) ? 0 : kErrNotOwner;
        }
        case Op::CreateSemaphore: {
            int32_t initial = r.I32();
            int32_t maximum = r.I32();
            std::u16string name = r.Str();
            if (r.failed() || maximum <= 0 || initial < 0 || initial > maximum) return kErrInvalidParameter;
            return CreateNamed<SemaphoreObject>(
                h, c, name, ObjectType::Semaphore, kSemaphoreAll,
                [&] { return std::make_shared<SemaphoreObject>(initial, maximum); }, w, nullptr);
        }
        case Op::OpenSemaphore: {
            uint32_t access = MapAccess(r.U32(), kSemaphoreAll);
            return OpenNamed(h, c, r.Str(), ObjectType::Semaphore, access, w);
        }
        case Op::ReleaseSemaphore: {
            std::shared_ptr<SemaphoreObject> s;
            uint32_t err = Get(h, c, r.U64(), ObjectType::Semaphore, kSemaphoreModify, &s);
            if (err) return err;
            int32_t n = r.I32();
            if (n <= 0) return kErrInvalidParameter;
            std::lock_guard<std::mutex> g(DispatcherLock());
            if (n > s->maximum - s->count) return kErrTooManyPosts;
            w.I32(s->count);
            s->count += n;
            s->NotifyWaiters();
            return 0;
        }
        case Op::Wait:
            return Wait(h, c, r, w);
        case Op::SignalAndWait:
            return SignalAndWait(h, c, r, w);
        case Op::CreateThread: {
            uint32_t tid = r.U32();
            auto t = std::make_shared<EndingObject>(ObjectType::Thread, tid);
            c.process->AddThreadObject(t);
            w.U64(h.InsertNew(*c.process, t, 0x001FFFFF));
            return 0;
        }
        case Op::ExitThread: {
            std::shared_ptr<EndingObject> t;
            uint32_t err = Get(h, c, r.U64(), ObjectType::Thread, 0, &t);
            if (err) return err;
            t->End(r.U32());
            return 0;
        }
        case Op::GetExitCode: {
            HandleEntry e;
            uint32_t err = h.Resolve(*c.process, r.U64(), ObjectType::Other, 0, &e);
            if (err) return err;
            if (e.object->type != ObjectType::Thread && e.object->type != ObjectType::Process) return kErrInvalidHandle;
            auto t = std::static_pointer_cast<EndingObject>(e.object);
            std::lock_guard<std::mutex> g(DispatcherLock());
            w.U32(t->exitCode);
            return 0;
        }
        case Op::OpenProcess:
            return OpenProcessHandle(h, c, r, w);
        case Op::AlertThread: {
            auto t = c.process->FindThread(r.U32());
            if (!t) return kErrInvalidParameter;
            AlertThread(t.get());
            return 0;
        }
        case Op::RegisterMessage:
            return RegisterMessage(h, c, r, w);
        default:
            *known = false;
            return 0;
    }
}

}  // namespace qtr5host
