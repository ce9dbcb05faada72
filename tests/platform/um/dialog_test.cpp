// Dialogs from a compiled resource script: the template's controls at their
// dialog-unit places, the controls' messages and the notifications user input
// gives, keyboard navigation, modal loops (dialogs and message boxes), owner
// drawing and the composed display list; icons and PNG resources.
#include <windows.h>

#include <commctrl.h>
#include <qtr5png.h>
#include <simum/display.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "hosttest.h"
#include "testresource.h"

namespace {

// What the dialog's parent heard, in order.
struct Heard {
    UINT message;
    WORD id;
    // For WM_COMMAND this is the high word of wParam, the notification code; for WM_HSCROLL it is
    // the low word, the scroll code. Codes() can therefore treat both alike.
    WORD code;
};
// Filled by TestDialogProc and read by the tests. It outlives a single test, so the fixture's
// constructor empties it.
std::vector<Heard> gHeard;
// Zero-based list index of the row drawn heavy; 1 is the second row.
int gBoldRow = 1;

// Serves both the fixture's modeless dialog and the modal one run by DialogBoxParamW. It records
// commands and scrolls in gHeard and paints the rows of IDC_LIST.
INT_PTR CALLBACK TestDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_INITDIALOG:
        // A non-zero creation parameter is a virtual key for the dialog to receive. It is posted,
        // not sent, so it waits in the queue until the modal loop runs: VK_ESCAPE then comes back
        // as IDCANCEL and ends the dialog. The fixture passes 0 and gets no key.
        if (lParam) PostMessageW(dialog, WM_KEYDOWN, static_cast<WPARAM>(lParam), 0);
        return TRUE;
    case WM_COMMAND:
        gHeard.push_back({message, LOWORD(wParam), HIWORD(wParam)});
        // The id given to EndDialog becomes the return value of DialogBoxParamW.
        if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) EndDialog(dialog, LOWORD(wParam));
        return TRUE;
    case WM_HSCROLL:
        // A trackbar's WM_HSCROLL carries the control's handle in lParam, not its id, so the id is
        // looked up from the handle.
        gHeard.push_back({message, static_cast<WORD>(GetDlgCtrlID(reinterpret_cast<HWND>(lParam))), LOWORD(wParam)});
        return TRUE;
    case WM_DRAWITEM: {
        // As a device list draws its rows: the active one heavy, the focus marked.
        auto* draw = reinterpret_cast<DRAWITEMSTRUCT*>(lParam);
        // FALSE tells the dialog manager that the message was not handled here.
        if (draw->CtlID != IDC_LIST) return FALSE;
        // LB_GETTEXT takes no buffer size, so a row's text with its terminator must fit in 64
        // characters.
        char16_t text[64] = {};
        SendMessageW(draw->hwndItem, LB_GETTEXT, draw->itemID, reinterpret_cast<LPARAM>(text));
        LOGFONTW font;
        // Starts from the font already selected in the device context, so a row's font differs
        // from the list's in weight alone.
        GetObjectW(GetCurrentObject(draw->hDC, OBJ_FONT), sizeof font, &font);
        if (static_cast<int>(draw->itemID) == gBoldRow) font.lfWeight = FW_HEAVY;
        HFONT made = CreateFontIndirectW(&font);
        // The saved state covers the font and the text colour, so one RestoreDC undoes both and
        // the next row starts with neither.
        int saved = SaveDC(draw->hDC);
        SelectObject(draw->hDC, made);
        if (draw->itemState & ODS_SELECTED) {
            // Only a selected row gets its background filled here. The system owns the brush from
            // GetSysColorBrush, so it is not deleted.
            FillRect(draw->hDC, &draw->rcItem, GetSysColorBrush(COLOR_HIGHLIGHT));
            SetTextColor(draw->hDC, GetSysColor(COLOR_HIGHLIGHTTEXT));
        }
        DrawTextW(draw->hDC, text, -1, &draw->rcItem, DT_SINGLELINE | DT_VCENTER);
        if (draw->itemState & ODS_FOCUS) DrawFocusRect(draw->hDC, &draw->rcItem);
        // Must come before DeleteObject: restoring takes the made font out of the device context,
        // and a font should not be deleted while it is selected.
        RestoreDC(draw->hDC, saved);
        DeleteObject(made);
        // A dialog procedure's return value only says whether it handled the message; the
        // message's own result goes through DWLP_MSGRESULT. It is set last because messages
        // handled in between could overwrite it.
        SetWindowLongPtrW(dialog, DWLP_MSGRESULT, TRUE);
        return TRUE;
    }
    default:
        return FALSE;
    }
}

