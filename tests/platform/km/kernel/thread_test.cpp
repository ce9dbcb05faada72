// System threads, adopted threads, thread objects and handles, work items.
#include <simkm/verifier.h>

#include <atomic>
#include <thread>

#include "kernel_fixture.h"

namespace {

using Threads = KernelTest;

// What a thread saw of itself, plus one instruction for it. The starting values differ from those
// a normal run writes, so a thread that never ran cannot pass for one that did.
struct Start {
    KIRQL irql = HIGH_LEVEL;
    BOOLEAN system = FALSE;
    PKTHREAD self = nullptr;
    bool pastTerminate = false;
    bool terminate = false;
};

// Records the thread's state before it may terminate. pastTerminate stays false only if
// PsTerminateSystemThread did not return.
VOID ThreadMain(PVOID context) {
    auto* s = static_cast<Start*>(context);
    s->irql = KeGetCurrentIrql();
    s->self = KeGetCurrentThread();
    s->system = PsIsSystemThread(s->self);
    if (s->terminate) PsTerminateSystemThread(STATUS_SUCCESS);
    s->pastTerminate = true;
}

// Starts ThreadMain and swaps the handle for a referenced object, which stays valid after the
// handle is closed. The caller must dereference it, and must keep start alive until the thread has
// ended.
PKTHREAD StartThread(Start* start) {
    HANDLE handle;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has to
    // return one.
    EXPECT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, NULL, NULL, NULL, ThreadMain, start), STATUS_SUCCESS);
    PVOID thread = nullptr;
    EXPECT_EQ(ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &thread, NULL), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    return static_cast<PKTHREAD>(thread);
}

TEST_F(Threads, SystemThreadRunsAtPassiveAndItsObjectSignalsAtExit) {
    Start start;
    PKTHREAD thread = StartThread(&start);
    // The wait must succeed before start is read, since the thread writes to it without any other
    // synchronization.
    ASSERT_EQ(WaitLong(thread), STATUS_WAIT_0);
    EXPECT_EQ(start.self, thread);
    EXPECT_EQ(start.irql, PASSIVE_LEVEL);
    EXPECT_TRUE(start.system);
    EXPECT_TRUE(start.pastTerminate);
    EXPECT_EQ(Poll(thread), STATUS_WAIT_0) << "an ended thread stays signalled";
    ObDereferenceObject(thread);
}

TEST_F(Threads, TerminateEndsTheThreadWithoutReturning) {
    Start start;
    start.terminate = true;
    PKTHREAD thread = StartThread(&start);
    ASSERT_EQ(WaitLong(thread), STATUS_WAIT_0);
    EXPECT_FALSE(start.pastTerminate);
    ObDereferenceObject(thread);
}

// A handle yields its object only when the type matches, and nothing once it is closed.
TEST_F(Threads, HandlesAnswerForTheirObjectOnly) {
    Start start;
    HANDLE handle;
    ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, NULL, NULL, NULL, ThreadMain, &start), STATUS_SUCCESS);
    PVOID object = nullptr;
    EXPECT_EQ(ObReferenceObjectByHandle(handle, 0, *ExEventObjectType, KernelMode, &object, NULL),
              STATUS_OBJECT_TYPE_MISMATCH);
    EXPECT_EQ(object, nullptr);
    ASSERT_EQ(ObReferenceObjectByHandle(handle, 0, *PsThreadType, KernelMode, &object, NULL), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(handle), STATUS_INVALID_HANDLE);
    // Starts as a non-null pointer to show that a failed call clears the output.
    PVOID none = &start;
    EXPECT_EQ(ObReferenceObjectByHandle(handle, 0, *PsThreadType, KernelMode, &none, NULL), STATUS_INVALID_HANDLE);
    EXPECT_EQ(none, nullptr);
    // The thread writes to start on this stack, so it must have ended before the test returns.
    WaitLong(object);
    ObDereferenceObject(object);
}

