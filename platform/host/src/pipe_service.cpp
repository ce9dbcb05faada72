// Named pipes: instances of a name, their ends, message boundaries, the
// connect and disconnect cycle of the server end, and broken pipes when an
// end goes. All pipe state is guarded by the dispatcher lock, so a waiting
// request sleeps in the dispatcher like any other wait (a process that ends
// stops its waits) and a cancel event ends it.
#include "host_impl.h"
#include <simkm/casefold.h>
#include "security.h"
#include "win32_errors.h"
#include "waitcondition.h"

#include <algorithm>
#include <deque>

namespace qtr5host {

namespace {

constexpr uint32_t kAccessDuplex = 0x3;
constexpr uint32_t kFirstInstance = 0x00080000;
constexpr uint32_t kTypeMessage = 0x4;
constexpr uint32_t kReadModeMessage = 0x2;
constexpr uint32_t kRejectRemote = 0x8;
constexpr uint32_t kUnlimitedInstances = 255;
constexpr uint32_t kCreateInstance = 0x0004;  // FILE_CREATE_PIPE_INSTANCE
constexpr uint32_t kFileReadData = 0x0001;
constexpr uint32_t kFileWriteData = 0x0002;
constexpr uint32_t kWaitForever = 0xFFFFFFFF;
constexpr size_t kMaxNameChars = 256;
constexpr uint32_t kMaxMessage = 1u << 20;

enum class PipeState { Listening, Connected, Closing, Disconnected };

struct PipeName;

struct PipeInstance {
    std::shared_ptr<PipeName> name;
    uint32_t openMode = 0;
    uint32_t pipeMode = 0;
    PipeState state = PipeState::Listening;
    bool serverOpen = true;
    uint64_t connection = 0;  // grows at each disconnect: a client end of an earlier one is cut off
    uint32_t serverProcessId = 0;
    uint32_t clientProcessId = 0;
    uint32_t serverReadMode = 0;
    uint32_t clientReadMode = 0;
    std::deque<std::vector<uint8_t>> toServer, toClient;
    Watchers watchers;
};

struct PipeName {
    std::u16string key;
    std::shared_ptr<SecurityDescriptor> security;
    uint32_t maxInstances = 1;
    uint32_t pipeType = 0;
    uint32_t defaultTimeout = 50;
    std::vector<std::weak_ptr<PipeInstance>> instances;
    Watchers watchers;  // WaitNamedPipe
};

// Under the dispatcher lock.
std::map<std::u16string, std::shared_ptr<PipeName>>& Pipes() {
    static auto* pipes = new std::map<std::u16string, std::shared_ptr<PipeName>>;
    return *pipes;
}

class PipeEnd : public Object {
public:
    PipeEnd(std::shared_ptr<PipeInstance> instance, bool server, uint64_t connection)
        : Object(ObjectType::Pipe), instance(std::move(instance)), server(server), connection(connection) {}
    void LastHandleClosed() override;
    // Under the dispatcher lock: whether this client end is still the instance's connected client.
    bool ClientCurrent() const { return !server && connection == instance->connection; }
    const std::shared_ptr<PipeInstance> instance;
    const bool server;
    const uint64_t connection;
};

void PipeEnd::LastHandleClosed() {
    std::lock_guard<std::mutex> g(DispatcherLock());
    PipeInstance& pipe = *instance;
    if (server) {
        pipe.serverOpen = false;
        pipe.connection++;
        auto& list = pipe.name->instances;
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [&](const std::weak_ptr<PipeInstance>& w) {
                                      auto i = w.lock();
                                      return !i || i.get() == &pipe;
                                  }),
                   list.end());
        if (list.empty()) Pipes().erase(pipe.name->key);
        pipe.name->watchers.Wake();
    } else if (ClientCurrent() && pipe.state == PipeState::Connected) {
        pipe.state = PipeState::Closing;
    }
    pipe.watchers.Wake();
}

// "\\.\pipe\<name>" to the name's key (upper case); false for another path.
bool PipeKey(const std::u16string& path, std::u16string* key) {
    static const std::u16string prefix = u"\\\\.\\PIPE\\";
    if (path.size() <= prefix.size() || path.size() - prefix.size() > kMaxNameChars) return false;
    const std::u16string upper = simkm::FoldCase(path);
    if (upper.compare(0, prefix.size(), prefix) != 0) return false;
    *key = upper.substr(prefix.size());
    return true;
}

uint32_t GetEnd(Host::Impl& h, Caller& c, uint64_t handle, uint32_t access, std::shared_ptr<PipeEnd>* end) {
    HandleEntry e;
    uint32_t err = h.Resolve(*c.process, handle, ObjectType::Pipe, access, &e);
    if (err) return err;
    *end = std::static_pointer_cast<PipeEnd>(e.object);
    return 0;
}

