#include "asiocontrolpanelapp.h"

#include <commctrl.h>
#include <objbase.h>

#include "asiocontrolpaneldlg.h"
#include "controlpaneltrace.h"
#include "instancecheck.h"

BEGIN_MESSAGE_MAP(CAsioControlPanelApp, CWinApp)
END_MESSAGE_MAP()

// The program ends when the dialog closes: InitInstance never answers TRUE.
BOOL CAsioControlPanelApp::InitInstance() {
    INITCOMMONCONTROLSEX controls = {sizeof controls, ICC_WIN95_CLASSES};
    InitCommonControlsEx(&controls);
    CWinApp::InitInstance();
    ControlPanelInitTracing();
    if (FAILED(CoInitializeEx(NULL, COINIT_MULTITHREADED))) {
        ControlPanelCleanupTracing();
        return FALSE;
    }
    if (IsAnotherInstanceRunning()) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_APP, "another instance runs");
    } else {
        CAsioControlPanelDlg* dialog = new CAsioControlPanelDlg();
        dialog->DoModal();
        delete dialog;
    }
    ControlPanelCleanupTracing();
    CoUninitialize();
    return FALSE;
}
