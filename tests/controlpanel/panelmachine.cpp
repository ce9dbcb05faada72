#include "panelmachine.h"

#include <commctrl.h>
#include <dbt.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <asiocontrol.h>
#include <deviceenumeration.h>
#include <settingsnames.h>
#include <settingsstore.h>

#include "asiocontrolpaneldlg.h"
#include "standin_user.h"
#include "hosttest.h"

extern char** environ;

namespace paneltest {

namespace {

constexpr char16_t kServiceName[] = u"vrqtr5service";

int RunService(const char* argument) {
    std::string program = QTR5_SERVICE_PROGRAM;
    std::string word = argument;
    char* argv[] = {program.data(), word.data(), nullptr};
    pid_t pid;
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

DWORD ServiceState() {
    SC_HANDLE manager = OpenSCManagerW(NULL, NULL, SC_MANAGER_CONNECT);
    SC_HANDLE service = manager ? OpenServiceW(manager, kServiceName, SERVICE_ALL_ACCESS) : NULL;
    SERVICE_STATUS status = {};
    if (service) QueryServiceStatus(service, &status);
    if (service) CloseServiceHandle(service);
    if (manager) CloseServiceHandle(manager);
    return status.dwCurrentState;
}

bool ControlTheService(bool start) {
    SC_HANDLE manager = OpenSCManagerW(NULL, NULL, SC_MANAGER_CONNECT);
    SC_HANDLE service = manager ? OpenServiceW(manager, kServiceName, SERVICE_ALL_ACCESS) : NULL;
    SERVICE_STATUS status = {};
    BOOL done =
        service && (start ? StartServiceW(service, 0, NULL) : ControlService(service, SERVICE_CONTROL_STOP, &status));
    if (service) CloseServiceHandle(service);
    if (manager) CloseServiceHandle(manager);
    return done;
}

HKEY OpenSettings() {
    HKEY key = NULL;
    RegCreateKeyExW(HKEY_CURRENT_USER, QTR5_SETTINGS_KEY, 0, NULL, 0, KEY_ALL_ACCESS, NULL, &key, NULL);
    return key;
}

}  // namespace

// The dialog with its handlers and state open to the tests.
class PanelPeer : public CAsioControlPanelDlg {
public:
    using CAsioControlPanelDlg::activeDevice;
    using CAsioControlPanelDlg::bufferSlider;
    using CAsioControlPanelDlg::deviceList;
    using CAsioControlPanelDlg::logo;
    using CAsioControlPanelDlg::OnDestroyMessage;
    using CAsioControlPanelDlg::OnDeviceChange;
    using CAsioControlPanelDlg::OnDeviceListChanged;
    using CAsioControlPanelDlg::OnDeviceListSelChange;
    using CAsioControlPanelDlg::OnHScroll;
    using CAsioControlPanelDlg::OnInitDialog;
    using CAsioControlPanelDlg::OnPaint;
    using CAsioControlPanelDlg::OnSampleRateSelChange;
    using CAsioControlPanelDlg::OnTimerMessage;
    using CAsioControlPanelDlg::rateCombo;
};

namespace {

constexpr UINT kRunCall = WM_APP + 0x100;
PanelMachine* running = nullptr;
// KSCATEGORY_AUDIO (the test also sees the kernel's headers, so not from <ksmedia.h>).
const GUID kAudioCategory = {0x6994AD04, 0x93EF, 0x11D0, {0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
std::atomic<int> referenceChanges{0};

LRESULT CALLBACK ReferenceProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_DEVICECHANGE) {
        if (wParam == DBT_DEVICEARRIVAL || wParam == DBT_DEVICEREMOVECOMPLETE) referenceChanges++;
        return TRUE;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

// A window registered once for the audio interfaces: what one registration
// of the dialog's gets.
HWND ReferenceWindow() {
    WNDCLASSEXW windowClass = {};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = ReferenceProc;
    windowClass.hInstance = GetModuleHandleW(NULL);
    windowClass.lpszClassName = TEXT("Qtr5PanelReference");
    RegisterClassExW(&windowClass);
    HWND window = CreateWindowExW(0, TEXT("Qtr5PanelReference"), TEXT(""), WS_POPUP, 0, 0, 1, 1, NULL, NULL,
                                  GetModuleHandleW(NULL), NULL);
    DEV_BROADCAST_DEVICEINTERFACE_W filter = {};
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = kAudioCategory;
    EXPECT_NE(RegisterDeviceNotificationW(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE), HDEVNOTIFY(NULL));
    return window;
}

}  // namespace

PanelMachine::PanelMachine() : ready_(CreateEventW(NULL, FALSE, FALSE, NULL)) {
    ui_ = std::thread([this] { Loop(); });
    EXPECT_EQ(WaitForSingleObject(ready_, kGenerousMs), WAIT_OBJECT_0);
}

PanelMachine::~PanelMachine() {
    if (peer_) Close();
    PostThreadMessageW(uiThread_, WM_QUIT, 0, 0);
    ui_.join();
    CloseHandle(ready_);
    if (serviceStarted_) StopService();
}

void PanelMachine::Loop() {
    MSG message;
    PeekMessageW(&message, NULL, 0, 0, PM_NOREMOVE);  // the thread's queue
    uiThread_ = GetCurrentThreadId();
    CoInitializeEx(NULL, COINIT_MULTITHREADED);
    running = this;
    standin::SetModalPump(&PanelMachine::ModalPump);
    standin::SetWindowHandler(&PanelMachine::WindowMessage);
    HWND reference = ReferenceWindow();
    SetEvent(ready_);
    while (GetMessageW(&message, NULL, 0, 0) > 0) Dispatch(message);
    DestroyWindow(reference);
    CoUninitialize();
}

// Calls of the test come as thread messages; the dialog's own (posted
// rebuilds, timers) through its window.
void PanelMachine::Dispatch(const MSG& message) {
    if (message.hwnd == NULL && message.message == kRunCall) {
        auto* call = reinterpret_cast<std::function<void()>*>(message.lParam);
        (*call)();
        return;
    }
    DispatchMessageW(&message);
}

LRESULT PanelMachine::WindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    PanelPeer* peer = running ? running->peer_.load() : nullptr;
    if (peer && window == peer->GetSafeHwnd()) {
        switch (message) {
        case WM_APP:
            running->rebuilds_++;
            return peer->OnDeviceListChanged(wParam, lParam);
        case WM_DEVICECHANGE:
            running->deviceChanges_++;
            return peer->OnDeviceChange(wParam, lParam);
        case WM_TIMER:
            running->rebuilds_++;
            return peer->OnTimerMessage(wParam, lParam);
        default:
            break;
        }
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

// A message box's own loop: everything queued runs, posted rebuilds too.
void PanelMachine::ModalPump() {
    MSG message;
    while (PeekMessageW(&message, NULL, 0, 0, PM_REMOVE)) {
        if (message.message == WM_QUIT) {
            PostQuitMessage(static_cast<int>(message.wParam));
            return;
        }
        running->Dispatch(message);
    }
}

void PanelMachine::OnDialogThread(const std::function<void(PanelPeer&)>& call) {
    HANDLE done = CreateEventW(NULL, FALSE, FALSE, NULL);
    std::function<void()> run = [&] {
        if (peer_) call(*peer_);
        SetEvent(done);
    };
    ASSERT_TRUE(PostThreadMessageW(uiThread_, kRunCall, 0, reinterpret_cast<LPARAM>(&run)));
    EXPECT_EQ(WaitForSingleObject(done, kGenerousMs), WAIT_OBJECT_0);
    CloseHandle(done);
}

int PanelMachine::DeviceChanges() const { return deviceChanges_; }
int PanelMachine::ReferenceDeviceChanges() const { return referenceChanges; }

int PanelMachine::Plug(const std::string& serial, devaccesstest::BusSpeed speed) { return units_.Plug(serial, speed); }

void PanelMachine::Unplug(int unit) { units_.Unplug(unit); }

bool PanelMachine::StartService() {
    if (RunService("-Service") != 0 || !ControlTheService(true)) return false;
    serviceStarted_ = qtr5test::Eventually([] { return ServiceState() == SERVICE_RUNNING; });
    return serviceStarted_;
}

void PanelMachine::StopService() {
    ControlTheService(false);
    qtr5test::Eventually([] { return ServiceState() == SERVICE_STOPPED; });
    serviceStarted_ = false;
}

void PanelMachine::Open() {
    HANDLE done = CreateEventW(NULL, FALSE, FALSE, NULL);
    std::function<void()> run = [&] {
        peer_ = new PanelPeer();
        peer_.load()->OnInitDialog();
        SetEvent(done);
    };
    ASSERT_TRUE(PostThreadMessageW(uiThread_, kRunCall, 0, reinterpret_cast<LPARAM>(&run)));
    EXPECT_EQ(WaitForSingleObject(done, kGenerousMs), WAIT_OBJECT_0);
    CloseHandle(done);
    Settle();
}

void PanelMachine::Close() {
    OnDialogThread([this](PanelPeer& peer) {
        peer.OnDestroyMessage(0, 0);
        peer_ = nullptr;
        delete &peer;
    });
}

// Everything posted to the dialog's thread before this call has run after it.
void PanelMachine::Settle() {
    OnDialogThread([](PanelPeer&) {});
}

std::vector<std::u16string> PanelMachine::Rows() {
    std::vector<std::u16string> rows;
    OnDialogThread([&](PanelPeer& peer) { rows = peer.deviceList.rows; });
    return rows;
}

int PanelMachine::ListSelection() {
    int row = -2;
    OnDialogThread([&](PanelPeer& peer) { row = peer.deviceList.GetCurSel(); });
    return row;
}

int PanelMachine::ActiveRow() {
    int row = -2;
    OnDialogThread([&](PanelPeer& peer) { row = peer.activeDevice; });
    return row;
}

std::u16string PanelMachine::Text(int id) {
    std::u16string text;
    OnDialogThread([&](PanelPeer& peer) { text = peer.GetDlgItem(id)->text; });
    return text;
}

BOOL PanelMachine::Enabled(int id) {
    BOOL enabled = FALSE;
    OnDialogThread([&](PanelPeer& peer) { enabled = peer.GetDlgItem(id)->enabled; });
    return enabled;
}

ULONG PanelMachine::ShownRate() {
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

RECT PanelMachine::PaintLogo() {
    RECT blended = {-1, -1, -1, -1};
    OnDialogThread([&](PanelPeer& peer) {
        peer.logo.blends.clear();
        peer.OnPaint();
        if (!peer.logo.blends.empty()) blended = peer.logo.blends.back();
    });
    return blended;
}

void PanelMachine::ChooseRow(int row) {
    OnDialogThread([&](PanelPeer& peer) {
        peer.deviceList.SetCurSel(row);
        peer.OnDeviceListSelChange();
    });
}

void PanelMachine::ChooseRate(ULONG rate, const std::function<void()>& before) {
    bool found = false;
    OnDialogThread([&](PanelPeer& peer) {
        if (before) before();
        for (int row = 0; row < peer.rateCombo.GetCount(); ++row) {
            if (peer.rateCombo.GetItemData(row) != rate) continue;
            found = true;
            peer.rateCombo.SetCurSel(row);
            peer.OnSampleRateSelChange();
            return;
        }
    });
    EXPECT_TRUE(found) << "no row for " << rate;
}

void PanelMachine::Scroll(WORD code, WORD position) {
    OnDialogThread([&](PanelPeer& peer) {
        CSliderCtrl& slider = peer.bufferSlider;
        // What the trackbar does itself before it tells the dialog.
        if (code == TB_LINEDOWN || code == TB_PAGEDOWN) slider.SetPos(slider.GetPos() + 1);
        if (code == TB_LINEUP || code == TB_PAGEUP) slider.SetPos(slider.GetPos() - 1);
        if (code == TB_TOP) slider.SetPos(slider.minimum);
        if (code == TB_BOTTOM) slider.SetPos(slider.maximum);
        if (code == TB_THUMBTRACK || code == TB_THUMBPOSITION) slider.SetPos(position);
        peer.OnHScroll(code, position, nullptr);
    });
}

void PanelMachine::Rebuild() {
    OnDialogThread([this](PanelPeer& peer) {
        rebuilds_++;
        peer.OnDeviceListChanged(0, 0);
    });
}

std::u16string PanelMachine::Messages() { return standin::TakeMessages(); }

bool PanelMachine::SetUnitRate(int unit, ULONG rate) {
    std::u16string wanted = units_.InstanceId(unit);
    CDevInfo list;
    list.makeActiveDeviceList();
    for (int index = 0;; ++index) {
        DevInfoItem* item = list.GetItem(index);
        if (!item) return false;
        if (wanted != reinterpret_cast<const char16_t*>(item->instanceId)) continue;
        HANDLE device = CreateFileW(item->devicePath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    NULL, OPEN_EXISTING, 0, NULL);
        if (device == INVALID_HANDLE_VALUE) return false;
        DWORD returned = 0;
        BOOL set = DeviceIoControl(device, IOCTL_SET_SAMPLE_RATE, &rate, sizeof rate, NULL, 0, &returned, NULL);
        CloseHandle(device);
        return set;
    }
}

std::u16string StoredSelection() {
    HKEY key = OpenSettings();
    WCHAR text[300] = {};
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
    store.WriteSetting(SETTING_ID_SELECTED, instanceId.c_str(), static_cast<ULONG>((instanceId.size() + 1) * 2));
}

void StoreDword(int id, DWORD value) {
    SettingsStore store;
    EnsureKey(store);
    store.WriteSetting(id, &value, sizeof value);
}

bool KeyChangedDuring(const std::function<void()>& action) {
    HKEY key = OpenSettings();
    HANDLE changed = CreateEventW(NULL, TRUE, FALSE, NULL);
    EXPECT_EQ(RegNotifyChangeKeyValue(key, TRUE, REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET, changed, TRUE),
              ERROR_SUCCESS);
    action();
    bool result = WaitForSingleObject(changed, 0) == WAIT_OBJECT_0;
    RegCloseKey(key);
    CloseHandle(changed);
    return result;
}

}  // namespace paneltest
