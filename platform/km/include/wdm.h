// The kernel-mode API of the simulated machine, under the names a WDM driver
// uses. The implementation (platform/km/src) checks what Driver Verifier checks
// and stops with a bug check that names the rule broken.
#pragma once

#include <ntdef.h>
#include <string.h>

#ifdef __cplusplus
// Gives a routine an unmangled C name when the includer is compiled as C++. In C it expands to
// nothing, because linkage is C already.
#define WDM_EXTERN_C extern "C"
#else
#define WDM_EXTERN_C
#endif

// ---------------------------------------------------------------------------
// IRQL
// ---------------------------------------------------------------------------
#define PASSIVE_LEVEL 0
// The same level as PASSIVE_LEVEL under a second name. A thread that waits with a non-zero
// time-out has to be below DISPATCH_LEVEL, since no thread switch can happen at or above it.
#define LOW_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2
#define CLOCK_LEVEL 13
#define HIGH_LEVEL 15

KIRQL KeGetCurrentIrql();
// Returns the level that was current before, which the caller keeps for KeLowerIrql. Raising from
// 0 to 2 returns 0, and KeLowerIrql(0) ends the pair. Nested raises are undone in reverse order.
KIRQL KfRaiseIrql(KIRQL NewIrql);
VOID KeLowerIrql(KIRQL NewIrql);
KIRQL KeRaiseIrqlToDpcLevel();
// b is a pointer, and it is written after the raise has taken effect. The variable must therefore
// not lie in pageable memory when a is DISPATCH_LEVEL or higher.
#define KeRaiseIrql(a, b) (*(b) = KfRaiseIrql(a))

// Stops when pageable code runs above APC_LEVEL.
VOID KiCheckPagedCode(const char* function);
// Passes the name of the enclosing function, so it has to stand inside a function body.
// PASSIVE_LEVEL (0) and APC_LEVEL (1) pass; DISPATCH_LEVEL (2) does not, because a page fault
// cannot be resolved there.
#define PAGED_CODE() KiCheckPagedCode(__func__)
// Expands to an empty expression, so a function marked with it gets no IRQL check.
#define PAGED_CODE_LOCKED() ((void)0)

// ---------------------------------------------------------------------------
// Bug checks, assertions and the debugger
// ---------------------------------------------------------------------------
[[noreturn]] VOID KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR P1, ULONG_PTR P2, ULONG_PTR P3, ULONG_PTR P4);
// Both bug check routines are noreturn: nothing after the call runs, and a function that ends in
// one needs no return value there.
[[noreturn]] VOID KeBugCheck(ULONG BugCheckCode);
VOID KiAssertFailed(const char* expression, const char* file, int line);
// The expression is evaluated once on each pass, with no build switch here that drops it. Both
// arms are void, so the macro can stand wherever an expression can. KiAssertFailed is not declared
// noreturn, so the compiler still assumes that the code after the assertion can be reached.
#define ASSERT(e) ((e) ? (void)0 : KiAssertFailed(#e, __FILE__, __LINE__))
#define NT_ASSERT(e) ASSERT(e)
#define ASSERTMSG(m, e) ((e) ? (void)0 : KiAssertFailed(m, __FILE__, __LINE__))

// Kernel debugger output goes to the machine's debug log.
ULONG DbgPrint(PCSTR Format, ...);
ULONG DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...);
VOID DbgBreakPoint();
// The argument is pasted straight after the function name, so it must bring its own parentheses:
// KdPrint(("length %u\n", n)) becomes DbgPrint ("length %u\n", n).
#define KdPrint(x) DbgPrint x
#define KdPrintEx(x) DbgPrintEx x
#define DPFLTR_IHVAUDIO_ID 0x55
#define DPFLTR_IHVDRIVER_ID 0x4D
// Lower numbers are more severe: 0 is an error, 3 is information.
#define DPFLTR_ERROR_LEVEL 0
#define DPFLTR_WARNING_LEVEL 1
#define DPFLTR_TRACE_LEVEL 2
#define DPFLTR_INFO_LEVEL 3

// ---------------------------------------------------------------------------
// Doubly and singly linked lists
// ---------------------------------------------------------------------------
FORCEINLINE VOID InitializeListHead(PLIST_ENTRY ListHead) { ListHead->Flink = ListHead->Blink = ListHead; }
// An empty head points to itself, so a head has to pass through InitializeListHead first. A head
// that was merely zeroed has a NULL Flink, which reads as not empty and leads a walk to address
// zero.
FORCEINLINE BOOLEAN IsListEmpty(const LIST_ENTRY* ListHead) { return ListHead->Flink == ListHead; }
// Joins the two neighbours and needs no list head. The result is TRUE when the list has become
// empty: with one entry left, both neighbours are the head, so Flink equals Blink. The removed
// entry keeps its old links, so removing it again would write into neighbours that may have
// changed or gone.
FORCEINLINE BOOLEAN RemoveEntryList(PLIST_ENTRY Entry) {
    PLIST_ENTRY Flink = Entry->Flink;
    PLIST_ENTRY Blink = Entry->Blink;
    Blink->Flink = Flink;
    Flink->Blink = Blink;
    return Flink == Blink;
}
// On an empty list the entry found is the head itself and the head is returned, not NULL. Check
// IsListEmpty first, or compare the result with the head before using it as an entry.
FORCEINLINE PLIST_ENTRY RemoveHeadList(PLIST_ENTRY ListHead) {
    PLIST_ENTRY Entry = ListHead->Flink;
    PLIST_ENTRY Flink = Entry->Flink;
    ListHead->Flink = Flink;
    Flink->Blink = ListHead;
    return Entry;
}
// Mirror of RemoveHeadList, with the same result on an empty list: the head itself.
FORCEINLINE PLIST_ENTRY RemoveTailList(PLIST_ENTRY ListHead) {
    PLIST_ENTRY Entry = ListHead->Blink;
    PLIST_ENTRY Blink = Entry->Blink;
    ListHead->Blink = Blink;
    Blink->Flink = ListHead;
    return Entry;
}
// Together with RemoveHeadList this makes a first-in, first-out queue. On an empty list Blink is
// the head, so writing Blink->Flink also sets the head's Flink and no special case is needed. None
// of these list routines takes a lock; callers that share a list must hold one of their own.
FORCEINLINE VOID InsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY Entry) {
    PLIST_ENTRY Blink = ListHead->Blink;
    Entry->Flink = ListHead;
    Entry->Blink = Blink;
    Blink->Flink = Entry;
    ListHead->Blink = Entry;
}
// Puts the entry in front, which with RemoveHeadList gives last-in, first-out order. The entry
// must not be in a list already: its links are overwritten, and its old neighbours would go on
// pointing at it.
FORCEINLINE VOID InsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY Entry) {
    PLIST_ENTRY Flink = ListHead->Flink;
    Entry->Flink = Flink;
    Entry->Blink = ListHead;
    Flink->Blink = Entry;
    ListHead->Flink = Entry;
}
// Joins a ring of entries that has no head to the end of a list; ListToAppend is the first entry
// of the ring. With head H and entry A, and a ring of X and Y, the order becomes H, A, X, Y.
// Passing a list head instead would link that head in as if it were an entry.
FORCEINLINE VOID AppendTailList(PLIST_ENTRY ListHead, PLIST_ENTRY ListToAppend) {
    // Saved first, because ListHead->Blink is overwritten below while the old last entry is still
    // needed as the new Blink of ListToAppend.
    PLIST_ENTRY ListEnd = ListHead->Blink;
    ListHead->Blink->Flink = ListToAppend;
    ListHead->Blink = ListToAppend->Blink;
    ListToAppend->Blink->Flink = ListHead;
    ListToAppend->Blink = ListEnd;
}
// Unlike the doubly linked routines this returns NULL when the list is empty, because a singly
// linked list ends in NULL and not at its head. The head is then left as it was.
FORCEINLINE PSINGLE_LIST_ENTRY PopEntryList(PSINGLE_LIST_ENTRY ListHead) {
    PSINGLE_LIST_ENTRY First = ListHead->Next;
    if (First != NULL) ListHead->Next = First->Next;
    return First;
}
// Pushing and popping happen at the same end, so the list is a stack. The two writes are not
// atomic, so concurrent callers need a lock.
FORCEINLINE VOID PushEntryList(PSINGLE_LIST_ENTRY ListHead, PSINGLE_LIST_ENTRY Entry) {
    Entry->Next = ListHead->Next;
    ListHead->Next = Entry;
}

