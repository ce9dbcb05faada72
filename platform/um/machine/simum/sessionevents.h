// The machine's power and session events as the windows of every process see
// them: the messages Windows sends to all top-level windows when the machine
// suspends, resumes, or the logon session ends. For tests and tools; package
// code only receives them.
#pragma once

#include <windows.h>

#include <vector>

namespace simum {

struct BroadcastAnswer {
    HWND window;
    bool answered;  // within the time-out
    LRESULT result;
};

// Sends the message to every top-level window (hidden ones too, not
// message-only windows) of every process, all at once, and waits until each
// has answered or the time-out has passed. False when the host could not be
// reached.
bool BroadcastToTopLevelWindows(UINT message, WPARAM wParam, LPARAM lParam, DWORD timeoutMs,
                                std::vector<BroadcastAnswer>* answers = nullptr);

// WM_POWERBROADCAST with PBT_APMSUSPEND, then (ResumeMachine) with
// PBT_APMRESUMEAUTOMATIC.
bool SuspendMachine(DWORD timeoutMs = 30000);
bool ResumeMachine(DWORD timeoutMs = 30000);
// WM_QUERYENDSESSION; *allAgreed is false when any window answered FALSE or
// did not answer. Then WM_ENDSESSION with ending as wParam.
bool QueryEndSession(bool* allAgreed, DWORD timeoutMs = 30000);
bool EndSession(bool ending, DWORD timeoutMs = 30000);

}  // namespace simum
