// The service control manager: the service database (the registry's
// Services key, so it outlives the host), the start of a service's program
// as a process of its own, the status each service reports, the controls
// sent to its dispatcher, and a service whose process dies seen as stopped.
#include "access.h"
#include <simkm/casefold.h>
#include "security.h"
#include "win32_errors.h"
#include "waitcondition.h"

#include <simkm/registry.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>

// Spawn copies this environment for each service program, replacing one variable.
extern char** environ;

namespace qtr5host {

namespace reg = simkm::registry;

namespace {

constexpr uint32_t kManagerCreateService = 0x0002;
constexpr uint32_t kManagerAll = 0x000F003F;
// The most a caller who is not an administrator can be granted on the manager. It lacks the
// create-service bit 0x0002, so such a caller cannot install services.
constexpr uint32_t kManagerUser = 0x00020015;  // connect, enumerate, query lock status, read control
constexpr uint32_t kServiceQueryStatus = 0x0004;
constexpr uint32_t kServiceStart = 0x0010;
constexpr uint32_t kServiceStop = 0x0020;
constexpr uint32_t kServicePauseContinue = 0x0040;
constexpr uint32_t kServiceInterrogate = 0x0080;
constexpr uint32_t kServiceUserControl = 0x0100;
constexpr uint32_t kServiceDelete = 0x00010000;
constexpr uint32_t kServiceAll = 0x000F01FF;
// Start (0x10), stop (0x20), pause and continue (0x40) and delete are absent, so those operations
// need an administrator's handle.
constexpr uint32_t kServiceUser = 0x0002018D;  // query config and status, dependents, interrogate, user controls

// States 5 and 6 have no name here, but SetStatus accepts them because they lie between kStopped
// and kPaused.
constexpr uint32_t kStopped = 1, kStartPending = 2, kStopPending = 3, kRunning = 4, kPaused = 7;
constexpr uint32_t kAcceptStop = 0x1, kAcceptPauseContinue = 0x2;
constexpr uint32_t kControlStop = 1, kControlPause = 2, kControlContinue = 3, kControlInterrogate = 4;
constexpr uint32_t kStartDisabled = 4;
constexpr uint32_t kWin32OwnProcess = 0x10;

constexpr uint32_t kStartBoundMs = 30000;  // what Windows gives a dispatcher to connect
constexpr uint32_t kControlBoundMs = 30000;
constexpr size_t kMaxArguments = 64;

// These numbers go to the service's dispatcher in the reply of NextMessage, so they must stay in
// step with its reader.
enum class MessageKind : uint32_t { Start = 1, Control = 2, End = 3 };

struct DispatcherMessage {
    MessageKind kind;
    uint32_t control = 0;
    std::vector<std::u16string> arguments;
};

// The defaults describe a stopped service with no error. They are also the reply when a request
// fails before a service is found.
struct Status {
    uint32_t type = kWin32OwnProcess, state = kStopped, accepted = 0, win32Exit = 0, serviceExit = 0, checkPoint = 0,
             waitHint = 0;
};

// A service while the host knows it (from its first start on). Under the dispatcher lock.
struct Runtime {
    std::u16string name;
    Status status;
    pid_t unixPid = 0;
    // Zero means that no hello has come for the present run. AttachServiceProcess fills it in on
    // that condition, and the dispatcher requests find their service by it.
    uint32_t processId = 0;  // the host's ID of its process once it said hello
    bool dispatcherConnected = false;
    // Taken from the front by NextMessage: the start first, then controls in the order sent.
    // SetStatus adds an end message once the service reports itself stopped.
    std::deque<DispatcherMessage> toDispatcher;
    // A control's sequence number is controlsSent after its increment, and it is answered once
    // controlsDone reaches that number. With 3 sent and 2 done, the third is still outstanding.
    uint64_t controlsSent = 0, controlsDone = 0;
    uint32_t lastControlResult = 0;
    bool markedForDelete = false;
    // Waits on this record sleep here. Code that changes a field read by a wait condition must
    // call Wake afterwards, or the waiter may sleep until its time limit.
    Watchers watchers;
};

// Guards the Services key across several registry calls. StartService takes the dispatcher lock
// inside this one, through CheckDependencies, so this lock must not be taken while the dispatcher
// lock is held, or two threads could deadlock.
std::mutex& DatabaseLock() {
    static std::mutex lock;
    return lock;
}

// Under the dispatcher lock, by upper-case name.
std::map<std::u16string, std::shared_ptr<Runtime>>& Runtimes() {
    // Allocated once and never destroyed, so the map stays valid for threads still running during
    // process exit. EndServiceProcesses empties it.
    static auto* map = new std::map<std::u16string, std::shared_ptr<Runtime>>;
    return *map;
}

std::mutex& ReapersLock() {
    static std::mutex lock;
    return lock;
}
std::vector<std::thread>& Reapers() {
    // Never destroyed, because destroying a std::thread that has not been joined ends the program.
    // EndServiceProcesses takes the threads out and joins them.
    static auto* reapers = new std::vector<std::thread>;
    return *reapers;
}

// Stands for the manager or for one service. It holds a name rather than a Runtime, so each
// request looks the record up again. The granted rights are kept in the handle entry, so two
// handles to one service can differ in rights.
class ScmHandle : public Object {
public:
    ScmHandle(bool manager, std::u16string name) : Object(ObjectType::Other), manager(manager), name(std::move(name)) {}
    const bool manager;
    const std::u16string name;  // upper case; empty for the manager
};

std::u16string Upper(std::u16string_view text) { return simkm::FoldCase(text); }

std::u16string KeyPath(const std::u16string& name) {
    return u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + name;
}

// Resolves with no access demanded, then checks in turn that the object is an ScmHandle, that it
// is of the wanted kind, and that all the requested bits were granted. A service handle passed
// where the manager is needed thus gives an invalid-handle error, not access denied. *out is
// written on success alone.
uint32_t GetHandle(Host::Impl& h, Caller& c, uint64_t handle, bool manager, uint32_t access,
                   std::shared_ptr<ScmHandle>* out) {
    HandleEntry e;
    uint32_t err = h.Resolve(*c.process, handle, ObjectType::Other, 0, &e);
    if (err) return err;
    auto scm = std::dynamic_pointer_cast<ScmHandle>(e.object);
    if (!scm || scm->manager != manager) return kErrInvalidHandle;
    if ((e.access & access) != access) return kErrAccessDenied;
    *out = scm;
    return 0;
}

// The fallback covers a missing value and one that is not exactly 4 bytes long. The stored type is
// not looked at.
uint32_t DwordValue(const reg::KeyRef& key, const char16_t* name, uint32_t fallback) {
    reg::Value value;
    if (!NT_SUCCESS(reg::QueryValue(key, name, &value)) || value.data.size() != 4) return fallback;
    uint32_t v;
    memcpy(&v, value.data.data(), 4);
    return v;
}

std::u16string TextValue(const reg::KeyRef& key, const char16_t* name) {
    reg::Value value;
    if (!NT_SUCCESS(reg::QueryValue(key, name, &value))) return u"";
    // Rounds down to whole UTF-16 units, so 7 stored bytes give 3 units and the odd byte is
    // ignored. A missing value gives an empty string.
    std::u16string text(value.data.size() / 2, u'\0');
    memcpy(text.data(), value.data.data(), text.size() * 2);
    return text;
}

void SetDword(const reg::KeyRef& key, const char16_t* name, uint32_t v) { reg::SetValue(key, name, 4, &v, 4); }
// Registry strings are stored with their terminator and sized in bytes: "abc" is written as 4
// units, 8 bytes.
void SetText(const reg::KeyRef& key, const char16_t* name, ULONG type, const std::u16string& text) {
    std::u16string stored = text;
    stored.push_back(u'\0');
    reg::SetValue(key, name, type, stored.data(), stored.size() * 2);
}

// The runtime record of an installed service (made at first use).
std::shared_ptr<Runtime> RuntimeOf(const std::u16string& upperName) {
    std::lock_guard<std::mutex> g(DispatcherLock());
    auto& runtime = Runtimes()[upperName];
    if (!runtime) {
        runtime = std::make_shared<Runtime>();
        runtime->name = upperName;
    }
    return runtime;
}

void DeleteFromDatabase(const std::u16string& name) {
    std::lock_guard<std::mutex> g(DatabaseLock());
    reg::KeyRef key;
    // A key that is already gone is not an error.
    if (NT_SUCCESS(reg::OpenKey(nullptr, KeyPath(name), &key))) reg::DeleteKey(key);
}

// Under the dispatcher lock: the service's status becomes final.
void MarkStopped(Runtime& runtime, uint32_t win32Exit) {
    runtime.status.state = kStopped;
    runtime.status.accepted = 0;
    runtime.status.checkPoint = runtime.status.waitHint = 0;
    // Zero keeps the exit code the service reported itself. Any other value replaces it.
    if (win32Exit) runtime.status.win32Exit = win32Exit;
    runtime.processId = 0;
    runtime.unixPid = 0;
    runtime.dispatcherConnected = false;
    runtime.toDispatcher.clear();
    runtime.watchers.Wake();
}

// Runs on its own thread, one for each spawned process, and is where a service's death is noticed.
// The shared pointer keeps the record alive even after DeleteService has removed it from the map.
void Reap(std::shared_ptr<Runtime> runtime, pid_t pid) {
    int status = 0;
    // A signal can interrupt waitpid before the child has ended, so that case is retried. Any
    // other failure ends the loop and is handled like an exit.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    bool deleteNow = false;
    {
        std::lock_guard<std::mutex> g(DispatcherLock());
        // A service that reported itself stopped can be started again before its old process is
        // reaped. Once the record carries the new pid, the old process's end must not mark the new
        // run as stopped.
        if (runtime->unixPid == pid) {
            // Ending after reporting stopped is a normal exit and keeps the reported code. Ending
            // in another state is recorded as an aborted process.
            MarkStopped(*runtime, runtime->status.state == kStopped ? 0 : kErrProcessAborted);
            deleteNow = runtime->markedForDelete;
        }
    }
    // Done after the dispatcher lock is released, because this takes the database lock.
    // DeleteService leaves the key of a service that is not stopped for this step.
    if (deleteNow) DeleteFromDatabase(runtime->name);
}

// The program and its arguments from an image path: a quoted or unquoted path, then arguments.
std::vector<std::string> SplitImagePath(const std::u16string& image) {
    std::string text(image.begin(), image.end());  // the host's paths are ASCII here
    std::vector<std::string> parts;
    size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && text[at] == ' ') ++at;
        if (at >= text.size()) break;
        std::string part;
        if (text[at] == '"') {
            size_t end = text.find('"', at + 1);
            if (end == std::string::npos) end = text.size();
            part = text.substr(at + 1, end - at - 1);
            at = end + 1;
        } else {
            size_t end = text.find(' ', at);
            if (end == std::string::npos) end = text.size();
            part = text.substr(at, end - at);
            at = end;
        }
        parts.push_back(part);
    }
    return parts;
}

