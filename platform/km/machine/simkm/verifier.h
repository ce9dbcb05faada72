// The verifier: checks the rules Driver Verifier checks and stops the machine
// with a bug check whose message names the rule, e.g.
//   *** STOP 0x000000C4 DRIVER_VERIFIER_DETECTED_VIOLATION [WAIT_AT_DISPATCH_LEVEL]: ...
// The message goes to standard error and the debug log, then the process aborts,
// so tests prove a rule with a death test.
#pragma once

#include <simkm/machineonly.h>

#include <wdm.h>

namespace simkm::verifier {

// Rule names, as they appear in the bug-check message.
inline constexpr const char* WaitAtDispatchLevel = "WAIT_AT_DISPATCH_LEVEL";
inline constexpr const char* PagedCodeAtRaisedIrql = "PAGED_CODE_AT_RAISED_IRQL";
inline constexpr const char* PagedPoolAtDispatchLevel = "PAGED_POOL_AT_DISPATCH_LEVEL";
inline constexpr const char* IrqlNotGreaterOrEqual = "IRQL_NOT_GREATER_OR_EQUAL";
inline constexpr const char* IrqlTooHigh = "IRQL_NOT_LESS_OR_EQUAL";
inline constexpr const char* SpinLockNotOwned = "SPIN_LOCK_NOT_OWNED";
inline constexpr const char* SpinLockAlreadyOwned = "SPIN_LOCK_ALREADY_OWNED";
inline constexpr const char* MutexNotOwned = "MUTEX_NOT_OWNED";
inline constexpr const char* SemaphoreLimitExceeded = "SEMAPHORE_LIMIT_EXCEEDED";
inline constexpr const char* IrpCompletedTwice = "MULTIPLE_IRP_COMPLETE_REQUESTS";
inline constexpr const char* PendingWithoutMark = "PENDING_RETURNED_WITHOUT_MARK";
inline constexpr const char* IrpStackExhausted = "NO_MORE_IRP_STACK_LOCATIONS";
inline constexpr const char* IrpFreedInUse = "IRP_FREED_WHILE_IN_USE";
inline constexpr const char* OrphanIrpCompleted = "IRP_COMPLETED_WITHOUT_OWNER";
inline constexpr const char* SpinLockHeldInCallDown = "SPIN_LOCK_HELD_ACROSS_CALL_DOWN";
inline constexpr const char* PoolLeakAtTeardown = "POOL_LEAK_AT_TEARDOWN";
inline constexpr const char* BadPoolCaller = "BAD_POOL_CALLER";
inline constexpr const char* PoolCorruption = "POOL_CORRUPTION";
inline constexpr const char* PoolFreedWithQueuedDpc = "POOL_FREED_WITH_QUEUED_DPC";
inline constexpr const char* PoolFreedWithActiveTimer = "POOL_FREED_WITH_ACTIVE_TIMER";
inline constexpr const char* ThreadExitHoldingLock = "THREAD_EXIT_HOLDING_LOCK";
inline constexpr const char* DeviceNotDeleted = "DEVICE_NOT_DELETED_AT_UNLOAD";
inline constexpr const char* AssertionFailed = "ASSERTION_FAILED";
inline constexpr const char* KernelNotBooted = "KERNEL_NOT_BOOTED";

// Stops the machine: prints the bug check and aborts the process.
[[noreturn]] void Stop(const char* rule, const char* format, ...);

// Spin locks the current thread holds; the USB stack stops with
// SPIN_LOCK_HELD_ACROSS_CALL_DOWN when a request arrives while this is not 0.
ULONG HeldSpinLocks();

}  // namespace simkm::verifier
