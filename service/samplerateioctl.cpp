// The sample-rate request to the kernel driver.
#include "samplerateioctl.h"

#include <ks.h>
#include <ksmedia.h>
#include <setupapi.h>
#include <winioctl.h>

#include <asiocontrol.h>

#include "servicetrace.h"

namespace {

// The detail buffer and the instance ID buffer the lookup uses.
constexpr DWORD kDetailBytes = 528;
constexpr DWORD kInstanceIdChars = 201;
constexpr size_t kPathChars = 260;

// The private path of an interface: its path up to "\WAVE", then "\ASIO"
// (upper case: device names compare without case). FALSE when the interface
// is no wave interface or the path does not fit.
_Must_inspect_result_ BOOL PrivatePathOf(_In_z_ LPCWSTR interfacePath, _Out_writes_(kPathChars) LPWSTR path) {
    if (wcscpy_s(path, kPathChars, interfacePath) != 0) return FALSE;
    _wcsupr_s(path, kPathChars);
    LPWSTR wave = wcsstr(path, TEXT("\\WAVE"));
    if (wave == NULL) return FALSE;
    *wave = 0;
    return wcscat_s(path, kPathChars, TEXT("\\ASIO")) == 0;
}

// The result of the request when this interface belongs to the instance;
// *matched tells whether it did.
BOOL TryInterface(_In_ HDEVINFO set, _In_ SP_DEVICE_INTERFACE_DATA* data, _In_z_ LPCWSTR instanceId,
                  _In_ ULONG sampleRate, _Out_ BOOL* matched) {
    *matched = FALSE;
    auto* detail = static_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(HeapAlloc(GetProcessHeap(), 0, kDetailBytes));
    if (detail == NULL) return FALSE;
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    SP_DEVINFO_DATA device = {sizeof(SP_DEVINFO_DATA), {}, 0, 0};
    WCHAR id[kInstanceIdChars];
    WCHAR path[kPathChars];
    BOOL result = FALSE;
    if (SetupDiGetDeviceInterfaceDetailW(set, data, detail, kDetailBytes, NULL, &device) &&
        SetupDiGetDeviceInstanceIdW(set, &device, id, kInstanceIdChars, NULL) && _wcsicmp(id, instanceId) == 0) {
        if (PrivatePathOf(detail->DevicePath, path)) {
            *matched = TRUE;
            result = SendSampleRateIoctl(path, sampleRate);
        } else {
            TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_FLAG_DEVICE, "interface of %S without a wave path", id);
        }
    }
    HeapFree(GetProcessHeap(), 0, detail);
    return result;
}

}  // namespace

BOOL SetSampleRateByInstanceId(_In_opt_z_ LPCWSTR instanceId, _In_ ULONG sampleRate) {
    if (instanceId == NULL) return FALSE;
    HDEVINFO set = SetupDiGetClassDevsW(&KSCATEGORY_AUDIO, NULL, NULL, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE, "no interface set: %lu", GetLastError());
        return FALSE;
    }
    BOOL result = FALSE;
    BOOL matched = FALSE;
    SP_DEVICE_INTERFACE_DATA data = {sizeof(SP_DEVICE_INTERFACE_DATA), {}, 0, 0};
    for (DWORD index = 0; !matched && SetupDiEnumDeviceInterfaces(set, NULL, &KSCATEGORY_AUDIO, index, &data); ++index)
        result = TryInterface(set, &data, instanceId, sampleRate, &matched);
    SetupDiDestroyDeviceInfoList(set);
    if (!matched) TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE, "no unit %S", instanceId);
    return result;
}

BOOL SendSampleRateIoctl(_In_opt_z_ LPCWSTR path, _In_ ULONG sampleRate) {
    if (path == NULL) return FALSE;
    HANDLE device = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                                OPEN_EXISTING, 0, NULL);
    if (device == INVALID_HANDLE_VALUE) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE, "cannot open %S: %lu", path, GetLastError());
        return FALSE;
    }
    DWORD returned = 0;
    BOOL result = DeviceIoControl(device, IOCTL_SET_SAMPLE_RATE, &sampleRate, sizeof sampleRate, NULL, 0, &returned, NULL);
    if (!result) TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE, "rate %lu refused: %lu", sampleRate, GetLastError());
    CloseHandle(device);
    return result;
}
