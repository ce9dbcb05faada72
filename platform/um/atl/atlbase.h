// The subset of ATL the package uses, written for this platform in Win32
// terms only (it also compiles over mingw-w64's <windows.h>): the module
// classes of an executable and of a service, the registry key wrapper, and
// the registrar that runs a module's registry scripts. A program declares one
// module object; its derived class may hide the non-virtual steps (ParseCommandLine,
// Start, ServiceMain, Handler, PreMessageLoop, PostMessageLoop, RegisterAppId)
// which the base calls through the derived type.
#pragma once

#include <windows.h>
#include <objbase.h>
#include <winsvc.h>

#include <stdarg.h>
#include <stdio.h>

#ifndef ATLASSERT
#define ATLASSERT(expr) ((void)0)
#endif

struct _ATL_REGMAP_ENTRY {
    LPCWSTR szKey;
    LPCWSTR szData;
};

namespace ATL {

// Replacements of "%NAME%" in registry scripts.
class IRegistrarBase {
public:
    virtual HRESULT STDMETHODCALLTYPE AddReplacement(LPCWSTR key, LPCWSTR item) = 0;
    virtual HRESULT STDMETHODCALLTYPE ClearReplacements() = 0;
};

// The platform's registrar and type-library registration (atl.cpp):
// runs the module's REGISTRY resource with the replacements, registering or
// removing what it describes; registers or removes the module's TYPELIB 1.
HRESULT WINAPI AtlRunRegistryScript(HINSTANCE module, UINT resourceId, BOOL registering,
                                    const _ATL_REGMAP_ENTRY* replacements, DWORD count);
HRESULT WINAPI AtlRegisterTypeLib(HINSTANCE module, LPCWSTR index);
HRESULT WINAPI AtlUnRegisterTypeLib(HINSTANCE module, LPCWSTR index);

class CRegistrar : public IRegistrarBase {
public:
    enum { kMaxReplacements = 16, kKeyChars = 64, kItemChars = 520 };
    HRESULT STDMETHODCALLTYPE AddReplacement(LPCWSTR key, LPCWSTR item) override {
        if (!key || !item || m_count == kMaxReplacements || lstrlenW(key) >= kKeyChars || lstrlenW(item) >= kItemChars)
            return E_INVALIDARG;
        lstrcpynW(m_keys[m_count], key, kKeyChars);
        lstrcpynW(m_items[m_count], item, kItemChars);
        m_entries[m_count].szKey = m_keys[m_count];
        m_entries[m_count].szData = m_items[m_count];
        ++m_count;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ClearReplacements() override {
        m_count = 0;
        return S_OK;
    }
    HRESULT Run(HINSTANCE module, UINT resourceId, BOOL registering) {
        return AtlRunRegistryScript(module, resourceId, registering, m_entries, m_count);
    }

private:
    WCHAR m_keys[kMaxReplacements][kKeyChars];
    WCHAR m_items[kMaxReplacements][kItemChars];
    _ATL_REGMAP_ENTRY m_entries[kMaxReplacements];
    DWORD m_count = 0;
};

// A registry key that closes itself.
class CRegKey {
public:
    CRegKey() : m_hKey(NULL) {}
    ~CRegKey() { Close(); }
    CRegKey(const CRegKey&) = delete;
    CRegKey& operator=(const CRegKey&) = delete;
    operator HKEY() const { return m_hKey; }
    LONG Open(HKEY parent, LPCWSTR name, REGSAM access = KEY_READ | KEY_WRITE) {
        HKEY key = NULL;
        LONG result = RegOpenKeyExW(parent, name, 0, access, &key);
        if (result == ERROR_SUCCESS) {
            Close();
            m_hKey = key;
        }
        return result;
    }
    LONG Create(HKEY parent, LPCWSTR name, REGSAM access = KEY_READ | KEY_WRITE) {
        HKEY key = NULL;
        DWORD disposition = 0;
        LONG result = RegCreateKeyExW(parent, name, 0, NULL, REG_OPTION_NON_VOLATILE, access, NULL, &key, &disposition);
        if (result == ERROR_SUCCESS) {
            Close();
            m_hKey = key;
        }
        return result;
    }
    LONG Close() {
        LONG result = ERROR_SUCCESS;
        if (m_hKey) result = RegCloseKey(m_hKey);
        m_hKey = NULL;
        return result;
    }
    LONG DeleteValue(LPCWSTR name) { return RegDeleteValueW(m_hKey, name); }
    LONG SetStringValue(LPCWSTR name, LPCWSTR value) {
        return RegSetValueExW(m_hKey, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                              static_cast<DWORD>((lstrlenW(value) + 1) * sizeof(WCHAR)));
    }

