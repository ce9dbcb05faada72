// MMCSS task membership per thread, its failures, and the multimedia clock.
#include <windows.h>
#include <avrt.h>
#include <mmsystem.h>

#include <gtest/gtest.h>

#include <simum/mmcss.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "hosttest.h"

namespace {

// Milliseconds. Bounds each wait, so a thread that never signals fails the test instead of hanging
// it.
constexpr DWORD kLong = 30000;

class MmcssTest : public ::testing::Test {
protected:
    // As a fixture member it outlives TearDown, so the resets there still run with the host
    // present.
    qtr5test::TestHost host;
    void TearDown() override {
        // A test that stops at a failed assertion may leave injected failures unused; clearing
        // them keeps them from reaching the next test.
        simum::FailMmcssJoins(0);
        simum::FailMmcssPriorities(0);
    }
};

// Writes the priority only when the thread is a member; otherwise the caller's value stays as it
// was.
bool Joined(DWORD threadId, AVRT_PRIORITY* priority = nullptr) {
    for (auto& member : simum::MmcssThreads())
        if (member.threadId == threadId) {
            if (priority) *priority = member.priority;
            return true;
        }
    return false;
}

TEST_F(MmcssTest, ThreadJoinsATaskSetsItsPriorityAndLeaves) {
    DWORD index = 0;
    HANDLE task = AvSetMmThreadCharacteristicsW(TEXT("pro audio"), &index);  // names ignore case
    ASSERT_NE(task, nullptr);
    EXPECT_NE(index, 0u);
    EXPECT_TRUE(AvSetMmThreadPriority(task, AVRT_PRIORITY_CRITICAL));
    // Starts at a value other than the expected one, so the check below proves that the member's
    // priority was read.
    AVRT_PRIORITY priority = AVRT_PRIORITY_NORMAL;
    EXPECT_TRUE(Joined(GetCurrentThreadId(), &priority));
    EXPECT_EQ(priority, AVRT_PRIORITY_CRITICAL);
    // One above AVRT_PRIORITY_CRITICAL, the highest defined value.
    EXPECT_FALSE(AvSetMmThreadPriority(task, static_cast<AVRT_PRIORITY>(3)));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_TRUE(AvRevertMmThreadCharacteristics(task));
    EXPECT_FALSE(Joined(GetCurrentThreadId()));
    EXPECT_FALSE(AvRevertMmThreadCharacteristics(task));  // already left
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(MmcssTest, UnknownTasksAndInjectedFailuresAreRefused) {
    DWORD index = 0;
    // A known name with more text after it: the whole name has to match, not just its beginning.
    EXPECT_EQ(AvSetMmThreadCharacteristicsW(TEXT("Pro Audio Plus"), &index), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_TASK_NAME));
    // The name is valid here, so the refusal is due to the missing index pointer.
    EXPECT_EQ(AvSetMmThreadCharacteristicsW(TEXT("Pro Audio"), NULL), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    simum::FailMmcssJoins(1, ERROR_ACCESS_DENIED);
    EXPECT_EQ(AvSetMmThreadCharacteristicsW(TEXT("Pro Audio"), &index), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    HANDLE task = AvSetMmThreadCharacteristicsW(TEXT("Pro Audio"), &index);  // the next one succeeds
    ASSERT_NE(task, nullptr);
    // Only one call fails. The membership survives it, so the same handle works on the next call.
    simum::FailMmcssPriorities(1);
    EXPECT_FALSE(AvSetMmThreadPriority(task, AVRT_PRIORITY_CRITICAL));
    EXPECT_TRUE(AvSetMmThreadPriority(task, AVRT_PRIORITY_CRITICAL));
    EXPECT_TRUE(AvRevertMmThreadCharacteristics(task));
}

// Shared by the test and its worker thread. The events order the access: the worker writes task
// before it sets joined, and the test reads task only after waiting for joined.
struct Handoff {
    HANDLE task = NULL;
    HANDLE joined = NULL;
    HANDLE release = NULL;
};

DWORD WINAPI JoinAndWait(LPVOID p) {
    auto* handoff = static_cast<Handoff*>(p);
    DWORD index = 0;
    handoff->task = AvSetMmThreadCharacteristicsW(TEXT("Audio"), &index);
    SetEvent(handoff->joined);
    // Keeps the thread alive and joined while the test tries its handle from outside.
    WaitForSingleObject(handoff->release, kLong);
    return 0;  // ends without reverting
}

TEST_F(MmcssTest, HandleServesOnlyItsThreadAndAnEndingThreadLeaves) {
    Handoff handoff;
    handoff.joined = CreateEventW(NULL, TRUE, FALSE, NULL);
    handoff.release = CreateEventW(NULL, TRUE, FALSE, NULL);
    DWORD id = 0;
    HANDLE thread = CreateThread(NULL, 0, JoinAndWait, &handoff, 0, &id);
    ASSERT_EQ(WaitForSingleObject(handoff.joined, kLong), WAIT_OBJECT_0);
    ASSERT_NE(handoff.task, nullptr);
    EXPECT_TRUE(Joined(id));
    EXPECT_FALSE(AvSetMmThreadPriority(handoff.task, AVRT_PRIORITY_HIGH));  // another thread's handle
    EXPECT_FALSE(AvRevertMmThreadCharacteristics(handoff.task));
    SetEvent(handoff.release);
    // Waits for the thread's real end, since leaving the task is tied to that and not to the
    // release event.
    ASSERT_EQ(WaitForSingleObject(thread, kLong), WAIT_OBJECT_0);
    EXPECT_FALSE(Joined(id));
    for (HANDLE h : {thread, handoff.joined, handoff.release}) CloseHandle(h);
}

// With the machine's threads raised, a member runs above ordinary threads
// until it leaves; the nice value it had comes back.
TEST_F(MmcssTest, WithRaisedThreadsAMemberIsRaisedUntilItLeaves) {
    // Uses a thread of its own, so the changed nice value ends with it and the test runner's
    // thread keeps its own.
    std::thread([] {
        const int before = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
        // Probes whether the process may raise a thread by lowering its nice value by one, and
        // undoes it on the next line. Without that right the rest cannot work and is skipped.
        if (setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), before - 1) != 0) GTEST_SKIP();
        (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), before);
        setenv("QTR5_RAISED_THREADS", "1", 1);
        DWORD index = 0;
        HANDLE task = AvSetMmThreadCharacteristicsW(TEXT("Pro Audio"), &index);
        // Removed before the assertion, so an early return cannot leave it set for later tests.
        unsetenv("QTR5_RAISED_THREADS");
        ASSERT_NE(task, nullptr);
        EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())), -10);
        EXPECT_TRUE(AvRevertMmThreadCharacteristics(task));
        EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())), before);
    }).join();
}

TEST(MultimediaClock, FollowsTheTickCountAndWrapsAtTwoToThe32) {
    DWORD before = GetTickCount();
    DWORD now = timeGetTime();
    // Unsigned subtraction gives the right distance even if the tick count wraps between the two
    // reads.
    EXPECT_LE(static_cast<DWORD>(now - before), 1000u);
    // The offset is 2^32 - now. With now = 5000 it is 0xFFFFEC78, and adding 5000 wraps to 0, so
    // the next reading is just the milliseconds passed since.
    simum::SetTimeGetTimeOffset(0xFFFFFFFFu - now + 1);  // lands near 0 after a wrap
    DWORD wrapped = timeGetTime();
    // Reset before the check, so the shifted clock does not last beyond this point.
    simum::SetTimeGetTimeOffset(0);
    EXPECT_LT(wrapped, 1000u);
    EXPECT_EQ(timeBeginPeriod(1), static_cast<MMRESULT>(TIMERR_NOERROR));
    EXPECT_EQ(timeEndPeriod(1), static_cast<MMRESULT>(TIMERR_NOERROR));
    EXPECT_EQ(timeBeginPeriod(0), static_cast<MMRESULT>(TIMERR_NOCANDO));
}

}  // namespace
