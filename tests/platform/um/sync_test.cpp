// Host objects through the Win32 calls: events, mutexes, semaphores, waits and
// thread handles, within one process and across processes.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "hosttest.h"

namespace {

constexpr DWORD kLong = 30000;  // generous: the tests never depend on speed

// Adds the process id, as in "auto-4242", so runs at the same time do not meet on one name. A
// child would get another id, so it is handed the finished name as its argument.
std::u16string Name(const char* base) {
    std::string s = std::string(base) + "-" + std::to_string(getpid());
    return std::u16string(s.begin(), s.end());
}

class SyncTest : public ::testing::Test {
protected:
    qtr5test::TestHost host;
};

TEST_F(SyncTest, EventsResetAsTheirKindSays) {
    // The second argument chooses manual reset, the third the initial state: this one starts
    // unset, the next one set.
    HANDLE manual = CreateEventW(NULL, TRUE, FALSE, NULL);
    HANDLE autoReset = CreateEventW(NULL, FALSE, TRUE, NULL);
    ASSERT_NE(manual, nullptr);
    ASSERT_NE(autoReset, nullptr);
    // A zero time-out polls: it answers the state at once and does not block.
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(SetEvent(manual));
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);  // stays set
    EXPECT_TRUE(ResetEvent(manual));
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(autoReset, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(autoReset, 0), WAIT_TIMEOUT);  // the wait took it
    CloseHandle(manual);
    CloseHandle(autoReset);
}

TEST_F(SyncTest, EventStateIsSharedByDuplicatedHandles) {
    HANDLE e = CreateEventW(NULL, TRUE, TRUE, NULL);
    HANDLE twin = NULL;
    // DUPLICATE_SAME_ACCESS makes the call ignore the access argument, so the 0 does not limit the
    // twin.
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), e, GetCurrentProcess(), &twin, 0, FALSE, DUPLICATE_SAME_ACCESS));
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ResetEvent(twin));
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);  // the reset through the twin counts
    EXPECT_TRUE(SetEvent(twin));
    HANDLE both[2] = {e, twin};
    // Both handles lead to the one signalled event; a wait for any answers the lowest ready index.
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0);
    CloseHandle(twin);
    CloseHandle(e);
}

