#include "registrynotify.h"

// Posting to a window that is gone fails quietly: the dialog may end while
// the worker still reports a change.
VOID CRegistryNotify::OnChange() {
    if (targetWindow) PostMessageW(targetWindow, WM_APP, 0, 0);
}
