// The system's controls: Static, Button (push buttons and group boxes),
// ListBox, ComboBox (drop-down lists) and the trackbar. Each keeps its state
// here, paints it through GDI and turns user input (mouse and keys, as the
// renderers and tests post them) into its parent's notifications; what a
// program sets through messages notifies nobody, as on Windows.
#include "gdi_private.h"
#include "user_private.h"

#include <commctrl.h>

#include <algorithm>

using namespace qtr5um;

namespace {

// One row of a list box or combo box. The data value is handed back as it was set and also travels
// to the parent in WM_DRAWITEM; nothing here interprets or frees it.
struct Item {
    std::u16string text;
    LPARAM data = 0;
};

// The state of one control of whichever kind; each window procedure uses the fields its class
// needs and leaves the rest at their defaults. The font and icon handles are borrowed: they are
// stored, selected and drawn here but not destroyed.
struct Control {
    HFONT font = nullptr;
    HICON icon = nullptr;
    // List box and combo box.
    std::vector<Item> items;
    // Index into items, or -1 for no selection. Insertion and deletion shift it so that it stays
    // on the same item.
    int selected = -1;
    // The first item a list box shows; rows are placed relative to it when painting, hit-testing
    // and answering LB_GETITEMRECT.
    int top = 0;
    // Used until WM_SETFONT supplies a real text height. The field height below starts out by the
    // same rule that message applies: 13 + 8 = 21.
    LONG itemHeight = 13;
    bool dropped = false;
    LONG fieldHeight = 21;
    LONG listHeight = 0;  // a combo box's dropped list
    // Trackbar.
    LONG minimum = 0, maximum = 100, position = 0, page = 20, line = 1;
    // True from a press on the thumb until the button is released; mouse moves change the position
    // only in between.
    bool dragging = false;
};

// Guards the map alone, not the contents of a Control. It is held just for the lookup or the
// erase, so no message is sent under it and a nested call into another control cannot deadlock on
// it.
std::mutex& ControlsLock() {
    static std::mutex m;
    return m;
}
// Allocated once and not destroyed, so windows that still get messages while the process runs its
// static destructors find the map intact.
std::map<HWND, std::shared_ptr<Control>>& Controls() {
    static auto* m = new std::map<HWND, std::shared_ptr<Control>>;
    return *m;
}

// Finds a window's state, creating it on the first message that asks. The caller gets a shared_ptr
// and must hold it while handling a message: a notification may make the parent destroy the
// window, which erases the map entry, and the Control then lives on until the handler returns.
std::shared_ptr<Control> StateOf(HWND hwnd) {
    std::lock_guard<std::mutex> g(ControlsLock());
    auto& c = Controls()[hwnd];
    if (!c) c = std::make_shared<Control>();
    return c;
}

void Forget(HWND hwnd) {
    std::lock_guard<std::mutex> g(ControlsLock());
    Controls().erase(hwnd);
}

DWORD StyleOf(HWND hwnd) { return static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_STYLE)); }
// Cut to 16 bits because the id shares WM_COMMAND's wParam with the notification code.
WORD IdOf(HWND hwnd) { return static_cast<WORD>(GetDlgCtrlID(hwnd)); }

// Synchronous: the parent runs its handler before this returns and may send messages back to the
// control or destroy it. Callers therefore store the new state first, so that the parent reads
// current values.
void NotifyParent(HWND hwnd, WORD code) {
    SendMessageW(GetParent(hwnd), WM_COMMAND, MAKEWPARAM(IdOf(hwnd), code), reinterpret_cast<LPARAM>(hwnd));
}

// Allocates one unit more than the reported length for the terminator GetWindowTextW writes, then
// cuts the string to the count actually copied. A text of 5 units uses a buffer of 6 and ends up
// with size 5.
std::u16string TextOf(HWND hwnd) {
    std::u16string text(static_cast<size_t>(GetWindowTextLengthW(hwnd)) + 1, u'\0');
    text.resize(static_cast<size_t>(GetWindowTextW(hwnd, text.data(), static_cast<int>(text.size()))));
    return text;
}

// Messages every control answers alike; true when handled.
bool Common(HWND hwnd, Control& c, UINT message, WPARAM wParam, LRESULT* result) {
    switch (message) {
    case WM_SETFONT:
        c.font = reinterpret_cast<HFONT>(wParam);
        // A null font is stored too, but the heights stay as the last real font left them, since
        // there is nothing to measure.
        if (c.font) {
            LOGFONTW font;
            GetObjectW(c.font, sizeof font, &font);
            c.itemHeight = gdi::MetricsOf(font).tmHeight;
            // The field is the text height plus 8 pixels: a font 16 high gives rows of 16 and a
            // combo field of 24.
            c.fieldHeight = c.itemHeight + 8;
        }
        InvalidateRect(hwnd, nullptr, TRUE);
        *result = 0;
        return true;
    case WM_GETFONT:
        *result = reinterpret_cast<LRESULT>(c.font);
        return true;
    case WM_NCDESTROY:
        // WM_NCDESTROY is the last message a window receives, so the entry goes here. Erasing it
        // any earlier would let the next message create a fresh, default state through StateOf.
        Forget(hwnd);
        *result = 0;
        return true;
    default:
        return false;
    }
}

