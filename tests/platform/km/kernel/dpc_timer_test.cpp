// DPCs on their processors' threads, and timers with their DPCs.
#include <simkm/verifier.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "kernel_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

// Spins at DISPATCH_LEVEL until released, keeping its processor busy; gives up
// after 30 s so a broken kernel fails instead of hanging.
struct Blocker {
    KDPC dpc;
    // Set by the DPC to tell the constructor that the processor is now occupied.
    std::atomic<bool> running{false};
    std::atomic<bool> release{false};

    // Returns once Run is spinning, or after the 30 s limit. From then on a DPC targeted at the
    // same processor stays in the queue until release is set, which lets a test look at the queue
    // without a race.
    explicit Blocker(CCHAR processor) {
        KeInitializeDpc(&dpc, Run, this);
        KeSetTargetProcessorDpc(&dpc, processor);
        KeInsertQueueDpc(&dpc, NULL, NULL);
        auto end = Clock::now() + std::chrono::seconds(30);
        while (!running && Clock::now() < end) std::this_thread::yield();
    }
    // The flush waits until Run has returned, because Run still reads release through this object.
    // Release has to be set first, or the flush would wait for Run's own time limit.
    ~Blocker() {
        release = true;
        KeFlushQueuedDpcs();
    }
    static VOID Run(PKDPC, PVOID context, PVOID, PVOID) {
        auto* self = static_cast<Blocker*>(context);
        self->running = true;
        auto end = Clock::now() + std::chrono::seconds(30);
        while (!self->release && Clock::now() < end) std::this_thread::yield();
    }
};

// Records how its DPC ran. A test waits for ran before it reads the other fields, or flushes the
// DPCs before it reads runs.
struct Probe {
    KDPC dpc;
    KEVENT ran;
    std::atomic<int> runs{0};
    KIRQL irql = PASSIVE_LEVEL;
    // Outside the range of the machine's four processors, so a DPC that never stored its number
    // fails the checks.
    ULONG processor = 99;
    PVOID arguments[2] = {};

    Probe() {
        KeInitializeDpc(&dpc, Run, this);
        KeInitializeEvent(&ran, NotificationEvent, FALSE);
    }
    static VOID Run(PKDPC, PVOID context, PVOID a1, PVOID a2) {
        auto* self = static_cast<Probe*>(context);
        self->irql = KeGetCurrentIrql();
        self->processor = KeGetCurrentProcessorNumber();
        self->arguments[0] = a1;
        self->arguments[1] = a2;
        self->runs++;
        // Signalled after the fields are stored, so a thread released by this event sees complete
        // values.
        KeSetEvent(&self->ran, IO_NO_INCREMENT, FALSE);
    }
};

using Dpcs = KernelTest;

TEST_F(Dpcs, RunAtDispatchLevelWithTheirArguments) {
    Probe probe;
    // Only the addresses matter; the DPC stores the two pointers and does not read through them.
    int a, b;
    EXPECT_TRUE(KeInsertQueueDpc(&probe.dpc, &a, &b));
    ASSERT_EQ(WaitLong(&probe.ran), STATUS_WAIT_0);
    EXPECT_EQ(probe.irql, DISPATCH_LEVEL);
    EXPECT_LT(probe.processor, static_cast<ULONG>(KeNumberProcessors));
    EXPECT_EQ(probe.arguments[0], &a);
    EXPECT_EQ(probe.arguments[1], &b);
}

// The blocker on processor 0 keeps the probe queued while the return values are checked. The
// second insert answers FALSE because the DPC is already queued, and the second remove because it
// no longer is. The last insert queues it again, which leaves exactly one run.
TEST_F(Dpcs, QueuedDpcIsQueuedOnce) {
    Blocker busy(0);
    Probe probe;
    KeSetTargetProcessorDpc(&probe.dpc, 0);
    EXPECT_TRUE(KeInsertQueueDpc(&probe.dpc, NULL, NULL));
    EXPECT_FALSE(KeInsertQueueDpc(&probe.dpc, NULL, NULL));
    EXPECT_TRUE(KeRemoveQueueDpc(&probe.dpc));
    EXPECT_FALSE(KeRemoveQueueDpc(&probe.dpc));
    EXPECT_TRUE(KeInsertQueueDpc(&probe.dpc, NULL, NULL));
    // Has to come before the flush, which would otherwise wait for the blocker to give up.
    busy.release = true;
    KeFlushQueuedDpcs();
    EXPECT_EQ(probe.runs.load(), 1);
}

