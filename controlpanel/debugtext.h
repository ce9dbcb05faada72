// Text for the debugger output of the control panel's diagnostics.
#pragma once

#include <windows.h>

// Formats into a buffer of DEBUG_TEXT_CHARS characters (longer text is cut)
// and writes it with OutputDebugStringW.
#define DEBUG_TEXT_CHARS 1024
VOID DebugText(_In_z_ _Printf_format_string_ LPCWSTR format, ...);
