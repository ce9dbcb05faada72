// Thread message queues: posted and sent messages within the process and,
// through the host, between processes; GetMessage/PeekMessage with their
// filters, DispatchMessage, timers.
#include "user_private.h"
#include "x11display.h"

#include <algorithm>

using namespace qtr5um;
using namespace qtr5um::user;

namespace qtr5um::user {

namespace {

// Guards only the map from thread ID to queue. What is inside a queue is guarded by its own lock,
// and QueueOf releases this one before it returns.
std::mutex& QueuesLock() {
    static std::mutex m;
    return m;
}
// Queues live as long as the process: a thread ID is not reused while the
// process may still post to it, and an ended thread's queue is only memory.
std::map<DWORD, Queue*>& Queues() {
    static auto* m = new std::map<DWORD, Queue*>;
    return *m;
}

}  // namespace

// The returned pointer may be used after the lock is released, as queues are never deleted. With
// create false, a thread that has no queue yet gives null, which posting functions report as an
// error.
Queue* QueueOf(DWORD threadId, bool create) {
    std::lock_guard<std::mutex> g(QueuesLock());
    auto it = Queues().find(threadId);
    if (it != Queues().end()) return it->second;
    if (!create) return nullptr;
    Queue* queue = new Queue;
    queue->threadId = threadId;
    Queues()[threadId] = queue;
    return queue;
}

// Creates the calling thread's queue on first use. Until a thread has come through here,
// PostThreadMessageW to it fails.
Queue& OwnQueue() { return *QueueOf(GetCurrentThreadId(), true); }

MSG MakeMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    MSG msg = {};
    msg.hwnd = hwnd;
    msg.message = message;
    msg.wParam = wParam;
    msg.lParam = lParam;
    msg.time = GetTickCount();
    return msg;
}

void Post(Queue& queue, const MSG& message) {
    std::lock_guard<std::mutex> g(queue.lock);
    queue.posted.push_back(message);
    queue.wake.notify_all();
}

namespace {

// Hands a result back to whoever waits: the host for a message with a remoteId, a thread of this
// process for one with a sender. A message from SendNotifyMessageW has neither, so its result is
// dropped.
void Complete(SentMessage& sent, LRESULT result) {
    if (sent.remoteId) {
        wire::Nothing nothing;
        DWORD error = 0;
        Call(wire::WindowReply{sent.remoteId, static_cast<uint64_t>(result)}, &nothing, &error);
    }
    if (!sent.sender) return;
    // SendToThread sleeps on its own queue, not the target's, so the result is stored under the
    // sender's lock and the sender's wake is signalled. Otherwise its check of done could miss the
    // change.
    std::lock_guard<std::mutex> g(sent.sender->lock);
    sent.result = result;
    sent.done = true;
    sent.sender->wake.notify_all();
}

}  // namespace

// Runs every sent message waiting for this thread and answers each one. The caller must not hold
// queue.lock, which is taken here and is not recursive.
bool AnswerSent(Queue& queue) {
    bool any = false;
    for (;;) {
        std::shared_ptr<SentMessage> sent;
        {
            std::lock_guard<std::mutex> g(queue.lock);
            if (queue.sent.empty()) break;
            sent = queue.sent.front();
            // Taken off before delivery, because the window procedure may send or peek and so come
            // back into this function; the nested call then goes on with the next message instead
            // of repeating this one.
            queue.sent.pop_front();
            // A count rather than a flag, since deliveries can nest: InSendMessage has to stay
            // true for the outer one after the inner one ends.
            ++queue.inSend;
        }
        // Runs without the lock, so other threads can post meanwhile and the window procedure can
        // use the queue functions itself.
        LRESULT result = Deliver(sent->msg.hwnd, sent->msg.message, sent->msg.wParam, sent->msg.lParam);
        {
            std::lock_guard<std::mutex> g(queue.lock);
            --queue.inSend;
        }
        Complete(*sent, result);
        any = true;
    }
    return any;
}

