// Windows and messages: classes, window procedures, queues and their filters,
// sends between threads and processes, timers, device-change notifications
// and the machine's broadcasts.
#include <windows.h>

#include <dbt.h>
#include <simum/sessionevents.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "echodriver.h"
#include "hosttest.h"

namespace {

// Exercises windows and messages through the Win32 calls a program would make, with a host that
// the fixture starts for each test. Windows of one recording class share a procedure that logs
// what it receives into the fixture's Seen, reached through gSeen, and answers a few private
// messages; a test acts and then compares the log. Other threads own windows through WindowThread,
// and other processes run the child scenarios, which set a named event once their window can be
// found. Such a loop runs until kQuit reaches it or its process is killed, so that must come
// before a join or a wait.
constexpr DWORD kLong = 30000;       // generous: the tests never depend on speed
constexpr UINT kAsk = WM_APP + 1;    // answered with wParam * 2
constexpr UINT kQuit = WM_APP + 2;   // the window's thread ends its loop
constexpr UINT kRelay = WM_APP + 3;  // sends kAsk with lParam to the window in wParam, answers its answer + 1

// The process id keeps titles and event names of parallel runs apart: "served" in process 1234
// gives "served-1234". Each byte becomes one UTF-16 unit, which holds for ASCII names only.
std::u16string Unique(const char* base) {
    std::string s = std::string(base) + "-" + std::to_string(getpid());
    return std::u16string(s.begin(), s.end());
}

// What a window procedure saw, in order.
struct Seen {
    struct Entry {
        HWND hwnd;
        UINT message;
        WPARAM wParam;
    };
    // Window procedures on several threads add entries while the test's thread reads them, so each
    // method takes the lock.
    std::mutex lock;
    std::vector<Entry> entries;
    void Add(HWND hwnd, UINT message, WPARAM wParam) {
        std::lock_guard<std::mutex> g(lock);
        entries.push_back({hwnd, message, wParam});
    }
    void Clear() {
        std::lock_guard<std::mutex> g(lock);
        entries.clear();
    }
    // Answers a copy, so the caller compares without holding the lock. It carries the message
    // numbers without their windows; Params is the one to ask when the window matters.
    std::vector<UINT> Messages() {
        std::lock_guard<std::mutex> g(lock);
        std::vector<UINT> messages;
        for (auto& e : entries) messages.push_back(e.message);
        return messages;
    }
    // The wParams of one message as one window saw it.
    std::vector<WPARAM> Params(HWND hwnd, UINT message) {
        std::lock_guard<std::mutex> g(lock);
        std::vector<WPARAM> params;
        for (auto& e : entries)
            if (e.message == message && (!hwnd || e.hwnd == hwnd)) params.push_back(e.wParam);
        return params;
    }
};
// Points at the running fixture's log and is null outside a test, when RecordingProc records
// nothing. Threads that run the procedure have to end before the fixture does.
Seen* gSeen = nullptr;

LRESULT CALLBACK RecordingProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    // Text messages stay out of the log, so reading or setting a title adds nothing to an ordered
    // comparison.
    if (gSeen && message != WM_GETTEXT && message != WM_GETTEXTLENGTH && message != WM_SETTEXT)
        gSeen->Add(hwnd, message, wParam);
    switch (message) {
    case WM_CREATE: {
        // lpCreateParams is the last argument of CreateWindowExW, so a caller asks for a refusal
        // by passing -1 there. MakeWindow passes null and gets 0, which lets the creation go on.
        auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
        return create->lpCreateParams == reinterpret_cast<LPVOID>(-1) ? -1 : 0;
    }
    case kAsk:
        return static_cast<LRESULT>(wParam * 2);
    case kQuit:
        // PostQuitMessage ends the loop of the calling thread, which is why others post kQuit to
        // the window instead of calling it themselves. The 7 travels as WM_QUIT's wParam, becomes
        // Pump's answer and, in a child process, what Wait returns.
        PostQuitMessage(7);
        return 0;
    case kRelay:
        // Sends from inside a send: the thread that asked may own the target window and must
        // answer while it still waits. With lParam 4 the inner answer is 4 * 2 = 8, and the relay
        // answers 9.
        return SendMessageW(reinterpret_cast<HWND>(wParam), kAsk, static_cast<WPARAM>(lParam), 0) + 1;
    case WM_QUERYENDSESSION:
        return GetWindowLongPtrW(hwnd, GWLP_USERDATA) ? FALSE : TRUE;  // user data 1: refuses
    default:
        return DefWindowProcW(hwnd, message, wParam, lParam);
    }
}

