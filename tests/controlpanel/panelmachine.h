// The control panel's dialog on a machine with units plugged on demand and,
// when a test asks, the sample-rate service running: the dialog runs its
// modal loop on a user-interface thread of its own, and the test reads and
// drives its controls with the messages a user's actions produce.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "unitsmachine.h"

namespace paneltest {

inline constexpr DWORD kGenerousMs = 20000;

class PanelMachine {
public:
    PanelMachine();
    ~PanelMachine();

    devaccesstest::UnitsMachine& units() { return units_; }
    // Installs and starts the sample-rate service; true once it runs.
    bool StartService();
    void StopService();

    // Opens the dialog and waits until its first rebuild is done.
    void Open();
    // Esc, as the user ends it; the dialog's result.
    INT_PTR Close();
    HWND dialog() const { return dialog_; }
    HWND Control(int id) const { return GetDlgItem(dialog_, id); }

    // What the controls show.
    std::vector<std::u16string> Rows() const;
    int ListSelection() const;
    std::u16string Text(int id) const;
    BOOL Enabled(int id) const { return IsWindowEnabled(Control(id)); }
    ULONG ShownRate() const;  // 0 when the combo shows none
    int SliderMax() const;
    int SliderPos() const;

    // What the user does.
    void ChooseRow(int row);
    void ChooseRate(ULONG rate);
    void Scroll(WORD code, WORD position = 0);
    // A rebuild, run now on the dialog's thread (as a reported change would).
    void Rebuild();

    // The unit's rate set on its private path, as the service would.
    bool SetUnitRate(int unit, ULONG rate);

private:
    devaccesstest::UnitsMachine units_;
    std::thread ui_;
    HWND dialog_ = NULL;
    INT_PTR result_ = 0;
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
