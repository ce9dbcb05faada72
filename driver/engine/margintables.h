// The output-margin tables in force for the driver: built-in values, replaced
// at driver load by the registry values of the service's "\Parameters" key.
#pragma once

#include <wdm.h>

#include "marginformula.h"

extern MarginFormulaTable g_MarginFormulaSS;
extern MarginFormulaTable g_MarginFormulaHS;

// Called once by DriverEntry; never fails: what cannot be read keeps its built-in table.
_IRQL_requires_max_(PASSIVE_LEVEL) VOID ReadMarginFormulas(_In_ PUNICODE_STRING RegistryPath);

// Reads a binary value of Length bytes (a multiple of 16) into Destination;
// a shorter value leaves zeros after it; on failure Destination is untouched.
_Must_inspect_result_ NTSTATUS ReadRegistryBinary(_In_ PCWSTR KeyPath, _In_ PCWSTR ValueName,
                                                  _Out_writes_bytes_(Length) PVOID Destination, _In_ ULONG Length);

// The output margin in frames for bus speed code 3 (SuperSpeed) or 2
// (HighSpeed); 0 for any other speed.
ULONG ComputeMargin(_In_ ULONG BusSpeed, _In_ ULONG SampleRate, _In_ ULONG BufferSize);
