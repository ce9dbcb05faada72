// A worker thread that waits for change notifications on the per-user
// settings key (and its subkeys) and calls OnChange once per notification.
#pragma once

#include <windows.h>

#include <vector>

class CRegKeyWatcher {
public:
    CRegKeyWatcher();
    // Not virtual: the watcher is held by value, never deleted through a base
    // pointer. Ends the worker before any handle it uses is closed.
    ~CRegKeyWatcher();
    CRegKeyWatcher(const CRegKeyWatcher&) = delete;
    CRegKeyWatcher& operator=(const CRegKeyWatcher&) = delete;

    // 0, or the Win32 error that kept the worker from starting.
    _Must_inspect_result_ DWORD Start();

    // Runs on the worker thread; several changes made while one notification
    // is pending come as one call.
    virtual VOID OnChange() {}

protected:
    _Must_inspect_result_ DWORD CreateWorkerThread();
    static DWORD WINAPI ThreadProc(_In_opt_ LPVOID parameter);
    DWORD WatchLoop();

    // Fixed before the worker is resumed; the worker only reads them.
    HANDLE stopEvent;
    HKEY rootKey;
    LPWSTR keyPath;
    std::vector<HANDLE> workerThreads;
};