// User input reaches only enabled controls.
bool IsInput(UINT message) {
    return (message >= WM_KEYFIRST && message <= WM_KEYLAST) || (message >= WM_MOUSEFIRST && message <= WM_MOUSELAST);
}

// Brackets one WM_PAINT: the constructor opens the paint and sets up font, transparent background
// and text colour, the destructor undoes it on every return path. BeginPaint also validates the
// update region, without which WM_PAINT would keep coming.
struct PaintScope {
    HWND hwnd;
    PAINTSTRUCT ps;
    HGDIOBJ oldFont = nullptr;
    PaintScope(HWND window, const Control& c) : hwnd(window) {
        BeginPaint(hwnd, &ps);
        // Without a font of its own the control draws with the one already in the DC, and oldFont
        // stays null so that the destructor restores nothing.
        if (c.font) oldFont = SelectObject(ps.hdc, c.font);
        SetBkMode(ps.hdc, TRANSPARENT);
        SetTextColor(ps.hdc, GetSysColor(IsWindowEnabled(hwnd) ? COLOR_BTNTEXT : COLOR_GRAYTEXT));
    }
    ~PaintScope() {
        // The font has to leave the DC before EndPaint gives the DC back; afterwards the handle in
        // ps.hdc may no longer be used.
        if (oldFont) SelectObject(ps.hdc, oldFont);
        EndPaint(hwnd, &ps);
    }
    RECT Client() const {
        RECT r;
        GetClientRect(hwnd, &r);
        return r;
    }
};

// ---------------------------------------------------------------------------
// Static and Button
// ---------------------------------------------------------------------------

void OwnerDraw(HWND hwnd, HDC hdc, UINT type, UINT item, UINT state, RECT rect, ULONG_PTR data) {
    DRAWITEMSTRUCT draw = {type, IdOf(hwnd), item, ODA_DRAWENTIRE, state, hwnd, hdc, rect, data};
    SendMessageW(GetParent(hwnd), WM_DRAWITEM, IdOf(hwnd), reinterpret_cast<LPARAM>(&draw));
}

LRESULT CALLBACK StaticProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    auto c = StateOf(hwnd);
    LRESULT result = 0;
    if (Common(hwnd, *c, message, wParam, &result)) return result;
    DWORD style = StyleOf(hwnd);
    switch (message) {
    case WM_GETDLGCODE:
        return DLGC_STATIC;
    case STM_SETICON: {
        // The previous icon goes back to the caller, who can then dispose of it; the control keeps
        // only the new handle. A null wParam clears the icon, and painting then draws nothing.
        HICON old = c->icon;
        c->icon = reinterpret_cast<HICON>(wParam);
        InvalidateRect(hwnd, nullptr, TRUE);
        return reinterpret_cast<LRESULT>(old);
    }
    case WM_PAINT: {
        PaintScope paint(hwnd, *c);
        RECT r = paint.Client();
        // The type bits hold one number rather than separate flags, so they are masked and
        // compared whole; testing a single bit would confuse types that share it.
        if ((style & SS_TYPEMASK) == SS_OWNERDRAW) {
            OwnerDraw(hwnd, paint.ps.hdc, ODT_STATIC, 0, 0, r, 0);
            return 0;
        }
        if ((style & SS_TYPEMASK) == SS_ICON) {
            if (c->icon) DrawIcon(paint.ps.hdc, 0, 0, c->icon);
            return 0;
        }
        // Sunken is a flag that combines with the text types. The edge is drawn without BF_ADJUST,
        // so r keeps its size and the text is laid out over the full client area.
        if (style & SS_SUNKEN) DrawEdge(paint.ps.hdc, &r, EDGE_SUNKEN, BF_RECT);
        UINT align = (style & SS_TYPEMASK) == SS_CENTER ? DT_CENTER
                     : ((style & SS_TYPEMASK) == SS_RIGHT || (GetWindowLongPtrW(hwnd, GWL_EXSTYLE) & WS_EX_RIGHT))
                         ? DT_RIGHT
                         : DT_LEFT;
        std::u16string text = TextOf(hwnd);
        DrawTextW(paint.ps.hdc, text.c_str(), -1, &r, align | DT_WORDBREAK);
        return 0;
    }
    default:
        return DefWindowProcW(hwnd, message, wParam, lParam);
    }
}