TEST_F(SyncTest, NamedObjectsOpenExistingAndRefuseClashes) {
    std::u16string name = Name("named");
    HANDLE a = CreateEventW(NULL, TRUE, FALSE, name.c_str());
    ASSERT_NE(a, nullptr);
    // Creating and opening both return a handle, so the last error is what tells a new object from
    // an existing one.
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    // A second create opens the same event; the first creator's kind wins.
    HANDLE b = CreateEventW(NULL, FALSE, FALSE, name.c_str());
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    SetEvent(b);
    EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);  // manual, as created first
    // A mutex cannot take an event's name.
    EXPECT_EQ(CreateMutexW(NULL, FALSE, name.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // Global names are another namespace.
    std::u16string global = u"Global\\" + name;
    // A name without a prefix belongs to the session, so the event made above is not found here.
    EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, global.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // Names compare with their case; the namespace prefix without it.
    std::u16string upper = name;
    for (auto& c : upper) c = towupper(c);
    EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, upper.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // The upper-case name is still free, so this makes a separate event; it is unset while the
    // first one is set, which the next wait confirms.
    HANDLE other = CreateEventW(NULL, TRUE, FALSE, upper.c_str());
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_EQ(WaitForSingleObject(other, 0), WAIT_TIMEOUT);
    // Written with a lower-case prefix: it must reach the first event, which is still signalled.
    HANDLE local = OpenEventW(SYNCHRONIZE, FALSE, (u"local\\" + name).c_str());
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(WaitForSingleObject(local, 0), WAIT_OBJECT_0);
    // All handles to the first event, this one included, have to be closed before the check that
    // its name is gone.
    for (HANDLE h : {other, local}) CloseHandle(h);
    CloseHandle(a);
    CloseHandle(b);
    // The name went with its last handle.
    EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, name.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(SyncTest, HandlesGrantOnlyTheirAccess) {
    std::u16string name = Name("access");
    // Full access; it creates the name and keeps it alive for the two limited handles.
    HANDLE owner = CreateEventW(NULL, TRUE, FALSE, name.c_str());
    HANDLE waitOnly = OpenEventW(SYNCHRONIZE, FALSE, name.c_str());
    HANDLE modifyOnly = OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str());
    ASSERT_NE(waitOnly, nullptr);
    ASSERT_NE(modifyOnly, nullptr);
    // The right to wait does not include the right to change the state.
    EXPECT_FALSE(SetEvent(waitOnly));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(SetEvent(modifyOnly));
    // The other way round: this handle may set the event but not wait on it, although the event is
    // signalled now.
    EXPECT_EQ(WaitForSingleObject(modifyOnly, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(WaitForSingleObject(waitOnly, 0), WAIT_OBJECT_0);
    for (HANDLE h : {owner, waitOnly, modifyOnly}) CloseHandle(h);
    // The loop closed copies of the handle values, so the variable still holds the old value,
    // which no longer names an open handle.
    EXPECT_FALSE(CloseHandle(owner));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(SyncTest, WaitForMultipleObjectsAnyAllAndTimeOut) {
    HANDLE e[3];
    for (auto& h : e) h = CreateEventW(NULL, TRUE, FALSE, NULL);
    EXPECT_EQ(WaitForMultipleObjects(3, e, FALSE, 10), WAIT_TIMEOUT);
    SetEvent(e[2]);
    // The answer carries the index of the ready handle, here 2.
    EXPECT_EQ(WaitForMultipleObjects(3, e, FALSE, 0), WAIT_OBJECT_0 + 2);
    // One of three is set, which is not enough when all are asked for.
    EXPECT_EQ(WaitForMultipleObjects(3, e, TRUE, 0), WAIT_TIMEOUT);
    SetEvent(e[0]);
    SetEvent(e[1]);
    // A wait for all has no single index to report, so success is plain WAIT_OBJECT_0. The events
    // are manual-reset and stay set.
    EXPECT_EQ(WaitForMultipleObjects(3, e, TRUE, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForMultipleObjects(0, e, TRUE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    for (HANDLE h : e) CloseHandle(h);
}

TEST_F(SyncTest, WaitForAllTakesNothingUntilAllAreReady) {
    // Ready from the start with a count of 1, while the event is not, so the wait for both must
    // fail.
    HANDLE sem = CreateSemaphoreW(NULL, 1, 1, NULL);
    HANDLE ev = CreateEventW(NULL, FALSE, FALSE, NULL);
    HANDLE both[2] = {sem, ev};
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_OBJECT_0);  // the semaphore was not consumed
    // Gives back the count that the check above took, so that both objects are ready for the next
    // wait.
    ReleaseSemaphore(sem, 1, NULL);
    SetEvent(ev);
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_OBJECT_0);
    // Now the wait for both did succeed: it used up the semaphore's count and reset the event, so
    // both polls time out.
    EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
    CloseHandle(sem);
    CloseHandle(ev);
}

TEST_F(SyncTest, SemaphoreCountsAndRefusesPostsPastItsLimit) {
    HANDLE s = CreateSemaphoreW(NULL, 0, 2, NULL);
    LONG previous = -1;
    // Reports the count before the release, so 0, and raises it to the limit of 2.
    EXPECT_TRUE(ReleaseSemaphore(s, 2, &previous));
    EXPECT_EQ(previous, 0);
    // Would make 3 of a limit of 2. The refusal must leave the count alone: exactly two waits
    // succeed below.
    EXPECT_FALSE(ReleaseSemaphore(s, 1, NULL));
    EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS);
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
    // The initial count may not be above the limit.
    EXPECT_EQ(CreateSemaphoreW(NULL, 3, 2, NULL), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    CloseHandle(s);
}

// Ends while it still owns the mutex. The 7 proves that the wait succeeded, as a failed one gives
// 1.
DWORD WINAPI TakeMutexAndEnd(LPVOID p) {
    return WaitForSingleObject(static_cast<HANDLE>(p), kLong) == WAIT_OBJECT_0 ? 7 : 1;
}

TEST_F(SyncTest, MutexIsRecursiveOwnedAndAbandonedWithItsThread) {
    // The TRUE makes the creating thread the owner at once, so the wait below is a second
    // acquisition and two releases are needed.
    HANDLE m = CreateMutexW(NULL, TRUE, NULL);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // recursion
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_TRUE(ReleaseMutex(m));
    // The count of acquisitions is back at zero, so this thread is no longer the owner.
    EXPECT_FALSE(ReleaseMutex(m));
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
    // A thread takes it and ends without releasing it.
    HANDLE t = CreateThread(NULL, 0, TakeMutexAndEnd, m, 0, NULL);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(WaitForSingleObject(t, kLong), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 7u);
    // An abandoned mutex is still acquired by the wait; the answer just adds that the former owner
    // ended without a release.
    EXPECT_EQ(WaitForSingleObject(m, kLong), WAIT_ABANDONED_0);
    EXPECT_TRUE(ReleaseMutex(m));  // now ours
    CloseHandle(t);
    CloseHandle(m);
}

DWORD WINAPI SetAfterStart(LPVOID p) {
    SetEvent(static_cast<HANDLE>(p));
    return 0;
}

TEST_F(SyncTest, SuspendedThreadRunsOnlyAfterResume) {
    HANDLE ev = CreateEventW(NULL, TRUE, FALSE, NULL);
    DWORD id = 0;
    HANDLE t = CreateThread(NULL, 0, SetAfterStart, ev, CREATE_SUSPENDED, &id);
    ASSERT_NE(t, nullptr);
    EXPECT_NE(id, 0u);
    // A suspended thread cannot set the event, so a slow machine cannot make this check fail.
    EXPECT_EQ(WaitForSingleObject(ev, 50), WAIT_TIMEOUT);
    // Answers the suspend count before the call; from 1 it drops to 0 and the thread runs.
    EXPECT_EQ(ResumeThread(t), 1u);
    HANDLE both[2] = {ev, t};
    // Asks for the signal and the thread's end together; the event is manual-reset, so it is still
    // set when the thread has ended.
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, kLong), WAIT_OBJECT_0);
    CloseHandle(t);
    CloseHandle(ev);
}

// ---------------------------------------------------------------------------
// Across processes
// ---------------------------------------------------------------------------

// Waits on the auto-reset event; answers 0 when woken by it, 1 when the
// parent ends the wait through the "-done" event.
QTR5_CHILD_SCENARIO(WaitOnAutoEvent) {
    std::u16string name(arg.begin(), arg.end());
    // The parent made the event before starting the child, so this opens it, and the parent's
    // choice of kind holds.
    HANDLE e = CreateEventW(NULL, FALSE, FALSE, name.c_str());
    HANDLE done = OpenEventW(SYNCHRONIZE, FALSE, (name + u"-done").c_str());
    HANDLE r = OpenSemaphoreW(SEMAPHORE_MODIFY_STATE, FALSE, (name + u"-ready").c_str());
    // 3 marks a failed setup, so the parent does not take it for a wake-up.
    if (!e || !r || !done) return 3;
    // Reported when all three handles are open, so the parent can rely on them from then on.
    ReleaseSemaphore(r, 1, NULL);
    // The event comes first: if both are ready, the lower index wins and the child answers 0.
    HANDLE both[2] = {e, done};
    return WaitForMultipleObjects(2, both, FALSE, kLong) == WAIT_OBJECT_0 ? 0 : 1;
}

TEST_F(SyncTest, AutoResetEventWakesExactlyOneOfTwoProcesses) {
    std::u16string name = Name("auto");
    std::string arg(name.begin(), name.end());
    HANDLE e = CreateEventW(NULL, FALSE, FALSE, name.c_str());
    // Manual-reset, so it stays set for whichever child is still waiting.
    HANDLE done = CreateEventW(NULL, TRUE, FALSE, (name + u"-done").c_str());
    // A semaphore because there are two reports: set twice in a row, an event could show just one
    // of them.
    HANDLE ready = CreateSemaphoreW(NULL, 0, 2, (name + u"-ready").c_str());
    qtr5test::Child a("WaitOnAutoEvent", arg), b("WaitOnAutoEvent", arg);
    ASSERT_EQ(WaitForSingleObject(ready, kLong), WAIT_OBJECT_0);
    ASSERT_EQ(WaitForSingleObject(ready, kLong), WAIT_OBJECT_0);
    // Both are connected now, so their process objects exist.
    HANDLE children[2] = {OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(a.pid())),
                          OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(b.pid()))};
    // Set once for two waiters: an auto-reset event lets one wait through and is then unset again.
    SetEvent(e);
    // One child ends, woken; then the other is let go.
    EXPECT_LE(WaitForMultipleObjects(2, children, FALSE, kLong), WAIT_OBJECT_0 + 1);
    SetEvent(done);
    // The sum allows either child to be the one woken; both woken would give 2, none 0.
    int woken = (a.Wait() == 0) + (b.Wait() == 0);
    EXPECT_EQ(woken, 1);
    for (HANDLE h : {children[0], children[1], ready, done, e}) CloseHandle(h);
}

// Creates the event, reports, and ends (or is killed) while holding it.
QTR5_CHILD_SCENARIO(HoldNamedEvent) {
    std::u16string name(arg.begin(), arg.end());
    HANDLE e = CreateEventW(NULL, TRUE, FALSE, name.c_str());
    // Opened, not created: the parent must have made it before starting this process.
    HANDLE r = OpenEventW(EVENT_MODIFY_STATE, FALSE, (name + u"-made").c_str());
    if (!e || !r) return 3;
    SetEvent(r);
    HANDLE go = OpenEventW(SYNCHRONIZE, FALSE, (name + u"-go").c_str());
    // The event's handle is left open, so the end of the process is what closes it.
    return WaitForSingleObject(go, kLong) == WAIT_OBJECT_0 ? 0 : 1;
}

TEST_F(SyncTest, NamedEventDisappearsWithTheLastHandleOfItsLastProcess) {
    std::u16string name = Name("held");
    HANDLE made = CreateEventW(NULL, TRUE, FALSE, (name + u"-made").c_str());
    HANDLE go = CreateEventW(NULL, TRUE, FALSE, (name + u"-go").c_str());
    qtr5test::Child child("HoldNamedEvent", std::string(name.begin(), name.end()));
    ASSERT_EQ(WaitForSingleObject(made, kLong), WAIT_OBJECT_0);
    // Opened while the child still holds the event, since without an open handle the name would be
    // gone.
    HANDLE mine = OpenEventW(SYNCHRONIZE, FALSE, name.c_str());
    ASSERT_NE(mine, nullptr);
    // Taken before the child is let go, so that its end can be waited for even after the process
    // is gone.
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(child.pid()));
    ASSERT_NE(process, nullptr);
    SetEvent(go);
    EXPECT_EQ(child.Wait(), 0);
    // The host closes a process's handles before it signals the process, which
    // may come a moment after the Linux process is reaped.
    EXPECT_EQ(WaitForSingleObject(process, kLong), WAIT_OBJECT_0);
    CloseHandle(process);
    // Our handle keeps it alive after the child's end ...
    HANDLE again = OpenEventW(SYNCHRONIZE, FALSE, name.c_str());
    EXPECT_NE(again, nullptr);
    CloseHandle(again);
    // The last handle to the event: the child's went with its process, and the extra one was
    // closed just before.
    CloseHandle(mine);
    // ... and with our last one it is gone.
    EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, name.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    CloseHandle(made);
    CloseHandle(go);
}