// Returns -1 for an empty image path and for a failed spawn. posix_spawn does not search PATH, so
// the first part must be a usable path to the program.
pid_t Spawn(const std::string& stateDir, const std::u16string& image) {
    std::vector<std::string> parts = SplitImagePath(image);
    if (parts.empty()) return -1;
    std::vector<std::string> env;
    // An inherited QTR5_STATE_DIR is left out, so that the child sees a single entry, with this
    // host's directory. The 15 is the length of the name with its equals sign.
    for (char** e = environ; *e; ++e)
        if (strncmp(*e, "QTR5_STATE_DIR=", 15) != 0) env.push_back(*e);
    env.push_back("QTR5_STATE_DIR=" + stateDir);
    // The pointers are collected after both string lists are complete: adding a string could move
    // the others and leave earlier pointers dangling. Both arrays must end with a null pointer.
    std::vector<char*> argv, envp;
    for (auto& p : parts) argv.push_back(p.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
    return pid;
}

wire::ServiceStatus ToWire(const Status& status, uint32_t processId) {
    // Filled by position, so the order must match the wire type's fields. The process ID comes
    // separately because Status does not hold it.
    return {status.type,        status.state,      status.accepted, status.win32Exit,
            status.serviceExit, status.checkPoint, status.waitHint, processId};
}

uint32_t OpenManager(Host::Impl& h, Caller& c, const wire::ScmOpen& request, wire::Handle& reply) {
    uint32_t access = request.access;
    uint32_t allowed = IsAdministrator(*c.process) ? kManagerAll : kManagerUser;
    // A maximum-allowed request replaces the whole mask, including generic bits sent with it, and
    // so cannot fail the check below.
    if (access & kMaximumAllowed) access = allowed;
    if (access & kGenericAll) access |= kManagerAll;
    if (access & kGenericRead) access |= kManagerUser;
    access &= kManagerAll;
    // All or nothing: a user asking for generic read gets 0x00020015, while one who adds 0x0002 is
    // refused outright rather than given less. Bits outside kManagerAll were dropped just before
    // and cause no error.
    if ((access & allowed) != access) return kErrAccessDenied;
    reply.handle = h.InsertNew(*c.process, std::make_shared<ScmHandle>(true, u""), access);
    return 0;
}

// Follows the same steps as OpenManager with the service rights. A user's generic read becomes
// 0x0002018D, while a request for start (0x10) fails, as that bit is not in the user's set.
uint32_t ServiceAccess(const Process& process, uint32_t access, uint32_t* granted) {
    uint32_t allowed = IsAdministrator(process) ? kServiceAll : kServiceUser;
    if (access & kMaximumAllowed) access = allowed;
    if (access & kGenericAll) access |= kServiceAll;
    if (access & kGenericRead) access |= kServiceUser;
    access &= kServiceAll;
    if ((access & allowed) != access) return kErrAccessDenied;
    *granted = access;
    return 0;
}

// The name becomes the last part of a registry path in KeyPath, where a backslash would reach into
// a deeper key. Lengths of 1 to 256 units pass.
bool ValidName(const std::u16string& name) {
    if (name.empty() || name.size() > 256) return false;
    for (char16_t ch : name)
        if (ch == u'\\' || ch == u'/' || ch < 0x20) return false;
    return true;
}

// Writes the service to the registry and returns a handle. Nothing is started, and no Runtime is
// made until the service is first opened or used.
uint32_t CreateService(Host::Impl& h, Caller& c, const wire::ScmCreate& request, wire::Handle& reply) {
    std::shared_ptr<ScmHandle> manager;
    uint32_t err = GetHandle(h, c, request.manager, true, kManagerCreateService, &manager);
    const std::u16string &name = request.name, &display = request.display;
    uint32_t access = request.access, type = request.type, start = request.start, errorControl = request.errorControl;
    const std::u16string &path = request.path, &dependencies = request.dependencies, &account = request.account;
    if (err) return err;
    if (path.empty() || type != kWin32OwnProcess || start > kStartDisabled) return kErrInvalidParameter;
    if (!ValidName(name)) return kErrInvalidName;
    uint32_t granted = 0;
    // Checked before the database is touched, so a refused access mask leaves no half-installed
    // service behind.
    if ((err = ServiceAccess(*c.process, access, &granted))) return err;
    {
        // Held from the existence check to the last value, so two requests for one name cannot
        // both find it free, and StartService cannot read a key that is partly written.
        std::lock_guard<std::mutex> g(DatabaseLock());
        reg::KeyRef key;
        if (NT_SUCCESS(reg::OpenKey(nullptr, KeyPath(name), &key))) return kErrServiceExists;
        bool created = false;
        if (!NT_SUCCESS(reg::CreateKey(nullptr, KeyPath(name), false, &key, &created))) return kErrAccessDenied;
        SetDword(key, u"Type", type);
        SetDword(key, u"Start", start);
        SetDword(key, u"ErrorControl", errorControl);
        SetText(key, u"ImagePath", 2 /*REG_EXPAND_SZ*/, path);
        SetText(key, u"DisplayName", 1, display.empty() ? name : display);
        SetText(key, u"ObjectName", 1, account.empty() ? u"LocalSystem" : account);
        if (!dependencies.empty()) {
            std::u16string multi = dependencies;
            // The list arrives with its names already separated by NULs. This adds the final one
            // that closes a multi-string.
            multi.push_back(u'\0');
            reg::SetValue(key, u"DependOnService", 7 /*REG_MULTI_SZ*/, multi.data(), multi.size() * 2);
        }
    }
    // The key keeps the name as the client spelled it, while the handle carries the upper-case
    // form under which the Runtime is found.
    reply.handle = h.InsertNew(*c.process, std::make_shared<ScmHandle>(false, Upper(name)), granted);
    return 0;
}

uint32_t OpenService(Host::Impl& h, Caller& c, const wire::ScmOpenService& request, wire::Handle& reply) {
    std::shared_ptr<ScmHandle> manager;
    uint32_t err = GetHandle(h, c, request.manager, true, 0, &manager);
    const std::u16string& name = request.name;
    uint32_t access = request.access;
    if (err) return err;
    if (!ValidName(name)) return kErrInvalidName;
    {
        std::lock_guard<std::mutex> g(DatabaseLock());
        reg::KeyRef key;
        if (!NT_SUCCESS(reg::OpenKey(nullptr, KeyPath(name), &key))) return kErrDoesNotExist;
    }
    auto runtime = RuntimeOf(Upper(name));
    {
        std::lock_guard<std::mutex> g(DispatcherLock());
        // A service deleted while still running keeps its key until its process ends, so finding
        // the key is not enough: the mark must be checked as well.
        if (runtime->markedForDelete) return kErrMarkedForDelete;
    }
    uint32_t granted = 0;
    if ((err = ServiceAccess(*c.process, access, &granted))) return err;
    reply.handle = h.InsertNew(*c.process, std::make_shared<ScmHandle>(false, Upper(name)), granted);
    return 0;
}

// Dependencies the machine provides itself: always running.
bool BuiltInService(const std::u16string& upperName) { return upperName == u"RPCSS"; }

// Called with the database lock held. It starts nothing itself: each dependency must already be in
// the running state, and one that is still starting fails the request. A service without the value
// has no dependencies.
uint32_t CheckDependencies(const reg::KeyRef& key) {
    reg::Value value;
    if (!NT_SUCCESS(reg::QueryValue(key, u"DependOnService", &value))) return 0;
    std::u16string multi(value.data.size() / 2, u'\0');
    memcpy(multi.data(), value.data.data(), multi.size() * 2);
    size_t at = 0;
    // For RPCSS, NUL, FOO, NUL, NUL the first name ends at 5 and the next begins at 6; FOO ends at
    // 9, and the NUL at 10 stops the loop. A list without a final NUL stops at its size.
    while (at < multi.size() && multi[at]) {
        size_t end = multi.find(u'\0', at);
        if (end == std::u16string::npos) end = multi.size();
        std::u16string dependency = Upper(multi.substr(at, end - at));
        at = end + 1;
        if (BuiltInService(dependency)) continue;
        std::lock_guard<std::mutex> g(DispatcherLock());
        // Uses find rather than the map's index operator, so asking about an unknown service does
        // not create an empty record for it.
        auto it = Runtimes().find(dependency);
        if (it == Runtimes().end() || it->second->status.state != kRunning) return kErrDependencyFail;
    }
    return 0;
}

// Checks the database, queues the start message, spawns the program, hands its pid to a reaper
// thread and waits for the dispatcher. The program's side runs through AttachServiceProcess,
// ConnectDispatcher and NextMessage, which takes the message queued here.
uint32_t StartService(Host::Impl& h, Caller& c, const wire::ScmStart& request) {
    std::shared_ptr<ScmHandle> service;
    uint32_t err = GetHandle(h, c, request.service, false, kServiceStart, &service);
    if (err) return err;
    if (request.arguments.size() > kMaxArguments) return kErrInvalidParameter;
    std::vector<std::u16string> arguments = request.arguments;
    std::u16string image;
    {
        std::lock_guard<std::mutex> g(DatabaseLock());
        reg::KeyRef key;
        if (!NT_SUCCESS(reg::OpenKey(nullptr, KeyPath(service->name), &key))) return kErrDoesNotExist;
        // A missing start type counts as 3, which does not block the start.
        if (DwordValue(key, u"Start", 3) == kStartDisabled) return kErrServiceDisabled;
        if ((err = CheckDependencies(key))) return err;
        image = TextValue(key, u"ImagePath");
    }
    auto runtime = RuntimeOf(service->name);
    {
        std::lock_guard<std::mutex> g(DispatcherLock());
        if (runtime->markedForDelete) return kErrMarkedForDelete;
        // Claims the service under the lock: the first caller moves it to start-pending, and a
        // second one arriving meanwhile fails here. A service that is still stopping is refused as
        // well.
        if (runtime->status.state != kStopped) return kErrAlreadyRunning;
        runtime->status = Status();
        runtime->status.state = kStartPending;
        // A program that reported itself stopped may not have been reaped yet:
        // what it left must not stand in the way of the new one's hello.
        runtime->processId = 0;
        runtime->dispatcherConnected = false;
        // Drops an end message left by the previous run, which the new dispatcher would otherwise
        // take first and quit.
        runtime->toDispatcher.clear();
        runtime->watchers.Wake();
        // The service name goes in front of the client's arguments. The limit of 64 was checked
        // before this, so the message can hold 65 strings.
        arguments.insert(arguments.begin(), runtime->name);
        runtime->toDispatcher.push_back({MessageKind::Start, 0, arguments});
    }
    pid_t pid;
    {
        // Spawned under the lock: the program's hello, which looks for its
        // pid, cannot come before the pid is recorded.
        std::lock_guard<std::mutex> g(DispatcherLock());
        pid = Spawn(h.stateDir, image);
        if (pid < 0) {
            MarkStopped(*runtime, kErrFileNotFound);
            return kErrFileNotFound;
        }
        runtime->unixPid = pid;
    }
    {
        std::lock_guard<std::mutex> g(ReapersLock());
        // The thread gets the pid by value to tell its own process from a later one of the same
        // service.
        Reapers().emplace_back(Reap, runtime, pid);
    }
    // As the Windows manager does: the start answers once the program's
    // dispatcher has taken the start, or fails when it never comes.
    err = WaitUntil(
        c, runtime->watchers,
        [runtime, pid] {
            // An empty queue alone is not enough; the dispatcher must have connected too. The pid
            // test ends the wait early when the program dies first, since the reaper then clears
            // unixPid.
            return runtime->unixPid != pid || (runtime->dispatcherConnected && runtime->toDispatcher.empty());
        },
        nullptr, kStartBoundMs, kErrRequestTimeout);
    // The kill does not change the record here. The reaper sees the process end and marks the
    // service stopped, which makes a new start possible.
    if (err == kErrRequestTimeout) ::kill(pid, SIGKILL);
    if (err) return err;
    std::lock_guard<std::mutex> g(DispatcherLock());
    // The wait also succeeds when the process has died, so the pid is compared once more to tell a
    // taken start from an aborted one.
    return runtime->unixPid == pid ? 0 : kErrProcessAborted;
}

// Returns the right a control needs, or 0 for a control that cannot be sent, which ControlService
// reports as an invalid parameter. User-defined controls run from 128 to 255, so 127 gives 0.
uint32_t ControlAccess(uint32_t control) {
    if (control == kControlStop) return kServiceStop;
    if (control == kControlPause || control == kControlContinue) return kServicePauseContinue;
    if (control == kControlInterrogate) return kServiceInterrogate;
    if (control >= 128 && control <= 255) return kServiceUserControl;
    return 0;
}

uint32_t ControlService(Host::Impl& h, Caller& c, const wire::ScmControl& request, wire::ServiceStatus& reply) {
    uint64_t handle = request.service;
    uint32_t control = request.control;
    uint32_t access = ControlAccess(control);
    std::shared_ptr<ScmHandle> service;
    // On failure service stays null, and so does runtime. The code below relies on err being set
    // whenever runtime is null.
    uint32_t err = access ? GetHandle(h, c, handle, false, access, &service) : kErrInvalidParameter;
    std::shared_ptr<Runtime> runtime = service ? RuntimeOf(service->name) : nullptr;
    uint64_t sequence = 0;
    if (!err) {
        std::lock_guard<std::mutex> g(DispatcherLock());
        const Status& status = runtime->status;
        // The order decides the error: a stopped service is reported as not active, one in
        // transition or without a dispatcher as unable to accept controls, and the accepted mask
        // is looked at last. Interrogate and user controls are not tested against that mask.
        if (status.state == kStopped)
            err = kErrNotActive;
        else if (status.state == kStartPending || status.state == kStopPending || !runtime->dispatcherConnected)
            err = kErrCannotAcceptControl;
        else if ((control == kControlStop && !(status.accepted & kAcceptStop)) ||
                 ((control == kControlPause || control == kControlContinue) &&
                  !(status.accepted & kAcceptPauseContinue)))
            err = kErrInvalidServiceControl;
        if (!err) {
            // The number is drawn in the same locked section that queues the message, so sequence
            // order and queue order agree. If four were sent before, this one is 5 and is answered
            // when controlsDone reaches 5.
            sequence = ++runtime->controlsSent;
            runtime->toDispatcher.push_back({MessageKind::Control, control, {}});
            runtime->watchers.Wake();
        }
    }
    if (!err) {
        err = WaitUntil(
            c, runtime->watchers,
            [runtime, sequence] { return runtime->controlsDone >= sequence || runtime->status.state == kStopped; },
            nullptr, kControlBoundMs, kErrRequestTimeout);
    }
    std::lock_guard<std::mutex> g(DispatcherLock());
    // A service may stop without ever acknowledging the control. The wait then ends through the
    // stopped state and the request succeeds, with no handler result to return.
    if (!err && runtime->controlsDone >= sequence) err = runtime->lastControlResult;
    // The status is returned on failure too, so the client can see which state refused the
    // control.
    reply = runtime ? ToWire(runtime->status, runtime->processId) : ToWire(Status(), 0);
    return err;
}

uint32_t QueryStatus(Host::Impl& h, Caller& c, const wire::ScmQuery& request, wire::ServiceStatus& reply) {
    std::shared_ptr<ScmHandle> service;
    uint32_t err = GetHandle(h, c, request.service, false, kServiceQueryStatus, &service);
    if (err) {
        reply = ToWire(Status(), 0);
        return err;
    }
    auto runtime = RuntimeOf(service->name);
    std::lock_guard<std::mutex> g(DispatcherLock());
    reply = ToWire(runtime->status, runtime->processId);
    return 0;
}

uint32_t WaitStatus(Host::Impl& h, Caller& c, const wire::ScmWaitStatus& request, wire::ServiceStatus& reply) {
    std::shared_ptr<ScmHandle> service;
    uint32_t err = GetHandle(h, c, request.service, false, kServiceQueryStatus, &service);
    uint32_t mask = request.stateMask;
    uint64_t cancelHandle = request.cancelEvent;
    std::shared_ptr<Waitable> cancel;
    // A cancel handle of zero means that nothing but a matching state, or the caller's own end, is
    // meant to break the wait.
    if (!err && cancelHandle) {
        HandleEntry e;
        err = h.Resolve(*c.process, cancelHandle, ObjectType::Event, kSynchronize, &e);
        if (!err) cancel = std::static_pointer_cast<Waitable>(e.object);
    }
    if (err) {
        reply = ToWire(Status(), 0);
        return err;
    }
    auto runtime = RuntimeOf(service->name);
    err = WaitUntil(
        c, runtime->watchers, [runtime, mask] { return ((1u << (runtime->status.state - 1)) & mask) != 0; }, cancel,
        kInfinite, 0);
    std::lock_guard<std::mutex> g(DispatcherLock());
    // Read after the wait has ended, so the service may have moved on and the reply can show a
    // state outside the mask.
    reply = ToWire(runtime->status, runtime->processId);
    return err;
}

// A stopped service is removed at once. Any other is just marked: it keeps running and can still
// be controlled through open handles, and Reap deletes its key when the process ends.
uint32_t DeleteService(Host::Impl& h, Caller& c, const wire::ScmDelete& request) {
    std::shared_ptr<ScmHandle> service;
    uint32_t err = GetHandle(h, c, request.handle, false, kServiceDelete, &service);
    if (err) return err;
    {
        // Deleted already, through this handle or another.
        std::lock_guard<std::mutex> g(DatabaseLock());
        reg::KeyRef key;
        if (!NT_SUCCESS(reg::OpenKey(nullptr, KeyPath(service->name), &key))) return kErrMarkedForDelete;
    }
    auto runtime = RuntimeOf(service->name);
    bool now;
    {
        std::lock_guard<std::mutex> g(DispatcherLock());
        if (runtime->markedForDelete) return kErrMarkedForDelete;
        runtime->markedForDelete = true;
        now = runtime->status.state == kStopped;
        // Removing the record lets a later service of the same name begin with a fresh one,
        // without the mark.
        if (now) Runtimes().erase(runtime->name);
    }
    if (now) DeleteFromDatabase(service->name);
    return 0;
}

// Under the dispatcher lock: the service whose process this is.
std::shared_ptr<Runtime> ServiceOfProcess(const Process& process) {
    for (auto& [name, runtime] : Runtimes())
        if (runtime->processId == process.id && runtime->unixPid) return runtime;
    return nullptr;
}

uint32_t ConnectDispatcher(Caller& c, const wire::ScmDispatcher& request) {
    std::u16string name = Upper(request.name);
    std::lock_guard<std::mutex> g(DispatcherLock());
    auto runtime = ServiceOfProcess(*c.process);
    // The process must be the one spawned for this service, must give that service's name, in any
    // case, and may connect once in each run.
    if (!runtime || runtime->name != name || runtime->dispatcherConnected) return kErrNoController;
    runtime->dispatcherConnected = true;
    runtime->watchers.Wake();
    return 0;
}

// Blocks without a time limit until a message is queued or the process no longer belongs to the
// record.
uint32_t NextMessage(Caller& c, wire::ScmNext::Reply& reply) {
    std::shared_ptr<Runtime> runtime;
    {
        std::lock_guard<std::mutex> g(DispatcherLock());
        runtime = ServiceOfProcess(*c.process);
    }
    if (!runtime) return kErrNoController;
    uint32_t pid = c.process->id;
    uint32_t err = WaitUntil(
        c, runtime->watchers, [runtime, pid] { return !runtime->toDispatcher.empty() || runtime->processId != pid; },
        nullptr, kInfinite, 0);
    // The end message is the default, so a dispatcher whose record has been stopped or passed to
    // another process is told to finish rather than given an error.
    DispatcherMessage message{MessageKind::End, 0, {}};
    if (!err) {
        std::lock_guard<std::mutex> g(DispatcherLock());
        // The lock was not held between the wait and this point, so both conditions are tested
        // again; another thread of the process may have taken the message.
        if (!runtime->toDispatcher.empty() && runtime->processId == pid) {
            message = runtime->toDispatcher.front();
            runtime->toDispatcher.pop_front();
            // Taking a message can empty the queue, which is what StartService is waiting for.
            runtime->watchers.Wake();
        }
    }
    reply.kind = static_cast<uint32_t>(message.kind);
    reply.control = message.control;
    reply.arguments = std::move(message.arguments);
    return err;
}

uint32_t ControlDone(Caller& c, const wire::ScmControlDone& request) {
    uint32_t result = request.result;
    std::lock_guard<std::mutex> g(DispatcherLock());
    auto runtime = ServiceOfProcess(*c.process);
    // An answer must match a control that was sent. With 2 sent and 2 done, a further answer is
    // refused, so controlsDone never gets ahead because of it.
    if (!runtime || runtime->controlsDone >= runtime->controlsSent) return kErrInvalidParameter;
    runtime->controlsDone++;
    runtime->lastControlResult = result;
    runtime->watchers.Wake();
    return 0;
}

uint32_t SetStatus(Caller& c, const wire::ScmSetStatus& request) {
    Status status;
    status.type = request.type;
    status.state = request.state;
    status.accepted = request.accepted;
    status.win32Exit = request.win32Exit;
    status.serviceExit = request.serviceExit;
    status.checkPoint = request.checkPoint;
    status.waitHint = request.waitHint;
    if (status.state < kStopped || status.state > kPaused || status.type != kWin32OwnProcess) return kErrInvalidData;
    std::lock_guard<std::mutex> g(DispatcherLock());
    auto runtime = ServiceOfProcess(*c.process);
    if (!runtime) return kErrInvalidHandle;
    // Replaces the whole status, so fields from the earlier report do not linger. Transitions are
    // not checked: any state in range may follow any other.
    runtime->status = status;
    // Lets a dispatcher blocked in NextMessage return and end its loop. Messages queued earlier
    // are still delivered first.
    if (status.state == kStopped) runtime->toDispatcher.push_back({MessageKind::End, 0, {}});
    runtime->watchers.Wake();
    return 0;
}

}  // namespace