LRESULT CALLBACK ButtonProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    auto c = StateOf(hwnd);
    LRESULT result = 0;
    if (Common(hwnd, *c, message, wParam, &result)) return result;
    // The low four bits of a button's style are its kind, a number to be compared whole.
    bool group = (StyleOf(hwnd) & 0xF) == BS_GROUPBOX;
    // A group box swallows input even when enabled, because it is only a frame. Returning 0 here
    // also keeps the message from DefWindowProcW.
    if (IsInput(message) && (group || !IsWindowEnabled(hwnd))) return 0;
    switch (message) {
    case WM_GETDLGCODE:
        return group ? DLGC_STATIC : DLGC_BUTTON;
    case WM_LBUTTONUP:
        NotifyParent(hwnd, BN_CLICKED);
        return 0;
    case WM_KEYDOWN:
        if (wParam == VK_SPACE) NotifyParent(hwnd, BN_CLICKED);
        return 0;
    case WM_PAINT: {
        PaintScope paint(hwnd, *c);
        RECT r = paint.Client();
        std::u16string text = TextOf(hwnd);
        if (group) {
            // The frame runs through the middle of the caption's line.
            RECT frame = r;
            frame.top += c->itemHeight / 2;
            DrawEdge(paint.ps.hdc, &frame, EDGE_ETCHED, BF_RECT);
            RECT caption = {r.left + 8, r.top, r.right - 8, r.top + c->itemHeight};
            // The constructor chose a transparent background; the caption needs an opaque one in
            // the face colour so that it blanks the stretch of frame line behind its letters. It
            // must therefore be drawn after the frame.
            SetBkMode(paint.ps.hdc, OPAQUE);
            SetBkColor(paint.ps.hdc, GetSysColor(COLOR_BTNFACE));
            DrawTextW(paint.ps.hdc, text.c_str(), -1, &caption, DT_LEFT | DT_SINGLELINE);
        } else {
            FillRect(paint.ps.hdc, &r, GetSysColorBrush(COLOR_BTNFACE));
            RECT edge = r;
            DrawEdge(paint.ps.hdc, &edge, EDGE_ETCHED, BF_RECT);
            DrawTextW(paint.ps.hdc, text.c_str(), -1, &r, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
            if (GetFocus() == hwnd) {
                // Shrunk by 3 pixels on each side so that the focus rectangle sits inside the
                // etched edge. The text is already drawn, so changing r here affects nothing else.
                InflateRect(&r, -3, -3);
                DrawFocusRect(paint.ps.hdc, &r);
            }
        }
        return 0;
    }
    default:
        return DefWindowProcW(hwnd, message, wParam, lParam);
    }
}

// ---------------------------------------------------------------------------
// Items of list boxes and combo boxes
// ---------------------------------------------------------------------------

int Count(const Control& c) { return static_cast<int>(c.items.size()); }

// Puts a new item in and returns the index it landed on. With sorted set the index passed in is
// ignored; otherwise one that is negative or beyond the end means append, so LB_ADDSTRING passes
// -1. A null text becomes an empty string.
int Insert(Control& c, int at, const char16_t* text, bool sorted) {
    Item item{text ? text : u"", 0};
    if (sorted) {
        // The binary search relies on the items already being in this order. It compares UTF-16
        // units, so case matters and "Z" comes before "a"; upper_bound puts a duplicate after its
        // equals, keeping them in order of arrival.
        auto it = std::upper_bound(c.items.begin(), c.items.end(), item,
                                   [](const Item& a, const Item& b) { return a.text < b.text; });
        at = static_cast<int>(it - c.items.begin());
    }
    if (at < 0 || at > Count(c)) at = Count(c);
    c.items.insert(c.items.begin() + at, item);
    // Keeps the selection on the same item: with item 2 selected, inserting at 1 or 2 makes it 3,
    // inserting at 3 leaves it. A selection of -1 is below every index and stays.
    if (c.selected >= at) ++c.selected;
    return at;
}

// The item messages list boxes and combo boxes share, by their list-box
// numbers; true when handled.
bool ItemMessage(HWND hwnd, Control& c, UINT message, WPARAM wParam, LPARAM lParam, bool sorted, LRESULT* result) {
    int index = static_cast<int>(wParam);
    // The range check comes after the cast to int, so a wParam of -1 is negative and counts as
    // invalid.
    bool valid = index >= 0 && index < Count(c);
    switch (message) {
    case LB_ADDSTRING:
        *result = Insert(c, -1, reinterpret_cast<const char16_t*>(lParam), sorted);
        break;
    case LB_INSERTSTRING:
        *result = Insert(c, index, reinterpret_cast<const char16_t*>(lParam), false);
        // Messages that change what is shown leave the switch by break and reach the
        // InvalidateRect at the end; queries and failed calls return directly and cause no
        // repaint.
        break;
    case LB_DELETESTRING:
        if (!valid) {
            *result = LB_ERR;
            return true;
        }
        c.items.erase(c.items.begin() + index);
        // Deleting the selected item clears the selection, and deleting one above it moves it up:
        // with 4 selected, removing 1 makes it 3.
        if (c.selected == index)
            c.selected = -1;
        else if (c.selected > index)
            --c.selected;
        *result = Count(c);
        break;
    case LB_RESETCONTENT:
        c.items.clear();
        c.selected = -1;
        c.top = 0;
        *result = 0;
        break;
    case LB_GETCOUNT:
        *result = Count(c);
        return true;
    case LB_GETCURSEL:
        *result = c.selected;
        return true;
    case LB_SETCURSEL:
        // An index out of range, -1 included, clears the selection and answers LB_ERR. Passing -1
        // is the way to deselect, so that answer does not mean the request had no effect.
        c.selected = valid ? index : -1;
        *result = valid ? index : LB_ERR;
        break;
    case LB_GETTEXT:
        if (!valid || !lParam) {
            *result = LB_ERR;
            return true;
        }
        // No buffer size comes with this message: the caller must provide room for the length
        // LB_GETTEXTLEN reports plus one unit for the terminator. A text of 5 units writes 6.
        std::copy(c.items[index].text.begin(), c.items[index].text.end(), reinterpret_cast<char16_t*>(lParam));
        reinterpret_cast<char16_t*>(lParam)[c.items[index].text.size()] = 0;
        *result = static_cast<LRESULT>(c.items[index].text.size());
        return true;
    case LB_GETTEXTLEN:
        *result = valid ? static_cast<LRESULT>(c.items[index].text.size()) : LB_ERR;
        return true;
    case LB_GETITEMDATA:
        *result = valid ? c.items[index].data : LB_ERR;
        return true;
    case LB_SETITEMDATA:
        if (valid) c.items[index].data = lParam;
        *result = valid ? 0 : LB_ERR;
        return true;
    default:
        return false;
    }
    InvalidateRect(hwnd, nullptr, TRUE);
    return true;
}

