// Tracing of the co-installer: errors (2), information (4) and verbose (5),
// each under one flag per component. The trace provider is registered by its
// control GUID while the module is loaded.
#pragma once

#include <windows.h>
#include <setupapi.h>

#include <wpptrace.h>

#define TRACE_FLAG_ENTRY 0x00000001  // installation functions
#define TRACE_FLAG_WALK 0x00000002   // the driver nodes walked
#define TRACE_FLAG_RANK 0x00000004   // ownership and rank changes

// From DllMain: process attach and process detach.
VOID CoInstallerInitTracing();
VOID CoInstallerCleanupTracing();

// The trace of an installation function the co-installer does nothing for.
VOID TraceInstallFunction(_In_ DI_FUNCTION InstallFunction);
