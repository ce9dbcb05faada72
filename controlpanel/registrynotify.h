// The watcher the main dialog holds: every change under the settings key
// posts WM_APP to the dialog, which rebuilds its device list on its own thread.
#pragma once

#include <afxwin.h>

#include "regkeywatcher.h"

class CRegistryNotify : public CRegKeyWatcher {
public:
    CRegistryNotify() : target(NULL), targetWindow(NULL) {}
    VOID OnChange() override;
    // Before Start: the worker reads the window it kept, never the object,
    // whose handle the user-interface thread clears when the window goes.
    VOID SetTarget(_In_opt_ CWnd* window) {
        target = window;
        targetWindow = window ? window->GetSafeHwnd() : NULL;
    }

    CWnd* target;

private:
    HWND targetWindow;
};
