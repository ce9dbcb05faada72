// IRQL, spin locks and interlocked lists, and the verifier's IRQL rules.
#include <simkm/debuglog.h>
#include <simkm/verifier.h>

#include <thread>
#include <vector>

#include "kernel_fixture.h"

namespace {

using Irql = KernelTest;

// Takes one lock the ordinary way and a second at the level the first has already raised to, so
// the verifier counts 2 held locks while the IRQL changes only once. The outer release carries the
// saved IRQL, so it has to come last.
TEST_F(Irql, SpinLocksRaiseToDispatchAndCountWhileHeld) {
    KSPIN_LOCK outer, inner;
    KeInitializeSpinLock(&outer);
    KeInitializeSpinLock(&inner);
    KIRQL old;
    KeAcquireSpinLock(&outer, &old);
    EXPECT_EQ(old, PASSIVE_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    // KeTestSpinLock answers TRUE for a free lock, so FALSE means that outer is held. The same
    // call gives TRUE after the release.
    EXPECT_FALSE(KeTestSpinLock(&outer));
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLockAtDpcLevel(&inner, &handle);
    EXPECT_EQ(simkm::verifier::HeldSpinLocks(), 2u);
    KeReleaseInStackQueuedSpinLockFromDpcLevel(&handle);
    KeReleaseSpinLock(&outer, old);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_EQ(simkm::verifier::HeldSpinLocks(), 0u);
    EXPECT_TRUE(KeTestSpinLock(&outer));
}

// Four threads add 20000 each, so the total is 80000 only if no increment is lost.
TEST_F(Irql, SpinLockExcludesOtherThreads) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    long counter = 0;  // deliberately not atomic: the lock must protect it
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; i++) {
                // One handle for each acquisition, on the thread's own stack. It also carries the
                // IRQL to go back to, so threads must not share it.
                KLOCK_QUEUE_HANDLE handle;
                KeAcquireInStackQueuedSpinLock(&lock, &handle);
                // The read and the write are separate steps. Without the lock, two threads could
                // both read 7 and both store 8, leaving the total short.
                counter = counter + 1;
                KeReleaseInStackQueuedSpinLock(&handle);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 80000);
}

// The test thread holds the lock until the other thread has been joined, so the attempt is certain
// to meet a held lock.
TEST_F(Irql, TryToAcquireFailsWhileAnotherThreadHoldsTheLock) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    // Starts as TRUE so that the check below passes only if the attempt really stored FALSE.
    BOOLEAN got = TRUE;
    std::thread([&] {
        // The AtDpcLevel call does not raise the IRQL itself, so the new thread must be at
        // dispatch level before it tries.
        KIRQL raised = KeRaiseIrqlToDpcLevel();
        got = KeTryToAcquireSpinLockAtDpcLevel(&lock);
        KeLowerIrql(raised);
    }).join();
    EXPECT_FALSE(got);
    KeReleaseSpinLock(&lock, old);
}

// An insert answers the entry that was first or last before it, and NULL for an empty list. After
// a and b go to the tail and c to the head, the order is c, a, b, which the removals then follow
// until the list is empty.
TEST_F(Irql, InterlockedListsAnswerTheEntryBeforeTheChange) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    LIST_ENTRY head, a, b;
    InitializeListHead(&head);
    EXPECT_EQ(ExInterlockedInsertTailList(&head, &a, &lock), nullptr);
    EXPECT_EQ(ExInterlockedInsertTailList(&head, &b, &lock), &a);
    LIST_ENTRY c;
    EXPECT_EQ(ExInterlockedInsertHeadList(&head, &c, &lock), &a);
    EXPECT_EQ(ExInterlockedRemoveHeadList(&head, &lock), &c);
    EXPECT_EQ(ExInterlockedRemoveHeadList(&head, &lock), &a);
    EXPECT_EQ(ExInterlockedRemoveHeadList(&head, &lock), &b);
    EXPECT_EQ(ExInterlockedRemoveHeadList(&head, &lock), nullptr);
    // Each call takes and releases the lock itself, so it must be free at the end.
    EXPECT_TRUE(KeTestSpinLock(&lock));
}

