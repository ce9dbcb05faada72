// The driver-node walk and the trace of each node it visits.
#include "drivernodewalk.h"

#include "coinstallertrace.h"

// The sizes SetupAPI checks in cbSize, whichever headers this is built with.
static_assert(sizeof(SP_DRVINFO_DATA_V2_A) == 800, "SP_DRVINFO_DATA_V2_A is 800 bytes on x64");
static_assert(sizeof(SP_DEVINSTALL_PARAMS_A) == 320, "SP_DEVINSTALL_PARAMS_A is 320 bytes on x64");
static_assert(sizeof(SP_DRVINSTALL_PARAMS) == 32, "SP_DRVINSTALL_PARAMS is 32 bytes on x64");

namespace {

// The driver's date as long date and time text of the user's locale; empty
// text for a date that has none.
VOID FormatDriverDate(_In_ const FILETIME* DriverDate, _Out_writes_(DateSize) LPSTR DateText, _In_ int DateSize,
                      _Out_writes_(TimeSize) LPSTR TimeText, _In_ int TimeSize) {
    SYSTEMTIME when;
    DateText[0] = '\0';
    TimeText[0] = '\0';
    if (!FileTimeToSystemTime(DriverDate, &when)) {
        return;
    }
    if (GetDateFormatA(LOCALE_USER_DEFAULT, DATE_LONGDATE, &when, NULL, DateText, DateSize) == 0) {
        DateText[0] = '\0';
    }
    if (GetTimeFormatA(LOCALE_USER_DEFAULT, 0, &when, NULL, TimeText, TimeSize) == 0) {
        TimeText[0] = '\0';
    }
}

// Traces a node with the element's driver path. The device install
// parameters serve only this trace: their failure is traced and changes
// nothing else.
VOID TraceDriverNode(_In_ HDEVINFO DeviceInfoSet, _In_opt_ PSP_DEVINFO_DATA DeviceInfoData, _In_ DWORD Index,
                     _In_ const SP_DRVINFO_DATA_V2_A* DriverInfoData) {
    SP_DEVINSTALL_PARAMS_A deviceParams;
    ZeroMemory(&deviceParams, sizeof(deviceParams));
    deviceParams.cbSize = sizeof(deviceParams);
    if (!SetupDiGetDeviceInstallParamsA(DeviceInfoSet, DeviceInfoData, &deviceParams)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_WALK, "node %lu: SetupDiGetDeviceInstallParamsA failed: 0x%08lX",
                    (ULONG)Index, (ULONG)GetLastError());
        deviceParams.DriverPath[0] = '\0';
    }
    if (!WPP_LEVEL_FLAGS_ENABLED(TRACE_LEVEL_VERBOSE, TRACE_FLAG_WALK)) {
        return;
    }
    CHAR dateText[LINE_LEN];
    CHAR timeText[LINE_LEN];
    FormatDriverDate(&DriverInfoData->DriverDate, dateText, (int)ARRAYSIZE(dateText), timeText,
                     (int)ARRAYSIZE(timeText));
    DWORDLONG version = DriverInfoData->DriverVersion;
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_FLAG_WALK,
                "node %lu: DriverPath \"%.*s\" Description \"%.*s\" MfgName \"%.*s\" ProviderName \"%.*s\" "
                "date %s %s version %u.%u.%u.%u",
                (ULONG)Index, MAX_PATH, deviceParams.DriverPath, LINE_LEN, DriverInfoData->Description, LINE_LEN,
                DriverInfoData->MfgName, LINE_LEN, DriverInfoData->ProviderName, dateText, timeText,
                (UINT)(USHORT)(version >> 48), (UINT)(USHORT)(version >> 32), (UINT)(USHORT)(version >> 16),
                (UINT)(USHORT)version);
}

// One node: its trace, its driver install parameters, then the callback.
DWORD VisitDriverNode(_In_ HDEVINFO DeviceInfoSet, _In_opt_ PSP_DEVINFO_DATA DeviceInfoData, _In_ DWORD Index,
                      _In_ PSP_DRVINFO_DATA_V2_A DriverInfoData, _In_ DRIVER_NODE_CALLBACK Callback,
                      _Inout_opt_ PULONG Flag) {
    TraceDriverNode(DeviceInfoSet, DeviceInfoData, Index, DriverInfoData);
    SP_DRVINSTALL_PARAMS driverParams;
    ZeroMemory(&driverParams, sizeof(driverParams));
    driverParams.cbSize = sizeof(driverParams);
    if (!SetupDiGetDriverInstallParamsA(DeviceInfoSet, DeviceInfoData, DriverInfoData, &driverParams)) {
        DWORD error = GetLastError();
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_WALK, "node %lu: SetupDiGetDriverInstallParamsA failed: 0x%08lX",
                    (ULONG)Index, (ULONG)error);
        return error;
    }
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_FLAG_WALK, "node %lu: Rank 0x%08lX Flags 0x%08lX", (ULONG)Index,
                (ULONG)driverParams.Rank, (ULONG)driverParams.Flags);
    return Callback(DeviceInfoSet, DeviceInfoData, DriverInfoData, &driverParams, Flag);
}

}  // namespace

DWORD WalkDriverNodes(_In_ HDEVINFO DeviceInfoSet, _In_opt_ PSP_DEVINFO_DATA DeviceInfoData,
                      _In_ DRIVER_NODE_CALLBACK Callback, _Inout_opt_ PULONG Flag) {
    DWORD listType = DeviceInfoData != NULL ? SPDIT_COMPATDRIVER : SPDIT_CLASSDRIVER;
    DWORD result = NO_ERROR;
    for (DWORD index = 0;; ++index) {
        SP_DRVINFO_DATA_V2_A driverInfo;
        ZeroMemory(&driverInfo, sizeof(driverInfo));
        driverInfo.cbSize = sizeof(driverInfo);
        if (!SetupDiEnumDriverInfoA(DeviceInfoSet, DeviceInfoData, listType, index, &driverInfo)) {
            DWORD error = GetLastError();
            if (error != ERROR_NO_MORE_ITEMS) {
                TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_WALK, "node %lu: SetupDiEnumDriverInfoA failed: 0x%08lX",
                            (ULONG)index, (ULONG)error);
                result = error;
            }
            return result;
        }
        DWORD answer = VisitDriverNode(DeviceInfoSet, DeviceInfoData, index, &driverInfo, Callback, Flag);
        if (answer != NO_ERROR) {
            result = answer;
        }
    }
}