// Links a connecting process to the service spawned with its Unix pid. A process that matches no
// waiting service is left unchanged.
void AttachServiceProcess(Host::Impl&, Process& process, uint32_t unixPid) {
    std::lock_guard<std::mutex> g(DispatcherLock());
    for (auto& [name, runtime] : Runtimes()) {
        // The zero test lets one host process claim each run; a second hello with the same pid
        // finds the ID already set.
        if (runtime->unixPid == static_cast<pid_t>(unixPid) && runtime->processId == 0) {
            runtime->processId = process.id;
            process.system = true;
            return;
        }
    }
}

// The order matters: killing the processes first lets the reapers' waitpid calls return, so the
// joins can finish, and the records are cleared when no reaper is left to use them.
void EndServiceProcesses() {
    {
        std::lock_guard<std::mutex> g(DispatcherLock());
        for (auto& [name, runtime] : Runtimes())
            if (runtime->unixPid > 0) ::kill(runtime->unixPid, SIGKILL);
    }
    std::vector<std::thread> reapers;
    {
        std::lock_guard<std::mutex> g(ReapersLock());
        // Swapped out so that the joins run without a lock. Reap takes the dispatcher lock to
        // finish, so joining with that lock held would never end.
        reapers.swap(Reapers());
    }
    for (auto& t : reapers) t.join();
    std::lock_guard<std::mutex> g(DispatcherLock());
    Runtimes().clear();
}

