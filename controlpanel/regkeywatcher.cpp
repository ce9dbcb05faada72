#include "regkeywatcher.h"

#include <stdlib.h>

#include <settingsnames.h>

#include "debugtext.h"
#include "processorinformation.h"

CRegKeyWatcher::CRegKeyWatcher() : stopEvent(NULL), rootKey(HKEY_CURRENT_USER), keyPath(_wcsdup(QTR5_SETTINGS_KEY)) {
    ReportProcessorInformation();
}

CRegKeyWatcher::~CRegKeyWatcher() {
    if (!workerThreads.empty()) {
        SetEvent(stopEvent);
        WaitForMultipleObjects(static_cast<DWORD>(workerThreads.size()), workerThreads.data(), TRUE, INFINITE);
        for (HANDLE thread : workerThreads) CloseHandle(thread);
    }
    if (stopEvent) CloseHandle(stopEvent);
    free(keyPath);
    workerThreads.clear();
}

_Must_inspect_result_ DWORD CRegKeyWatcher::Start() {
    stopEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
    if (!stopEvent) return GetLastError();
    DWORD error = CreateWorkerThread();
    if (error != 0) return error;
    for (HANDLE thread : workerThreads) {
        DebugText(TEXT("start: %p\n"), thread);
        ResumeThread(thread);
    }
    return 0;
}

// Suspended, so that its handle is in the list before it runs.
_Must_inspect_result_ DWORD CRegKeyWatcher::CreateWorkerThread() {
    HANDLE thread = CreateThread(NULL, 0, ThreadProc, this, CREATE_SUSPENDED, NULL);
    if (thread) {
        workerThreads.push_back(thread);
        return 0;
    }
    DWORD error = GetLastError();
    DebugText(TEXT("! CreateThread failed.\n"));
    if (error == 0) return 0;
    for (HANDLE started : workerThreads) CloseHandle(started);
    workerThreads.clear();
    return error;
}

DWORD WINAPI CRegKeyWatcher::ThreadProc(_In_opt_ LPVOID parameter) {
    CRegKeyWatcher* watcher = static_cast<CRegKeyWatcher*>(parameter);
    if (!watcher) {
        DebugText(TEXT("! invalid parameter\n"));
        return ERROR_INVALID_PARAMETER;
    }
    return watcher->WatchLoop();
}

// The notification is armed again after every change; closing the key
// completes the pending one, which is why a stop waits for the change event.
DWORD CRegKeyWatcher::WatchLoop() {
    HANDLE change = CreateEventW(NULL, FALSE, FALSE, NULL);
    if (!change) return GetLastError();
    DWORD code = 0;
    HKEY key = NULL;
    LSTATUS status = RegOpenKeyExW(rootKey, keyPath, 0, KEY_NOTIFY, &key);
    if (status != ERROR_SUCCESS) {
        DebugText(TEXT("Error in RegOpenKeyEx (%d).\n"), status);
        code = static_cast<DWORD>(status);
    }
    while (status == ERROR_SUCCESS) {
        status = RegNotifyChangeKeyValue(key, TRUE, REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET, change, TRUE);
        if (status != ERROR_SUCCESS) {
            DebugText(TEXT("Error in RegNotifyChangeKeyValue (%d).\n"), status);
            RegCloseKey(key);
            code = static_cast<DWORD>(status);
            break;
        }
        const HANDLE waits[2] = {stopEvent, change};
        DWORD waited = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        if (waited == WAIT_OBJECT_0) {
            RegCloseKey(key);
            WaitForSingleObject(change, INFINITE);
            break;
        }
        if (waited == WAIT_OBJECT_0 + 1) {
            OnChange();
        } else if (waited == WAIT_FAILED) {
            DWORD error = GetLastError();
            DebugText(TEXT("Error in WaitForSingleObject (%d).\n"), error);
            if (error != 0) {
                RegCloseKey(key);
                code = error;
                break;
            }
        }
    }
    CloseHandle(change);
    DebugText(TEXT("end\n"));
    return code;
}
