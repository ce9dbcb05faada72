// The service module: entry, command line, registration, start, the
// service's main function and its control handler.
#include "servicemodule.h"

#include <deviceaccessmutex.h>

#include "servicetrace.h"

WPP_DEFINE_PROVIDER();

CServiceModule _AtlModule;

CServiceModule::CServiceModule()
    : m_hDeviceMutex(NULL),
      m_hPipe(INVALID_HANDLE_VALUE),
      m_hConnectEvent(NULL),
      m_bClientConnected(FALSE),
      m_bComInitializedHere(FALSE),
      m_hrPipeFailure(S_OK) {
    ZeroMemory(&m_connectOverlapped, sizeof m_connectOverlapped);
}

CServiceModule::~CServiceModule() {
    if (m_hDeviceMutex) ::CloseHandle(m_hDeviceMutex);
    m_workerThread.Shutdown(WORKER_SHUTDOWN_TIMEOUT_MS);
}

HRESULT CServiceModule::AddCommonRGSReplacements(_In_ IRegistrarBase* pRegistrar) {
    return pRegistrar->AddReplacement(TEXT("APPID"), GetAppId());
}

// A switch is a word that follows "-" or "/" after the program's name,
// compared without case and as a whole word.
bool CServiceModule::HasSwitch(_In_z_ LPCWSTR lpCmdLine, _In_z_ LPCWSTR name) {
    LPCWSTR at = lpCmdLine;
    WCHAR end = *at == TEXT('"') ? TEXT('"') : TEXT(' ');
    if (*at == TEXT('"')) ++at;
    while (*at && *at != end) ++at;
    size_t length = wcslen(name);
    for (; *at; ++at) {
        if (*at != TEXT('-') && *at != TEXT('/')) continue;
        LPCWSTR word = at + 1;
        if (_wcsnicmp(word, name, length) == 0 && (word[length] == 0 || word[length] == TEXT(' '))) return true;
    }
    return false;
}

bool CServiceModule::ParseCommandLine(_In_z_ LPCWSTR lpCmdLine, _Out_ HRESULT* pnRetCode) {
    *pnRetCode = S_OK;
    if (HasSwitch(lpCmdLine, TEXT("UnregServer"))) {
        *pnRetCode = UnregisterServer(TRUE);
        if (SUCCEEDED(*pnRetCode)) *pnRetCode = UnregisterAppId();
        return false;
    }
    if (HasSwitch(lpCmdLine, TEXT("RegServer"))) {
        *pnRetCode = RegisterAppId(false);
        if (SUCCEEDED(*pnRetCode)) *pnRetCode = RegisterServer(TRUE);
        return false;
    }
    if (HasSwitch(lpCmdLine, TEXT("Service"))) {
        *pnRetCode = RegisterAppId(true);
        if (SUCCEEDED(*pnRetCode)) *pnRetCode = RegisterServer(TRUE);
        return false;
    }
    return true;
}

HRESULT CServiceModule::RegisterAppId(_In_ bool bService) {
    SC_HANDLE manager = OpenSCManagerW(NULL, NULL, SC_MANAGER_ALL_ACCESS);
    if (manager) {
        SC_HANDLE existing = OpenServiceW(manager, m_szServiceName, SERVICE_QUERY_CONFIG);
        CloseServiceHandle(manager);
        if (existing) {
            CloseServiceHandle(existing);
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_MODULE, "the service is installed already");
            return E_FAIL;
        }
    }
    HRESULT hr = UpdateRegistryAppId(TRUE);
    if (FAILED(hr)) return hr;
    CRegKey appIds;
    LONG result = appIds.Open(HKEY_CLASSES_ROOT, TEXT("AppID"), KEY_WRITE);
    if (result != ERROR_SUCCESS) return HRESULT_FROM_WIN32(result);
    CRegKey appId;
    result = appId.Create(appIds, GetAppId());
    if (result != ERROR_SUCCESS) return HRESULT_FROM_WIN32(result);
    appId.DeleteValue(TEXT("LocalService"));
    if (bService) {
        appId.SetStringValue(TEXT("LocalService"), m_szServiceName);
        if (!Install()) return E_FAIL;
    }
    return S_OK;
}

