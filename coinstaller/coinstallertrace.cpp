// The co-installer's trace provider and the traces of the installation
// functions it passes through.
#include "coinstallertrace.h"

#include <evntrace.h>

WPP_DEFINE_PROVIDER();

#ifndef DIF_FINISHINSTALL_ACTION
#define DIF_FINISHINSTALL_ACTION 0x0000002A  // missing from older SetupAPI headers
#endif

namespace {

// {F61CE905-044C-4DF3-AE23-F9D983BDE4F4}
const GUID CoInstallerTraceGuid = {0xF61CE905, 0x044C, 0x4DF3, {0xAE, 0x23, 0xF9, 0xD9, 0x83, 0xBD, 0xE4, 0xF4}};

TRACEHANDLE TraceRegistration = 0;

struct InstallFunctionName {
    DI_FUNCTION Function;
    PCSTR Name;
};

#define INSTALL_FUNCTION_NAME(function) \
    { function, #function }

// The functions with a trace of their own; every other one shares one.
const InstallFunctionName InstallFunctionNames[] = {
    INSTALL_FUNCTION_NAME(DIF_SELECTDEVICE),
    INSTALL_FUNCTION_NAME(DIF_INSTALLDEVICE),
    INSTALL_FUNCTION_NAME(DIF_ASSIGNRESOURCES),
    INSTALL_FUNCTION_NAME(DIF_PROPERTIES),
    INSTALL_FUNCTION_NAME(DIF_REMOVE),
    INSTALL_FUNCTION_NAME(DIF_FIRSTTIMESETUP),
    INSTALL_FUNCTION_NAME(DIF_FOUNDDEVICE),
    INSTALL_FUNCTION_NAME(DIF_SELECTCLASSDRIVERS),
    INSTALL_FUNCTION_NAME(DIF_VALIDATECLASSDRIVERS),
    INSTALL_FUNCTION_NAME(DIF_INSTALLCLASSDRIVERS),
    INSTALL_FUNCTION_NAME(DIF_CALCDISKSPACE),
    INSTALL_FUNCTION_NAME(DIF_DESTROYPRIVATEDATA),
    INSTALL_FUNCTION_NAME(DIF_VALIDATEDRIVER),
    INSTALL_FUNCTION_NAME(DIF_MOVEDEVICE),
    INSTALL_FUNCTION_NAME(DIF_DETECT),
    INSTALL_FUNCTION_NAME(DIF_INSTALLWIZARD),
    INSTALL_FUNCTION_NAME(DIF_DESTROYWIZARDDATA),
    INSTALL_FUNCTION_NAME(DIF_PROPERTYCHANGE),
    INSTALL_FUNCTION_NAME(DIF_ENABLECLASS),
    INSTALL_FUNCTION_NAME(DIF_DETECTVERIFY),
    INSTALL_FUNCTION_NAME(DIF_INSTALLDEVICEFILES),
    INSTALL_FUNCTION_NAME(DIF_ALLOW_INSTALL),
    INSTALL_FUNCTION_NAME(DIF_REGISTERDEVICE),
    INSTALL_FUNCTION_NAME(DIF_NEWDEVICEWIZARD_PRESELECT),
    INSTALL_FUNCTION_NAME(DIF_NEWDEVICEWIZARD_SELECT),
    INSTALL_FUNCTION_NAME(DIF_NEWDEVICEWIZARD_PREANALYZE),
    INSTALL_FUNCTION_NAME(DIF_NEWDEVICEWIZARD_POSTANALYZE),
    INSTALL_FUNCTION_NAME(DIF_NEWDEVICEWIZARD_FINISHINSTALL),
    INSTALL_FUNCTION_NAME(DIF_INSTALLINTERFACES),
    INSTALL_FUNCTION_NAME(DIF_DETECTCANCEL),
    INSTALL_FUNCTION_NAME(DIF_REGISTER_COINSTALLERS),
    INSTALL_FUNCTION_NAME(DIF_ADDPROPERTYPAGE_ADVANCED),
    INSTALL_FUNCTION_NAME(DIF_ADDPROPERTYPAGE_BASIC),
    INSTALL_FUNCTION_NAME(DIF_TROUBLESHOOTER),
    INSTALL_FUNCTION_NAME(DIF_POWERMESSAGEWAKE),
    INSTALL_FUNCTION_NAME(DIF_FINISHINSTALL_ACTION),
};

// The control routine: a trace session enabling or disabling the provider.
ULONG WINAPI CoInstallerTraceControl(_In_ WMIDPREQUESTCODE RequestCode, _In_opt_ PVOID RequestContext,
                                     _Inout_ ULONG* BufferSize, _Inout_ PVOID Buffer) {
    UNREFERENCED_PARAMETER(RequestContext);
    UNREFERENCED_PARAMETER(BufferSize);
    if (RequestCode == WMI_ENABLE_EVENTS) {
        TRACEHANDLE logger = GetTraceLoggerHandle(Buffer);
        WPP_GLOBAL_Control.Flags = GetTraceEnableFlags(logger);
        WPP_GLOBAL_Control.Level = GetTraceEnableLevel(logger);
    } else if (RequestCode == WMI_DISABLE_EVENTS) {
        WPP_GLOBAL_Control.Level = 0;
        WPP_GLOBAL_Control.Flags = 0;
    }
    return ERROR_SUCCESS;
}

}  // namespace

VOID CoInstallerInitTracing() {
    TRACE_GUID_REGISTRATION guids[] = {{&CoInstallerTraceGuid, NULL}};
    ULONG status = RegisterTraceGuidsA(CoInstallerTraceControl, NULL, &CoInstallerTraceGuid, ARRAYSIZE(guids), guids,
                                       NULL, NULL, &TraceRegistration);
    if (status != ERROR_SUCCESS) {
        TraceRegistration = 0;
    }
}

VOID CoInstallerCleanupTracing() {
    if (TraceRegistration != 0) {
        UnregisterTraceGuids(TraceRegistration);
        TraceRegistration = 0;
    }
    WPP_GLOBAL_Control.Level = 0;
    WPP_GLOBAL_Control.Flags = 0;
}

VOID TraceInstallFunction(_In_ DI_FUNCTION InstallFunction) {
    for (const InstallFunctionName& entry : InstallFunctionNames) {
        if (entry.Function == InstallFunction) {
            TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_ENTRY, "%s: nothing to do", entry.Name);
            return;
        }
    }
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_ENTRY, "installation function 0x%02lX: nothing to do",
                (ULONG)InstallFunction);
}