// A plain std::thread gets a thread object when it asks for its current thread, but does not count
// as a system thread.
TEST_F(Threads, AnyThreadIsAdoptedAndItsObjectSignalsWhenItEnds) {
    PKTHREAD adopted = nullptr;
    BOOLEAN system = TRUE;
    std::thread os([&] {
        adopted = KeGetCurrentThread();
        system = PsIsSystemThread(adopted);
        // Taken while the thread is still running, so the object outlives it and can be examined
        // after the join.
        ObReferenceObject(adopted);
    });
    os.join();
    ASSERT_NE(adopted, nullptr);
    EXPECT_FALSE(system);
    EXPECT_NE(adopted, KeGetCurrentThread());
    // A wait of zero length is enough, because the join has already seen the thread end.
    EXPECT_EQ(Poll(adopted), STATUS_WAIT_0);
    ObDereferenceObject(adopted);
}

// An owned mutex and a critical region each disable APCs. The last check is FALSE only if both the
// release and the leave undid their part.
TEST_F(Threads, HoldingAMutexDisablesApcs) {
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    EXPECT_FALSE(KeAreApcsDisabled());
    KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, NULL);
    EXPECT_TRUE(KeAreApcsDisabled());
    KeReleaseMutex(&mutex, FALSE);
    KeEnterCriticalRegion();
    EXPECT_TRUE(KeAreApcsDisabled());
    KeLeaveCriticalRegion();
    EXPECT_FALSE(KeAreApcsDisabled());
}

// Each body returns from a system thread with something still held or raised. The check is made as
// the thread ends, so the body itself runs without a stop.
TEST_F(Threads, SystemThreadEndingWithALockStops) {
    // Static for the same reason as in the other case tables: the bodies cannot capture locals.
    static KSPIN_LOCK spinLock;
    static KMUTEX mutex;
    KeInitializeSpinLock(&spinLock);
    KeInitializeMutex(&mutex, 0);
    struct Case {
        void (*body)();
        const char* message;
    };
    const Case cases[] = {
        {[] {
             KIRQL old;
             KeAcquireSpinLock(&spinLock, &old);
         },
         "\\[THREAD_EXIT_HOLDING_LOCK\\]: system thread [0-9]+ ended holding 1 spin lock"},
        {[] { KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, NULL); },
         "\\[THREAD_EXIT_HOLDING_LOCK\\]: system thread [0-9]+ ended holding a mutex"},
        {[] {
             KIRQL old;
             KeRaiseIrql(APC_LEVEL, &old);
         },
         "\\[IRQL_NOT_LESS_OR_EQUAL\\]: system thread [0-9]+ ended at IRQL 1"},
    };
    // The body travels through the thread's PVOID context as a function pointer and is cast back
    // before the call.
    for (const Case& c : cases)
        EXPECT_DEATH(simkm::RunOnSystemThread([](PVOID body) { reinterpret_cast<void (*)()>(body)(); },
                                              reinterpret_cast<PVOID>(c.body)),
                     c.message);
}

TEST_F(Threads, TerminateOutsideASystemThreadStops) {
    EXPECT_DEATH(PsTerminateSystemThread(STATUS_SUCCESS), "PsTerminateSystemThread called outside a system thread");
}

// The thread sleeps for 20 ms before it sets the flag, so Shutdown would normally find it still
// running. The flag is true afterwards only if Shutdown waited.
TEST_F(Threads, ShutdownWaitsForSystemThreads) {
    static std::atomic<bool> finished{false};
    HANDLE handle;
    ASSERT_EQ(PsCreateSystemThread(
                  &handle, THREAD_ALL_ACCESS, NULL, NULL, NULL,
                  [](PVOID) {
                      LARGE_INTEGER interval = RelativeMs(20);
                      KeDelayExecutionThread(KernelMode, FALSE, &interval);
                      finished = true;
                  },
                  NULL),
              STATUS_SUCCESS);
    // Closing the handle does not end the thread. It only gives up this reference to it.
    ZwClose(handle);
    simkm::Shutdown();
    EXPECT_TRUE(finished);
}

// A plain TEST, because the fixture would boot the machine first. That is also why it sets the
// death test style itself.
TEST(ThreadsBeforeBoot, CreatingAThreadBeforeBootStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    HANDLE handle;
    EXPECT_DEATH(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, NULL, NULL, NULL, ThreadMain, NULL),
                 "\\[KERNEL_NOT_BOOTED\\]: PsCreateSystemThread");
}

