// Dialogs: windows made from an extended dialog template, the dialog class
// and its default procedure, modal loops, keyboard navigation and dialog
// units.
#include "gdi_private.h"
#include "user_private.h"

#include <algorithm>

using namespace qtr5um;
using namespace qtr5um::user;

namespace {

constexpr int kDlgProcIndex = DWLP_DLGPROC;
constexpr int kUserIndex = DWLP_USER;
constexpr int kResultIndex = DWLP_MSGRESULT;
constexpr size_t kDialogExtra = 48;  // result, procedure, user value and what the manager keeps

// What the dialog manager keeps of a dialog.
struct DialogState {
    // The font belongs to this entry: the controls only borrow it through WM_SETFONT, and
    // DefDlgProcW deletes it at WM_NCDESTROY.
    HFONT font = nullptr;
    LONG baseX = 6;  // dialog base units of the font
    LONG baseY = 13;
    // Set by EndDialog and polled by the modal loop; the window itself still exists while this is
    // true.
    bool ended = false;
    INT_PTR result = 0;
};

std::mutex& StatesLock() {
    static std::mutex m;
    return m;
}
std::map<HWND, DialogState>& States() {
    static auto* m = new std::map<HWND, DialogState>;
    return *m;
}

// The lock covers only the lookup. The pointer stays usable while other dialogs come and go,
// because std::map nodes do not move, but it dies when WM_NCDESTROY erases this dialog's entry, so
// look it up again after running code that may destroy the dialog.
DialogState* StateOf(HWND dialog) {
    std::lock_guard<std::mutex> g(StatesLock());
    auto it = States().find(dialog);
    return it == States().end() ? nullptr : &it->second;
}

// Reads the template's fields in order; a read past the end fails the whole.
class TemplateReader {
public:
    explicit TemplateReader(const uint8_t* data) : data_(data) {}
    WORD Word() {
        WORD v;
        // memcpy lets a field be read at an offset that is not aligned for its type.
        memcpy(&v, data_ + at_, 2);
        at_ += 2;
        return v;
    }
    DWORD Dword() {
        DWORD v;
        memcpy(&v, data_ + at_, 4);
        at_ += 4;
        return v;
    }
    short Short() { return static_cast<short>(Word()); }
    BYTE Byte() { return data_[at_++]; }
    // A string, or an ordinal (0xFFFF and a number) answered as "#n".
    std::u16string StringOrOrdinal(WORD* ordinal) {
        // The first word decides: 0xFFFF means a number follows, a zero word is an empty string,
        // anything else is already the first character. Callers tell the cases apart by *ordinal,
        // which is nonzero only for a number.
        WORD first = Word();
        *ordinal = 0;
        if (first == 0xFFFF) {
            *ordinal = Word();
            return std::u16string();
        }
        std::u16string s;
        for (WORD c = first; c; c = Word()) s += static_cast<char16_t>(c);
        return s;
    }
    std::u16string String() {
        std::u16string s;
        for (WORD c = Word(); c; c = Word()) s += static_cast<char16_t>(c);
        return s;
    }
    // Rounds the offset from the template's start, not the address: 26 becomes 28, and 28 stays
    // 28.
    void AlignDword() { at_ = (at_ + 3) & ~size_t(3); }
    void Skip(size_t n) { at_ += n; }

private:
    const uint8_t* data_;
    size_t at_ = 0;
};

const char16_t* ClassOfOrdinal(WORD ordinal) {
    switch (ordinal) {
    case 0x0080:
        return u"Button";
    case 0x0081:
        return u"Edit";
    case 0x0082:
        return u"Static";
    case 0x0083:
        return u"ListBox";
    case 0x0084:
        return u"ScrollBar";
    case 0x0085:
        return u"ComboBox";
    default:
        return u"Static";
    }
}

// Scales the edges, not the width, so that neighbours in dialog units still touch after rounding.
// With baseX 6, x = 1 and cx = 1 give left 2 (1.5 rounded) and right 3, and a control at x = 2
// also starts at 3.
RECT ToPixels(const DialogState& state, short x, short y, short cx, short cy) {
    return RECT{MulDiv(x, state.baseX, 4), MulDiv(y, state.baseY, 8), MulDiv(x + cx, state.baseX, 4),
                MulDiv(y + cy, state.baseY, 8)};
}

// Messages that arrive while the dialog window is still being created find no procedure stored
// yet; they count as unhandled and get the default treatment.
INT_PTR CallDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    auto proc = reinterpret_cast<DLGPROC>(GetWindowLongPtrW(dialog, kDlgProcIndex));
    return proc ? proc(dialog, message, wParam, lParam) : FALSE;
}

