// The module frame of the ASIO driver: its entry point, the COM base's
// class template and the registration exports.
#include <windows.h>

#include <asioclsid.h>
#include <combaseclasses.h>
#include <comthread.h>

#include "asiodriver.h"
#include "asioregistration.h"
#include "asiotrace.h"

WPP_DEFINE_PROVIDER();

// Registration looks up the loaded module by this name, so it has to match the DLL's file name;
// otherwise it ends with REGISTRATION_NO_MODULE.
#define ASIO_MODULE_NAME TEXT("vrqtr5asio.dll")
#define ASIO_DRIVER_DESCRIPTION TEXT("VORA QTR-5 ASIO Driver")

CFactoryTemplate g_Templates[] = {
    {TEXT("QelAsioDriver"), &CLSID_QelAsioDriver, CQelAsioDriver::CreateInstance, NULL},
};
int g_cTemplates = ARRAYSIZE(g_Templates);

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved) {
    UNREFERENCED_PARAMETER(reserved);
    if (reason == DLL_PROCESS_ATTACH) {
        // Tracing starts before the templates are notified and is cleaned up only after the
        // unloading message that still uses it.
        WPP_INIT_TRACING(TEXT("QTR5ASIO"));
        ComBaseNotifyTemplates(TRUE);
    } else if (reason == DLL_PROCESS_DETACH) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DRIVER, "unloading");
        ComBaseNotifyTemplates(FALSE);
        WPP_CLEANUP();
    }
    ComThreadDllNotify(module, reason);
    return TRUE;
}

STDAPI DllRegisterServer() {
    // The description doubles as the driver's key name under SOFTWARE\ASIO, so DllUnregisterServer
    // has to pass the same text to find it.
    const LONG result = RegisterAsioDriver(CLSID_QelAsioDriver, ASIO_MODULE_NAME, ASIO_DRIVER_DESCRIPTION,
                                           ASIO_DRIVER_DESCRIPTION, TEXT("Apartment"));
    if (result == REGISTRATION_OK) return S_OK;
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_REGISTRY, "registration failed (%d)", result);
    // Negative, so FAILED() holds for it; the particular REGISTRATION code appears only in the
    // trace.
    return (HRESULT)-1;
}

STDAPI DllUnregisterServer() {
    const LONG result = UnregisterAsioDriver(CLSID_QelAsioDriver, ASIO_MODULE_NAME, ASIO_DRIVER_DESCRIPTION);
    if (result == REGISTRATION_OK) return S_OK;
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_REGISTRY, "unregistration failed (%d)", result);
    return (HRESULT)-1;
}
