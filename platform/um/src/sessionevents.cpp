// The machine's broadcasts to every top-level window, through the host.
#include "client.h"

#include <simum/sessionevents.h>

using namespace qtr5um;

namespace simum {

bool BroadcastToTopLevelWindows(UINT message, WPARAM wParam, LPARAM lParam, DWORD timeoutMs,
                                std::vector<BroadcastAnswer>* answers) {
    wire::WindowBroadcast::Reply reply;
    if (!Invoke(wire::WindowBroadcast{message, static_cast<uint64_t>(wParam), static_cast<uint64_t>(lParam), timeoutMs},
                &reply))
        return false;
    if (answers) {
        answers->clear();
        for (auto& a : reply.answers)
            answers->push_back({reinterpret_cast<HWND>(static_cast<ULONG_PTR>(a.window)), a.answered != 0,
                                static_cast<LRESULT>(a.result)});
    }
    return true;
}

bool SuspendMachine(DWORD timeoutMs) {
    return BroadcastToTopLevelWindows(WM_POWERBROADCAST, PBT_APMSUSPEND, 0, timeoutMs);
}

bool ResumeMachine(DWORD timeoutMs) {
    return BroadcastToTopLevelWindows(WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0, timeoutMs);
}

bool QueryEndSession(bool* allAgreed, DWORD timeoutMs) {
    std::vector<BroadcastAnswer> answers;
    if (!BroadcastToTopLevelWindows(WM_QUERYENDSESSION, 0, 0, timeoutMs, &answers)) return false;
    bool agreed = true;
    for (auto& a : answers)
        if (!a.answered || !a.result) agreed = false;
    if (allAgreed) *allAgreed = agreed;
    return true;
}

bool EndSession(bool ending, DWORD timeoutMs) {
    return BroadcastToTopLevelWindows(WM_ENDSESSION, ending ? TRUE : FALSE, 0, timeoutMs);
}

}  // namespace simum