TEST_F(Dpcs, HighImportanceGoesToTheFrontOfItsQueue) {
    // Needs no lock: both DPCs are targeted at processor 1 and run there one after the other, and
    // the flush comes before the test reads the result.
    std::vector<int> order;
    struct Entry {
        KDPC dpc;
        int id;
        std::vector<int>* order;
    } entries[2] = {{{}, 1, &order}, {{}, 2, &order}};
    Blocker busy(1);
    for (auto& e : entries) {
        KeInitializeDpc(
            &e.dpc,
            [](PKDPC, PVOID c, PVOID, PVOID) { static_cast<Entry*>(c)->order->push_back(static_cast<Entry*>(c)->id); },
            &e);
        KeSetTargetProcessorDpc(&e.dpc, 1);
    }
    // Importance takes effect when a DPC is inserted, so it is set before queuing. Entry 2 is
    // inserted second but goes in front of entry 1, giving the order 2, 1.
    KeSetImportanceDpc(&entries[1].dpc, HighImportance);
    KeInsertQueueDpc(&entries[0].dpc, NULL, NULL);
    KeInsertQueueDpc(&entries[1].dpc, NULL, NULL);
    busy.release = true;
    KeFlushQueuedDpcs();
    EXPECT_EQ(order, (std::vector<int>{2, 1}));
}

TEST_F(Dpcs, FlushReturnsAfterEveryQueuedDpcHasRun) {
    std::atomic<int> runs{0};
    // One object can be queued only once at a time, so 64 runs need 64 objects. The vector gets
    // its full size at the start because queued DPCs must not move.
    std::vector<KDPC> dpcs(64);
    for (auto& d : dpcs) {
        KeInitializeDpc(
            &d, [](PKDPC, PVOID c, PVOID, PVOID) { (*static_cast<std::atomic<int>*>(c))++; }, &runs);
        KeInsertQueueDpc(&d, NULL, NULL);
    }
    KeFlushQueuedDpcs();
    EXPECT_EQ(runs.load(), 64);
}

// A DPC queued again while it runs may run on a second processor at the same time.
TEST_F(Dpcs, RequeuedWhileRunningRunsConcurrentlyElsewhere) {
    struct State {
        KDPC dpc;
        std::atomic<int> inside{0};
        std::atomic<int> most{0};
        std::atomic<int> runs{0};
        std::atomic<bool> requeued{false};
    } s;
    KeInitializeDpc(
        &s.dpc,
        [](PKDPC dpc, PVOID c, PVOID, PVOID) {
            auto* s = static_cast<State*>(c);
            int now = ++s->inside;
            // The first run stores its 1 before it queues the DPC again, so it cannot overwrite
            // the 2 that the second run stores.
            if (now > s->most) s->most = now;
            // Only the first run takes this branch. It stays inside until the second run has
            // counted itself, so the two overlap and the second sees inside at 2. If the DPC were
            // never run elsewhere, the time limit would end the loop and most would stay at 1.
            if (s->runs++ == 0) {
                s->requeued = KeInsertQueueDpc(dpc, NULL, NULL);
                auto end = Clock::now() + std::chrono::seconds(30);
                while (s->runs < 2 && Clock::now() < end) std::this_thread::yield();
            }
            --s->inside;
        },
        &s);
    KeInsertQueueDpc(&s.dpc, NULL, NULL);
    auto end = Clock::now() + std::chrono::seconds(30);
    while (s.runs < 2 && Clock::now() < end) std::this_thread::yield();
    // Both runs have been counted by now but may not have returned, and they still use s.
    KeFlushQueuedDpcs();
    EXPECT_TRUE(s.requeued);
    EXPECT_EQ(s.runs.load(), 2);
    EXPECT_EQ(s.most.load(), 2);
}

TEST_F(Dpcs, ProcessorNumbersAreStablePerThread) {
    ULONG first = KeGetCurrentProcessorNumber();
    EXPECT_LT(first, static_cast<ULONG>(KeNumberProcessors));
    EXPECT_EQ(KeGetCurrentProcessorNumber(), first);
    KAFFINITY active;
    EXPECT_EQ(KeQueryActiveProcessorCount(&active), 4u);
    // One bit for each of the four processors.
    EXPECT_EQ(active, 0xFu);
}

// The blocker on processor 2 makes sure that the DPC is still queued when its memory is freed. It
// is created inside the death statement because it must occupy the processor in the child process,
// where the free takes place.
TEST_F(Dpcs, FreeingMemoryThatHoldsAQueuedDpcStops) {
    EXPECT_DEATH(
        {
            Blocker busy(2);
            auto* dpc = static_cast<PKDPC>(ExAllocatePoolWithTag(NonPagedPool, sizeof(KDPC) + 16, 'tseT'));
            KeInitializeDpc(
                dpc, [](PKDPC, PVOID, PVOID, PVOID) {}, NULL);
            KeSetTargetProcessorDpc(dpc, 2);
            KeInsertQueueDpc(dpc, NULL, NULL);
            ExFreePool(dpc);
        },
        "TIMER_OR_DPC_INVALID \\[POOL_FREED_WITH_QUEUED_DPC\\]");
}