// Registers the class at first use. Window threads can get here at the same time, and a second
// registration of the name would fail, so call_once makes one of them do it and the others wait.
const char16_t* RecordingClass() {
    static std::once_flag once;
    std::call_once(once, [] {
        WNDCLASSEXW wc = {};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = RecordingProc;
        wc.cbWndExtra = 16;
        wc.lpszClassName = u"qtr5TestRecording";
        RegisterClassExW(&wc);
    });
    return u"qtr5TestRecording";
}

// The calling thread owns the new window, so that thread has to run the loop that delivers its
// messages. The default style lacks WS_VISIBLE: windows start hidden until ShowWindow.
HWND MakeWindow(const char16_t* title, HWND parent = nullptr, DWORD style = WS_OVERLAPPEDWINDOW) {
    return CreateWindowExW(0, RecordingClass(), title, style, CW_USEDEFAULT, CW_USEDEFAULT, 0, 0, parent, nullptr,
                           GetModuleHandleW(nullptr), nullptr);
}

// Runs the message loop on the calling thread until WM_QUIT; answers its code.
int Pump() {
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    // GetMessageW answers 0 for WM_QUIT but still fills msg, so wParam holds the code given to
    // PostQuitMessage.
    return static_cast<int>(msg.wParam);
}

// A thread with a window and its message loop.
class WindowThread {
public:
    // Returns once the thread has signalled that the window exists, so window() can be used right
    // after construction. The user data is set before that signal, so a session query finds the
    // wanted answer in place.
    explicit WindowThread(const char16_t* title, LONG_PTR userData = 0) {
        HANDLE made = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        // Started in the constructor's body, not in an initialiser: window_ is declared after
        // thread_ and must have its null before the thread stores the handle. The window is
        // created inside the thread because messages go to the creating thread.
        thread_ = std::thread([this, title, userData, made] {
            window_ = MakeWindow(title);
            SetWindowLongPtrW(window_, GWLP_USERDATA, userData);
            SetEvent(made);
            Pump();
            // Only the thread that created a window can destroy it, so this happens here after the
            // loop and not in the destructor.
            DestroyWindow(window_);
        });
        WaitForSingleObject(made, kLong);
        CloseHandle(made);
    }
    ~WindowThread() {
        // Without this post the loop would never end and the join would block. The post returns at
        // once; the join then waits until the window is destroyed.
        PostMessageW(window_, kQuit, 0, 0);
        thread_.join();
    }
    HWND window() const { return window_; }

private:
    std::thread thread_;
    HWND window_ = nullptr;
};

class WindowTest : public ::testing::Test {
protected:
    WindowTest() {
        // Static, so the configuration is built once, while each test still gets a host of its own
        // from it.
        static qtr5host::HostConfig config = [] {
            qtr5host::HostConfig c;
            c.drivers.push_back({"qtr5echo", echo::DriverEntry});
            return c;
        }();
        host = std::make_unique<qtr5test::TestHost>(config);
        gSeen = &seen;
    }
    // Cleared before the members go. seen is declared after host and so is destroyed first; a
    // procedure that ran while the host shuts down would otherwise write to a dead log.
    ~WindowTest() override { gSeen = nullptr; }
    std::unique_ptr<qtr5test::TestHost> host;
    Seen seen;
};

