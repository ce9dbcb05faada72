// Events, mutexes, semaphores and the waits on them.
#include <simkm/verifier.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kernel_fixture.h"

namespace {

using Dispatcher = KernelTest;

struct EventCase {
    EVENT_TYPE type;
    LONG stateAfterWait;
};

// Both events start signalled, so the poll succeeds at once and the state left behind tells them
// apart. The notification event stays at 1; the synchronization event drops to 0 because the wait
// consumed its signal.
TEST_F(Dispatcher, SatisfiedWaitResetsOnlySynchronizationEvents) {
    for (EventCase c : {EventCase{NotificationEvent, 1}, EventCase{SynchronizationEvent, 0}}) {
        KEVENT event;
        KeInitializeEvent(&event, c.type, TRUE);
        EXPECT_EQ(Poll(&event), STATUS_WAIT_0);
        EXPECT_EQ(KeReadStateEvent(&event), c.stateAfterWait) << "event type " << c.type;
    }
}

// The waiters need no handshake before the set. The event stays signalled, so a thread that
// reaches its wait late gets through just like one that was already blocked.
TEST_F(Dispatcher, NotificationEventReleasesEveryWaiter) {
    KEVENT go;
    KeInitializeEvent(&go, NotificationEvent, FALSE);
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; i++)
        waiters.emplace_back([&] {
            if (WaitLong(&go) == STATUS_WAIT_0) woken++;
        });
    KeSetEvent(&go, IO_NO_INCREMENT, FALSE);
    for (auto& t : waiters) t.join();
    EXPECT_EQ(woken.load(), 4);
    EXPECT_EQ(KeReadStateEvent(&go), 1);
}

TEST_F(Dispatcher, SynchronizationEventWakesOneWaiterPerSet) {
    KEVENT go;
    KSEMAPHORE woke;
    KeInitializeEvent(&go, SynchronizationEvent, FALSE);
    KeInitializeSemaphore(&woke, 0, 100);
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; i++)
        waiters.emplace_back([&] {
            if (WaitLong(&go) == STATUS_WAIT_0) KeReleaseSemaphore(&woke, IO_NO_INCREMENT, 1, FALSE);
        });
    // Waiting on woke after a set proves that a waiter has consumed the signal before the next
    // set. Without this step two sets could merge, since the event holds at most one signal, and a
    // waiter would be left blocked at the join.
    for (int i = 0; i < 3; i++) {
        KeSetEvent(&go, IO_NO_INCREMENT, FALSE);
        ASSERT_EQ(WaitLong(&woke), STATUS_WAIT_0);
    }
    for (auto& t : waiters) t.join();
    // Had one set released several waiters, a later set would have found no
    // waiter and left the event signalled.
    EXPECT_EQ(Poll(&go), STATUS_TIMEOUT);
    // Three releases were matched by three waits, so a count left here would mean a waiter had
    // been released too often.
    EXPECT_EQ(Poll(&woke), STATUS_TIMEOUT);
}

TEST_F(Dispatcher, MutexIsRecursiveForItsOwner) {
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    for (LONG depth = 1; depth <= 3; depth++) {
        ASSERT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, NULL), STATUS_WAIT_0);
        // The state is 1 for a free mutex and falls by one with each acquisition, so depths 1, 2
        // and 3 read as 0, -1 and -2.
        EXPECT_EQ(KeReadStateMutex(&mutex), 1 - depth);
    }
    // Ownership belongs to a thread, so the attempt needs a thread of its own; the owner would
    // simply acquire the mutex again. A successful attempt is released before the thread ends, or
    // the mutex would be abandoned.
    auto otherThreadGets = [&] {
        NTSTATUS status;
        std::thread([&] {
            status = Poll(&mutex);
            if (status == STATUS_WAIT_0) KeReleaseMutex(&mutex, FALSE);
        }).join();
        return status;
    };
    // KeReleaseMutex answers the state before the release. Three acquisitions give -2, -1 and 0,
    // and the mutex becomes free with the release that answers 0. After two releases it is still
    // owned once, so the other thread times out.
    EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), -2);
    EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), -1);
    EXPECT_EQ(otherThreadGets(), STATUS_TIMEOUT);
    EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), 0);
    EXPECT_EQ(KeReadStateMutex(&mutex), 1);
    EXPECT_EQ(otherThreadGets(), STATUS_WAIT_0);
}