TEST_F(Dpcs, DpcReturningWithASpinLockHeldStops) {
    // Static so that the DPC routine, a lambda without captures, can reach it.
    static KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    EXPECT_DEATH(
        {
            KDPC dpc;
            KeInitializeDpc(
                &dpc, [](PKDPC, PVOID, PVOID, PVOID) { KeAcquireSpinLockAtDpcLevel(&lock); }, NULL);
            KeInsertQueueDpc(&dpc, NULL, NULL);
            KeFlushQueuedDpcs();
        },
        "DPC routine .* returned holding 1 spin lock");
}

// Boots the machine with DPCs going to the processor that queues them, so that the untargeted case
// has a predictable answer.
class DpcTargets : public KernelTest {
protected:
    simkm::MachineConfig Config() override {
        simkm::MachineConfig c;
        c.dpcTarget = simkm::DpcTarget::CurrentProcessor;
        return c;
    }
};

TEST_F(DpcTargets, RunOnTheQueuingProcessorUnlessTargeted) {
    Probe untargeted;
    KeInsertQueueDpc(&untargeted.dpc, NULL, NULL);
    ASSERT_EQ(WaitLong(&untargeted.ran), STATUS_WAIT_0);
    // Relies on the thread keeping its processor number between queuing and this check.
    EXPECT_EQ(untargeted.processor, KeGetCurrentProcessorNumber());
    for (CCHAR target = 0; target < 4; target++) {
        Probe probe;
        KeSetTargetProcessorDpc(&probe.dpc, target);
        KeInsertQueueDpc(&probe.dpc, NULL, NULL);
        ASSERT_EQ(WaitLong(&probe.ran), STATUS_WAIT_0);
        EXPECT_EQ(probe.processor, static_cast<ULONG>(target));
    }
}

// A plain TEST without the fixture, so no kernel has been booted. Initializing a DPC or a timer
// works in this state; queuing or setting one is what stops.
TEST(DpcsBeforeBoot, QueuingBeforeBootStops) {
    // In this style the child process runs the test again from its start instead of continuing
    // from a fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    KDPC dpc;
    KeInitializeDpc(
        &dpc, [](PKDPC, PVOID, PVOID, PVOID) {}, NULL);
    EXPECT_DEATH(KeInsertQueueDpc(&dpc, NULL, NULL), "\\[KERNEL_NOT_BOOTED\\]: KeInsertQueueDpc");
    KTIMER timer;
    KeInitializeTimer(&timer);
    EXPECT_DEATH(KeSetTimer(&timer, RelativeMs(1), NULL), "KERNEL_NOT_BOOTED");
}

// ---------------------------------------------------------------------------
// Timers
// ---------------------------------------------------------------------------
using Timers = KernelTest;

TEST_F(Timers, OneShotTimerSignalsAndQueuesItsDpcOnce) {
    for (bool absolute : {false, true}) {
        KTIMER timer;
        KeInitializeTimer(&timer);
        Probe probe;
        LARGE_INTEGER due = RelativeMs(20);
        if (absolute) {
            LARGE_INTEGER now;
            KeQuerySystemTime(&now);
            due.QuadPart = now.QuadPart + 200000;
        }
        ULONGLONG start = KeQueryInterruptTime();
        // FALSE says that the timer was not set before.
        EXPECT_FALSE(KeSetTimer(&timer, due, &probe.dpc));
        EXPECT_EQ(WaitLong(&timer), STATUS_WAIT_0);
        // The due time is 200000 units away. The bound is 10000 units lower because the absolute
        // case reads the system time a moment before start is taken.
        EXPECT_GE(KeQueryInterruptTime() - start, 190000u) << (absolute ? "absolute" : "relative");
        ASSERT_EQ(WaitLong(&probe.ran), STATUS_WAIT_0);
        EXPECT_TRUE(KeReadStateTimer(&timer)) << "a notification timer stays signalled";
        EXPECT_FALSE(KeCancelTimer(&timer)) << "an expired one-shot timer is no longer set";
        // Lets a DPC that was queued a second time by mistake run before the runs are counted.
        KeFlushQueuedDpcs();
        EXPECT_EQ(probe.runs.load(), 1);
    }
}