TEST_F(WindowTest, ClassesAreRegisteredOnceAndStayWhileTheyHaveWindows) {
    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = DefWindowProcW;
    wc.lpszClassName = u"qtr5TestOnce";
    ASSERT_NE(RegisterClassExW(&wc), 0);
    EXPECT_EQ(RegisterClassExW(&wc), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_ALREADY_EXISTS));
    // The differently cased name must find the same class. The window also keeps that class in
    // use, which makes the next unregistration fail until DestroyWindow.
    HWND w = CreateWindowExW(0, u"QTR5TESTONCE", u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(w, nullptr);  // class names ignore case
    EXPECT_FALSE(UnregisterClassW(u"qtr5TestOnce", nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_HAS_WINDOWS));
    EXPECT_TRUE(DestroyWindow(w));
    EXPECT_TRUE(UnregisterClassW(u"qtr5TestOnce", nullptr));
    EXPECT_EQ(CreateWindowExW(0, u"qtr5TestOnce", u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CANNOT_FIND_WND_CLASS));
}

TEST_F(WindowTest, CreationAndDestructionReachTheProcedureInOrder) {
    HWND parent = MakeWindow(u"parent");
    ASSERT_NE(parent, nullptr);
    HWND child = MakeWindow(u"child", parent, WS_CHILD | WS_VISIBLE);
    ASSERT_NE(child, nullptr);
    EXPECT_TRUE(IsChild(parent, child));
    EXPECT_FALSE(IsWindowVisible(child));  // its parent is hidden
    ShowWindow(parent, SW_SHOWNORMAL);
    EXPECT_TRUE(IsWindowVisible(child));
    // Left in the queue on purpose: destroying the window has to discard it, which the later peek
    // checks.
    PostMessageW(child, WM_APP, 0, 0);
    // Drops the messages of creation and showing, so that the log holds the destruction alone.
    seen.Clear();
    EXPECT_TRUE(DestroyWindow(parent));
    // The parent hears WM_DESTROY first, the child's WM_NCDESTROY comes before its parent's.
    EXPECT_EQ(seen.Messages(), (std::vector<UINT>{WM_DESTROY, WM_DESTROY, WM_NCDESTROY, WM_NCDESTROY}));
    EXPECT_FALSE(IsWindow(parent));
    EXPECT_FALSE(IsWindow(child));
    MSG msg;
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));  // the child's message went with it
    // WM_CREATE answering -1 refuses the window.
    HWND refused = CreateWindowExW(0, RecordingClass(), u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr,
                                   reinterpret_cast<LPVOID>(-1));
    EXPECT_EQ(refused, nullptr);
    // A WS_CHILD window needs a parent, so this creation has to fail.
    EXPECT_EQ(MakeWindow(u"orphan", nullptr, WS_CHILD), nullptr);
}

TEST_F(WindowTest, PeekAndGetTakeWhatTheFilterNames) {
    // All three windows belong to the test's thread and share its one queue, so the filter alone
    // decides what a peek takes.
    HWND dialog = MakeWindow(u"dialog");
    HWND control = MakeWindow(u"control", dialog, WS_CHILD);
    HWND other = MakeWindow(u"other");
    struct Case {
        const char* what;
        HWND filter;
        UINT first, last;
        std::vector<UINT> expected;  // the messages taken, in order
    };
    // Posted in this order to each case's fresh queue.
    const std::vector<std::pair<HWND, UINT>> posted = {
        {dialog, WM_KEYDOWN}, {control, WM_LBUTTONDOWN}, {other, WM_MOUSEMOVE}, {nullptr, WM_APP}, {control, WM_CHAR}};
    // A range of 0, 0 means no message filter. A window filter covers children too: the dialog's
    // takes the control's WM_LBUTTONDOWN but not the other window's WM_MOUSEMOVE. HWND -1 takes
    // messages posted to no window. In the last case first is greater than last, and everything
    // but the two keyboard messages is expected.
    const Case cases[] = {
        {"everything", nullptr, 0, 0, {WM_KEYDOWN, WM_LBUTTONDOWN, WM_MOUSEMOVE, WM_APP, WM_CHAR}},
        {"keyboard range", nullptr, WM_KEYFIRST, WM_KEYLAST, {WM_KEYDOWN, WM_CHAR}},
        {"mouse range of the dialog and its children", dialog, WM_MOUSEFIRST, WM_MOUSELAST, {WM_LBUTTONDOWN}},
        {"one window", other, 0, 0, {WM_MOUSEMOVE}},
        {"thread messages only", reinterpret_cast<HWND>(-1), 0, 0, {WM_APP}},
        {"outside a reversed range", nullptr, WM_KEYLAST + 1, WM_KEYFIRST - 1, {WM_LBUTTONDOWN, WM_MOUSEMOVE, WM_APP}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (auto& [hwnd, message] : posted) ASSERT_TRUE(PostMessageW(hwnd, message, 0, 0));
        std::vector<UINT> taken;
        MSG msg;
        while (PeekMessageW(&msg, c.filter, c.first, c.last, PM_REMOVE)) taken.push_back(msg.message);
        EXPECT_EQ(taken, c.expected);
        // Empties what the filter left behind, so the next case starts with a fresh queue.
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        }
    }
    // PM_NOREMOVE leaves it; GetMessage then takes it; WM_QUIT ends GetMessage.
    PostMessageW(other, WM_APP, 5, 0);
    MSG msg;
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE));
    EXPECT_GT(GetMessageW(&msg, nullptr, 0, 0), 0);
    EXPECT_EQ(msg.wParam, 5u);
    PostQuitMessage(3);
    EXPECT_EQ(GetMessageW(&msg, nullptr, 0, 0), FALSE);
    EXPECT_EQ(msg.wParam, 3u);
    DestroyWindow(dialog);
    DestroyWindow(other);
}

