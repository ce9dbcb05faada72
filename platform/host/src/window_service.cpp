// Windows of every process: their handles, who owns them, finding top-level
// windows, messages between processes, the foreground window, the machine's
// broadcasts and device-change notifications.
#include "host_impl.h"
#include "waitcondition.h"
#include "win32_errors.h"

#include <simkm/pnp.h>

#include <set>

namespace qtr5host {

namespace {

constexpr uint32_t kErrInvalidWindowHandle = 1400;
constexpr uint32_t kErrTimeout = 1460;
constexpr uint64_t kFirstWindow = 0x20000;
constexpr uint64_t kWindowStep = 4;

struct HostWindow {
    uint32_t processId = 0;
    uint32_t threadId = 0;
    uint32_t session = 0;
    WindowKind kind = WindowKind::TopLevel;
    std::u16string className;
    std::u16string title;
};

// A sent message waiting for its answer. Under the dispatcher lock.
struct PendingSend {
    uint32_t processId = 0;
    bool done = false;
    bool failed = false;  // the window or its process went first
    uint64_t result = 0;
};

struct Station {
    std::mutex lock;  // windows, foreground, subscribers
    std::map<uint64_t, HostWindow> windows;
    uint64_t next = kFirstWindow;
    std::map<uint32_t, uint64_t> foreground;  // by session
    std::set<uint32_t> deviceSubscribers;     // processes
    // Under the dispatcher lock.
    std::map<uint64_t, std::shared_ptr<PendingSend>> sends;
    uint64_t nextSend = 1;
    Watchers answered;
};

// One station per host object (tests run several hosts in turn).
std::mutex& StationsLock() {
    static std::mutex m;
    return m;
}
std::map<const Host::Impl*, std::shared_ptr<Station>>& Stations() {
    static auto* m = new std::map<const Host::Impl*, std::shared_ptr<Station>>;
    return *m;
}

std::shared_ptr<Station> StationOf(const Host::Impl& host) {
    std::lock_guard<std::mutex> g(StationsLock());
    auto& station = Stations()[&host];
    if (!station) station = std::make_shared<Station>();
    return station;
}

char16_t Folded(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - u'a' + u'A') : c; }

bool SameText(const std::u16string& a, const std::u16string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Folded(a[i]) != Folded(b[i])) return false;
    return true;
}

std::shared_ptr<Process> ProcessById(Host::Impl& host, uint32_t processId) {
    std::lock_guard<std::mutex> g(host.lock);
    auto it = host.processes.find(processId);
    return it == host.processes.end() ? nullptr : it->second;
}

bool FindWindowEntry(Station& station, uint64_t window, HostWindow* entry) {
    std::lock_guard<std::mutex> g(station.lock);
    auto it = station.windows.find(window);
    if (it == station.windows.end()) return false;
    *entry = it->second;
    return true;
}

// Starts a send: the message is pushed to the window's process and its
// answer awaited under sendId. Null when the window or its process is gone.
std::shared_ptr<PendingSend> StartSend(Host::Impl& host, Station& station, uint64_t window, uint32_t message,
                                       uint64_t wParam, uint64_t lParam, uint64_t* sendId) {
    HostWindow entry;
    if (!FindWindowEntry(station, window, &entry)) return nullptr;
    auto process = ProcessById(host, entry.processId);
    if (!process) return nullptr;
    auto send = std::make_shared<PendingSend>();
    send->processId = entry.processId;
    {
        std::lock_guard<std::mutex> g(DispatcherLock());
        *sendId = station.nextSend++;
        station.sends[*sendId] = send;
    }
    if (!process->Push(PushFrame(wire::WindowMessage{window, message, wParam, lParam, *sendId}).Frame())) {
        std::lock_guard<std::mutex> g(DispatcherLock());
        station.sends.erase(*sendId);
        return nullptr;
    }
    return send;
}

void ForgetSend(Station& station, uint64_t sendId) {
    std::lock_guard<std::mutex> g(DispatcherLock());
    station.sends.erase(sendId);
}