    HKEY m_hKey;
};

class CAtlModule;
// The program's one module object.
extern CAtlModule* _pAtlModule;

class CAtlModule {
public:
    CAtlModule() {
        m_libid = GUID_NULL;
        m_nLockCnt = 0;
        m_bInitFailed = !InitializeCriticalSectionAndSpinCount(&m_csStaticDataInitAndTypeInfo, 0);
        _pAtlModule = this;
    }
    virtual ~CAtlModule() { Term(); }
    virtual LONG Lock() { return InterlockedIncrement(&m_nLockCnt); }
    virtual LONG Unlock() { return InterlockedDecrement(&m_nLockCnt); }
    virtual LONG GetLockCount() { return m_nLockCnt; }
    // No global interface table here: no apartment marshals.
    virtual HRESULT GetGITPtr(void** ppGIT) {
        if (ppGIT) *ppGIT = NULL;
        return E_NOTIMPL;
    }
    virtual HRESULT AddCommonRGSReplacements(IRegistrarBase* /*pRegistrar*/) { return S_OK; }

    void Term() {
        if (!m_bTerminated && !m_bInitFailed) DeleteCriticalSection(&m_csStaticDataInitAndTypeInfo);
        m_bTerminated = true;
    }
    HRESULT UpdateRegistryFromResource(UINT nResID, BOOL bRegister, _ATL_REGMAP_ENTRY* pMapEntries = NULL) {
        CRegistrar registrar;
        HRESULT hr = AddCommonRGSReplacements(&registrar);
        for (_ATL_REGMAP_ENTRY* entry = pMapEntries; SUCCEEDED(hr) && entry && entry->szKey; ++entry)
            hr = registrar.AddReplacement(entry->szKey, entry->szData);
        if (FAILED(hr)) return hr;
        return registrar.Run(GetModuleHandleW(NULL), nResID, bRegister);
    }

    GUID m_libid;
    LONG m_nLockCnt;
    bool m_bInitFailed;
    bool m_bTerminated = false;
    CRITICAL_SECTION m_csStaticDataInitAndTypeInfo;
};

template <class T>
class CAtlModuleT : public CAtlModule {
public:
    CAtlModuleT() { T::InitLibId(); }
    static void InitLibId() {}
};

// The LIBID of the module's type library.
#define DECLARE_LIBID(libid) \
    static void InitLibId() { ATL::_pAtlModule->m_libid = libid; }

// The module's AppID and the registry script that registers it.
#define DECLARE_REGISTRY_APPID_RESOURCEID(resid, appid)                                          \
    static LPCWSTR GetAppId() { return TEXT(appid); }                                            \
    static HRESULT WINAPI UpdateRegistryAppId(BOOL bRegister) {                                  \
        return ATL::_pAtlModule->UpdateRegistryFromResource(resid, bRegister, NULL);            \
    }

template <class T>
class CAtlExeModuleT : public CAtlModuleT<T> {
public:
    CAtlExeModuleT() : m_dwMainThreadID(GetCurrentThreadId()), m_dwTimeOut(5000), m_dwPause(1000) {
        HRESULT hr = T::InitializeCom();
        if (SUCCEEDED(hr))
            m_bComInitialized = true;
        else if (!(hr == RPC_E_CHANGED_MODE && GetModuleHandleW(TEXT("Mscoree.dll")) != NULL))
            this->m_bInitFailed = true;
    }
    ~CAtlExeModuleT() {
        if (m_bComInitialized) T::UninitializeCom();
    }
    static HRESULT InitializeCom() { return CoInitializeEx(NULL, COINIT_MULTITHREADED); }
    static void UninitializeCom() { CoUninitialize(); }