// Drops the posted messages and timers of one window. Sent messages stay in the queue, so that
// AnswerSent still completes them and their senders do not wait for nothing.
void ForgetWindow(Queue& queue, HWND hwnd) {
    std::lock_guard<std::mutex> g(queue.lock);
    auto& posted = queue.posted;
    posted.erase(std::remove_if(posted.begin(), posted.end(), [hwnd](const MSG& m) { return m.hwnd == hwnd; }),
                 posted.end());
    auto& timers = queue.timers;
    timers.erase(std::remove_if(timers.begin(), timers.end(), [hwnd](const Timer& t) { return t.hwnd == hwnd; }),
                 timers.end());
}

// Takes a message that came through the host for a window of this process. A sendId of 0 means it
// was posted; any other value means a sender elsewhere waits for a WindowReply with that ID.
void OnWindowMessage(const wire::WindowMessage& message) {
    HWND hwnd = reinterpret_cast<HWND>(static_cast<ULONG_PTR>(message.window));
    auto window = Find(hwnd);
    Queue* queue = window ? QueueOf(window->threadId, false) : nullptr;
    if (!queue) {
        // The window went before its message came: a sender gets 0.
        if (message.sendId) {
            wire::Nothing nothing;
            DWORD error = 0;
            Call(wire::WindowReply{message.sendId, 0}, &nothing, &error);
        }
        return;
    }
    MSG msg =
        MakeMessage(hwnd, message.message, static_cast<WPARAM>(message.wParam), static_cast<LPARAM>(message.lParam));
    if (!message.sendId) {
        Post(*queue, msg);
        return;
    }
    auto sent = std::make_shared<SentMessage>();
    sent->msg = msg;
    // Makes Complete reply through the host once the window's thread has handled the message; no
    // local sender is set.
    sent->remoteId = message.sendId;
    std::lock_guard<std::mutex> g(queue->lock);
    queue->sent.push_back(sent);
    queue->wake.notify_all();
}

namespace {
// One state per thread, changed only as that thread takes key messages, so GetKeyState matches the
// input it has processed so far and not the keyboard at this moment.
thread_local SHORT tKeys[256];
}  // namespace

void NoteKey(const MSG& msg) {
    if (msg.message != WM_KEYDOWN && msg.message != WM_KEYUP && msg.message != WM_SYSKEYDOWN &&
        msg.message != WM_SYSKEYUP)
        return;
    bool down = msg.message == WM_KEYDOWN || msg.message == WM_SYSKEYDOWN;
    // The high bit means down, which makes the SHORT negative, so callers may test for < 0.
    tKeys[msg.wParam & 0xFF] = down ? static_cast<SHORT>(0x8000) : 0;
}

}  // namespace qtr5um::user

SHORT WINAPI GetKeyState(int nVirtKey) { return qtr5um::user::tKeys[nVirtKey & 0xFF]; }

