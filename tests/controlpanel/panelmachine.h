// The control panel's dialog on a machine with units plugged on demand and,
// when a test asks, the sample-rate service running. The dialog runs modal,
// from its resource template, on a user-interface thread of its own; every
// call of the test runs on that thread between the dialog's messages, and
// acts as a user does: clicks and keys given to the controls. Message boxes
// the dialog shows are read and answered with Enter.
#pragma once

#include <windows.h>

#include <simum/display.h>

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

    int Plug(const std::string& serial, qtr5test::BusSpeed speed = qtr5test::BusSpeed::Super);
    void Unplug(int unit);
    std::u16string InstanceId(int unit) const { return units_.InstanceId(unit); }
    // Installs and starts the sample-rate service; true once it runs.
    bool StartService();
    void StopService();

    // Opens the dialog (its start and first rebuild included).
    void Open();
    // Closes it as the close box does and waits until the object is gone.
    void Close();
    bool IsOpen() const { return peer_ != nullptr; }
    HWND Window() const { return window_; }

    // What the controls show.
    std::vector<std::u16string> Rows();
    int ListSelection();
    int ActiveRow();  // the row drawn bold; -1 when none is
    // What the device list draws, composed, and where its row is, both in
    // the dialog's client coordinates.
    std::vector<simum::DrawOp> ListDrawing();
    RECT RowRect(int row);
    std::u16string Text(int id);
    BOOL Enabled(int id);
    ULONG ShownRate();  // 0 when the combo shows none
    int SliderMax();
    int SliderPos();
    // Where the logo is drawn, in client coordinates.
    RECT LogoRect();

    // What the user does.
    void ChooseRow(int row);
    // whileBoxShows: what happens on the test's thread while a message box
    // of the change is shown, before it is answered.
    void ChooseRate(ULONG rate, const std::function<void()>& whileBoxShows = {});
    void Focus(int controlId);
    // A key given to the control with the focus.
    void Key(int controlId, WORD key);
    // Takes the slider's thumb and drags it to the position, without letting go.
    void DragThumb(int position);
    void ReleaseThumb();
    // The message a trackbar sends at the end of every move.
    void EndTrack();
    // A rebuild now, as a reported change gives.
    void Rebuild();
    // Runs what the dialog's thread has queued so far (posted rebuilds included).
    void Settle();
    // Rebuilds asked of the dialog by message, and the arrivals and removals
    // its window got; those a window registered once got.
    int Rebuilds() const { return rebuilds_; }
    int DeviceChanges() const { return deviceChanges_; }
    int ReferenceDeviceChanges() const;
    // Texts of the message boxes shown since the last call, each ended by "\n".
    std::u16string Messages();

    // The unit's private path (as the ASIO driver opens it), empty when it has none.
    std::u16string PrivatePath(int unit) const;
    // The unit's rate set on its private path, as the service would.
    bool SetUnitRate(int unit, ULONG rate);

    // Runs the call on the dialog's thread and waits for it, answering the
    // message boxes it shows.
    void OnDialogThread(const std::function<void(PanelPeer&)>& call, const std::function<void()>& whileBoxShows = {});

private:
    friend class PanelPeer;
    void Loop();
    HWND FindMessageBox();
    void AnswerMessageBox(HWND box, const std::function<void()>& whileBoxShows);

    qtr5test::UnitsMachine units_;
    std::thread ui_;
    DWORD uiThread_ = 0;
    HWND calls_ = NULL;  // the UI thread's window that runs the test's calls
    std::atomic<HWND> window_{NULL};
    HANDLE ready_ = NULL;
    HANDLE opened_ = NULL;
    HANDLE closed_ = NULL;
    std::function<void()> modal_;
    std::atomic<PanelPeer*> peer_{nullptr};
    std::atomic<int> rebuilds_{0};
    std::atomic<int> deviceChanges_{0};
    std::u16string messages_;
    bool serviceStarted_ = false;
    int dragX_ = -1;
};

// The settings key's values as the ASIO drivers read them.
std::u16string StoredSelection();
DWORD StoredDword(int id);
void StoreSelection(const std::u16string& instanceId);
void StoreDword(int id, DWORD value);

// Whether anything under the settings key changed while the action ran.
bool KeyChangedDuring(const std::function<void()>& action);

}  // namespace paneltest
