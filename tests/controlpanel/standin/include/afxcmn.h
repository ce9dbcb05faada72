// Test stand-in: see afxwin.h.
#pragma once

#include "afxwin.h"

class CSliderCtrl : public CWnd {
public:
    void SetRange(int low, int high, BOOL = FALSE) {
        minimum = low;
        maximum = high;
        if (position < low) position = low;
        if (position > high) position = high;
    }
    int GetPos() const { return position; }
    void SetPos(int value) { position = value < minimum ? minimum : value > maximum ? maximum : value; }
    int GetRangeMax() const { return maximum; }
    int minimum = 0, maximum = 0, position = 0;
};