namespace {

uint64_t WireFromHwnd(HWND hwnd) { return static_cast<uint64_t>(reinterpret_cast<ULONG_PTR>(hwnd)); }

// As Windows filters: both bounds zero take every message; a reversed range
// takes what lies outside it.
bool InRange(UINT message, UINT first, UINT last) {
    if (first == 0 && last == 0) return true;
    if (first <= last) return message >= first && message <= last;
    return message >= first || message <= last;
}

// Null takes messages for any window and for the thread, -1 only thread messages without a window,
// and a real handle that window and its children.
bool ForWindow(HWND wanted, HWND hwnd) {
    if (!wanted) return true;
    if (wanted == reinterpret_cast<HWND>(-1)) return hwnd == nullptr;
    return hwnd == wanted || IsChild(wanted, hwnd);
}

// One look at the queue: sent messages are answered first, then a posted
// message, the quit flag, a window to paint and a due timer, in that order.
// Answers true with *msg when one was found (and taken when remove).
bool LookOnce(Queue& queue, LPMSG msg, HWND hwnd, UINT first, UINT last, bool remove, Clock::time_point* nextDue) {
    // Comes before the lock is taken, since AnswerSent locks the queue itself and runs window
    // procedures.
    AnswerSent(queue);
    std::unique_lock<std::mutex> g(queue.lock);
    for (auto it = queue.posted.begin(); it != queue.posted.end(); ++it) {
        if (!InRange(it->message, first, last) || !ForWindow(hwnd, it->hwnd)) continue;
        *msg = *it;
        if (remove) {
            queue.posted.erase(it);
            // Noted only on removal: a peek that leaves the message in place must not change the
            // key state, or the key would count before it is processed.
            NoteKey(*msg);
        }
        return true;
    }
    // The quit flag is looked at after the posted messages, so those already queued when
    // PostQuitMessage was called are still delivered first. A window filter hides it.
    if (queue.quit && InRange(WM_QUIT, first, last) && !hwnd) {
        *msg = {};
        msg->message = WM_QUIT;
        msg->wParam = static_cast<WPARAM>(queue.quitCode);
        msg->time = GetTickCount();
        // Cleared when taken, so each PostQuitMessage ends one loop; a peek without removal finds
        // it again.
        if (remove) queue.quit = false;
        return true;
    }
    if (InRange(WM_PAINT, first, last)) {
        // The queue is unlocked during the search for a window to paint. A message posted in that
        // gap is not lost: the next look finds it, and AwaitQueue does not sleep while one is
        // queued.
        g.unlock();
        HWND dirty = NextToPaint(queue.threadId);
        g.lock();
        if (dirty && ForWindow(hwnd, dirty)) {
            *msg = {};
            msg->hwnd = dirty;
            msg->message = WM_PAINT;
            msg->time = GetTickCount();
            // Taken means painted: a procedure that never validates is not asked forever.
            if (remove) Find(dirty)->needsPaint = false;
            return true;
        }
    }
    *nextDue = Clock::time_point::max();
    auto now = Clock::now();
    for (auto& timer : queue.timers) {
        // Timers are never put in the posted list. A WM_TIMER is made up here when one is due, so
        // a slow thread does not pile them up.
        if (!InRange(WM_TIMER, first, last) || !ForWindow(hwnd, timer.hwnd)) continue;
        if (timer.due > now) {
            *nextDue = std::min(*nextDue, timer.due);
            continue;
        }
        *msg = {};
        msg->hwnd = timer.hwnd;
        msg->message = WM_TIMER;
        msg->wParam = timer.id;
        msg->lParam = reinterpret_cast<LPARAM>(timer.proc);
        msg->time = GetTickCount();
        // Counted from now and not from the missed due time. With an interval of 100 ms, a timer
        // due at 1000 but looked at only at 1350 gives one message and is next due at 1450.
        if (remove) timer.due = now + std::chrono::milliseconds(timer.interval);
        return true;
    }
    return false;
}

// Sleeps until something may have arrived or the next timer is due; what
// the thread painted is shown first.
void AwaitQueue(Queue& queue, Clock::time_point nextDue) {
    x11::RenderIdle(queue.threadId);
    std::unique_lock<std::mutex> g(queue.lock);
    // Tested under the lock before sleeping, so something that arrived between the look and this
    // wait ends it at once.
    auto ready = [&] { return !queue.sent.empty() || !queue.posted.empty() || queue.quit; };
    if (nextDue == Clock::time_point::max())
        queue.wake.wait(g, ready);
    else
        queue.wake.wait_until(g, nextDue, ready);
}

// Null and -1 are filters that ForWindow understands. Any other handle must be a window of the
// calling thread, as a thread reads only its own queue.
bool ValidFilterWindow(HWND hwnd) {
    if (!hwnd || hwnd == reinterpret_cast<HWND>(-1)) return true;
    auto window = Find(hwnd);
    return window && window->threadId == GetCurrentThreadId();
}

// A send to a window of another thread of this process: the sender answers
// what is sent to it while it waits. False at the time-out.
bool SendToThread(Queue& target, const MSG& msg, DWORD timeoutMs, LRESULT* result) {
    // Created if the thread has none yet, because the answer arrives by waking this queue.
    Queue& own = OwnQueue();
    // Shared with the target's queue: after a time-out this function returns while the target may
    // still be working on the message.
    auto sent = std::make_shared<SentMessage>();
    sent->msg = msg;
    sent->sender = &own;
    {
        std::lock_guard<std::mutex> g(target.lock);
        target.sent.push_back(sent);
        target.wake.notify_all();
    }
    auto deadline =
        timeoutMs == INFINITE ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Without this two threads sending to each other would block: if the target's procedure
        // sends back here before it answers, that message is handled now and the target can go on.
        AnswerSent(own);
        std::unique_lock<std::mutex> g(own.lock);
        // Wakes for the answer or for a new message to answer; after the latter the loop goes
        // round and waits again for the same deadline.
        auto ready = [&] { return sent->done || !own.sent.empty(); };
        if (deadline == Clock::time_point::max())
            own.wake.wait(g, ready);
        else if (!own.wake.wait_until(g, deadline, ready))
            break;
        if (sent->done) {
            *result = sent->result;
            return true;
        }
    }
    // Too late: whoever answers later answers nobody.
    std::lock_guard<std::mutex> g(own.lock);
    // The answer may have come between the end of the wait and this lock; then it still counts.
    if (sent->done) {
        *result = sent->result;
        return true;
    }
    sent->sender = nullptr;
    return false;
}