// ---------------------------------------------------------------------------
// Interlocked operations (full barriers, as on x64)
// ---------------------------------------------------------------------------
FORCEINLINE LONG InterlockedIncrement(LONG volatile* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
// Returns the new value, as InterlockedIncrement does. In a reference count the caller that gets 0
// dropped the last reference; reading the count again afterwards could show another thread's
// change.
FORCEINLINE LONG InterlockedDecrement(LONG volatile* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
// Returns the value that was there before. Exchanging a flag with 1 and getting 0 back tells
// exactly one of several callers that it set the flag.
FORCEINLINE LONG InterlockedExchange(LONG volatile* p, LONG v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
// Returns the value before the addition, while InterlockedAdd returns the one after it: with 5
// stored and 3 added, this gives 5 and InterlockedAdd gives 8.
FORCEINLINE LONG InterlockedExchangeAdd(LONG volatile* p, LONG v) { return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST); }
FORCEINLINE LONG InterlockedAdd(LONG volatile* p, LONG v) { return __atomic_add_fetch(p, v, __ATOMIC_SEQ_CST); }
// Stores exchange only if the value equals comparand, and returns the value found in either case.
// The caller knows that the store happened when the result equals the comparand it passed.
FORCEINLINE LONG InterlockedCompareExchange(LONG volatile* p, LONG exchange, LONG comparand) {
    // On failure the builtin writes the value it found into comparand; on success comparand
    // already equals the old value. That is why returning comparand is right both times. The false
    // argument asks for the strong form: a weak one may fail although the values match, and the
    // caller would then take the failure for a success.
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
// The three bit operations return the old value, so a caller can see whether a bit was set before:
// or-ing 0x4 into 0x5 returns 0x5, and bit 2 was already set.
FORCEINLINE LONG InterlockedOr(LONG volatile* p, LONG v) { return __atomic_fetch_or(p, v, __ATOMIC_SEQ_CST); }
FORCEINLINE LONG InterlockedAnd(LONG volatile* p, LONG v) { return __atomic_fetch_and(p, v, __ATOMIC_SEQ_CST); }
FORCEINLINE LONG InterlockedXor(LONG volatile* p, LONG v) { return __atomic_fetch_xor(p, v, __ATOMIC_SEQ_CST); }
// The 64-bit forms keep the return rules of the 32-bit ones: increment and decrement give the new
// value, exchange, exchange-add and compare-exchange the old one.
FORCEINLINE LONG64 InterlockedIncrement64(LONG64 volatile* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
FORCEINLINE LONG64 InterlockedDecrement64(LONG64 volatile* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
FORCEINLINE LONG64 InterlockedExchange64(LONG64 volatile* p, LONG64 v) {
    return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG64 InterlockedExchangeAdd64(LONG64 volatile* p, LONG64 v) {
    return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG64 InterlockedCompareExchange64(LONG64 volatile* p, LONG64 exchange, LONG64 comparand) {
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
// Swaps in v and returns the pointer stored before, so whoever gets a non-NULL pointer back is the
// only one to take it out of the slot.
FORCEINLINE PVOID InterlockedExchangePointer(PVOID volatile* p, PVOID v) {
    return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
}
// Publishes a pointer once: with a NULL comparand the first caller gets NULL back, and a later one
// gets the pointer already stored and has to dispose of its own.
FORCEINLINE PVOID InterlockedCompareExchangePointer(PVOID volatile* p, PVOID exchange, PVOID comparand) {
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
FORCEINLINE LONG ReadNoFence(LONG const volatile* p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }
// Pairs with WriteRelease. If one thread fills a buffer and then does WriteRelease(&ready, 1), a
// thread that reads 1 through ReadAcquire also sees the buffer filled. With the NoFence forms it
// could see the flag before the data.
FORCEINLINE LONG ReadAcquire(LONG const volatile* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
FORCEINLINE VOID WriteRelease(LONG volatile* p, LONG v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }
// The NoFence forms make the single access atomic and give no order to the accesses around it.
// They suit counters and hints that no other data depends on.
FORCEINLINE VOID WriteNoFence(LONG volatile* p, LONG v) { __atomic_store_n(p, v, __ATOMIC_RELAXED); }
FORCEINLINE ULONG ReadULongNoFence(ULONG const volatile* p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }
FORCEINLINE VOID WriteULongNoFence(ULONG volatile* p, ULONG v) { __atomic_store_n(p, v, __ATOMIC_RELAXED); }
// Reads all 64 bits in one access, so a reader never gets one half from before a write and the
// other half from after it.
FORCEINLINE ULONG64 ReadULong64NoFence(ULONG64 const volatile* p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }
FORCEINLINE VOID WriteULong64NoFence(ULONG64 volatile* p, ULONG64 v) { __atomic_store_n(p, v, __ATOMIC_RELAXED); }
FORCEINLINE BOOLEAN ReadBooleanNoFence(BOOLEAN const volatile* p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }
FORCEINLINE VOID WriteBooleanNoFence(BOOLEAN volatile* p, BOOLEAN v) { __atomic_store_n(p, v, __ATOMIC_RELAXED); }
FORCEINLINE PVOID ReadPointerNoFence(PVOID const volatile* p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }
FORCEINLINE PVOID ReadPointerAcquire(PVOID const volatile* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
// Fill in the object before calling this; a reader that gets the pointer through
// ReadPointerAcquire then sees the finished contents.
FORCEINLINE VOID WritePointerRelease(PVOID volatile* p, PVOID v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }
// A full fence. It also keeps a store ahead of a later load from another address, an order that
// WriteRelease followed by ReadAcquire does not give.
#define KeMemoryBarrier() __atomic_thread_fence(__ATOMIC_SEQ_CST)
#define MemoryBarrier() __atomic_thread_fence(__ATOMIC_SEQ_CST)

// ---------------------------------------------------------------------------
// Dispatcher objects: events, mutexes, semaphores, timers, threads
// ---------------------------------------------------------------------------
typedef enum _KOBJECTS {
    // The numbers line up with the type enumerations below: an event's object type equals its
    // EVENT_TYPE (0 or 1), and a timer's is 8 plus its TIMER_TYPE (8 or 9).
    EventNotificationObject = 0,
    EventSynchronizationObject = 1,
    MutantObject = 2,
    ProcessObject = 3,
    QueueObject = 4,
    SemaphoreObject = 5,
    ThreadObject = 6,
    TimerNotificationObject = 8,
    TimerSynchronizationObject = 9,
} KOBJECTS;

// Common start of events, mutexes, semaphores and timers. Because it is the first member of each,
// a wait routine that receives a plain PVOID can read it as this header and learn from Type what
// it is waiting for. It has to stay first in those structures.
typedef struct _DISPATCHER_HEADER {
    UCHAR Type;  // KOBJECTS
    UCHAR Signalling;
    UCHAR Size;
    UCHAR Inserted;
    // Above zero means signalled. For a semaphore the number is the count that is left, for an
    // event 1 or 0, and for a mutex it also records the depth of ownership.
    LONG volatile SignalState;
    LIST_ENTRY WaitListHead;  // wait blocks of the threads waiting on the object
} DISPATCHER_HEADER, *PDISPATCHER_HEADER;

// A notification event stays signalled and lets all waiters through until it is reset; a
// synchronization event releases one waiter and resets itself. The timer types differ in the same
// way.
typedef enum _EVENT_TYPE { NotificationEvent, SynchronizationEvent } EVENT_TYPE;
typedef enum _TIMER_TYPE { NotificationTimer, SynchronizationTimer } TIMER_TYPE;
// WaitAll is 0 and WaitAny is 1, so a variable that was merely zeroed asks for all objects.
typedef enum _WAIT_TYPE { WaitAll, WaitAny, WaitNotification, WaitDequeue } WAIT_TYPE;
typedef enum _KWAIT_REASON {
    Executive,
    FreePage,
    PageIn,
    PoolAllocation,
    DelayExecution,
    Suspended,
    UserRequest,
    WrExecutive,
    WrFreePage,
    WrPageIn,
    WrPoolAllocation,
    WrDelayExecution,
    WrSuspended,
    WrUserRequest,
    MaximumWaitReason = 37
} KWAIT_REASON;

typedef struct _KEVENT {
    DISPATCHER_HEADER Header;
} KEVENT, *PKEVENT, *PRKEVENT;

struct _KTHREAD;
// KTHREAD and ETHREAD are two names for one structure here, and so are KPROCESS and EPROCESS, so
// casts between them change nothing.
typedef struct _KTHREAD KTHREAD, *PKTHREAD, *PRKTHREAD;
typedef struct _KTHREAD ETHREAD, *PETHREAD;
struct _KPROCESS;
typedef struct _KPROCESS KPROCESS, *PKPROCESS, *PRKPROCESS;
typedef struct _KPROCESS EPROCESS, *PEPROCESS;

// The owner may acquire the mutex again, and each acquire lowers SignalState by one: free is 1,
// owned once 0, owned twice -1. It takes as many releases to bring it back to 1, and they must
// come from OwnerThread.
typedef struct _KMUTANT {
    DISPATCHER_HEADER Header;  // SignalState 1 when free, <= 0 while owned (minus recursion)
    LIST_ENTRY MutantListEntry;
    PKTHREAD volatile OwnerThread;
    BOOLEAN Abandoned;
    UCHAR ApcDisable;
} KMUTANT, *PKMUTANT, *PRKMUTANT, KMUTEX, *PKMUTEX, *PRKMUTEX;

// The count is kept in Header.SignalState and has to stay within 0 to Limit. A release that would
// go past Limit fails instead of stopping at the limit.
typedef struct _KSEMAPHORE {
    DISPATCHER_HEADER Header;
    LONG Limit;
} KSEMAPHORE, *PKSEMAPHORE, *PRKSEMAPHORE;

struct _KDPC;
typedef struct _KTIMER {
    DISPATCHER_HEADER Header;
    ULARGE_INTEGER DueTime;  // absolute interrupt time, 100 ns
    LIST_ENTRY TimerListEntry;
    // May be NULL; the timer then becomes signalled on expiry without running a routine.
    struct _KDPC* Dpc;
    ULONG Processor;
    // Beware of the two units: the due time is in units of 100 ns, the period in milliseconds. A
    // first expiry after 10 ms that repeats every 10 ms is DueTime -100000 with Period 10.
    LONG Period;  // ms, 0 for a one-shot timer
} KTIMER, *PKTIMER, *PRKTIMER;

// Ties one waiting thread to one object. WaitListEntry sits in the object's WaitListHead, while
// NextWaitBlock leads to the thread's block for the next object of the same wait. A wait for
// several objects therefore uses one block per object.
typedef struct _KWAIT_BLOCK {
    LIST_ENTRY WaitListEntry;
    PKTHREAD Thread;
    PVOID Object;
    struct _KWAIT_BLOCK* NextWaitBlock;
    USHORT WaitKey;
    UCHAR WaitType;
    UCHAR BlockState;
} KWAIT_BLOCK, *PKWAIT_BLOCK, *PRKWAIT_BLOCK;

// Up to this many objects can be waited for without a WaitBlockArray. From 4 objects up to
// MAXIMUM_WAIT_OBJECTS the caller supplies the array, with Count elements that stay valid until
// the wait has ended.
#define THREAD_WAIT_OBJECTS 3
#define MAXIMUM_WAIT_OBJECTS 64

VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State);
// Returns the previous state, so non-zero means the event was already set. Pass FALSE for Wait
// unless a wait call follows at once: TRUE leaves the IRQL raised for that call to take over.
LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait);
LONG KeResetEvent(PRKEVENT Event);
// Does the work of KeResetEvent without reporting the previous state.
VOID KeClearEvent(PRKEVENT Event);
LONG KeReadStateEvent(PRKEVENT Event);
LONG KePulseEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait);

VOID KeInitializeMutex(PRKMUTEX Mutex, ULONG Level);
// A result of 0 means that the mutex is now free; a negative one means that the caller still owns
// it from an earlier acquire.
LONG KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN Wait);
LONG KeReadStateMutex(PRKMUTEX Mutex);

VOID KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit);
// Adds Adjustment to the count and returns the count from before. With a count of 1 and an
// adjustment of 2 the result is 1 and the count becomes 3.
LONG KeReleaseSemaphore(PRKSEMAPHORE Semaphore, KPRIORITY Increment, LONG Adjustment, BOOLEAN Wait);
LONG KeReadStateSemaphore(PRKSEMAPHORE Semaphore);

// Time-outs are in 100 ns units: negative is relative, positive is absolute
// system time, zero tests the state without waiting, NULL waits forever.
NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                               PLARGE_INTEGER Timeout);
// With WaitAny the status tells which object ended the wait, as STATUS_WAIT_0 plus its index in
// the array. With WaitAll no object is taken until all of them can be taken together.
NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType, KWAIT_REASON WaitReason,
                                  KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Timeout,
                                  PKWAIT_BLOCK WaitBlockArray);
// A mutex is waited for like any other dispatcher object, so this is a second name and not a
// separate routine.
#define KeWaitForMutexObject KeWaitForSingleObject
// Takes the same units as the wait time-outs. One millisecond is 10,000 units, so a delay of 5 ms
// is -50000; a positive 50000 would be a moment in the year 1601, long past.
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval);

// ---------------------------------------------------------------------------
// Spin locks
// ---------------------------------------------------------------------------
typedef ULONG_PTR KSPIN_LOCK;
typedef KSPIN_LOCK* PKSPIN_LOCK;

// Queue entry of one waiter. Next chains the processors waiting for the lock, so it is handed over
// in the order of arrival.
typedef struct _KSPIN_LOCK_QUEUE {
    struct _KSPIN_LOCK_QUEUE* volatile Next;
    PKSPIN_LOCK volatile Lock;
} KSPIN_LOCK_QUEUE, *PKSPIN_LOCK_QUEUE;

// Belongs to one acquire on one processor. The lock's queue can point into it, so it has to stay
// in place, usually on the caller's stack, until the matching release. It also carries the IRQL to
// return to.
typedef struct _KLOCK_QUEUE_HANDLE {
    KSPIN_LOCK_QUEUE LockQueue;
    KIRQL OldIrql;
} KLOCK_QUEUE_HANDLE, *PKLOCK_QUEUE_HANDLE;

VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock);
// Raises to DISPATCH_LEVEL before taking the lock. A holder that could be preempted would leave
// the other processors spinning for as long as it is not running.
KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock);
// The old level is stored when the lock is already held. Give each acquire its own variable,
// because the value is needed unchanged for KeReleaseSpinLock. The lock is not recursive:
// acquiring it twice on one processor deadlocks.
#define KeAcquireSpinLock(SpinLock, OldIrql) (*(OldIrql) = KeAcquireSpinLockRaiseToDpc(SpinLock))
VOID KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql);
// For callers already at DISPATCH_LEVEL, such as a DPC routine: it leaves the IRQL alone and pairs
// with KeReleaseSpinLockFromDpcLevel. Called at a lower level, it would let the holder be
// preempted.
VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock);
VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock);
// Returns FALSE at once when the lock is taken, without spinning. Only a result of TRUE has to be
// followed by a release.
BOOLEAN KeTryToAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock);
// A snapshot only: another processor can take or release the lock before the caller acts on the
// answer.
BOOLEAN KeTestSpinLock(PKSPIN_LOCK SpinLock);
VOID KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK SpinLock, PKLOCK_QUEUE_HANDLE LockHandle);
// Needs the handle and not the lock, since the handle records both the lock and the IRQL to
// restore. Pass the same handle that the acquire filled in.
VOID KeReleaseInStackQueuedSpinLock(PKLOCK_QUEUE_HANDLE LockHandle);
VOID KeAcquireInStackQueuedSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock, PKLOCK_QUEUE_HANDLE LockHandle);
VOID KeReleaseInStackQueuedSpinLockFromDpcLevel(PKLOCK_QUEUE_HANDLE LockHandle);

// ---------------------------------------------------------------------------
// DPCs and timers
// ---------------------------------------------------------------------------
typedef struct _KDPC KDPC, *PKDPC, *PRKDPC;
// Runs at DISPATCH_LEVEL, so the routine must not wait with a time-out or touch pageable code or
// data. The two system arguments come from KeInsertQueueDpc.
typedef VOID KDEFERRED_ROUTINE(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2);
typedef KDEFERRED_ROUTINE* PKDEFERRED_ROUTINE;

typedef enum _KDPC_IMPORTANCE { LowImportance, MediumImportance, HighImportance, MediumHighImportance } KDPC_IMPORTANCE;

struct _KDPC {
    UCHAR Type;
    UCHAR Importance;
    // The shift by one leaves 0 free for "no target", so a structure with this field zeroed runs
    // on the current processor. Target processor 2 is stored as 3.
    USHORT volatile Number;  // target processor + 1, 0 for the current one
    LIST_ENTRY DpcListEntry;
    PKDEFERRED_ROUTINE DeferredRoutine;
    PVOID DeferredContext;
    PVOID SystemArgument1;
    PVOID SystemArgument2;
    PVOID volatile DpcData;  // the queue the DPC is in, NULL when not queued
};

// Stores the routine and its context and does not queue anything. Call it once before first use
// and not while the DPC is queued, since that would wipe the links that its queue still uses.
VOID KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext);
VOID KeInitializeThreadedDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext);
// Returns FALSE when the DPC is already queued, and the new arguments are then dropped. One DPC
// object can so stand for several requests, and its routine has to handle all the work it finds
// rather than one item per call.
BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2);
// TRUE means that the DPC was taken out before it ran. FALSE can mean that it is running at this
// moment, so follow with KeFlushQueuedDpcs before freeing the object or what its context points
// to.
BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc);
VOID KeSetTargetProcessorDpc(PRKDPC Dpc, CCHAR Number);
VOID KeSetImportanceDpc(PRKDPC Dpc, KDPC_IMPORTANCE Importance);
// Returns when every DPC queued before the call has finished running.
VOID KeFlushQueuedDpcs();

