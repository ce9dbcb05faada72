// Multimedia class scheduler (MMCSS): a thread joins a task ("Pro Audio",
// "Audio", ...) and gets its priority within it.
#pragma once

#include <windef.h>

typedef enum _AVRT_PRIORITY {
    AVRT_PRIORITY_VERYLOW = -2,
    AVRT_PRIORITY_LOW,
    AVRT_PRIORITY_NORMAL,
    AVRT_PRIORITY_HIGH,
    AVRT_PRIORITY_CRITICAL
} AVRT_PRIORITY,
    *PAVRT_PRIORITY;

// NULL with GetLastError ERROR_INVALID_TASK_NAME for a task the system does
// not know; *TaskIndex is the thread's index in the task.
HANDLE WINAPI AvSetMmThreadCharacteristicsW(LPCWSTR TaskName, LPDWORD TaskIndex);
BOOL WINAPI AvSetMmThreadPriority(HANDLE AvrtHandle, AVRT_PRIORITY Priority);
BOOL WINAPI AvRevertMmThreadCharacteristics(HANDLE AvrtHandle);
#define AvSetMmThreadCharacteristics AvSetMmThreadCharacteristicsW
