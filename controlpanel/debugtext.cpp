/*
 * Formats a message on the stack and passes it to the debugger.
 */
#include "debugtext.h"

#include <stdarg.h>
#include <stdio.h>

VOID DebugText(_In_z_ _Printf_format_string_ LPCWSTR format, ...) {
    WCHAR text[DEBUG_TEXT_CHARS];
    va_list args;
    va_start(args, format);
    int written = _vsnwprintf_s(text, DEBUG_TEXT_CHARS, _TRUNCATE, format, args);
    va_end(args);
    // Cut text also returns -1 but is still written.
    if (written < 0 && text[0] == 0) return;
    OutputDebugStringW(text);
}