void PushDeviceChange(Host::Impl& host, const std::shared_ptr<Station>& station, const simkm::pnp::InterfaceInfo& info,
                      bool arrived) {
    std::vector<uint32_t> subscribers;
    {
        std::lock_guard<std::mutex> g(station->lock);
        subscribers.assign(station->deviceSubscribers.begin(), station->deviceSubscribers.end());
    }
    wire::DeviceChange change{{}, info.userPath, arrived ? 1u : 0u};
    static_assert(sizeof change.classGuid.bytes == sizeof info.classGuid);
    memcpy(change.classGuid.bytes, &info.classGuid, sizeof info.classGuid);
    Writer frame = PushFrame(change);
    for (uint32_t id : subscribers)
        if (auto process = ProcessById(host, id)) process->Push(frame.Frame());
}

}  // namespace

void DropProcessWindows(Host::Impl& host, const Process& process) {
    auto station = StationOf(host);
    {
        std::lock_guard<std::mutex> g(station->lock);
        for (auto it = station->windows.begin(); it != station->windows.end();)
            it = it->second.processId == process.id ? station->windows.erase(it) : std::next(it);
        for (auto& [session, window] : station->foreground)
            if (!station->windows.count(window)) window = 0;
        station->deviceSubscribers.erase(process.id);
    }
    // Senders waiting on this process's windows get their answer: none.
    std::lock_guard<std::mutex> g(DispatcherLock());
    for (auto& [id, send] : station->sends)
        if (send->processId == process.id && !send->done) {
            send->done = true;
            send->failed = true;
        }
    station->answered.Wake();
}

void DropWindowStation(const Host::Impl& host) {
    std::lock_guard<std::mutex> g(StationsLock());
    Stations().erase(&host);
}

uint32_t Handle(Host::Impl& host, Caller& caller, const wire::WindowCreate& request, wire::Handle& reply) {
    if (request.kind > static_cast<uint32_t>(WindowKind::MessageOnly)) return kErrInvalidParameter;
    auto station = StationOf(host);
    std::lock_guard<std::mutex> g(station->lock);
    if (request.parent) {
        auto parent = station->windows.find(request.parent);
        if (parent == station->windows.end() || parent->second.processId != caller.process->id)
            return kErrInvalidWindowHandle;
    }
    uint64_t window = station->next;
    station->next += kWindowStep;
    station->windows[window] = {caller.process->id,      request.threadId,
                                caller.process->session, static_cast<WindowKind>(request.kind),
                                request.className,       request.title};
    reply.handle = window;
    return 0;
}

uint32_t Handle(Host::Impl& host, Caller& caller, const wire::WindowDestroy& request, wire::Nothing&) {
    auto station = StationOf(host);
    {
        std::lock_guard<std::mutex> g(station->lock);
        auto it = station->windows.find(request.handle);
        if (it == station->windows.end() || it->second.processId != caller.process->id) return kErrInvalidWindowHandle;
        station->windows.erase(it);
        for (auto& [session, window] : station->foreground)
            if (window == request.handle) window = 0;
    }
    return 0;
}

uint32_t Handle(Host::Impl& host, Caller& caller, const wire::WindowSetText& request, wire::Nothing&) {
    auto station = StationOf(host);
    std::lock_guard<std::mutex> g(station->lock);
    auto it = station->windows.find(request.window);
    if (it == station->windows.end() || it->second.processId != caller.process->id) return kErrInvalidWindowHandle;
    it->second.title = request.title;
    return 0;
}

uint32_t Handle(Host::Impl& host, Caller& caller, const wire::WindowFind& request, wire::Handle& reply) {
    auto station = StationOf(host);
    std::lock_guard<std::mutex> g(station->lock);
    auto it = request.after ? station->windows.upper_bound(request.after) : station->windows.begin();
    for (; it != station->windows.end(); ++it) {
        const HostWindow& w = it->second;
        if (static_cast<uint32_t>(w.kind) != request.kind || w.session != caller.process->session) continue;
        if (request.byClass && !SameText(w.className, request.className)) continue;
        if (request.byTitle && !SameText(w.title, request.title)) continue;
        reply.handle = it->first;
        return 0;
    }
    return kErrFileNotFound;
}

uint32_t Handle(Host::Impl& host, Caller&, const wire::WindowQuery& request, wire::WindowQuery::Reply& reply) {
    HostWindow entry;
    if (!FindWindowEntry(*StationOf(host), request.window, &entry)) return kErrInvalidWindowHandle;
    reply = {entry.processId, entry.threadId, static_cast<uint32_t>(entry.kind)};
    return 0;
}