// Combo-box messages to their list-box twins.
UINT AsListMessage(UINT message) {
    switch (message) {
    case CB_ADDSTRING:
        return LB_ADDSTRING;
    case CB_INSERTSTRING:
        return LB_INSERTSTRING;
    case CB_DELETESTRING:
        return LB_DELETESTRING;
    case CB_RESETCONTENT:
        return LB_RESETCONTENT;
    case CB_GETCOUNT:
        return LB_GETCOUNT;
    case CB_GETCURSEL:
        return LB_GETCURSEL;
    case CB_SETCURSEL:
        return LB_SETCURSEL;
    case CB_GETLBTEXT:
        return LB_GETTEXT;
    case CB_GETLBTEXTLEN:
        return LB_GETTEXTLEN;
    case CB_GETITEMDATA:
        return LB_GETITEMDATA;
    case CB_SETITEMDATA:
        return LB_SETITEMDATA;
    default:
        return 0;
    }
}

// A selection the user made: notified when it changed.
void UserSelects(HWND hwnd, Control& c, int index, WORD code, bool notify) {
    // A step past the end settles on the last row: Down on row 4 of 5 asks for 5 and gets 4, which
    // is already selected, so nothing is repainted and the parent hears nothing.
    index = std::clamp(index, 0, Count(c) - 1);
    if (Count(c) == 0 || index == c.selected) return;
    c.selected = index;
    InvalidateRect(hwnd, nullptr, TRUE);
    if (notify) NotifyParent(hwnd, code);
}

// Turns a navigation key into the row to select, without checking it against the item count;
// UserSelects does the clamping. Keys that do not navigate give -2, for which the callers do
// nothing.
int StepFor(WPARAM key, const Control& c, int visibleRows) {
    switch (key) {
    case VK_UP:
    case VK_LEFT:
        // With nothing selected Up picks the first row. Down needs no such case, as -1 + 1 is row
        // 0 already.
        return c.selected < 0 ? 0 : c.selected - 1;
    case VK_DOWN:
    case VK_RIGHT:
        return c.selected + 1;
    case VK_PRIOR:
        return c.selected - std::max(visibleRows - 1, 1);
    case VK_NEXT:
        // A page is one row less than what fits, so one old row stays in view: 7 visible rows move
        // the selection by 6. The lower bound of 1 keeps the key working in a list a single row
        // high.
        return c.selected + std::max(visibleRows - 1, 1);
    case VK_HOME:
        return 0;
    case VK_END:
        return Count(c) - 1;
    default:
        return -2;
    }
}

// ---------------------------------------------------------------------------
// ListBox
// ---------------------------------------------------------------------------

int VisibleRows(HWND hwnd, const Control& c) {
    RECT r;
    GetClientRect(hwnd, &r);
    return std::max<int>(1, static_cast<int>((r.bottom - r.top) / std::max<LONG>(c.itemHeight, 1)));
}

// Scrolls as little as needed to show the selection. With 7 rows, top 0 and item 9 selected, top
// becomes 9 - 7 + 1 = 3 and items 3 to 9 show. Without a selection top stays put.
void KeepVisible(HWND hwnd, Control& c) {
    int rows = VisibleRows(hwnd, c);
    if (c.selected < 0) return;
    if (c.selected < c.top) c.top = c.selected;
    if (c.selected >= c.top + rows) c.top = c.selected - rows + 1;
}

