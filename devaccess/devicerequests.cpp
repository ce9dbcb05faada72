// Requests on a unit's private path, the lookups by instance ID, the service
// pipe's rate request and the user-side format-range tables.
#include "devicerequests.h"

#include <stdio.h>

#include <asiocontrol.h>
#include <clocksourceproperties.h>
#include <servicepipe.h>
#include <winioctl.h>

#include "devaccesstrace.h"

namespace {

constexpr DWORD kDetailBytes = 528;
constexpr DWORD kLookupInstanceIdChars = 201;

// One synchronous control request on a short-lived handle. The request
// succeeds only when the driver returned exactly the bytes the caller needs
// (0 for a request without output).
BOOL ControlRequest(_In_z_ LPCWSTR path, _In_ DWORD code, _In_reads_bytes_opt_(inputBytes) PVOID input,
                    _In_ DWORD inputBytes, _Out_writes_bytes_opt_(outputBytes) PVOID output, _In_ DWORD outputBytes,
                    _In_ DWORD neededBytes) {
    HANDLE device = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                                OPEN_EXISTING, 0, NULL);
    if (device == INVALID_HANDLE_VALUE) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_REQUESTS, "%S not opened: %lu", path, (ULONG)GetLastError());
        return FALSE;
    }
    DWORD returned = 0;
    BOOL result = DeviceIoControl(device, code, input, inputBytes, output, outputBytes, &returned, NULL);
    if (!result) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_REQUESTS, "request %#lx on %S: %lu", (ULONG)code, path,
                    (ULONG)GetLastError());
    } else if (returned < neededBytes || returned > outputBytes) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_REQUESTS, "request %#lx answered %lu bytes", (ULONG)code,
                    (ULONG)returned);
        SetLastError(ERROR_INVALID_DATA);
        result = FALSE;
    }
    CloseHandle(device);
    return result;
}

ULONG LowerOf(ULONG left, ULONG right) { return left < right ? left : right; }
ULONG HigherOf(ULONG left, ULONG right) { return left > right ? left : right; }

BOOL ReadULong(_In_z_ LPCWSTR path, _In_ DWORD code, _Out_ ULONG* value) {
    ULONG answer = 0;
    if (!ControlRequest(path, code, NULL, 0, &answer, sizeof answer, sizeof answer)) return FALSE;
    *value = answer;
    return TRUE;
}

// One row: one depth at one rate.
constexpr KSDATARANGE_AUDIO Row(ULONG channels, ULONG bits, ULONG rate) {
    KSDATARANGE_AUDIO row{};
    row.DataRange.FormatSize = sizeof(KSDATARANGE_AUDIO);
    row.DataRange.MajorFormat = GUID{STATICGUIDOF(KSDATAFORMAT_TYPE_AUDIO)};
    row.DataRange.SubFormat = GUID{STATICGUIDOF(KSDATAFORMAT_SUBTYPE_PCM)};
    row.DataRange.Specifier = GUID{STATICGUIDOF(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX)};
    row.MaximumChannels = channels;
    row.MinimumBitsPerSample = bits;
    row.MaximumBitsPerSample = bits;
    row.MinimumSampleFrequency = rate;
    row.MaximumSampleFrequency = rate;
    return row;
}

constexpr ULONG kRates[] = {44100, 48000, 88200, 96000, 176400, 192000};
constexpr ULONG kDepths[] = {16, 24, 32};

// Depths 16, 24, 32, each through the six rates; the channels drop to
// highRateChannels above 96000 Hz.
struct SpeedTable {
    KSDATARANGE_AUDIO rows[FORMAT_RANGE_ROWS];
};

constexpr SpeedTable MakeTable(ULONG channels, ULONG highRateChannels) {
    SpeedTable table{};
    ULONG index = 0;
    for (ULONG bits : kDepths)
        for (ULONG rate : kRates) table.rows[index++] = Row(rate > 96000 ? highRateChannels : channels, bits, rate);
    return table;
}

constexpr SpeedTable kSuperSpeedCapture = MakeTable(18, 18);
constexpr SpeedTable kSuperSpeedPlayback = MakeTable(20, 20);
constexpr SpeedTable kHighSpeedCapture = MakeTable(18, 16);
constexpr SpeedTable kHighSpeedPlayback = MakeTable(20, 16);
constexpr KSDATARANGE_AUDIO kOtherSpeedRows[FORMAT_RANGE_ROWS_OTHER_SPEED] = {Row(2, 16, 44100), Row(2, 24, 44100),
                                                                              Row(2, 32, 44100)};

