// One control panel per machine: ControlPanelInstanceMutex, held for the
// life of the first instance, and the running instance's window brought to
// the front.
#pragma once

#include <windows.h>

// TRUE when another instance runs (or the mutex could not be made). In
// every case a window titled as the control panel is restored and brought
// to the front.
BOOL IsAnotherInstanceRunning();
