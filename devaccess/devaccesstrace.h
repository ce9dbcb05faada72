// Tracing of the device access library: errors (2), information (4) and
// verbose (5), each under one flag per component.
#pragma once

#include <basetsd.h>
#include <wpptrace.h>

#define TRACE_FLAG_SETTINGS 0x00000001
#define TRACE_FLAG_EVENTS 0x00000002
#define TRACE_FLAG_COM 0x00000004
#define TRACE_FLAG_DEVICES 0x00000008
#define TRACE_FLAG_REQUESTS 0x00000010
#define TRACE_FLAG_ENDPOINTS 0x00000020

// The library's trace provider, started and ended by the deliverable that
// links the library (from its DllMain or main).
VOID DevAccessInitTracing();
VOID DevAccessCleanupTracing();
