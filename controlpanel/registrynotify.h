// The watcher the main dialog holds: every change under the settings key
// posts WM_APP to the dialog, which rebuilds its device list on its own thread.
#pragma once

#include <afxwin.h>

#include "regkeywatcher.h"

class CRegistryNotify : public CRegKeyWatcher {
public:
    CRegistryNotify() : target(NULL) {}
    VOID OnChange() override;

    // Set before Start and not changed while the worker runs.
    CWnd* target;
};
