// The entry point: the ranking on DIF_SELECTBESTCOMPATDRV, a trace for every
// other installation function.
#include "coinstaller.h"

#include "coinstallertrace.h"
#include "drivernoderank.h"
#include "drivernodewalk.h"

namespace {

// Whether the current DIF_SELECTBESTCOMPATDRV found an own node. The device
// installer calls one step at a time, so one flag serves the module.
ULONG OwnDriverNodeFound = 0;

// Ranks every other node last when an own node is offered. The walks'
// failures are traced only: the step goes on with whatever ranking is left.
VOID PreferOwnDriverNodes(_In_ HDEVINFO DeviceInfoSet, _In_opt_ PSP_DEVINFO_DATA DeviceInfoData) {
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_ENTRY, "DIF_SELECTBESTCOMPATDRV");
    OwnDriverNodeFound = 0;
    DWORD result = WalkDriverNodes(DeviceInfoSet, DeviceInfoData, FindOwnDriverNode, &OwnDriverNodeFound);
    if (result != NO_ERROR) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_ENTRY, "search for an own node: 0x%08lX", (ULONG)result);
    }
    if (OwnDriverNodeFound != 1) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_RANK, "no own driver node: ranking left as it is");
        return;
    }
    result = WalkDriverNodes(DeviceInfoSet, DeviceInfoData, DemoteOtherDriverNode, &OwnDriverNodeFound);
    if (result != NO_ERROR) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_ENTRY, "ranking the other nodes last: 0x%08lX", (ULONG)result);
    }
}

}  // namespace

extern "C" DWORD CALLBACK CoInstallerEntryPoint(_In_ DI_FUNCTION InstallFunction, _In_ HDEVINFO DeviceInfoSet,
                                                _In_opt_ PSP_DEVINFO_DATA DeviceInfoData,
                                                _Inout_opt_ PCOINSTALLER_CONTEXT_DATA Context) {
    UNREFERENCED_PARAMETER(Context);
    if (InstallFunction == DIF_SELECTBESTCOMPATDRV) {
        PreferOwnDriverNodes(DeviceInfoSet, DeviceInfoData);
    } else {
        TraceInstallFunction(InstallFunction);
    }
    return NO_ERROR;
}