// Gives a control's rectangle in the dialog's client coordinates, the space MapDialogRect answers
// in. GetWindowRect answers in screen coordinates, so both corners are converted.
RECT ClientRectOf(HWND dialog, int id) {
    RECT r;
    GetWindowRect(GetDlgItem(dialog, id), &r);
    POINT a = {r.left, r.top}, b = {r.right, r.bottom};
    ScreenToClient(dialog, &a);
    ScreenToClient(dialog, &b);
    return RECT{a.x, a.y, b.x, b.y};
}

// Posts what a user's hand does, then lets the thread handle it.
void Pump(HWND dialog) {
    MSG msg;
    // IsDialogMessageW sees each message first, which is what turns Tab, Enter and Esc into
    // navigation and commands; only what it declines is dispatched directly. PeekMessageW does not
    // wait, so the loop ends once the queue is empty.
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
        if (!IsDialogMessageW(dialog, &msg)) DispatchMessageW(&msg);
}
// x and y are client coordinates of the control. The messages are posted straight to it without
// hit-testing, so they also reach a disabled control, and y may lie below the control's own field.
void Click(HWND dialog, HWND control, LONG x, LONG y) {
    PostMessageW(control, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(x, y));
    PostMessageW(control, WM_LBUTTONUP, 0, MAKELPARAM(x, y));
    Pump(dialog);
}
// Both messages are posted before the queue is pumped, so the key-up goes to the control that had
// the focus at the key-down, even when the key moves the focus. The caller must have given a
// control the focus, by SetFocus or a click.
void Key(HWND dialog, WPARAM key) {
    PostMessageW(GetFocus(), WM_KEYDOWN, key, 0);
    PostMessageW(GetFocus(), WM_KEYUP, key, 0);
    Pump(dialog);
}

// Picks the codes of one message in the order they arrived. The ids are dropped, so codes from
// different controls would be mixed in the result.
std::vector<WORD> Codes(UINT message) {
    std::vector<WORD> codes;
    for (auto& h : gHeard)
        if (h.message == message) codes.push_back(h.code);
    return codes;
}

class DialogTest : public ::testing::Test {
protected:
    DialogTest() {
        // Emptied before the dialog is created, so that anything heard during creation still
        // counts for this test.
        gHeard.clear();
        dialog = CreateDialogParamW(nullptr, MAKEINTRESOURCEW(IDD_TEST), nullptr, TestDialogProc, 0);
    }
    ~DialogTest() override {
        // The dialog may already be gone when the test ends, so it is destroyed only if the handle
        // still names a window.
        if (IsWindow(dialog)) DestroyWindow(dialog);
    }
    // As a member it is constructed before the constructor's body creates the dialog, and
    // destroyed after the destructor's body has destroyed it. The dialog thus lives wholly within
    // the host's lifetime.
    qtr5test::TestHost host;
    HWND dialog = nullptr;
};

