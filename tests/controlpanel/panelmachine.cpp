/*
 * Runs a real modal dialog on a user-interface thread of its own and lets a test's thread drive
 * and read it. The test hands work over by posting a function's address to a hidden window, whose
 * procedure runs it from whichever message loop is active on the dialog's thread: the outer loop,
 * the dialog's or a message box's. While it waits for that work to finish, the test's thread looks
 * for message boxes and answers them. Events signal that the thread is ready and that the dialog
 * has opened or closed, and the state both threads touch meanwhile is atomic. The free functions
 * at the end read, write and watch the stored settings directly.
 */
#include "panelmachine.h"

#include <commctrl.h>
#include <dbt.h>
#include <simum/display.h>

#include <gtest/gtest.h>

#include <chrono>

#include <asiocontrol.h>
#include <deviceenumeration.h>
#include <settingsnames.h>
#include <settingsstore.h>

#include "asiocontrolpaneldlg.h"
#include "hosttest.h"
#include "servicestatus.h"

namespace paneltest {

namespace {

constexpr char16_t kServiceName[] = u"vrqtr5service";
// The static that holds a message box's text.
constexpr int kMessageBoxTextId = 0xFFFF;

// Creates the key when it is missing, so a test can read or watch it before anything has been
// stored. The caller closes the handle.
HKEY OpenSettings() {
    HKEY key = NULL;
    RegCreateKeyExW(HKEY_CURRENT_USER, QTR5_SETTINGS_KEY, 0, NULL, 0, KEY_ALL_ACCESS, NULL, &key, NULL);
    return key;
}

// The coordinates are relative to the control's own client area. Both messages are sent, not
// posted, so the control has handled the whole click when this returns.
void Click(HWND control, LONG x, LONG y) {
    SendMessageW(control, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(x, y));
    SendMessageW(control, WM_LBUTTONUP, 0, MAKELPARAM(x, y));
}

}  // namespace

// The dialog, with the controls open to the tests and the messages they
// count passed on to the dialog's own handlers.
class PanelPeer : public CAsioControlPanelDlg {
public:
    explicit PanelPeer(PanelMachine* machine) : machine_(machine) {}
    using CAsioControlPanelDlg::bufferSlider;
    using CAsioControlPanelDlg::deviceList;
    using CAsioControlPanelDlg::rateCombo;

protected:
    // The base runs first, so the controls exist before the test can reach them. The window and
    // the peer are stored before the event is set, because Open goes on as soon as it is
    // signalled.
    BOOL OnInitDialog() override {
        const BOOL focus = CAsioControlPanelDlg::OnInitDialog();
        machine_->window_ = m_hWnd;
        machine_->peer_ = this;
        SetEvent(machine_->opened_);
        return focus;
    }
    // This class's message map is searched before the base's, so the dialog's own handler gets the
    // message only through the call made here.
    LRESULT OnCountedDeviceChange(WPARAM event, LPARAM data) {
        machine_->deviceChanges_++;
        return OnDeviceChange(event, data);
    }
    // Counts posted rebuild requests and those sent by PanelMachine::Rebuild alike.
    LRESULT OnCountedRebuild(WPARAM unused, LPARAM unusedToo) {
        machine_->rebuilds_++;
        return OnDeviceListChanged(unused, unusedToo);
    }