TEST_F(WindowTest, SendToAnotherThreadIsAnsweredByItsLoopAndTheSenderStillAnswers) {
    WindowThread worker(u"worker");
    HWND mine = MakeWindow(u"mine");
    EXPECT_EQ(SendMessageW(worker.window(), kAsk, 21, 0), 42);
    DWORD process = 0;
    EXPECT_NE(GetWindowThreadProcessId(worker.window(), &process), GetCurrentThreadId());
    EXPECT_EQ(process, GetCurrentProcessId());
    // The worker sends back to this thread while this thread waits for it:
    // the waiting sender answers, so neither blocks.
    EXPECT_EQ(SendMessageW(worker.window(), kRelay, reinterpret_cast<WPARAM>(mine), 4), 9);
    DestroyWindow(mine);
}

TEST_F(WindowTest, TimersComeUntilKilled) {
    HWND w = MakeWindow(u"timed");
    // The timer is named by the caller's id, 9, which comes back in wParam and is what KillTimer
    // takes; the return value here only reports success.
    ASSERT_EQ(SetTimer(w, 9, 10, nullptr), 1u);
    MSG msg;
    ASSERT_GT(GetMessageW(&msg, nullptr, WM_TIMER, WM_TIMER), 0);
    EXPECT_EQ(msg.hwnd, w);
    EXPECT_EQ(msg.wParam, 9u);
    EXPECT_TRUE(KillTimer(w, 9));
    EXPECT_FALSE(KillTimer(w, 9));
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, WM_TIMER, WM_TIMER, PM_REMOVE));
    // A thread timer runs its procedure through DispatchMessage.
    static std::atomic<int> calls{0};
    // Without a window the id argument is not used; the system picks one, and the returned id is
    // needed to kill the timer. The lambda has no captures, as it must convert to a plain function
    // pointer, so its counter is static.
    UINT_PTR id = SetTimer(nullptr, 0, 10, [](HWND, UINT, UINT_PTR, DWORD) { ++calls; });
    ASSERT_NE(id, 0u);
    ASSERT_GT(GetMessageW(&msg, nullptr, WM_TIMER, WM_TIMER), 0);
    // Taking the message does not run the procedure; the count rises only in this dispatch.
    DispatchMessageW(&msg);
    EXPECT_EQ(calls.load(), 1);
    EXPECT_TRUE(KillTimer(nullptr, id));
    // A window of another thread cannot be given a timer from here.
    WindowThread worker(u"worker");
    EXPECT_EQ(SetTimer(worker.window(), 1, 10, nullptr), 0u);
    DestroyWindow(w);
}