// A message to a window of another process, through the host.
bool SendToProcess(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, DWORD timeoutMs, LRESULT* result) {
    wire::WindowSend::Reply reply;
    bool ok = Invoke(wire::WindowSend{WireFromHwnd(hwnd), message, static_cast<uint64_t>(wParam),
                                      static_cast<uint64_t>(lParam), timeoutMs},
                     &reply);
    *result = static_cast<LRESULT>(reply.result);
    return ok;
}

// Chooses the way by where the window lives: unknown here goes to the host, this thread is a
// direct call, another thread goes through its queue. The result is 0 until an answer replaces it.
bool SendAny(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, DWORD timeoutMs, LRESULT* result) {
    *result = 0;
    auto window = Find(hwnd);
    if (!window) return SendToProcess(hwnd, message, wParam, lParam, timeoutMs, result);
    // A thread cannot wait for itself, so its own window procedure is called directly; the
    // time-out does not apply to that call.
    if (window->threadId == GetCurrentThreadId()) {
        *result = Deliver(hwnd, message, wParam, lParam);
        return true;
    }
    Queue* target = QueueOf(window->threadId, false);
    if (!target) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    if (SendToThread(*target, MakeMessage(hwnd, message, wParam, lParam), timeoutMs, result)) return true;
    SetLastError(ERROR_TIMEOUT);
    return false;
}

}  // namespace

