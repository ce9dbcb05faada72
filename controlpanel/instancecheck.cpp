#include "instancecheck.h"

#include <namedobjects.h>

BOOL IsAnotherInstanceRunning() {
    // Never closed: the mutex exists exactly as long as this process.
    HANDLE instance = CreateMutexW(NULL, TRUE, QTR5_CONTROL_PANEL_INSTANCE_MUTEX);
    const BOOL another = instance == NULL || GetLastError() == ERROR_ALREADY_EXISTS;
    HWND window = FindWindowW(NULL, QTR5_CONTROL_PANEL_MESSAGE);
    if (window) {
        ShowWindow(window, SW_SHOWNORMAL);
        SetForegroundWindow(window);
    }
    return another;
}
