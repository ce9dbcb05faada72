// Thread message queues (posted messages of this process) and message boxes.
#include "client.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>

#include <winfmt.h>

using namespace qtr5um;

namespace {

struct Queue {
    std::mutex lock;
    std::condition_variable posted;
    std::deque<MSG> messages;
};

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

Queue* QueueOf(DWORD threadId, bool create) {
    std::lock_guard<std::mutex> g(QueuesLock());
    auto it = Queues().find(threadId);
    if (it != Queues().end()) return it->second;
    if (!create) return nullptr;
    Queue* queue = new Queue;
    Queues()[threadId] = queue;
    return queue;
}

bool Matches(const MSG& message, UINT first, UINT last) {
    return (first == 0 && last == 0) || (message.message >= first && message.message <= last);
}

}  // namespace

BOOL WINAPI PeekMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg) {
    Queue* queue = QueueOf(GetCurrentThreadId(), true);
    if (hWnd || !lpMsg) return FALSE;  // there are no windows here
    std::lock_guard<std::mutex> g(queue->lock);
    for (auto it = queue->messages.begin(); it != queue->messages.end(); ++it) {
        if (!Matches(*it, wMsgFilterMin, wMsgFilterMax)) continue;
        *lpMsg = *it;
        if (wRemoveMsg & PM_REMOVE) queue->messages.erase(it);
        return TRUE;
    }
    return FALSE;
}

BOOL WINAPI GetMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax) {
    if (!lpMsg || hWnd) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return -1;
    }
    Queue* queue = QueueOf(GetCurrentThreadId(), true);
    std::unique_lock<std::mutex> g(queue->lock);
    for (;;) {
        for (auto it = queue->messages.begin(); it != queue->messages.end(); ++it) {
            if (!Matches(*it, wMsgFilterMin, wMsgFilterMax)) continue;
            *lpMsg = *it;
            queue->messages.erase(it);
            return lpMsg->message == WM_QUIT ? FALSE : TRUE;
        }
        queue->posted.wait(g);
    }
}

BOOL WINAPI PostThreadMessageW(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam) {
    Queue* queue = QueueOf(idThread, false);
    if (!queue) {
        SetLastError(ERROR_INVALID_THREAD_ID);
        return FALSE;
    }
    MSG message = {};
    message.message = Msg;
    message.wParam = wParam;
    message.lParam = lParam;
    message.time = GetTickCount();
    std::lock_guard<std::mutex> g(queue->lock);
    queue->messages.push_back(message);
    queue->posted.notify_all();
    return TRUE;
}

VOID WINAPI PostQuitMessage(int nExitCode) {
    PostThreadMessageW(GetCurrentThreadId(), WM_QUIT, static_cast<WPARAM>(nExitCode), 0);
}

BOOL WINAPI TranslateMessage(const MSG*) { return FALSE; }

LRESULT WINAPI DispatchMessageW(const MSG*) { return 0; }  // thread messages have no window procedure

int WINAPI MessageBoxW(HWND, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType) {
    std::string caption = lpCaption ? winfmt::Utf16ToUtf8(lpCaption) : "Error";
    std::string text = lpText ? winfmt::Utf16ToUtf8(lpText) : "";
    fprintf(stderr, "[%s] %s\n", caption.c_str(), text.c_str());
    UINT buttons = uType & 0xF;
    return buttons == MB_YESNO ? IDYES : IDOK;
}
