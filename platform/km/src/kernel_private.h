// Private declarations shared by the simulated kernel's own files and the other
// machine components in platform/km (registry, PnP manager, device interfaces,
// the user-mode bridge). Not for package code.
#pragma once

#include <simkm/machine.h>
#include <simkm/verifier.h>
#include <wdm.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

// Object type codes kept in the Type field of I/O objects.
#define IO_TYPE_DEVICE 3
#define IO_TYPE_DRIVER 4
#define IO_TYPE_FILE 5
#define IO_TYPE_IRP 6
#define IO_TYPE_DEVICE_OBJECT_EXTENSION 13

#define DPC_NORMAL_OBJECT 0x13
#define DPC_THREADED_OBJECT 0x18

// IRP allocation flags. IRP_KERNEL_PACKET marks an IRP from IoAllocateIrp, which
// carries the machine's private record in front of it.
#define IRP_QUOTA_CHARGED 0x01
#define IRP_ALLOCATED_FIXED_SIZE 0x04
#define IRP_KERNEL_PACKET 0x80

// ---------------------------------------------------------------------------
// Objects
// ---------------------------------------------------------------------------
struct _OBJECT_TYPE {
    const char* Name;
    // Runs when the last reference goes, before the memory is released.
    void (*DeleteProcedure)(PVOID object);
    // Runs after a handle to the object was closed, with the handles still open.
    void (*CloseProcedure)(PVOID object, ULONG remainingHandles);
};

namespace simkm::kernel {

extern _OBJECT_TYPE ThreadObjectType;
extern _OBJECT_TYPE ProcessObjectType;
extern _OBJECT_TYPE EventObjectType;
extern _OBJECT_TYPE FileObjectType;
extern _OBJECT_TYPE DeviceObjectType;
extern _OBJECT_TYPE DriverObjectType;

// A zeroed object body with one reference; from pool under poolTag (so fault
// injection reaches it) or, with poolTag 0, from the host heap. NULL when pool fails.
PVOID CreateObject(POBJECT_TYPE type, SIZE_T bodySize, ULONG poolTag);
bool IsObject(PVOID object);
POBJECT_TYPE TypeOfObject(PVOID object);
LONG_PTR PointerCount(PVOID object);
// A kernel handle for the object; the handle holds its own reference.
NTSTATUS CreateHandle(PVOID object, PHANDLE handle);
// The object a handle names, without a new reference (NULL when not a handle).
PVOID ObjectOfHandle(HANDLE handle);
void CloseAllHandles();

// ---------------------------------------------------------------------------
// Threads and IRQL
// ---------------------------------------------------------------------------
// Per-thread state the hot paths read without adopting the thread.
struct ThreadState {
    KIRQL irql;
    ULONG spinLocks;   // spin locks held
    PKTHREAD thread;   // NULL until the thread first needs a KTHREAD
    ULONG processor;   // DPC threads: their processor
    bool dpcThread;
    ULONG ordinal;     // 1-based creation order of threads that asked for a processor number
};
extern thread_local ThreadState tls;

// The current thread's KTHREAD, adopting the OS thread on first use.
PKTHREAD CurrentThread();

}  // namespace simkm::kernel

struct _KTHREAD {
    DISPATCHER_HEADER Header;  // ThreadObject, signalled when the thread ends
    ULONG Id;
    BOOLEAN System;
    KPRIORITY Priority;
    LONG CriticalRegion;
    LIST_ENTRY MutantList;  // mutexes the thread owns
    PKSTART_ROUTINE StartRoutine;
    PVOID StartContext;
    NTSTATUS ExitStatus;
    // Wait state, guarded by the dispatcher lock.
    std::condition_variable WakeUp;
    PKWAIT_BLOCK WaitBlocks;
    ULONG WaitCount;
    bool Waiting;
    NTSTATUS WaitStatus;
};

struct _KPROCESS {
    DISPATCHER_HEADER Header;
    ULONG Id;
};