TEST_F(DialogTest, TheTemplateMakesItsControlsAtTheirDialogUnitPlaces) {
    ASSERT_NE(dialog, nullptr);
    char16_t title[64];
    GetWindowTextW(dialog, title, 64);
    EXPECT_EQ(std::u16string(title), u"Test Panel");
    EXPECT_TRUE(IsWindowVisible(dialog));
    EXPECT_EQ(FindWindowW(nullptr, u"Test Panel"), dialog);
    // The 8-point font's base units are 6 by 13 pixels: 1.5 per x unit, 1.625 per y unit.
    RECT client;
    GetClientRect(dialog, &client);
    EXPECT_EQ(client.right, 501);
    EXPECT_EQ(client.bottom, 232);
    // Two corners, not a position and a size. At 1.5 and 1.625 pixels per unit, left 6 becomes 9,
    // right 120 becomes 180, and bottom 90 gives 146.25 before rounding to a pixel.
    RECT units = {6, 6, 120, 90};
    ASSERT_TRUE(MapDialogRect(dialog, &units));
    RECT list = ClientRectOf(dialog, IDC_LIST);
    EXPECT_EQ(list.left, units.left);
    EXPECT_EQ(list.top, units.top);
    EXPECT_EQ(list.right, units.right);
    EXPECT_EQ(list.bottom, units.bottom);
    struct Expect {
        int id;
        const char16_t* className;
        const char16_t* text;
        bool enabled, visible;
    };
    const Expect expected[] = {
        {IDC_LIST, u"ListBox", u"", true, true},
        {IDC_GROUP, u"Button", u"Setting", true, true},
        {IDC_SLIDER, u"msctls_trackbar32", u"", true, true},
        {IDC_SIZE, u"Static", u"---- Samples", true, true},
        {IDC_RATE_LABEL, u"Static", u"Sampling Rate", false, true},
        {IDC_RATE, u"ComboBox", u"", false, true},
        {IDC_HIDDEN, u"ComboBox", u"", false, false},
    };
    for (const Expect& e : expected) {
        SCOPED_TRACE(e.id);
        HWND control = GetDlgItem(dialog, e.id);
        ASSERT_NE(control, nullptr);
        char16_t name[64], text[64];
        GetClassNameW(control, name, 64);
        GetWindowTextW(control, text, 64);
        EXPECT_EQ(std::u16string(name), e.className);
        EXPECT_EQ(std::u16string(text), e.text);
        EXPECT_EQ(IsWindowEnabled(control) != FALSE, e.enabled);
        // IsWindowVisible also looks at the parents, so the visible cases depend on the dialog
        // itself being shown.
        EXPECT_EQ(IsWindowVisible(control) != FALSE, e.visible);
    }
    EXPECT_TRUE(GetWindowLongPtrW(GetDlgItem(dialog, IDC_INFO), GWL_EXSTYLE) & WS_EX_RIGHT);
    // A drop-down list is as tall as its field; the template's height is its list's.
    RECT rate = ClientRectOf(dialog, IDC_RATE);
    EXPECT_LT(rate.bottom - rate.top, 30);
    EXPECT_EQ(GetDlgItem(dialog, 4242), nullptr);
}

TEST_F(DialogTest, IconAndPngResourcesDecode) {
    HICON icon = LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDI_TEST));
    ASSERT_NE(icon, nullptr);
    HICON small = static_cast<HICON>(LoadImageW(nullptr, MAKEINTRESOURCEW(IDI_TEST), IMAGE_ICON, 16, 16, 0));
    ASSERT_NE(small, nullptr);
    HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(IDB_LOGO), u"PNG");
    ASSERT_NE(found, nullptr);
    HBITMAP logo = Qtr5LoadPngBitmap(LockResource(LoadResource(nullptr, found)), SizeofResource(nullptr, found));
    ASSERT_NE(logo, nullptr);
    BITMAP bits;
    // GetObjectW returns the number of bytes it filled in, so equality with the structure's size
    // shows that all of BITMAP was written, bmBits included.
    ASSERT_EQ(GetObjectW(logo, sizeof bits, &bits), static_cast<int>(sizeof bits));
    EXPECT_EQ(bits.bmWidth, 64);
    EXPECT_EQ(bits.bmHeight, 64);
    auto* pixels = static_cast<const uint32_t*>(bits.bmBits);
    EXPECT_EQ(pixels[0], 0u);                      // transparent frame
    // Row 32, column 32 of a 64-pixel-wide image is element 2080, near the centre. As a 32-bit
    // value the pixel reads alpha FF, red C8, green 1E, blue 1E; in memory the blue byte comes
    // first.
    EXPECT_EQ(pixels[32 * 64 + 32], 0xFFC81E1Eu);  // opaque red, BGRA
    const unsigned char notPng[] = {1, 2, 3, 4};
    EXPECT_EQ(Qtr5LoadPngBitmap(notPng, sizeof notPng), nullptr);
    EXPECT_EQ(LoadIconW(nullptr, MAKEINTRESOURCEW(999)), nullptr);
    // Drawn icons show at their own size.
    HWND logoControl = GetDlgItem(dialog, IDC_LOGO);
    HDC dc = GetDC(logoControl);
    EXPECT_TRUE(DrawIcon(dc, 0, 0, icon));
    ReleaseDC(logoControl, dc);
    DeleteObject(logo);
    DestroyIcon(icon);
    DestroyIcon(small);
}