VOID KeInitializeTimer(PKTIMER Timer);
VOID KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type);
// Sets a one-shot timer. If the timer was already running it is first cancelled, and the result is
// TRUE. The due time follows the sign rule of the wait time-outs: negative is relative.
BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc);
BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc);
// Stops future expiries, and does not take back a DPC that an earlier expiry has queued. Before
// freeing the timer, cancel it and then call KeFlushQueuedDpcs.
BOOLEAN KeCancelTimer(PKTIMER Timer);
BOOLEAN KeReadStateTimer(PKTIMER Timer);

// ---------------------------------------------------------------------------
// Processors and time
// ---------------------------------------------------------------------------
extern CCHAR KeNumberProcessors;
ULONG KeQueryActiveProcessorCount(PKAFFINITY ActiveProcessors);
// The answer holds only while the thread cannot move to another processor, that is, at
// DISPATCH_LEVEL or above. Below that it may be out of date on return.
ULONG KeGetCurrentProcessorNumber();

// Performance counter at 10 MHz; system time in 100 ns since 1601-01-01;
// interrupt time in 100 ns since the machine booted.
LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency);
// System time can be set forwards or backwards. Use it for time stamps, and interrupt time or the
// performance counter to measure an interval.
VOID KeQuerySystemTime(PLARGE_INTEGER CurrentTime);
VOID KeQuerySystemTimePrecise(PLARGE_INTEGER CurrentTime);
ULONGLONG KeQueryInterruptTime();
ULONGLONG KeQueryInterruptTimePrecise(PULONGLONG QpcTimeStamp);
VOID KeQueryTickCount(PLARGE_INTEGER TickCount);
// Length of one tick in units of 100 ns. Ticks multiplied by this give elapsed time: 64 ticks at
// an increment of 156250 are 10,000,000 units, one second.
ULONG KeQueryTimeIncrement();
// Keeps the processor busy for the whole time instead of yielding it, so it suits delays of some
// microseconds. Use KeDelayExecutionThread for longer ones when the IRQL allows a wait.
VOID KeStallExecutionProcessor(ULONG MicroSeconds);
VOID ExSystemTimeToLocalTime(PLARGE_INTEGER SystemTime, PLARGE_INTEGER LocalTime);

// ---------------------------------------------------------------------------
// Pool
// ---------------------------------------------------------------------------
typedef enum _POOL_TYPE {
    // The values are built from bits: 1 is paged, 4 cache-aligned, 32 session and 512 no-execute,
    // so NonPagedPoolNxCacheAligned is 512 + 4 = 516. NonPagedPool and NonPagedPoolExecute are the
    // same value, which means that plain non-paged pool is executable.
    NonPagedPool = 0,
    NonPagedPoolExecute = 0,
    PagedPool = 1,
    NonPagedPoolMustSucceed = 2,
    DontUseThisType = 3,
    NonPagedPoolCacheAligned = 4,
    PagedPoolCacheAligned = 5,
    NonPagedPoolCacheAlignedMustS = 6,
    NonPagedPoolNx = 512,
    NonPagedPoolNxCacheAligned = 516,
    NonPagedPoolSession = 32,
    PagedPoolSession = 33,
} POOL_TYPE;

typedef ULONG64 POOL_FLAGS;
// Shares its value with POOL_FLAG_USE_QUOTA: it marks where the range of flags begins and is not a
// flag of its own.
#define POOL_FLAG_REQUIRED_START 0x0000000000000001ULL
#define POOL_FLAG_USE_QUOTA 0x0000000000000001ULL
#define POOL_FLAG_UNINITIALIZED 0x0000000000000002ULL
#define POOL_FLAG_CACHE_ALIGNED 0x0000000000000008ULL
#define POOL_FLAG_RAISE_ON_FAILURE 0x0000000000000020ULL
// One of the three flags that choose the pool: NON_PAGED, NON_PAGED_EXECUTE and PAGED. A request
// names exactly one of them. Non-paged, cache-aligned memory is 0x40 | 0x08 = 0x48.
#define POOL_FLAG_NON_PAGED 0x0000000000000040ULL
#define POOL_FLAG_NON_PAGED_EXECUTE 0x0000000000000080ULL
#define POOL_FLAG_PAGED 0x0000000000000100ULL

// A tag is written as a character constant in reverse, as Windows drivers do:
// 'ABSU' is the tag shown as "USBA".
PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes);
// Clears the block, which ExAllocatePoolWithTag does not. Memory that is later copied out to a
// caller should come from here or be cleared by hand, so that old contents do not go with it.
PVOID ExAllocatePoolZero(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
PVOID ExAllocatePool2(POOL_FLAGS Flags, SIZE_T NumberOfBytes, ULONG Tag);  // zeroed unless UNINITIALIZED
VOID ExFreePool(PVOID P);
// Tag has to be the one the block was allocated with. A block may be freed once, and a paged one
// at APC_LEVEL or below.
VOID ExFreePoolWithTag(PVOID P, ULONG Tag);

typedef PVOID ALLOCATE_FUNCTION(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
typedef ALLOCATE_FUNCTION* PALLOCATE_FUNCTION;
typedef VOID FREE_FUNCTION(PVOID Buffer);
typedef FREE_FUNCTION* PFREE_FUNCTION;

// Keeps freed blocks of one size for reuse, so that most requests need not go to the pool. The
// counters show how well it works: 600 total allocations with 40 misses mean that 560 came from
// the cached entries.
typedef struct _GENERAL_LOOKASIDE {
    SINGLE_LIST_ENTRY ListHead;  // cached entries
    USHORT Depth;
    USHORT MaximumDepth;
    ULONG TotalAllocates;
    ULONG AllocateMisses;
    ULONG TotalFrees;
    ULONG FreeMisses;
    POOL_TYPE Type;
    ULONG Tag;
    ULONG Size;
    // Used when the list has no cached entry to give, and Free when it holds enough already. The
    // two must fit together, since a block made by one is given back through the other.
    PALLOCATE_FUNCTION Allocate;
    PFREE_FUNCTION Free;
    LIST_ENTRY ListEntry;
    KSPIN_LOCK Lock;
    ULONG Signature;  // set while the list is initialised
} GENERAL_LOOKASIDE, *PGENERAL_LOOKASIDE;

typedef struct _NPAGED_LOOKASIDE_LIST {
    // The paged and non-paged lists wrap the same structure in separate types, so that the
    // compiler rejects a paged list passed to a non-paged routine.
    GENERAL_LOOKASIDE L;
} NPAGED_LOOKASIDE_LIST, *PNPAGED_LOOKASIDE_LIST;
typedef struct _PAGED_LOOKASIDE_LIST {
    GENERAL_LOOKASIDE L;
} PAGED_LOOKASIDE_LIST, *PPAGED_LOOKASIDE_LIST;

VOID ExInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PALLOCATE_FUNCTION Allocate, PFREE_FUNCTION Free,
                                     ULONG Flags, SIZE_T Size, ULONG Tag, USHORT Depth);
// Releases the cached entries. Return all allocated entries to the list before this, and do not
// use the list afterwards without initialising it again.
VOID ExDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside);
PVOID ExAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside);
VOID ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PVOID Entry);
VOID ExInitializePagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside, PALLOCATE_FUNCTION Allocate, PFREE_FUNCTION Free,
                                    ULONG Flags, SIZE_T Size, ULONG Tag, USHORT Depth);
VOID ExDeletePagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside);
// For paged lists, allocation and freeing need an IRQL of APC_LEVEL or below, and the same goes
// for touching the entries.
PVOID ExAllocateFromPagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside);
VOID ExFreeToPagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside, PVOID Entry);

// Interlocked lists guarded by a caller's spin lock.
PLIST_ENTRY ExInterlockedInsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry, PKSPIN_LOCK Lock);
// Returns the entry that was last before, or NULL when the list was empty, which tells the caller
// that it has queued the first item. The protection holds only if other code that touches the list
// uses the same lock.
PLIST_ENTRY ExInterlockedInsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry, PKSPIN_LOCK Lock);
// Returns NULL on an empty list, unlike RemoveHeadList, which returns the head. The test for empty
// and the removal happen under one hold of the lock, so no other caller can slip in between.
PLIST_ENTRY ExInterlockedRemoveHeadList(PLIST_ENTRY ListHead, PKSPIN_LOCK Lock);

// ---------------------------------------------------------------------------
// Run-time library: memory and strings
// ---------------------------------------------------------------------------
#define RtlZeroMemory(Destination, Length) memset((Destination), 0, (Length))
// The length comes before the fill value here and after it in memset, hence the swapped arguments.
#define RtlFillMemory(Destination, Length, Fill) memset((Destination), (Fill), (Length))
// The two ranges must not overlap; RtlMoveMemory handles ranges that do.
#define RtlCopyMemory(Destination, Source, Length) memcpy((Destination), (Source), (Length))
#define RtlMoveMemory(Destination, Source, Length) memmove((Destination), (Source), (Length))
// TRUE when the ranges are equal, the reverse of the zero that memcmp returns. The
// RtlCompareMemory routine differs again: it returns how many leading bytes match, so equal ranges
// give Length.
#define RtlEqualMemory(Destination, Source, Length) (!memcmp((Destination), (Source), (Length)))
#define RtlSecureZeroMemory(Destination, Length) memset((Destination), 0, (Length))
// The number of bytes up to and including a field, used to check that a buffer reaches that far.
// For KEY_VALUE_PARTIAL_INFORMATION and its DataLength it is 8 + 4 = 12.
#define RTL_SIZEOF_THROUGH_FIELD(type, field) (FIELD_OFFSET(type, field) + RTL_FIELD_SIZE(type, field))
SIZE_T RtlCompareMemory(const VOID* Source1, const VOID* Source2, SIZE_T Length);

// Makes the string point at the source and copies no characters, so the source must outlive the
// string. Length counts bytes without the terminator and MaximumLength with it: L"ab" gives 4 and
// 6.
VOID RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString);
VOID RtlInitAnsiString(PANSI_STRING DestinationString, PCSTR SourceString);
VOID RtlInitString(PSTRING DestinationString, PCSTR SourceString);
NTSTATUS RtlInitUnicodeStringEx(PUNICODE_STRING DestinationString, PCWSTR SourceString);
// Copies no more than MaximumLength of the destination and reports no error when the text is cut.
// The destination needs its buffer and MaximumLength set beforehand.
VOID RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString);
// Appends in place and never enlarges the buffer. If the result does not fit in MaximumLength, it
// fails and leaves the destination unchanged.
NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source);
NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source);
LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive);
BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive);
// String1 is the prefix and String2 the text searched. Swapping them still compiles and asks the
// opposite question.
BOOLEAN RtlPrefixUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive);
WCHAR RtlUpcaseUnicodeChar(WCHAR SourceCharacter);
WCHAR RtlDowncaseUnicodeChar(WCHAR SourceCharacter);
NTSTATUS RtlUpcaseUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString,
                                BOOLEAN AllocateDestinationString);
NTSTATUS RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String);
NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING String, ULONG Base, PULONG Value);
// With AllocateDestinationString TRUE the routine provides the buffer and the caller frees it with
// RtlFreeUnicodeString. With FALSE the destination must already have a buffer that is large
// enough.
NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING DestinationString, PCANSI_STRING SourceString,
                                      BOOLEAN AllocateDestinationString);
NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING DestinationString, PCUNICODE_STRING SourceString,
                                      BOOLEAN AllocateDestinationString);
VOID RtlFreeUnicodeString(PUNICODE_STRING UnicodeString);
VOID RtlFreeAnsiString(PANSI_STRING AnsiString);
NTSTATUS RtlStringFromGUID(REFGUID Guid,
                           PUNICODE_STRING GuidString);  // "{...}", allocated, free with RtlFreeUnicodeString
NTSTATUS RtlGUIDFromString(PCUNICODE_STRING GuidString, GUID* Guid);

// ---------------------------------------------------------------------------
// Objects, handles, threads and processes
// ---------------------------------------------------------------------------
struct _OBJECT_TYPE;
typedef struct _OBJECT_TYPE* POBJECT_TYPE;
// These globals are pointers to the type pointer, so a call passes *PsThreadType. Passing a type
// makes ObReferenceObjectByHandle refuse a handle to some other kind of object.
extern POBJECT_TYPE* PsThreadType;
extern POBJECT_TYPE* PsProcessType;
extern POBJECT_TYPE* ExEventObjectType;
extern POBJECT_TYPE* IoFileObjectType;
extern POBJECT_TYPE* IoDeviceObjectType;

typedef struct _OBJECT_HANDLE_INFORMATION {
    ULONG HandleAttributes;
    ACCESS_MASK GrantedAccess;
} OBJECT_HANDLE_INFORMATION, *POBJECT_HANDLE_INFORMATION;

// Takes a reference on success, which the caller drops with ObDereferenceObject. Closing the
// handle does not drop it. For a handle that comes from user mode pass UserMode, so that the
// access rights are checked.
NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                   KPROCESSOR_MODE AccessMode, PVOID* Object,
                                   POBJECT_HANDLE_INFORMATION HandleInformation);
