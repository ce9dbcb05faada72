// Message boxes. With an owner window the box is a modal dialog of the
// owner's thread: the owner is disabled and a nested message loop runs
// (dispatching whatever the thread's queue holds) until a button, Enter or
// Esc answers. Without an owner nobody could answer: the text goes to
// standard error and the default button answers at once, so a service or a
// tool never blocks.
#include "client.h"

#include <cstdio>
#include <string>
#include <vector>

#include <rcdata.h>
#include <winfmt.h>

namespace {

constexpr short kMargin = 7;
constexpr short kButtonWidth = 50;
constexpr short kButtonHeight = 14;
constexpr WORD kTextId = 0xFFFF;

struct Button {
    int id;
    const char16_t* text;
};

std::vector<Button> ButtonsOf(UINT type) {
    switch (type & 0xF) {
    case MB_OKCANCEL:
        return {{IDOK, u"OK"}, {IDCANCEL, u"Cancel"}};
    case MB_YESNO:
        return {{IDYES, u"&Yes"}, {IDNO, u"&No"}};
    default:
        return {{IDOK, u"OK"}};
    }
}

INT_PTR CALLBACK BoxProc(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
    switch (message) {
    case WM_INITDIALOG:
        return TRUE;
    case WM_COMMAND: {
        int id = LOWORD(wParam);
        // Esc and the close box answer Cancel; a box without one answers with its only button.
        if (id == IDCANCEL && !GetDlgItem(dialog, IDCANCEL)) id = GetDlgItem(dialog, IDNO) ? IDNO : IDOK;
        if (GetDlgItem(dialog, id)) EndDialog(dialog, id);
        return TRUE;
    }
    default:
        return FALSE;
    }
}

int ModalBox(HWND owner, const char16_t* text, const char16_t* caption, UINT type) {
    std::vector<Button> buttons = ButtonsOf(type);
    // The text's size in dialog units: about 4 per character, 8 per line.
    size_t longest = 0, current = 0, lines = 1;
    for (const char16_t* p = text; *p; ++p) {
        if (*p == u'\n') {
            ++lines;
            longest = std::max(longest, current);
            current = 0;
        } else if (*p != u'\r') {
            ++current;
        }
    }
    longest = std::max(longest, current);
    short textWidth = static_cast<short>(std::min<size_t>(std::max<size_t>(longest * 4, 120), 320));
    short textHeight = static_cast<short>(8 * (lines + longest * 4 / 320));
    short width = static_cast<short>(textWidth + 2 * kMargin);
    short height = static_cast<short>(textHeight + kButtonHeight + 3 * kMargin);
    std::vector<CompiledDialogItem> items;
    items.push_back(
        {u"Static", text, kTextId, WS_CHILD | WS_VISIBLE | SS_LEFT, 0, kMargin, kMargin, textWidth, textHeight});
    short x = static_cast<short>(width - kMargin - static_cast<short>(buttons.size()) * (kButtonWidth + 4) + 4);
    for (size_t i = 0; i < buttons.size(); ++i) {
        DWORD style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | (i == 0 ? BS_DEFPUSHBUTTON | WS_GROUP : BS_PUSHBUTTON);
        items.push_back({u"Button", buttons[i].text, static_cast<DWORD>(buttons[i].id), style, 0, x,
                         static_cast<short>(height - kMargin - kButtonHeight), kButtonWidth, kButtonHeight});
        x = static_cast<short>(x + kButtonWidth + 4);
    }
    CompiledDialog box = {0,
                          WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT,
                          0,
                          0,
                          0,
                          width,
                          height,
                          caption,
                          8,
                          FW_NORMAL,
                          0,
                          DEFAULT_CHARSET,
                          u"MS Shell Dlg",
                          items.data(),
                          static_cast<WORD>(items.size())};
    const void* data = BuildDialogTemplate(box);
    INT_PTR result = DialogBoxIndirectParamW(nullptr, static_cast<LPCDLGTEMPLATEW>(data), owner, BoxProc, 0);
    return result < 0 ? 0 : static_cast<int>(result);
}

}  // namespace

int WINAPI MessageBoxW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType) {
    const char16_t* caption = lpCaption ? lpCaption : u"Error";
    const char16_t* text = lpText ? lpText : u"";
    DWORD ownerThread = hWnd ? GetWindowThreadProcessId(hWnd, nullptr) : 0;
    if (ownerThread == GetCurrentThreadId() && !(uType & MB_SERVICE_NOTIFICATION))
        return ModalBox(hWnd, text, caption, uType);
    fprintf(stderr, "[%s] %s\n", winfmt::Utf16ToUtf8(caption).c_str(), winfmt::Utf16ToUtf8(text).c_str());
    UINT buttons = uType & 0xF;
    return buttons == MB_YESNO ? IDYES : IDOK;
}
