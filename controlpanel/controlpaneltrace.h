// Tracing of the control panel: errors (2), information (4) and verbose (5),
// each under one flag per component. Control GUID
// {C4E6F11D-1555-4325-95E0-3446D37CFF03}, application name "QTR5ASIOCPL".
#pragma once

#include <windows.h>
#include <wpptrace.h>

#define TRACE_FLAG_APP 0x00000001
#define TRACE_FLAG_DIALOG 0x00000002
#define TRACE_FLAG_DEVICES 0x00000004

VOID ControlPanelInitTracing();
VOID ControlPanelCleanupTracing();