namespace simkm::kernel {

// ---------------------------------------------------------------------------
// Dispatcher
// ---------------------------------------------------------------------------
std::mutex& DispatcherLock();
// With the dispatcher lock held: satisfies the waits a signalled object allows.
void WaitTest(PDISPATCHER_HEADER object);
// Waits on plain dispatcher objects; used by the public waits.
NTSTATUS WaitObjects(ULONG count, PVOID* objects, WAIT_TYPE type, PLARGE_INTEGER timeout, PKWAIT_BLOCK blocks);
// The thread ended: signals its object; abandon gives up its mutexes (for
// adopted threads, whose end is not a verifier stop).
void ThreadEnded(PKTHREAD thread, bool abandon);

// ---------------------------------------------------------------------------
// Time (100 ns units)
// ---------------------------------------------------------------------------
ULONGLONG PerformanceCounter();
ULONGLONG InterruptTime();
ULONGLONG SystemTime();
void ResetClock();  // at Boot: interrupt time restarts from zero
// The steady-clock moment a Windows time-out (negative relative, positive
// absolute system time) ends.
std::chrono::steady_clock::time_point DeadlineOf(LONGLONG timeout);
// Absolute interrupt time of a timer's due time.
ULONGLONG DueInterruptTime(LONGLONG dueTime);

// ---------------------------------------------------------------------------
// Machine services
// ---------------------------------------------------------------------------
// Stops with KERNEL_NOT_BOOTED when the machine is not running.
void RequireBooted(const char* function);
// Stops when the current IRQL is above max.
void RequireIrqlAtMost(KIRQL max, const char* function);
// Stops with a bug-check code and name of its own (rule may be NULL).
[[noreturn]] void BugCheck(ULONG code, const char* rule, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Starts an OS thread for the kernel with a system KTHREAD; Shutdown joins it.
// internal marks the machine's own threads (DPC, timer, workers), stopped last.
NTSTATUS StartSystemThread(PKTHREAD thread, bool internal);
PKTHREAD NewSystemThreadObject(PKSTART_ROUTINE routine, PVOID context);
void JoinSystemThreads(bool internal);

void StartDpcThreads(unsigned processors, DpcTarget target);
void StopDpcThreads();
void StartTimerThread();
void StopTimerThread();
void StartWorkerThreads(unsigned count);
void DrainWorkItems();
void StopWorkerThreads();

// Stops when memory about to be freed holds a queued DPC or an active timer.
void CheckFreedRange(const void* start, SIZE_T size);
void CheckTimersInRange(const void* start, SIZE_T size);
void CheckDpcsInRange(const void* start, SIZE_T size);

// Pool that the kernel takes for itself.
void ResetPoolForBoot();
// Under AddressSanitizer, memory a driver must not touch until it is unpoisoned
// (no effect in other builds).
void PoisonPoolRange(const void* start, SIZE_T size);
void UnpoisonPoolRange(const void* start, SIZE_T size);

// Spin locks without IRQL change or verifier accounting (interlocked lists, lookaside).
void AcquireRawSpinLock(PKSPIN_LOCK lock);
void ReleaseRawSpinLock(PKSPIN_LOCK lock);

// ---------------------------------------------------------------------------
// I/O manager
// ---------------------------------------------------------------------------
void ResetDeviceNames();
// The named device (referenced), or NULL; names compare without regard to case.
PDEVICE_OBJECT ReferenceDeviceByName(PCUNICODE_STRING name);
// The device this one is attached on top of, or NULL.
PDEVICE_OBJECT LowerDevice(PDEVICE_OBJECT device);
const char* DriverShortName(PDRIVER_OBJECT driver);

}  // namespace simkm::kernel

// The machine's own record of a device, behind DEVICE_OBJECT.DeviceObjectExtension.
struct _DEVOBJ_EXTENSION {
    CSHORT Type;
    USHORT Size;
    PDEVICE_OBJECT DeviceObject;
    PDEVICE_OBJECT AttachedTo;  // the device below, NULL at the bottom of a stack
    void* pnpNode;              // the PnP manager's node for the device
    BOOLEAN Deleted;
    UNICODE_STRING DeviceName;  // empty for an unnamed device
};
typedef struct _DEVOBJ_EXTENSION DEVOBJ_EXTENSION, *PDEVOBJ_EXTENSION;

namespace simkm::kernel {
inline void*& PnpNode(PDEVICE_OBJECT device) { return device->DeviceObjectExtension->pnpNode; }
}  // namespace simkm::kernel

namespace simkm::kernel {

// ---------------------------------------------------------------------------
// PnP manager (pnpmanager*.cpp)
// ---------------------------------------------------------------------------
// Boot starts its worker thread; Shutdown stops it first, dropping what is queued.
void StartPnpManager();
void StopPnpManager();
// The user-request path opens a file on a PDO's stack: allowed (counted until
// ReleaseDeviceFile) or refused with the status the open answers. A device the
// PnP manager does not manage is always allowed.
NTSTATUS AcquireDeviceFile(PDEVICE_OBJECT pdo);
// The file's IRP_MJ_CLOSE has finished, or its create failed.
void ReleaseDeviceFile(PDEVICE_OBJECT pdo);

}  // namespace simkm::kernel