    DECLARE_MESSAGE_MAP()

private:
    PanelMachine* machine_;
};

// clang-format off
BEGIN_MESSAGE_MAP(PanelPeer, CAsioControlPanelDlg)
    ON_MESSAGE(WM_DEVICECHANGE, &PanelPeer::OnCountedDeviceChange)
    ON_MESSAGE(WM_DEVICE_LIST_CHANGED, &PanelPeer::OnCountedRebuild)
END_MESSAGE_MAP()
// clang-format on

namespace {

// The message's lParam is the address of a std::function, which has to stay alive until the call
// has run.
constexpr UINT kRunCall = WM_APP + 0x100;
// KSCATEGORY_AUDIO (the test also sees the kernel's headers, so not from <ksmedia.h>).
const GUID kAudioCategory = {0x6994AD04, 0x93EF, 0x11D0, {0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
// Shared by the whole process and not reset for a new PanelMachine, so a test has to compare the
// values before and after.
std::atomic<int> referenceChanges{0};

LRESULT CALLBACK ReferenceProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_DEVICECHANGE) {
        if (wParam == DBT_DEVICEARRIVAL || wParam == DBT_DEVICEREMOVECOMPLETE) referenceChanges++;
        return TRUE;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

// When a later machine registers the same class name again, the registration fails and the window
// is made from the first one. That works because each name is used with one procedure only. The
// window is never shown.
HWND MakeWindow(LPCWSTR className, WNDPROC procedure) {
    WNDCLASSEXW windowClass = {};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = procedure;
    windowClass.hInstance = GetModuleHandleW(NULL);
    windowClass.lpszClassName = className;
    RegisterClassExW(&windowClass);
    return CreateWindowExW(0, className, TEXT(""), WS_POPUP, 0, 0, 1, 1, NULL, NULL, GetModuleHandleW(NULL), NULL);
}

// A window registered once for the audio interfaces: what one registration
// of the dialog's gets.
HWND ReferenceWindow() {
    HWND window = MakeWindow(TEXT("Qtr5PanelReference"), ReferenceProc);
    DEV_BROADCAST_DEVICEINTERFACE_W filter = {};
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = kAudioCategory;
    EXPECT_NE(RegisterDeviceNotificationW(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE), HDEVNOTIFY(NULL));
    return window;
}

// The calls of the test come to a window of the dialog's thread, so that
// every loop there runs them: the dialog's own and a message box's.
LRESULT CALLBACK CallsProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == kRunCall) {
        (*reinterpret_cast<std::function<void()>*>(lParam))();
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace

// The events reset themselves when a wait takes them, so one machine can open and close its dialog
// several times.
PanelMachine::PanelMachine()
    : ready_(CreateEventW(NULL, FALSE, FALSE, NULL)),
      opened_(CreateEventW(NULL, FALSE, FALSE, NULL)),
      closed_(CreateEventW(NULL, FALSE, FALSE, NULL)) {
    // The inner block destroys the dialog before closed_ is set, so Close returns only when the
    // object is gone. The peer is cleared first, so later calls find no dialog instead of a dead
    // one.
    modal_ = [this] {
        {
            PanelPeer dialog(this);
            dialog.DoModal();
            peer_ = nullptr;
            window_ = NULL;
        }
        SetEvent(closed_);
    };
    // Started last because the thread uses the events made above. Waiting for ready_ ensures that
    // calls_ and uiThread_ are set before the test uses them.
    ui_ = std::thread([this] { Loop(); });
    EXPECT_EQ(WaitForSingleObject(ready_, kGenerousMs), WAIT_OBJECT_0);
}

// An open dialog is closed first, since its modal loop runs inside the thread's outer loop. The
// thread is joined before the handles are closed, because it still signals them.
PanelMachine::~PanelMachine() {
    if (peer_) Close();
    PostThreadMessageW(uiThread_, WM_QUIT, 0, 0);
    ui_.join();
    CloseHandle(ready_);
    CloseHandle(opened_);
    CloseHandle(closed_);
    if (serviceStarted_) StopService();
}

void PanelMachine::Loop() {
    MSG message;
    PeekMessageW(&message, NULL, 0, 0, PM_NOREMOVE);  // the thread's queue
    uiThread_ = GetCurrentThreadId();
    CoInitializeEx(NULL, COINIT_MULTITHREADED);
    INITCOMMONCONTROLSEX controls = {sizeof controls, ICC_WIN95_CLASSES};
    InitCommonControlsEx(&controls);
    calls_ = MakeWindow(TEXT("Qtr5PanelCalls"), CallsProc);
    HWND reference = ReferenceWindow();
    SetEvent(ready_);
    // Ends on WM_QUIT, where GetMessageW gives 0, and also on an error, where it gives -1.
    while (GetMessageW(&message, NULL, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    DestroyWindow(reference);
    DestroyWindow(calls_);
    CoUninitialize();
}

// Message boxes and the dialog share the window class "#32770", so the dialog itself is skipped
// and a box counts only when the dialog owns it and it is visible.
HWND PanelMachine::FindMessageBox() {
    const HWND dialog = window_;
    for (HWND box = FindWindowExW(NULL, NULL, TEXT("#32770"), NULL); box;
         box = FindWindowExW(NULL, box, TEXT("#32770"), NULL))
        if (box != dialog && GetWindow(box, GW_OWNER) == dialog && IsWindowVisible(box)) return box;
    return NULL;
}

// Reads the box, lets the test act while it is shown, then presses Enter.
void PanelMachine::AnswerMessageBox(HWND box, const std::function<void()>& whileBoxShows) {
    WCHAR text[1024] = {};
    GetDlgItemTextW(box, kMessageBoxTextId, text, 1024);
    messages_ += text;
    messages_ += u"\n";
    if (whileBoxShows) whileBoxShows();
    // Posted so that the box's own loop takes the key and presses the default button.
    PostMessageW(box, WM_KEYDOWN, VK_RETURN, 0);
    // Without this wait the next poll could find the same box still closing and answer it a second
    // time.
    EXPECT_TRUE(qtr5test::Eventually([&] { return !IsWindow(box) || !IsWindowVisible(box); }));
}

// Must not be called from the dialog's thread, which would then wait for a call that only it can
// run. References captured by the call stay valid, because this returns after the call has ended.
void PanelMachine::OnDialogThread(const std::function<void(PanelPeer&)>& call,
                                  const std::function<void()>& whileBoxShows) {
    HANDLE done = CreateEventW(NULL, FALSE, FALSE, NULL);
    std::function<void()> run = [&] {
        // With no dialog open the call is skipped but still reported as done, so the readers below
        // return their starting values, such as -1 from SliderMax.
        if (PanelPeer* peer = peer_) call(*peer);
        SetEvent(done);
    };
    ASSERT_TRUE(PostMessageW(calls_, kRunCall, 0, reinterpret_cast<LPARAM>(&run)));
    // Polls for message boxes while the call runs; the call itself is
    // waited for to the end, since it works on this frame's objects.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGenerousMs);
    bool late = false;
    // Each round waits up to 10 ms and then looks for a box. Passing the time limit adds one
    // failure, not one for each round, and the waiting goes on.
    while (WaitForSingleObject(done, 10) != WAIT_OBJECT_0) {
        if (HWND box = FindMessageBox()) AnswerMessageBox(box, whileBoxShows);
        if (!late && std::chrono::steady_clock::now() > until) {
            ADD_FAILURE() << "the dialog's thread did not finish a call";
            late = true;
        }
    }
    CloseHandle(done);
}

int PanelMachine::ReferenceDeviceChanges() const { return referenceChanges; }

int PanelMachine::Plug(const std::string& serial, qtr5test::BusSpeed speed) { return units_.Plug(serial, speed); }

void PanelMachine::Unplug(int unit) { units_.Unplug(unit); }

bool PanelMachine::StartService() {
    // The result is kept so that the destructor stops the service only if it was started here.
    serviceStarted_ = qtr5test::InstallAndStartService(QTR5_SERVICE_PROGRAM, kServiceName);
    return serviceStarted_;
}

void PanelMachine::StopService() {
    qtr5test::SetServiceRunning(kServiceName, false);
    serviceStarted_ = false;
}

void PanelMachine::Open() {
    // This call does not end until the dialog closes, long after Open has returned, so the
    // function it points to is a member and not a local.
    ASSERT_TRUE(PostMessageW(calls_, kRunCall, 0, reinterpret_cast<LPARAM>(&modal_)));
    // The order matters: opened_ at index 0 gives WAIT_OBJECT_0. If the dialog ends without
    // opening, closed_ gives WAIT_OBJECT_0 + 1 and the test fails at once instead of after the
    // full timeout.
    const HANDLE ends[] = {opened_, closed_};
    EXPECT_EQ(WaitForMultipleObjects(2, ends, FALSE, kGenerousMs), WAIT_OBJECT_0) << "the dialog did not open";
    Settle();
}

void PanelMachine::Close() {
    const HWND dialog = window_;
    if (!dialog) return;
    PostMessageW(dialog, WM_CLOSE, 0, 0);
    EXPECT_EQ(WaitForSingleObject(closed_, kGenerousMs), WAIT_OBJECT_0);
}

// Everything posted to the dialog's thread before this call has run after it.
void PanelMachine::Settle() {
    // An empty call is enough, since posted messages are taken in the order they were posted.
    OnDialogThread([](PanelPeer&) {});
}

std::vector<std::u16string> PanelMachine::Rows() {
    std::vector<std::u16string> rows;
    OnDialogThread([&](PanelPeer& peer) {
        for (int row = 0; row < peer.deviceList.GetCount(); ++row) {
            // The length leaves out the terminator, so a row of 5 characters gets a buffer of 6
            // and is cut back to 5 after the copy.
            std::u16string text(static_cast<size_t>(peer.deviceList.GetTextLen(row)) + 1, u'\0');
            text.resize(static_cast<size_t>(peer.deviceList.GetText(row, text.data())));
            rows.push_back(text);
        }
    });
    return rows;
}

int PanelMachine::ListSelection() {
    // Differs from the -1 the list gives for no selection, so -2 means the call found no dialog.
    int row = -2;
    OnDialogThread([&](PanelPeer& peer) { row = peer.deviceList.GetCurSel(); });
    return row;
}

std::vector<simum::DrawOp> PanelMachine::ListDrawing() {
    std::vector<simum::DrawOp> drawn;
    OnDialogThread([&](PanelPeer& peer) {
        // Marks the whole list for repainting, so rows that have not changed are drawn too. What
        // the dialog's other windows draw is filtered out below.
        InvalidateRect(peer.deviceList.m_hWnd, NULL, TRUE);
        for (const simum::DrawOp& op : simum::Compose(peer.m_hWnd))
            if (op.window == peer.deviceList.m_hWnd) drawn.push_back(op);
    });
    return drawn;
}

RECT PanelMachine::RowRect(int row) {
    RECT rect = {};
    OnDialogThread([&](PanelPeer& peer) {
        const HWND list = peer.deviceList.m_hWnd;
        // The list reports the row in its own client coordinates. Moving it by the list's origin
        // within the dialog makes it comparable with ListDrawing: with the list at (20, 30), a row
        // top of 16 becomes 46.
        POINT origin = {0, 0};
        ClientToScreen(list, &origin);
        ScreenToClient(peer.m_hWnd, &origin);
        SendMessageW(list, LB_GETITEMRECT, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&rect));
        OffsetRect(&rect, origin.x, origin.y);
    });
    return rect;
}

// From what the list draws: the row whose text is heavy.
int PanelMachine::ActiveRow() {
    int active = -1;
    const std::vector<simum::DrawOp> drawn = ListDrawing();
    for (int row = 0; row < static_cast<int>(Rows().size()); ++row) {
        const RECT rect = RowRect(row);
        for (const simum::DrawOp& op : simum::TextIn(drawn, rect))
            if (op.font.lfWeight == ACTIVE_ROW_FONT_WEIGHT) active = row;
    }
    return active;
}

std::u16string PanelMachine::Text(int id) {
    WCHAR text[512] = {};
    OnDialogThread([&](PanelPeer& peer) { GetDlgItemTextW(peer.m_hWnd, id, text, 512); });
    return text;
}

BOOL PanelMachine::Enabled(int id) {
    BOOL enabled = FALSE;
    OnDialogThread([&](PanelPeer& peer) { enabled = IsWindowEnabled(GetDlgItem(peer.m_hWnd, id)); });
    return enabled;
}

ULONG PanelMachine::ShownRate() {
    // The rate comes from the row's item data, not its text.
    ULONG rate = 0;
    OnDialogThread([&](PanelPeer& peer) {
        int row = peer.rateCombo.GetCurSel();
        rate = row < 0 ? 0 : static_cast<ULONG>(peer.rateCombo.GetItemData(row));
    });
    return rate;
}

int PanelMachine::SliderMax() {
    int max = -1;
    OnDialogThread([&](PanelPeer& peer) { max = peer.bufferSlider.GetRangeMax(); });
    return max;
}

int PanelMachine::SliderPos() {
    int position = -1;
    OnDialogThread([&](PanelPeer& peer) { position = peer.bufferSlider.GetPos(); });
    return position;
}

RECT PanelMachine::LogoRect() {
    // Stays at -1 on all sides when the dialog draws no image itself; with several images the last
    // one counts.
    RECT drawn = {-1, -1, -1, -1};
    OnDialogThread([&](PanelPeer& peer) {
        InvalidateRect(peer.m_hWnd, NULL, TRUE);
        for (const simum::DrawOp& op : simum::Compose(peer.m_hWnd))
            if (op.kind == simum::DrawOp::Image && op.window == peer.m_hWnd) drawn = op.rect;
    });
    return drawn;
}

void PanelMachine::ChooseRow(int row) {
    OnDialogThread([&](PanelPeer& peer) {
        const HWND list = peer.deviceList.m_hWnd;
        const LONG height = static_cast<LONG>(SendMessageW(list, LB_GETITEMHEIGHT, 0, 0));
        const int top = static_cast<int>(SendMessageW(list, LB_GETTOPINDEX, 0, 0));
        // Aims at the middle of the row, counted from the first visible one: with a height of 16
        // and row 2 on top, row 4 is clicked at y = 2 * 16 + 8 = 40. The list is not scrolled, so
        // the row has to be in view.
        Click(list, 5, (row - top) * height + height / 2);
    });
}

// A click drops the list, a click on the rate's row chooses it.
void PanelMachine::ChooseRate(ULONG rate, const std::function<void()>& whileBoxShows) {
    bool found = false;
    OnDialogThread(
        [&](PanelPeer& peer) {
            const HWND combo = peer.rateCombo.m_hWnd;
            int row = 0;
            while (row < peer.rateCombo.GetCount() && peer.rateCombo.GetItemData(row) != rate) ++row;
            if (row == peer.rateCombo.GetCount()) return;
            found = true;
            RECT field;
            GetClientRect(combo, &field);
            const LONG height = field.bottom - 8;  // the field is a row and its margins
            Click(combo, 5, field.bottom / 2);
            // The rows are taken to start right below the field, with the list not scrolled. For a
            // field 24 high, a row is 16 and row 2 is clicked at y = 24 + 32 + 8 = 64. A message
            // box opened while this click is handled holds up the call until the test's thread
            // answers it.
            Click(combo, 5, field.bottom + height * row + height / 2);
        },
        whileBoxShows);
    EXPECT_TRUE(found) << "no row for " << rate;
}

void PanelMachine::Focus(int controlId) {
    OnDialogThread([&](PanelPeer& peer) { SetFocus(GetDlgItem(peer.m_hWnd, controlId)); });
}

// Posted as the keyboard does: through the dialog's loop and its keyboard handling.
void PanelMachine::Key(int controlId, WORD key) {
    OnDialogThread([&](PanelPeer& peer) {
        const HWND control = GetDlgItem(peer.m_hWnd, controlId);
        SetFocus(control);
        PostMessageW(control, WM_KEYDOWN, key, 0);
        PostMessageW(control, WM_KEYUP, key, 0);
    });
    // The call above ends with the keys only queued; this waits until they have been handled.
    Settle();
}

// Moves the mouse one pixel at a time, at the height of the thumb's middle, until the slider
// reports the position. The loop also ends at the slider's edge, so a position that can't be
// reached fails the check below instead of hanging.
void PanelMachine::DragThumb(int position) {
    OnDialogThread([&](PanelPeer& peer) {
        const HWND slider = peer.bufferSlider.m_hWnd;
        RECT thumb, client;
        SendMessageW(slider, TBM_GETTHUMBRECT, 0, reinterpret_cast<LPARAM>(&thumb));
        GetClientRect(slider, &client);
        const LONG y = (thumb.top + thumb.bottom) / 2;
        LONG x = (thumb.left + thumb.right) / 2;
        SendMessageW(slider, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(x, y));
        const LONG step = position > peer.bufferSlider.GetPos() ? 1 : -1;
        while (peer.bufferSlider.GetPos() != position && x >= client.left && x < client.right) {
            x += step;
            SendMessageW(slider, WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(x, y));
        }
        // Kept so that ReleaseThumb lets go at the same x and does not move the thumb again.
        dragX_ = x;
    });
    // Has to stay outside the call above, because SliderPos itself waits for the dialog's thread.
    EXPECT_EQ(SliderPos(), position);
}

// Needs a DragThumb before it, which sets the x used here.
void PanelMachine::ReleaseThumb() {
    OnDialogThread([&](PanelPeer& peer) {
        const HWND slider = peer.bufferSlider.m_hWnd;
        RECT thumb;
        SendMessageW(slider, TBM_GETTHUMBRECT, 0, reinterpret_cast<LPARAM>(&thumb));
        SendMessageW(slider, WM_LBUTTONUP, 0, MAKELPARAM(dragX_, (thumb.top + thumb.bottom) / 2));
    });
}

void PanelMachine::EndTrack() {
    OnDialogThread([](PanelPeer& peer) {
        peer.SendMessage(WM_HSCROLL, MAKEWPARAM(TB_ENDTRACK, 0), reinterpret_cast<LPARAM>(peer.bufferSlider.m_hWnd));
    });
}

void PanelMachine::Rebuild() {
    // Sent, not posted, so the rebuild has finished when this returns.
    OnDialogThread([](PanelPeer& peer) { peer.SendMessage(WM_DEVICE_LIST_CHANGED, 0, 0); });
}

std::u16string PanelMachine::Messages() {
    // The swap leaves messages_ empty, so each text is handed out once.
    std::u16string taken;
    taken.swap(messages_);
    return taken;
}

// Builds a fresh device list on each call and walks it until GetItem gives null. The path is
// copied into the result before the list goes out of scope.
std::u16string PanelMachine::PrivatePath(int unit) const {
    const std::u16string wanted = units_.InstanceId(unit);
    CDevInfo list;
    list.makeActiveDeviceList();
    for (int index = 0;; ++index) {
        DevInfoItem* item = list.GetItem(index);
        if (!item) return u"";
        if (wanted == reinterpret_cast<const char16_t*>(item->instanceId)) return item->devicePath;
    }
}

bool PanelMachine::SetUnitRate(int unit, ULONG rate) {
    HANDLE device = CreateFileW(PrivatePath(unit).c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING, 0, NULL);
    if (device == INVALID_HANDLE_VALUE) return false;
    DWORD returned = 0;
    BOOL set = DeviceIoControl(device, IOCTL_SET_SAMPLE_RATE, &rate, sizeof rate, NULL, 0, &returned, NULL);
    CloseHandle(device);
    return set;
}

std::u16string StoredSelection() {
    HKEY key = OpenSettings();
    WCHAR text[300] = {};
    // One character is held back from the 300, so the zeroed buffer still ends the text when the
    // stored value has no terminator. A missing value leaves the type at 0 and gives "(not a
    // string)".
    DWORD size = sizeof text - sizeof(WCHAR), type = 0;
    RegQueryValueExW(key, QTR5_SETTING_SELECTED, NULL, &type, reinterpret_cast<BYTE*>(text), &size);
    RegCloseKey(key);
    return type == REG_SZ ? std::u16string(text) : u"(not a string)";
}

DWORD StoredDword(int id) {
    SettingsStore store;
    DWORD value = 0;
    store.ReadSetting(id, &value, sizeof value);
    return value;
}

// A reader makes the key with its defaults; a writer never does.
void EnsureKey(SettingsStore& store) {
    DWORD ignored = 0;
    store.ReadSetting(SETTING_ID_BUFFER_SIZE, &ignored, sizeof ignored);
}

void StoreSelection(const std::u16string& instanceId) {
    SettingsStore store;
    EnsureKey(store);
    // The size is in bytes and includes the terminator: 10 characters give 22.
    store.WriteSetting(SETTING_ID_SELECTED, instanceId.c_str(), static_cast<ULONG>((instanceId.size() + 1) * 2));
}

void StoreDword(int id, DWORD value) {
    SettingsStore store;
    EnsureKey(store);
    store.WriteSetting(id, &value, sizeof value);
}

// The key is opened, and so created if need be, before the watch starts, so its creation does not
// count. Subkeys are watched too, and changes made by other threads or processes meanwhile also
// count.
bool KeyChangedDuring(const std::function<void()>& action) {
    HKEY key = OpenSettings();
    HANDLE changed = CreateEventW(NULL, TRUE, FALSE, NULL);
    EXPECT_EQ(RegNotifyChangeKeyValue(key, TRUE, REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET, changed, TRUE),
              ERROR_SUCCESS);
    action();
    // Read without waiting, so only changes already reported when the action returns count. It has
    // to come before RegCloseKey, because closing the key signals the event as well.
    bool result = WaitForSingleObject(changed, 0) == WAIT_OBJECT_0;
    RegCloseKey(key);
    CloseHandle(changed);
    return result;
}

}  // namespace paneltest
