// The common controls of the MFC subset: the trackbar.
#pragma once

#include <afxwin.h>

#include <commctrl.h>

// Reads and sets a trackbar by sending messages to the attached window, which itself holds the
// range and position.
class CSliderCtrl : public CWnd {
public:
    void SetRange(_In_ int minimum, _In_ int maximum, _In_ BOOL redraw = FALSE) {
        // Asks for no redraw yet, so the second message can repaint once for both limits.
        SendMessage(TBM_SETRANGEMIN, FALSE, minimum);
        SendMessage(TBM_SETRANGEMAX, redraw, maximum);
    }
    int GetPos() const { return (int)SendMessage(TBM_GETPOS); }
    void SetPos(_In_ int position) { SendMessage(TBM_SETPOS, TRUE, position); }
    int GetRangeMax() const { return (int)SendMessage(TBM_GETRANGEMAX); }
};