uint32_t GetCancel(Host::Impl& h, Caller& c, uint64_t handle, std::shared_ptr<Waitable>* cancel) {
    if (!handle) return 0;
    HandleEntry e;
    uint32_t err = h.Resolve(*c.process, handle, ObjectType::Event, kSynchronize, &e);
    if (err) return err;
    *cancel = std::static_pointer_cast<Waitable>(e.object);
    return 0;
}

}  // namespace

// The buffer sizes are not used: writes are never held back here.
uint32_t Handle(Host::Impl& h, Caller& c, const wire::PipeCreate& request, wire::Handle& reply) {
    uint32_t openMode = request.openMode;
    uint32_t pipeMode = request.pipeMode;
    uint32_t maxInstances = request.maxInstances;
    uint32_t timeout = request.timeoutMs;
    std::u16string key;
    if (!PipeKey(request.name, &key)) return kErrInvalidName;
    if ((openMode & kAccessDuplex) == 0 || maxInstances == 0 || maxInstances > kUnlimitedInstances ||
        (!(pipeMode & kTypeMessage) && (pipeMode & kReadModeMessage)))
        return kErrInvalidParameter;
    uint32_t error = 0;
    auto descriptor = SecurityForCreate(*c.process, request.security.data(), request.security.size(), &error);
    if (!descriptor) return error;
    auto instance = std::make_shared<PipeInstance>();
    instance->openMode = openMode;
    instance->pipeMode = pipeMode;
    instance->serverProcessId = c.process->id;
    instance->serverReadMode = pipeMode & kReadModeMessage;
    {
        std::lock_guard<std::mutex> g(DispatcherLock());
        auto it = Pipes().find(key);
        std::shared_ptr<PipeName> name;
        if (it != Pipes().end()) {
            name = it->second;
            uint32_t granted = 0;
            if (openMode & kFirstInstance) return kErrAccessDenied;
            if (CheckAccess(*name->security, *c.process, kCreateInstance, MappingOf(ObjectType::File), &granted))
                return kErrAccessDenied;
            if ((pipeMode & kTypeMessage) != name->pipeType) return kErrAccessDenied;
            if (name->maxInstances != kUnlimitedInstances && name->instances.size() >= name->maxInstances)
                return kErrPipeBusy;
        } else {
            // Another user makes no pipe name: it could wait under a name the
            // machine's own programs open, for a server that has not come yet.
            if (!IsAdministrator(*c.process)) return kErrAccessDenied;
            name = std::make_shared<PipeName>();
            name->key = key;
            name->security = descriptor;
            name->maxInstances = maxInstances;
            name->pipeType = pipeMode & kTypeMessage;
            if (timeout) name->defaultTimeout = timeout;
            Pipes()[key] = name;
        }
        instance->name = name;
        name->instances.push_back(instance);
        name->watchers.Wake();
    }
    auto end = std::make_shared<PipeEnd>(instance, true, 0);
    end->security = instance->name->security;
    reply.handle = h.InsertNew(*c.process, end, MappingOf(ObjectType::File).all);
    return 0;
}

uint32_t Handle(Host::Impl& h, Caller& c, const wire::PipeOpen& request, wire::Handle& reply) {
    uint32_t access = request.access;
    std::u16string key;
    if (!PipeKey(request.name, &key)) return kErrInvalidName;
    std::shared_ptr<PipeInstance> instance;
    uint64_t connection = 0;
    uint32_t granted = 0;
    {
        std::lock_guard<std::mutex> g(DispatcherLock());
        auto it = Pipes().find(key);
        if (it == Pipes().end()) return kErrFileNotFound;
        // Every process here is local: the remote clients a pipe may refuse never come.
        if (CheckAccess(*it->second->security, *c.process, access, MappingOf(ObjectType::File), &granted))
            return kErrAccessDenied;
        for (auto& weak : it->second->instances) {
            auto candidate = weak.lock();
            if (candidate && candidate->state == PipeState::Listening) {
                instance = candidate;
                break;
            }
        }
        if (!instance) return kErrPipeBusy;
        instance->state = PipeState::Connected;
        instance->clientProcessId = c.process->id;
        instance->clientReadMode = 0;
        connection = instance->connection;
        instance->watchers.Wake();
    }
    auto end = std::make_shared<PipeEnd>(instance, false, connection);
    end->security = instance->name->security;
    reply.handle = h.InsertNew(*c.process, end, granted);
    return 0;
}

