// Own driver nodes and the ranking callbacks.
#include "drivernoderank.h"

#include "coinstallertrace.h"

const PCSTR OwnDriverDescriptions[] = {
    "VORA QTR-5 Audio",
    "VORA QTR-5 MIDI",
    NULL,
};

BOOL IsOwnDriverNode(_In_ const SP_DRVINFO_DATA_V2_A* DriverInfoData) {
    // The terminating NUL is compared too: "VORAX" is not the manufacturer.
    if (memcmp(DriverInfoData->MfgName, OWN_MANUFACTURER, sizeof(OWN_MANUFACTURER)) != 0) {
        return FALSE;
    }
    for (const PCSTR* description = OwnDriverDescriptions; *description != NULL; ++description) {
        if (strcmp(DriverInfoData->Description, *description) == 0) {
            return TRUE;
        }
    }
    return FALSE;
}

DWORD FindOwnDriverNode(_In_ HDEVINFO DeviceInfoSet, _In_opt_ PSP_DEVINFO_DATA DeviceInfoData,
                        _In_ PSP_DRVINFO_DATA_V2_A DriverInfoData, _Inout_ PSP_DRVINSTALL_PARAMS DriverInstallParams,
                        _Inout_opt_ PULONG Flag) {
    UNREFERENCED_PARAMETER(DeviceInfoSet);
    UNREFERENCED_PARAMETER(DeviceInfoData);
    UNREFERENCED_PARAMETER(DriverInstallParams);
    if (Flag == NULL) {
        return ERROR_INVALID_PARAMETER;
    }
    if (IsOwnDriverNode(DriverInfoData)) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_RANK, "own driver node \"%.*s\"", LINE_LEN,
                    DriverInfoData->Description);
        *Flag = 1;
    }
    return NO_ERROR;
}

DWORD DemoteOtherDriverNode(_In_ HDEVINFO DeviceInfoSet, _In_opt_ PSP_DEVINFO_DATA DeviceInfoData,
                            _In_ PSP_DRVINFO_DATA_V2_A DriverInfoData,
                            _Inout_ PSP_DRVINSTALL_PARAMS DriverInstallParams, _Inout_opt_ PULONG Flag) {
    UNREFERENCED_PARAMETER(Flag);
    if (IsOwnDriverNode(DriverInfoData)) {
        return NO_ERROR;
    }
    DriverInstallParams->Rank = WORST_DRIVER_RANK;
    if (!SetupDiSetDriverInstallParamsA(DeviceInfoSet, DeviceInfoData, DriverInfoData, DriverInstallParams)) {
        DWORD error = GetLastError();
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_RANK, "\"%.*s\" not ranked last: 0x%08lX", LINE_LEN,
                    DriverInfoData->Description, (ULONG)error);
        return error;
    }
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_RANK, "\"%.*s\" ranked last", LINE_LEN,
                DriverInfoData->Description);
    return NO_ERROR;
}
