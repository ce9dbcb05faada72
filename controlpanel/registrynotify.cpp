#include "registrynotify.h"

// Posting to a window that is gone fails quietly: the dialog may end while
// the worker still reports a change.
VOID CRegistryNotify::OnChange() {
    if (target) PostMessageW(target->GetSafeHwnd(), WM_APP, 0, 0);
}