// The release may come before or after the waiter blocks, and the result is the same either way.
// The waiter reads state 0 while it owns the mutex, and the final 1 is read after the join so that
// its release has happened.
TEST_F(Dispatcher, MutexPassesToTheWaiterOnRelease) {
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    ASSERT_EQ(Poll(&mutex), STATUS_WAIT_0);
    std::thread waiter([&] {
        EXPECT_EQ(WaitLong(&mutex), STATUS_WAIT_0);
        EXPECT_EQ(KeReadStateMutex(&mutex), 0);
        KeReleaseMutex(&mutex, FALSE);
    });
    KeReleaseMutex(&mutex, FALSE);
    waiter.join();
    EXPECT_EQ(KeReadStateMutex(&mutex), 1);
}

TEST_F(Dispatcher, MutexOfAnEndedThreadIsAbandoned) {
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    // The thread ends while it owns the mutex, which is what abandons it.
    std::thread([&] { ASSERT_EQ(Poll(&mutex), STATUS_WAIT_0); }).join();
    // STATUS_ABANDONED still grants ownership, so this wait has to be paired with a release like
    // an ordinary one.
    EXPECT_EQ(WaitLong(&mutex), STATUS_ABANDONED);
    KeReleaseMutex(&mutex, FALSE);
    EXPECT_EQ(WaitLong(&mutex), STATUS_WAIT_0);  // abandonment is reported once
    KeReleaseMutex(&mutex, FALSE);
}

// Covers a mutex that is free and one that another thread owns. The death statements run in a
// child process, so the mutex in this process is unchanged by them and the last release here is a
// valid one.
TEST_F(Dispatcher, ReleasingAMutexNotOwnedStops) {
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    EXPECT_DEATH(KeReleaseMutex(&mutex, FALSE), "THREAD_NOT_MUTEX_OWNER \\[MUTEX_NOT_OWNED\\]");
    ASSERT_EQ(Poll(&mutex), STATUS_WAIT_0);
    EXPECT_DEATH(std::thread([&] { KeReleaseMutex(&mutex, FALSE); }).join(), "MUTEX_NOT_OWNED");
    KeReleaseMutex(&mutex, FALSE);
}

TEST_F(Dispatcher, SemaphoreCountsDownAndReleasesWaiters) {
    KSEMAPHORE semaphore;
    KeInitializeSemaphore(&semaphore, 2, 3);
    EXPECT_EQ(Poll(&semaphore), STATUS_WAIT_0);
    EXPECT_EQ(Poll(&semaphore), STATUS_WAIT_0);
    EXPECT_EQ(Poll(&semaphore), STATUS_TIMEOUT);
    std::thread waiter([&] { EXPECT_EQ(WaitLong(&semaphore), STATUS_WAIT_0); });
    // The answer is the count before the release, which is 0 after the two successful polls. The
    // release adds 3 and the waiter takes 1, leaving 2, whether or not the waiter had blocked yet.
    EXPECT_EQ(KeReleaseSemaphore(&semaphore, IO_NO_INCREMENT, 3, FALSE), 0);
    waiter.join();
    EXPECT_EQ(KeReadStateSemaphore(&semaphore), 2);
}

TEST_F(Dispatcher, SemaphoreReleasedPastItsLimitStops) {
    struct Case {
        LONG count;
        LONG adjustment;
    };
    // The limit is 3. The first two cases both reach 4, one from a full semaphore and one from a
    // partly used one; the third adds the largest LONG to an empty semaphore, so the sum itself
    // does not overflow.
    for (Case c : {Case{3, 1}, Case{1, 3}, Case{0, 0x7FFFFFFF}}) {
        KSEMAPHORE semaphore;
        KeInitializeSemaphore(&semaphore, c.count, 3);
        EXPECT_DEATH(KeReleaseSemaphore(&semaphore, IO_NO_INCREMENT, c.adjustment, FALSE), "SEMAPHORE_LIMIT_EXCEEDED")
            << "count " << c.count << " adjustment " << c.adjustment;
    }
}

