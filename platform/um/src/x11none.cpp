// Built without X11: windows live headless only.
#include "x11display.h"

namespace qtr5um::x11 {

void WindowShown(HWND, bool) {}
void WindowGone(HWND) {}
void TitleChanged(HWND, const std::u16string&) {}
void Painted(DWORD) {}
void RenderIdle(DWORD) {}

}  // namespace qtr5um::x11