// Each body breaks one rule in a child process of its own, so a stop cannot disturb the cases
// after it. The messages are regular expressions, hence the escaped brackets.
TEST_F(Irql, EachIrqlRuleStops) {
    // Static because the bodies are plain function pointers, made from lambdas that cannot capture
    // a local.
    static KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    struct Case {
        const char* name;
        void (*body)();
        const char* message;
    };
    const Case cases[] = {
        {"lower to a higher level", [] { KeLowerIrql(DISPATCH_LEVEL); },
         "STOP 0x0000000A IRQL_NOT_LESS_OR_EQUAL \\[IRQL_NOT_LESS_OR_EQUAL\\]: KeLowerIrql to 2 from the lower IRQL 0"},
        {"raise to a lower level",
         [] {
             KIRQL old;
             KeRaiseIrql(DISPATCH_LEVEL, &old);
             // APC_LEVEL is 1 and the thread is already at 2, so this raise would really lower the
             // IRQL.
             KeRaiseIrql(APC_LEVEL, &old);
         },
         "STOP 0x00000009 IRQL_NOT_GREATER_OR_EQUAL \\[IRQL_NOT_GREATER_OR_EQUAL\\]"},
        {"release a lock not held",
         [] {
             // Raising first makes the IRQL right for the release, so ownership is the only rule
             // broken.
             KIRQL old = KeRaiseIrqlToDpcLevel();
             KeReleaseSpinLock(&lock, old);
         },
         "STOP 0x00000010 SPIN_LOCK_NOT_OWNED \\[SPIN_LOCK_NOT_OWNED\\]"},
        {"release a lock another thread holds",
         [] {
             KIRQL old;
             KeAcquireSpinLock(&lock, &old);
             std::thread([] {
                 KIRQL raised = KeRaiseIrqlToDpcLevel();
                 // The lock is held at this point, but by the thread that started this one. The
                 // verifier checks the owner, not just whether the lock is taken.
                 KeReleaseSpinLockFromDpcLevel(&lock);
                 KeLowerIrql(raised);
             }).join();
         },
         "SPIN_LOCK_NOT_OWNED"},
        {"acquire a held lock again",
         [] {
             KIRQL old;
             KeAcquireSpinLock(&lock, &old);
             // A real spin lock would spin here for ever, waiting for its own thread. The first
             // acquisition has already raised to dispatch level, so the IRQL rule is met.
             KeAcquireSpinLockAtDpcLevel(&lock);
         },
         "STOP 0x0000000F SPIN_LOCK_ALREADY_OWNED \\[SPIN_LOCK_ALREADY_OWNED\\]"},
        {"acquire at DPC level from passive", [] { KeAcquireSpinLockAtDpcLevel(&lock); },
         "\\[IRQL_NOT_GREATER_OR_EQUAL\\]: KeAcquireSpinLockAtDpcLevel called at IRQL 0"},
        {"pageable code at dispatch level",
         [] {
             KIRQL old;
             KeRaiseIrql(DISPATCH_LEVEL, &old);
             PAGED_CODE();
         },
         "\\[PAGED_CODE_AT_RAISED_IRQL\\]: pageable code .* ran at IRQL 2"},
        {"an assertion", [] { ASSERT(1 + 1 == 3); }, "\\[ASSERTION_FAILED\\]: 1 \\+ 1 == 3 at .*irql_test.cpp"},
        {"a driver's own bug check", [] { KeBugCheckEx(0xE4, 1, 2, 3, 4); },
         "STOP 0x000000E4 WORKER_INVALID \\(0x1, 0x2, 0x3, 0x4\\)"},
    };
    for (const Case& c : cases) EXPECT_DEATH(c.body(), c.message) << c.name;
}

// The pattern asks for the detail text twice, first in the STOP line and then in the echoed log
// line, so a missing log copy fails the test.
TEST_F(Irql, StopIsAlsoWrittenToTheDebugLog) {
    // With echo on, the log's copy follows the line written to standard error.
    EXPECT_DEATH(
        {
            simkm::debuglog::SetEcho(true);
            simkm::verifier::Stop(simkm::verifier::DeviceNotDeleted, "detail %d", 42);
        },
        "\\*\\*\\* STOP 0x000000C4 DRIVER_VERIFIER_DETECTED_VIOLATION \\[DEVICE_NOT_DELETED_AT_UNLOAD\\]: detail 42"
        ".*\\[DEVICE_NOT_DELETED_AT_UNLOAD\\]: detail 42");
}

// PAGED_CODE says nothing when the IRQL is low enough. Passing means reaching the end, since a
// violation would stop the whole process.
TEST_F(Irql, PageableCodeRunsAtPassiveAndApcLevel) {
    PAGED_CODE();
    KIRQL old;
    KeRaiseIrql(APC_LEVEL, &old);
    PAGED_CODE();
    KeLowerIrql(old);
}

}  // namespace
