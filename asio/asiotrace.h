// Tracing of the ASIO driver: one flag per duty of the driver object.
#pragma once

#include <basetsd.h>
#include <wpptrace.h>

#define TRACE_FLAG_DRIVER 0x00000001
#define TRACE_FLAG_STREAM 0x00000002
#define TRACE_FLAG_RATE 0x00000004
#define TRACE_FLAG_MONITOR 0x00000008
#define TRACE_FLAG_POWER 0x00000010
#define TRACE_FLAG_REGISTRY 0x00000020
