// The main dialog's sample-rate combo: the selected unit's rate shown, a
// chosen rate asked of the sample-rate service.
#include "asiocontrolpaneldlg.h"

#include <devicerequests.h>

#include "controlpaneltables.h"
#include "controlpaneltrace.h"
#include "deviceaccesslock.h"

void CAsioControlPanelDlg::RefreshSampleRate() {
    DeviceAccessLock lock;
    if (!lock.Acquire()) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICES, "DeviceAccessMutex not taken: %lu", GetLastError());
        return;
    }
    ULONG rate = 0;
    BYTE output[SAMPLE_RATE_OUTPUT_BYTES] = {};
    DevInfoItem* item = SelectedItem();
    const BOOL queried = item && QueryDeviceSampleRate(item, output);
    if (queried) {
        memcpy(&rate, output, sizeof rate);
        ULONG stored = 0;
        if (settings.ReadSetting(SETTING_ID_SAMPLING_RATE, &stored, sizeof stored) != SETTING_OK || stored != rate)
            WriteAndSignal(SETTING_ID_SAMPLING_RATE, &rate, sizeof rate);
    }
    lock.Release();
    FillRateCombo(rate, queried);
    ApplySampleRate(queried ? rate : currentRate, FALSE);
}

void CAsioControlPanelDlg::FillRateCombo(_In_ ULONG rate, _In_ BOOL enable) {
    rateCombo.ResetContent();
    if (enable) {
        for (int row = 0; row < SAMPLE_RATE_ROWS; ++row) {
            int added = rateCombo.AddString(SampleRateTable[row].text);
            rateCombo.SetItemData(added, SampleRateTable[row].rate);
        }
        SelectRate(rate);
    } else {
        rateCombo.SetCurSel(-1);
    }
    rateCombo.EnableWindow(enable);
    GetDlgItem(IDC_SAMPLE_RATE_LABEL)->EnableWindow(enable);
}

void CAsioControlPanelDlg::SelectRate(_In_ ULONG rate) {
    currentRate = rate;
    rateSelection = FindRateIndex(rate);
    const int rows = rateCombo.GetCount();
    if (rateSelection < rows) {
        rateCombo.SetCurSel(rateSelection);
    } else if (rows > 0) {
        ApplySampleRate(GetRateAt(0), TRUE);
    }
}

int CAsioControlPanelDlg::FindRateIndex(_In_ ULONG rate) {
    const int rows = rateCombo.GetCount();
    for (int row = 0; row < rows; ++row)
        if (rateCombo.GetItemData(row) == rate) return row;
    return rows < 0 ? 0 : rows;
}

// A row that is not there (CB_GETCURSEL's -1 included) has no rate.
ULONG CAsioControlPanelDlg::GetRateAt(_In_ int row) {
    if (row < 0 || row >= rateCombo.GetCount()) return 0;
    return static_cast<ULONG>(rateCombo.GetItemData(row));
}

void CAsioControlPanelDlg::ApplySampleRate(_In_ ULONG rate, _In_ BOOL keepRequested) {
    DevInfoItem* item = SelectedItem();
    if (item && rate != 0 && rate != currentRate) {
        // The request goes out without DeviceAccessMutex: the service takes
        // it before it answers. Rebuilds wait for the end of the change.
        const BOOL outer = !rateChangeActive;
        rateChangeActive = TRUE;
        BOOL changed = RequestSampleRateChange(item, rate);
        if (!changed) {
            AfxMessageBox(IDS_DEVICE_IN_USE, MB_ICONEXCLAMATION | MB_OK);
            if (!keepRequested) rate = currentRate;
        } else {
            // The next rebuild reads the unit's new rate back into
            // "sampling_rate", which the ASIO drivers follow.
            rebuildPending = TRUE;
        }
        if (outer) rateChangeActive = FALSE;
    } else if (!item) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICES, "no unit selected for rate %lu", rate);
        if (!keepRequested) rate = currentRate;
    } else if (rate == 0) {
        rate = currentRate;
    }
    SelectRate(rate);
    if (!rateChangeActive && rebuildPending) {
        rebuildPending = FALSE;
        PostMessage(WM_DEVICE_LIST_CHANGED, 0, 0);
    }
}

void CAsioControlPanelDlg::OnSampleRateSelChange() {
    const BOOL wasEnabled = rateCombo.IsWindowEnabled();
    rateCombo.EnableWindow(FALSE);
    rateChangeActive = TRUE;
    ApplySampleRate(GetRateAt(rateCombo.GetCurSel()), FALSE);
    DiscardQueuedInput();
    rateChangeActive = FALSE;
    // No rebuild ran inside the change, so the kept state is still the true one.
    rateCombo.EnableWindow(wasEnabled);
    rateCombo.SetFocus();
    if (rebuildPending) {
        rebuildPending = FALSE;
        PostMessage(WM_DEVICE_LIST_CHANGED, 0, 0);
    }
}

// Clicks and keys given while the request blocked the window have no effect.
void CAsioControlPanelDlg::DiscardQueuedInput() {
    MSG message;
    for (;;) {
        BOOL removed = PeekMessageW(&message, m_hWnd, WM_KEYFIRST, WM_UNICHAR, PM_REMOVE);
        removed |= PeekMessageW(&message, m_hWnd, WM_MOUSEFIRST, WM_MOUSEHWHEEL, PM_REMOVE);
        if (!removed) break;
    }
}