    // No class objects: nothing is registered.
    HRESULT RegisterClassObjects(DWORD /*dwClsContext*/, DWORD /*dwFlags*/) { return S_FALSE; }
    HRESULT RevokeClassObjects() { return S_OK; }
    HRESULT PreMessageLoop(int /*nShowCmd*/) {
        return static_cast<T*>(this)->RegisterClassObjects(CLSCTX_LOCAL_SERVER, 0);
    }
    HRESULT PostMessageLoop() {
        HRESULT hr = static_cast<T*>(this)->RevokeClassObjects();
        if (m_bDelayShutdown) Sleep(m_dwPause);
        return hr;
    }
    void RunMessageLoop() {
        MSG msg;
        while (GetMessageW(&msg, NULL, 0, 0) > 0) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
    HRESULT RegisterServer(BOOL bRegTypeLib = FALSE, const CLSID* /*pCLSID*/ = NULL) {
        return bRegTypeLib ? AtlRegisterTypeLib(GetModuleHandleW(NULL), NULL) : S_OK;
    }
    HRESULT UnregisterServer(BOOL bUnRegTypeLib, const CLSID* /*pCLSID*/ = NULL) {
        return bUnRegTypeLib ? AtlUnRegisterTypeLib(GetModuleHandleW(NULL), NULL) : S_OK;
    }

    DWORD m_dwMainThreadID;
    DWORD m_dwTimeOut;
    DWORD m_dwPause;
    bool m_bDelayShutdown = true;
    bool m_bComInitialized = false;
};

template <class T, UINT nServiceNameID>
class CAtlServiceModuleT : public CAtlExeModuleT<T> {
public:
    CAtlServiceModuleT() : m_hServiceStatus(NULL), m_bService(TRUE) {
        m_szServiceName[0] = 0;
        LoadStringW(GetModuleHandleW(NULL), nServiceNameID, m_szServiceName, sizeof(m_szServiceName) / sizeof(WCHAR));
        ZeroMemory(&m_status, sizeof m_status);
        m_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
        m_status.dwCurrentState = SERVICE_STOPPED;
        m_status.dwControlsAccepted = SERVICE_ACCEPT_STOP;
        this->m_dwThreadID = GetCurrentThreadId();
    }

    int WinMain(int nShowCmd) {
        if (this->m_bInitFailed) return -1;
        T* pT = static_cast<T*>(this);
        HRESULT hr = S_OK;
        if (pT->ParseCommandLine(GetCommandLineW(), &hr)) hr = pT->Start(nShowCmd);
        return hr;
    }

    // The service control dispatcher's entry and the control handler's.
    static void WINAPI _ServiceMain(DWORD dwArgc, LPWSTR* lpszArgv) {
        static_cast<T*>(_pAtlModule)->ServiceMain(dwArgc, lpszArgv);
    }
    static DWORD WINAPI _HandlerEx(DWORD dwControl, DWORD dwEventType, LPVOID lpEventData, LPVOID lpContext) {
        return static_cast<T*>(lpContext)->HandlerEx(dwControl, dwEventType, lpEventData, lpContext);
    }

    void SetServiceStatus(DWORD dwState) {
        m_status.dwCurrentState = dwState;
        ::SetServiceStatus(m_hServiceStatus, &m_status);
    }

    // An information entry of the service's event source.
    void __cdecl LogEvent(LPCWSTR pszFormat, ...) {
        WCHAR text[256];
        va_list args;
        va_start(args, pszFormat);
        const int chars = static_cast<int>(sizeof(text) / sizeof(WCHAR));
        _vsnwprintf(text, chars - 1, pszFormat, args);
        text[chars - 1] = 0;
        va_end(args);
        LPCWSTR strings[1] = {text};
        HANDLE source = RegisterEventSourceW(NULL, m_szServiceName);
        if (source) {
            ReportEventW(source, EVENTLOG_INFORMATION_TYPE, 0, 0, NULL, 1, 0, strings, NULL);
            DeregisterEventSource(source);
        }
    }