TEST_F(SyncTest, KilledProcessLosesItsObjectsAndAbandonsItsMutex) {
    std::u16string name = Name("killed");
    HANDLE made = CreateEventW(NULL, TRUE, FALSE, (name + u"-made").c_str());
    HANDLE go = CreateEventW(NULL, TRUE, FALSE, (name + u"-go").c_str());
    // The scenario stands further down in the file; it is chosen by its name when the child runs.
    qtr5test::Child child("HoldMutexForever", std::string(name.begin(), name.end()));
    ASSERT_EQ(WaitForSingleObject(made, kLong), WAIT_OBJECT_0);
    // The child reports after creating the mutex as its owner, so the mutex exists and is taken by
    // now.
    HANDLE m = OpenMutexW(SYNCHRONIZE, FALSE, name.c_str());
    ASSERT_NE(m, nullptr);
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(child.pid()));
    ASSERT_NE(process, nullptr);
    // Nothing sets the go event in this test, so the child is ended from outside and gets no
    // chance to release the mutex.
    child.Kill();
    EXPECT_EQ(WaitForSingleObject(process, kLong), WAIT_OBJECT_0);
    // The process has already been signalled as ended, so the mutex must be free to take, and the
    // answer must tell that its owner was lost.
    EXPECT_EQ(WaitForSingleObject(m, kLong), WAIT_ABANDONED_0);
    EXPECT_TRUE(ReleaseMutex(m));
    CloseHandle(process);
    CloseHandle(m);
    CloseHandle(made);
    CloseHandle(go);
}