// A second process's window: it answers kAsk, counts WM_APP posts in its
// title ("posted N"), and ends its loop at kQuit.
QTR5_CHILD_SCENARIO(ServeWindow) {
    std::u16string title(arg.begin(), arg.end());
    HWND w = MakeWindow(title.c_str());
    if (!w) return 2;
    // Opened, not created: the parent makes the event before it starts this process. Both sides
    // build the name from the title passed as arg.
    HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, (title + u"-ready").c_str());
    if (!ready) return 3;
    // Set only after the window exists, so the parent's search by title cannot come too early.
    SetEvent(ready);
    MSG msg;
    int posts = 0;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        // Posts can be counted in the loop because GetMessageW returns them. A sent message such
        // as kAsk goes straight to the window procedure and is never seen here.
        if (msg.message == WM_APP) {
            std::string count = "posted " + std::to_string(++posts);
            SetWindowTextW(w, std::u16string(count.begin(), count.end()).c_str());
        }
        DispatchMessageW(&msg);
    }
    DestroyWindow(w);
    return static_cast<int>(msg.wParam);
}

TEST_F(WindowTest, AnotherProcessFindsTheWindowAndPostsSendsShowsAndBringsItForward) {
    std::u16string title = Unique("served");
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, (title + u"-ready").c_str());
    qtr5test::Child child("ServeWindow", std::string(title.begin(), title.end()));
    ASSERT_EQ(WaitForSingleObject(ready, kLong), WAIT_OBJECT_0);
    HWND w = FindWindowW(nullptr, title.c_str());
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(FindWindowW(u"QTR5TESTRECORDING", title.c_str()), w);
    EXPECT_EQ(FindWindowW(u"qtr5NoSuchClass", title.c_str()), nullptr);
    DWORD process = 0;
    GetWindowThreadProcessId(w, &process);
    EXPECT_NE(process, GetCurrentProcessId());
    EXPECT_EQ(SendMessageW(w, kAsk, 50, 0), 100);
    ASSERT_TRUE(PostMessageW(w, WM_APP, 0, 0));
    // The post returns before the child has handled it, so the new title is polled for.
    EXPECT_TRUE(qtr5test::Eventually([&] { return FindWindowW(nullptr, u"posted 1") == w; }));
    EXPECT_FALSE(IsWindowVisible(w));
    // ShowWindow answers whether the window was visible before, so FALSE is the right answer for a
    // hidden window and no failure.
    EXPECT_FALSE(ShowWindow(w, SW_SHOWNORMAL));
    EXPECT_TRUE(IsWindowVisible(w));
    EXPECT_TRUE(SetForegroundWindow(w));
    EXPECT_EQ(GetForegroundWindow(), w);
    PostMessageW(w, kQuit, 0, 0);
    EXPECT_EQ(child.Wait(), 7);
    // Its windows went with it.
    EXPECT_FALSE(IsWindow(w));
    EXPECT_EQ(FindWindowW(nullptr, u"posted 1"), nullptr);
    EXPECT_FALSE(PostMessageW(w, WM_APP, 0, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
    EXPECT_EQ(GetForegroundWindow(), nullptr);
    CloseHandle(ready);
}

// Its window procedure never returns from kAsk: the process is killed with
// the send in its hands, and the sender gets its answer from the host.
std::u16string gStuckTitle;

LRESULT CALLBACK StuckProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    // Creation and everything else take the default path, so the window comes up normally and only
    // kAsk blocks.
    if (message != kAsk) return DefWindowProcW(hwnd, message, wParam, lParam);
    HANDLE asked = OpenEventW(EVENT_MODIFY_STATE, FALSE, (gStuckTitle + u"-asked").c_str());
    // Tells the parent that the send is now inside this procedure.
    SetEvent(asked);
    HANDLE forever = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    WaitForSingleObject(forever, INFINITE);
    return 1;
}

