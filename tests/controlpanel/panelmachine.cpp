#include "panelmachine.h"

#include <commctrl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <asiocontrol.h>
#include <deviceenumeration.h>
#include <settingsnames.h>
#include <settingsstore.h>

#include "asiocontrolpaneldlg.h"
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

PanelMachine::PanelMachine() {}

PanelMachine::~PanelMachine() {
    if (ui_.joinable()) Close();
    if (serviceStarted_) StopService();
}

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
    ui_ = std::thread([this] {
        CoInitializeEx(NULL, COINIT_MULTITHREADED);
        {
            CAsioControlPanelDlg panel;
            result_ = panel.DoModal();
        }
        CoUninitialize();
    });
    ASSERT_TRUE(qtr5test::Eventually([this] {
        dialog_ = FindWindowW(NULL, CONTROL_PANEL_TITLE);
        return dialog_ != NULL;
    }));
    // Answered once the dialog's thread is back in its loop, after its start.
    SendMessageW(dialog_, WM_NULL, 0, 0);
}

INT_PTR PanelMachine::Close() {
    PostMessageW(dialog_, WM_KEYDOWN, VK_ESCAPE, 0);
    ui_.join();
    dialog_ = NULL;
    return result_;
}

std::vector<std::u16string> PanelMachine::Rows() const {
    std::vector<std::u16string> rows;
    HWND list = Control(IDC_DEVICE_LIST);
    LRESULT count = SendMessageW(list, LB_GETCOUNT, 0, 0);
    for (LRESULT row = 0; row < count; ++row) {
        std::u16string text(static_cast<size_t>(SendMessageW(list, LB_GETTEXTLEN, row, 0)) + 1, u'\0');
        SendMessageW(list, LB_GETTEXT, row, reinterpret_cast<LPARAM>(text.data()));
        text.resize(text.size() - 1);
        rows.push_back(text);
    }
    return rows;
}

int PanelMachine::ListSelection() const { return (int)SendMessageW(Control(IDC_DEVICE_LIST), LB_GETCURSEL, 0, 0); }

std::u16string PanelMachine::Text(int id) const {
    WCHAR text[512] = {};
    GetWindowTextW(Control(id), text, 512);
    return text;
}

ULONG PanelMachine::ShownRate() const {
    HWND combo = Control(IDC_SAMPLE_RATE_COMBO);
    LRESULT row = SendMessageW(combo, CB_GETCURSEL, 0, 0);
    return row < 0 ? 0 : static_cast<ULONG>(SendMessageW(combo, CB_GETITEMDATA, row, 0));
}

int PanelMachine::SliderMax() const { return (int)SendMessageW(Control(IDC_BUFFER_SLIDER), TBM_GETRANGEMAX, 0, 0); }
int PanelMachine::SliderPos() const { return (int)SendMessageW(Control(IDC_BUFFER_SLIDER), TBM_GETPOS, 0, 0); }

void PanelMachine::ChooseRow(int row) {
    HWND list = Control(IDC_DEVICE_LIST);
    SendMessageW(list, LB_SETCURSEL, row, 0);
    SendMessageW(dialog_, WM_COMMAND, MAKEWPARAM(IDC_DEVICE_LIST, LBN_SELCHANGE), reinterpret_cast<LPARAM>(list));
}

void PanelMachine::ChooseRate(ULONG rate) {
    HWND combo = Control(IDC_SAMPLE_RATE_COMBO);
    LRESULT count = SendMessageW(combo, CB_GETCOUNT, 0, 0);
    for (LRESULT row = 0; row < count; ++row) {
        if (static_cast<ULONG>(SendMessageW(combo, CB_GETITEMDATA, row, 0)) != rate) continue;
        SendMessageW(combo, CB_SETCURSEL, row, 0);
        SendMessageW(dialog_, WM_COMMAND, MAKEWPARAM(IDC_SAMPLE_RATE_COMBO, CBN_SELCHANGE),
                     reinterpret_cast<LPARAM>(combo));
        return;
    }
    ADD_FAILURE() << "no row for " << rate;
}

void PanelMachine::Scroll(WORD code, WORD position) {
    HWND slider = Control(IDC_BUFFER_SLIDER);
    if (code != TB_THUMBTRACK && code != TB_THUMBPOSITION && code != TB_ENDTRACK) {
        // What the trackbar does itself before it tells the dialog.
        LRESULT at = SendMessageW(slider, TBM_GETPOS, 0, 0);
        LRESULT max = SendMessageW(slider, TBM_GETRANGEMAX, 0, 0);
        LRESULT moved = code == TB_LINEDOWN ? at + 1 : code == TB_LINEUP ? at - 1 : code == TB_TOP ? 0 : max;
        if (moved < 0) moved = 0;
        if (moved > max) moved = max;
        SendMessageW(slider, TBM_SETPOS, TRUE, moved);
    }
    SendMessageW(dialog_, WM_HSCROLL, MAKEWPARAM(code, position), reinterpret_cast<LPARAM>(slider));
}

void PanelMachine::Rebuild() { SendMessageW(dialog_, WM_APP, 0, 0); }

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

void StoreSelection(const std::u16string& instanceId) {
    SettingsStore store;
    store.WriteSetting(SETTING_ID_SELECTED, instanceId.c_str(), static_cast<ULONG>((instanceId.size() + 1) * 2));
}

void StoreDword(int id, DWORD value) {
    SettingsStore store;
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