TEST_F(DialogTest, ListSelectionsNotifyOnlyWhenTheUserMakesThem) {
    HWND list = GetDlgItem(dialog, IDC_LIST);
    for (const char16_t* row : {u"QTR-5 #1", u"QTR-5 #2", u"QTR-5 #3"})
        SendMessageW(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(row));
    EXPECT_EQ(SendMessageW(list, LB_GETCOUNT, 0, 0), 3);
    struct SetCase {
        WPARAM index;
        LRESULT answer;
        LRESULT selected;
    };
    // Index -1 clears the selection, and the answer is LB_ERR although that is what was asked.
    // Index 3 is one past the last of three rows; as the selection is already empty by then, the
    // case shows that it selects nothing.
    for (SetCase c : {SetCase{1, 1, 1}, SetCase{static_cast<WPARAM>(-1), LB_ERR, -1}, SetCase{3, LB_ERR, -1}}) {
        EXPECT_EQ(SendMessageW(list, LB_SETCURSEL, c.index, 0), c.answer);
        EXPECT_EQ(SendMessageW(list, LB_GETCURSEL, 0, 0), c.selected);
    }
    EXPECT_TRUE(Codes(WM_COMMAND).empty());  // the program's own changes notify nobody
    LONG rowHeight = static_cast<LONG>(SendMessageW(list, LB_GETITEMHEIGHT, 0, 0));
    // One pixel into the third row: with rows 16 pixels high, y is 33, and 33 / 16 is index 2.
    Click(dialog, list, 5, rowHeight * 2 + 1);
    EXPECT_EQ(SendMessageW(list, LB_GETCURSEL, 0, 0), 2);
    Key(dialog, VK_UP);
    EXPECT_EQ(SendMessageW(list, LB_GETCURSEL, 0, 0), 1);
    Click(dialog, list, 5, rowHeight * 1 + 1);  // the same row again: no change, no notification
    EXPECT_EQ(Codes(WM_COMMAND), (std::vector<WORD>{LBN_SELCHANGE, LBN_SELCHANGE}));
    char16_t text[32];
    // The answer is the text's length without its terminator, 8 for "QTR-5 #2".
    EXPECT_EQ(SendMessageW(list, LB_GETTEXT, 1, reinterpret_cast<LPARAM>(text)), 8);
    EXPECT_EQ(std::u16string(text), u"QTR-5 #2");
    EXPECT_EQ(SendMessageW(list, LB_GETTEXT, 7, reinterpret_cast<LPARAM>(text)), LB_ERR);
    SendMessageW(list, LB_RESETCONTENT, 0, 0);
    EXPECT_EQ(SendMessageW(list, LB_GETCURSEL, 0, 0), LB_ERR);
}

TEST_F(DialogTest, TheDropDownListTakesClicksOnlyWhenEnabled) {
    HWND rate = GetDlgItem(dialog, IDC_RATE);
    for (LPARAM hz : {44100, 48000, 96000}) {
        std::u16string row = hz == 44100 ? u"44100 Hz" : hz == 48000 ? u"48000 Hz" : u"96000 Hz";
        LRESULT at = SendMessageW(rate, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(row.c_str()));
        // The frequency is stored at the index CB_ADDSTRING returned, so text and number stay
        // paired wherever the row was placed.
        SendMessageW(rate, CB_SETITEMDATA, at, hz);
    }
    SendMessageW(rate, CB_SETCURSEL, 0, 0);
    Click(dialog, rate, 5, 5);
    EXPECT_FALSE(SendMessageW(rate, CB_GETDROPPEDSTATE, 0, 0));  // disabled: the click went nowhere
    EnableWindow(rate, TRUE);
    Click(dialog, rate, 5, 5);
    ASSERT_TRUE(SendMessageW(rate, CB_GETDROPPEDSTATE, 0, 0));
    RECT field;
    GetClientRect(rate, &field);
    LONG rowHeight = field.bottom - 8;  // the field is a row and its margins
    // Clicks on the dropped list are posted to the combo box itself, with y counted on past the
    // field. With a field 24 high and rows of 16, y is 24 + 32 + 1 = 57, which is 33 below the
    // field and so in row 2.
    Click(dialog, rate, 5, field.bottom + rowHeight * 2 + 1);
    EXPECT_FALSE(SendMessageW(rate, CB_GETDROPPEDSTATE, 0, 0));
    EXPECT_EQ(SendMessageW(rate, CB_GETCURSEL, 0, 0), 2);
    EXPECT_EQ(SendMessageW(rate, CB_GETITEMDATA, 2, 0), 96000);
    // Setting the selection from the program added nothing here, and the change is reported before
    // the list closes.
    EXPECT_EQ(Codes(WM_COMMAND), (std::vector<WORD>{CBN_DROPDOWN, CBN_SELCHANGE, CBN_CLOSEUP}));
    EXPECT_EQ(SendMessageW(rate, CB_GETITEMDATA, 9, 0), CB_ERR);
}