TEST_F(Dispatcher, TimeOutsElapseInHundredNanosecondUnits) {
    struct Case {
        const char* name;
        LONGLONG timeout;  // relative when negative; absolute cases add the current system time
        bool absolute;
        // A lower bound only, because a busy machine may make the wait longer.
        ULONGLONG atLeast;  // 100 ns
    };
    const Case cases[] = {
        {"zero polls", 0, false, 0},
        {"relative 30 ms", -300000, false, 300000},
        {"absolute in 30 ms", 300000, true, 290000},  // system time is read a moment before the wait
        {"absolute in the past", -10000000, true, 0},
    };
    for (const Case& c : cases) {
        KEVENT never;
        KeInitializeEvent(&never, NotificationEvent, FALSE);
        LARGE_INTEGER timeout;
        timeout.QuadPart = c.timeout;
        if (c.absolute) {
            LARGE_INTEGER now;
            KeQuerySystemTime(&now);
            // Turns the offset into an absolute time. The case in the past lands one second before
            // now, so its wait ends at once and its lower bound is 0.
            timeout.QuadPart += now.QuadPart;
        }
        ULONGLONG start = KeQueryInterruptTime();
        EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT) << c.name;
        EXPECT_GE(KeQueryInterruptTime() - start, c.atLeast) << c.name;
    }
}

// The setter may run before the wait begins. The signal is kept until a wait takes it, so neither
// order loses the wake-up.
TEST_F(Dispatcher, WaitWithTimeOutEndsWhenSignalled) {
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    std::thread setter([&] { KeSetEvent(&event, IO_NO_INCREMENT, FALSE); });
    EXPECT_EQ(WaitLong(&event), STATUS_WAIT_0);
    setter.join();
}

TEST_F(Dispatcher, DelayExecutionWaitsTheInterval) {
    LARGE_INTEGER interval = RelativeMs(20);
    ULONGLONG start = KeQueryInterruptTime();
    EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &interval), STATUS_SUCCESS);
    // 20 ms are 200000 units of 100 ns.
    EXPECT_GE(KeQueryInterruptTime() - start, 200000u);
}

// Objects are examined in array order. The first wait takes events[1] and leaves events[2]
// signalled, so the second wait finds index 2; had the first wait taken both, the second would
// block forever.
TEST_F(Dispatcher, WaitAnyTakesOnlyTheFirstSignalledObject) {
    KEVENT events[3];
    for (auto& e : events) KeInitializeEvent(&e, SynchronizationEvent, FALSE);
    KeSetEvent(&events[1], IO_NO_INCREMENT, FALSE);
    KeSetEvent(&events[2], IO_NO_INCREMENT, FALSE);
    PVOID objects[] = {&events[0], &events[1], &events[2]};
    EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, NULL, NULL), STATUS_WAIT_1);
    EXPECT_EQ(KeReadStateEvent(&events[1]), 0);
    EXPECT_EQ(KeReadStateEvent(&events[2]), 1);
    EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, NULL, NULL), STATUS_WAIT_2);
}

TEST_F(Dispatcher, WaitAnyBlockedAnswersTheIndexThatWokeIt) {
    KEVENT events[5];
    for (auto& e : events) KeInitializeEvent(&e, NotificationEvent, FALSE);
    PVOID objects[5];
    for (int i = 0; i < 5; i++) objects[i] = &events[i];
    // A thread has built-in wait blocks for three objects, so five need an array from the caller,
    // which must stay valid until the wait ends.
    KWAIT_BLOCK blocks[5];
    std::thread setter([&] { KeSetEvent(&events[3], IO_NO_INCREMENT, FALSE); });
    // A finite time-out turns a lost wake-up into a wrong status instead of a hang.
    LARGE_INTEGER timeout = RelativeMs(30000);
    EXPECT_EQ(KeWaitForMultipleObjects(5, objects, WaitAny, Executive, KernelMode, FALSE, &timeout, blocks),
              STATUS_WAIT_0 + 3);
    setter.join();
}

