// Which driver nodes are the package's own, and the two callbacks of the
// ranking: finding an own node, and ranking every other node last.
#pragma once

#include <windows.h>
#include <setupapi.h>

// What the package's INF gives its own driver nodes (the strings must match it).
#define OWN_MANUFACTURER "VORA"
// NULL-terminated.
extern const PCSTR OwnDriverDescriptions[];

#define WORST_DRIVER_RANK 0xFFFFFFFF

// TRUE when the node's manufacturer is exactly OWN_MANUFACTURER and its
// description one of OwnDriverDescriptions, both compared case-sensitively.
BOOL IsOwnDriverNode(_In_ const SP_DRVINFO_DATA_V2_A* DriverInfoData);

// Sets *Flag to 1 when the node is own; ERROR_INVALID_PARAMETER without Flag.
DWORD FindOwnDriverNode(_In_ HDEVINFO DeviceInfoSet, _In_opt_ PSP_DEVINFO_DATA DeviceInfoData,
                        _In_ PSP_DRVINFO_DATA_V2_A DriverInfoData, _Inout_ PSP_DRVINSTALL_PARAMS DriverInstallParams,
                        _Inout_opt_ PULONG Flag);

// Gives any node but an own one the worst rank; answers the error of a
// refused change.
DWORD DemoteOtherDriverNode(_In_ HDEVINFO DeviceInfoSet, _In_opt_ PSP_DEVINFO_DATA DeviceInfoData,
                            _In_ PSP_DRVINFO_DATA_V2_A DriverInfoData,
                            _Inout_ PSP_DRVINSTALL_PARAMS DriverInstallParams, _Inout_opt_ PULONG Flag);
