// Handles, events, mutexes, semaphores, waits, threads, processes and
// registered window messages.
#include "access.h"
#include <simkm/casefold.h>
#include "host_impl.h"
#include "security.h"
#include "win32_errors.h"

namespace qtr5host {

namespace {

constexpr uint32_t kDuplicateCloseSource = 1;
constexpr uint32_t kDuplicateSameAccess = 2;
constexpr size_t kMaximumWaitObjects = 64;

// An object with a descriptor is opened only with the rights it grants the
// caller; the handle gets those rights.
uint32_t CheckNamedAccess(const Object& object, const Process& caller, uint32_t desired, uint32_t* granted) {
    // Leaves *granted untouched, so the caller must have put the rights to use there beforehand.
    // The lock below is needed because a SetSecurity request rewrites the descriptor in place
    // while holding it.
    if (!object.security) return 0;
    std::lock_guard<std::mutex> guard(DispatcherLock());
    return CheckAccess(*object.security, caller, desired, MappingOf(object.type), granted);
}

// Only the machine's administrators and services make names in the global
// namespace (the create-global privilege): another user cannot take a name
// the service will make after it.
bool IsGlobalName(const std::u16string& full) { return full.rfind(u"\\BaseNamedObjects\\", 0) == 0; }

// Creates a named object or opens the one that holds the name. An object of
// another type there is ERROR_INVALID_HANDLE, as on Windows. *made is the
// object when this call made it.
template <typename T, typename Make>
uint32_t CreateNamed(Host::Impl& host, Caller& caller, const std::u16string& name, ObjectType type, uint32_t access,
                     Make make, wire::Handle& reply, std::shared_ptr<T>* made = nullptr,
                     std::shared_ptr<SecurityDescriptor> security = nullptr) {
    // An unnamed object cannot be found by others, so it skips the namespace and the access check.
    // Its descriptor may stay null here, as no default is filled in on this path.
    if (name.empty()) {
        auto object = make();
        object->security = security;
        if (made) *made = object;
        reply.handle = host.InsertNew(*caller.process, object, access);
        return 0;
    }
    std::u16string full;
    if (!Namespace::FullName(name, caller.process->session, &full)) return kErrInvalidName;
    // As the creator's default DACL does on Windows: a name someone can open
    // grants its creator, the machine and the administrators, nobody else.
    if (!security) security = DefaultSecurity(*caller.process);
    // Handed to the lookup rather than refused at once, so that a user who may not create a global
    // name can still open one that exists.
    bool mayCreate = IsAdministrator(*caller.process) || !IsGlobalName(full);
    bool existing = false;
    // Built before the lookup, so that finding the name or taking it is a single call and two
    // creators cannot both win. If the name is taken, this object is simply dropped.
    auto fresh = make();
    fresh->security = security;
    auto object = host.names.InsertOrFind(full, fresh, &existing, mayCreate);
    if (!object) return kErrAccessDenied;
    // The type is compared first because the access check maps generic rights by the object's own
    // type, which means nothing for a request meant for another type.
    uint32_t error = object->type != type ? kErrInvalidHandle : 0;
    // Only an object that was already there is checked; the creator of a new one gets the access
    // it asked for. The variable is both input and output: it is passed by value as the desired
    // rights, then overwritten with the granted ones.
    if (!error && existing) error = CheckNamedAccess(*object, *caller.process, access, &access);
    if (error) {
        // A successful lookup must be balanced. A failure gives it back here and may be the last
        // to let go of the object, while success passes it on to InsertCounted.
        if (host.names.DropHandle(object.get())) object->LastHandleClosed();
        return error;
    }
    if (made) *made = existing ? nullptr : fresh;
    reply.handle = host.InsertCounted(*caller.process, object, access);
    // kErrAlreadyExists is no failure: reply.handle is valid alongside it. Code that uses the
    // result must not drop the handle just because the value is nonzero.
    return existing ? kErrAlreadyExists : 0;
}

uint32_t OpenNamed(Host::Impl& host, Caller& caller, const std::u16string& name, ObjectType type, uint32_t access,
                   wire::Handle& reply) {
    std::u16string full;
    // Unlike in CreateNamed, an empty name is an error, since there is nothing to open.
    if (name.empty()) return kErrInvalidParameter;
    if (!Namespace::FullName(name, caller.process->session, &full)) return kErrInvalidName;
    auto object = host.names.Find(full);
    if (!object) return kErrFileNotFound;
    // Used as it stands only for an object without a descriptor; otherwise the check replaces it.
    // The check is given the unmapped request because it maps generic rights and handles
    // MAXIMUM_ALLOWED itself.
    uint32_t granted = MapAccess(type, access);
    uint32_t error =
        object->type != type ? kErrInvalidHandle : CheckNamedAccess(*object, *caller.process, access, &granted);
    if (error) {
        if (host.names.DropHandle(object.get())) object->LastHandleClosed();
        return error;
    }
    reply.handle = host.InsertCounted(*caller.process, object, granted);
    return 0;
}

// The objects of a wait: every handle must grant SYNCHRONIZE.
uint32_t Waitables(Host::Impl& host, Caller& caller, const std::vector<uint64_t>& handles, bool all,
                   std::vector<std::shared_ptr<Waitable>>* objects) {
    for (uint64_t handle : handles) {
        HandleEntry entry;
        uint32_t error = host.Resolve(*caller.process, handle, ObjectType::Other, kSynchronize, &entry);
        if (error) return error;
        // The handle was resolved without asking for a particular type, so the cast is what
        // decides whether the object can be waited on.
        auto waitable = std::dynamic_pointer_cast<Waitable>(entry.object);
        if (!waitable) return kErrInvalidHandle;
        // The same object twice in a wait for all is refused, as on Windows.
        if (all)
            for (auto& other : *objects)
                if (other == waitable) return kErrInvalidParameter;
        // Keeps the order of the handles. A wait for any accepts duplicates, and a wait for all
        // has compared each object with those before it, at most 2016 comparisons for 64 handles.
        objects->push_back(waitable);
    }
    return 0;
}

void Waited(Caller& caller, const std::vector<std::shared_ptr<Waitable>>& objects, bool all, uint32_t timeoutMs,
            bool alertable, wire::WaitResult& reply) {
    reply.result = WaitObjects(caller.thread.get(), objects, all, timeoutMs, alertable);
    // Read after the wait has returned, so that pushes announced while the thread was blocked are
    // included.
    reply.pushes = caller.process->PushesAnnounced();
}

// Adds to the count and wakes waiters, or changes nothing when the limit would be passed. The
// count must be positive: a negative one would pass the limit test and lower the semaphore.
uint32_t ReleaseSemaphoreBy(SemaphoreObject& semaphore, int32_t count, int32_t* previous) {
    std::lock_guard<std::mutex> guard(DispatcherLock());
    // Written as a subtraction so that a huge count cannot overflow a sum. With a maximum of 5 and
    // a count of 3, releasing 2 succeeds and releasing 3 is refused.
    if (count > semaphore.maximum - semaphore.count) return kErrTooManyPosts;
    if (previous) *previous = semaphore.count;
    semaphore.count += count;
    // Comes after the new count is stored and still under the lock, so that a woken waiter finds
    // the units it was woken for.
    semaphore.NotifyWaiters();
    return 0;
}

// What SignalObjectAndWait does to the object it signals.
uint32_t Signal(Caller& caller, const HandleEntry& entry) {
    // The type tag is what makes the static casts below valid.
    switch (entry.object->type) {
    case ObjectType::Event:
        if (!(entry.access & kEventModifyState)) return kErrAccessDenied;
        std::static_pointer_cast<EventObject>(entry.object)->Set();
        return 0;
    case ObjectType::Mutex:
        // What counts is the calling thread: a mutex it does not own is not released, and the
        // caller gets kErrNotOwner.
        return std::static_pointer_cast<MutexObject>(entry.object)->Release(caller.thread.get()) ? 0 : kErrNotOwner;
    case ObjectType::Semaphore:
        return ReleaseSemaphoreBy(*std::static_pointer_cast<SemaphoreObject>(entry.object), 1, nullptr);
    default:
        return kErrInvalidHandle;
    }
}

// Shared body of set, reset and pulse. It works for a request with a handle field, and the member
// pointer picks the change, which runs only if the handle is an event with the modify right.
template <class Request>
uint32_t OnEvent(Host::Impl& host, Caller& caller, const Request& request, void (EventObject::*change)()) {
    std::shared_ptr<EventObject> event;
    uint32_t error = host.ResolveAs(*caller.process, request.handle, ObjectType::Event, kEventModifyState, &event);
    if (!error) ((*event).*change)();
    return error;
}

}  // namespace

uint32_t Handle(Host::Impl&, Caller&, const wire::Ping&, wire::Nothing&) { return 0; }

uint32_t Handle(Host::Impl& host, Caller& caller, const wire::Close& request, wire::Nothing&) {
    return host.CloseHandle(*caller.process, request.handle);
}

uint32_t Handle(Host::Impl& host, Caller& caller, const wire::Duplicate& request, wire::Handle& reply) {
    HandleEntry entry;
    if (!caller.process->Lookup(request.handle, &entry)) return kErrInvalidHandle;
    // With the same-access option, the access in the request is ignored.
    uint32_t granted =
        (request.options & kDuplicateSameAccess) ? entry.access : MapAccess(entry.object->type, request.access);
    reply.handle = host.InsertNew(*caller.process, entry.object, granted);
    // Closed only after the new handle is in place, so the object always has a handle during the
    // exchange and is not torn down halfway.
    if (request.options & kDuplicateCloseSource) host.CloseHandle(*caller.process, request.handle);
    return 0;
}

uint32_t Handle(Host::Impl& host, Caller& caller, const wire::CreateEvent& request, wire::Handle& reply) {
    return CreateNamed<EventObject>(
        host, caller, request.name, ObjectType::Event, MapAccess(ObjectType::Event, request.access),
        [&] { return std::make_shared<EventObject>(request.manual != 0, request.initial != 0); }, reply);
}

uint32_t Handle(Host::Impl& host, Caller& caller, const wire::OpenEvent& request, wire::Handle& reply) {
    return OpenNamed(host, caller, request.name, ObjectType::Event, request.access, reply);
}

uint32_t Handle(Host::Impl& host, Caller& caller, const wire::SetEvent& request, wire::Nothing&) {
    return OnEvent(host, caller, request, &EventObject::Set);
}

uint32_t Handle(Host::Impl& host, Caller& caller, const wire::ResetEvent& request, wire::Nothing&) {
    return OnEvent(host, caller, request, &EventObject::Reset);
}

uint32_t Handle(Host::Impl& host, Caller& caller, const wire::PulseEvent& request, wire::Nothing&) {
    return OnEvent(host, caller, request, &EventObject::Pulse);
}

uint32_t Handle(Host::Impl& host, Caller& caller, const wire::CreateMutex& request, wire::Handle& reply) {
    std::shared_ptr<MutexObject> made;
    // Asks for every mutex right. If the name exists, its descriptor must grant them all or the
    // call is refused, whereas CreateMutexEx lets the caller ask for less.
    uint32_t error = CreateNamed<MutexObject>(
        host, caller, request.name, ObjectType::Mutex, MappingOf(ObjectType::Mutex).all,
        [] { return std::make_shared<MutexObject>(); }, reply, &made);
    // Only the creator of a new mutex takes the initial ownership.
    if (request.initialOwner && made) {
        std::lock_guard<std::mutex> guard(DispatcherLock());
        made->Acquire(caller.thread.get());
    }
    return error;
}

uint32_t Handle(Host::Impl& host, Caller& caller, const wire::CreateMutexEx& request, wire::Handle& reply) {
    uint32_t error = 0;
    // An empty blob yields the default descriptor, so null always means a refusal with the error
    // set. This happens before a mutex is made, and the descriptor is attached to an unnamed mutex
    // too.
    auto security = SecurityForCreate(*caller.process, request.security.data(), request.security.size(), &error);
    if (!security) return error;
    std::shared_ptr<MutexObject> made;
    error = CreateNamed<MutexObject>(
        host, caller, request.name, ObjectType::Mutex, MapAccess(ObjectType::Mutex, request.access),
        [] { return std::make_shared<MutexObject>(); }, reply, &made, security);
    // Null when an existing mutex was opened or the call failed, so neither case takes ownership.
    // The test is on the pointer because an error code can also accompany a valid handle.
    if (request.initialOwner && made) {
        std::lock_guard<std::mutex> guard(DispatcherLock());
        made->Acquire(caller.thread.get());
    }
    return error;
}

uint32_t Handle(Host::Impl& host, Caller& caller, const wire::OpenMutex& request, wire::Handle& reply) {
    return OpenNamed(host, caller, request.name, ObjectType::Mutex, request.access, reply);
}

uint32_t Handle(Host::Impl& host, Caller& caller, const wire::ReleaseMutex& request, wire::Nothing&) {
    std::shared_ptr<MutexObject> mutex;
    // No particular right is asked of the handle; ownership by the calling thread decides below.
    uint32_t error = host.ResolveAs(*caller.process, request.handle, ObjectType::Mutex, 0, &mutex);
    if (error) return error;
    return mutex->Release(caller.thread.get()) ? 0 : kErrNotOwner;
}

uint32_t Handle(Host::Impl& host, Caller& caller, const wire::CreateSemaphore& request, wire::Handle& reply) {
    // Once this holds, the maximum minus the count starts out between 0 and the maximum, which the
    // limit test in ReleaseSemaphoreBy relies on.
    if (request.maximum <= 0 || request.initial < 0 || request.initial > request.maximum) return kErrInvalidParameter;
    return CreateNamed<SemaphoreObject>(
        host, caller, request.name, ObjectType::Semaphore, MappingOf(ObjectType::Semaphore).all,
        [&] { return std::make_shared<SemaphoreObject>(request.initial, request.maximum); }, reply);
}

uint32_t Handle(Host::Impl& host, Caller& caller, const wire::OpenSemaphore& request, wire::Handle& reply) {
    return OpenNamed(host, caller, request.name, ObjectType::Semaphore, request.access, reply);
}

uint32_t Handle(Host::Impl& host, Caller& caller, const wire::ReleaseSemaphore& request,
                wire::ReleaseSemaphore::Reply& reply) {
    std::shared_ptr<SemaphoreObject> semaphore;
    uint32_t error =
        host.ResolveAs(*caller.process, request.handle, ObjectType::Semaphore, kSemaphoreModifyState, &semaphore);
    if (error) return error;
    // Comes after the handle is resolved, so a bad handle is reported ahead of a bad count. It
    // also keeps zero and negative counts away from ReleaseSemaphoreBy.
    if (request.count <= 0) return kErrInvalidParameter;
    return ReleaseSemaphoreBy(*semaphore, request.count, &reply.previous);
}

uint32_t Handle(Host::Impl& host, Caller& caller, const wire::Wait& request, wire::WaitResult& reply) {
    if (request.handles.empty() || request.handles.size() > kMaximumWaitObjects) return kErrInvalidParameter;
    std::vector<std::shared_ptr<Waitable>> objects;
    uint32_t error = Waitables(host, caller, request.handles, request.all != 0, &objects);
    if (error) return error;
    // The outcome of the wait, a timeout included, travels in the reply. The return value covers
    // only errors found before waiting.
    Waited(caller, objects, request.all != 0, request.timeoutMs, request.alertable != 0, reply);
    return 0;
}

uint32_t Handle(Host::Impl& host, Caller& caller, const wire::SignalAndWait& request, wire::WaitResult& reply) {
    HandleEntry signalled;
    uint32_t error = host.Resolve(*caller.process, request.signal, ObjectType::Other, 0, &signalled);
    std::vector<std::shared_ptr<Waitable>> objects;
    // The object to wait on is resolved before anything is signalled, so that a bad wait handle
    // leaves the first object unchanged.
    if (!error) error = Waitables(host, caller, {request.wait}, false, &objects);
    if (!error) error = Signal(caller, signalled);
    if (error) return error;
    Waited(caller, objects, false, request.timeoutMs, request.alertable != 0, reply);
    return 0;
}

// Starts no thread: it makes the waitable object that stands for a thread whose id the caller
// supplies. ExitThread later marks it as ended with an exit code.
uint32_t Handle(Host::Impl& host, Caller& caller, const wire::CreateThread& request, wire::Handle& reply) {
    auto thread = std::make_shared<EndingObject>(ObjectType::Thread, request.threadId);
    caller.process->AddThreadObject(thread);
    reply.handle = host.InsertNew(*caller.process, thread, MappingOf(ObjectType::Thread).all);
    return 0;
}

uint32_t Handle(Host::Impl& host, Caller& caller, const wire::ExitThread& request, wire::Nothing&) {
    std::shared_ptr<EndingObject> thread;
    uint32_t error = host.ResolveAs(*caller.process, request.handle, ObjectType::Thread, 0, &thread);
    if (!error) thread->End(request.exitCode);
    return error;
}

uint32_t Handle(Host::Impl& host, Caller& caller, const wire::GetExitCode& request, wire::GetExitCode::Reply& reply) {
    HandleEntry entry;
    uint32_t error = host.Resolve(*caller.process, request.handle, ObjectType::Other, 0, &entry);
    if (error) return error;
    // Only these two types are taken to be an EndingObject, so this test must stay ahead of the
    // static cast.
    if (entry.object->type != ObjectType::Thread && entry.object->type != ObjectType::Process) return kErrInvalidHandle;
    auto ending = std::static_pointer_cast<EndingObject>(entry.object);
    // Guards the read of the exit code against a thread or process that is ending at the same
    // moment.
    std::lock_guard<std::mutex> guard(DispatcherLock());
    reply.code = ending->exitCode;
    return 0;
}

uint32_t Handle(Host::Impl& host, Caller& caller, const wire::OpenProcess& request, wire::Handle& reply) {
    std::shared_ptr<Process> process;
    {
        // Held only for the lookup. The shared pointer keeps the process alive afterwards, and the
        // access check below takes the dispatcher lock without this one being held.
        std::lock_guard<std::mutex> guard(host.lock);
        auto it = host.processes.find(request.processId);
        if (it != host.processes.end()) process = it->second;
    }
    if (!process) return kErrInvalidParameter;
    // Stands if the process object has no descriptor; otherwise the check overwrites it with what
    // is granted.
    uint32_t granted = MapAccess(ObjectType::Process, request.access);
    uint32_t error = CheckNamedAccess(*process->object, *caller.process, request.access, &granted);
    if (error) return error;
    reply.handle = host.InsertNew(*caller.process, process->object, granted);
    return 0;
}

uint32_t Handle(Host::Impl&, Caller& caller, const wire::AlertThread& request, wire::Nothing&) {
    // Looks only among the caller's own threads, so an id from another process is an invalid
    // parameter.
    auto thread = caller.process->FindThread(request.threadId);
    if (!thread) return kErrInvalidParameter;
    AlertThread(thread.get());
    return 0;
}

uint32_t Handle(Host::Impl& host, Caller& caller, const wire::RegisterMessage& request,
                wire::RegisterMessage::Reply& reply) {
    if (request.name.empty() || request.name.size() > 255) return kErrInvalidParameter;
    // Names that differ only in case get the same id.
    const std::u16string name = simkm::FoldCase(request.name);
    // Each session has its own names: "abc" in session 1 has the key "1:abc". The first colon ends
    // the session number, so a name that itself contains digits and colons cannot run into another
    // session's keys.
    std::string session = std::to_string(caller.process->session) + ":";
    std::u16string key(session.begin(), session.end());
    key += name;
    // Covers the search and the insertion together, so two callers registering the same new name
    // get one id.
    std::lock_guard<std::mutex> guard(host.lock);
    auto it = host.messages.find(key);
    if (it == host.messages.end()) {
        // Ids stop at 0xFFFF. Once they run out, new names fail but those already registered still
        // get their id.
        if (host.nextMessage > 0xFFFF) return kErrNotEnoughMemory;
        // The counter is shared by all sessions, so two sessions registering the same name get
        // different ids.
        it = host.messages.emplace(key, host.nextMessage++).first;
    }
    reply.id = it->second;
    return 0;
}

}  // namespace qtr5host
