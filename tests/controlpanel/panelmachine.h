// The control panel's dialog on a machine with units plugged on demand and,
// when a test asks, the sample-rate service running. The dialog lives on a
// user-interface thread of its own, which runs every call of the test and
// every message posted to the dialog, one at a time. Until the platform has
// dialogs and controls, the dialog's controls are the stand-in's (standin/);
// its window is a real one, so posts, timers and device changes reach it.
#pragma once

#include <windows.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "unitsmachine.h"

namespace paneltest {

inline constexpr DWORD kGenerousMs = 20000;

class PanelPeer;

class PanelMachine {
public:
    PanelMachine();
    ~PanelMachine();

    int Plug(const std::string& serial, devaccesstest::BusSpeed speed = devaccesstest::BusSpeed::Super);
    void Unplug(int unit);
    std::u16string InstanceId(int unit) const { return units_.InstanceId(unit); }
    // Installs and starts the sample-rate service; true once it runs.
    bool StartService();
    void StopService();

    // Constructs the dialog and runs its start (the first rebuild included).
    void Open();
    // Ends it as the window's destruction does, then destroys it.
    void Close();
    bool IsOpen() const { return peer_ != nullptr; }

    // What the controls show.
    std::vector<std::u16string> Rows();
    int ListSelection();
    int ActiveRow();  // the row drawn bold
    std::u16string Text(int id);
    BOOL Enabled(int id);
    ULONG ShownRate();  // 0 when the combo shows none
    int SliderMax();
    int SliderPos();
    // Where the logo was blended by a paint, in client coordinates.
    RECT PaintLogo();

    // What the user does.
    void ChooseRow(int row);
    // before: what happens just before the choice, on the dialog's thread.
    void ChooseRate(ULONG rate, const std::function<void()>& before = {});
    void Scroll(WORD code, WORD position = 0);
    // A rebuild now, as a reported change gives.
    void Rebuild();
    // Runs what the dialog's thread has queued so far (posted rebuilds included).
    void Settle();
    int Rebuilds() const { return rebuilds_; }
    // Arrivals and removals the dialog's window got, and those a window
    // registered once got.
    int DeviceChanges() const;
    int ReferenceDeviceChanges() const;
    // Texts of the message boxes shown since the last call.
    std::u16string Messages();

    // The unit's rate set on its private path, as the service would.
    bool SetUnitRate(int unit, ULONG rate);

    // Runs the call on the dialog's thread and waits for it.
    void OnDialogThread(const std::function<void(PanelPeer&)>& call);

private:
    void Loop();
    void Dispatch(const MSG& message);
    static LRESULT WindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    static void ModalPump();

    devaccesstest::UnitsMachine units_;
    std::thread ui_;
    DWORD uiThread_ = 0;
    HANDLE ready_ = NULL;
    std::atomic<PanelPeer*> peer_{nullptr};
    std::atomic<int> rebuilds_{0};
    std::atomic<int> deviceChanges_{0};
    bool serviceStarted_ = false;
};

// The settings key's values as the ASIO drivers read them.
std::u16string StoredSelection();
DWORD StoredDword(int id);
void StoreSelection(const std::u16string& instanceId);
void StoreDword(int id, DWORD value);

// Whether anything under the settings key changed while the action ran.
bool KeyChangedDuring(const std::function<void()>& action);

}  // namespace paneltest