NTSTATUS ObReferenceObjectByPointer(PVOID Object, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                    KPROCESSOR_MODE AccessMode);
LONG_PTR ObfReferenceObject(PVOID Object);
// May free the object when it drops the last reference, so the pointer must not be used after the
// call.
LONG_PTR ObfDereferenceObject(PVOID Object);
#define ObReferenceObject(Object) ObfReferenceObject(Object)
#define ObDereferenceObject(Object) ObfDereferenceObject(Object)
NTSTATUS ZwClose(HANDLE Handle);
#define EVENT_QUERY_STATE 0x0001
#define EVENT_MODIFY_STATE 0x0002
// An event object with a handle to it; ZwClose of the last handle frees it.
NTSTATUS ZwCreateEvent(PHANDLE EventHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                       EVENT_TYPE EventType, BOOLEAN InitialState);
#define NtClose ZwClose

typedef VOID KSTART_ROUTINE(PVOID StartContext);
typedef KSTART_ROUTINE* PKSTART_ROUTINE;

// The new thread is independent of the handle returned here. To wait for its end, take a reference
// through the handle, close the handle, wait for the thread object and then drop the reference.
// Without that wait, driver code could be unloaded while the thread still runs in it.
NTSTATUS PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                              HANDLE ProcessHandle, PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine,
                              PVOID StartContext);
// Ends the calling thread, not another one, and does not return. Release locks and free what the
// thread owns before calling it.
[[noreturn]] NTSTATUS PsTerminateSystemThread(NTSTATUS ExitStatus);
PKTHREAD KeGetCurrentThread();
#define PsGetCurrentThread() ((PETHREAD)KeGetCurrentThread())
HANDLE PsGetCurrentThreadId();
HANDLE PsGetCurrentProcessId();
PEPROCESS PsGetCurrentProcess();
#define IoGetCurrentProcess PsGetCurrentProcess
BOOLEAN PsIsSystemThread(PETHREAD Thread);
KPRIORITY KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority);
KPRIORITY KeQueryPriorityThread(PKTHREAD Thread);
// Holds back normal kernel APCs, so that the thread cannot be suspended while it owns a resource.
// The calls nest, and each enter needs its own leave in the same thread.
VOID KeEnterCriticalRegion();
VOID KeLeaveCriticalRegion();
BOOLEAN KeAreApcsDisabled();

#define LOW_PRIORITY 0
#define LOW_REALTIME_PRIORITY 16
#define HIGH_PRIORITY 31
// One more than the highest priority in use: priorities run from 0 to 31, with the real-time range
// starting at 16.
#define MAXIMUM_PRIORITY 32

// ---------------------------------------------------------------------------
// Memory descriptor lists
// ---------------------------------------------------------------------------
typedef struct _MDL {
    // Links further descriptors of the same request. Code that frees the MDLs of an IRP has to
    // read Next before it frees each one.
    struct _MDL* Next;
    CSHORT Size;
    CSHORT MdlFlags;
    struct _KPROCESS* Process;
    // Holds a usable address only while MdlFlags says so, through MDL_MAPPED_TO_SYSTEM_VA or
    // MDL_SOURCE_IS_NONPAGED_POOL.
    PVOID MappedSystemVa;
    PVOID StartVa;  // page-aligned start of the buffer
    ULONG ByteCount;
    ULONG ByteOffset;  // offset of the buffer within its first page
} MDL, *PMDL;

#define MDL_MAPPED_TO_SYSTEM_VA 0x0001
#define MDL_PAGES_LOCKED 0x0002
#define MDL_SOURCE_IS_NONPAGED_POOL 0x0004
#define MDL_ALLOCATED_FIXED_SIZE 0x0008
#define MDL_PARTIAL 0x0010
#define MDL_PARTIAL_HAS_BEEN_MAPPED 0x0020
#define MDL_IO_PAGE_READ 0x0040
#define MDL_WRITE_OPERATION 0x0080
#define MDL_ALLOCATED_MUST_SUCCEED 0x4000
#define MDL_IO_SPACE 0x0800

#define PAGE_SIZE 0x1000
#define PAGE_SHIFT 12L
// The offset within a page is the low 12 bits: 0x12345 gives 0x345, and PAGE_ALIGN gives 0x12000.
#define BYTE_OFFSET(Va) ((ULONG)((LONG_PTR)(Va) & (PAGE_SIZE - 1)))
// PAGE_SIZE is a signed int, so the inverted mask is -4096 and extends to 64 bits with its upper
// half set. An unsigned 32-bit PAGE_SIZE would extend with zeros and cut off the top half of the
// address.
#define PAGE_ALIGN(Va) ((PVOID)((ULONG_PTR)(Va) & ~(PAGE_SIZE - 1)))
// Rounds up to whole pages: 0x1001 gives 0x2000, 0x1000 stays as it is, and 0 stays 0.
#define ROUND_TO_PAGES(Size) (((ULONG_PTR)(Size) + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1))
#define BYTES_TO_PAGES(Size) (((Size) >> PAGE_SHIFT) + (((Size) & (PAGE_SIZE - 1)) != 0))
// Counts the pages a buffer touches, which can be more than its size suggests. Two bytes at 0x1FFF
// give (0xFFF + 2 + 0xFFF) >> 12 = 2, while BYTES_TO_PAGES(2) gives 1.
#define ADDRESS_AND_SIZE_TO_SPAN_PAGES(Va, Size) ((BYTE_OFFSET(Va) + ((SIZE_T)(Size)) + (PAGE_SIZE - 1)) >> PAGE_SHIFT)

typedef enum _MEMORY_CACHING_TYPE { MmNonCached = 0, MmCached = 1, MmWriteCombined = 2 } MEMORY_CACHING_TYPE;
typedef enum _LOCK_OPERATION { IoReadAccess, IoWriteAccess, IoModifyAccess } LOCK_OPERATION;
typedef enum _MM_PAGE_PRIORITY { LowPagePriority, NormalPagePriority = 16, HighPagePriority = 32 } MM_PAGE_PRIORITY;
// These flags are or-ed into the Priority argument of the mapping routines: NormalPagePriority
// (16) with no-execute is 0x40000010.
#define MdlMappingNoWrite 0x80000000
#define MdlMappingNoExecute 0x40000000

// The address in the context the buffer was described in. It need not be valid in another process;
// use MmGetSystemAddressForMdlSafe for one that is.
#define MmGetMdlVirtualAddress(Mdl) ((PVOID)((PCHAR)((Mdl)->StartVa) + (Mdl)->ByteOffset))
#define MmGetMdlByteCount(Mdl) ((Mdl)->ByteCount)
#define MmGetMdlByteOffset(Mdl) ((Mdl)->ByteOffset)
// Only describes the buffer: with MdlFlags 0 it is neither locked nor mapped. A base of 0x5010
// with length 0x20 gives StartVa 0x5000, ByteOffset 0x10 and ByteCount 0x20. The macro evaluates
// BaseVa twice, so pass no expression with side effects; the do-while makes it one statement after
// an if.
#define MmInitializeMdl(MemoryDescriptorList, BaseVa, Length)     \
    do {                                                          \
        (MemoryDescriptorList)->Next = NULL;                      \
        (MemoryDescriptorList)->Size = (CSHORT)sizeof(MDL);       \
        (MemoryDescriptorList)->MdlFlags = 0;                     \
        (MemoryDescriptorList)->Process = NULL;                   \
        (MemoryDescriptorList)->MappedSystemVa = NULL;            \
        (MemoryDescriptorList)->StartVa = PAGE_ALIGN(BaseVa);     \
        (MemoryDescriptorList)->ByteOffset = BYTE_OFFSET(BaseVa); \
        (MemoryDescriptorList)->ByteCount = (ULONG)(Length);      \
    } while (0)

struct _IRP;
// With an Irp given, the MDL is stored in that request: as its MdlAddress, or at the end of the
// chain when SecondaryBuffer is TRUE. Returns NULL when no memory is left.
PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN ChargeQuota, struct _IRP* Irp);
VOID IoFreeMdl(PMDL Mdl);
// Describes a part of a buffer that SourceMdl already covers, so the range has to lie inside it.
// TargetMdl must have been allocated for at least that range, and the source must stay locked
// while the target is in use.
VOID IoBuildPartialMdl(PMDL SourceMdl, PMDL TargetMdl, PVOID VirtualAddress, ULONG Length);
// For non-paged memory, which cannot be paged out: the pages need no locking, and the MDL must not
// be passed to MmUnlockPages later.
VOID MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList);
// Reports failure by raising an exception and not through a result, so calls for user buffers need
// a guard around them. Each successful call is matched by one MmUnlockPages, before the MDL is
// freed.
VOID MmProbeAndLockPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode, LOCK_OPERATION Operation);
VOID MmUnlockPages(PMDL MemoryDescriptorList);
PVOID MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode, MEMORY_CACHING_TYPE CacheType,
                                   PVOID RequestedAddress, ULONG BugCheckOnFailure, ULONG Priority);
VOID MmUnmapLockedPages(PVOID BaseAddress, PMDL MemoryDescriptorList);
// Returns NULL when the buffer cannot be mapped, so test the result before using it. A buffer that
// is mapped already yields its existing address.
PVOID MmGetSystemAddressForMdlSafe(PMDL Mdl, ULONG Priority);
SIZE_T MmSizeOfMdl(PVOID Base, SIZE_T Length);

// ---------------------------------------------------------------------------
// I/O manager: drivers, devices, files and IRPs
// ---------------------------------------------------------------------------
typedef ULONG DEVICE_TYPE;
struct _DEVICE_OBJECT;
struct _DRIVER_OBJECT;
struct _FILE_OBJECT;
struct _IO_STACK_LOCATION;
typedef struct _DEVICE_OBJECT DEVICE_OBJECT, *PDEVICE_OBJECT;
typedef struct _DRIVER_OBJECT DRIVER_OBJECT, *PDRIVER_OBJECT;
typedef struct _FILE_OBJECT FILE_OBJECT, *PFILE_OBJECT;
typedef struct _IRP IRP, *PIRP;
typedef struct _IO_STACK_LOCATION IO_STACK_LOCATION, *PIO_STACK_LOCATION;

typedef struct _IO_STATUS_BLOCK {
    // The pointer member widens the union to 8 bytes, and with Information that makes 16. Storing
    // only Status leaves the upper half of the union untouched.
    union {
        NTSTATUS Status;
        PVOID Pointer;
    };
    ULONG_PTR Information;
} IO_STATUS_BLOCK, *PIO_STATUS_BLOCK;
static_assert(sizeof(IO_STATUS_BLOCK) == 16, "IO_STATUS_BLOCK is 16 bytes on x64");