uint32_t Handle(Host::Impl& host, Caller& caller, const wire::ScmOpen& request, wire::Handle& reply) {
    return OpenManager(host, caller, request, reply);
}

uint32_t Handle(Host::Impl& host, Caller& caller, const wire::ScmCreate& request, wire::Handle& reply) {
    return CreateService(host, caller, request, reply);
}

uint32_t Handle(Host::Impl& host, Caller& caller, const wire::ScmOpenService& request, wire::Handle& reply) {
    return OpenService(host, caller, request, reply);
}

uint32_t Handle(Host::Impl& host, Caller& caller, const wire::ScmStart& request, wire::Nothing&) {
    return StartService(host, caller, request);
}

uint32_t Handle(Host::Impl& host, Caller& caller, const wire::ScmControl& request, wire::ServiceStatus& reply) {
    return ControlService(host, caller, request, reply);
}

uint32_t Handle(Host::Impl& host, Caller& caller, const wire::ScmQuery& request, wire::ServiceStatus& reply) {
    return QueryStatus(host, caller, request, reply);
}

uint32_t Handle(Host::Impl& host, Caller& caller, const wire::ScmWaitStatus& request, wire::ServiceStatus& reply) {
    return WaitStatus(host, caller, request, reply);
}

uint32_t Handle(Host::Impl& host, Caller& caller, const wire::ScmDelete& request, wire::Nothing&) {
    return DeleteService(host, caller, request);
}

// The dispatcher's requests carry no service handle. The service is found from the calling
// process, which must have been attached first.
uint32_t Handle(Host::Impl&, Caller& caller, const wire::ScmDispatcher& request, wire::Nothing&) {
    return ConnectDispatcher(caller, request);
}

uint32_t Handle(Host::Impl&, Caller& caller, const wire::ScmNext&, wire::ScmNext::Reply& reply) {
    return NextMessage(caller, reply);
}

// Sent by the service's process after it has handled a control. It names no control, so answers
// are matched to controls by count.
uint32_t Handle(Host::Impl&, Caller& caller, const wire::ScmControlDone& request, wire::Nothing&) {
    return ControlDone(caller, request);
}

uint32_t Handle(Host::Impl&, Caller& caller, const wire::ScmSetStatus& request, wire::Nothing&) {
    return SetStatus(caller, request);
}

}  // namespace qtr5host
