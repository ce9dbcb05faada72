// Tracing of the sample-rate service: errors (2), information (4) and
// verbose (5), each under one flag per component.
#pragma once

#include <windows.h>
#include <wpptrace.h>

#define TRACE_FLAG_MODULE 0x00000001
#define TRACE_FLAG_PIPE 0x00000002
#define TRACE_FLAG_DEVICE 0x00000004
