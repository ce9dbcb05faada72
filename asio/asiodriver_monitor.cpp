// The settings monitor and the control panel's launch.
#include "asiodriver.h"

#include "asiotrace.h"

#define SETUP_KEY TEXT("SOFTWARE\\VORA\\QTR-5 Driver Setup")
#define SETUP_CONTROL_PANEL_VALUE TEXT("ControlPanel")
#define CONTROL_PANEL_PATH_BYTES 256
#define CONTROL_PANEL_POLL_MS 50

namespace {

// Nonzero when the stored value differs from `current` (its first `length`
// bytes) or cannot be read.
int SettingDiffers(_In_ SettingsStore* store, _In_ int id, _In_reads_bytes_(length) const void* current,
                   _In_ ULONG length) {
    BYTE stored[(ASIO_SELECTED_ID_CHARS + 1) * sizeof(WCHAR)] = {};
    if (length > sizeof stored - sizeof(WCHAR)) return -1;
    if (store->ReadSetting(id, stored, sizeof stored - sizeof(WCHAR)) != SETTING_OK) return -1;
    return memcmp(stored, current, length) != 0;
}

// The whole stored selection against the whole current one, terminators
// included, so IDs that share a beginning still differ.
int SelectionDiffers(_In_ SettingsStore* store, _In_z_ const WCHAR* current) {
    return SettingDiffers(store, SETTING_ID_SELECTED, current, (ULONG)(wcslen(current) + 1) * sizeof(WCHAR));
}

BOOL ReadControlPanelPath(_Out_writes_bytes_(*size) WCHAR* buffer, _Inout_ ULONG* size) {
    HKEY key = NULL;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, SETUP_KEY, 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS)
        return FALSE;
    DWORD type = 0;
    DWORD length = *size - sizeof(WCHAR);
    ZeroMemory(buffer, *size);
    const LSTATUS status = RegQueryValueExW(key, SETUP_CONTROL_PANEL_VALUE, NULL, &type, (LPBYTE)buffer, &length);
    RegCloseKey(key);
    *size = length;
    // A value without its terminator still ends inside the zeroed buffer.
    return status == ERROR_SUCCESS && type == REG_SZ && buffer[0] != 0;
}

BOOL LaunchControlPanel(_In_ BOOL wait) {
    WCHAR path[CONTROL_PANEL_PATH_BYTES / sizeof(WCHAR)];
    ULONG size = sizeof path;
    if (!ReadControlPanelPath(path, &size)) return FALSE;
    STARTUPINFOW startup = {};
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(path, NULL, NULL, NULL, FALSE, CREATE_NEW_CONSOLE | NORMAL_PRIORITY_CLASS, NULL, NULL, &startup,
                        &process)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_POWER, "control panel did not start (%u)", GetLastError());
        return TRUE;
    }
    while (wait && WaitForSingleObject(process.hProcess, CONTROL_PANEL_POLL_MS) == WAIT_TIMEOUT) {
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return TRUE;
}

}  // namespace

DWORD WINAPI CQelAsioDriver::SettingsMonitorThread(_In_ LPVOID parameter) {
    auto* driver = (CQelAsioDriver*)parameter;
    const MonitorEventHandles handles = driver->monitorEvents;
    if (handles.listener == NULL || handles.changed == NULL || handles.quit == NULL) return (DWORD)-1;
    SetEvent(handles.listener);
    DWORD exitCode = 0;
    const HANDLE waits[2] = {handles.quit, handles.changed};
    for (;;) {
        const DWORD woken = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        if (woken == WAIT_OBJECT_0) break;
        if (woken == WAIT_OBJECT_0 + 1) {
            driver->OnSettingsChanged();
            continue;
        }
        // A wait that fails keeps failing: end rather than spin.
        exitCode = (DWORD)-2;
        if (woken == WAIT_FAILED) break;
    }
    ResetEvent(handles.listener);
    return exitCode;
}

VOID CQelAsioDriver::OnSettingsChanged() {
    EnterCriticalSection(&configLock);
    const ULONG currentSize = bufferSizeSetting, currentRate = sampleRate;
    LeaveCriticalSection(&configLock);
    const BOOL bufferDiffers = SettingDiffers(&events, SETTING_ID_BUFFER_SIZE, &currentSize, sizeof(ULONG));
    const BOOL rateDiffers = SettingDiffers(&events, SETTING_ID_SAMPLING_RATE, &currentRate, sizeof(ULONG));
    const BOOL selectionDiffers = SelectionDiffers(&events, selectedId);
    if (!bufferDiffers && !rateDiffers && !selectionDiffers) return;
    if (callbacks != NULL) {
        if (rateDiffers) {
            // With a host only its own setSampleRate changes the rate, so a
            // refused change leaves the rate the units really run at.
            ULONG stored = 0;
            if (events.ReadSetting(SETTING_ID_SAMPLING_RATE, &stored, sizeof stored) == SETTING_OK) {
                EnterCriticalSection(&rateLock);
                const BOOL differs = stored != sampleRate;
                LeaveCriticalSection(&rateLock);
                if (differs && setSampleRate(stored) != ASE_OK)
                    TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_MONITOR, "stored rate %u refused", stored);
            }
        }
        if (bufferDiffers) {
            if (State() == ASIO_STATE_RUNNING) stop();
            if (State() == ASIO_STATE_RUNNING || State() == ASIO_STATE_PREPARED) RequestReset();
            return;
        }
    }
    TakeOverSettings(bufferDiffers, rateDiffers, selectionDiffers);
}

// Takes the stored values into the configuration. The rate is taken only
// without a host, only when the driver accepts it, and brings the channel
// counts along; a new selection waits for the next configuration load.
VOID CQelAsioDriver::TakeOverSettings(_In_ BOOL bufferDiffers, _In_ BOOL rateDiffers, _In_ BOOL selectionDiffers) {
    EnterCriticalSection(&rateLock);
    WaitForSingleObject(stateMutex, INFINITE);
    const BOOL withoutHost = callbacks == NULL;
    ULONG stored = 0;
    if (bufferDiffers && withoutHost &&
        events.ReadSetting(SETTING_ID_BUFFER_SIZE, &stored, sizeof stored) == SETTING_OK) {
        EnterCriticalSection(&configLock);
        bufferSizeSetting = stored;
        LeaveCriticalSection(&configLock);
    }
    if (rateDiffers && withoutHost &&
        events.ReadSetting(SETTING_ID_SAMPLING_RATE, &stored, sizeof stored) == SETTING_OK && IsRateSupported(stored)) {
        const DevInfoItem* item = units.GetActiveItem();
        if (item == NULL) item = units.GetItem(0);
        EnterCriticalSection(&configLock);
        sampleRate = stored;
        if (item != NULL) LoadChannelCounts(item);
        LeaveCriticalSection(&configLock);
    }
    if (selectionDiffers) {
        WCHAR selection[ASIO_SELECTED_ID_CHARS + 1] = {};
        if (events.ReadSetting(SETTING_ID_SELECTED, selection, ASIO_SELECTED_ID_CHARS * sizeof(WCHAR)) == SETTING_OK) {
            selection[ASIO_SELECTED_ID_CHARS] = 0;
            memcpy(selectedId, selection, sizeof selectedId);
            units.SelectByInstanceId(selectedId);
        }
    }
    ReleaseMutex(stateMutex);
    LeaveCriticalSection(&rateLock);
}

ASIOError CQelAsioDriver::controlPanel() {
    LaunchControlPanel(FALSE);
    return ASE_OK;
}