    BOOL IsInstalled() {
        BOOL installed = FALSE;
        SC_HANDLE manager = OpenSCManagerW(NULL, NULL, SC_MANAGER_CONNECT);
        if (manager) {
            SC_HANDLE service = OpenServiceW(manager, m_szServiceName, SERVICE_QUERY_CONFIG);
            if (service) {
                installed = TRUE;
                CloseServiceHandle(service);
            }
            CloseServiceHandle(manager);
        }
        return installed;
    }

    // Creates the demand-start service of this program in its own process.
    BOOL Install() {
        if (IsInstalled()) return TRUE;
        WCHAR path[MAX_PATH + 2];
        path[0] = TEXT('"');
        DWORD length = GetModuleFileNameW(NULL, path + 1, MAX_PATH);
        if (length == 0 || length >= MAX_PATH) return FALSE;
        path[length + 1] = TEXT('"');
        path[length + 2] = 0;
        SC_HANDLE manager = OpenSCManagerW(NULL, NULL, SC_MANAGER_ALL_ACCESS);
        if (!manager) {
            MessageBoxW(NULL, TEXT("Could not open Service Manager"), m_szServiceName, MB_OK);
            return FALSE;
        }
        SC_HANDLE service = CreateServiceW(manager, m_szServiceName, m_szServiceName, SERVICE_ALL_ACCESS,
                                           SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                           path, NULL, NULL, TEXT("RPCSS\0"), NULL, NULL);
        if (!service) {
            CloseServiceHandle(manager);
            MessageBoxW(NULL, TEXT("Could not start service"), m_szServiceName, MB_OK);
            return FALSE;
        }
        CloseServiceHandle(service);
        CloseServiceHandle(manager);
        return TRUE;
    }

    // Stops and deletes the service.
    BOOL Uninstall() {
        if (!IsInstalled()) return TRUE;
        SC_HANDLE manager = OpenSCManagerW(NULL, NULL, SC_MANAGER_ALL_ACCESS);
        if (!manager) {
            MessageBoxW(NULL, TEXT("Could not open Service Manager"), m_szServiceName, MB_OK);
            return FALSE;
        }
        SC_HANDLE service = OpenServiceW(manager, m_szServiceName, SERVICE_STOP | DELETE);
        if (!service) {
            CloseServiceHandle(manager);
            MessageBoxW(NULL, TEXT("Could not open service"), m_szServiceName, MB_OK);
            return FALSE;
        }
        SERVICE_STATUS status;
        if (!ControlService(service, SERVICE_CONTROL_STOP, &status) && GetLastError() != ERROR_SERVICE_NOT_ACTIVE)
            MessageBoxW(NULL, TEXT("Could not stop service"), m_szServiceName, MB_OK);
        BOOL deleted = DeleteService(service);
        CloseServiceHandle(service);
        CloseServiceHandle(manager);
        if (!deleted) MessageBoxW(NULL, TEXT("Could not delete service"), m_szServiceName, MB_OK);
        return deleted;
    }

    // Uninstalls the service, removes "LocalService" and unregisters the AppID script.
    HRESULT UnregisterAppId() {
        if (!Uninstall()) return E_FAIL;
        HRESULT hr = T::UpdateRegistryAppId(FALSE);
        if (FAILED(hr)) return hr;
        CRegKey appIds;
        LONG result = appIds.Open(HKEY_CLASSES_ROOT, TEXT("AppID"), KEY_WRITE);
        if (result != ERROR_SUCCESS) return HRESULT_FROM_WIN32(result);
        CRegKey appId;
        result = appId.Open(appIds, T::GetAppId(), KEY_WRITE);
        if (result == ERROR_SUCCESS) appId.DeleteValue(TEXT("LocalService"));
        return S_OK;
    }

    WCHAR m_szServiceName[256];
    SERVICE_STATUS_HANDLE m_hServiceStatus;
    SERVICE_STATUS m_status;
    BOOL m_bService;
    DWORD m_dwThreadID;
};

}  // namespace ATL

using namespace ATL;
