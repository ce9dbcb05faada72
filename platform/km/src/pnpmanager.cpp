// The PnP manager: its worker thread and queue, the driver services, the
// records of reported PDOs, and what the rest of the machine asks of it.
#include "pnpmanager_private.h"
#include <simkm/casefold.h>

#include <simkm/registry.h>

#include <algorithm>

namespace simkm::pnpmgr {

namespace {

// Runs one worker thread that takes queued device operations in order, and keeps the records and
// services that the rest of the machine queries. Reports from a bus and the last close of a
// surprise-removed device become operations through Enqueue, while synchronous requests go through
// RunOnPnpThread, which queues a task and waits for it. They share the Manager's one lock and one
// condition variable, so a change that a waiter tests must be made under the lock and followed by
// notify_all. The lock is not recursive: functions ending in Locked need it held, while Enqueue,
// LogIrp and ForgetRecord take it themselves.
thread_local bool onPnpThread = false;

// Time-outs for waits that only a stuck driver makes long.
constexpr auto kOpenPatience = std::chrono::seconds(60);

VOID WorkerLoop(PVOID) {
    onPnpThread = true;
    Manager& m = M();
    std::unique_lock<std::mutex> g(m.lock);
    for (;;) {
        m.changed.wait(g, [&] { return m.stopping || !m.queue.empty(); });
        // Stopping wins over a filled queue: operations still queued are not run, and
        // StopPnpManager clears them.
        if (m.stopping) break;
        Op op = std::move(m.queue.front());
        m.queue.pop_front();
        m.working = true;
        // The handlers and tasks take the lock themselves, so it must be free while they run. The
        // local op holds a reference, so the record outlives a ForgetRecord made by its own
        // handler.
        g.unlock();
        switch (op.kind) {
        case Op::Kind::Arrive:
            HandleArrival(op.record);
            break;
        case Op::Kind::Missing:
            HandleMissing(op.record);
            break;
        case Op::Kind::FilesClosed:
            HandleFilesClosed(op.record);
            break;
        case Op::Kind::Task:
            op.task();
            break;
        }
        g.lock();
        m.working = false;
        // Lowered after the handler is done, under the same lock as working, so a waiter never
        // sees the count at zero while the operation still runs. Tasks have no record.
        if (op.record) op.record->pendingOps--;
        m.changed.notify_all();
    }
    m.finished = true;
    m.changed.notify_all();
}

// Copies char by char without decoding, which is right for ASCII names.
std::u16string Widen(const std::string& s) { return std::u16string(s.begin(), s.end()); }

}  // namespace

Manager& M() {
    // Never destroyed, so a thread that still runs during process exit finds the lock intact.
    static Manager* m = new Manager;
    return *m;
}

bool OnPnpThread() { return onPnpThread; }

RecordRef RecordOfLocked(PDEVICE_OBJECT pdo) {
    for (auto& r : M().records)
        if (r->pdo == pdo) return r;
    return nullptr;
}

RecordRef RecordOfStack(PDEVICE_OBJECT device) {
    if (!device) return nullptr;
    PDEVICE_OBJECT base = IoGetDeviceAttachmentBaseRef(device);
    // From here the pointer serves as a key to compare with and is not dereferenced, so the
    // reference can go before the lookup.
    ObDereferenceObject(base);
    std::lock_guard<std::mutex> g(M().lock);
    return RecordOfLocked(base);
}

void Enqueue(Op op) {
    Manager& m = M();
    std::lock_guard<std::mutex> g(m.lock);
    // With the manager not running the operation is dropped silently, and pendingOps stays as it
    // was because nothing would lower it again.
    if (!m.running) return;
    if (op.record) op.record->pendingOps++;
    m.queue.push_back(std::move(op));
    m.changed.notify_all();
}

NTSTATUS RunOnPnpThread(const char* what, const std::function<NTSTATUS()>& fn) {
    if (OnPnpThread())
        verifier::Stop(verifier::AssertionFailed, "%s was called on the PnP thread, which would wait for itself", what);
    kernel::RequireBooted(what);
    struct Call {
        bool done = false;
        NTSTATUS status = STATUS_PENDING;
    };
    // Shared with the task, which can stay in the queue after this caller has given up. fn is
    // captured by reference instead: the caller leaves when the task is done or the loop has
    // ended, and the loop never ends in the middle of a task.
    auto call = std::make_shared<Call>();
    Manager& m = M();
    {
        std::lock_guard<std::mutex> g(m.lock);
        if (!m.running) return STATUS_DEVICE_NOT_READY;
        Op op;
        // Kind::Task is the default kind, so the task is all that needs setting. fn runs without
        // the lock, and the waiter is woken by the notify_all that WorkerLoop makes after each
        // operation.
        op.task = [call, &fn, &m] {
            NTSTATUS status = fn();
            std::lock_guard<std::mutex> inner(m.lock);
            call->status = status;
            call->done = true;
        };
        m.queue.push_back(std::move(op));
        m.changed.notify_all();
    }
    std::unique_lock<std::mutex> g(m.lock);
    // Testing finished as well keeps the caller from waiting forever for a task that a stop has
    // left in the queue.
    m.changed.wait(g, [&] { return call->done || m.finished; });
    return call->done ? call->status : STATUS_DEVICE_NOT_READY;
}

void LogIrp(const RecordRef& record, const SentIrp& irp) {
    if (!record) return;
    std::lock_guard<std::mutex> g(M().lock);
    record->log.push_back(irp);
}

void ForgetRecord(const RecordRef& record) {
    Manager& m = M();
    {
        std::lock_guard<std::mutex> g(m.lock);
        auto& v = m.records;
        auto it = std::find(v.begin(), v.end(), record);
        // A record already taken out ends here, so the reference from ReportArrival is dropped
        // once however often this is called.
        if (it == v.end()) return;
        v.erase(it);
        m.changed.notify_all();
    }
    ObDereferenceObject(record->pdo);
}

}  // namespace simkm::pnpmgr

