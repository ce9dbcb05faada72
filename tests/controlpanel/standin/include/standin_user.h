// Test stand-in: the user32 and GDI declarations the control panel needs
// that the platform does not have yet (controls, GDI). Only the dialog tests
// see it.
#pragma once

#include <windows.h>

#include <string>

#include <commctrl.h>

// What the stand-in saw, for the tests.
namespace standin {
// Every message of a stand-in dialog's window (a real window of the
// platform, so that posts, timers and device changes reach it).
void SetWindowHandler(LRESULT (*handler)(HWND window, UINT message, WPARAM wParam, LPARAM lParam));
// Texts of the message boxes shown, oldest first.
std::u16string TakeMessages();
// Runs the thread's pending messages, as a modal loop does (set by the
// test's dialog thread; a message box calls it while it is shown).
void SetModalPump(void (*pump)());
}  // namespace standin
