// The X11 renderer's hooks in the window manager (no-ops without a display,
// or when the layer is built without X11).
#pragma once

#include <windows.h>

#include <string>

namespace qtr5um::x11 {

// A top-level window was shown or hidden, destroyed, or retitled.
void WindowShown(HWND hwnd, bool shown);
void WindowGone(HWND hwnd);
void TitleChanged(HWND hwnd, const std::u16string& title);
// The thread painted: its mirrored windows are replayed when it is idle.
void Painted(DWORD threadId);
// The thread is about to wait for messages: render what changed.
void RenderIdle(DWORD threadId);

}  // namespace qtr5um::x11