namespace simkm::kernel {

using namespace simkm::pnpmgr;

void StartPnpManager() {
    Manager& m = M();
    {
        // The flags must be set before the thread starts: a stale stopping would end its loop at
        // once, and a stale finished would make RunOnPnpThread give up early.
        std::lock_guard<std::mutex> g(m.lock);
        m.running = true;
        m.stopping = false;
        m.finished = false;
    }
    m.thread = NewSystemThreadObject(WorkerLoop, nullptr);
    StartSystemThread(m.thread, true);
}

// Clears running first so that no new operation gets in, then waits for the operation in hand to
// end before emptying the shared state. Calling it on the PnP thread would wait for itself. A
// second call returns at once.
void StopPnpManager() {
    Manager& m = M();
    std::vector<RecordRef> records;
    {
        std::unique_lock<std::mutex> g(m.lock);
        if (!m.running) return;
        m.running = false;
        m.stopping = true;
        m.changed.notify_all();
        m.changed.wait(g, [&] { return m.finished; });
        m.queue.clear();
        // Swapped out so that the PDO references are dropped after the lock is released.
        records.swap(m.records);
        m.services.clear();
    }
    for (auto& r : records) ObDereferenceObject(r->pdo);
    StopRootBus();
}

// Counts an open against the device, or refuses it. A PDO with no record or no matched service is
// not counted and succeeds at once; ReleaseDeviceFile then finds a zero count and does nothing.
NTSTATUS AcquireDeviceFile(PDEVICE_OBJECT pdo) {
    Manager& m = M();
    std::unique_lock<std::mutex> g(m.lock);
    RecordRef r = RecordOfLocked(pdo);
    if (!r || !r->service) return STATUS_SUCCESS;
    // As Windows does, opens wait while the device is being started or stopped.
    m.changed.wait_for(g, kOpenPatience, [&] { return !(r->state == DeviceState::Arriving || r->busy); });
    if (!r->present || r->state == DeviceState::SurpriseRemoved) return STATUS_DELETE_PENDING;
    if (r->state != DeviceState::Started || r->busy) return STATUS_NO_SUCH_DEVICE;
    r->openFiles++;
    return STATUS_SUCCESS;
}

void ReleaseDeviceFile(PDEVICE_OBJECT pdo) {
    Manager& m = M();
    RecordRef r;
    {
        std::lock_guard<std::mutex> g(m.lock);
        r = RecordOfLocked(pdo);
        if (!r || r->openFiles == 0) return;
        r->openFiles--;
        m.changed.notify_all();
        // With two files open on a surprise-removed device, the first close takes the count to 1
        // and stops here; the second takes it to 0 and queues the removal that was waiting for it.
        if (r->openFiles != 0 || r->state != DeviceState::SurpriseRemoved) return;
    }
    Op op;
    op.kind = Op::Kind::FilesClosed;
    op.record = r;
    Enqueue(std::move(op));
}

}  // namespace simkm::kernel