BOOL WINAPI PeekMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg) {
    Queue& queue = OwnQueue();
    if (!lpMsg || !ValidFilterWindow(hWnd)) {
        SetLastError(lpMsg ? ERROR_INVALID_WINDOW_HANDLE : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // May stay unset when a message is found; a peek never sleeps, so it is not read.
    Clock::time_point nextDue;
    return LookOnce(queue, lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, (wRemoveMsg & PM_REMOVE) != 0, &nextDue);
}

BOOL WINAPI GetMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax) {
    if (!lpMsg || !ValidFilterWindow(hWnd)) {
        SetLastError(lpMsg ? ERROR_INVALID_WINDOW_HANDLE : ERROR_INVALID_PARAMETER);
        // Neither TRUE nor FALSE, so a loop that tests only for nonzero takes this error for a
        // message.
        return -1;
    }
    Queue& queue = OwnQueue();
    for (;;) {
        Clock::time_point nextDue;
        if (LookOnce(queue, lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, true, &nextDue))
            return lpMsg->message == WM_QUIT ? FALSE : TRUE;
        AwaitQueue(queue, nextDue);
    }
}

// Returns once something came: a message answered here counts.
BOOL WINAPI WaitMessage(void) {
    Queue& queue = OwnQueue();
    if (AnswerSent(queue)) return TRUE;
    auto nextDue = Clock::time_point::max();
    {
        std::lock_guard<std::mutex> g(queue.lock);
        // No filter applies here, so the earliest timer of the whole thread bounds the sleep; one
        // that is already due ends it at once.
        for (auto& timer : queue.timers) nextDue = std::min(nextDue, timer.due);
    }
    AwaitQueue(queue, nextDue);
    AnswerSent(queue);
    return TRUE;
}

DWORD WINAPI MsgWaitForMultipleObjects(DWORD nCount, const HANDLE* pHandles, BOOL fWaitAll, DWORD dwMilliseconds,
                                       DWORD) {
    // The objects live in the host and the queue here: both are looked at in
    // short turns until one is ready.
    constexpr DWORD kTurnMs = 10;
    Queue& queue = OwnQueue();
    auto deadline = Clock::now() + std::chrono::milliseconds(dwMilliseconds);
    for (;;) {
        {
            std::lock_guard<std::mutex> g(queue.lock);
            // Input is reported as the index after the last handle and checked before the handles,
            // so it wins when both are ready. The message itself stays in the queue.
            if (!queue.posted.empty() || !queue.sent.empty() || queue.quit) return WAIT_OBJECT_0 + nCount;
        }
        // A wait of 0 only tests the handles, which keeps the thread from sleeping where a new
        // message could not wake it. With no handles there is nothing to ask.
        DWORD result = nCount ? WaitForMultipleObjects(nCount, pHandles, fWaitAll, 0) : WAIT_TIMEOUT;
        if (result != WAIT_TIMEOUT) return result;
        // Tested after both looks, so a time-out of 0 still checks the queue and the handles once.
        if (dwMilliseconds != INFINITE && Clock::now() >= deadline) return WAIT_TIMEOUT;
        std::unique_lock<std::mutex> g(queue.lock);
        // Notification of the queue ends the turn early, so a message is seen at once, while a
        // handle may be noticed up to kTurnMs late.
        queue.wake.wait_for(g, std::chrono::milliseconds(kTurnMs));
    }
}

BOOL WINAPI PostThreadMessageW(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam) {
    Queue* queue = QueueOf(idThread, false);
    if (!queue) {
        SetLastError(ERROR_INVALID_THREAD_ID);
        return FALSE;
    }
    Post(*queue, MakeMessage(nullptr, Msg, wParam, lParam));
    return TRUE;
}

BOOL WINAPI PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    if (!hWnd) return PostThreadMessageW(GetCurrentThreadId(), Msg, wParam, lParam);
    if (hWnd == HWND_BROADCAST) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    auto window = Find(hWnd);
    // A handle not known in this process may belong to another one, so the host is asked to pass
    // the message on.
    if (!window) {
        return Invoke(wire::WindowPost{WireFromHwnd(hWnd), Msg, static_cast<uint64_t>(wParam),
                                       static_cast<uint64_t>(lParam)})
                   ? TRUE
                   : FALSE;
    }
    Queue* queue = QueueOf(window->threadId, false);
    if (!queue) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    Post(*queue, MakeMessage(hWnd, Msg, wParam, lParam));
    return TRUE;
}

LRESULT WINAPI SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    LRESULT result = 0;
    // The outcome is not reported: a send that fails returns 0, just like a procedure that
    // answered 0.
    SendAny(hWnd, Msg, wParam, lParam, INFINITE, &result);
    return result;
}

LRESULT WINAPI SendMessageTimeoutW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam, UINT, UINT uTimeout,
                                   PDWORD_PTR lpdwResult) {
    LRESULT result = 0;
    bool ok = SendAny(hWnd, Msg, wParam, lParam, uTimeout, &result);
    if (lpdwResult) *lpdwResult = static_cast<DWORD_PTR>(result);
    return ok ? TRUE : FALSE;
}

BOOL WINAPI SendNotifyMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    auto window = Find(hWnd);
    // For a window of its own thread this acts like SendMessageW: the procedure has finished by
    // the time it returns.
    if (window && window->threadId == GetCurrentThreadId()) {
        Deliver(hWnd, Msg, wParam, lParam);
        return TRUE;
    }
    Queue* target = window ? QueueOf(window->threadId, false) : nullptr;
    if (!target) return PostMessageW(hWnd, Msg, wParam, lParam);
    // With neither sender nor remoteId nobody waits, but the message still goes ahead of posted
    // ones, as LookOnce answers sent messages first. The shared pointer in the queue keeps it
    // alive.
    auto sent = std::make_shared<SentMessage>();
    sent->msg = MakeMessage(hWnd, Msg, wParam, lParam);
    std::lock_guard<std::mutex> g(target->lock);
    target->sent.push_back(sent);
    target->wake.notify_all();
    return TRUE;
}

BOOL WINAPI InSendMessage(void) {
    Queue& queue = OwnQueue();
    std::lock_guard<std::mutex> g(queue.lock);
    return queue.inSend > 0 ? TRUE : FALSE;
}