QTR5_CHILD_SCENARIO(HoldMutexForever) {
    std::u16string name(arg.begin(), arg.end());
    // Created as owner, before the report below, so the parent cannot find the mutex free.
    HANDLE m = CreateMutexW(NULL, TRUE, name.c_str());
    HANDLE r = OpenEventW(EVENT_MODIFY_STATE, FALSE, (name + u"-made").c_str());
    if (!m || !r) return 3;
    SetEvent(r);
    HANDLE go = OpenEventW(SYNCHRONIZE, FALSE, (name + u"-go").c_str());
    // Has no time-out, because a normal end would spoil the test: the process is meant to be
    // killed while it waits here.
    WaitForSingleObject(go, INFINITE);
    return 0;
}

// Answers 0 when the session event is out of reach and the global one is not.
QTR5_CHILD_SCENARIO(OpenFromOtherSession) {
    std::u16string name(arg.begin(), arg.end());
    HANDLE local = OpenEventW(SYNCHRONIZE, FALSE, name.c_str());
    // Read before the second open, which would overwrite the last error.
    DWORD error = GetLastError();
    HANDLE global = OpenEventW(SYNCHRONIZE, FALSE, (u"Global\\" + name).c_str());
    // The error code matters too: the session name must be unknown here, not merely refused.
    return (local == NULL && error == ERROR_FILE_NOT_FOUND && global != NULL) ? 0 : 1;
}