LRESULT CALLBACK DialogWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    return DefDlgProcW(hwnd, message, wParam, lParam);
}

void RegisterDialogClass() {
    static std::once_flag once;
    std::call_once(once, [] {
        WNDCLASSEXW wc = {};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = DialogWindowProc;
        // SetWindowLongPtrW on the DWLP_ slots writes into these extra bytes, so they must cover
        // the result, procedure and user value.
        wc.cbWndExtra = static_cast<int>(kDialogExtra);
        // A class background may be a system colour index plus one in place of a real brush.
        wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<ULONG_PTR>(COLOR_BTNFACE + 1));
        wc.lpszClassName = u"#32770";
        RegisterClassExW(&wc);
    });
}

// Builds the dialog hidden, in a fixed order: header, font and base units, window, state and
// procedure, controls, WM_INITDIALOG, and only then showing. Each read moves the reader on, so
// even values that are not used must be read.
HWND CreateFromTemplate(HINSTANCE instance, const uint8_t* data, HWND parent, DLGPROC proc, LPARAM param, bool modal) {
    TemplateReader in(data);
    WORD version = in.Word();
    WORD signature = in.Word();
    if (version != 1 || signature != 0xFFFF) {
        SetLastError(ERROR_INVALID_PARAMETER);  // only extended templates are made here
        return nullptr;
    }
    in.Dword();  // help ID
    DWORD exStyle = in.Dword();
    DWORD style = in.Dword();
    WORD count = in.Word();
    // Declarators are evaluated left to right, so the four reads follow the template's order; as
    // arguments of a single call their order would not be guaranteed.
    short x = in.Short(), y = in.Short(), cx = in.Short(), cy = in.Short();
    WORD ordinal;
    in.StringOrOrdinal(&ordinal);  // menu: none here
    std::u16string className = in.StringOrOrdinal(&ordinal);
    std::u16string caption = in.String();
    DialogState state;
    LOGFONTW font = *reinterpret_cast<const LOGFONTW*>(&gdi::DefaultFont()->font);
    // The font fields are present only with this style; reading them without it would eat into the
    // first control's data.
    if (style & DS_SETFONT) {
        WORD points = in.Word();
        font.lfWeight = in.Word();
        font.lfItalic = in.Byte();
        font.lfCharSet = in.Byte();
        std::u16string face = in.String();
        // A negative height asks for character height rather than cell height. At 96 dots per
        // inch, 9 points give -12.
        font.lfHeight = -MulDiv(points, 96, 72);
        size_t n = std::min<size_t>(face.size(), LF_FACESIZE - 1);
        std::copy_n(face.data(), n, font.lfFaceName);
        font.lfFaceName[n] = 0;
    }
    // Base units come from the font just chosen, so this must precede every ToPixels call.
    TEXTMETRICW tm = gdi::MetricsOf(font);
    state.baseX = tm.tmAveCharWidth;
    state.baseY = tm.tmHeight;
    state.font = CreateFontIndirectW(&font);

    RegisterDialogClass();
    RECT frame = ToPixels(state, x, y, cx, cy);
    RECT outer = {0, 0, frame.right - frame.left, frame.bottom - frame.top};
    // The template gives the size of the client area; this grows it by the frame. The left and top
    // of outer may turn negative, which is why the size is taken as a difference.
    AdjustWindowRectEx(&outer, style, FALSE, exStyle);
    DWORD visible = style & WS_VISIBLE;
    // WS_VISIBLE is held back so that the window does not appear before its controls exist and
    // WM_INITDIALOG has run. A class given as an ordinal leaves className empty and so also gets
    // the standard dialog class.
    HWND dialog = CreateWindowExW(exStyle, className.empty() ? u"#32770" : className.c_str(), caption.c_str(),
                                  style & ~WS_VISIBLE, frame.left + 40, frame.top + 40, outer.right - outer.left,
                                  outer.bottom - outer.top, parent, nullptr, instance, nullptr);
    if (!dialog) return nullptr;
    {
        std::lock_guard<std::mutex> g(StatesLock());
        // The map holds a copy: later changes, such as those of EndDialog, show up there and not
        // in the local state.
        States()[dialog] = state;
    }
    // Stored before the controls are made, so that whatever they send their parent during creation
    // already reaches the procedure.
    SetWindowLongPtrW(dialog, kDlgProcIndex, reinterpret_cast<LONG_PTR>(proc));
    for (WORD i = 0; i < count; ++i) {
        // Each item starts on a DWORD boundary, while the strings and extra data before it may end
        // anywhere.
        in.AlignDword();
        in.Dword();  // help ID
        DWORD itemEx = in.Dword();
        DWORD itemStyle = in.Dword();
        short ix = in.Short(), iy = in.Short(), icx = in.Short(), icy = in.Short();
        DWORD id = in.Dword();
        std::u16string itemClass = in.StringOrOrdinal(&ordinal);
        if (ordinal) itemClass = ClassOfOrdinal(ordinal);
        std::u16string text = in.StringOrOrdinal(&ordinal);
        WORD extra = in.Word();
        // The creation data is stepped over; the control gets a null creation parameter.
        in.Skip(extra);
        RECT r = ToPixels(state, ix, iy, icx, icy);
        // For a child window the menu argument carries the control ID, which GetDlgCtrlID reads
        // back.
        HWND control = CreateWindowExW(itemEx, itemClass.c_str(), text.c_str(), itemStyle | WS_CHILD, r.left, r.top,
                                       r.right - r.left, r.bottom - r.top, dialog,
                                       reinterpret_cast<HMENU>(static_cast<ULONG_PTR>(id)), instance, nullptr);
        // One control that cannot be made fails the whole dialog; destroying it takes the controls
        // made so far along.
        if (!control) {
            DestroyWindow(dialog);
            return nullptr;
        }
        SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(state.font), FALSE);
    }
    HWND first = GetNextDlgTabItem(dialog, nullptr, FALSE);
    // The procedure is called directly, not through DefDlgProcW. A nonzero answer asks for the
    // focus to go to the first control; zero leaves it where the procedure put it.
    if (CallDialogProc(dialog, WM_INITDIALOG, reinterpret_cast<WPARAM>(first), param) && first) SetFocus(first);
    if (visible || modal) {
        // The procedure may have called EndDialog during WM_INITDIALOG, and then the dialog must
        // stay hidden. A modal dialog is otherwise shown even without WS_VISIBLE.
        DialogState* s = StateOf(dialog);
        if (!s || !s->ended) ShowWindow(dialog, SW_SHOWNORMAL);
    }
    return dialog;
}