TEST_F(DialogTest, TheTrackbarScrollsItsParentFromKeysAndClicks) {
    HWND slider = GetDlgItem(dialog, IDC_SLIDER);
    SendMessageW(slider, TBM_SETRANGE, FALSE, MAKELPARAM(0, 4));
    SendMessageW(slider, TBM_SETPOS, TRUE, 2);
    // With a page of 1 the later click beside the thumb moves exactly one position, from 4 to 3.
    SendMessageW(slider, TBM_SETPAGESIZE, 0, 1);
    SetFocus(slider);
    Key(dialog, VK_RIGHT);
    EXPECT_EQ(SendMessageW(slider, TBM_GETPOS, 0, 0), 3);
    Key(dialog, VK_END);
    Key(dialog, VK_RIGHT);  // already at the end: stays
    EXPECT_EQ(SendMessageW(slider, TBM_GETPOS, 0, 0), 4);
    RECT client;
    GetClientRect(slider, &client);
    Click(dialog, slider, 2, client.bottom / 2);  // left of the thumb: a page down the range
    EXPECT_EQ(SendMessageW(slider, TBM_GETPOS, 0, 0), 3);
    // Each key or click gives its own code and then TB_ENDTRACK. The second VK_RIGHT still reports
    // TB_LINEDOWN though the position stays at 4, so a handler must not take a scroll message as
    // proof of a change.
    EXPECT_EQ(Codes(WM_HSCROLL), (std::vector<WORD>{TB_LINEDOWN, TB_ENDTRACK, TB_BOTTOM, TB_ENDTRACK, TB_LINEDOWN,
                                                    TB_ENDTRACK, TB_PAGEUP, TB_ENDTRACK}));
    // Positions outside the range are clamped: 99 becomes the maximum, 4.
    SendMessageW(slider, TBM_SETPOS, TRUE, 99);
    EXPECT_EQ(SendMessageW(slider, TBM_GETPOS, 0, 0), 4);
    EnableWindow(slider, FALSE);
    gHeard.clear();
    // Posted to the slider directly, because Key() sends to whichever window has the focus, and
    // that need not be a disabled control.
    PostMessageW(slider, WM_KEYDOWN, VK_LEFT, 0);
    Pump(dialog);
    EXPECT_EQ(SendMessageW(slider, TBM_GETPOS, 0, 0), 4);
    EXPECT_TRUE(gHeard.empty());
}

TEST_F(DialogTest, TabEnterAndEscapeGoWhereTheDialogManagerSends) {
    HWND list = GetDlgItem(dialog, IDC_LIST), slider = GetDlgItem(dialog, IDC_SLIDER);
    SetFocus(list);
    Key(dialog, VK_TAB);
    EXPECT_EQ(GetFocus(), slider);
    Key(dialog, VK_TAB);  // the combo boxes are disabled or hidden: round to the list
    EXPECT_EQ(GetFocus(), list);
    EnableWindow(GetDlgItem(dialog, IDC_RATE), TRUE);
    // With the rate box enabled, two Tabs go from the list to the slider and on to the rate box;
    // the hidden combo box is still no stop.
    Key(dialog, VK_TAB);
    Key(dialog, VK_TAB);
    EXPECT_EQ(GetFocus(), GetDlgItem(dialog, IDC_RATE));
    SetFocus(slider);
    Key(dialog, VK_RETURN);
    EXPECT_EQ(gHeard.back().id, IDOK);
    // Alt+F4 on a control closes the dialog, not the control: IDCANCEL.
    PostMessageW(slider, WM_SYSKEYDOWN, VK_F4, 0);
    Pump(dialog);
    EXPECT_EQ(gHeard.back().id, IDCANCEL);
    // The procedure has called EndDialog for both IDOK and IDCANCEL by now, yet the dialog's
    // controls must still exist.
    EXPECT_TRUE(IsWindow(slider));
    // A modal dialog: Esc ends it with IDCANCEL (the procedure posts the key at its start).
    gHeard.clear();
    INT_PTR result = DialogBoxParamW(nullptr, MAKEINTRESOURCEW(IDD_TEST), nullptr, TestDialogProc, VK_ESCAPE);
    EXPECT_EQ(result, IDCANCEL);
    // A template that cannot be found gives -1, which is distinct from the ids the procedure
    // passes to EndDialog.
    EXPECT_EQ(DialogBoxParamW(nullptr, MAKEINTRESOURCEW(4242), nullptr, TestDialogProc, 0), -1);
}