namespace {

// How a connect request goes: the whole of it (a blocking connect), or its
// two halves for an overlapped one: the arming, answered at once as the
// I/O manager answers the issue, and the wait for the client.
enum class ConnectMode : uint32_t { Whole = 0, Arm = 1, AwaitArmed = 2 };

}  // namespace

uint32_t Handle(Host::Impl& h, Caller& c, const wire::PipeConnect& request, wire::Nothing&) {
    std::shared_ptr<PipeEnd> end;
    std::shared_ptr<Waitable> cancel;
    uint32_t err = GetEnd(h, c, request.handle, 0, &end);
    if (!err) err = GetCancel(h, c, request.cancelEvent, &cancel);
    auto mode = static_cast<ConnectMode>(request.mode);
    if (err) return err;
    if (mode > ConnectMode::AwaitArmed) return kErrInvalidParameter;
    if (!end->server) return kErrInvalidFunction;
    PipeInstance& pipe = *end->instance;
    if (mode != ConnectMode::AwaitArmed && h.config.pipeConnectFault) {
        if (uint32_t fault = h.config.pipeConnectFault(pipe.name->key)) return fault;
    }
    if (mode != ConnectMode::AwaitArmed) {
        std::lock_guard<std::mutex> g(DispatcherLock());
        if (pipe.state == PipeState::Connected) return kErrPipeConnected;
        if (pipe.state == PipeState::Closing) return kErrNoData;
        if (pipe.state == PipeState::Disconnected) {
            pipe.state = PipeState::Listening;
            pipe.name->watchers.Wake();
        }
        if (mode == ConnectMode::Arm) return kErrIoPending;  // the wait follows
    }
    auto instance = end->instance;
    return WaitUntil(
        c, pipe.watchers, [instance] { return instance->state != PipeState::Listening || !instance->serverOpen; },
        cancel, kInfinite, 0);
}

uint32_t Handle(Host::Impl& h, Caller& c, const wire::PipeDisconnect& request, wire::Nothing&) {
    std::shared_ptr<PipeEnd> end;
    uint32_t err = GetEnd(h, c, request.handle, 0, &end);
    if (err) return err;
    if (!end->server) return kErrInvalidFunction;
    std::lock_guard<std::mutex> g(DispatcherLock());
    PipeInstance& pipe = *end->instance;
    pipe.state = PipeState::Disconnected;
    pipe.connection++;
    pipe.toServer.clear();
    pipe.toClient.clear();
    pipe.clientProcessId = 0;
    pipe.watchers.Wake();
    return 0;
}

namespace {

// Under the dispatcher lock: why this end can neither read nor write now (0 when it can).
uint32_t EndProblem(const PipeEnd& end, bool writing) {
    const PipeInstance& pipe = *end.instance;
    if (end.server) {
        switch (pipe.state) {
        case PipeState::Connected:
            return 0;
        case PipeState::Closing:
            return writing ? kErrNoData : kErrBrokenPipe;
        case PipeState::Listening:
            return kErrPipeListening;
        case PipeState::Disconnected:
            return kErrPipeNotConnected;
        }
    }
    if (!end.ClientCurrent()) return pipe.serverOpen ? kErrPipeNotConnected : (writing ? kErrNoData : kErrBrokenPipe);
    return 0;
}

// Under the dispatcher lock: takes what one read gets from the queue.
uint32_t TakeData(std::deque<std::vector<uint8_t>>& queue, bool messageMode, uint32_t capacity,
                  std::vector<uint8_t>* data) {
    if (messageMode) {
        std::vector<uint8_t>& front = queue.front();
        if (front.size() <= capacity) {
            *data = std::move(front);
            queue.pop_front();
            return 0;
        }
        data->assign(front.begin(), front.begin() + capacity);
        front.erase(front.begin(), front.begin() + capacity);
        return kErrMoreData;
    }
    while (!queue.empty() && data->size() < capacity) {
        std::vector<uint8_t>& front = queue.front();
        size_t n = std::min<size_t>(capacity - data->size(), front.size());
        data->insert(data->end(), front.begin(), front.begin() + n);
        front.erase(front.begin(), front.begin() + n);
        if (front.empty()) queue.pop_front();
    }
    return 0;
}

}  // namespace

