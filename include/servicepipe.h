// The sample-rate service's pipe: its name, the request a client sends and
// the reply it gets, one pipe message each. Shared by the service and its
// clients (the device access library); include <windows.h> first.
#pragma once

#include <namedobjects.h>

#define QTR5_SERVICE_PIPE_NAME TEXT("\\\\.\\pipe\\vrqtr5service")

// The one command the service acts on.
#define SERVICE_PIPE_COMMAND_SET_SAMPLE_RATE 1

#define SERVICE_PIPE_INSTANCE_ID_CHARS 260

typedef struct _ServicePipeRequest {
    ULONG command;
    WCHAR instanceId[SERVICE_PIPE_INSTANCE_ID_CHARS];  // NUL-terminated
    ULONG sampleRate;                                  // Hz
} ServicePipeRequest;
static_assert(sizeof(ServicePipeRequest) == 528, "ServicePipeRequest is 528 bytes");

typedef struct _ServicePipeReply {
    LONG status;  // 0 or more: the rate was set
    ULONG reserved;
} ServicePipeReply;
static_assert(sizeof(ServicePipeReply) == 8, "ServicePipeReply is 8 bytes");

// The status of every refused request: no such unit, a driver refusal, or a
// request the service cannot read.
#define SERVICE_PIPE_STATUS_FAILED ((LONG)0x8007001F)

// The service pipe and the device mutex carry these DACLs (never a NULL one):
// every authenticated local user may connect, read, write and wait
// (FILE_GENERIC_READ | FILE_GENERIC_WRITE, what a client's GENERIC_READ |
// GENERIC_WRITE open needs; the pipe's one instance and
// FILE_FLAG_FIRST_PIPE_INSTANCE keep others from adding instances); only the
// owner, by its implicit rights, may change the security, and nobody may take
// ownership.
#define QTR5_SERVICE_PIPE_SDDL TEXT("D:P(A;;0x0012019F;;;AU)")
// SYNCHRONIZE | MUTEX_MODIFY_STATE, the rights every user of the mutex asks for.
#define QTR5_DEVICE_ACCESS_MUTEX_RIGHTS 0x00100001
#define QTR5_DEVICE_ACCESS_MUTEX_SDDL TEXT("D:P(A;;0x00100001;;;AU)")