// A function type and not a pointer type, so a driver can declare its entry point with
// "DRIVER_INITIALIZE DriverEntry;" and have the compiler check the signature. The matching P name
// is the pointer.
typedef NTSTATUS DRIVER_INITIALIZE(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
typedef DRIVER_INITIALIZE* PDRIVER_INITIALIZE;
typedef NTSTATUS DRIVER_ADD_DEVICE(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject);
typedef DRIVER_ADD_DEVICE* PDRIVER_ADD_DEVICE;
typedef VOID DRIVER_UNLOAD(PDRIVER_OBJECT DriverObject);
typedef DRIVER_UNLOAD* PDRIVER_UNLOAD;
typedef NTSTATUS DRIVER_DISPATCH(PDEVICE_OBJECT DeviceObject, PIRP Irp);
typedef DRIVER_DISPATCH* PDRIVER_DISPATCH;
typedef DRIVER_DISPATCH DRIVER_DISPATCH_PAGED;
typedef VOID DRIVER_STARTIO(PDEVICE_OBJECT DeviceObject, PIRP Irp);
typedef DRIVER_STARTIO* PDRIVER_STARTIO;
// Entered with the cancel spin lock held. The routine has to release it with
// IoReleaseCancelSpinLock(Irp->CancelIrql) before it completes the request.
typedef VOID DRIVER_CANCEL(PDEVICE_OBJECT DeviceObject, PIRP Irp);
typedef DRIVER_CANCEL* PDRIVER_CANCEL;
// Returning STATUS_MORE_PROCESSING_REQUIRED stops the completion at this driver, which then owns
// the IRP and must complete or free it later. With another status the completion goes on to the
// driver above, and the IRP must not be touched again.
typedef NTSTATUS IO_COMPLETION_ROUTINE(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
typedef IO_COMPLETION_ROUTINE* PIO_COMPLETION_ROUTINE;

#define IRP_MJ_CREATE 0x00
#define IRP_MJ_CREATE_NAMED_PIPE 0x01
#define IRP_MJ_CLOSE 0x02
#define IRP_MJ_READ 0x03
#define IRP_MJ_WRITE 0x04
#define IRP_MJ_QUERY_INFORMATION 0x05
#define IRP_MJ_SET_INFORMATION 0x06
#define IRP_MJ_QUERY_EA 0x07
#define IRP_MJ_SET_EA 0x08
#define IRP_MJ_FLUSH_BUFFERS 0x09
#define IRP_MJ_QUERY_VOLUME_INFORMATION 0x0a
#define IRP_MJ_SET_VOLUME_INFORMATION 0x0b
#define IRP_MJ_DIRECTORY_CONTROL 0x0c
#define IRP_MJ_FILE_SYSTEM_CONTROL 0x0d
#define IRP_MJ_DEVICE_CONTROL 0x0e
#define IRP_MJ_INTERNAL_DEVICE_CONTROL 0x0f
#define IRP_MJ_SHUTDOWN 0x10
#define IRP_MJ_LOCK_CONTROL 0x11
#define IRP_MJ_CLEANUP 0x12
#define IRP_MJ_CREATE_MAILSLOT 0x13
#define IRP_MJ_QUERY_SECURITY 0x14
#define IRP_MJ_SET_SECURITY 0x15
#define IRP_MJ_POWER 0x16
#define IRP_MJ_SYSTEM_CONTROL 0x17
#define IRP_MJ_DEVICE_CHANGE 0x18
#define IRP_MJ_QUERY_QUOTA 0x19
#define IRP_MJ_SET_QUOTA 0x1a
#define IRP_MJ_PNP 0x1b
// The highest code, not the number of codes. Tables indexed by major function need one element
// more, 0x1b + 1 = 28.
#define IRP_MJ_MAXIMUM_FUNCTION 0x1b

// Minor codes have a meaning only together with the major one: 0x02 is REMOVE_DEVICE in an
// IRP_MJ_PNP request and SET_POWER in an IRP_MJ_POWER one.
#define IRP_MN_START_DEVICE 0x00
#define IRP_MN_QUERY_REMOVE_DEVICE 0x01
#define IRP_MN_REMOVE_DEVICE 0x02
#define IRP_MN_CANCEL_REMOVE_DEVICE 0x03
#define IRP_MN_STOP_DEVICE 0x04
#define IRP_MN_QUERY_STOP_DEVICE 0x05
#define IRP_MN_CANCEL_STOP_DEVICE 0x06
#define IRP_MN_QUERY_DEVICE_RELATIONS 0x07
#define IRP_MN_QUERY_INTERFACE 0x08
#define IRP_MN_QUERY_CAPABILITIES 0x09
#define IRP_MN_QUERY_RESOURCES 0x0A
#define IRP_MN_QUERY_RESOURCE_REQUIREMENTS 0x0B
#define IRP_MN_QUERY_DEVICE_TEXT 0x0C
#define IRP_MN_FILTER_RESOURCE_REQUIREMENTS 0x0D
#define IRP_MN_READ_CONFIG 0x0F
#define IRP_MN_WRITE_CONFIG 0x10
#define IRP_MN_EJECT 0x11
#define IRP_MN_SET_LOCK 0x12
#define IRP_MN_QUERY_ID 0x13
#define IRP_MN_QUERY_PNP_DEVICE_STATE 0x14
#define IRP_MN_QUERY_BUS_INFORMATION 0x15
#define IRP_MN_DEVICE_USAGE_NOTIFICATION 0x16
#define IRP_MN_SURPRISE_REMOVAL 0x17

#define IRP_MN_WAIT_WAKE 0x00
#define IRP_MN_POWER_SEQUENCE 0x01
#define IRP_MN_SET_POWER 0x02
#define IRP_MN_QUERY_POWER 0x03

// Control codes.
#define CTL_CODE(DeviceType, Function, Method, Access) \
    (((DeviceType) << 16) | ((Access) << 14) | ((Function) << 2) | (Method))
// Takes apart what CTL_CODE builds. Device type 0x22, function 0x800, METHOD_BUFFERED and
// FILE_ANY_ACCESS give 0x220000 | 0x2000 = 0x222000, from which this returns 0x22 and
// METHOD_FROM_CTL_CODE returns 0.
#define DEVICE_TYPE_FROM_CTL_CODE(ctrlCode) (((ULONG)(ctrlCode & 0xffff0000)) >> 16)
#define METHOD_FROM_CTL_CODE(ctrlCode) ((ULONG)(ctrlCode & 3))
// The method decides where a handler finds its data. Buffered uses SystemBuffer for input and
// output alike, so read all the input before writing any output. The direct methods pass the
// second buffer through MdlAddress, and NEITHER passes the caller's raw addresses, which the
// handler has to check itself.
#define METHOD_BUFFERED 0
#define METHOD_IN_DIRECT 1
#define METHOD_OUT_DIRECT 2
#define METHOD_NEITHER 3
#define FILE_ANY_ACCESS 0
#define FILE_SPECIAL_ACCESS (FILE_ANY_ACCESS)
#define FILE_READ_ACCESS 0x0001
#define FILE_WRITE_ACCESS 0x0002
#define FILE_READ_DATA 0x0001
#define FILE_WRITE_DATA 0x0002
#define FILE_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x1FF)

#define FILE_DEVICE_BUS_EXTENDER 0x0000002a
#define FILE_DEVICE_KS 0x0000002f
#define FILE_DEVICE_SOUND 0x0000001d
#define FILE_DEVICE_UNKNOWN 0x00000022
#define FILE_DEVICE_USB FILE_DEVICE_UNKNOWN

#define FILE_DEVICE_SECURE_OPEN 0x00000100
#define FILE_AUTOGENERATED_DEVICE_NAME 0x00000080

// Device object flags.
#define DO_VERIFY_VOLUME 0x00000002
// Chooses how read and write requests carry their data: a copy in SystemBuffer with this flag, an
// MDL with DO_DIRECT_IO. A device attached above another takes over the flag of the one below,
// since both read the same IRP.
#define DO_BUFFERED_IO 0x00000004
#define DO_EXCLUSIVE 0x00000008
#define DO_DIRECT_IO 0x00000010
#define DO_MAP_IO_BUFFER 0x00000020
// Set on a new device object. AddDevice clears it as its last step, because no other driver can
// attach while it is set.
#define DO_DEVICE_INITIALIZING 0x00000080
#define DO_BUS_ENUMERATED_DEVICE 0x00001000
#define DO_POWER_PAGABLE 0x00002000
#define DO_POWER_INRUSH 0x00004000

// Priority boosts for completed requests.
#define IO_NO_INCREMENT 0
#define IO_SOUND_INCREMENT 8
#define IO_KEYBOARD_INCREMENT 6
#define IO_SERIAL_INCREMENT 2
#define EVENT_INCREMENT 1

typedef struct _DRIVER_EXTENSION {
    struct _DRIVER_OBJECT* DriverObject;
    PDRIVER_ADD_DEVICE AddDevice;
    ULONG Count;
    UNICODE_STRING ServiceKeyName;
} DRIVER_EXTENSION, *PDRIVER_EXTENSION;

struct _DRIVER_OBJECT {
    CSHORT Type;
    CSHORT Size;
    PDEVICE_OBJECT DeviceObject;  // the driver's devices, chained through NextDevice
    ULONG Flags;
    PVOID DriverStart;
    ULONG DriverSize;
    PVOID DriverSection;
    // AddDevice lives in this extension, not in the driver object itself, so DriverEntry sets
    // DriverExtension->AddDevice.
    PDRIVER_EXTENSION DriverExtension;
    UNICODE_STRING DriverName;
    PUNICODE_STRING HardwareDatabase;
    PVOID FastIoDispatch;
    PDRIVER_INITIALIZE DriverInit;
    PDRIVER_STARTIO DriverStartIo;
    PDRIVER_UNLOAD DriverUnload;
    // Indexed by major function code, with entries 0 to 0x1b.
    PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
};

struct _DEVOBJ_EXTENSION;
struct _DEVICE_OBJECT {
    CSHORT Type;
    USHORT Size;
    LONG ReferenceCount;
    struct _DRIVER_OBJECT* DriverObject;
    // Two separate chains: NextDevice joins the devices of one driver, AttachedDevice climbs
    // through the stack built for one piece of hardware, whose devices usually belong to different
    // drivers.
    struct _DEVICE_OBJECT* NextDevice;
    struct _DEVICE_OBJECT* AttachedDevice;  // the device attached above this one
    struct _IRP* CurrentIrp;
    PVOID Timer;
    ULONG Flags;
    ULONG Characteristics;
    PVOID Vpb;
    // Memory for the driver's own use, of the size given to IoCreateDevice. It goes away with the
    // device object, so nothing may still use it after IoDeleteDevice.
    PVOID DeviceExtension;
    DEVICE_TYPE DeviceType;
    // An attached device needs one more than the device below it: on top of a device with 2 it has
    // 3. An IRP allocated with fewer would run out of locations on its way down.
    CCHAR StackSize;  // stack locations an IRP sent to this device needs
    ULONG AlignmentRequirement;
    KDPC Dpc;
    ULONG ActiveThreadCount;
    PSECURITY_DESCRIPTOR SecurityDescriptor;
    KEVENT DeviceLock;
    USHORT SectorSize;
    USHORT Spare1;
    struct _DEVOBJ_EXTENSION* DeviceObjectExtension;  // the machine's own record of the device
    PVOID Reserved;
};

struct _FILE_OBJECT {
    CSHORT Type;
    CSHORT Size;
    PDEVICE_OBJECT DeviceObject;
    PVOID Vpb;
    // Left to the driver that handles the open; FsContext is the usual place for its state per
    // open file. Set it up on create and free it on close, when no request for the file is left.
    PVOID FsContext;
    PVOID FsContext2;
    PVOID SectionObjectPointer;
    PVOID PrivateCacheMap;
    NTSTATUS FinalStatus;
    struct _FILE_OBJECT* RelatedFileObject;
    BOOLEAN LockOperation;
    BOOLEAN DeletePending;
    BOOLEAN ReadAccess;
    BOOLEAN WriteAccess;
    BOOLEAN DeleteAccess;
    BOOLEAN SharedRead;
    BOOLEAN SharedWrite;
    BOOLEAN SharedDelete;
    ULONG Flags;
    UNICODE_STRING FileName;  // the path after the device's name, such as "\asio"
    LARGE_INTEGER CurrentByteOffset;
    ULONG volatile Waiters;
    ULONG volatile Busy;
    PVOID LastLock;
    KEVENT Lock;
    KEVENT Event;
    PVOID CompletionContext;
    KSPIN_LOCK IrpListLock;
    LIST_ENTRY IrpList;
    PVOID FileObjectExtension;
};

#define FO_SYNCHRONOUS_IO 0x00000002
#define FO_HANDLE_CREATED 0x00040000
#define FO_CLEANUP_COMPLETE 0x00004000

// ---------------------------------------------------------------------------
// Plug and Play and power types carried by IRPs
// ---------------------------------------------------------------------------
typedef VOID (*PINTERFACE_REFERENCE)(PVOID Context);
typedef VOID (*PINTERFACE_DEREFERENCE)(PVOID Context);

// Common header of the interfaces answered to IRP_MN_QUERY_INTERFACE. A specific interface starts
// with these members and adds its functions after them. The provider takes a reference before it
// returns the interface, and the user calls InterfaceDereference(Context) when done.
typedef struct _INTERFACE {
    USHORT Size;
    USHORT Version;
    PVOID Context;
    PINTERFACE_REFERENCE InterfaceReference;
    PINTERFACE_DEREFERENCE InterfaceDereference;
} INTERFACE, *PINTERFACE;

typedef enum _SYSTEM_POWER_STATE {
    PowerSystemUnspecified = 0,
    PowerSystemWorking = 1,
    PowerSystemSleeping1 = 2,
    PowerSystemSleeping2 = 3,
    PowerSystemSleeping3 = 4,
    PowerSystemHibernate = 5,
    PowerSystemShutdown = 6,
    PowerSystemMaximum = 7
} SYSTEM_POWER_STATE,
    *PSYSTEM_POWER_STATE;
#define POWER_SYSTEM_MAXIMUM 7

typedef enum _DEVICE_POWER_STATE {
    PowerDeviceUnspecified = 0,
    // The values are one above the digit in the name: D0 is 1 and D3 is 4. A larger value means
    // less power, so states can be compared by size.
    PowerDeviceD0,
    PowerDeviceD1,
    PowerDeviceD2,
    PowerDeviceD3,
    PowerDeviceMaximum
} DEVICE_POWER_STATE,
    *PDEVICE_POWER_STATE;

// Both members share the same storage and nothing in the union tells them apart. The
// POWER_STATE_TYPE that comes with it does: 4 is PowerSystemSleeping3 as a system state and
// PowerDeviceD3 as a device state.
typedef union _POWER_STATE {
    SYSTEM_POWER_STATE SystemState;
    DEVICE_POWER_STATE DeviceState;
} POWER_STATE, *PPOWER_STATE;

typedef enum _POWER_STATE_TYPE { SystemPowerState = 0, DevicePowerState } POWER_STATE_TYPE, *PPOWER_STATE_TYPE;

typedef enum _POWER_ACTION {
    PowerActionNone = 0,
    PowerActionReserved,
    PowerActionSleep,
    PowerActionHibernate,
    PowerActionShutdown,
    PowerActionShutdownReset,
    PowerActionShutdownOff,
    PowerActionWarmEject,
    PowerActionDisplayOff
} POWER_ACTION,
    *PPOWER_ACTION;

typedef struct _DEVICE_CAPABILITIES {
    USHORT Size;
    USHORT Version;
    ULONG DeviceD1 : 1;
    ULONG DeviceD2 : 1;
    ULONG LockSupported : 1;
    ULONG EjectSupported : 1;
    ULONG Removable : 1;
    ULONG DockDevice : 1;
    ULONG UniqueID : 1;
    ULONG SilentInstall : 1;
    ULONG RawDeviceOK : 1;
    ULONG SurpriseRemovalOK : 1;
    ULONG WakeFromD0 : 1;
    ULONG WakeFromD1 : 1;
    ULONG WakeFromD2 : 1;
    ULONG WakeFromD3 : 1;
    ULONG HardwareDisabled : 1;
    ULONG NonDynamic : 1;
    ULONG WarmEjectSupported : 1;
    ULONG NoDisplayInUI : 1;
    ULONG Reserved1 : 1;
    ULONG WakeFromInterrupt : 1;
    ULONG SecureDevice : 1;
    ULONG ChildOfVgaEnabledBridge : 1;
    ULONG DecodeIoOnBoot : 1;
    // Fills the bit fields up to 32: 23 single bits come before it. Adding a capability means
    // taking a bit from here, or the 64-byte size checked below changes.
    ULONG Reserved : 9;
    ULONG Address;
    ULONG UINumber;
    // Indexed by SYSTEM_POWER_STATE, entries 0 to 6: DeviceState[PowerSystemSleeping3], entry 4,
    // is the highest device state possible while the system is in that sleep state.
    DEVICE_POWER_STATE DeviceState[POWER_SYSTEM_MAXIMUM];
    SYSTEM_POWER_STATE SystemWake;
    DEVICE_POWER_STATE DeviceWake;
    ULONG D1Latency;
    ULONG D2Latency;
    ULONG D3Latency;
} DEVICE_CAPABILITIES, *PDEVICE_CAPABILITIES;
static_assert(sizeof(DEVICE_CAPABILITIES) == 64, "DEVICE_CAPABILITIES is 64 bytes");

typedef enum _DEVICE_RELATION_TYPE {
    BusRelations,
    EjectionRelations,
    PowerRelations,
    RemovalRelations,
    TargetDeviceRelation,
    SingleBusRelations,
    TransportRelations
} DEVICE_RELATION_TYPE,
    *PDEVICE_RELATION_TYPE;

typedef struct _DEVICE_RELATIONS {
    ULONG Count;
    // Grows with Count: three devices need the 16 bytes of the structure plus two more pointers,
    // 32 in all. Each object listed must carry a reference, which the receiver drops, and the
    // block comes from pool because the receiver also frees it.
    PDEVICE_OBJECT Objects[1];
} DEVICE_RELATIONS, *PDEVICE_RELATIONS;

typedef enum {
    // Device and instance IDs are single strings, while the hardware and compatible IDs are lists
    // that end in a second NUL. An answer lacking that second NUL would be read past its end.
    BusQueryDeviceID = 0,
    BusQueryHardwareIDs = 1,
    BusQueryCompatibleIDs = 2,
    BusQueryInstanceID = 3,
    BusQueryDeviceSerialNumber = 4,
    BusQueryContainerID = 5
} BUS_QUERY_ID_TYPE,
    *PBUS_QUERY_ID_TYPE;

typedef enum { DeviceTextDescription = 0, DeviceTextLocationInformation = 1 } DEVICE_TEXT_TYPE, *PDEVICE_TEXT_TYPE;

// Bus types of resource lists and DMA descriptions.
typedef enum _INTERFACE_TYPE {
    InterfaceTypeUndefined = -1,
    Internal = 0,
    Isa,
    Eisa,
    MicroChannel,
    TurboChannel,
    PCIBus,
    VMEBus,
    NuBus,
    PCMCIABus,
    CBus,
    MPIBus,
    MPSABus,
    ProcessorInternal,
    InternalPowerBus,
    PNPISABus,
    PNPBus,
    Vmcs,
    ACPIBus,
    MaximumInterfaceType
} INTERFACE_TYPE,
    *PINTERFACE_TYPE;

// Hardware resources handed to a driver with IRP_MN_START_DEVICE. A device
// without hardware resources (a USB function) gets a list of no entries.
typedef int CM_RESOURCE_TYPE;
// The value in a descriptor's Type selects the member of its union that is valid. Memory is Start
// and Length, an interrupt is Level, Vector and Affinity, and reading the wrong member gives
// meaningless numbers.
#define CmResourceTypeNull 0
#define CmResourceTypePort 1
#define CmResourceTypeInterrupt 2
#define CmResourceTypeMemory 3
#define CmResourceTypeDma 4
#define CmResourceTypeDeviceSpecific 5
#define CmResourceTypeBusNumber 6
#define CmResourceTypeMemoryLarge 7

typedef enum _CM_SHARE_DISPOSITION {
    CmResourceShareUndetermined = 0,
    CmResourceShareDeviceExclusive,
    CmResourceShareDriverExclusive,
    CmResourceShareShared
} CM_SHARE_DISPOSITION;

#pragma pack(push, 4)
// Packed to 4 bytes, so that the union follows the first four bytes directly: 4 + 16 = 20. Its
// 8-byte addresses would otherwise move it to offset 8 and make the descriptor 24 bytes.
typedef struct _CM_PARTIAL_RESOURCE_DESCRIPTOR {
    UCHAR Type;  // CmResourceType*
    UCHAR ShareDisposition;
    USHORT Flags;
    union {
        struct {
            PHYSICAL_ADDRESS Start;
            ULONG Length;
        } Generic;
        struct {
            PHYSICAL_ADDRESS Start;
            ULONG Length;
        } Port;
        struct {
            USHORT Level;
            USHORT Group;
            ULONG Vector;
            KAFFINITY Affinity;
        } Interrupt;
        struct {
            PHYSICAL_ADDRESS Start;
            ULONG Length;
        } Memory;
        struct {
            ULONG Channel;
            ULONG Port;
            ULONG Reserved1;
        } Dma;
        struct {
            ULONG Data[3];
        } DevicePrivate;
        struct {
            ULONG Start;
            ULONG Length;
            ULONG Reserved;
        } BusNumber;
        struct {
            ULONG DataSize;
            ULONG Reserved1;
            ULONG Reserved2;
        } DeviceSpecificData;
    } u;
} CM_PARTIAL_RESOURCE_DESCRIPTOR, *PCM_PARTIAL_RESOURCE_DESCRIPTOR;

typedef struct _CM_PARTIAL_RESOURCE_LIST {
    USHORT Version;
    USHORT Revision;
    ULONG Count;
    // Count descriptors follow each other here, and Count may be 0 although the declared array has
    // one element. Loop by Count, not by sizeof.
    CM_PARTIAL_RESOURCE_DESCRIPTOR PartialDescriptors[1];
} CM_PARTIAL_RESOURCE_LIST, *PCM_PARTIAL_RESOURCE_LIST;

typedef struct _CM_FULL_RESOURCE_DESCRIPTOR {
    INTERFACE_TYPE InterfaceType;
    ULONG BusNumber;
    CM_PARTIAL_RESOURCE_LIST PartialResourceList;
} CM_FULL_RESOURCE_DESCRIPTOR, *PCM_FULL_RESOURCE_DESCRIPTOR;

typedef struct _CM_RESOURCE_LIST {
    ULONG Count;  // full descriptors, one per bus
    // Descriptors vary in length with the Count of their partial list, so List[1] finds the second
    // one only if the first holds exactly one partial descriptor. Otherwise step over the first by
    // its real size.
    CM_FULL_RESOURCE_DESCRIPTOR List[1];
} CM_RESOURCE_LIST, *PCM_RESOURCE_LIST;
#pragma pack(pop)
static_assert(sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR) == 20, "CM_PARTIAL_RESOURCE_DESCRIPTOR is 20 bytes");
static_assert(sizeof(CM_PARTIAL_RESOURCE_LIST) == 28, "CM_PARTIAL_RESOURCE_LIST is 28 bytes");
static_assert(sizeof(CM_FULL_RESOURCE_DESCRIPTOR) == 36, "CM_FULL_RESOURCE_DESCRIPTOR is 36 bytes");
static_assert(sizeof(CM_RESOURCE_LIST) == 40, "CM_RESOURCE_LIST is 40 bytes");

// What a driver asks of a DMA adapter.
typedef enum _DMA_WIDTH { Width8Bits, Width16Bits, Width32Bits, Width64Bits, WidthNoWrap, MaximumDmaWidth } DMA_WIDTH;
typedef enum _DMA_SPEED { Compatible, TypeA, TypeB, TypeC, TypeF, MaximumDmaSpeed } DMA_SPEED;
typedef struct _DEVICE_DESCRIPTION {
    ULONG Version;
    BOOLEAN Master;
    BOOLEAN ScatterGather;
    BOOLEAN DemandMode;
    BOOLEAN AutoInitialize;
    BOOLEAN Dma32BitAddresses;
    BOOLEAN IgnoreCount;
    BOOLEAN Reserved1;
    BOOLEAN Dma64BitAddresses;
    ULONG BusNumber;
    ULONG DmaChannel;
    INTERFACE_TYPE InterfaceType;
    DMA_WIDTH DmaWidth;
    DMA_SPEED DmaSpeed;
    ULONG MaximumLength;
    ULONG DmaPort;
} DEVICE_DESCRIPTION, *PDEVICE_DESCRIPTION;

typedef struct _IO_SECURITY_CONTEXT {
    PVOID SecurityQos;
    PVOID AccessState;
    ACCESS_MASK DesiredAccess;
    ULONG FullCreateOptions;
} IO_SECURITY_CONTEXT, *PIO_SECURITY_CONTEXT;

// ---------------------------------------------------------------------------
// IRPs and their stack locations
// ---------------------------------------------------------------------------
#define SL_PENDING_RETURNED 0x01
#define SL_ERROR_RETURNED 0x02
// These three bits say for which results the completion routine runs: success, error or
// cancellation. IoSetCompletionRoutine writes them into the Control byte beside
// SL_PENDING_RETURNED.
#define SL_INVOKE_ON_CANCEL 0x20
#define SL_INVOKE_ON_SUCCESS 0x40
#define SL_INVOKE_ON_ERROR 0x80

// Moves a 4-byte member on to the next multiple of 8. In DeviceIoControl the members lie at 0, 8,
// 16 and 24, the same slots as four pointers. Leaving it out would shift the members that follow.
#define POINTER_ALIGNMENT alignas(8)

// One driver's share of a request. Each driver in the stack reads its own location and fills in
// the one for the driver below. The member of Parameters that applies depends on the major code
// and, for PnP and power, on the minor one.
struct _IO_STACK_LOCATION {
    UCHAR MajorFunction;
    UCHAR MinorFunction;
    UCHAR Flags;
    UCHAR Control;
    union {
        struct {
            PIO_SECURITY_CONTEXT SecurityContext;
            ULONG Options;
            POINTER_ALIGNMENT USHORT FileAttributes;
            USHORT ShareAccess;
            POINTER_ALIGNMENT ULONG EaLength;
        } Create;
        struct {
            ULONG Length;
            POINTER_ALIGNMENT ULONG Key;
            LARGE_INTEGER ByteOffset;
        } Read;
        struct {
            ULONG Length;
            POINTER_ALIGNMENT ULONG Key;
            LARGE_INTEGER ByteOffset;
        } Write;
        struct {
            // The two lengths are what the caller claims. A handler compares them with the size of
            // its structure before it reads input or writes output, and reports the bytes written
            // in IoStatus.Information.
            ULONG OutputBufferLength;
            POINTER_ALIGNMENT ULONG InputBufferLength;
            POINTER_ALIGNMENT ULONG IoControlCode;
            // The input address for METHOD_NEITHER, just as the caller gave it; the output address
            // is then in Irp->UserBuffer.
            PVOID Type3InputBuffer;
        } DeviceIoControl;
        struct {
            DEVICE_RELATION_TYPE Type;
        } QueryDeviceRelations;
        struct {
            const GUID* InterfaceType;
            USHORT Size;
            USHORT Version;
            PINTERFACE Interface;
            PVOID InterfaceSpecificData;
        } QueryInterface;
        struct {
            PDEVICE_CAPABILITIES Capabilities;
        } DeviceCapabilities;
        struct {
            BUS_QUERY_ID_TYPE IdType;
        } QueryId;
        struct {
            DEVICE_TEXT_TYPE DeviceTextType;
            POINTER_ALIGNMENT ULONG LocaleId;
        } QueryDeviceText;
        struct {
            PCM_RESOURCE_LIST AllocatedResources;
            PCM_RESOURCE_LIST AllocatedResourcesTranslated;
        } StartDevice;
        struct {
            ULONG SystemContext;
            POINTER_ALIGNMENT POWER_STATE_TYPE Type;
            POINTER_ALIGNMENT POWER_STATE State;
            POINTER_ALIGNMENT POWER_ACTION ShutdownType;
        } Power;
        struct {
            PVOID Argument1;
            PVOID Argument2;
            PVOID Argument3;
            PVOID Argument4;
        } Others;
    } Parameters;
    PDEVICE_OBJECT DeviceObject;
    PFILE_OBJECT FileObject;
    // Set by the driver above for the request it passes down. It is stored in the location of the
    // lower driver, so the last driver in the stack has no location of its own to put one in.
    PIO_COMPLETION_ROUTINE CompletionRoutine;
    PVOID Context;
};
// The sum is 4 bytes of codes, 4 of padding, 32 of parameters and four pointers.
static_assert(sizeof(IO_STACK_LOCATION) == 72, "IO_STACK_LOCATION is 72 bytes on x64");

typedef VOID (*PIO_APC_ROUTINE)(PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock, ULONG Reserved);

struct _IRP {
    CSHORT Type;
    USHORT Size;
    PMDL MdlAddress;
    ULONG Flags;
    // Overlapping uses: SystemBuffer for buffered data, the other two for associated requests.
    // Only one of them is valid in a given IRP.
    union {
        struct _IRP* MasterIrp;
        LONG volatile IrpCount;
        PVOID SystemBuffer;
    } AssociatedIrp;
    LIST_ENTRY ThreadListEntry;
    // Set Status and Information before completing the request. Information is usually the number
    // of bytes transferred, and for a buffered request it is how much is copied back, so it must
    // not exceed the output buffer.
    IO_STATUS_BLOCK IoStatus;
    KPROCESSOR_MODE RequestorMode;
    // Tells a completion routine whether the driver below marked the request as pending. A routine
    // that lets completion continue passes this on by calling IoMarkIrpPending when it is TRUE.
    BOOLEAN PendingReturned;
    CHAR StackCount;
    // Runs downwards: it starts at StackCount + 1, above the first location, and drops by one with
    // each driver called. The pointer CurrentStackLocation has to move with it in step.
    CHAR CurrentLocation;
    BOOLEAN volatile Cancel;
    KIRQL CancelIrql;
    CCHAR ApcEnvironment;
    UCHAR AllocationFlags;
    PIO_STATUS_BLOCK UserIosb;
    PKEVENT UserEvent;
    union {
        struct {
            PIO_APC_ROUTINE UserApcRoutine;
            PVOID UserApcContext;
        } AsynchronousParameters;
        LARGE_INTEGER AllocationSize;
    } Overlay;
    // NULL while the request cannot be cancelled. A driver that queues a request sets a routine
    // here and takes it out again before it completes the request; see IoSetCancelRoutine.
    PDRIVER_CANCEL volatile CancelRoutine;
    PVOID UserBuffer;
    union {
        struct {
            union {
                LIST_ENTRY DeviceQueueEntry;
                struct {
                    // Four pointers free for the driver that currently owns the IRP. They share
                    // memory with DeviceQueueEntry and do not survive the call to the next driver.
                    PVOID DriverContext[4];
                };
            };
            PETHREAD Thread;
            PCHAR AuxiliaryBuffer;
            struct {
                // Free for the owner to link the request into a queue of its own. The entry is
                // taken out of that queue before the request is completed or passed on.
                LIST_ENTRY ListEntry;
                union {
                    struct _IO_STACK_LOCATION* CurrentStackLocation;
                    ULONG PacketType;
                };
            };
            struct _FILE_OBJECT* OriginalFileObject;
        } Overlay;
        PVOID CompletionKey;
    } Tail;
};

#define IRP_NOCACHE 0x00000001
#define IRP_PAGING_IO 0x00000002
// Has the same value as IRP_PAGING_IO; the kind of request tells which of the two is meant.
#define IRP_MOUNT_COMPLETION 0x00000002
#define IRP_SYNCHRONOUS_API 0x00000004
#define IRP_ASSOCIATED_IRP 0x00000008
#define IRP_BUFFERED_IO 0x00000010
#define IRP_DEALLOCATE_BUFFER 0x00000020
#define IRP_INPUT_OPERATION 0x00000040
#define IRP_CREATE_OPERATION 0x00000080
#define IRP_READ_OPERATION 0x00000100
#define IRP_WRITE_OPERATION 0x00000200
#define IRP_CLOSE_OPERATION 0x00000400

// One block holds the IRP and its stack locations directly after it, so three locations add 3 * 72
// = 216 bytes. The result is cut to a USHORT.
#define IoSizeOfIrp(StackSize) ((USHORT)(sizeof(IRP) + ((StackSize) * (sizeof(IO_STACK_LOCATION)))))

PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota);
VOID IoFreeIrp(PIRP Irp);
// Makes a request of the driver's own usable again for another round. It is meant for IRPs from
// IoAllocateIrp, and only when no driver below still holds them.
VOID IoReuseIrp(PIRP Irp, NTSTATUS Iostatus);
VOID IoInitializeIrp(PIRP Irp, USHORT PacketSize, CCHAR StackSize);
// The request built here is freed by the system when it completes, so the caller must not call
// IoFreeIrp on it. When IoCallDriver returns STATUS_PENDING, wait for Event before reading the
// status block; both must stay valid until then.
PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject, PVOID InputBuffer,
                                   ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
                                   BOOLEAN InternalDeviceIoControl, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock);
