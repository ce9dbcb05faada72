// Tracing of the device access library: errors (2), information (4) and
// verbose (5), each under one flag per component.
#pragma once

#include <wpptrace.h>

#define TRACE_FLAG_SETTINGS 0x00000001
#define TRACE_FLAG_EVENTS 0x00000002
#define TRACE_FLAG_COM 0x00000004