uint32_t Handle(Host::Impl& h, Caller& c, const wire::PipeRead& request, wire::PipeRead::Reply& reply) {
    std::shared_ptr<PipeEnd> end;
    std::shared_ptr<Waitable> cancel;
    uint32_t err = GetEnd(h, c, request.handle, kFileReadData, &end);
    uint32_t capacity = request.capacity;
    if (!err) err = GetCancel(h, c, request.cancelEvent, &cancel);
    if (err) return err;
    auto& queue = end->server ? end->instance->toServer : end->instance->toClient;
    err = WaitUntil(
        c, end->instance->watchers, [&] { return !queue.empty() || EndProblem(*end, false) != 0; }, cancel, kInfinite,
        0);
    if (!err) {
        std::lock_guard<std::mutex> g(DispatcherLock());
        if (!queue.empty()) {
            uint32_t mode = end->server ? end->instance->serverReadMode : end->instance->clientReadMode;
            err = TakeData(queue, mode == kReadModeMessage, capacity, &reply.data);
        } else {
            err = EndProblem(*end, false);
        }
    }
    return err;
}

uint32_t Handle(Host::Impl& h, Caller& c, const wire::PipeWrite& request, wire::PipeWrite::Reply& reply) {
    std::shared_ptr<PipeEnd> end;
    uint32_t err = GetEnd(h, c, request.handle, kFileWriteData, &end);
    const std::vector<uint8_t>& data = request.data;
    if (!err && data.size() > kMaxMessage) err = kErrInvalidParameter;
    if (!err) {
        std::lock_guard<std::mutex> g(DispatcherLock());
        err = EndProblem(*end, true);
        if (!err) {
            auto& queue = end->server ? end->instance->toClient : end->instance->toServer;
            queue.push_back(data);
            end->instance->watchers.Wake();
        }
    }
    reply.written = err ? 0 : static_cast<uint32_t>(data.size());
    return err;
}

uint32_t Handle(Host::Impl&, Caller& c, const wire::PipeWait& request, wire::Nothing&) {
    uint32_t timeout = request.timeoutMs;
    std::u16string key;
    if (!PipeKey(request.name, &key)) return kErrInvalidName;
    std::shared_ptr<PipeName> name;
    {
        std::lock_guard<std::mutex> g(DispatcherLock());
        auto it = Pipes().find(key);
        if (it == Pipes().end()) return kErrFileNotFound;
        name = it->second;
        if (timeout == 0) timeout = name->defaultTimeout;
    }
    auto listening = [name] {
        for (auto& weak : name->instances)
            if (auto i = weak.lock(); i && i->state == PipeState::Listening) return true;
        return false;
    };
    return WaitUntil(c, name->watchers, listening, nullptr, timeout == kWaitForever ? kInfinite : timeout,
                     kErrSemTimeout);
}

uint32_t Handle(Host::Impl& h, Caller& c, const wire::PipeSetMode& request, wire::Nothing&) {
    std::shared_ptr<PipeEnd> end;
    uint32_t err = GetEnd(h, c, request.handle, 0, &end);
    uint32_t mode = request.readMode;
    if (err) return err;
    if (mode & ~kReadModeMessage) return kErrInvalidParameter;
    std::lock_guard<std::mutex> g(DispatcherLock());
    if (mode == kReadModeMessage && end->instance->name->pipeType != kTypeMessage) return kErrInvalidParameter;
    (end->server ? end->instance->serverReadMode : end->instance->clientReadMode) = mode;
    return 0;
}

uint32_t Handle(Host::Impl& h, Caller& c, const wire::PipeInfo& request, wire::PipeInfo::Reply& reply) {
    std::shared_ptr<PipeEnd> end;
    uint32_t err = GetEnd(h, c, request.handle, 0, &end);
    if (err) return err;
    std::lock_guard<std::mutex> g(DispatcherLock());
    reply.clientProcessId = end->instance->clientProcessId;
    reply.serverProcessId = end->instance->serverProcessId;
    reply.flags = (end->instance->pipeMode & (kTypeMessage | kRejectRemote)) | (end->server ? 1u : 0u);
    return 0;
}

uint32_t WaitUntil(Caller& c, Watchers& watchers, std::function<bool()> ready, const std::shared_ptr<Waitable>& cancel,
                   uint32_t timeoutMs, uint32_t timeoutError) {
    auto condition = std::make_shared<Condition>(std::move(ready));
    {
        std::lock_guard<std::mutex> g(DispatcherLock());
        watchers.list.push_back(condition.get());
    }
    std::vector<std::shared_ptr<Waitable>> objects = {condition};
    if (cancel) objects.push_back(cancel);
    uint32_t result = WaitObjects(c.thread.get(), objects, false, timeoutMs, false);
    {
        std::lock_guard<std::mutex> g(DispatcherLock());
        auto& list = watchers.list;
        list.erase(std::find(list.begin(), list.end(), condition.get()));
    }
    if (result == kWaitObject0) return 0;
    if (result == kWaitTimeout) return timeoutError;
    return kErrOperationAborted;  // cancelled, or the process ended
}

}  // namespace qtr5host
