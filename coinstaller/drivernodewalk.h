// The walk over the driver nodes offered for a device: each node with its
// driver install parameters goes to a callback.
#pragma once

#include <windows.h>
#include <setupapi.h>

// Called for each node; a nonzero answer becomes the walk's result.
typedef DWORD (*DRIVER_NODE_CALLBACK)(_In_ HDEVINFO DeviceInfoSet, _In_opt_ PSP_DEVINFO_DATA DeviceInfoData,
                                      _In_ PSP_DRVINFO_DATA_V2_A DriverInfoData,
                                      _Inout_ PSP_DRVINSTALL_PARAMS DriverInstallParams, _Inout_opt_ PULONG Flag);

// Walks the element's compatible-driver list, or the class-driver list when
// no element is given. Only the enumeration ends the walk early; a node whose
// parameters cannot be read or written is traced and the walk goes on, so a
// failure on one node never keeps the nodes after it from their callback.
// Answers 0, or the last nonzero callback answer, failed driver-parameter
// read or failed enumeration met.
DWORD WalkDriverNodes(_In_ HDEVINFO DeviceInfoSet, _In_opt_ PSP_DEVINFO_DATA DeviceInfoData,
                      _In_ DRIVER_NODE_CALLBACK Callback, _Inout_opt_ PULONG Flag);