// The instance ID of an interface, or FALSE (with the texts the lookups print).
BOOL InterfaceOfSet(_In_ HDEVINFO set, _In_ PSP_DEVICE_INTERFACE_DATA data,
                    _Out_writes_bytes_(kDetailBytes) PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail,
                    _Out_ PSP_DEVINFO_DATA device, _Out_writes_(kLookupInstanceIdChars) LPWSTR instanceId,
                    _In_ BOOL print) {
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    *device = {sizeof(SP_DEVINFO_DATA), {}, 0, 0};
    if (!SetupDiGetDeviceInterfaceDetailW(set, data, detail, kDetailBytes, NULL, device)) {
        if (print) wprintf(TEXT("SetupDiGetDeviceInterfaceDetail failed.(%#lx)\n"), (ULONG)GetLastError());
        return FALSE;
    }
    detail->DevicePath[(kDetailBytes - sizeof(DWORD)) / sizeof(WCHAR) - 1] = 0;
    if (!SetupDiGetDeviceInstanceIdW(set, device, instanceId, kLookupInstanceIdChars, NULL)) {
        if (print) wprintf(TEXT("SetupDiGetDeviceInstanceId failed.\n"));
        return FALSE;
    }
    if (print) wprintf(TEXT("check instance id %s\n"), instanceId);
    return TRUE;
}

// What a lookup does with the interface it matched; answers the result.
typedef BOOL (*MatchedInterface)(_In_ HDEVINFO set, _In_ PSP_DEVINFO_DATA device, _In_z_ LPCWSTR path,
                                 _Inout_opt_ PVOID context);

// Walks the present audio interfaces to the first of the instance (equal
// IDs without regard to case) that `accept` takes; FALSE when none does.
BOOL ForInstanceInterface(_In_z_ LPCWSTR instanceId, _In_ BOOL print, _In_ MatchedInterface accept,
                          _Inout_opt_ PVOID context, _In_ BOOL wavePathOnly) {
    HDEVINFO set = SetupDiGetClassDevsW(&KSCATEGORY_AUDIO, NULL, NULL, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) {
        if (print) wprintf(TEXT("SetupDiGetClassDevs failed.\n"));
        return FALSE;
    }
    auto* detail = static_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(HeapAlloc(GetProcessHeap(), 0, kDetailBytes));
    if (detail == NULL) {
        if (print) wprintf(TEXT("memory allocation failed.\n"));
        SetupDiDestroyDeviceInfoList(set);
        return FALSE;
    }
    BOOL result = FALSE;
    BOOL matched = FALSE;
    SP_DEVICE_INTERFACE_DATA data = {sizeof(SP_DEVICE_INTERFACE_DATA), {}, 0, 0};
    for (DWORD index = 0; !matched && SetupDiEnumDeviceInterfaces(set, NULL, &KSCATEGORY_AUDIO, index, &data);
         ++index) {
        SP_DEVINFO_DATA device;
        WCHAR id[kLookupInstanceIdChars];
        if (!InterfaceOfSet(set, &data, detail, &device, id, print) || _wcsicmp(id, instanceId) != 0) continue;
        WCHAR upper[DEVINFO_PATH_CHARS];
        if (wavePathOnly && (wcscpy_s(upper, DEVINFO_PATH_CHARS, detail->DevicePath) != 0 ||
                             _wcsupr_s(upper, DEVINFO_PATH_CHARS) != 0 || wcsstr(upper, TEXT("\\WAVE")) == NULL))
            continue;
        matched = TRUE;
        result = accept(set, &device, detail->DevicePath, context);
    }
    HeapFree(GetProcessHeap(), 0, detail);
    SetupDiDestroyDeviceInfoList(set);
    if (!matched) TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_REQUESTS, "no interface of %S", instanceId);
    return result;
}

