// The application object of the MFC subset, its entry and AfxMessageBox.
#include <afxwin.h>

namespace {
CWinApp* theApp = nullptr;
}

const AFX_MSGMAP* CWinApp::GetThisMessageMap() {
    static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, 0, 0, AfxSig_end, (AFX_PMSG)0}};
    static const AFX_MSGMAP map = {&CCmdTarget::GetThisMessageMap, &entries[0]};
    return &map;
}
const AFX_MSGMAP* CWinApp::GetMessageMap() const { return GetThisMessageMap(); }

CWinApp::CWinApp(_In_opt_z_ LPCWSTR name) : m_pszAppName(appName), m_hInstance(NULL), m_pMainWnd(NULL), appName() {
    if (name) {
        wcsncpy_s(appName, MAX_PATH, name, _TRUNCATE);
    }
    theApp = this;
}

CWinApp::~CWinApp() {
    if (theApp == this) theApp = nullptr;
}

int CWinApp::Run() {
    MSG message;
    while (GetMessageW(&message, NULL, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return ExitInstance();
}

CWinApp* AfxGetApp() { return theApp; }

HINSTANCE AfxGetInstanceHandle() {
    return theApp && theApp->m_hInstance ? theApp->m_hInstance : GetModuleHandleW(NULL);
}
HINSTANCE AfxGetResourceHandle() { return AfxGetInstanceHandle(); }

// The program's file name without folder and extension, as MFC names an
// application constructed without a name.
static void TakeProgramName(_Out_writes_(size) LPWSTR name, _In_ size_t size) {
    WCHAR path[MAX_PATH] = {};
    GetModuleFileNameW(NULL, path, MAX_PATH);
    LPCWSTR base = path;
    for (LPCWSTR at = path; *at; ++at)
        if (*at == '\\' || *at == '/') base = at + 1;
    wcsncpy_s(name, size, base, _TRUNCATE);
    if (LPWSTR dot = wcsrchr(name, '.')) *dot = 0;
}

int AfxWinMain(_In_ HINSTANCE instance, _In_opt_ HINSTANCE, _In_ LPWSTR, _In_ int) {
    CWinApp* app = AfxGetApp();
    if (!app) return -1;
    app->m_hInstance = instance;
    if (app->m_pszAppName[0] == 0) TakeProgramName(const_cast<LPWSTR>(app->m_pszAppName), MAX_PATH);
    if (!app->InitInstance()) return app->ExitInstance();
    return app->Run();
}

int AfxMessageBox(_In_z_ LPCWSTR text, _In_ UINT type, _In_ UINT) {
    CWinApp* app = AfxGetApp();
    LPCWSTR title = app && app->m_pszAppName[0] ? app->m_pszAppName : NULL;
    HWND owner = GetActiveWindow();
    return MessageBoxW(owner, text, title, type);
}

int AfxMessageBox(_In_ UINT promptId, _In_ UINT type, _In_ UINT helpId) {
    WCHAR text[1024] = {};
    if (LoadStringW(AfxGetResourceHandle(), promptId, text, 1024) <= 0) return 0;
    return AfxMessageBox(text, type, helpId == (UINT)-1 ? promptId : helpId);
}