PIRP IoBuildSynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject, PVOID Buffer, ULONG Length,
                                  PLARGE_INTEGER StartingOffset, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock);
// Has no event to wait for. The sender sets a completion routine, which frees the IRP and any MDL
// and returns STATUS_MORE_PROCESSING_REQUIRED.
PIRP IoBuildAsynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject, PVOID Buffer, ULONG Length,
                                   PLARGE_INTEGER StartingOffset, PIO_STATUS_BLOCK IoStatusBlock);

// Moves the IRP to its next stack location and calls the dispatch routine of the target's driver.
// The IRP may be completed and freed before this returns, so the caller uses the returned status
// and does not look into the IRP.
NTSTATUS IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp);
VOID IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost);
#define IoCallDriver(a, b) IofCallDriver(a, b)
#define IoCompleteRequest(a, b) IofCompleteRequest(a, b)

FORCEINLINE PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP Irp) { return Irp->Tail.Overlay.CurrentStackLocation; }
// The stack runs towards lower addresses, so the location for the driver below is one before the
// current one. It exists only if the IRP was allocated with enough locations.
FORCEINLINE PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP Irp) {
    return Irp->Tail.Overlay.CurrentStackLocation - 1;
}
// For a driver that allocated the IRP and wants a location of its own, for example to keep its
// device object for the completion routine. The count and the pointer move together, as in the
// routines below.
FORCEINLINE VOID IoSetNextIrpStackLocation(PIRP Irp) {
    Irp->CurrentLocation--;
    Irp->Tail.Overlay.CurrentStackLocation--;
}
// Steps up by one, which the step down in IoCallDriver then undoes, so the next driver gets the
// very same location. The caller must not set a completion routine after this: it would land in
// the location it shares with the driver below.
FORCEINLINE VOID IoSkipCurrentIrpStackLocation(PIRP Irp) {
    Irp->CurrentLocation++;
    Irp->Tail.Overlay.CurrentStackLocation++;
}
FORCEINLINE VOID IoCopyCurrentIrpStackLocationToNext(PIRP Irp) {
    PIO_STACK_LOCATION irpSp = IoGetCurrentIrpStackLocation(Irp);
    PIO_STACK_LOCATION nextIrpSp = IoGetNextIrpStackLocation(Irp);
    // Stops before CompletionRoutine and Context, at byte 56 of 72. Copying those as well would
    // make the routine of the driver above run a second time, for the wrong level.
    memcpy(nextIrpSp, irpSp, FIELD_OFFSET(IO_STACK_LOCATION, CompletionRoutine));
    // Clears the pending mark and the invoke bits that came along with the copy; they describe
    // this driver's location, not the one below.
    nextIrpSp->Control = 0;
}
// Belongs together with returning STATUS_PENDING from the dispatch routine. Mark the request
// before it is queued or passed on, since another thread may complete it right after.
FORCEINLINE VOID IoMarkIrpPending(PIRP Irp) { IoGetCurrentIrpStackLocation(Irp)->Control |= SL_PENDING_RETURNED; }
FORCEINLINE VOID IoSetCompletionRoutine(PIRP Irp, PIO_COMPLETION_ROUTINE CompletionRoutine, PVOID Context,
                                        BOOLEAN InvokeOnSuccess, BOOLEAN InvokeOnError, BOOLEAN InvokeOnCancel) {
    // The routine goes into the next location, so call this after
    // IoCopyCurrentIrpStackLocationToNext, which resets the Control byte there.
    PIO_STACK_LOCATION irpSp = IoGetNextIrpStackLocation(Irp);
    irpSp->CompletionRoutine = CompletionRoutine;
    irpSp->Context = Context;
    // Starts from zero so that no bit of an earlier use remains. If all three conditions are
    // FALSE, the routine is stored but no result selects it.
    irpSp->Control = 0;
    if (InvokeOnSuccess) irpSp->Control = SL_INVOKE_ON_SUCCESS;
    if (InvokeOnError) irpSp->Control |= SL_INVOKE_ON_ERROR;
    if (InvokeOnCancel) irpSp->Control |= SL_INVOKE_ON_CANCEL;
}
// Swaps the routine atomically, which settles the race between cancelling and completing. A driver
// that passes NULL and gets its routine back owns the request and may complete it. Getting NULL
// back means that the cancel routine has been taken and will deal with the request.
FORCEINLINE PDRIVER_CANCEL IoSetCancelRoutine(PIRP Irp, PDRIVER_CANCEL CancelRoutine) {
    return (PDRIVER_CANCEL)InterlockedExchangePointer((PVOID volatile*)&Irp->CancelRoutine, (PVOID)CancelRoutine);
}
NTSTATUS IoSetCompletionRoutineEx(PDEVICE_OBJECT DeviceObject, PIRP Irp, PIO_COMPLETION_ROUTINE CompletionRoutine,
                                  PVOID Context, BOOLEAN InvokeOnSuccess, BOOLEAN InvokeOnError,
                                  BOOLEAN InvokeOnCancel);
