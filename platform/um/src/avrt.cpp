// MMCSS: per-thread task membership. The machine keeps the record and the
// priority; the host schedules the thread as before unless the machine's
// threads are raised (QTR5_RAISED_THREADS=1), when a member is raised with them.
#include "client.h"

#include <simum/mmcss.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>

namespace {

// Gives threads membership of a named multimedia task, recorded in a map by thread ID. A join
// checks the name, settles the task index, stores the record and raises the thread where the
// machine asks for it; a revert undoes both. Handles are computed from the thread ID, so a
// priority change or a revert works just on the thread that joined. The simum functions copy the
// records out and make coming joins or priority changes fail on demand.
const char16_t* const kTasks[] = {u"Audio",    u"Capture",   u"Distribution",  u"Games",
                                  u"Playback", u"Pro Audio", u"Window Manager"};

// Guards both maps and the failure settings. The helpers below use the maps without locking, so
// their callers must hold it; taking it again inside them would deadlock.
std::mutex tasksLock;
std::map<DWORD, simum::MmcssThread>& Members() {
    static auto* members = new std::map<DWORD, simum::MmcssThread>;
    return *members;
}
unsigned failJoins = 0;
DWORD failJoinError = ERROR_INVALID_TASK_NAME;
unsigned failPriorities = 0;
// Starts at 1 because an index of 0 from the caller asks for a new one.
std::atomic<DWORD> nextTaskIndex{1};

// Thread ID 0x12 gives 0x12 << 4 | 3 = 0x123, so a thread that joins again gets the same handle.
HANDLE HandleOf(DWORD threadId) { return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(threadId) << 4 | 0x3); }

// The calling thread's record when the handle is the one it was given.
simum::MmcssThread* Own(HANDLE handle) {
    DWORD self = GetCurrentThreadId();
    if (handle != HandleOf(self)) return nullptr;
    auto it = Members().find(self);
    return it == Members().end() ? nullptr : &it->second;
}

// The nice value a raised member had before, by thread.
std::map<DWORD, int>& Lowered() {
    static auto* lowered = new std::map<DWORD, int>;
    return *lowered;
}

void RaiseMember(DWORD self) {
    // A member already raised is left alone: reading its nice value again would store -10 as the
    // value to go back to.
    if (!qtr5um::MachineThreadsRaised() || Lowered().count(self)) return;
    const int before = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    if (qtr5um::SetThreadNice(-10)) Lowered()[self] = before;
}

void LowerMember(DWORD self) {
    auto it = Lowered().find(self);
    if (it == Lowered().end()) return;
    qtr5um::SetThreadNice(it->second);
    Lowered().erase(it);
}

bool KnownTask(LPCWSTR name) {
    for (const char16_t* task : kTasks)
        if (_wcsicmp(name, task) == 0) return true;
    return false;
}

}  // namespace

HANDLE WINAPI AvSetMmThreadCharacteristicsW(LPCWSTR TaskName, LPDWORD TaskIndex) {
    if (!TaskName || !TaskIndex) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return NULL;
    }
    std::lock_guard<std::mutex> g(tasksLock);
    // Counted before the name is checked, so a join with an unknown name also uses up one of the
    // failures.
    if (failJoins > 0) {
        --failJoins;
        SetLastError(failJoinError);
        return NULL;
    }
    if (!KnownTask(TaskName)) {
        SetLastError(ERROR_INVALID_TASK_NAME);
        return NULL;
    }
    DWORD self = GetCurrentThreadId();
    if (*TaskIndex == 0) *TaskIndex = nextTaskIndex++;
    // Joining again replaces the record and puts the priority back to normal.
    Members()[self] = simum::MmcssThread{self, TaskName, *TaskIndex, AVRT_PRIORITY_NORMAL};
    RaiseMember(self);
    return HandleOf(self);
}

BOOL WINAPI AvSetMmThreadPriority(HANDLE AvrtHandle, AVRT_PRIORITY Priority) {
    std::lock_guard<std::mutex> g(tasksLock);
    simum::MmcssThread* member = Own(AvrtHandle);
    if (!member) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (Priority < AVRT_PRIORITY_VERYLOW || Priority > AVRT_PRIORITY_CRITICAL) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (failPriorities > 0) {
        --failPriorities;
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // The priority is only recorded; the nice value set at the join stays.
    member->priority = Priority;
    return TRUE;
}

BOOL WINAPI AvRevertMmThreadCharacteristics(HANDLE AvrtHandle) {
    std::lock_guard<std::mutex> g(tasksLock);
    if (!Own(AvrtHandle)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    Members().erase(GetCurrentThreadId());
    LowerMember(GetCurrentThreadId());
    return TRUE;
}

// Each thread's handle is its own; a thread that ends leaves its task.
void qtr5um::LeaveMmcssTask() {
    std::lock_guard<std::mutex> g(tasksLock);
    Members().erase(GetCurrentThreadId());
    // The nice value is not restored, as the thread is ending; the entry goes so that a later
    // thread with the same ID starts afresh.
    Lowered().erase(GetCurrentThreadId());
}

std::vector<simum::MmcssThread> simum::MmcssThreads() {
    std::lock_guard<std::mutex> g(tasksLock);
    std::vector<MmcssThread> threads;
    for (auto& [id, member] : Members()) threads.push_back(member);
    return threads;
}

void simum::FailMmcssJoins(unsigned count, DWORD error) {
    std::lock_guard<std::mutex> g(tasksLock);
    failJoins = count;
    failJoinError = error;
}

void simum::FailMmcssPriorities(unsigned priorityCount) {
    std::lock_guard<std::mutex> g(tasksLock);
    failPriorities = priorityCount;
}
