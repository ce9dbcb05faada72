// Inside the window manager of a process: its windows and classes, the
// threads' message queues and timers. Windows are local objects; the host
// gives each its handle and routes messages from other processes here (the
// receiver thread hands them to the window's thread).
#pragma once

#include "client.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qtr5um::user {

using Clock = std::chrono::steady_clock;

struct Queue;

// A sent message on its way to the window's thread. The sender waits on its
// own queue (so that it still answers messages sent to it); a message from
// another process is answered to the host instead, and a notification is
// answered to nobody.
struct SentMessage {
    MSG msg = {};
    Queue* sender = nullptr;  // null: nobody of this process waits
    uint64_t remoteId = 0;    // the host's send ID
    bool done = false;        // under sender->lock
    LRESULT result = 0;
    std::vector<uint8_t> payload;  // what lParam points into, kept until answered
};

struct Timer {
    HWND hwnd;
    UINT_PTR id;
    UINT interval;
    Clock::time_point due;
    TIMERPROC proc;
};

struct Queue {
    DWORD threadId = 0;
    std::mutex lock;
    std::condition_variable wake;  // anything arrived, or a send this thread waits for was answered
    std::deque<MSG> posted;
    std::deque<std::shared_ptr<SentMessage>> sent;
    std::vector<Timer> timers;
    bool quit = false;
    int quitCode = 0;
    int inSend = 0;  // depth of sent messages being answered on the thread
    HWND focus = nullptr;
    HWND capture = nullptr;  // the window that takes the mouse wherever it points
    HWND active = nullptr;
};

// The queue of a thread of this process (made on first use when create).
Queue* QueueOf(DWORD threadId, bool create);
Queue& OwnQueue();
MSG MakeMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// Wakes the queue's thread for a posted message.
void Post(Queue& queue, const MSG& message);
// Answers the sent messages waiting for the thread; true when any was.
bool AnswerSent(Queue& queue);

struct WindowClass {
    std::u16string name;
    WNDCLASSEXW info = {};
    ATOM atom = 0;
    unsigned windows = 0;  // under the windows lock
};

struct Window {
    HWND hwnd = nullptr;
    DWORD threadId = 0;
    std::shared_ptr<WindowClass> windowClass;
    WNDPROC proc = nullptr;
    HWND parent = nullptr;  // a child's parent
    HWND owner = nullptr;
    qtr5host::WindowKind kind = qtr5host::WindowKind::TopLevel;
    std::atomic<DWORD> style{0};  // read by other threads (visibility, enabled state)
    DWORD exStyle = 0;
    std::u16string text;
    RECT rect = {};  // window rectangle: in the parent's client coordinates for a child, else the screen's
    LONG_PTR id = 0;
    LONG_PTR userData = 0;
    HINSTANCE instance = nullptr;
    std::vector<uint8_t> extra;
    std::vector<HWND> children;  // in z order, first on top
    bool destroying = false;
    std::atomic<bool> needsPaint{false};  // any thread may invalidate
};

std::mutex& WindowsLock();
// The window of this process, or null (also for another process's window).
std::shared_ptr<Window> Find(HWND hwnd);
// Calls the window procedure on this thread: the window manager's own
// messages first (those another process uses to reach this window).
LRESULT Deliver(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// A visible window of the thread marked to paint, or null.
HWND NextToPaint(DWORD threadId);
// Removes what the queue holds for a destroyed window.
void ForgetWindow(Queue& queue, HWND hwnd);
// The nonclient frame of a window of these styles: its widths on each side.
RECT FrameOf(DWORD style, DWORD exStyle, bool child);

// Static, Button, ListBox, ComboBox and the trackbar, registered at the
// first window whose class is not found otherwise.
void RegisterSystemClasses();
// The thread's key state, as the keyboard messages it took left it.
void NoteKey(const MSG& msg);

// Messages the window manager sends itself across processes; never given
// to a window procedure.
constexpr UINT kShowWindowRequest = 0x03F0;
constexpr UINT kVisibleQuery = 0x03F1;
constexpr UINT kIconicQuery = 0x03F2;

// Pushes from the host, on the receiver thread.
void OnWindowMessage(const wire::WindowMessage& message);
void OnDeviceChange(const wire::DeviceChange& change);

}  // namespace qtr5um::user
