// The main dialog's frame: members, message map, start, painting and the
// device-change notifications.
#include "asiocontrolpaneldlg.h"

#include <stdio.h>

#include <dbt.h>
#include <ks.h>
#include <ksmedia.h>

#include <namedobjects.h>

#include "controlpaneltrace.h"
#include "logoimage.h"

#define PROGRAM_VERSION TEXT("1.2.0.41")
#define BUILD_MONTH 4
#define BUILD_DAY 15
#define BUILD_YEAR 2016

// clang-format off
BEGIN_MESSAGE_MAP(CAsioControlPanelDlg, CDialog)
    ON_WM_SYSCOMMAND()
    ON_WM_PAINT()
    ON_WM_QUERYDRAGICON()
    ON_WM_HSCROLL()
    ON_LBN_SELCHANGE(IDC_DEVICE_LIST, &CAsioControlPanelDlg::OnDeviceListSelChange)
    ON_CBN_SELCHANGE(IDC_SAMPLE_RATE_COMBO, &CAsioControlPanelDlg::OnSampleRateSelChange)
    ON_CBN_SELCHANGE(IDC_BIT_DEPTH_COMBO, &CAsioControlPanelDlg::OnBitDepthSelChange)
    ON_MESSAGE(WM_DEVICE_LIST_CHANGED, &CAsioControlPanelDlg::OnDeviceListChanged)
    ON_MESSAGE(WM_DEVICECHANGE, &CAsioControlPanelDlg::OnDeviceChange)
    ON_MESSAGE(WM_TIMER, &CAsioControlPanelDlg::OnTimerMessage)
    ON_MESSAGE(WM_DESTROY, &CAsioControlPanelDlg::OnDestroyMessage)
END_MESSAGE_MAP()
// clang-format on

CAsioControlPanelDlg::CAsioControlPanelDlg()
    : CDialog(IDD_VRQTR5AUDIOCP_DIALOG, NULL),
      icon(NULL),
      deviceNotification(NULL),
      bufferSizeCount(0),
      bufferSizes(NULL),
      deviceList(&activeDevice),
      streamingIndicator(NULL),
      listSelection(-1),
      activeDevice(-1),
      rateSelection(-1),
      bitDepthSelection(-1),
      currentRate(0),
      currentBitDepth(0),
      currentFormat(0),
      currentSampleType(0),
      currentBufferSize(0),
      rateChangeActive(FALSE),
      rebuildPending(FALSE),
      writtenSelection(),
      selectionWritten(FALSE) {
    HINSTANCE module = AfxGetResourceHandle();
    icon = LoadIconW(module, MAKEINTRESOURCEW(IDR_MAINFRAME));
    LoadLogo(module, MAKEINTRESOURCEW(IDB_LOGO), &logo);
}

CAsioControlPanelDlg::~CAsioControlPanelDlg() {
    if (streamingIndicator) {
        CloseHandle(streamingIndicator);
        streamingIndicator = NULL;
    }
    UnregisterFromDeviceChanges();
    delete[] bufferSizes;
    bufferSizes = NULL;
    // registryNotify, destroyed after this body, ends its worker before its
    // handles close; the worker only posts to a window that is gone by then.
}

void CAsioControlPanelDlg::DoDataExchange(_In_ CDataExchange* exchange) {
    CDialog::DoDataExchange(exchange);
    DDX_Control(exchange, IDC_BUFFER_SLIDER, bufferSlider);
    DDX_Control(exchange, IDC_SAMPLE_RATE_COMBO, rateCombo);
    DDX_Control(exchange, IDC_DEVICE_LIST, deviceList);
    DDX_Control(exchange, IDC_BIT_DEPTH_COMBO, bitDepthCombo);
}

