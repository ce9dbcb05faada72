// The control panel program: one instance per machine, its main dialog as
// the whole user interface.
#pragma once

#include <afxwin.h>

class CAsioControlPanelApp : public CWinApp {
public:
    CAsioControlPanelApp() : CWinApp(NULL) {}
    ~CAsioControlPanelApp() override {}
    BOOL InitInstance() override;

    DECLARE_MESSAGE_MAP()
};
