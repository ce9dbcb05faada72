// The module's entry: the trace provider is registered while it is loaded.
#include <windows.h>

#include "coinstallertrace.h"

extern "C" BOOL WINAPI DllMain(_In_ HINSTANCE Instance, _In_ DWORD Reason, _In_opt_ LPVOID Reserved) {
    UNREFERENCED_PARAMETER(Instance);
    UNREFERENCED_PARAMETER(Reserved);
    if (Reason == DLL_PROCESS_ATTACH) {
        CoInstallerInitTracing();
    } else if (Reason == DLL_PROCESS_DETACH) {
        CoInstallerCleanupTracing();
    }
    return TRUE;
}