BOOL CAsioControlPanelDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    SetIcon(icon, TRUE);
    SetIcon(icon, FALSE);
    SetWindowText(CONTROL_PANEL_TITLE);
    streamingIndicator = CreateEventW(NULL, TRUE, FALSE, QTR5_STREAMING_INDICATOR_EVENT);

    WCHAR information[256];
    swprintf_s(information, TEXT("%s\r\nVersion %s  built %02d/%02d/%04d\r\n"), CONTROL_PANEL_TITLE, PROGRAM_VERSION,
               BUILD_MONTH, BUILD_DAY, BUILD_YEAR);
    SetDlgItemText(IDC_INFORMATION, information);

    bufferSlider.SetRange(0, 0, TRUE);
    // Registered once, before the first rebuild: a rate change leaves it in
    // place, so no arrival or removal goes unseen and none counts twice.
    RegisterForDeviceChanges();
    RebuildDeviceList();
    registryNotify.SetTarget(this);
    DWORD started = registryNotify.Start();
    if (started != 0) TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_DIALOG, "settings watcher not started: %lu", started);
    return TRUE;
}

void CAsioControlPanelDlg::RegisterForDeviceChanges() {
    if (deviceNotification) return;
    DEV_BROADCAST_DEVICEINTERFACE_W filter = {};
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = KSCATEGORY_AUDIO;
    deviceNotification = RegisterDeviceNotificationW(m_hWnd, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    if (!deviceNotification)
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_DIALOG, "no device notifications: %lu", GetLastError());
}

void CAsioControlPanelDlg::UnregisterFromDeviceChanges() {
    if (!deviceNotification) return;
    UnregisterDeviceNotification(deviceNotification);
    deviceNotification = NULL;
}

LRESULT CAsioControlPanelDlg::OnDestroyMessage(_In_ WPARAM, _In_ LPARAM) {
    KillTimer(m_hWnd, REBUILD_RETRY_TIMER);
    UnregisterFromDeviceChanges();
    return 0;
}

void CAsioControlPanelDlg::OnSysCommand(_In_ UINT id, _In_ LPARAM lParam) { CDialog::OnSysCommand(id, lParam); }

void CAsioControlPanelDlg::OnPaint() {
    if (IsIconic()) {
        CPaintDC dc(this);
        SendMessage(WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc.GetSafeHdc()), 0);
        RECT client;
        GetClientRect(&client);
        int x = (client.right - client.left - GetSystemMetrics(SM_CXICON) + 1) / 2;
        int y = (client.bottom - client.top - GetSystemMetrics(SM_CYICON) + 1) / 2;
        dc.DrawIcon(x, y, icon);
        return;
    }
    CDialog::OnPaint();
    if (logo.IsNull()) return;
    CWnd* placeholder = GetDlgItem(IDC_LOGO);
    if (!placeholder) return;
    RECT anchor;
    placeholder->GetWindowRect(&anchor);
    ScreenToClient(&anchor);
    CClientDC dc(this);
    const int width = logo.GetWidth(), height = logo.GetHeight();
    const int x = anchor.left + (anchor.right - width - anchor.left) / 2;
    logo.AlphaBlend(dc.GetSafeHdc(), x, anchor.top, width, height, 0, 0, width, height, 0xFF, AC_SRC_OVER);
}

HCURSOR CAsioControlPanelDlg::OnQueryDragIcon() { return static_cast<HCURSOR>(icon); }

LRESULT CAsioControlPanelDlg::OnDeviceChange(_In_ WPARAM event, _In_ LPARAM) {
    if (event == DBT_DEVICEARRIVAL || event == DBT_DEVICEREMOVECOMPLETE) PostMessage(WM_DEVICE_LIST_CHANGED, 0, 0);
    return TRUE;
}

LRESULT CAsioControlPanelDlg::OnTimerMessage(_In_ WPARAM timer, _In_ LPARAM) {
    if (timer != REBUILD_RETRY_TIMER) return 0;
    KillTimer(m_hWnd, REBUILD_RETRY_TIMER);
    RebuildDeviceList();
    return 0;
}