// Focusable: a visible, enabled control with WS_TABSTOP.
bool TabStop(HWND control) {
    return (GetWindowLongPtrW(control, GWL_STYLE) & WS_TABSTOP) && IsWindowVisible(control) && IsWindowEnabled(control);
}

const uint8_t* TemplateOf(HINSTANCE instance, LPCWSTR name) {
    HRSRC found = FindResourceW(instance, name, MAKEINTRESOURCEW(5));
    return found ? static_cast<const uint8_t*>(LockResource(LoadResource(instance, found))) : nullptr;
}

// Sends what a control would send its parent, so keys and WM_CLOSE look like button clicks to the
// procedure. The control may be null when the dialog has none with that ID.
void Notify(HWND dialog, WORD id, WORD code, HWND control) {
    SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, code), reinterpret_cast<LPARAM>(control));
}

}  // namespace

HWND WINAPI CreateDialogIndirectParamW(HINSTANCE hInstance, LPCDLGTEMPLATEW lpTemplate, HWND hWndParent,
                                       DLGPROC lpDialogFunc, LPARAM dwInitParam) {
    if (!lpTemplate) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return CreateFromTemplate(hInstance, reinterpret_cast<const uint8_t*>(lpTemplate), hWndParent, lpDialogFunc,
                              dwInitParam, false);
}