VOID WINAPI PostQuitMessage(int nExitCode) {
    Queue& queue = OwnQueue();
    std::lock_guard<std::mutex> g(queue.lock);
    // Only a flag: no message is queued, and LookOnce makes up the WM_QUIT. A second call before
    // that just replaces the exit code.
    queue.quit = true;
    queue.quitCode = nExitCode;
    queue.wake.notify_all();
}

BOOL WINAPI TranslateMessage(const MSG*) { return FALSE; }

LRESULT WINAPI DispatchMessageW(const MSG* lpMsg) {
    if (!lpMsg) return 0;
    // A timer with a procedure carries it in lParam, put there by LookOnce. It is called directly,
    // so a thread timer without a window works too.
    if (lpMsg->message == WM_TIMER && lpMsg->lParam) {
        auto proc = reinterpret_cast<TIMERPROC>(lpMsg->lParam);
        proc(lpMsg->hwnd, WM_TIMER, lpMsg->wParam, GetTickCount());
        return 0;
    }
    if (!lpMsg->hwnd) return 0;  // a thread message has no window procedure
    auto window = Find(lpMsg->hwnd);
    // A window procedure runs only on the thread that owns the window, so messages for other
    // threads' windows are refused.
    if (!window || window->threadId != GetCurrentThreadId()) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    return Deliver(lpMsg->hwnd, lpMsg->message, lpMsg->wParam, lpMsg->lParam);
}

UINT_PTR WINAPI SetTimer(HWND hWnd, UINT_PTR nIDEvent, UINT uElapse, TIMERPROC lpTimerFunc) {
    if (hWnd) {
        auto window = Find(hWnd);
        if (!window || window->threadId != GetCurrentThreadId()) {
            SetLastError(window ? ERROR_ACCESS_DENIED : ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
    }
    // Limits the interval at both ends, so 0 becomes USER_TIMER_MINIMUM rather than a timer that
    // is always due.
    uElapse = std::clamp<UINT>(uElapse, USER_TIMER_MINIMUM, USER_TIMER_MAXIMUM);
    Queue& queue = OwnQueue();
    std::lock_guard<std::mutex> g(queue.lock);
    if (!hWnd) {
        // A thread timer gets an ID of its own; the one asked for names the timer to replace.
        bool replaced = false;
        for (auto& timer : queue.timers)
            if (!timer.hwnd && timer.id == nIDEvent && nIDEvent) replaced = true;
        if (!replaced) {
            // Searches for the lowest free ID among the thread's timers: with 1 and 2 in use it
            // stops at 3. Starting at 1 keeps 0 free to mean failure.
            UINT_PTR id = 1;
            for (bool used = true; used; ++id) {
                used = false;
                for (auto& timer : queue.timers)
                    if (!timer.hwnd && timer.id == id) used = true;
                if (!used) break;
            }
            nIDEvent = id;
        }
    }
    auto due = Clock::now() + std::chrono::milliseconds(uElapse);
    // A timer with the same window and ID is replaced and starts its interval anew, so a pair
    // never appears twice and KillTimer needs to remove only one.
    for (auto& timer : queue.timers)
        if (timer.hwnd == hWnd && timer.id == nIDEvent) {
            timer = {hWnd, nIDEvent, uElapse, due, lpTimerFunc};
            queue.wake.notify_all();
            return hWnd ? 1 : nIDEvent;
        }
    queue.timers.push_back({hWnd, nIDEvent, uElapse, due, lpTimerFunc});
    queue.wake.notify_all();
    return hWnd ? 1 : nIDEvent;
}

BOOL WINAPI KillTimer(HWND hWnd, UINT_PTR uIDEvent) {
    Queue& queue = OwnQueue();
    std::lock_guard<std::mutex> g(queue.lock);
    auto& timers = queue.timers;
    auto it =
        std::find_if(timers.begin(), timers.end(), [&](const Timer& t) { return t.hwnd == hWnd && t.id == uIDEvent; });
    if (it == timers.end()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // No WM_TIMER made by LookOnce can be left behind, since it creates them only from this list.
    timers.erase(it);
    return TRUE;
}