HRESULT CServiceModule::Start(_In_ int /*nShowCmd*/) {
    // An explicit DACL, never a NULL one, and only the rights every user of
    // it asks for, so that the service still opens it when the control panel
    // made it first.
    m_hDeviceMutex = CreateDeviceAccessMutex();
    DWORD error = GetLastError();
    if (m_hDeviceMutex == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_MODULE, "DeviceAccessMutex: %lu", error);
        m_status.dwWin32ExitCode = error;
        return m_status.dwWin32ExitCode;
    }
    SERVICE_TABLE_ENTRYW table[] = {{m_szServiceName, _ServiceMain}, {NULL, NULL}};
    if (!StartServiceCtrlDispatcherW(table)) {
        m_status.dwWin32ExitCode = GetLastError();
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_MODULE, "no service controller: %lu", m_status.dwWin32ExitCode);
    }
    return m_status.dwWin32ExitCode;
}

// The entry comes before the status: once it reports SERVICE_STOPPED the
// process may end at any moment, and the entry would be lost.
void CServiceModule::ReportStopped(_In_ HRESULT hr) {
    m_status.dwWin32ExitCode = hr;
    if (m_bService && m_bComInitializedHere) CoUninitialize();
    m_bComInitializedHere = FALSE;
    LogEvent(TEXT("Service stopped"));
    SetServiceStatus(SERVICE_STOPPED);
}

void CServiceModule::ServiceMain(_In_ DWORD /*dwArgc*/, _In_reads_(dwArgc) LPWSTR* /*lpszArgv*/) {
    m_status.dwCurrentState = SERVICE_START_PENDING;
    m_hServiceStatus = RegisterServiceCtrlHandlerExW(m_szServiceName, _HandlerEx, this);
    if (m_hServiceStatus == NULL) {
        LogEvent(TEXT("Handler not installed"));
        return;
    }
    m_status.dwWin32ExitCode = S_OK;
    m_status.dwCheckPoint = 0;
    m_status.dwWaitHint = 0;
    SetServiceStatus(SERVICE_START_PENDING);
    HRESULT hr = CoInitializeEx(NULL, COINIT_MULTITHREADED);
    if (SUCCEEDED(hr)) {
        m_bComInitializedHere = TRUE;
    } else if (!(hr == RPC_E_CHANGED_MODE && GetModuleHandleW(TEXT("Mscoree.dll")) != NULL)) {
        // Stopped with the reason, rather than left pending for the manager to time out.
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_MODULE, "COM: %!HRESULT!", hr);
        ReportStopped(hr);
        return;
    }
    m_bDelayShutdown = false;
    hr = PreMessageLoop(SW_HIDE);
    if (hr == S_OK) {
        LogEvent(TEXT("Service started"));
        SetServiceStatus(SERVICE_RUNNING);
        RunMessageLoop();
    }
    if (SUCCEEDED(hr)) hr = PostMessageLoop();
    ReportStopped(hr);
}

DWORD CServiceModule::HandlerEx(_In_ DWORD dwControl, _In_ DWORD /*dwEventType*/, _In_opt_ LPVOID /*lpEventData*/,
                                _In_opt_ LPVOID /*lpContext*/) {
    switch (dwControl) {
    case SERVICE_CONTROL_STOP:
        SetServiceStatus(SERVICE_STOP_PENDING);
        PostThreadMessageW(m_dwThreadID, WM_QUIT, 0, 0);
        break;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
    case SERVICE_CONTROL_INTERROGATE:
    case SERVICE_CONTROL_SHUTDOWN:
    case SERVICE_CONTROL_DEVICEEVENT:
        break;
    default:
        LogEvent(TEXT("Bad service request"));
        break;
    }
    return NO_ERROR;
}

HRESULT CServiceModule::PreMessageLoop(_In_ int /*nShowCmd*/) {
    HRESULT hr = StartPipeServer();
    if (FAILED(hr)) return hr;
    // The thread's ID and its message queue come before the service is
    // reported running: a stop that follows at once must find the queue.
    MSG message;
    PeekMessageW(&message, NULL, WM_USER, WM_USER, PM_NOREMOVE);
    m_dwThreadID = GetCurrentThreadId();
    SetServiceStatus(SERVICE_RUNNING);
    hr = RegisterClassObjects(CLSCTX_LOCAL_SERVER, 0);
    if (FAILED(hr)) TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_MODULE, "class objects: %!HRESULT!", hr);
    return S_OK;
}

HRESULT CServiceModule::PostMessageLoop() {
    StopPipeServer();
    HRESULT hr = RevokeClassObjects();
    return FAILED(m_hrPipeFailure) ? m_hrPipeFailure : hr;
}

int WINAPI wWinMain(HINSTANCE /*hInstance*/, HINSTANCE /*hPrevInstance*/, LPWSTR /*lpCmdLine*/, int nShowCmd) {
    WPP_INIT_TRACING();
    int code = _AtlModule.WinMain(nShowCmd);
    WPP_CLEANUP();
    return code;
}
