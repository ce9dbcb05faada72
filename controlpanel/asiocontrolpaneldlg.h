// The control panel's main dialog (template 102): the device list, the
// sample-rate combo, the buffer-size slider and the logo.
//
// Its members span four files: asiocontrolpaneldlg.cpp (the frame: members,
// message map, painting, notifications), asiocontrolpaneldlg_devicelist.cpp
// (the list and the selected unit), asiocontrolpaneldlg_samplerate.cpp (the
// rate combo and rate changes) and asiocontrolpaneldlg_buffersize.cpp (the
// slider and the hidden bit-depth combo).
#pragma once

#include <afxcmn.h>
#include <afxwin.h>
#include <atlimage.h>

#include <deviceenumeration.h>
#include <namedeventset.h>
#include <settingsstore.h>

#include "asiolistbox.h"
#include "registrynotify.h"
#include "resource.h"

// Posted for every reported change of devices or settings: rebuild the list.
#define WM_DEVICE_LIST_CHANGED WM_APP
// The timer that retries a rebuild that could not take DeviceAccessMutex.
#define REBUILD_RETRY_TIMER 1
#define REBUILD_RETRY_MS 1000
#define CONTROL_PANEL_TITLE TEXT("VORA QTR-5 Control Panel")
#define INSTANCE_ID_CHARS 261

class CAsioControlPanelDlg : public CDialog {
public:
    CAsioControlPanelDlg();
    ~CAsioControlPanelDlg() override;

protected:
    void DoDataExchange(_In_ CDataExchange* exchange) override;
    BOOL OnInitDialog() override;

    // Frame (asiocontrolpaneldlg.cpp).
    void OnSysCommand(_In_ UINT id, _In_ LPARAM lParam);
    void OnPaint();
    HCURSOR OnQueryDragIcon();
    LRESULT OnDeviceChange(_In_ WPARAM event, _In_ LPARAM data);
    LRESULT OnTimerMessage(_In_ WPARAM timer, _In_ LPARAM unused);
    LRESULT OnDestroyMessage(_In_ WPARAM unused, _In_ LPARAM unusedToo);
    void RegisterForDeviceChanges();
    void UnregisterFromDeviceChanges();

    // Device list (asiocontrolpaneldlg_devicelist.cpp).
    void RebuildDeviceList();
    LRESULT OnDeviceListChanged(_In_ WPARAM unused, _In_ LPARAM unusedToo);
    void SelectDevice(_In_ int row);
    void OnDeviceListSelChange();
    void StoreSelection(_In_z_ LPCWSTR instanceId);
    DevInfoItem* SelectedItem();

    // Sample rate (asiocontrolpaneldlg_samplerate.cpp).
    void RefreshSampleRate();
    void FillRateCombo(_In_ ULONG rate, _In_ BOOL enable);
    void SelectRate(_In_ ULONG rate);
    int FindRateIndex(_In_ ULONG rate);
    ULONG GetRateAt(_In_ int row);
    void ApplySampleRate(_In_ ULONG rate, _In_ BOOL keepRequested);
    void OnSampleRateSelChange();
    void DiscardQueuedInput();

    // Buffer size and bit depth (asiocontrolpaneldlg_buffersize.cpp).
    void RefreshBufferSize();
    BOOL BuildBufferSizeList(_In_ WORD step);
    void SetBufferSize(_In_ WORD size, _In_ BOOL commit);
    void ShowBufferSize(_In_ ULONG size, _In_ ULONG step);
    void OnHScroll(_In_ UINT code, _In_ UINT position, _In_opt_ CScrollBar* scrollBar);
    void OnBitDepthSelChange();
    WORD CurrentStep();
    void WriteAndSignal(_In_ int id, _In_reads_bytes_(length) const void* data, _In_ ULONG length);

    DECLARE_MESSAGE_MAP()

    HICON icon;
    CRegistryNotify registryNotify;
    HDEVNOTIFY deviceNotification;
    CImage logo;
    UINT bufferSizeCount;
    WORD* bufferSizes;
    CSliderCtrl bufferSlider;
    CComboBox rateCombo;
    CComboBox bitDepthCombo;
    CAsioListBox deviceList;
    HANDLE streamingIndicator;
    CDevInfo devInfo;
    SettingsStore settings;
    int listSelection;
    int activeDevice;
    int rateSelection;
    int bitDepthSelection;
    ULONG currentRate;
    ULONG currentBitDepth;
    BYTE currentFormat;
    ULONG currentSampleType;
    ULONG currentBufferSize;

    // A rate change in progress (its request and its message box): rebuilds
    // asked for meanwhile wait for its end, so that none runs inside it.
    BOOL rateChangeActive;
    BOOL rebuildPending;
    // The "selected" this dialog wrote last: a stored value that cannot be
    // read back is written again only when it is to change.
    WCHAR writtenSelection[INSTANCE_ID_CHARS];
    BOOL selectionWritten;
};