// Marks the request as cancelled and calls its cancel routine if it has one. The result is FALSE
// when there was none; the request then ends in its normal way. The caller must make sure that the
// IRP is not freed during the call.
BOOLEAN IoCancelIrp(PIRP Irp);
VOID IoAcquireCancelSpinLock(PKIRQL Irql);
VOID IoReleaseCancelSpinLock(KIRQL Irql);

NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize, PUNICODE_STRING DeviceName,
                        DEVICE_TYPE DeviceType, ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                        PDEVICE_OBJECT* DeviceObject);
VOID IoDeleteDevice(PDEVICE_OBJECT DeviceObject);
// Places SourceDevice on top of the stack that TargetDevice belongs to and returns the device that
// was on top before. That one, which need not be TargetDevice, receives the requests passed down.
// NULL means that attaching failed.
PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice);
// Takes the device that was attached to and not the caller's own: pass the pointer that
// IoAttachDeviceToDeviceStack returned. Detach before deleting the device.
VOID IoDetachDevice(PDEVICE_OBJECT TargetDevice);
// Returns the top of the stack with a reference on it, which the caller drops with
// ObDereferenceObject.
PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject);
PDEVICE_OBJECT IoGetDeviceAttachmentBaseRef(PDEVICE_OBJECT DeviceObject);
PDEVICE_OBJECT IoGetRelatedDeviceObject(PFILE_OBJECT FileObject);
BOOLEAN IoIsWdmVersionAvailable(UCHAR MajorVersion, UCHAR MinorVersion);

// System worker threads.
typedef struct _IO_WORKITEM IO_WORKITEM, *PIO_WORKITEM;
typedef VOID IO_WORKITEM_ROUTINE(PDEVICE_OBJECT DeviceObject, PVOID Context);
typedef IO_WORKITEM_ROUTINE* PIO_WORKITEM_ROUTINE;
typedef enum _WORK_QUEUE_TYPE { CriticalWorkQueue, DelayedWorkQueue, HyperCriticalWorkQueue } WORK_QUEUE_TYPE;
// Work items let code at DISPATCH_LEVEL hand over work that needs PASSIVE_LEVEL, where the routine
// runs. An item can be queued again once its routine has started, and must not be freed while it
// is queued.
PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject);
VOID IoFreeWorkItem(PIO_WORKITEM IoWorkItem);
VOID IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine, WORK_QUEUE_TYPE QueueType,
                     PVOID Context);

// ---------------------------------------------------------------------------
// Power manager (powermanager.cpp)
// ---------------------------------------------------------------------------
typedef VOID REQUEST_POWER_COMPLETE(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                                    PVOID Context, PIO_STATUS_BLOCK IoStatus);
// Receives the final state and status of the power request. It may run at DISPATCH_LEVEL, so it
// must not wait.
typedef REQUEST_POWER_COMPLETE* PREQUEST_POWER_COMPLETE;

// Passes a power IRP to the next driver (the IRP must be an IRP_MJ_POWER one).
NTSTATUS PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// Kept for drivers written for older systems; the power manager no longer
// holds the next power IRP back.
VOID PoStartNextPowerIrp(PIRP Irp);
// Tells the power manager the power state of a device object; answers the state before.
POWER_STATE PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type, POWER_STATE State);
// Sends IRP_MN_QUERY_POWER or IRP_MN_SET_POWER for a device power state to the
// top of DeviceObject's stack; CompletionFunction runs when every driver has
// completed it, then the IRP is freed. STATUS_PENDING when the IRP was sent.
NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                           PREQUEST_POWER_COMPLETE CompletionFunction, PVOID Context, PIRP* Irp);

