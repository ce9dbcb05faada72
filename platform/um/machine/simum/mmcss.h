// The machine's side of the multimedia class scheduler and the multimedia
// clock: which threads of this process joined a task, injected failures, and
// a shifted clock (to reach timeGetTime's wrap).
#pragma once

#ifdef QTR5_PACKAGE_CODE
#error "package code must not include the simulated machine's headers (simkm/, simum/, sim/)"
#endif

#include <windows.h>
#include <avrt.h>

#include <string>
#include <vector>

namespace simum {

struct MmcssThread {
    DWORD threadId;
    std::u16string task;  // as the thread named it
    DWORD taskIndex;
    AVRT_PRIORITY priority;
};
// The threads of this process now in a task.
std::vector<MmcssThread> MmcssThreads();

// The next `count` AvSetMmThreadCharacteristicsW calls of this process fail
// with `error`; the next `priorityCount` AvSetMmThreadPriority calls fail.
void FailMmcssJoins(unsigned count, DWORD error = ERROR_INVALID_TASK_NAME);
void FailMmcssPriorities(unsigned priorityCount);

// timeGetTime answers the machine's milliseconds plus this offset.
void SetTimeGetTimeOffset(DWORD offset);

}  // namespace simum
