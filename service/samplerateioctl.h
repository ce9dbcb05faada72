// The service's one request to the kernel driver: a new sample rate for the
// unit with a given device instance ID, on that unit's private path.
#pragma once

#include <windows.h>

#include <sal.h>

// Finds the first audio interface of the device instance (compared without
// case, the instance ID alone) and sends it the rate; FALSE when there is no
// such unit or the driver refuses.
_Must_inspect_result_ BOOL SetSampleRateByInstanceId(_In_opt_z_ LPCWSTR instanceId, _In_ ULONG sampleRate);

// Opens the private path and sends IOCTL_SET_SAMPLE_RATE; the DeviceIoControl result.
_Must_inspect_result_ BOOL SendSampleRateIoctl(_In_opt_z_ LPCWSTR path, _In_ ULONG sampleRate);