// ===========================================================================
// Registry, device interfaces and device properties (registry*.cpp,
// devinterface*.cpp). Key handles from ZwOpenKey/ZwCreateKey and
// IoOpenDeviceRegistryKey are closed with ZwClose.
// ===========================================================================
#ifndef STATUS_CANNOT_DELETE
#define STATUS_CANNOT_DELETE ((NTSTATUS)0xC0000121L)
#endif
#ifndef STATUS_REGISTRY_IO_FAILED
#define STATUS_REGISTRY_IO_FAILED ((NTSTATUS)0xC000014DL)
#endif
#ifndef STATUS_OBJECT_NAME_EXISTS
#define STATUS_OBJECT_NAME_EXISTS ((NTSTATUS)0x40000000L)
#endif

#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_DWORD_LITTLE_ENDIAN 4
#define REG_DWORD_BIG_ENDIAN 5
#define REG_LINK 6
#define REG_MULTI_SZ 7
#define REG_RESOURCE_LIST 8
#define REG_QWORD 11
#define REG_QWORD_LITTLE_ENDIAN 11

#define REG_OPTION_RESERVED 0x00000000L
#define REG_OPTION_NON_VOLATILE 0x00000000L
#define REG_OPTION_VOLATILE 0x00000001L
#define REG_OPTION_CREATE_LINK 0x00000002L
#define REG_OPTION_BACKUP_RESTORE 0x00000004L
#define REG_OPTION_OPEN_LINK 0x00000008L
// The Disposition of ZwCreateKey: it tells whether the key is new, for instance to write default
// values only then.
#define REG_CREATED_NEW_KEY 0x00000001L
#define REG_OPENED_EXISTING_KEY 0x00000002L
#define REG_NOTIFY_CHANGE_NAME 0x00000001L
#define REG_NOTIFY_CHANGE_ATTRIBUTES 0x00000002L
#define REG_NOTIFY_CHANGE_LAST_SET 0x00000004L
#define REG_NOTIFY_CHANGE_SECURITY 0x00000008L
#define REG_NOTIFY_THREAD_AGNOSTIC 0x10000000L

#ifndef KEY_QUERY_VALUE
#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_CREATE_SUB_KEY 0x0004
#define KEY_ENUMERATE_SUB_KEYS 0x0008
#define KEY_NOTIFY 0x0010
#define KEY_CREATE_LINK 0x0020
#define KEY_WOW64_32KEY 0x0200
#define KEY_WOW64_64KEY 0x0100
// SYNCHRONIZE is masked out because registry keys are not objects a thread can wait for.
#define KEY_READ ((STANDARD_RIGHTS_READ | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY) & (~SYNCHRONIZE))
#define KEY_WRITE ((STANDARD_RIGHTS_WRITE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY) & (~SYNCHRONIZE))
#define KEY_EXECUTE ((KEY_READ) & (~SYNCHRONIZE))
#define KEY_ALL_ACCESS                                                                                      \
    ((STANDARD_RIGHTS_ALL | KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_ENUMERATE_SUB_KEYS | \
      KEY_NOTIFY | KEY_CREATE_LINK) &                                                                       \
     (~SYNCHRONIZE))
#endif

typedef enum _KEY_VALUE_INFORMATION_CLASS {
    KeyValueBasicInformation,
    KeyValueFullInformation,
    KeyValuePartialInformation,
    KeyValueFullInformationAlign64,
    KeyValuePartialInformationAlign64,
} KEY_VALUE_INFORMATION_CLASS;

typedef struct _KEY_VALUE_BASIC_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG NameLength;  // bytes
    WCHAR Name[1];
} KEY_VALUE_BASIC_INFORMATION, *PKEY_VALUE_BASIC_INFORMATION;

typedef struct _KEY_VALUE_FULL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    // The data starts at this offset and not right after the name. The structure's size does not
    // tell it, because the name varies in length.
    ULONG DataOffset;  // from the start of the structure
    ULONG DataLength;
    ULONG NameLength;  // bytes
    WCHAR Name[1];
} KEY_VALUE_FULL_INFORMATION, *PKEY_VALUE_FULL_INFORMATION;

typedef struct _KEY_VALUE_PARTIAL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataLength;
    // Data begins at byte 12. A REG_DWORD needs 12 + 4 = 16 bytes, and a string of n bytes needs
    // 12 + n. A string value need not end in a NUL, so go by DataLength.
    UCHAR Data[1];
} KEY_VALUE_PARTIAL_INFORMATION, *PKEY_VALUE_PARTIAL_INFORMATION;
static_assert(FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, Name) == 20, "KEY_VALUE_FULL_INFORMATION layout");
static_assert(FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data) == 12, "KEY_VALUE_PARTIAL_INFORMATION layout");

typedef enum _KEY_INFORMATION_CLASS {
    KeyBasicInformation,
    KeyNodeInformation,
    KeyFullInformation,
} KEY_INFORMATION_CLASS;

typedef struct _KEY_BASIC_INFORMATION {
    LARGE_INTEGER LastWriteTime;
    ULONG TitleIndex;
    ULONG NameLength;  // bytes
    // NameLength characters follow without a terminator; the length is in bytes, so 10 bytes are
    // five characters.
    WCHAR Name[1];
} KEY_BASIC_INFORMATION, *PKEY_BASIC_INFORMATION;

typedef struct _KEY_FULL_INFORMATION {
    LARGE_INTEGER LastWriteTime;
    ULONG TitleIndex;
    ULONG ClassOffset;
    ULONG ClassLength;
    ULONG SubKeys;
    // The Max members give the longest name, class and data under the key, so one buffer sized
    // from them serves a whole enumeration as long as the key does not change.
    ULONG MaxNameLen;
    ULONG MaxClassLen;
    ULONG Values;
    ULONG MaxValueNameLen;
    ULONG MaxValueDataLen;
    WCHAR Class[1];
} KEY_FULL_INFORMATION, *PKEY_FULL_INFORMATION;

// The answers follow Windows: STATUS_BUFFER_TOO_SMALL when not even the fixed
// part fits, STATUS_BUFFER_OVERFLOW (with the fixed part filled) when the name
// or data does not, and the size needed in ResultLength either way.
NTSTATUS ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                     ULONG TitleIndex, PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition);
NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes);
// Commonly called twice: first with Length 0 to learn the size, then with a buffer of ResultLength
// bytes. The value can grow between the two calls, so check the second status as well.
NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                         KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation, ULONG Length,
                         PULONG ResultLength);
// DataSize counts bytes, and for strings it includes the terminating NUL: L"on" is stored with 6.
NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type, PVOID Data,
                       ULONG DataSize);
NTSTATUS ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName);
NTSTATUS ZwDeleteKey(HANDLE KeyHandle);
// Index counts from 0 until STATUS_NO_MORE_ENTRIES. Deleting a subkey moves the later ones down,
// so a loop that deletes keeps asking for index 0 or goes from the end.
NTSTATUS ZwEnumerateKey(HANDLE KeyHandle, ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass, PVOID KeyInformation,
                        ULONG Length, PULONG ResultLength);
NTSTATUS ZwEnumerateValueKey(HANDLE KeyHandle, ULONG Index, KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                             PVOID KeyValueInformation, ULONG Length, PULONG ResultLength);
NTSTATUS ZwQueryKey(HANDLE KeyHandle, KEY_INFORMATION_CLASS KeyInformationClass, PVOID KeyInformation, ULONG Length,
                    PULONG ResultLength);
NTSTATUS ZwFlushKey(HANDLE KeyHandle);

// Device interfaces: the symbolic link is "\??\<instance path with # for \>#{class}\<reference>"
// and user mode opens it as "\\?\..." with the same rest.
NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject, const GUID* InterfaceClassGuid,
                                   PUNICODE_STRING ReferenceString, PUNICODE_STRING SymbolicLinkName);
// A registered interface stays hidden until it is enabled here, normally when the device starts;
// it is disabled again when the device is removed. SymbolicLinkName is the string that
// IoRegisterDeviceInterface returned, which the caller frees afterwards.
NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable);

// Device registry properties, as IoGetDeviceProperty names them.
typedef enum {
    DevicePropertyDeviceDescription = 0,
    DevicePropertyHardwareID,
    DevicePropertyCompatibleIDs,
    DevicePropertyBootConfiguration,
    DevicePropertyBootConfigurationTranslated,
    DevicePropertyClassName,
    DevicePropertyClassGuid,
    DevicePropertyDriverKeyName,
    DevicePropertyManufacturer,
    DevicePropertyFriendlyName,
    DevicePropertyLocationInformation,
    DevicePropertyPhysicalDeviceObjectName,
    DevicePropertyBusTypeGuid,
    DevicePropertyLegacyBusType,
    DevicePropertyBusNumber,
    DevicePropertyEnumeratorName,
    DevicePropertyAddress,
    DevicePropertyUINumber,
    DevicePropertyInstallState,
    DevicePropertyRemovalPolicy,
    DevicePropertyResourceRequirements,
    DevicePropertyAllocatedResources,
    DevicePropertyContainerID
} DEVICE_REGISTRY_PROPERTY;

// A property of the PDO's device node: the description, class name, class GUID
// (as "{...}"), manufacturer, friendly name, location and enumerator name as
// one NUL-terminated string, the hardware and compatible IDs as a list ending
// in a second NUL, and the driver key name once a driver was chosen: the path,
// under "\Registry\Machine\System\CurrentControlSet\Enum", of the key that
// IoOpenDeviceRegistryKey opens for PLUGPLAY_REGKEY_DRIVER. A property the node
// does not hold answers STATUS_OBJECT_NAME_NOT_FOUND; the other properties are
// not kept by this machine and answer STATUS_NOT_IMPLEMENTED. A buffer too small
// answers STATUS_BUFFER_TOO_SMALL with the size needed in ResultLength.
NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT DeviceObject, DEVICE_REGISTRY_PROPERTY DeviceProperty, ULONG BufferLength,
                             PVOID PropertyBuffer, PULONG ResultLength);

// Device opens the key of this device instance, driver the key of the driver installed for it. The
// profile value is a flag to combine with one of these: 1 | 4 = 5.
#define PLUGPLAY_REGKEY_DEVICE 1
#define PLUGPLAY_REGKEY_DRIVER 2
#define PLUGPLAY_REGKEY_CURRENT_HWPROFILE 4
NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType, ACCESS_MASK DesiredAccess,
                                 PHANDLE DevInstRegKey);

#ifndef DEVPROPKEY_DEFINED
#define DEVPROPKEY_DEFINED
typedef ULONG DEVPROPTYPE, *PDEVPROPTYPE;
typedef ULONG DEVPROPID;
// A property is named by the pair: one fmtid groups many properties and pid picks one of them.
// Both have to match.
typedef struct _DEVPROPKEY {
    GUID fmtid;
    DEVPROPID pid;
} DEVPROPKEY, *PDEVPROPKEY;
static_assert(sizeof(DEVPROPKEY) == 20, "DEVPROPKEY is 20 bytes");
#define DEVPROP_TYPEMOD_ARRAY 0x00001000
#define DEVPROP_TYPEMOD_LIST 0x00002000
#define DEVPROP_TYPE_EMPTY 0x00000000
#define DEVPROP_TYPE_NULL 0x00000001
#define DEVPROP_TYPE_BYTE 0x00000003
#define DEVPROP_TYPE_UINT16 0x00000005
#define DEVPROP_TYPE_INT32 0x00000006
#define DEVPROP_TYPE_UINT32 0x00000007
#define DEVPROP_TYPE_UINT64 0x00000009
#define DEVPROP_TYPE_GUID 0x0000000D
#define DEVPROP_TYPE_BOOLEAN 0x00000011
#define DEVPROP_TYPE_STRING 0x00000012
// A type is a base type combined with a modifier: binary data is an array of bytes, 0x1003, and a
// string list is 0x2012. Compare the whole value, since the base alone does not tell a string from
// a list.
#define DEVPROP_TYPE_BINARY (DEVPROP_TYPE_BYTE | DEVPROP_TYPEMOD_ARRAY)
#define DEVPROP_TYPE_STRING_LIST (DEVPROP_TYPE_STRING | DEVPROP_TYPEMOD_LIST)
#endif
// An inline constexpr variable may be defined in a header that several sources include, and the
// linker keeps one copy. No separate file that defines the keys is needed.
#define DEFINE_DEVPROPKEY(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8, pid) \
    inline constexpr DEVPROPKEY name = {{l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}, pid}
#define PLUGPLAY_PROPERTY_PERSISTENT 0x00000001
#ifndef LOCALE_NEUTRAL
#define LOCALE_NEUTRAL 0x0000
#endif
// A property kept with PLUGPLAY_PROPERTY_PERSISTENT survives in the registry
// (the device's Properties subkey); Size 0 with Data NULL deletes it.
NTSTATUS IoSetDevicePropertyData(PDEVICE_OBJECT Pdo, const DEVPROPKEY* PropertyKey, ULONG Lcid, ULONG Flags,
                                 DEVPROPTYPE Type, ULONG Size, PVOID Data);
// Type and RequiredSize are outputs: they give the stored type and the size in bytes, so a call
// with a buffer that is too small shows how much to allocate. Check Type before interpreting Data.
NTSTATUS IoGetDevicePropertyData(PDEVICE_OBJECT Pdo, const DEVPROPKEY* PropertyKey, ULONG Lcid, ULONG Flags, ULONG Size,
                                 PVOID Data, PULONG RequiredSize, PDEVPROPTYPE Type);