QTR5_CHILD_SCENARIO(StuckWindow) {
    std::u16string title(arg.begin(), arg.end());
    // Stored before the window exists, since StuckProc builds its event name from it when kAsk
    // arrives.
    gStuckTitle = title;
    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = StuckProc;
    wc.lpszClassName = u"qtr5TestStuck";
    RegisterClassExW(&wc);
    HWND w = CreateWindowExW(0, u"qtr5TestStuck", title.c_str(), 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, (title + u"-ready").c_str());
    if (!w || !ready) return 2;
    SetEvent(ready);
    // Sends from other threads are delivered while this thread waits in GetMessageW, so the loop
    // is needed though nothing is posted.
    return Pump();
}

TEST_F(WindowTest, SendsEndAtTheirTimeOutAndWhenTheProcessDies) {
    std::u16string title = Unique("stuck");
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, (title + u"-ready").c_str());
    HANDLE asked = CreateEventW(nullptr, TRUE, FALSE, (title + u"-asked").c_str());
    qtr5test::Child child("StuckWindow", std::string(title.begin(), title.end()));
    ASSERT_EQ(WaitForSingleObject(ready, kLong), WAIT_OBJECT_0);
    HWND w = FindWindowW(nullptr, title.c_str());
    ASSERT_NE(w, nullptr);
    LRESULT result = 1;
    // Runs on its own thread because the call blocks until it is answered, and the test still has
    // to kill the process.
    std::thread send([&] { result = SendMessageW(w, kAsk, 1, 0); });
    // Makes sure the first send is in progress, so that the kill interrupts a send already being
    // handled.
    ASSERT_EQ(WaitForSingleObject(asked, kLong), WAIT_OBJECT_0);
    DWORD_PTR timedOut = 1;
    // The child's thread is held by the first send and never looks at its queue again, so this one
    // runs out its 100 ms.
    EXPECT_FALSE(SendMessageTimeoutW(w, kAsk, 1, 0, SMTO_NORMAL, 100, &timedOut));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
    child.Kill();
    send.join();  // answered when the process ended, though the send had no time-out
    // result began as 1, so 0 shows that the send stored an answer. The join comes first, as the
    // other thread writes it.
    EXPECT_EQ(result, 0);
    CloseHandle(asked);
    CloseHandle(ready);
}

TEST_F(WindowTest, TheMachineBroadcastsToEveryTopLevelWindowButMessageOnlyOnes) {
    std::u16string title = Unique("broadcast");
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, (title + u"-ready").c_str());
    qtr5test::Child child("ServeWindow", std::string(title.begin(), title.end()));
    ASSERT_EQ(WaitForSingleObject(ready, kLong), WAIT_OBJECT_0);
    HWND remote = FindWindowW(nullptr, title.c_str());
    // The broadcast targets live on other threads or in the child, whose loops can answer while
    // the test's thread is blocked in the call.
    WindowThread agrees(u"agrees");
    // User data 1 makes the recording procedure answer FALSE to WM_QUERYENDSESSION, which decides
    // the session query further down.
    WindowThread refuses(u"refuses", 1);
    HANDLE made = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HWND messageOnly = nullptr;
    std::thread messageThread([&] {
        messageOnly = CreateWindowExW(0, RecordingClass(), u"message only", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                      nullptr, nullptr);
        SetEvent(made);
        Pump();
        DestroyWindow(messageOnly);
    });
    WaitForSingleObject(made, kLong);
    // An ordinary search passes over message-only windows; they are found only under HWND_MESSAGE.
    EXPECT_EQ(FindWindowW(nullptr, u"message only"), nullptr);
    EXPECT_EQ(FindWindowExW(HWND_MESSAGE, nullptr, nullptr, u"message only"), messageOnly);

    seen.Clear();
    std::vector<simum::BroadcastAnswer> answers;
    ASSERT_TRUE(simum::BroadcastToTopLevelWindows(WM_POWERBROADCAST, PBT_APMSUSPEND, 0, kLong, &answers));
    std::vector<HWND> reached;
    for (auto& a : answers) {
        EXPECT_TRUE(a.answered);
        reached.push_back(a.window);
    }
    // The order of the answers is not part of the test, so both lists are sorted before they are
    // compared.
    std::sort(reached.begin(), reached.end());
    std::vector<HWND> expected = {remote, agrees.window(), refuses.window()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(reached, expected);
    // This process's two windows saw it (the child's are not counted here).
    EXPECT_EQ(seen.Params(nullptr, WM_POWERBROADCAST), (std::vector<WPARAM>{PBT_APMSUSPEND, PBT_APMSUSPEND}));
    EXPECT_TRUE(simum::ResumeMachine());

    // Starts as true, so a false afterwards comes from the query.
    bool agreed = true;
    ASSERT_TRUE(simum::QueryEndSession(&agreed));
    EXPECT_FALSE(agreed);  // one window refused
    EXPECT_TRUE(simum::EndSession(false));
    PostMessageW(messageOnly, kQuit, 0, 0);
    messageThread.join();
    PostMessageW(remote, kQuit, 0, 0);
    EXPECT_EQ(child.Wait(), 7);
    CloseHandle(made);
    CloseHandle(ready);
}