namespace simkm::devices {

using namespace simkm::pnpmgr;

const char* DeviceStateName(DeviceState state) {
    switch (state) {
    case DeviceState::Arriving:
        return "arriving";
    case DeviceState::NoDriver:
        return "no driver";
    case DeviceState::Started:
        return "started";
    case DeviceState::StartFailed:
        return "start failed";
    case DeviceState::SurpriseRemoved:
        return "surprise removed";
    case DeviceState::Removed:
        return "removed";
    }
    return "?";
}

NTSTATUS RegisterDriverService(const DriverService& service) {
    if (service.name.empty() || !service.entry || service.hardwareIds.empty()) return STATUS_INVALID_PARAMETER;
    for (auto& id : service.hardwareIds)
        if (id.empty()) return STATUS_INVALID_PARAMETER;
    {
        std::lock_guard<std::mutex> g(M().lock);
        for (auto& s : M().services) {
            // Names that differ only in case collide, as they would name the same registry key.
            if (EqualNoCase(Widen(s->registration.name), Widen(service.name))) return STATUS_OBJECT_NAME_COLLISION;
        }
        auto s = std::make_unique<Service>();
        s->registration = service;
        M().services.push_back(std::move(s));
    }
    // The service key, as the installation leaves it: a demand-start kernel driver.
    registry::KeyRef key;
    NTSTATUS st = registry::CreateKey(
        nullptr, u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + Widen(service.name), false, &key,
        nullptr);
    if (!NT_SUCCESS(st)) return STATUS_SUCCESS;  // the driver then finds no key, as on a damaged system
    ULONG type = 1, start = 3;
    registry::SetValue(key, u"Type", REG_DWORD, &type, 4);
    registry::SetValue(key, u"Start", REG_DWORD, &start, 4);
    return STATUS_SUCCESS;
}

// Returns copies made under the lock, so the answer is a snapshot that later operations do not
// change.
std::vector<DeviceStatus> Devices() {
    std::lock_guard<std::mutex> g(M().lock);
    std::vector<DeviceStatus> out;
    for (auto& r : M().records) {
        DeviceStatus s;
        s.pdo = r->pdo;
        s.instanceId = r->instanceId;
        if (r->service) s.service = r->service->registration.name;
        s.state = r->state;
        s.present = r->present;
        s.openFiles = r->openFiles;
        s.startStatus = r->startStatus;
        s.powerState = r->power;
        s.capabilities = r->capabilities;
        out.push_back(s);
    }
    return out;
}

// Leaves *status untouched when the PDO has no record.
bool FindDevice(PDEVICE_OBJECT pdo, DeviceStatus* status) {
    for (auto& s : Devices())
        if (s.pdo == pdo) {
            *status = s;
            return true;
        }
    return false;
}

namespace {
// Compares the name exactly, case included. The pointer is good while the lock is held, since
// StopPnpManager destroys the services.
Service* ServiceNamedLocked(const std::string& name) {
    for (auto& s : M().services)
        if (s->registration.name == name) return s.get();
    return nullptr;
}
}  // namespace

bool DriverLoaded(const std::string& service) { return LoadedDriver(service) != nullptr; }

PDRIVER_OBJECT LoadedDriver(const std::string& service) {
    std::lock_guard<std::mutex> g(M().lock);
    Service* s = ServiceNamedLocked(service);
    return s ? s->driver : nullptr;
}

// Counts attempts, because EnsureLoaded raises the number before it loads; a failed load is in it
// too.
unsigned DriverLoadCount(const std::string& service) {
    std::lock_guard<std::mutex> g(M().lock);
    Service* s = ServiceNamedLocked(service);
    return s ? s->loads : 0;
}

// Idle needs both tests: the worker takes an operation off the queue before handling it, so an
// empty queue alone may hide one in progress. A stopped manager counts as idle.
bool WaitForIdle(std::chrono::milliseconds timeout) {
    Manager& m = M();
    std::unique_lock<std::mutex> g(m.lock);
    return m.changed.wait_for(g, timeout, [&] { return !m.running || (m.queue.empty() && !m.working); });
}

std::vector<SentIrp> IrpLog(PDEVICE_OBJECT pdo) {
    std::lock_guard<std::mutex> g(M().lock);
    RecordRef r = RecordOfLocked(pdo);
    return r ? r->log : std::vector<SentIrp>{};
}

void ReportArrival(PDEVICE_OBJECT pdo, std::function<void()> deletePdo) {
    auto r = std::make_shared<Record>();
    r->pdo = pdo;
    r->instanceId = pnp::InstanceIdOf(pdo);
    r->deletePdo = std::move(deletePdo);
    {
        std::lock_guard<std::mutex> g(M().lock);
        // A PDO that already has a record is ignored, so each PDO has at most one.
        if (!M().running || RecordOfLocked(pdo)) return;
        ObReferenceObject(pdo);
        M().records.push_back(r);
    }
    Op op;
    op.kind = Op::Kind::Arrive;
    op.record = r;
    Enqueue(std::move(op));
}

void ReportMissing(PDEVICE_OBJECT pdo) {
    RecordRef r;
    {
        std::lock_guard<std::mutex> g(M().lock);
        r = RecordOfLocked(pdo);
        if (!r || !r->present) return;
        // Cleared at once rather than by the worker, so that opens fail from now on even if the
        // queue is long. A second report of the same PDO stops at the test above.
        r->present = false;
        M().changed.notify_all();
    }
    Op op;
    op.kind = Op::Kind::Missing;
    op.record = r;
    Enqueue(std::move(op));
}

// Returns true when the PnP manager has removed the device and dropped its record, and false when
// there is no record, the manager has stopped, or no service took the device.
bool WaitUntilDeleted(PDEVICE_OBJECT pdo, std::chrono::milliseconds timeout) {
    Manager& m = M();
    RecordRef r;
    {
        std::unique_lock<std::mutex> g(m.lock);
        r = RecordOfLocked(pdo);
        if (!r || !m.running) return false;
        bool settled = m.changed.wait_for(g, timeout, [&] {
            bool gone = RecordOfLocked(pdo) == nullptr;
            // With no operation pending and no service, nothing on the worker will delete the
            // record, so waiting longer is pointless.
            return gone || !m.running || (r->pendingOps == 0 && !r->service);
        });
        if (RecordOfLocked(pdo) == nullptr) return m.running;
        if (!settled) {
            std::string id(r->instanceId.begin(), r->instanceId.end());
            ULONG files = r->openFiles;
            g.unlock();
            verifier::Stop(verifier::AssertionFailed, "device %s was not removed in time (%s, %u file(s) still open)",
                           id.c_str(), DeviceStateName(r->state), (unsigned)files);
        }
    }
    ForgetRecord(r);  // no driver of ours: the bus deletes it
    return false;
}

}  // namespace simkm::devices
