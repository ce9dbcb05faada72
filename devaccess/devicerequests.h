// The short requests of the library outside streaming: the private control
// codes on a unit's path, the lookups by device instance ID (clock source),
// the sample-rate change through the service's pipe, and the user-side copy
// of the format-range tables.
#pragma once

#include <windows.h>

#include <ks.h>
#include <ksmedia.h>

#include "deviceenumeration.h"

// Output of the rate request: the first ULONG is the rate in Hz.
#define SAMPLE_RATE_OUTPUT_BYTES 8
// How long a client waits for the service's pipe instance.
#define SERVICE_PIPE_TIMEOUT_MS 5000
// Rows of a speed's and direction's format-range table.
#define FORMAT_RANGE_ROWS 18
#define FORMAT_RANGE_ROWS_OTHER_SPEED 3

BOOL QueryDeviceSampleRate(_In_opt_ const DevInfoItem* item, _Out_writes_bytes_(SAMPLE_RATE_OUTPUT_BYTES) PVOID output);
BOOL QueryUsbSpeedByPath(_In_opt_z_ LPCWSTR path, _Out_opt_ ULONG* speed);
BOOL SendClockSourceIoctl(_In_opt_z_ LPCWSTR path, _In_ ULONG clockSourceId);

// The first wave interface of the instance (equal IDs, case-insensitive).
BOOL SetClockSourceByInstanceId(_In_opt_z_ LPCWSTR instanceId, _In_ ULONG clockSourceId);
// The device properties of the instance; *size is the buffer's bytes in and
// the property's bytes out.
BOOL GetClockSourceList(_In_opt_z_ LPCWSTR instanceId, _Out_writes_bytes_opt_(*size) PBYTE buffer, _Inout_ ULONG* size);
BOOL GetClockSource(_In_opt_z_ LPCWSTR instanceId, _Out_opt_ ULONG* clockSource);

// TRUE when the service answered a whole reply with a status of 0 or more.
BOOL RequestSampleRateChange(_In_opt_ const DevInfoItem* item, _In_ ULONG sampleRate);

// The table of a bus speed code (3 or more SuperSpeed, 2 HighSpeed, else other).
BOOL GetFormatRanges(_In_ BOOL capture, _In_ ULONG busSpeed, _Out_ const KSDATARANGE_AUDIO** rows, _Out_ ULONG* count);
