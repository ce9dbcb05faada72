// Message boxes of programs without a desktop: a box is written to standard
// error and answered at once with its default button, so it never blocks a
// service.
#include "client.h"

#include <cstdio>

#include <winfmt.h>

int WINAPI MessageBoxW(HWND, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType) {
    std::string caption = lpCaption ? winfmt::Utf16ToUtf8(lpCaption) : "Error";
    std::string text = lpText ? winfmt::Utf16ToUtf8(lpText) : "";
    fprintf(stderr, "[%s] %s\n", caption.c_str(), text.c_str());
    UINT buttons = uType & 0xF;
    return buttons == MB_YESNO ? IDYES : IDOK;
}
