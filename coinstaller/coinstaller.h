// The co-installer's entry point, called by the device installer for every
// installation step of the package's devices.
#pragma once

#include <windows.h>
#include <setupapi.h>

// Always NO_ERROR: the co-installer never fails a step and never asks for
// post-processing. On DIF_SELECTBESTCOMPATDRV, when one of the package's own
// driver nodes is offered, every other node is ranked last.
extern "C" DWORD CALLBACK CoInstallerEntryPoint(_In_ DI_FUNCTION InstallFunction, _In_ HDEVINFO DeviceInfoSet,
                                                _In_opt_ PSP_DEVINFO_DATA DeviceInfoData,
                                                _Inout_opt_ PCOINSTALLER_CONTEXT_DATA Context);