TEST_F(DialogTest, TheComposedDisplayShowsTheOwnerDrawnRowsAndCaptions) {
    HWND list = GetDlgItem(dialog, IDC_LIST);
    for (const char16_t* row : {u"Unit A", u"Unit B"})
        SendMessageW(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(row));
    // Row 0 is selected while gBoldRow is 1, so the highlight and the heavy weight fall on
    // different rows and can be checked apart.
    SendMessageW(list, LB_SETCURSEL, 0, 0);
    SetWindowTextW(GetDlgItem(dialog, IDC_GROUP), u"Unit &&A");
    std::vector<simum::DrawOp> ops = simum::Compose(dialog);
    RECT listRect = ClientRectOf(dialog, IDC_LIST);
    std::vector<simum::DrawOp> rows = simum::TextIn(ops, listRect);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].text, u"Unit A");
    EXPECT_EQ(rows[0].color, GetSysColor(COLOR_HIGHLIGHTTEXT));  // selected
    EXPECT_NE(rows[0].font.lfWeight, FW_HEAVY);
    EXPECT_EQ(rows[1].text, u"Unit B");
    EXPECT_EQ(rows[1].font.lfWeight, FW_HEAVY);  // the active row
    // Other controls may lie inside the group box's rectangle, so the texts found there are
    // narrowed to those the group box itself drew.
    std::vector<std::u16string> groupTexts;
    for (auto& op : simum::TextIn(ops, ClientRectOf(dialog, IDC_GROUP)))
        if (op.window == GetDlgItem(dialog, IDC_GROUP)) groupTexts.push_back(op.text);
    EXPECT_EQ(groupTexts, std::vector<std::u16string>{u"Unit &A"});  // "&&" draws one "&"
    std::vector<simum::DrawOp> label = simum::TextIn(ops, ClientRectOf(dialog, IDC_RATE_LABEL));
    ASSERT_EQ(label.size(), 1u);
    EXPECT_EQ(label[0].color, GetSysColor(COLOR_GRAYTEXT));  // disabled
    // Nothing of the hidden combo box is drawn.
    for (auto& op : ops) EXPECT_NE(op.window, GetDlgItem(dialog, IDC_HIDDEN));
}

// A window whose procedure counts WM_APP, to see a nested loop dispatch.
std::atomic<int> gApps{0};
LRESULT CALLBACK CountingProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_APP) ++gApps;
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

TEST_F(DialogTest, AMessageBoxWithAnOwnerRunsItsOwnLoopUntilAnswered) {
    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = CountingProc;
    wc.lpszClassName = u"qtr5TestOwner";
    RegisterClassExW(&wc);
    HWND owner = CreateWindowExW(0, u"qtr5TestOwner", u"owner", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr, nullptr,
                                 nullptr, nullptr);
    ASSERT_NE(owner, nullptr);
    gApps = 0;
    // Queued before the message box opens. This test never pumps messages itself, so only the
    // message box's own loop can deliver it.
    PostMessageW(owner, WM_APP, 0, 0);
    std::atomic<bool> ownerDisabled{false};
    // MessageBoxW blocks this thread until it is answered, so the answer must come from another
    // one. The lambda refers to locals of the test, which is why the thread is joined before they
    // are read or go out of scope.
    std::thread user([&] {
        HWND box = nullptr;
        ASSERT_TRUE(qtr5test::Eventually([&] { return (box = FindWindowW(u"#32770", u"Box Test")) != nullptr; }));
        // The box exists before its loop disables the owner, as on Windows.
        ownerDisabled = qtr5test::Eventually([&] { return !IsWindowEnabled(owner); });
        PostMessageW(box, WM_KEYDOWN, VK_RETURN, 0);
    });
    int answer = MessageBoxW(owner, u"Sound device is in use.", u"Box Test", MB_ICONEXCLAMATION | MB_OK);
    user.join();
    EXPECT_EQ(answer, IDOK);
    EXPECT_EQ(gApps.load(), 1);  // the nested loop dispatched what was waiting
    EXPECT_TRUE(ownerDisabled.load());
    EXPECT_TRUE(IsWindowEnabled(owner));
    EXPECT_EQ(FindWindowW(u"#32770", u"Box Test"), nullptr);
    // Without an owner nobody answers: the default button does, at once.
    EXPECT_EQ(MessageBoxW(nullptr, u"text", u"caption", MB_YESNO), IDYES);
    DestroyWindow(owner);
}

}  // namespace