HWND WINAPI CreateDialogParamW(HINSTANCE hInstance, LPCWSTR lpTemplateName, HWND hWndParent, DLGPROC lpDialogFunc,
                               LPARAM dwInitParam) {
    const uint8_t* data = TemplateOf(hInstance, lpTemplateName);
    if (!data) return nullptr;
    return CreateFromTemplate(hInstance, data, hWndParent, lpDialogFunc, dwInitParam, false);
}

INT_PTR WINAPI DialogBoxIndirectParamW(HINSTANCE hInstance, LPCDLGTEMPLATEW hDialogTemplate, HWND hWndParent,
                                       DLGPROC lpDialogFunc, LPARAM dwInitParam) {
    if (!hDialogTemplate) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    // Noted before the dialog exists, since its procedure may change the owner. An owner that was
    // already disabled is neither disabled nor enabled here.
    bool ownerWasEnabled = hWndParent && IsWindowEnabled(hWndParent);
    HWND dialog = CreateFromTemplate(hInstance, reinterpret_cast<const uint8_t*>(hDialogTemplate), hWndParent,
                                     lpDialogFunc, dwInitParam, true);
    if (!dialog) return -1;
    if (ownerWasEnabled) EnableWindow(hWndParent, FALSE);
    // The nested loop: runs until EndDialog, or WM_QUIT, which it puts back
    // for the loop outside.
    INT_PTR result = -1;
    MSG msg;
    for (;;) {
        // Looked up on every turn, as any dispatched message may end or destroy the dialog.
        // Checking before GetMessageW means a dialog ended during WM_INITDIALOG never waits for a
        // message.
        DialogState* state = StateOf(dialog);
        if (!state || state->ended) {
            result = state ? state->result : -1;
            break;
        }
        // No window filter: the thread's other windows keep getting their messages while the
        // dialog is up.
        BOOL got = GetMessageW(&msg, nullptr, 0, 0);
        if (got <= 0) {
            PostQuitMessage(static_cast<int>(msg.wParam));
            break;
        }
        if (!IsDialogMessageW(dialog, &msg)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
    // The owner is enabled before the dialog goes, because a disabled window cannot take over the
    // activation and another window could come forward.
    if (ownerWasEnabled) EnableWindow(hWndParent, TRUE);
    DestroyWindow(dialog);
    return result;
}

INT_PTR WINAPI DialogBoxParamW(HINSTANCE hInstance, LPCWSTR lpTemplateName, HWND hWndParent, DLGPROC lpDialogFunc,
                               LPARAM dwInitParam) {
    const uint8_t* data = TemplateOf(hInstance, lpTemplateName);
    if (!data) return -1;
    return DialogBoxIndirectParamW(hInstance, reinterpret_cast<LPCDLGTEMPLATEW>(data), hWndParent, lpDialogFunc,
                                   dwInitParam);
}

// Does not destroy the window: it records the result and hides the dialog, and the modal loop
// destroys it afterwards. A modeless dialog is left hidden but alive.
BOOL WINAPI EndDialog(HWND hDlg, INT_PTR nResult) {
    DialogState* state = StateOf(hDlg);
    if (!state) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    state->ended = true;
    state->result = nResult;
    ShowWindow(hDlg, SW_HIDE);
    PostMessageW(hDlg, WM_NULL, 0, 0);  // wakes the modal loop
    return TRUE;
}

LRESULT WINAPI DefDlgProcW(HWND hDlg, UINT Msg, WPARAM wParam, LPARAM lParam) {
    // Cleared so that a procedure that handles a message without setting a result answers 0 and
    // not a leftover. A message sent to the same dialog from within the procedure clears it too,
    // so DWLP_MSGRESULT should be set last, right before returning.
    SetWindowLongPtrW(hDlg, kResultIndex, 0);
    INT_PTR handled = CallDialogProc(hDlg, Msg, wParam, lParam);
    if (handled) {
        // These answer with the procedure's own value; the rest with DWLP_MSGRESULT.
        switch (Msg) {
        case WM_CTLCOLORSTATIC:
        case WM_QUERYDRAGICON:
        case WM_INITDIALOG:
            return handled;
        default:
            return GetWindowLongPtrW(hDlg, kResultIndex);
        }
    }
    switch (Msg) {
    case WM_CLOSE:
        // Closing only reports IDCANCEL; whether the dialog ends is up to its procedure.
        Notify(hDlg, IDCANCEL, BN_CLICKED, GetDlgItem(hDlg, IDCANCEL));
        return 0;
    case WM_NCDESTROY: {
        DialogState* state = StateOf(hDlg);
        if (state && state->font) DeleteObject(state->font);
        // Taken only after StateOf has returned, since StateOf locks the same non-recursive mutex.
        std::lock_guard<std::mutex> g(StatesLock());
        States().erase(hDlg);
        return 0;
    }
    case WM_GETFONT: {
        DialogState* state = StateOf(hDlg);
        return state ? reinterpret_cast<LRESULT>(state->font) : 0;
    }
    case DM_GETDEFID:
        // IDOK is the fixed default; a procedure names another button by handling the message and
        // setting DWLP_MSGRESULT.
        return MAKELRESULT(IDOK, DC_HASDEFID);
    default:
        return DefWindowProcW(hDlg, Msg, wParam, lParam);
    }
}

// TRUE means the message is used up, either as navigation or by being dispatched here, and the
// caller must not dispatch it again. FALSE leaves it to the caller.
BOOL WINAPI IsDialogMessageW(HWND hDlg, LPMSG lpMsg) {
    if (!lpMsg || !hDlg || (lpMsg->hwnd != hDlg && !IsChild(hDlg, lpMsg->hwnd))) return FALSE;
    if (lpMsg->message != WM_KEYDOWN) return FALSE;
    // Asks the control which keys it wants for itself. A key it claims breaks out of the switch
    // and is dispatched to it; the dialog window itself claims none.
    LRESULT wants = lpMsg->hwnd != hDlg ? SendMessageW(lpMsg->hwnd, WM_GETDLGCODE, lpMsg->wParam, 0) : 0;
    switch (lpMsg->wParam) {
    case VK_TAB: {
        if (wants & (DLGC_WANTTAB | DLGC_WANTALLKEYS)) break;
        bool back = GetKeyState(VK_SHIFT) < 0;
        HWND next = GetNextDlgTabItem(hDlg, GetFocus(), back ? TRUE : FALSE);
        if (next) SetFocus(next);
        return TRUE;
    }
    case VK_LEFT:
    case VK_UP:
    case VK_RIGHT:
    case VK_DOWN: {
        if (wants & (DLGC_WANTARROWS | DLGC_WANTALLKEYS)) break;
        bool back = lpMsg->wParam == VK_LEFT || lpMsg->wParam == VK_UP;
        HWND next = GetNextDlgGroupItem(hDlg, GetFocus(), back ? TRUE : FALSE);
        if (next) SetFocus(next);
        return TRUE;
    }
    case VK_RETURN: {
        if (wants & DLGC_WANTALLKEYS) break;
        WORD id = LOWORD(SendMessageW(hDlg, DM_GETDEFID, 0, 0));
        Notify(hDlg, id, BN_CLICKED, GetDlgItem(hDlg, id));
        return TRUE;
    }
    case VK_ESCAPE:
        if (wants & DLGC_WANTALLKEYS) break;
        Notify(hDlg, IDCANCEL, BN_CLICKED, GetDlgItem(hDlg, IDCANCEL));
        return TRUE;
    default:
        break;
    }
    DispatchMessageW(lpMsg);
    return TRUE;
}

// Searches direct children only and answers the first match, so with duplicate IDs the later ones
// are not found.
HWND WINAPI GetDlgItem(HWND hDlg, int nIDDlgItem) {
    for (HWND child = GetWindow(hDlg, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT))
        if (GetDlgCtrlID(child) == nIDDlgItem) return child;
    SetLastError(ERROR_CONTROL_ID_NOT_FOUND);
    return nullptr;
}

int WINAPI GetDlgCtrlID(HWND hWnd) { return static_cast<int>(GetWindowLongPtrW(hWnd, GWLP_ID)); }

BOOL WINAPI SetDlgItemTextW(HWND hDlg, int nIDDlgItem, LPCWSTR lpString) {
    HWND item = GetDlgItem(hDlg, nIDDlgItem);
    return item ? SetWindowTextW(item, lpString) : FALSE;
}

UINT WINAPI GetDlgItemTextW(HWND hDlg, int nIDDlgItem, LPWSTR lpString, int cchMax) {
    HWND item = GetDlgItem(hDlg, nIDDlgItem);
    if (!item) {
        // A missing control still leaves the caller a terminated, empty string.
        if (lpString && cchMax > 0) lpString[0] = 0;
        return 0;
    }
    return static_cast<UINT>(GetWindowTextW(item, lpString, cchMax));
}

LRESULT WINAPI SendDlgItemMessageW(HWND hDlg, int nIDDlgItem, UINT Msg, WPARAM wParam, LPARAM lParam) {
    HWND item = GetDlgItem(hDlg, nIDDlgItem);
    return item ? SendMessageW(item, Msg, wParam, lParam) : 0;
}

HWND WINAPI GetNextDlgTabItem(HWND hDlg, HWND hCtl, BOOL bPrevious) {
    std::vector<HWND> stops;
    // hCtl is kept even if it is no tab stop, so that the search can start from its place in the
    // order.
    for (HWND child = GetWindow(hDlg, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT))
        if (TabStop(child) || child == hCtl) stops.push_back(child);
    if (stops.empty()) return nullptr;
    auto it = std::find(stops.begin(), stops.end(), hCtl);
    // hCtl is null or not a direct child: start from the matching end.
    if (it == stops.end()) return bPrevious ? stops.back() : (TabStop(stops.front()) ? stops.front() : nullptr);
    // Around the order, skipping hCtl itself unless it is the only stop.
    size_t at = static_cast<size_t>(it - stops.begin());
    for (size_t step = 1; step <= stops.size(); ++step) {
        // Adding the size before subtracting keeps the unsigned value from wrapping: going back
        // from 0 among 3 gives (0 + 3 - 1) % 3 = 2.
        size_t i = bPrevious ? (at + stops.size() - step) % stops.size() : (at + step) % stops.size();
        if (TabStop(stops[i])) return stops[i];
    }
    return hCtl;
}

HWND WINAPI GetNextDlgGroupItem(HWND hDlg, HWND hCtl, BOOL bPrevious) {
    // The group of hCtl: from the control with WS_GROUP at or before it to the
    // one before the next WS_GROUP.
    std::vector<HWND> all;
    for (HWND child = GetWindow(hDlg, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) all.push_back(child);
    auto it = std::find(all.begin(), all.end(), hCtl);
    // With the focus outside the direct children there is no group, and arrow keys then leave the
    // focus alone.
    if (it == all.end()) return nullptr;
    size_t at = static_cast<size_t>(it - all.begin());
    size_t first = at;
    while (first > 0 && !(GetWindowLongPtrW(all[first], GWL_STYLE) & WS_GROUP)) --first;
    // Starts after hCtl, so its own WS_GROUP does not end its group.
    size_t end = at + 1;
    while (end < all.size() && !(GetWindowLongPtrW(all[end], GWL_STYLE) & WS_GROUP)) ++end;
    size_t size = end - first;
    for (size_t step = 1; step < size; ++step) {
        // Wraps within the group: with first 2, size 3 and at 4, one step forward gives 2 + (2 +
        // 1) % 3 = 2.
        size_t i = first + (bPrevious ? (at - first + size - step) % size : (at - first + step) % size);
        if (IsWindowVisible(all[i]) && IsWindowEnabled(all[i])) return all[i];
    }
    return hCtl;
}

BOOL WINAPI MapDialogRect(HWND hDlg, LPRECT lpRect) {
    DialogState* state = StateOf(hDlg);
    if (!state || !lpRect) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    *lpRect = RECT{MulDiv(lpRect->left, state->baseX, 4), MulDiv(lpRect->top, state->baseY, 8),
                   MulDiv(lpRect->right, state->baseX, 4), MulDiv(lpRect->bottom, state->baseY, 8)};
    return TRUE;
}

// Measures the default font, so the result can differ from the units MapDialogRect uses for a
// dialog with its own font. Width is in the low word, height in the high word.
LONG WINAPI GetDialogBaseUnits(void) {
    TEXTMETRICW tm = gdi::MetricsOf(gdi::DefaultFont()->font);
    return MAKELONG(tm.tmAveCharWidth, tm.tmHeight);
}