void PaintList(HWND hwnd, Control& c) {
    PaintScope paint(hwnd, c);
    RECT client = paint.Client();
    FillRect(paint.ps.hdc, &client, GetSysColorBrush(COLOR_WINDOW));
    bool ownerDrawn = StyleOf(hwnd) & LBS_OWNERDRAWFIXED;
    bool focused = GetFocus() == hwnd;
    for (int i = c.top; i < Count(c); ++i) {
        RECT row = {0, (i - c.top) * c.itemHeight, client.right, (i - c.top + 1) * c.itemHeight};
        // Stops at the first row that starts below the client area, so a partly visible last row
        // is still painted.
        if (row.top >= client.bottom) break;
        UINT state = (i == c.selected ? ODS_SELECTED : 0) | (focused && i == c.selected ? ODS_FOCUS : 0);
        // The parent draws the whole row, highlight and focus included, guided by the state bits;
        // the default drawing below is skipped.
        if (ownerDrawn) {
            OwnerDraw(hwnd, paint.ps.hdc, ODT_LISTBOX, static_cast<UINT>(i), state, row,
                      static_cast<ULONG_PTR>(c.items[i].data));
            continue;
        }
        if (i == c.selected) {
            FillRect(paint.ps.hdc, &row, GetSysColorBrush(COLOR_HIGHLIGHT));
            SetTextColor(paint.ps.hdc, GetSysColor(COLOR_HIGHLIGHTTEXT));
        } else {
            // The text colour stays in the DC from row to row, so it has to be set back after the
            // highlighted one.
            SetTextColor(paint.ps.hdc, GetSysColor(COLOR_WINDOWTEXT));
        }
        RECT text = row;
        text.left += 2;
        DrawTextW(paint.ps.hdc, c.items[i].text.c_str(), -1, &text, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
        if (state & ODS_FOCUS) DrawFocusRect(paint.ps.hdc, &row);
    }
}

LRESULT CALLBACK ListBoxProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    auto c = StateOf(hwnd);
    LRESULT result = 0;
    if (Common(hwnd, *c, message, wParam, &result)) return result;
    DWORD style = StyleOf(hwnd);
    // Item messages come before the check for a disabled window, so a program can fill and query a
    // list box that takes no user input.
    if (ItemMessage(hwnd, *c, message, wParam, lParam, (style & LBS_SORT) != 0, &result)) {
        if (message == LB_SETCURSEL) KeepVisible(hwnd, *c);
        return result;
    }
    if (IsInput(message) && !IsWindowEnabled(hwnd)) return 0;
    bool notify = (style & LBS_NOTIFY) != 0;
    switch (message) {
    case WM_CREATE:
        if (style & LBS_OWNERDRAWFIXED) {
            // The parent is asked for the row height once, during creation, with the current
            // height offered as the default; an answer of 0 keeps it.
            MEASUREITEMSTRUCT measure = {ODT_LISTBOX, IdOf(hwnd), 0, 0, static_cast<UINT>(c->itemHeight), 0};
            SendMessageW(GetParent(hwnd), WM_MEASUREITEM, IdOf(hwnd), reinterpret_cast<LPARAM>(&measure));
            if (measure.itemHeight) c->itemHeight = static_cast<LONG>(measure.itemHeight);
        }
        return 0;
    case LB_GETITEMHEIGHT:
        return c->itemHeight;
    case LB_SETITEMHEIGHT:
        if (LOWORD(lParam) == 0) return LB_ERR;
        c->itemHeight = LOWORD(lParam);
        InvalidateRect(hwnd, nullptr, TRUE);
        return 0;
    case LB_GETTOPINDEX:
        return c->top;
    case LB_GETITEMRECT: {
        // The rectangle is relative to the first visible item and may lie outside the client area:
        // with top 3 and rows of 13, item 1 spans -26 to -13.
        int index = static_cast<int>(wParam);
        auto* r = reinterpret_cast<RECT*>(lParam);
        if (!r || index < 0 || index >= Count(*c)) return LB_ERR;
        RECT client;
        GetClientRect(hwnd, &client);
        *r = RECT{0, (index - c->top) * c->itemHeight, client.right, (index - c->top + 1) * c->itemHeight};
        return 0;
    }
    case WM_GETDLGCODE:
        return DLGC_WANTARROWS | DLGC_WANTCHARS;
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
        InvalidateRect(hwnd, nullptr, TRUE);
        return 0;
    case WM_LBUTTONDOWN: {
        SetFocus(hwnd);
        // The row under the pointer counts from the top visible item: y = 40 with rows of 13 is
        // row 3, which with top 2 means item 5. A click below the last item changes nothing but
        // the focus.
        int row = static_cast<int>(static_cast<short>(HIWORD(lParam)) / std::max<LONG>(c->itemHeight, 1));
        if (row >= 0 && c->top + row < Count(*c)) UserSelects(hwnd, *c, c->top + row, LBN_SELCHANGE, notify);
        return 0;
    }
    case WM_LBUTTONDBLCLK:
        if (notify) NotifyParent(hwnd, LBN_DBLCLK);
        return 0;
    case WM_KEYDOWN: {
        int next = StepFor(wParam, *c, VisibleRows(hwnd, *c));
        if (next != -2) {
            UserSelects(hwnd, *c, next, LBN_SELCHANGE, notify);
            KeepVisible(hwnd, *c);
        }
        return 0;
    }
    case WM_PAINT:
        PaintList(hwnd, *c);
        return 0;
    default:
        return DefWindowProcW(hwnd, message, wParam, lParam);
    }
}

// ---------------------------------------------------------------------------
// ComboBox: a drop-down list (the field shows the selection; the list drops
// below it on a click and closes at a choice, Enter or Esc).
// ---------------------------------------------------------------------------

// The dropped list lies below the field, outside the window: the combo box
// takes the mouse while it is dropped, so that a click on the list reaches it
// and a click anywhere else closes it.
void Drop(HWND hwnd, Control& c, bool dropped) {
    // The flag changes before the capture and the notification, so a nested call for the same
    // state, say from the parent's handler, returns here and CBN_DROPDOWN or CBN_CLOSEUP goes out
    // once per change.
    if (c.dropped == dropped) return;
    c.dropped = dropped;
    if (dropped)
        SetCapture(hwnd);
    else if (GetCapture() == hwnd)
        ReleaseCapture();
    NotifyParent(hwnd, dropped ? CBN_DROPDOWN : CBN_CLOSEUP);
    InvalidateRect(hwnd, nullptr, TRUE);
}

