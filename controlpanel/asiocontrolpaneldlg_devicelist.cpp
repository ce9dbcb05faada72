// The main dialog's device list: rebuilt from the connected units, the unit
// stored as "selected" reselected, the choice of another unit stored.
#include "asiocontrolpaneldlg.h"

#include "controlpaneltrace.h"
#include "deviceaccesslock.h"
#include "devicelisttext.h"

LRESULT CAsioControlPanelDlg::OnDeviceListChanged(_In_ WPARAM, _In_ LPARAM) {
    RebuildDeviceList();
    return 0;
}

void CAsioControlPanelDlg::RebuildDeviceList() {
    // A message box of a rate change runs its own message loop: the rebuild
    // waits for the change to end instead of pulling its state away.
    if (rateChangeActive) {
        rebuildPending = TRUE;
        return;
    }
    DeviceAccessLock lock;
    if (!lock.Acquire()) {
        // Another holder keeps it: the list stays as it is and the window
        // stays responsive; the rebuild is tried again shortly.
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICES, "DeviceAccessMutex not taken: %lu", GetLastError());
        SetTimer(m_hWnd, REBUILD_RETRY_TIMER, REBUILD_RETRY_MS, NULL);
        return;
    }
    devInfo.makeActiveDeviceList();
    deviceList.ResetContent();
    for (int index = 0;; ++index) {
        DevInfoItem* item = devInfo.GetItem(index);
        if (!item) break;
        WCHAR text[DEVICE_ROW_TEXT_CHARS];
        MakeDeviceRowText(item->description, text);
        deviceList.AddString(text);
    }
    WCHAR stored[INSTANCE_ID_CHARS] = {};
    settings.ReadSetting(SETTING_ID_SELECTED, stored, sizeof stored);
    devInfo.SelectByInstanceId(stored);
    if (!devInfo.FindActiveIndex(&activeDevice)) activeDevice = -1;
    listSelection = -1;
    lock.Release();
    SelectDevice(activeDevice >= 0 ? activeDevice : 0);
}

DevInfoItem* CAsioControlPanelDlg::SelectedItem() { return listSelection < 0 ? NULL : devInfo.GetItem(listSelection); }

// Writes "selected" only when it is to change, so that a rebuild that
// changes nothing writes nothing (each write comes back as a rebuild). A
// stored value that does not read back (too long, another type) counts as
// changed only until this dialog has written the one it wants.
void CAsioControlPanelDlg::StoreSelection(_In_z_ LPCWSTR instanceId) {
    WCHAR stored[INSTANCE_ID_CHARS] = {};
    if (settings.ReadSetting(SETTING_ID_SELECTED, stored, sizeof stored) == SETTING_OK) {
        stored[INSTANCE_ID_CHARS - 1] = 0;
        if (wcscmp(stored, instanceId) == 0) return;
    } else if (selectionWritten && wcscmp(writtenSelection, instanceId) == 0) {
        return;
    }
    WriteAndSignal(SETTING_ID_SELECTED, instanceId, static_cast<ULONG>((wcslen(instanceId) + 1) * sizeof(WCHAR)));
    wcscpy_s(writtenSelection, instanceId);
    selectionWritten = TRUE;
}

void CAsioControlPanelDlg::SelectDevice(_In_ int row) {
    if (row >= 0 && row < deviceList.GetCount()) {
        if (deviceList.GetCurSel() != row) deviceList.SetCurSel(row);
        listSelection = row;
        WCHAR text[DEVICE_ROW_TEXT_CHARS] = {};
        if (deviceList.GetTextLen(row) < DEVICE_ROW_TEXT_CHARS) deviceList.GetText(row, text);
        GetDlgItem(IDC_SETTING_GROUP)->SetWindowText(text);
        if (listSelection != activeDevice) {
            devInfo.SelectByIndex(listSelection);
            WCHAR instanceId[INSTANCE_ID_CHARS] = {};
            if (devInfo.GetActiveInstanceId(instanceId, INSTANCE_ID_CHARS)) StoreSelection(instanceId);
            activeDevice = listSelection;
        }
    } else {
        listSelection = -1;
        deviceList.SetCurSel(-1);
        GetDlgItem(IDC_SETTING_GROUP)->SetWindowText(TEXT("Setting"));
        activeDevice = -1;
        StoreSelection(TEXT(""));
    }
    deviceList.Invalidate(FALSE);
    RefreshSampleRate();
    RefreshBufferSize();
}

void CAsioControlPanelDlg::OnDeviceListSelChange() { SelectDevice(deviceList.GetCurSel()); }

void CAsioControlPanelDlg::WriteAndSignal(_In_ int id, _In_reads_bytes_(length) const void* data, _In_ ULONG length) {
    int written = settings.WriteSetting(id, data, length);
    if (written != SETTING_OK)
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICES, "setting %d not written: %d", id, written);
    SignalSettingsChanged();
}
