// Spin locks: the lock word holds its owner's token, so the verifier can tell
// a release by a non-owner and a second acquisition by the owner.
#include "kernel_private.h"

#include <sched.h>

using namespace simkm::kernel;
using simkm::verifier::Stop;

namespace {

// Unique per thread while it lives; the low bit keeps it non-zero.
ULONG_PTR OwnerToken() { return reinterpret_cast<ULONG_PTR>(&tls) | 1; }

// Below 64 rounds the waiter pauses on the CPU, and from the 64th it yields to the scheduler, so a
// holder that has been descheduled gets a chance to run and release.
void Spin(unsigned* rounds) {
    if (++*rounds < 64)
        __builtin_ia32_pause();
    else
        sched_yield();
}

void Acquire(PKSPIN_LOCK lock) {
    // The self-check can read relaxed: only this thread stores its own token, so seeing it means
    // this thread holds the lock. Without the check a second acquisition would spin forever.
    ULONG_PTR me = OwnerToken();
    if (__atomic_load_n(lock, __ATOMIC_RELAXED) == me)
        Stop(simkm::verifier::SpinLockAlreadyOwned, "spin lock %p acquired again by the thread that holds it",
             static_cast<void*>(lock));
    unsigned rounds = 0;
    for (;;) {
        // Reset on every attempt, because a failed exchange writes the current owner's token here.
        // Reusing that value would let the next exchange replace the owner and take a held lock.
        ULONG_PTR expected = 0;
        if (__atomic_compare_exchange_n(lock, &expected, me, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) return;
        while (__atomic_load_n(lock, __ATOMIC_RELAXED) != 0) Spin(&rounds);
    }
}

void Release(PKSPIN_LOCK lock) {
    if (__atomic_load_n(lock, __ATOMIC_RELAXED) != OwnerToken())
        Stop(simkm::verifier::SpinLockNotOwned, "spin lock %p released by a thread that does not hold it",
             static_cast<void*>(lock));
    // Release ordering pairs with the acquire exchange, so the next holder sees the writes made
    // under the lock.
    __atomic_store_n(lock, 0, __ATOMIC_RELEASE);
}

// Together the two tests accept DISPATCH_LEVEL alone.
void RequireDispatch(const char* function) {
    if (tls.irql < DISPATCH_LEVEL)
        Stop(simkm::verifier::IrqlNotGreaterOrEqual, "%s called at IRQL %u, below DISPATCH_LEVEL", function, tls.irql);
    RequireIrqlAtMost(DISPATCH_LEVEL, function);
}

}  // namespace

namespace simkm::kernel {
// Raw locks skip the IRQL checks and the tls.spinLocks count, so CheckExit and CheckAfterRoutine
// don't notice one that is still held.
void AcquireRawSpinLock(PKSPIN_LOCK lock) { Acquire(lock); }
void ReleaseRawSpinLock(PKSPIN_LOCK lock) { Release(lock); }
}  // namespace simkm::kernel

VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock) { __atomic_store_n(SpinLock, 0, __ATOMIC_RELAXED); }

KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock) {
    RequireIrqlAtMost(DISPATCH_LEVEL, "KeAcquireSpinLock");
    // Raise first, so that the lock is not held below DISPATCH_LEVEL. The old level goes back to
    // the caller, who must pass it to KeReleaseSpinLock.
    KIRQL old = KfRaiseIrql(DISPATCH_LEVEL);
    Acquire(SpinLock);
    tls.spinLocks++;
    return old;
}

VOID KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
    // Undoes the acquisition in reverse: the lock is free before the IRQL drops.
    Release(SpinLock);
    tls.spinLocks--;
    KeLowerIrql(NewIrql);
}

VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
    RequireDispatch("KeAcquireSpinLockAtDpcLevel");
    Acquire(SpinLock);
    tls.spinLocks++;
}

VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock) {
    RequireDispatch("KeReleaseSpinLockFromDpcLevel");
    Release(SpinLock);
    tls.spinLocks--;
}

BOOLEAN KeTryToAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
    RequireDispatch("KeTryToAcquireSpinLockAtDpcLevel");
    // One attempt with no owner check: a lock the caller already holds gives FALSE, not a stop.
    ULONG_PTR expected = 0;
    if (!__atomic_compare_exchange_n(SpinLock, &expected, OwnerToken(), false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
        return FALSE;
    tls.spinLocks++;
    return TRUE;
}

BOOLEAN KeTestSpinLock(PKSPIN_LOCK SpinLock) { return __atomic_load_n(SpinLock, __ATOMIC_RELAXED) == 0; }

VOID KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK SpinLock, PKLOCK_QUEUE_HANDLE LockHandle) {
    // No queue is built. The handle just remembers the lock and the old IRQL for the release, and
    // waiters compete for the plain lock word.
    LockHandle->LockQueue.Next = NULL;
    LockHandle->LockQueue.Lock = SpinLock;
    LockHandle->OldIrql = KeAcquireSpinLockRaiseToDpc(SpinLock);
}

VOID KeReleaseInStackQueuedSpinLock(PKLOCK_QUEUE_HANDLE LockHandle) {
    KeReleaseSpinLock(LockHandle->LockQueue.Lock, LockHandle->OldIrql);
}

VOID KeAcquireInStackQueuedSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock, PKLOCK_QUEUE_HANDLE LockHandle) {
    // OldIrql stays unset here, so the handle must go to the FromDpcLevel release, which doesn't
    // read it.
    LockHandle->LockQueue.Next = NULL;
    LockHandle->LockQueue.Lock = SpinLock;
    KeAcquireSpinLockAtDpcLevel(SpinLock);
}

VOID KeReleaseInStackQueuedSpinLockFromDpcLevel(PKLOCK_QUEUE_HANDLE LockHandle) {
    KeReleaseSpinLockFromDpcLevel(LockHandle->LockQueue.Lock);
}

PLIST_ENTRY ExInterlockedInsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry, PKSPIN_LOCK Lock) {
    Acquire(Lock);
    // Read before the insertion, which makes ListEntry the new first. NULL tells the caller that
    // the list was empty.
    PLIST_ENTRY first = IsListEmpty(ListHead) ? NULL : ListHead->Flink;
    InsertHeadList(ListHead, ListEntry);
    Release(Lock);
    return first;
}

PLIST_ENTRY ExInterlockedInsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry, PKSPIN_LOCK Lock) {
    Acquire(Lock);
    PLIST_ENTRY last = IsListEmpty(ListHead) ? NULL : ListHead->Blink;
    InsertTailList(ListHead, ListEntry);
    Release(Lock);
    return last;
}

PLIST_ENTRY ExInterlockedRemoveHeadList(PLIST_ENTRY ListHead, PKSPIN_LOCK Lock) {
    Acquire(Lock);
    PLIST_ENTRY entry = IsListEmpty(ListHead) ? NULL : RemoveHeadList(ListHead);
    Release(Lock);
    return entry;
}