void PaintCombo(HWND hwnd, Control& c) {
    PaintScope paint(hwnd, c);
    RECT field = paint.Client();
    field.bottom = c.fieldHeight;
    FillRect(paint.ps.hdc, &field, GetSysColorBrush(IsWindowEnabled(hwnd) ? COLOR_WINDOW : COLOR_BTNFACE));
    FrameRect(paint.ps.hdc, &field, GetSysColorBrush(COLOR_BTNSHADOW));
    RECT button = {field.right - GetSystemMetrics(SM_CXVSCROLL), field.top, field.right, field.bottom};
    DrawEdge(paint.ps.hdc, &button, EDGE_ETCHED, BF_RECT);
    if (c.selected >= 0) {
        RECT text = {field.left + 3, field.top, button.left, field.bottom};
        DrawTextW(paint.ps.hdc, c.items[c.selected].text.c_str(), -1, &text, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
    }
    // The list is as tall as all its items together, with room for one row when empty: rows of 13
    // give 13 for no items and 52 for four.
    if (!c.dropped) return;
    // The dropped list, below the field.
    RECT list = {field.left, field.bottom, field.right,
                 field.bottom + std::max<LONG>(c.itemHeight, c.itemHeight * std::max(Count(c), 1))};
    FillRect(paint.ps.hdc, &list, GetSysColorBrush(COLOR_WINDOW));
    FrameRect(paint.ps.hdc, &list, GetSysColorBrush(COLOR_WINDOWTEXT));
    for (int i = 0; i < Count(c); ++i) {
        RECT row = {list.left + 1, list.top + i * c.itemHeight, list.right - 1, list.top + (i + 1) * c.itemHeight};
        if (i == c.selected) FillRect(paint.ps.hdc, &row, GetSysColorBrush(COLOR_HIGHLIGHT));
        SetTextColor(paint.ps.hdc, GetSysColor(i == c.selected ? COLOR_HIGHLIGHTTEXT : COLOR_WINDOWTEXT));
        row.left += 2;
        DrawTextW(paint.ps.hdc, c.items[i].text.c_str(), -1, &row, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
    }
}

LRESULT CALLBACK ComboBoxProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    auto c = StateOf(hwnd);
    LRESULT result = 0;
    if (Common(hwnd, *c, message, wParam, &result)) {
        // The field height follows the font, so the window is resized in place. GetWindowRect
        // gives screen coordinates while MoveWindow expects the parent's, hence the conversion.
        // Common has already invalidated the window and set the new fieldHeight.
        if (message == WM_SETFONT) {
            RECT r;
            GetWindowRect(hwnd, &r);
            POINT at = {r.left, r.top};
            ScreenToClient(GetParent(hwnd), &at);
            MoveWindow(hwnd, at.x, at.y, r.right - r.left, c->fieldHeight, FALSE);
        }
        return result;
    }
    UINT listMessage = AsListMessage(message);
    if (listMessage && ItemMessage(hwnd, *c, listMessage, wParam, lParam, (StyleOf(hwnd) & CBS_SORT) != 0, &result))
        return result;
    if (IsInput(message) && !IsWindowEnabled(hwnd)) return 0;
    switch (message) {
    case WM_CREATE: {
        // The template's height is the dropped list's; the window is the field.
        auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
        c->listHeight = create->cy;
        MoveWindow(hwnd, create->x, create->y, create->cx, c->fieldHeight, FALSE);
        return 0;
    }
    case CB_SHOWDROPDOWN:
        Drop(hwnd, *c, wParam != 0);
        return TRUE;
    case CB_GETDROPPEDSTATE:
        return c->dropped ? TRUE : FALSE;
    case WM_GETDLGCODE:
        // While dropped the combo box asks for all keys, so that in a dialog Enter and Esc close
        // the list instead of pressing the default button or cancelling the dialog.
        return DLGC_WANTARROWS | DLGC_WANTCHARS | (c->dropped ? DLGC_WANTALLKEYS : 0);
    case WM_SETFOCUS:
        InvalidateRect(hwnd, nullptr, TRUE);
        return 0;
    case WM_KILLFOCUS:
        Drop(hwnd, *c, false);
        return 0;
    case WM_LBUTTONDOWN: {
        SetFocus(hwnd);
        // Read as signed: with the capture held, clicks above or left of the window arrive too,
        // with negative coordinates.
        LONG y = static_cast<short>(HIWORD(lParam));
        if (!c->dropped) {
            Drop(hwnd, *c, true);
            return 0;
        }
        RECT field;
        GetClientRect(hwnd, &field);
        LONG x = static_cast<short>(LOWORD(lParam));
        bool inList = x >= 0 && x < field.right && y >= c->fieldHeight;
        // Rows start right below the field: with a field of 21 and rows of 13, y = 50 gives 29 /
        // 13 = row 2. A click on the field or beside the list gives -1, which closes the list
        // without choosing.
        int row = inList ? static_cast<int>((y - c->fieldHeight) / std::max<LONG>(c->itemHeight, 1)) : -1;
        // The choice comes before closing, so the parent gets CBN_SELCHANGE ahead of CBN_CLOSEUP
        // and already finds the new selection.
        if (row >= 0 && row < Count(*c)) UserSelects(hwnd, *c, row, CBN_SELCHANGE, true);
        Drop(hwnd, *c, false);
        return 0;
    }
    case WM_KEYDOWN: {
        if (c->dropped && (wParam == VK_RETURN || wParam == VK_ESCAPE)) {
            Drop(hwnd, *c, false);
            return 0;
        }
        // The item count stands in for the visible rows, so Page Down from any selected item
        // reaches the last: from item 1 of 5 it asks for 1 + 4 = 5, clamped to 4.
        int next = StepFor(wParam, *c, Count(*c));
        if (next != -2) UserSelects(hwnd, *c, next, CBN_SELCHANGE, true);
        return 0;
    }
    case WM_PAINT:
        PaintCombo(hwnd, *c);
        return 0;
    default:
        return DefWindowProcW(hwnd, message, wParam, lParam);
    }
}

// ---------------------------------------------------------------------------
// Trackbar
// ---------------------------------------------------------------------------

constexpr LONG kChannelInset = 8;
// Used for painting as well as hit-testing, through half the width on either side of the thumb's
// centre.
constexpr LONG kThumbWidth = 10;

// The inner max keeps std::clamp's bounds in order while minimum exceeds maximum, as can happen
// when the two are set one after the other: a minimum of 200 with a maximum of 100 gives position
// 200.
LONG Clamp(const Control& c, LONG position) { return std::clamp(position, c.minimum, std::max(c.minimum, c.maximum)); }

// Maps the position to a client x within the inset channel. In a client area 216 wide the channel
// is 200, so position 25 of 0 to 100 lies at 8 + 50 = 58. The lower bounds of 1 cover an empty
// range and a very narrow window.
LONG ThumbCentre(HWND hwnd, const Control& c) {
    RECT r;
    GetClientRect(hwnd, &r);
    LONG span = std::max<LONG>(c.maximum - c.minimum, 1);
    LONG width = std::max<LONG>(r.right - 2 * kChannelInset, 1);
    return kChannelInset + MulDiv(c.position - c.minimum, width, span);
}

// The inverse of ThumbCentre: in the same 216-pixel window x = 58 gives 50 * 100 / 200 = 25.
// Points beyond the channel clamp to the ends. MulDiv rounds to the nearest, so on a wide range
// several positions share one pixel.
LONG PositionAt(HWND hwnd, const Control& c, LONG x) {
    RECT r;
    GetClientRect(hwnd, &r);
    LONG width = std::max<LONG>(r.right - 2 * kChannelInset, 1);
    return Clamp(c, c.minimum + MulDiv(x - kChannelInset, c.maximum - c.minimum, width));
}

// Moves the thumb for the user and tells the parent. The position is stored first, so a parent
// that asks with TBM_GETPOS gets the new value; it needs to for all but the two thumb codes, which
// alone carry the position, cut to 16 bits.
void Scroll(HWND hwnd, Control& c, WORD code, LONG position) {
    c.position = Clamp(c, position);
    InvalidateRect(hwnd, nullptr, TRUE);
    WORD reported = (code == TB_THUMBTRACK || code == TB_THUMBPOSITION) ? static_cast<WORD>(c.position) : 0;
    SendMessageW(GetParent(hwnd), WM_HSCROLL, MAKEWPARAM(code, reported), reinterpret_cast<LPARAM>(hwnd));
}

// For moves that are complete in one step: the parent gets the scroll code, then TB_ENDTRACK.
// Dragging calls Scroll alone until the button is released.
void ScrollAndEnd(HWND hwnd, Control& c, WORD code, LONG position) {
    Scroll(hwnd, c, code, position);
    SendMessageW(GetParent(hwnd), WM_HSCROLL, MAKEWPARAM(TB_ENDTRACK, 0), reinterpret_cast<LPARAM>(hwnd));
}

LRESULT CALLBACK TrackbarProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    auto c = StateOf(hwnd);
    LRESULT result = 0;
    if (Common(hwnd, *c, message, wParam, &result)) return result;
    if (IsInput(message) && !IsWindowEnabled(hwnd)) return 0;
    switch (message) {
    case TBM_GETPOS:
        return c->position;
    case TBM_GETRANGEMIN:
        return c->minimum;
    case TBM_GETRANGEMAX:
        return c->maximum;
    case TBM_SETPOS:
        c->position = Clamp(*c, static_cast<LONG>(lParam));
        if (wParam) InvalidateRect(hwnd, nullptr, TRUE);
        return 0;
    case TBM_SETRANGE:
        // Both ends are signed 16-bit halves of lParam, so negative ranges work here; wider ones
        // need the separate minimum and maximum messages.
        c->minimum = static_cast<short>(LOWORD(lParam));
        c->maximum = static_cast<short>(HIWORD(lParam));
        c->position = Clamp(*c, c->position);
        // The page becomes a fifth of the range, replacing any size set before: 0 to 100 gives 20,
        // and 0 to 3 gives 0, raised to 1 so that paging still moves.
        c->page = std::max<LONG>((c->maximum - c->minimum) / 5, 1);
        if (wParam) InvalidateRect(hwnd, nullptr, TRUE);
        return 0;
    case TBM_SETRANGEMIN:
        c->minimum = static_cast<LONG>(lParam);
        c->position = Clamp(*c, c->position);
        return 0;
    case TBM_SETRANGEMAX:
        c->maximum = static_cast<LONG>(lParam);
        c->position = Clamp(*c, c->position);
        return 0;
    case TBM_SETPAGESIZE: {
        LONG old = c->page;
        c->page = static_cast<LONG>(lParam);
        return old;
    }
    case TBM_GETPAGESIZE:
        return c->page;
    case TBM_SETLINESIZE: {
        LONG old = c->line;
        c->line = static_cast<LONG>(lParam);
        return old;
    }
    case TBM_GETLINESIZE:
        return c->line;
    case TBM_GETTHUMBRECT: {
        auto* r = reinterpret_cast<RECT*>(lParam);
        if (!r) return 0;
        RECT client;
        GetClientRect(hwnd, &client);
        LONG centre = ThumbCentre(hwnd, *c);
        *r = RECT{centre - kThumbWidth / 2, client.top + 2, centre + kThumbWidth / 2, client.bottom - 2};
        return 0;
    }
    case WM_GETDLGCODE:
        return DLGC_WANTARROWS;
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
        InvalidateRect(hwnd, nullptr, TRUE);
        return 0;
    case WM_KEYDOWN:
        switch (wParam) {
        case VK_LEFT:
        case VK_UP:
            ScrollAndEnd(hwnd, *c, TB_LINEUP, c->position - c->line);
            break;
        case VK_RIGHT:
        case VK_DOWN:
            ScrollAndEnd(hwnd, *c, TB_LINEDOWN, c->position + c->line);
            break;
        case VK_PRIOR:
            ScrollAndEnd(hwnd, *c, TB_PAGEUP, c->position - c->page);
            break;
        case VK_NEXT:
            ScrollAndEnd(hwnd, *c, TB_PAGEDOWN, c->position + c->page);
            break;
        case VK_HOME:
            ScrollAndEnd(hwnd, *c, TB_TOP, c->minimum);
            break;
        case VK_END:
            ScrollAndEnd(hwnd, *c, TB_BOTTOM, c->maximum);
            break;
        default:
            break;
        }
        return 0;
    case WM_LBUTTONDOWN: {
        SetFocus(hwnd);
        LONG x = static_cast<short>(LOWORD(lParam));
        LONG centre = ThumbCentre(hwnd, *c);
        // A press on the thumb only starts a drag; position and parent stay untouched until the
        // mouse moves or the button is released. A press elsewhere moves one page towards the
        // pointer: from 50 with page 20, a click on the left gives 30.
        if (x >= centre - kThumbWidth / 2 && x <= centre + kThumbWidth / 2) {
            c->dragging = true;
            return 0;
        }
        ScrollAndEnd(hwnd, *c, x < centre ? TB_PAGEUP : TB_PAGEDOWN, c->position + (x < centre ? -c->page : c->page));
        return 0;
    }
    case WM_MOUSEMOVE:
        if (c->dragging && (wParam & MK_LBUTTON))
            Scroll(hwnd, *c, TB_THUMBTRACK, PositionAt(hwnd, *c, static_cast<short>(LOWORD(lParam))));
        return 0;
    case WM_LBUTTONUP:
        if (c->dragging) {
            // Cleared before the parent is notified, so mouse moves handled during its reaction no
            // longer count as dragging. The final position is taken from the release point itself.
            c->dragging = false;
            ScrollAndEnd(hwnd, *c, TB_THUMBPOSITION, PositionAt(hwnd, *c, static_cast<short>(LOWORD(lParam))));
        }
        return 0;
    case WM_PAINT: {
        PaintScope paint(hwnd, *c);
        RECT r = paint.Client();
        LONG middle = (r.top + r.bottom) / 2;
        RECT channel = {kChannelInset, middle - 2, r.right - kChannelInset, middle + 2};
        DrawEdge(paint.ps.hdc, &channel, EDGE_SUNKEN, BF_RECT);
        RECT thumb;
        // Asks through the message programs use as well, so the painted thumb and the reported
        // rectangle agree.
        SendMessageW(hwnd, TBM_GETTHUMBRECT, 0, reinterpret_cast<LPARAM>(&thumb));
        FillRect(paint.ps.hdc, &thumb, GetSysColorBrush(IsWindowEnabled(hwnd) ? COLOR_HIGHLIGHT : COLOR_BTNSHADOW));
        if (GetFocus() == hwnd) DrawFocusRect(paint.ps.hdc, &r);
        return 0;
    }
    default:
        return DefWindowProcW(hwnd, message, wParam, lParam);
    }
}

// The remaining class fields stay zero; there is no background brush, so the controls that need a
// background fill it in their own painting.
void Register(const char16_t* name, WNDPROC proc) {
    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = proc;
    wc.lpszClassName = name;
    RegisterClassExW(&wc);
}

}  // namespace

namespace qtr5um::user {

// May be called repeatedly and from several threads: call_once registers the classes the first
// time and makes concurrent callers wait until that is done.
void RegisterSystemClasses() {
    static std::once_flag once;
    std::call_once(once, [] {
        Register(WC_STATICW, StaticProc);
        Register(WC_BUTTONW, ButtonProc);
        Register(WC_LISTBOXW, ListBoxProc);
        Register(WC_COMBOBOXW, ComboBoxProc);
        Register(TRACKBAR_CLASSW, TrackbarProc);
    });
}

}  // namespace qtr5um::user

BOOL WINAPI InitCommonControlsEx(const INITCOMMONCONTROLSEX* picce) {
    // The size must match exactly. The requested class set in dwICC is not consulted; a valid call
    // makes sure that all five classes above are registered.
    if (!picce || picce->dwSize != sizeof(INITCOMMONCONTROLSEX)) return FALSE;
    user::RegisterSystemClasses();
    return TRUE;
}
