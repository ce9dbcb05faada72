// Boot and shutdown of the simulated machine: the DPC threads, the timer
// thread and the system worker threads, and the reset of the kernel's state.
#include <simkm/debuglog.h>
#include <simkm/pool.h>

#include "kernel_private.h"

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

using namespace simkm::kernel;
using simkm::verifier::Stop;

// Brings the simulated machine up and down under one lock and holds its configuration. Boot
// settles the processor count, resets the clock and pool, and only then starts the threads;
// Shutdown drains and stops them before it clears what they could still use. The atomic booted
// flag lets RequireBooted and IsBooted answer without the lock. RunOnSystemThread runs a function
// on a new system thread and waits for it to end.
CCHAR KeNumberProcessors = 1;

namespace {

constexpr unsigned kMaxProcessors = 64;
constexpr unsigned kMinWorkers = 2;

struct Machine {
    std::mutex lock;  // serialises Boot and Shutdown
    std::atomic<bool> booted{false};
    simkm::MachineConfig config;
};

Machine& TheMachine() {
    // Allocated once and not deleted, so a thread still running at process exit does not meet a
    // destroyed mutex.
    static Machine* machine = new Machine;
    return *machine;
}

struct SystemThreadCall {
    void (*fn)(PVOID);
    PVOID context;
};

VOID CallOnSystemThread(PVOID context) {
    auto* call = static_cast<SystemThreadCall*>(context);
    call->fn(call->context);
}

}  // namespace

namespace simkm::kernel {

void RequireBooted(const char* function) {
    if (!TheMachine().booted.load())
        Stop(verifier::KernelNotBooted, "%s needs the machine's threads; call simkm::Boot first", function);
}

}  // namespace simkm::kernel

namespace simkm {

void Boot(const MachineConfig& config) {
    Machine& m = TheMachine();
    std::lock_guard<std::mutex> guard(m.lock);
    if (m.booted.load()) Stop(verifier::AssertionFailed, "Boot of a machine that is already running");
    RequireIrqlAtMost(PASSIVE_LEVEL, "Boot");
    m.config = config;
    const char* raised = getenv("QTR5_RAISED_THREADS");
    // The variable can only switch the option on; other values leave the caller's setting alone.
    if (raised != nullptr && std::string(raised) == "1") m.config.raisedThreads = true;
    unsigned processors = config.processors == 0 ? 1 : config.processors;
    // The count is held within 1 to 64: 0 becomes 1 and 100 becomes 64. Config() reports the
    // adjusted number.
    if (processors > kMaxProcessors) processors = kMaxProcessors;
    m.config.processors = processors;
    KeNumberProcessors = static_cast<CCHAR>(processors);
    ResetClock();
    ResetPoolForBoot();
    debuglog::SetEcho(config.echoDebugLog);
    // Raised before the threads start, so code that they or the start functions run passes
    // RequireBooted.
    m.booted.store(true);
    StartDpcThreads(processors, config.dpcTarget);
    StartTimerThread();
    // One processor still gets two workers; eight get eight.
    StartWorkerThreads(processors > kMinWorkers ? processors : kMinWorkers);
    StartPnpManager();
}

void Shutdown() {
    Machine& m = TheMachine();
    std::lock_guard<std::mutex> guard(m.lock);
    if (!m.booted.load()) return;
    RequireIrqlAtMost(PASSIVE_LEVEL, "Shutdown");
    StopPnpManager();
    DrainWorkItems();
    KeFlushQueuedDpcs();
    JoinSystemThreads(false);
    StopTimerThread();
    // Drained again while the workers still run, for items queued since the first drain.
    DrainWorkItems();
    StopWorkerThreads();
    StopDpcThreads();
    JoinSystemThreads(true);
    CloseAllHandles();
    ResetDeviceNames();
    pool::ClearFaults();
    m.booted.store(false);
}

bool IsBooted() { return TheMachine().booted.load(); }

const MachineConfig& Config() { return TheMachine().config; }

void RaiseMachineThread() {
    if (!TheMachine().config.raisedThreads) return;
    // Refused without the right to raise: the thread keeps its priority.
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), -10);
}

void RunOnSystemThread(void (*fn)(PVOID), PVOID context) {
    // Lives on this stack frame, so the function must not return before the thread has finished
    // with it; the wait below ensures that.
    SystemThreadCall call = {fn, context};
    HANDLE handle;
    NTSTATUS status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, NULL, NULL, NULL, CallOnSystemThread, &call);
    if (!NT_SUCCESS(status)) Stop(verifier::AssertionFailed, "RunOnSystemThread: no thread (0x%08X)", status);
    PVOID thread;
    // Takes its own reference before the handle is closed, so the thread object outlasts the
    // handle until the wait is over.
    ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &thread, NULL);
    ZwClose(handle);
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, NULL);
    ObfDereferenceObject(thread);
}

}  // namespace simkm
