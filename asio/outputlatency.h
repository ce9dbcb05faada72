// The output latency the driver reports: a built-in base per bus speed and
// rate, plus the kernel driver's output margin computed from the margin
// tables in its service key. Without stored tables the margin is 0 here,
// while the kernel driver falls back to its built-in tables: the reported
// output latency then leaves the kernel's margin out.
#pragma once

#include <windows.h>

#include <marginformula.h>

#define QTR5_KERNEL_SERVICE_NAME TEXT("vrqtr5audio")

// Samples of output latency at the rate before any margin; 0 for a rate
// without an entry (the DSD rates).
_Must_inspect_result_ LONG BaseOutputLatency(_In_ ULONG busSpeed, _In_ ULONG sampleRate);

// Reads "Margin Formula SS" and then, only when that was read, "Margin
// Formula HS" from the service's Parameters key into the module's tables.
// TRUE when both were read.
BOOL LoadMarginFormulas(_In_opt_z_ LPCWSTR serviceName);

// The margin for a buffer of n frames; 0 for a bus speed without a table.
_Must_inspect_result_ LONG ComputeLatencyMargin(_In_ ULONG busSpeed, _In_ ULONG sampleRate, _In_ ULONG frames);

// A binary value into a buffer whose size is a multiple of 16; a shorter
// value fills only its own length. The value's type is not examined.
_Must_inspect_result_ BOOL ReadRegistryBinary(_In_ HKEY root, _In_opt_z_ LPCWSTR path, _In_opt_z_ LPCWSTR valueName,
                                              _Out_writes_bytes_opt_(size) PVOID buffer, _In_ ULONG size);