TEST_F(Dispatcher, WaitAllTakesEverythingAtOnceOrNothing) {
    KEVENT event;
    KSEMAPHORE semaphore;
    KMUTEX mutex;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    KeInitializeSemaphore(&semaphore, 1, 1);
    KeInitializeMutex(&mutex, 0);
    PVOID objects[] = {&event, &semaphore, &mutex};
    LARGE_INTEGER zero{};
    // The semaphore and the mutex are free but the event is not set, so the wait cannot be
    // satisfied as a whole. The zero time-out makes it fail at once, and the two states read next
    // show whether anything was taken on the way.
    EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAll, Executive, KernelMode, FALSE, &zero, NULL), STATUS_TIMEOUT);
    EXPECT_EQ(KeReadStateSemaphore(&semaphore), 1) << "a failed WaitAll must not take the signalled objects";
    EXPECT_EQ(KeReadStateMutex(&mutex), 1);

    std::thread setter([&] { KeSetEvent(&event, IO_NO_INCREMENT, FALSE); });
    LARGE_INTEGER timeout = RelativeMs(30000);
    EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAll, Executive, KernelMode, FALSE, &timeout, NULL),
              STATUS_WAIT_0);
    setter.join();
    EXPECT_EQ(KeReadStateEvent(&event), 0);
    EXPECT_EQ(KeReadStateSemaphore(&semaphore), 0);
    EXPECT_EQ(KeReadStateMutex(&mutex), 0);
    // The satisfied WaitAll made this thread the owner, so the mutex is given back before its
    // storage goes away.
    KeReleaseMutex(&mutex, FALSE);
}

TEST_F(Dispatcher, WaitAllWaiterDoesNotTakeAPartOfItsObjects) {
    KEVENT first, second;
    KeInitializeEvent(&first, SynchronizationEvent, FALSE);
    KeInitializeEvent(&second, SynchronizationEvent, FALSE);
    KEVENT started;
    KeInitializeEvent(&started, NotificationEvent, FALSE);
    std::thread waiter([&] {
        PVOID objects[] = {&first, &second};
        // Set just before the wait, so it says that the waiter is near its wait, not that it is
        // blocked. The checks below hold in both situations.
        KeSetEvent(&started, IO_NO_INCREMENT, FALSE);
        EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, NULL, NULL),
                  STATUS_WAIT_0);
    });
    ASSERT_EQ(WaitLong(&started), STATUS_WAIT_0);
    KeSetEvent(&first, IO_NO_INCREMENT, FALSE);
    // Whether or not the waiter is blocked yet, the lone signal stays available.
    EXPECT_EQ(Poll(&first), STATUS_WAIT_0);
    // The poll above consumed the signal of first, so it has to be set again before both events
    // can satisfy the waiter together.
    KeSetEvent(&first, IO_NO_INCREMENT, FALSE);
    KeSetEvent(&second, IO_NO_INCREMENT, FALSE);
    waiter.join();
    EXPECT_EQ(Poll(&first), STATUS_TIMEOUT);
    EXPECT_EQ(Poll(&second), STATUS_TIMEOUT);
}

// All four events are already signalled and the wait could be satisfied without blocking. What
// stops it is the missing array, since four objects exceed the three built-in wait blocks.
TEST_F(Dispatcher, MoreThanThreeObjectsNeedAWaitBlockArray) {
    KEVENT events[4];
    PVOID objects[4];
    for (int i = 0; i < 4; i++) {
        KeInitializeEvent(&events[i], NotificationEvent, TRUE);
        objects[i] = &events[i];
    }
    EXPECT_DEATH(KeWaitForMultipleObjects(4, objects, WaitAll, Executive, KernelMode, FALSE, NULL, NULL),
                 "MAXIMUM_WAIT_OBJECTS_EXCEEDED");
}

TEST_F(Dispatcher, WaitingAtDispatchLevelStops) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_EQ(Poll(&event), STATUS_TIMEOUT) << "a zero time-out is allowed at DISPATCH_LEVEL";
    EXPECT_DEATH(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL), "\\[WAIT_AT_DISPATCH_LEVEL\\]");
    LARGE_INTEGER interval = RelativeMs(1);
    // A delay blocks even for 1 ms, so it falls under the same rule as a wait without a time-out.
    EXPECT_DEATH(KeDelayExecutionThread(KernelMode, FALSE, &interval), "WAIT_AT_DISPATCH_LEVEL");
    // The death statements ended in child processes, so this thread is still at DISPATCH_LEVEL and
    // has to go back to its old level.
    KeLowerIrql(old);
}

}  // namespace
