// The owner-drawn device list: the row of the unit stored as "selected" in
// bold, the list's own selection highlighted.
#pragma once

#include <afxwin.h>

// The weight of the active row's font.
#define ACTIVE_ROW_FONT_WEIGHT 900

class CAsioListBox : public CListBox {
public:
    explicit CAsioListBox(_In_ const int* activeDevice) : activeDeviceRef(activeDevice) {}
    ~CAsioListBox() override {}
    void DrawItem(_In_ LPDRAWITEMSTRUCT item) override;

    const int* activeDeviceRef;  // the owning dialog's activeDevice
};