// ---------------------------------------------------------------------------
// Work items
// ---------------------------------------------------------------------------
NTSTATUS NoEntry(PDRIVER_OBJECT, PUNICODE_STRING) { return STATUS_SUCCESS; }

// Adds a driver and a device to the booted machine, since a work item is allocated for a device.
class WorkItems : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        ASSERT_EQ(simkm::LoadDriver("worktest", NoEntry, &driver_), STATUS_SUCCESS);
        ASSERT_EQ(IoCreateDevice(driver_, 0, NULL, FILE_DEVICE_UNKNOWN, 0, FALSE, &device_), STATUS_SUCCESS);
    }
    void TearDown() override {
        // Taken down in the reverse order of SetUp: the device, then its driver, then the machine.
        IoDeleteDevice(device_);
        simkm::UnloadDriver(driver_);
        KernelTest::TearDown();
    }
    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT device_ = nullptr;
};

// State shared by a test and its work routine. It sits on the test's stack, so the test must not
// return before the last run is over.
struct Work {
    PIO_WORKITEM item;
    KEVENT done;
    KIRQL irql = HIGH_LEVEL;
    PDEVICE_OBJECT device = nullptr;
    std::thread::id thread;
    int runs = 0;
    int requeues = 0;
};

// Runs once plus once for each requeue. With requeues at 2, runs 1 and 2 queue the item again, and
// run 3 frees it and signals the event.
VOID DoWork(PDEVICE_OBJECT device, PVOID context) {
    auto* w = static_cast<Work*>(context);
    w->irql = KeGetCurrentIrql();
    w->device = device;
    w->thread = std::this_thread::get_id();
    if (++w->runs <= w->requeues) {
        // Once queued, the next run may start on another worker at once, so this run returns
        // without touching w again.
        IoQueueWorkItem(w->item, DoWork, DelayedWorkQueue, w);
        return;
    }
    IoFreeWorkItem(w->item);  // an item may free itself in its routine
    // Must be the last use of w, because the waiting test may return and destroy it as soon as the
    // event is set.
    KeSetEvent(&w->done, IO_NO_INCREMENT, FALSE);
}

TEST_F(WorkItems, RunAtPassiveOnAWorkerThread) {
    Work w;
    w.item = IoAllocateWorkItem(device_);
    w.requeues = 2;
    KeInitializeEvent(&w.done, NotificationEvent, FALSE);
    IoQueueWorkItem(w.item, DoWork, DelayedWorkQueue, &w);
    ASSERT_EQ(WaitLong(&w.done), STATUS_WAIT_0);
    EXPECT_EQ(w.irql, PASSIVE_LEVEL);
    EXPECT_EQ(w.device, device_);
    // The routine must have run on a worker, not inside the call that queued it.
    EXPECT_NE(w.thread, std::this_thread::get_id());
    EXPECT_EQ(w.runs, 3);
}

// Nothing waits for the event here, so the single run can only be relied on because Shutdown
// drains the queue before it returns.
TEST_F(WorkItems, ShutdownRunsQueuedItemsFirst) {
    Work w;
    w.item = IoAllocateWorkItem(device_);
    KeInitializeEvent(&w.done, NotificationEvent, FALSE);
    IoQueueWorkItem(w.item, DoWork, DelayedWorkQueue, &w);
    simkm::Shutdown();
    EXPECT_EQ(w.runs, 1);
    // Boots again so that TearDown, which deletes the device and unloads the driver, finds a
    // running machine.
    simkm::Boot();
}

// The routine returns at dispatch level, and the worker checks the IRQL after each routine.
// Shutdown makes sure the item has run before the death test statement ends.
TEST_F(WorkItems, RoutineReturningAtRaisedIrqlStops) {
    EXPECT_DEATH(
        {
            PIO_WORKITEM item = IoAllocateWorkItem(device_);
            IoQueueWorkItem(
                item,
                [](PDEVICE_OBJECT, PVOID) {
                    KIRQL old;
                    KeRaiseIrql(DISPATCH_LEVEL, &old);
                },
                DelayedWorkQueue, NULL);
            simkm::Shutdown();
        },
        "WORKER_THREAD_RETURNED_AT_BAD_IRQL");
}

}  // namespace
