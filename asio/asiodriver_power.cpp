// The hidden power window: suspend, resume and the end of the session stop
// and restart streaming around them.
#include "asiodriver.h"

#include "asiotrace.h"

DWORD WINAPI CQelAsioDriver::PowerWindowThread(_In_ LPVOID parameter) {
    auto* driver = (CQelAsioDriver*)parameter;
    WNDCLASSEXW windowClass = {};
    windowClass.cbSize = sizeof windowClass;
    windowClass.style = CS_HREDRAW | CS_VREDRAW;
    windowClass.lpfnWndProc = PowerWndProc;
    windowClass.hInstance = GetModuleHandleW(NULL);
    // Never shown: it needs no cursor and no background.
    windowClass.lpszClassName = POWER_WINDOW_CLASS;
    HWND window = NULL;
    if (RegisterClassExW(&windowClass)) {
        window = CreateWindowExW(0, POWER_WINDOW_CLASS, TEXT(""), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, 0,
                                 0, NULL, NULL, windowClass.hInstance, driver);
        if (window == NULL) UnregisterClassW(POWER_WINDOW_CLASS, windowClass.hInstance);
    }
    driver->SetPowerWindow(window);
    if (driver->powerWindowReady != NULL) SetEvent(driver->powerWindowReady);
    if (window == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_POWER, "no power window (%u): no power handling", GetLastError());
        return 0;
    }
    MSG message;
    while (GetMessageW(&message, NULL, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    DestroyWindow(window);
    UnregisterClassW(POWER_WINDOW_CLASS, windowClass.hInstance);
    return 0;
}

LRESULT CALLBACK CQelAsioDriver::PowerWndProc(_In_ HWND window, _In_ UINT message, _In_ WPARAM wParam,
                                              _In_ LPARAM lParam) {
    CQelAsioDriver* driver = Instance();
    switch (message) {
    case WM_CREATE:
        return 0;
    case WM_QUERYENDSESSION:
        return TRUE;
    case WM_ENDSESSION:
        if (driver != NULL) driver->OnEndSession(wParam != FALSE);
        return 0;
    case WM_TIMER:
        if (driver != NULL && wParam == POWER_RESUME_TIMER) driver->OnResume();
        return 0;
    case WM_POWERBROADCAST:
        if (driver != NULL && wParam == PBT_APMSUSPEND) driver->OnSuspend();
        if (driver != NULL && wParam == PBT_APMRESUMEAUTOMATIC) driver->OnResume();
        return 0;
    default:
        return DefWindowProcW(window, message, wParam, lParam);
    }
}

// A logoff that another program cancelled does not end the session, so
// streaming goes on.
VOID CQelAsioDriver::OnEndSession(_In_ BOOL ending) {
    if (ending) stop();
}

VOID CQelAsioDriver::OnSuspend() {
    // A resume still waiting for the units keeps the stream it owes the
    // host; its tries start again at the next resume.
    if (stateAtSuspend == ASIO_STATE_RUNNING) {
        KillTimer(powerWindow, POWER_RESUME_TIMER);
        resumeTries = 0;
    } else {
        stateAtSuspend = State();
    }
    if (State() == ASIO_STATE_RUNNING) {
        resumeTries = 0;
        stop();
    }
}

VOID CQelAsioDriver::OnResume() {
    if (stateAtSuspend != ASIO_STATE_RUNNING || resumeTries >= POWER_RESUME_TRIES) return;
    resumeTries++;
    for (ULONG unit = 0; unit < unitCount; unit++) {
        BOOL powered = FALSE;
        if (GetDevicePowerState(unitHandles[unit], &powered) && powered) continue;
        if (resumeTries < POWER_RESUME_TRIES) {
            SetTimer(powerWindow, POWER_RESUME_TIMER, POWER_RESUME_INTERVAL_MS, NULL);
            return;
        }
        // The last try: the host would otherwise wait for a stream that
        // never comes back.
        KillTimer(powerWindow, POWER_RESUME_TIMER);
        stateAtSuspend = ASIO_STATE_NONE;
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_POWER, "unit %u unpowered after %u tries", unit, resumeTries);
        RequestReset();
        return;
    }
    KillTimer(powerWindow, POWER_RESUME_TIMER);
    stateAtSuspend = ASIO_STATE_NONE;  // later timers and broadcasts have nothing to resume
    WaitForSingleObject(stateMutex, INFINITE);
    const ASIOError result = StartStreaming(FALSE);
    ReleaseMutex(stateMutex);
    if (result != ASE_OK && !resetRequested) RequestReset();
}

VOID CQelAsioDriver::EndPowerWindow() {
    if (powerThread == NULL) return;
    if (powerWindow != NULL) PostMessageW(powerWindow, WM_QUIT, 0, 0);
    PostThreadMessageW(powerThreadId, WM_QUIT, 0, 0);
    WaitForSingleObject(powerThread, INFINITE);
    CloseHandle(powerThread);
    powerThread = NULL;
}
