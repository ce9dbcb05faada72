// A small dialog program for the screenshot test: the test template with two
// list rows (the second heavy), the group caption and the PNG logo drawn
// with AlphaBlend; it runs until its window is closed.
#include <windows.h>

#include <qtr5png.h>

#include "testresource.h"

namespace {

// Shows one modeless dialog from a resource template and paints its logo and list rows itself.
// main loads the PNG into gLogo before it creates the dialog, so that the bitmap is there when
// painting starts, then loops until the cancel command posts WM_QUIT. Proc fills the controls and
// passes each draw request on by control id.
HBITMAP gLogo = nullptr;

void DrawLogo(const DRAWITEMSTRUCT& draw) {
    BITMAP bits;
    GetObjectW(gLogo, sizeof bits, &bits);
    HDC memory = CreateCompatibleDC(draw.hDC);
    HGDIOBJ old = SelectObject(memory, gLogo);
    LONG width = draw.rcItem.right - draw.rcItem.left;
    BLENDFUNCTION blend = {AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
    // Centres the bitmap across the item: 64 pixels in a width of 169 start (169 - 64) / 2 = 52
    // from the left. The constant alpha of 255 leaves the blending to the bitmap's own alpha.
    AlphaBlend(draw.hDC, draw.rcItem.left + (width - bits.bmWidth) / 2, draw.rcItem.top, bits.bmWidth, bits.bmHeight,
               memory, 0, 0, bits.bmWidth, bits.bmHeight, blend);
    // Takes gLogo out of the DC before the DC goes, so the next paint can select it again.
    SelectObject(memory, old);
    DeleteDC(memory);
}

void DrawRow(const DRAWITEMSTRUCT& draw) {
    char16_t text[64] = {};
    SendMessageW(draw.hwndItem, LB_GETTEXT, draw.itemID, reinterpret_cast<LPARAM>(text));
    LOGFONTW font;
    // Starts from the DC's current font, so the second row differs in weight alone.
    GetObjectW(GetCurrentObject(draw.hDC, OBJ_FONT), sizeof font, &font);
    if (draw.itemID == 1) font.lfWeight = FW_HEAVY;
    HFONT heavy = CreateFontIndirectW(&font);
    int saved = SaveDC(draw.hDC);
    SelectObject(draw.hDC, heavy);
    RECT r = draw.rcItem;
    FillRect(draw.hDC, &r, GetSysColorBrush((draw.itemState & ODS_SELECTED) ? COLOR_HIGHLIGHT : COLOR_WINDOW));
    SetTextColor(draw.hDC, GetSysColor((draw.itemState & ODS_SELECTED) ? COLOR_HIGHLIGHTTEXT : COLOR_WINDOWTEXT));
    r.left += 2;
    DrawTextW(draw.hDC, text, -1, &r, DT_SINGLELINE | DT_VCENTER);
    // Puts the old font back, so heavy is no longer selected when it is deleted.
    RestoreDC(draw.hDC, saved);
    DeleteObject(heavy);
}

INT_PTR CALLBACK Proc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_INITDIALOG: {
        HWND list = GetDlgItem(dialog, IDC_LIST);
        SendMessageW(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(u"QTR-5 Unit A"));
        SendMessageW(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(u"QTR-5 Unit B"));
        SendMessageW(list, LB_SETCURSEL, 0, 0);
        SetDlgItemTextW(dialog, IDC_INFO, u"Test Panel\r\nVersion 1.0");
        return TRUE;
    }
    case WM_DRAWITEM: {
        auto* draw = reinterpret_cast<DRAWITEMSTRUCT*>(lParam);
        if (draw->CtlID == IDC_LOGO) DrawLogo(*draw);
        if (draw->CtlID == IDC_LIST) DrawRow(*draw);
        return TRUE;
    }
    case WM_COMMAND:
        // Closing a dialog's window arrives as IDCANCEL through the default dialog handling, so
        // this covers the close button too.
        if (LOWORD(wParam) == IDCANCEL) PostQuitMessage(0);
        return TRUE;
    default:
        return FALSE;
    }
}

}  // namespace

int main() {
    HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(IDB_LOGO), u"PNG");
    if (!found) return 2;
    gLogo = Qtr5LoadPngBitmap(LockResource(LoadResource(nullptr, found)), SizeofResource(nullptr, found));
    HWND dialog = CreateDialogParamW(nullptr, MAKEINTRESOURCEW(IDD_TEST), nullptr, Proc, 0);
    if (!dialog || !gLogo) return 3;
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0)
        if (!IsDialogMessageW(dialog, &msg)) DispatchMessageW(&msg);
    DestroyWindow(dialog);
    return 0;
}