TEST_F(SyncTest, SessionNamesStayInTheirSessionAndGlobalNamesDoNot) {
    std::u16string name = Name("session");
    HANDLE local = CreateEventW(NULL, TRUE, FALSE, name.c_str());
    HANDLE global = CreateEventW(NULL, TRUE, FALSE, (u"Global\\" + name).c_str());
    ASSERT_NE(local, nullptr);
    ASSERT_NE(global, nullptr);
    // Set around the start of the child alone: the child inherits it and so runs in another
    // session, and children started later do not.
    setenv("QTR5_SESSION", "2", 1);
    qtr5test::Child child("OpenFromOtherSession", std::string(name.begin(), name.end()));
    unsetenv("QTR5_SESSION");
    EXPECT_EQ(child.Wait(), 0);
    CloseHandle(local);
    CloseHandle(global);
}

// An exit code has room for just eight bits, so the child sends the distance from 0xC000, with 255
// for a failure. A message number of 0xC001 travels as 1.
QTR5_CHILD_SCENARIO(RegisterMessage) {
    UINT id = RegisterWindowMessageW(u"qtr5 test message");
    return id >= 0xC000 ? static_cast<int>(id - 0xC000) : 255;
}

TEST_F(SyncTest, RegisteredMessageHasOneNumberPerStringForEveryProcess) {
    // Written in another case than in the child: the strings compare without it, so both must get
    // the same number.
    UINT mine = RegisterWindowMessageW(u"QTR5 TEST MESSAGE");
    UINT other = RegisterWindowMessageW(u"another message");
    ASSERT_GE(mine, 0xC000u);
    EXPECT_NE(mine, other);
    qtr5test::Child child("RegisterMessage");
    // Adds back the base that the child took off, so 1 becomes 0xC001 again.
    EXPECT_EQ(static_cast<UINT>(child.Wait()) + 0xC000u, mine);
    // An empty string gets no number; 0 is the failure answer, as registered messages start at
    // 0xC000.
    EXPECT_EQ(RegisterWindowMessageW(u""), 0u);
}

}  // namespace