TEST_F(Timers, PeriodicTimerRepeatsUntilCancelled) {
    struct Ticks {
        KDPC dpc;
        KSEMAPHORE ticks;
    } t;
    KeInitializeSemaphore(&t.ticks, 0, 1000);
    KeInitializeDpc(
        &t.dpc, [](PKDPC, PVOID c, PVOID, PVOID) { KeReleaseSemaphore(static_cast<PKSEMAPHORE>(c), 0, 1, FALSE); },
        &t.ticks);
    KTIMER timer;
    KeInitializeTimerEx(&timer, SynchronizationTimer);
    // First due after 5 ms and then every 5 ms. The DPC releases the semaphore once per tick, so
    // the three waits below need three separate expirations.
    KeSetTimerEx(&timer, RelativeMs(5), 5, &t.dpc);
    for (int i = 0; i < 3; i++) ASSERT_EQ(WaitLong(&t.ticks), STATUS_WAIT_0) << "tick " << i;
    // A periodic timer stays set after it expires, so the first cancel answers TRUE, unlike the
    // cancel of an expired one-shot timer.
    EXPECT_TRUE(KeCancelTimer(&timer));
    EXPECT_FALSE(KeCancelTimer(&timer));
    // A last tick may have queued the DPC just before the cancel, and it must finish before t goes
    // away.
    KeFlushQueuedDpcs();
}

TEST_F(Timers, SynchronizationTimerWakesOneWaitAndResets) {
    KTIMER timer;
    KeInitializeTimerEx(&timer, SynchronizationTimer);
    KeSetTimer(&timer, RelativeMs(1), NULL);
    EXPECT_EQ(WaitLong(&timer), STATUS_WAIT_0);
    EXPECT_FALSE(KeReadStateTimer(&timer));
}

// KeSetTimer answers whether the timer was still set. After the first expiration it was not, so
// the hour-long setting answers FALSE and clears the signal. That setting is still active when the
// last one replaces it, which answers TRUE.
TEST_F(Timers, SettingAgainReplacesTheDueTimeAndClearsTheSignal) {
    KTIMER timer;
    KeInitializeTimer(&timer);
    KeSetTimer(&timer, RelativeMs(1), NULL);
    ASSERT_EQ(WaitLong(&timer), STATUS_WAIT_0);
    EXPECT_FALSE(KeSetTimer(&timer, RelativeMs(3600 * 1000), NULL));
    EXPECT_FALSE(KeReadStateTimer(&timer));
    EXPECT_TRUE(KeSetTimer(&timer, RelativeMs(1), NULL)) << "it was still set for an hour";
    EXPECT_EQ(WaitLong(&timer), STATUS_WAIT_0);
}

TEST_F(Timers, ShortTimerFiresWhileALongerOneWaits) {
    KTIMER longer, shorter;
    KeInitializeTimer(&longer);
    KeInitializeTimer(&shorter);
    // Set first, so the shorter timer arrives while a later due time is already pending and has to
    // be served ahead of it.
    KeSetTimer(&longer, RelativeMs(3600 * 1000), NULL);
    KeSetTimer(&shorter, RelativeMs(5), NULL);
    PVOID objects[] = {&longer, &shorter};
    LARGE_INTEGER timeout = RelativeMs(30000);
    EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, &timeout, NULL),
              STATUS_WAIT_1);
    // TRUE shows that the longer timer had not expired. The cancel is also needed because an
    // active timer must not outlive its storage.
    EXPECT_TRUE(KeCancelTimer(&longer));
}

TEST_F(Timers, CancelledTimerNeverSignals) {
    KTIMER timer;
    KeInitializeTimer(&timer);
    Probe probe;
    // An hour ahead, so the timer cannot expire by itself before the cancel.
    KeSetTimer(&timer, RelativeMs(3600 * 1000), &probe.dpc);
    EXPECT_TRUE(KeCancelTimer(&timer));
    EXPECT_FALSE(KeReadStateTimer(&timer));
    EXPECT_EQ(Poll(&timer), STATUS_TIMEOUT);
}

TEST_F(Timers, FreeingMemoryThatHoldsAnActiveTimerStops) {
    struct Holder {
        KTIMER timer;
        KDPC dpc;
    };
    // The freed block can be tied to an active timer in two ways: it holds the timer itself, or it
    // holds only the DPC of a timer that lives outside the block. Both must stop.
    for (bool dpcOnly : {false, true}) {
        EXPECT_DEATH(
            {
                auto* h = static_cast<Holder*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(Holder), 'tseT'));
                KTIMER outside;
                KeInitializeDpc(
                    &h->dpc, [](PKDPC, PVOID, PVOID, PVOID) {}, NULL);
                PKTIMER timer = dpcOnly ? &outside : &h->timer;
                KeInitializeTimer(timer);
                KeSetTimer(timer, RelativeMs(3600 * 1000), &h->dpc);
                ExFreePool(h);
            },
            "TIMER_OR_DPC_INVALID \\[POOL_FREED_WITH_ACTIVE_TIMER\\]");
    }
}

}  // namespace
