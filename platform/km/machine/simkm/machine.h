// Control of the simulated machine for tests, tools and the host: boot and
// shutdown of the kernel's threads (one DPC thread per simulated processor, the
// timer thread, system worker threads). Not for package code.
#pragma once

#include <simkm/machineonly.h>

#include <wdm.h>

namespace simkm {

enum class DpcTarget {
    CurrentProcessor,  // as Windows: the processor of the thread that queued it
    RoundRobin,        // spread over all processors, to make races between DPCs visible
};

struct MachineConfig {
    unsigned processors = 4;
    DpcTarget dpcTarget = DpcTarget::RoundRobin;
    bool echoDebugLog = false;  // also write DbgPrint output to standard error
    // The kernel's threads (DPCs, timer, system threads) above ordinary
    // programs, as a Windows machine's DPCs are above its threads: for runs
    // at a unit's real clock on a loaded machine. Set from the environment
    // (QTR5_RAISED_THREADS=1) at boot.
    bool raisedThreads = false;
};

// Boot starts the kernel's threads; Shutdown flushes queued DPCs and work items,
// stops the threads and resets the kernel's state. Both are called at PASSIVE_LEVEL
// from an ordinary thread; a machine can be booted again after Shutdown.
void Boot(const MachineConfig& config = {});
void Shutdown();
bool IsBooted();
const MachineConfig& Config();

// Creates a driver object named "\Driver\<name>", calls its entry with the
// service key path "\Registry\Machine\System\CurrentControlSet\Services\<name>"
// and answers the entry's status. Unload calls DriverUnload, requires every device
// of the driver to be deleted, and stops with POOL_LEAK_AT_TEARDOWN when pool is
// left under any of the given tags (a leak report names each allocation).
NTSTATUS LoadDriver(const char* name, PDRIVER_INITIALIZE entry, PDRIVER_OBJECT* driver,
                    const char* const* poolTags = nullptr, size_t poolTagCount = 0);
VOID UnloadDriver(PDRIVER_OBJECT driver);

// With raisedThreads: the calling thread above ordinary programs (nice -10)
// when the process may raise it; otherwise nothing. For the machine's own
// threads outside the kernel (the USB bus, the host's request threads).
void RaiseMachineThread();

// True while a thread waits on the dispatcher object: for a test that must know
// a thread has blocked before it lets the thread go on.
bool HasWaiters(PVOID object);

// Runs fn on a fresh system thread at PASSIVE_LEVEL and waits for it; fn may
// raise the IRQL, for tests that need a kernel thread.
void RunOnSystemThread(void (*fn)(PVOID), PVOID context);

}  // namespace simkm