TEST_F(WindowTest, DeviceChangesReachRegisteredWindowsUntilUnregistered) {
    const GUID echoClass = ECHO_INTERFACE_GUID_INIT;
    DEV_BROADCAST_DEVICEINTERFACE_W filter = {};
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = echoClass;
    DEV_BROADCAST_DEVICEINTERFACE_W strangerFilter = filter;
    // One flipped bit makes a different interface class: the registration is valid, but the echo
    // device's changes do not match it.
    strangerFilter.dbcc_classguid.Data1 ^= 1;
    HWND w = MakeWindow(u"devices");
    HWND witness = MakeWindow(u"witness");
    HWND stranger = MakeWindow(u"stranger");
    HDEVNOTIFY notify = RegisterDeviceNotificationW(w, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    HDEVNOTIFY witnessNotify = RegisterDeviceNotificationW(witness, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    HDEVNOTIFY strangerNotify = RegisterDeviceNotificationW(stranger, &strangerFilter, DEVICE_NOTIFY_WINDOW_HANDLE);
    ASSERT_TRUE(notify && witnessNotify && strangerNotify);

    // Sent messages are answered at the thread's next look at its queue.
    auto awaitWitness = [&](size_t count) {
        MSG msg;
        for (;;) {
            // The peek matters even when it returns no message, because pending sends are
            // delivered inside it. The log is checked before WaitMessage, which would otherwise
            // sleep although the awaited notices had already come.
            PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE);
            if (seen.Params(witness, WM_DEVICECHANGE).size() >= count) return;
            WaitMessage();
        }
    };
    seen.Clear();
    ASSERT_EQ(echo::SetInterfaceEnabled(false), 0);
    ASSERT_EQ(echo::SetInterfaceEnabled(true), 0);
    // Disabling and enabling give one removal and one arrival, hence two entries.
    awaitWitness(2);
    const std::vector<WPARAM> goneAndBack = {DBT_DEVICEREMOVECOMPLETE, DBT_DEVICEARRIVAL};
    EXPECT_EQ(seen.Params(w, WM_DEVICECHANGE), goneAndBack);
    EXPECT_EQ(seen.Params(witness, WM_DEVICECHANGE), goneAndBack);
    EXPECT_TRUE(seen.Params(stranger, WM_DEVICECHANGE).empty());

    // Each push reaches every registered window at once: once the witness has
    // both, an unregistered window would have had them too.
    EXPECT_TRUE(UnregisterDeviceNotification(notify));
    // The handle ended with the first call, so a second one has to fail.
    EXPECT_FALSE(UnregisterDeviceNotification(notify));
    seen.Clear();
    ASSERT_EQ(echo::SetInterfaceEnabled(false), 0);
    ASSERT_EQ(echo::SetInterfaceEnabled(true), 0);
    awaitWitness(2);
    EXPECT_TRUE(seen.Params(w, WM_DEVICECHANGE).empty());

    EXPECT_TRUE(UnregisterDeviceNotification(witnessNotify));
    EXPECT_TRUE(UnregisterDeviceNotification(strangerNotify));
    EXPECT_EQ(RegisterDeviceNotificationW(nullptr, &filter, DEVICE_NOTIFY_WINDOW_HANDLE), nullptr);
    for (HWND h : {w, witness, stranger}) DestroyWindow(h);
}

}  // namespace