uint32_t Handle(Host::Impl& host, Caller&, const wire::WindowPost& request, wire::Nothing&) {
    HostWindow entry;
    if (!FindWindowEntry(*StationOf(host), request.window, &entry)) return kErrInvalidWindowHandle;
    auto process = ProcessById(host, entry.processId);
    wire::WindowMessage message{request.window, request.message, request.wParam, request.lParam, 0};
    if (!process || !process->Push(PushFrame(message).Frame())) return kErrInvalidWindowHandle;
    return 0;
}

uint32_t Handle(Host::Impl& host, Caller& caller, const wire::WindowSend& request, wire::WindowSend::Reply& reply) {
    auto station = StationOf(host);
    uint64_t sendId = 0;
    auto send = StartSend(host, *station, request.window, request.message, request.wParam, request.lParam, &sendId);
    if (!send) return kErrInvalidWindowHandle;
    uint32_t error = WaitUntil(
        caller, station->answered, [send] { return send->done; }, nullptr, request.timeoutMs, kErrTimeout);
    ForgetSend(*station, sendId);
    std::lock_guard<std::mutex> g(DispatcherLock());
    if (!error && send->failed) error = kErrInvalidWindowHandle;
    reply.result = send->result;
    return error;
}

uint32_t Handle(Host::Impl& host, Caller& caller, const wire::WindowReply& request, wire::Nothing&) {
    auto station = StationOf(host);
    std::lock_guard<std::mutex> g(DispatcherLock());
    auto it = station->sends.find(request.sendId);
    // Only the process the message went to answers it; a late answer finds nothing.
    if (it == station->sends.end() || it->second->processId != caller.process->id) return kErrInvalidParameter;
    it->second->done = true;
    it->second->result = request.result;
    station->answered.Wake();
    return 0;
}

uint32_t Handle(Host::Impl& host, Caller& caller, const wire::WindowBroadcast& request,
                wire::WindowBroadcast::Reply& reply) {
    auto station = StationOf(host);
    std::vector<uint64_t> targets;
    {
        std::lock_guard<std::mutex> g(station->lock);
        for (auto& [window, entry] : station->windows)
            if (entry.kind == WindowKind::TopLevel) targets.push_back(window);
    }
    struct Started {
        uint64_t window;
        uint64_t sendId;
        std::shared_ptr<PendingSend> send;
    };
    std::vector<Started> started;
    for (uint64_t window : targets) {
        uint64_t sendId = 0;
        if (auto send = StartSend(host, *station, window, request.message, request.wParam, request.lParam, &sendId))
            started.push_back({window, sendId, send});
    }
    auto allDone = [&started] {
        for (auto& s : started)
            if (!s.send->done) return false;
        return true;
    };
    uint32_t error = WaitUntil(caller, station->answered, allDone, nullptr, request.timeoutMs, kErrTimeout);
    for (auto& s : started) ForgetSend(*station, s.sendId);
    std::lock_guard<std::mutex> g(DispatcherLock());
    for (auto& s : started)
        reply.answers.push_back({s.window, s.send->done && !s.send->failed ? 1u : 0u, s.send->result});
    return error == kErrTimeout ? 0 : error;  // the answers say who did not answer in time
}

uint32_t Handle(Host::Impl& host, Caller& caller, const wire::WindowForeground& request, wire::Handle& reply) {
    auto station = StationOf(host);
    std::lock_guard<std::mutex> g(station->lock);
    uint64_t& foreground = station->foreground[caller.process->session];
    if (request.set) {
        auto it = station->windows.find(request.window);
        if (it == station->windows.end() || it->second.kind != WindowKind::TopLevel) return kErrInvalidWindowHandle;
        foreground = request.window;
    }
    reply.handle = foreground;
    return 0;
}

uint32_t Handle(Host::Impl& host, Caller& caller, const wire::DeviceNotify& request, wire::Nothing&) {
    auto station = StationOf(host);
    bool first = false;
    {
        std::lock_guard<std::mutex> g(station->lock);
        if (request.enable) {
            first = station->deviceSubscribers.empty();
            station->deviceSubscribers.insert(caller.process->id);
        } else {
            station->deviceSubscribers.erase(caller.process->id);
        }
    }
    // The machine's interfaces are watched from the first subscriber on; the
    // observer goes with the machine (its shutdown resets it).
    if (first) {
        Host::Impl* self = &host;
        simkm::pnp::SetInterfaceObserver([self, station](const simkm::pnp::InterfaceInfo& info, bool arrived) {
            PushDeviceChange(*self, station, info, arrived);
        });
    }
    return 0;
}

}  // namespace qtr5host
