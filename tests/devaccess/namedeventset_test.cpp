// The named events between ASIO driver instances and the control panel, and
// the per-thread COM bookkeeping of the library's module.
#include <windows.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "hosttest.h"
#include "namedeventset.h"

namespace {

// Checks two things against Windows objects: the named events that driver instances and the
// control panel share, and the balancing of COM initialisations when a thread ends. The event
// tests call the library directly and, for sharing across processes, start children that report
// through a semaphore. The COM tests load a module, run a body on a fresh thread, wait for that
// thread to end and only then ask the module what it recorded for the thread id. Pointers fetched
// from the module hold only while it stays loaded, so a reload must fetch them again.
constexpr DWORD kLong = 30000;

// The probe closes its handle at once, because a named event lives as long as any handle to it is
// open. A name held by another kind of object also answers false.
bool Exists(const WCHAR* name) {
    HANDLE h = OpenEventW(SYNCHRONIZE, FALSE, name);
    if (!h) return false;
    CloseHandle(h);
    return true;
}

class NamedEventSetTest : public ::testing::Test {
protected:
    qtr5test::TestHost host;
};

TEST_F(NamedEventSetTest, SignalWithoutAListenerFailsAndLeavesNothing) {
    EXPECT_FALSE(SignalSettingsChanged());
    EXPECT_FALSE(Exists(QTR5_SETTINGS_LISTENER_EVENT));
    EXPECT_FALSE(Exists(QTR5_SETTINGS_CHANGED_EVENT));
}

TEST_F(NamedEventSetTest, SignalWakesTheListeningInstance) {
    NamedEventSet set;
    ASSERT_TRUE(CreateNamedEvents(&set));
    MonitorEventHandles monitor;
    ASSERT_TRUE(GetMonitorEvents(&set, &monitor));
    EXPECT_EQ(monitor.changed, set.changedEvent);
    // A timeout of 0 polls without blocking; here it shows that creating the set leaves the
    // changed event unsignalled.
    EXPECT_EQ(WaitForSingleObject(monitor.changed, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(SignalSettingsChanged());
    EXPECT_EQ(WaitForSingleObject(monitor.changed, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(monitor.changed, 0), WAIT_TIMEOUT);  // auto reset
    CloseNamedEvents(&set);
    EXPECT_EQ(set.streamingEvent, nullptr);
    EXPECT_EQ(set.quitEvent, nullptr);
    EXPECT_FALSE(SignalSettingsChanged());  // the listener went with the set
}

TEST_F(NamedEventSetTest, EmptySetGivesNothing) {
    NamedEventSet set;
    // Made-up handle values, never waited on or closed: they only reveal whether a failing call
    // wrote to the structure.
    MonitorEventHandles monitor = {(HANDLE)1, (HANDLE)2, (HANDLE)3};
    EXPECT_FALSE(GetMonitorEvents(&set, &monitor));
    EXPECT_EQ(monitor.listener, (HANDLE)1);  // nothing copied
    EXPECT_FALSE(SetStreamingEvent(&set, TRUE));
    ASSERT_TRUE(CreateNamedEvents(&set));
    // With one handle gone the set counts as incomplete. Nothing is copied, not even the changed
    // event that is still open, so monitor.changed stays 2.
    CloseHandleAndClear(&set.quitEvent);
    EXPECT_FALSE(GetMonitorEvents(&set, &monitor));
    EXPECT_EQ(monitor.changed, (HANDLE)2);
}

TEST_F(NamedEventSetTest, FailedCreateClosesWhatItMade) {
    // An object of another kind holds the changed event's name.
    HANDLE squatter = CreateMutexW(NULL, FALSE, QTR5_SETTINGS_CHANGED_EVENT);
    // Mutexes and events share one namespace, so creating an event under this name fails for as
    // long as the mutex is open.
    ASSERT_NE(squatter, nullptr);
    NamedEventSet set;
    EXPECT_FALSE(CreateNamedEvents(&set));
    EXPECT_EQ(set.streamingEvent, nullptr);
    EXPECT_EQ(set.listenerEvent, nullptr);
    EXPECT_EQ(set.changedEvent, nullptr);
    EXPECT_EQ(set.quitEvent, nullptr);
    // Cleared fields alone would not prove that the handles were closed; the vanished names do.
    EXPECT_FALSE(Exists(QTR5_STREAMING_INDICATOR_EVENT));
    EXPECT_FALSE(Exists(QTR5_SETTINGS_LISTENER_EVENT));
    CloseHandle(squatter);
}

TEST_F(NamedEventSetTest, StreamingIndicatorFollowsTheStreamingEvent) {
    StreamingIndicator indicator;
    EXPECT_FALSE(indicator.IsSet());
    // The indicator makes the event before any set exists, so CreateNamedEvents has to join the
    // existing object for the checks below to hold.
    ASSERT_TRUE(indicator.Create());
    NamedEventSet set;
    ASSERT_TRUE(CreateNamedEvents(&set));
    EXPECT_FALSE(indicator.IsSet());
    EXPECT_TRUE(SetStreamingEvent(&set, TRUE));
    EXPECT_TRUE(indicator.IsSet());
    EXPECT_TRUE(SetStreamingEvent(&set, FALSE));
    EXPECT_FALSE(indicator.IsSet());
    indicator.Close();
    EXPECT_EQ(indicator.handle, nullptr);
    HANDLE none = NULL;
    CloseHandleAndClear(&none);  // nothing to do
    CloseHandleAndClear(NULL);
}

TEST_F(NamedEventSetTest, ControlPanelMessageIsTheRegisteredOne) {
    UINT id = RegisterControlPanelMessage();
    // Registered window messages lie in 0xC000 to 0xFFFF and a failed registration gives 0. The
    // same text gives the same id, which lets separate processes agree on it.
    EXPECT_GE(id, 0xC000u);
    EXPECT_EQ(id, RegisterWindowMessageW(TEXT("VORA QTR-5 Control Panel")));
}

// An ASIO driver instance in another process: creates its set, reports, then
// waits for a settings change (0) or for the test to let it go (1).
QTR5_CHILD_SCENARIO(AsioInstance) {
    NamedEventSet set;
    if (!CreateNamedEvents(&set)) return 3;
    // Widening character by character is enough because the name is plain ASCII.
    std::u16string name(arg.begin(), arg.end());
    HANDLE ready = OpenSemaphoreW(SEMAPHORE_MODIFY_STATE, FALSE, name.c_str());
    HANDLE done = OpenEventW(SYNCHRONIZE, FALSE, (name + u"-done").c_str());
    if (!ready || !done) return 4;
    // Set before the semaphore is released, so the parent finds the streaming event signalled once
    // it has counted both instances.
    SetStreamingEvent(&set, TRUE);
    ReleaseSemaphore(ready, 1, NULL);
    MonitorEventHandles m;
    GetMonitorEvents(&set, &m);
    HANDLE waits[3] = {m.changed, done, m.quit};
    // The wait reports the lowest signalled index, so only the changed event gives 0. The done
    // event, the quit event and a timeout all end in 1.
    return WaitForMultipleObjects(3, waits, FALSE, kLong) == WAIT_OBJECT_0 ? 0 : 1;
}

TEST_F(NamedEventSetTest, OneSignalWakesOneOfTwoProcesses) {
    // The process id keeps concurrent runs from sharing these names.
    std::string ready = "ready-" + std::to_string(getpid());
    std::u16string readyName(ready.begin(), ready.end());
    // Starts at 0 with room for one release from each child. Both objects must exist before the
    // children start, since the children only open them.
    HANDLE readySem = CreateSemaphoreW(NULL, 0, 2, readyName.c_str());
    HANDLE done = CreateEventW(NULL, TRUE, FALSE, (readyName + u"-done").c_str());
    qtr5test::Child a("AsioInstance", ready), b("AsioInstance", ready);
    ASSERT_EQ(WaitForSingleObject(readySem, kLong), WAIT_OBJECT_0);
    ASSERT_EQ(WaitForSingleObject(readySem, kLong), WAIT_OBJECT_0);
    HANDLE children[2] = {OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(a.pid())),
                          OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(b.pid()))};
    // Both opened the same named events: the streaming event they set is ours too.
    StreamingIndicator indicator;
    ASSERT_TRUE(indicator.Create());
    // Must directly follow Create, as another call could overwrite the last error.
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_TRUE(indicator.IsSet());
    EXPECT_TRUE(SignalSettingsChanged());
    // One instance ends, woken; then the other is let go.
    EXPECT_LE(WaitForMultipleObjects(2, children, FALSE, kLong), WAIT_OBJECT_0 + 1);
    // Set only after one instance has ended, so that first exit cannot have come from the done
    // event.
    SetEvent(done);
    // Counts the exit codes that are 0. The changed event resets itself after releasing one
    // waiter, so the sum is 1 and not 2.
    int woken = (a.Wait() == 0) + (b.Wait() == 0);
    EXPECT_EQ(woken, 1);
    for (HANDLE h : {children[0], children[1], done, readySem}) CloseHandle(h);
}

// ---------------------------------------------------------------------------
// Per-thread COM bookkeeping, through a module loaded as the ASIO driver is
// ---------------------------------------------------------------------------
class ComThreadTest : public NamedEventSetTest {
public:
    void SetUp() override { Load(); }
    // The module is NULL when loading failed, or when a test freed it and did not get it back.
    void TearDown() override {
        if (module) FreeLibrary(module);
    }

    template <typename F>
    F Proc(const char* name) {
        // A missing export comes back as null, which Load checks for all five pointers together.
        return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
    }
    void Load() {
        module = LoadLibraryW(TEXT(QTR5_COM_TEST_MODULE));
        ASSERT_NE(module, nullptr);
        ensure = Proc<HRESULT (*)()>("TestEnsureCom");
        fallback = Proc<HRESULT (*)()>("TestCreateWithFallback");
        atDetach = Proc<int (*)(DWORD)>("TestUninitializeCallsAtDetach");
        initsLeft = Proc<int (*)(DWORD)>("TestInitsLeftAtDetach");
        slot = Proc<DWORD (*)()>("TestComSlot");
        ASSERT_TRUE(ensure && fallback && atDetach && initsLeft && slot);
    }

    // What a thread's COM state was once the module had heard of its end.
    struct AtEnd {
        int uninitializeCalls;
        int initsLeft;
        bool operator==(const AtEnd& o) const {
            return uninitializeCalls == o.uninitializeCalls && initsLeft == o.initsLeft;
        }
    };
    // Passes the fixture as the thread's parameter. The thread handle is signalled only after the
    // modules have had their detach call, so the record is complete when it is read. A thread the
    // module never heard of gives {-1, -1}.
    AtEnd RunToEnd(DWORD (*body)(LPVOID)) {
        DWORD id = 0;
        HANDLE t = CreateThread(NULL, 0, body, this, 0, &id);
        EXPECT_NE(t, nullptr);
        EXPECT_EQ(WaitForSingleObject(t, kLong), WAIT_OBJECT_0);
        CloseHandle(t);
        return AtEnd{atDetach(id), initsLeft(id)};
    }

    HMODULE module = NULL;
    HRESULT (*ensure)() = nullptr;
    HRESULT (*fallback)() = nullptr;
    int (*atDetach)(DWORD) = nullptr;
    int (*initsLeft)(DWORD) = nullptr;
    DWORD (*slot)() = nullptr;
};

// GoogleTest finds this by argument type and prints a mismatch as, say, "{1 CoUninitialize, 0
// left}" instead of raw bytes.
void PrintTo(const ComThreadTest::AtEnd& e, std::ostream* os) {
    *os << "{" << e.uninitializeCalls << " CoUninitialize, " << e.initsLeft << " left}";
}

// The library's initialisations on a thread, whatever their number, are
// balanced by the one CoUninitialize at its end; the thread's own are its own.
TEST_F(ComThreadTest, ThreadThatInitialisedComGetsOneUninitialize) {
    EXPECT_NE(slot(), TLS_OUT_OF_INDEXES);
    struct Case {
        const char* what;
        DWORD (*body)(LPVOID);
        AtEnd expected;
    };
    const Case cases[] = {
        {"library initialises twice",
         [](LPVOID p) -> DWORD {
             auto* self = static_cast<ComThreadTest*>(p);
             // Two calls on one thread still expect {1, 0}: one CoUninitialize at detach and
             // nothing left over.
             self->ensure();
             self->ensure();
             return 0;
         },
         {1, 0}},
        {"never initialised", [](LPVOID) -> DWORD { return 0; }, {0, 0}},
        {"created first, initialised on CO_E_NOTINITIALIZED",
         [](LPVOID p) -> DWORD {
             static_cast<ComThreadTest*>(p)->fallback();
             return 0;
         },
         {1, 0}},
        // The library's CoInitialize answers S_FALSE and still counts.
        {"thread had its own apartment",
         [](LPVOID p) -> DWORD {
             CoInitialize(NULL);
             static_cast<ComThreadTest*>(p)->ensure();
             // Balances one of the two initialisations. The library's own is still open and is
             // closed at detach, hence 2 calls and 0 left.
             CoUninitialize();
             return 0;
         },
         {2, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(RunToEnd(c.body), c.expected);
    }
}

// Without a slot the library still initialises COM, and nothing balances it.
TEST_F(ComThreadTest, NoSlotLeftMeansNoUninitialize) {
    // The module has to go first to give up the slot it holds; it is loaded again once no slot is
    // free.
    FreeLibrary(module);
    module = NULL;
    struct Taken {
        std::vector<DWORD> slots;
        // Gives the slots back even when a failed assertion leaves the test early.
        ~Taken() {
            for (DWORD i : slots) TlsFree(i);
        }
    } taken;
    for (DWORD i = TlsAlloc(); i != TLS_OUT_OF_INDEXES; i = TlsAlloc()) taken.slots.push_back(i);
    ASSERT_FALSE(taken.slots.empty());
    Load();
    EXPECT_EQ(slot(), TLS_OUT_OF_INDEXES);
    auto twice = [](LPVOID p) -> DWORD {
        auto* self = static_cast<ComThreadTest*>(p);
        // The second call runs only if the first did not answer CO_E_NOTINITIALIZED.
        return self->ensure() != CO_E_NOTINITIALIZED && self->ensure() != CO_E_NOTINITIALIZED ? 0 : 1;
    };
    // With nowhere to remember the first initialisation, the second call initialises again, so 2
    // are left and 0 were balanced.
    EXPECT_EQ(RunToEnd(twice), (AtEnd{0, 2}));
}

TEST_F(ComThreadTest, MultithreadedApartmentRefusesAndCreatesNothing) {
    auto mta = [](LPVOID p) -> DWORD {
        CoInitializeEx(NULL, COINIT_MULTITHREADED);
        // The library asks for a single-threaded apartment, which COM refuses on a thread that is
        // already multithreaded. A refused initialisation does not count and must not be balanced.
        HRESULT hr = static_cast<ComThreadTest*>(p)->ensure();
        CoUninitialize();
        return hr == RPC_E_CHANGED_MODE ? 0 : 1;
    };
    DWORD id = 0;
    HANDLE t = CreateThread(NULL, 0, mta, this, 0, &id);
    ASSERT_EQ(WaitForSingleObject(t, kLong), WAIT_OBJECT_0);
    // The body returns only 0 or 1, so a 9 left here would show that the exit code was not read.
    DWORD code = 9;
    GetExitCodeThread(t, &code);
    CloseHandle(t);
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(atDetach(id), 1);  // only the thread's own CoUninitialize
}

TEST_F(ComThreadTest, CreatingWithoutInitialisingAnswersNotInitialized) {
    void* object = nullptr;
    GUID nothing = {0x1234, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
    // This thread has not initialised COM. The answer is the one on which the create-first path
    // decides to initialise and try again.
    EXPECT_EQ(CoCreateInstance(nothing, NULL, CLSCTX_ALL, IID_IUnknown, &object), CO_E_NOTINITIALIZED);
}

TEST_F(ComThreadTest, UnloadGivesTheSlotBack) {
    DWORD first = slot();
    FreeLibrary(module);
    module = LoadLibraryW(TEXT(QTR5_COM_TEST_MODULE));
    ASSERT_NE(module, nullptr);
    // The old pointer leads into the unloaded module, so it is fetched again. The other four are
    // not renewed and must not be called here.
    slot = reinterpret_cast<DWORD (*)()>(reinterpret_cast<void*>(GetProcAddress(module, "TestComSlot")));
    // A slot that was not freed at unload would still be taken, and the new load would get a
    // different index.
    EXPECT_EQ(slot(), first);
}

}  // namespace