BOOL SendClockSourceOnPath(_In_ HDEVINFO, _In_ PSP_DEVINFO_DATA, _In_z_ LPCWSTR path, _Inout_opt_ PVOID context) {
    WCHAR privatePath[DEVINFO_PATH_CHARS];
    wcscpy_s(privatePath, DEVINFO_PATH_CHARS, path);
    _wcsupr_s(privatePath, DEVINFO_PATH_CHARS);
    *wcsstr(privatePath, TEXT("\\WAVE")) = 0;
    if (wcscat_s(privatePath, DEVINFO_PATH_CHARS, TEXT("\\ASIO")) != 0) return FALSE;
    return SendClockSourceIoctl(privatePath, *static_cast<const ULONG*>(context));
}

struct PropertyRead {
    const DEVPROPKEY* key;
    PBYTE buffer;
    ULONG* size;
};

BOOL ReadDeviceProperty(_In_ HDEVINFO set, _In_ PSP_DEVINFO_DATA device, _In_z_ LPCWSTR, _Inout_opt_ PVOID context) {
    auto* read = static_cast<PropertyRead*>(context);
    DEVPROPTYPE type = 0;
    DWORD required = 0;
    BOOL result = SetupDiGetDevicePropertyW(set, device, read->key, &type, read->buffer, *read->size, &required, 0);
    *read->size = required;
    return result;
}

}  // namespace

BOOL QueryDeviceSampleRate(_In_opt_ const DevInfoItem* item,
                           _Out_writes_bytes_(SAMPLE_RATE_OUTPUT_BYTES) PVOID output) {
    if (item == NULL) return FALSE;
    return item->GetSampleRate(output);
}

BOOL DevInfoItem::GetSampleRate(_Out_writes_bytes_(8) PVOID output) const {
    if (output == NULL) return FALSE;
    return ControlRequest(devicePath, IOCTL_GET_SAMPLE_RATE, NULL, 0, output, SAMPLE_RATE_OUTPUT_BYTES, sizeof(ULONG));
}

BOOL DevInfoItem::GetUsbSpeed(_Out_opt_ ULONG* speed) const {
    if (speed == NULL) return FALSE;
    return ReadULong(devicePath, IOCTL_GET_USB_SPEED, speed);
}

BOOL DevInfoItem::GetSerialNumber(_Out_writes_bytes_opt_(length) PVOID buffer, _In_ ULONG length) const {
    if (buffer == NULL || length < sizeof(WCHAR)) return FALSE;
    // The driver sends the text without its NUL: one character is kept back
    // for it.
    const ULONG textBytes = (length / sizeof(WCHAR) - 1) * sizeof(WCHAR);
    memset(buffer, 0, length);
    if (textBytes == 0) return TRUE;
    return ControlRequest(devicePath, IOCTL_GET_SERIAL_NUMBER, NULL, 0, buffer, textBytes, 0);
}

BOOL QueryUsbSpeedByPath(_In_opt_z_ LPCWSTR path, _Out_opt_ ULONG* speed) {
    if (path == NULL || speed == NULL) return FALSE;
    return ReadULong(path, IOCTL_GET_USB_SPEED, speed);
}

BOOL SendClockSourceIoctl(_In_opt_z_ LPCWSTR path, _In_ ULONG clockSourceId) {
    if (path == NULL) return FALSE;
    return ControlRequest(path, IOCTL_ASIO_SET_CLOCK_SOURCE, &clockSourceId, sizeof clockSourceId, NULL, 0, 0);
}

BOOL SetClockSourceByInstanceId(_In_opt_z_ LPCWSTR instanceId, _In_ ULONG clockSourceId) {
    if (instanceId == NULL) return FALSE;
    return ForInstanceInterface(instanceId, FALSE, SendClockSourceOnPath, &clockSourceId, TRUE);
}

BOOL GetClockSourceList(_In_opt_z_ LPCWSTR instanceId, _Out_writes_bytes_opt_(*size) PBYTE buffer,
                        _Inout_ ULONG* size) {
    if (instanceId == NULL || size == NULL) return FALSE;
    PropertyRead read = {&DEVPKEY_ClockSourceList, buffer, size};
    return ForInstanceInterface(instanceId, TRUE, ReadDeviceProperty, &read, FALSE);
}

BOOL GetClockSource(_In_opt_z_ LPCWSTR instanceId, _Out_opt_ ULONG* clockSource) {
    if (instanceId == NULL || clockSource == NULL) return FALSE;
    ULONG value = 0;
    ULONG size = sizeof value;
    PropertyRead read = {&DEVPKEY_ClockSource, reinterpret_cast<PBYTE>(&value), &size};
    if (!ForInstanceInterface(instanceId, TRUE, ReadDeviceProperty, &read, FALSE) || size != sizeof value) return FALSE;
    *clockSource = value;
    return TRUE;
}

BOOL RequestSampleRateChange(_In_opt_ const DevInfoItem* item, _In_ ULONG sampleRate) {
    if (item == NULL) return FALSE;
    ServicePipeRequest request = {};
    request.command = SERVICE_PIPE_COMMAND_SET_SAMPLE_RATE;
    if (wcscpy_s(request.instanceId, SERVICE_PIPE_INSTANCE_ID_CHARS, item->instanceId) != 0) return FALSE;
    request.sampleRate = sampleRate;
    // A reply that is not whole counts as a refusal, whatever its bytes say.
    ServicePipeReply reply = {SERVICE_PIPE_STATUS_FAILED, 0};
    DWORD read = 0;
    if (!CallNamedPipeW(QTR5_SERVICE_PIPE_NAME, &request, sizeof request, &reply, sizeof reply, &read,
                        SERVICE_PIPE_TIMEOUT_MS)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_REQUESTS, "service pipe: %lu", (ULONG)GetLastError());
        return FALSE;
    }
    if (read != sizeof reply) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_REQUESTS, "service replied %lu bytes", (ULONG)read);
        return FALSE;
    }
    if (reply.status < 0) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_REQUESTS, "rate %lu refused: %#lx", sampleRate, (ULONG)reply.status);
        return FALSE;
    }
    return TRUE;
}

BOOL DevInfoItem::RequestSampleRateChange(_In_ ULONG sampleRate) const {
    return ::RequestSampleRateChange(this, sampleRate);
}

BOOL CDevInfo::RequestSampleRateChangeAll(_In_ ULONG sampleRate) {
    BOOL result = FALSE;
    for (const DevInfoItem& item : items) {
        result = item.RequestSampleRateChange(sampleRate);
        if (!result) break;
    }
    return result;
}

BOOL GetFormatRanges(_In_ BOOL capture, _In_ ULONG busSpeed, _Out_ const KSDATARANGE_AUDIO** rows, _Out_ ULONG* count) {
    if (rows == NULL || count == NULL) return FALSE;
    if (busSpeed >= DEVINFO_KIND_SUPER_SPEED) {
        *rows = capture ? kSuperSpeedCapture.rows : kSuperSpeedPlayback.rows;
        *count = FORMAT_RANGE_ROWS;
    } else if (busSpeed == DEVINFO_KIND_HIGH_SPEED) {
        *rows = capture ? kHighSpeedCapture.rows : kHighSpeedPlayback.rows;
        *count = FORMAT_RANGE_ROWS;
    } else {
        *rows = kOtherSpeedRows;
        *count = FORMAT_RANGE_ROWS_OTHER_SPEED;
    }
    return TRUE;
}

BOOL DevInfoItem::GetFormatRangeLimits(_In_ BOOL capture, _In_ ULONG sampleRate,
                                       _Out_opt_ KSDATARANGE_AUDIO* limits) const {
    if (limits == NULL) return FALSE;
    memset(limits, 0, sizeof *limits);
    limits->MinimumBitsPerSample = 0xFFFFFFFF;
    limits->MinimumSampleFrequency = 0xFFFFFFFF;
    const KSDATARANGE_AUDIO* rows = NULL;
    ULONG count = 0;
    GetFormatRanges(capture, kind, &rows, &count);
    for (ULONG index = 0; index < count; ++index) {
        const KSDATARANGE_AUDIO& row = rows[index];
        if (sampleRate < row.MinimumSampleFrequency || sampleRate > row.MaximumSampleFrequency) continue;
        limits->MinimumSampleFrequency = LowerOf(limits->MinimumSampleFrequency, row.MinimumSampleFrequency);
        limits->MaximumSampleFrequency = HigherOf(limits->MaximumSampleFrequency, row.MaximumSampleFrequency);
        limits->MinimumBitsPerSample = LowerOf(limits->MinimumBitsPerSample, row.MinimumBitsPerSample);
        limits->MaximumBitsPerSample = HigherOf(limits->MaximumBitsPerSample, row.MaximumBitsPerSample);
        limits->MaximumChannels = HigherOf(limits->MaximumChannels, row.MaximumChannels);
    }
    return TRUE;
}
