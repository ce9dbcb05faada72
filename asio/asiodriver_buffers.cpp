// The host's double buffers, start and stop, the units' start, stop and
// buffer-size requests and the notify counters.
#include "asiodriver.h"

#include <winioctl.h>

#include <asiocontrol.h>

#include <new>

#include "asiotrace.h"

namespace {

// Sends one control code to every unit whose entry in `send` is TRUE (all
// units when NULL), every request before the first wait, and records in
// `done` which succeeded. TRUE when all sent requests succeeded. With
// endAtRefusal a request that cannot be sent ends the sending (a start);
// otherwise the units after it are still asked (a stop of the units that
// remain when one has gone).
BOOL SendToUnits(_In_reads_(count) const HANDLE* handles, _In_ ULONG count, _In_ DWORD code,
                 _In_reads_bytes_opt_(inputLength) PVOID input, _In_ DWORD inputLength, _In_opt_ const BOOL* send,
                 _Out_writes_opt_(count) BOOL* done, _In_ BOOL endAtRefusal) {
    // Requests in progress write to these structures, so the function must not return before each
    // issued one has ended. The fixed size also means that count may not exceed ASIO_MAX_UNITS.
    OVERLAPPED overlapped[ASIO_MAX_UNITS] = {};
    BOOL issued[ASIO_MAX_UNITS] = {};
    BOOL all = TRUE;
    for (ULONG unit = 0; unit < count; unit++) {
        // After a break the later entries of `done` keep their former values. For unitStarted
        // those are FALSE, because the constructor and StopUnits clear the whole array.
        if (done != NULL) done[unit] = FALSE;
        if (send != NULL && !send[unit]) continue;
        overlapped[unit].hEvent = CreateEventW(NULL, FALSE, FALSE, NULL);
        DWORD bytes = 0;
        if (overlapped[unit].hEvent == NULL) {
            all = FALSE;
            break;
        }
        // A request that completes at once is recorded here and is not waited for below.
        if (DeviceIoControl(handles[unit], code, input, inputLength, NULL, 0, &bytes, &overlapped[unit])) {
            if (done != NULL) done[unit] = TRUE;
        } else if (GetLastError() == ERROR_IO_PENDING) {
            issued[unit] = TRUE;
        } else {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_STREAM, "unit %u refused %#x (%u)", unit, code, GetLastError());
            all = FALSE;
            if (endAtRefusal) break;
        }
    }
    // This loop also runs after a break. If unit 0 is pending and unit 1 refuses a start, unit 2
    // is never asked, unit 0 is still waited for and recorded, and the result is FALSE.
    for (ULONG unit = 0; unit < count; unit++) {
        DWORD bytes = 0;
        if (issued[unit]) {
            const BOOL ok = GetOverlappedResult(handles[unit], &overlapped[unit], &bytes, TRUE);
            if (done != NULL) done[unit] = ok;
            if (!ok) all = FALSE;
        }
        // The event is closed only now, because the request of this unit may have needed it until
        // the wait above ended.
        if (overlapped[unit].hEvent != NULL) CloseHandle(overlapped[unit].hEvent);
    }
    return all;
}

// Valid numbers run from 0 to limit - 1, so a limit of 0 refuses every channel.
BOOL IsValidChannel(_In_ const ASIOBufferInfo* info, _In_ LONG limit) {
    return info->channelNum >= 0 && info->channelNum < limit;
}

}  // namespace

BOOL CQelAsioDriver::SetUnitBufferSize() {
    // All the requests share this copy. It stays valid long enough because SendToUnits waits for
    // each of them before it returns.
    ULONG frames = bufferFrames;
    return SendToUnits(unitHandles, unitCount, IOCTL_ASIO_SET_BUFFER_SIZE, &frames, sizeof frames, NULL, NULL, FALSE);
}

// Leads from initialized to prepared. Arguments are checked before the mutex is taken; then the
// buffers are allocated, the units told the size and the callbacks attached, with the new state
// set last. A failure on the way releases what was allocated and leaves the state as it was.
ASIOError CQelAsioDriver::createBuffers(ASIOBufferInfo* bufferInfos, LONG numChannels, LONG bufferSize,
                                        ASIOCallbacks* hostCallbacks) {
    if (State() == ASIO_STATE_NONE) return ASE_NotPresent;
    if (numChannels < 0 || numChannels > numInputs + numOutputs || (bufferInfos == NULL && numChannels > 0))
        return ASE_InvalidParameter;
    // The unit blocks hold 4096 frames; the kernel takes 24 and more.
    if (bufferSize < ASIO_BUFFER_SIZE_MIN || bufferSize > ASIO_BUFFER_SIZE_MAX) return ASE_InvalidParameter;
    // bufferSwitchTimeInfo may be missing; AttachCallbacks then uses the plain switch.
    if (hostCallbacks == NULL || hostCallbacks->asioMessage == NULL || hostCallbacks->bufferSwitch == NULL)
        return ASE_InvalidParameter;
    WaitForSingleObject(stateMutex, INFINITE);
    ASIOError result = ASE_OK;
    // The state is tested again under the mutex, since another thread may have changed it after
    // the first test.
    if (State() != ASIO_STATE_INITIALIZED) {
        result = ASE_InvalidMode;
    } else {
        // Must be set first: AllocateBuffers sizes the host's buffers by it and SetUnitBufferSize
        // sends it to the units.
        bufferFrames = (ULONG)bufferSize;
        result = AllocateBuffers(bufferInfos, numChannels);
        if (result == ASE_OK && !SetUnitBufferSize()) result = ASE_InvalidParameter;
        if (result == ASE_OK) {
            AttachCallbacks(hostCallbacks);
            SetState(ASIO_STATE_PREPARED);
        } else {
            // Also handles a partly finished allocation, because AllocateBuffers returns its
            // errors without cleaning up.
            ReleaseBuffers();
        }
    }
    ReleaseMutex(stateMutex);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_STREAM, "createBuffers(%d, %d): %s", numChannels, bufferSize,
                AsioErrorName(result));
    return result;
}

// Checks every entry before anything is allocated: channels in range and
// each at most once per direction.
ASIOError CQelAsioDriver::AllocateBuffers(_In_reads_(count) ASIOBufferInfo* infos, _In_ LONG count) {
    // The extra element keeps the array from being empty when there are no channels, and the
    // parentheses set all flags to zero.
    inputActive = new (std::nothrow) LONG[numInputs + 1]();
    outputActive = new (std::nothrow) LONG[numOutputs + 1]();
    if (inputActive == NULL || outputActive == NULL) return ASE_NoMemory;
    inputActiveLength = numInputs;
    outputActiveLength = numOutputs;
    for (LONG i = 0; i < count; i++) {
        const BOOL input = infos[i].isInput != ASIOFalse;
        if (!IsValidChannel(&infos[i], input ? numInputs : numOutputs)) return ASE_InvalidParameter;
        LONG* flags = input ? inputActive : outputActive;
        // The flags double as the check for duplicates. If input channel 3 is listed twice, the
        // second entry finds its flag set and the call is refused, before any buffer pointer has
        // been written to the host's array.
        if (flags[infos[i].channelNum]) return ASE_InvalidParameter;
        flags[infos[i].channelNum] = 1;
    }
    // The maps can be replaced here because the caller holds stateMutex in the initialized state,
    // when no streaming thread runs.
    BuildChannelMap(TRUE, &inputMap);
    BuildChannelMap(FALSE, &outputMap);
    // Every slot that no active output writes carries silence.
    for (ULONG unit = 0; unit < ASIO_MAX_UNITS; unit++)
        for (ULONG half = 0; half < 2; half++) ZeroMemory(outputBlocks[unit][half], ASIO_BLOCK_SAMPLES * sizeof(LONG));
    BOOL allocated = TRUE;
    for (LONG i = 0; i < count; i++) {
        const BOOL input = infos[i].isInput != ASIOFalse;
        ActiveChannels* active = input ? &activeInputs : &activeOutputs;
        // One allocation holds both halves, with a LONG per sample whatever the sample type.
        // Output starts zeroed, so a half the host has not yet filled is silent.
        LONG* samples = input ? new (std::nothrow) LONG[2 * bufferFrames] : new (std::nothrow) LONG[2 * bufferFrames]();
        active->channel[active->count] = infos[i].channelNum;
        active->buffer[active->count++] = samples;
        // The loop goes on after a failed allocation, so every entry gets defined pointers. A NULL
        // in the list does no harm, since delete[] accepts it.
        allocated = allocated && samples != NULL;
        infos[i].buffers[0] = samples;
        // With 256 frames the allocation has 512 LONGs and the second half starts at element 256,
        // 1024 bytes in.
        infos[i].buffers[1] = samples == NULL ? NULL : samples + bufferFrames;
    }
    return allocated ? ASE_OK : ASE_NoMemory;
}

VOID CQelAsioDriver::ReleaseBuffers() {
    for (ActiveChannels* active : {&activeInputs, &activeOutputs}) {
        // Each entry is the start of both halves, so one delete[] frees the pair that the host
        // knows as buffers[0] and buffers[1].
        for (ULONG i = 0; i < active->count; i++) delete[] active->buffer[i];
        // This also sets the count to 0, which lets ReleaseBuffers run again without freeing
        // anything twice.
        ZeroMemory(active, sizeof *active);
    }
    delete[] inputActive;
    delete[] outputActive;
    inputActive = outputActive = NULL;
    inputActiveLength = outputActiveLength = 0;
}

VOID CQelAsioDriver::AttachCallbacks(_In_ ASIOCallbacks* hostCallbacks) {
    // The host's asioMessage is called with this lock held. A critical section can be entered
    // again by its owner, so a call back into the driver on the same thread does not block on it.
    EnterCriticalSection(&callbackLock);
    callbacks = hostCallbacks;
    // A host that reports an engine version below 2 loses the outputReady mode; for others an
    // earlier setting stays. outputReady is what switches it on.
    if (callbacks->asioMessage(kAsioEngineVersion, 0, NULL, NULL) < 2) outputReadyMode = FALSE;
    // Time information needs both the callback and the host's agreement; with either missing,
    // asioTime stays zeroed.
    timeInfoMode =
        callbacks->bufferSwitchTimeInfo != NULL && callbacks->asioMessage(kAsioSupportsTimeInfo, 0, NULL, NULL) != 0;
    ZeroMemory(&asioTime, sizeof asioTime);
    if (timeInfoMode) {
        asioTime.timeInfo.speed = 1.0;
        asioTime.timeInfo.sampleRate = sampleRate;
        asioTime.timeInfo.flags = kSystemTimeValid | kSamplePositionValid | kSampleRateValid;
        asioTime.timeCode.speed = 1.0;
        asioTime.timeCode.flags = kTcValid | kTcRunning;
    }
    LeaveCriticalSection(&callbackLock);
}

ASIOError CQelAsioDriver::disposeBuffers() {
    if (State() == ASIO_STATE_NONE) return ASE_NotPresent;
    WaitForSingleObject(stateMutex, INFINITE);
    ASIOError result = ASE_NotPresent;
    // Only the prepared state can be disposed of. A running stream must be stopped first,
    // otherwise the answer is ASE_NotPresent.
    if (State() == ASIO_STATE_PREPARED) {
        EnterCriticalSection(&callbackLock);
        // The callbacks are detached under their lock before the buffers are freed, so code that
        // takes callbackLock afterwards finds NULL and no host pointers.
        callbacks = NULL;
        timeInfoMode = FALSE;
        ZeroMemory(&asioTime, sizeof asioTime);
        LeaveCriticalSection(&callbackLock);
        ReleaseBuffers();
        // StartStreaming refuses to run while this is set; new buffers make a start possible
        // again.
        formatChanged = FALSE;
        SetState(ASIO_STATE_INITIALIZED);
        result = ASE_OK;
    }
    ReleaseMutex(stateMutex);
    return result;
}

ASIOError CQelAsioDriver::start() {
    if (State() == ASIO_STATE_NONE) return ASE_NotPresent;
    WaitForSingleObject(stateMutex, INFINITE);
    const ASIOError result = StartStreaming(TRUE);
    ReleaseMutex(stateMutex);
    return result;
}

// Called with stateMutex held.
ASIOError CQelAsioDriver::StartStreaming(_In_ BOOL resetPosition) {
    // A start needs prepared buffers with at least one active channel, and no format change or
    // reset request may be outstanding.
    if (State() != ASIO_STATE_PREPARED || callbacks == NULL || formatChanged || resetRequested ||
        activeInputs.count + activeOutputs.count == 0)
        return ASE_NotPresent;
    SetStreamingEvent(&events, TRUE);
    WriteStreamingSetting(TRUE);
    // A start by the host counts from zero in half 0. With FALSE the position and the half carry
    // on from where they were.
    if (resetPosition) {
        samplePosition = 0;
        currentHalf = 0;
    }
    InterlockedExchange(&stopRequested, 0);
    SetState(ASIO_STATE_RUNNING);
    // The thread is created suspended, so its ID is stored and the units are running before it
    // enters its first period.
    streamThread = CreateThread(NULL, 0, StreamingThread, this, CREATE_SUSPENDED, &streamThreadId);
    if (streamThread != NULL && StartUnits()) {
        ResumeThread(streamThread);
        return ASE_OK;
    }
    // No unit runs any more (StartUnits stopped those it started): the
    // thread ends before its first period and the host is asked for a reset.
    InterlockedExchange(&stopRequested, 1);
    EndStreamingThread();
    SetStreamingEvent(&events, FALSE);
    WriteStreamingSetting(FALSE);
    SetState(ASIO_STATE_PREPARED);
    RequestReset();
    return ASE_NotPresent;
}

// Ends the streaming thread from any point, even before it first ran. It waits without a time
// limit, so the streaming thread itself must never call it.
VOID CQelAsioDriver::EndStreamingThread() {
    if (streamThread == NULL) return;
    InterlockedExchange(&stopRequested, 1);
    // After a failed start the thread is still suspended and would never see the flag, so the wait
    // below would not end. For a thread already running the call has no effect. The flag is set
    // first, so a resumed thread finds it at once.
    ResumeThread(streamThread);
    WaitForSingleObject(streamThread, INFINITE);
    CloseHandle(streamThread);
    streamThread = NULL;
    // Windows reuses thread IDs, so a stale one could make stop refuse a call from an unrelated
    // thread.
    streamThreadId = 0;
}

ASIOError CQelAsioDriver::stop() {
    if (State() == ASIO_STATE_NONE) return ASE_NotPresent;
    // The streaming thread cannot wait for its own end.
    if (streamThreadId != 0 && GetCurrentThreadId() == streamThreadId) return ASE_InvalidMode;
    WaitForSingleObject(stateMutex, INFINITE);
    const ASIOError result = StopStreaming();
    ReleaseMutex(stateMutex);
    return result;
}

// Called with stateMutex held. The state stays running until the loop has
// ended, so nothing the loop uses is released under it.
ASIOError CQelAsioDriver::StopStreaming() {
    if (State() != ASIO_STATE_RUNNING) return ASE_NotPresent;
    // The loop ends before the units are stopped, so it does not go on exchanging data with units
    // that have already been told to stop.
    EndStreamingThread();
    StopUnits();
    SetStreamingEvent(&events, FALSE);
    WriteStreamingSetting(FALSE);
    SetState(ASIO_STATE_PREPARED);
    InterlockedExchange(&stopRequested, 0);
    return ASE_OK;
}

VOID CQelAsioDriver::WriteStreamingSetting(_In_ BOOL streaming) {
    DWORD value = streaming ? 1 : 0;
    // A failed write is only traced; starting and stopping do not depend on it.
    const int result = events.WriteSetting(SETTING_ID_STREAMING, &value, sizeof value);
    if (result != SETTING_OK)
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_STREAM, "\"streaming\" not written (%d)", result);
}

// Lives on the stack of StartUnits. The new thread may use it only until it signals `ready`,
// because StartUnits returns some time after that.
struct CounterThreadStart {
    CQelAsioDriver* driver;
    HANDLE ready;
};

BOOL CQelAsioDriver::StartUnits() {
    CounterThreadStart start = {this, CreateEventW(NULL, FALSE, FALSE, NULL)};
    if (start.ready == NULL) return FALSE;
    counterThread = CreateThread(NULL, 0, NotifyCounterThread, &start, 0, NULL);
    // Waits until the thread has issued its counter requests, so those go out before any unit is
    // asked to start.
    if (counterThread != NULL) WaitForSingleObject(start.ready, INFINITE);
    CloseHandle(start.ready);
    BOOL all = counterThread != NULL &&
               SendToUnits(unitHandles, unitCount, IOCTL_ASIO_START, NULL, 0, NULL, unitStarted, TRUE);
    // Sets all counters back to zero together, so the units are compared from a common starting
    // point. The exchange is interlocked because the kernel adds to the same memory.
    for (ULONG unit = 0; unit < unitCount; unit++) InterlockedExchange(counters[unit].counter, 0);
    // Some units may have started before another refused; unitStarted tells StopUnits which ones.
    // Without a counter thread no start was sent, so there is nothing to stop.
    if (!all && counterThread != NULL) StopUnits();
    return all;
}

// A stop releases uses of the unit's streams whether or not this client
// started them, so only units whose start succeeded are stopped.
VOID CQelAsioDriver::StopUnits() {
    SendToUnits(unitHandles, unitCount, IOCTL_ASIO_STOP, NULL, 0, unitStarted, NULL, FALSE);
    // Cleared so that a further stop sends no second request to these units.
    for (BOOL& started : unitStarted) started = FALSE;
    for (ULONG unit = 0; unit < unitCount; unit++) {
        // Whoever clears the flag waits; the event resets on that one wait.
        if (InterlockedExchange(&counters[unit].pending, FALSE))
            WaitForSingleObject(counters[unit].overlapped.hEvent, INFINITE);
    }
    if (counterThread != NULL) {
        // The thread ends only when the requests it waits for have completed, and this wait has no
        // time limit. The handle is closed and cleared afterwards, ready for the next start.
        WaitForSingleObject(counterThread, INFINITE);
        CloseHandle(counterThread);
        counterThread = NULL;
    }
}

// Issues one counter request for each unit and then stays until they complete. It cannot leave
// earlier, because Windows cancels a thread's outstanding requests when that thread exits.
DWORD WINAPI CQelAsioDriver::NotifyCounterThread(_In_ LPVOID parameter) {
    auto* start = (CounterThreadStart*)parameter;
    if (start == NULL || start->driver == NULL || start->ready == NULL) return 1;
    CQelAsioDriver* driver = start->driver;
    // Flags and counters are cleared for all units before the first request goes out, so nothing
    // left from an earlier run is taken for a pending request or a count.
    for (ULONG unit = 0; unit < driver->unitCount; unit++) {
        InterlockedExchange(&driver->counters[unit].pending, FALSE);
        InterlockedExchange(driver->counters[unit].counter, 0);
    }
    for (ULONG unit = 0; unit < driver->unitCount; unit++) {
        NotifyCounter* record = &driver->counters[unit];
        ResetEvent(record->overlapped.hEvent);
        // The unit's counter itself is passed as the output buffer. A request that completes at
        // once leaves `pending` FALSE, so nobody waits for it.
        if (DeviceIoControl(driver->unitHandles[unit], IOCTL_ASIO_MAP_NOTIFY_COUNTER, NULL, 0, (PVOID)record->counter,
                            sizeof(LONG), NULL, &record->overlapped))
            continue;
        if (GetLastError() != ERROR_IO_PENDING) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_STREAM, "counter of unit %u refused (%u)", unit, GetLastError());
            break;
        }
        InterlockedExchange(&record->pending, TRUE);
    }
    SetEvent(start->ready);  // `start` is gone after this
    for (ULONG unit = 0; unit < driver->unitCount; unit++) {
        NotifyCounter* record = &driver->counters[unit];
        // StopUnits may be clearing the same flag at this moment. The exchange gives the wait to
        // just one of them, as the event would release only one.
        if (InterlockedExchange(&record->pending, FALSE)) WaitForSingleObject(record->overlapped.hEvent, INFINITE);
    }
    return 0;
}

// The host says that its output half is filled. While running, the data is written at once on the
// host's own thread; in other states only the two flags are set.
ASIOError CQelAsioDriver::outputReady() {
    outputReadyMode = TRUE;
    outputSent = TRUE;
    if (State() == ASIO_STATE_RUNNING) WriteOutput();
    return ASE_OK;
}

ASIOError CQelAsioDriver::getSamplePosition(ASIOSamples* position, ASIOTimeStamp* timeStamp) {
    if (State() == ASIO_STATE_NONE) return ASE_NotPresent;
    if (position == NULL || timeStamp == NULL) return ASE_InvalidParameter;
    *timeStamp = switchTimeStamp;
    const double twoTo32 = 4294967296.0;
    // Copied once, so both halves of the result come from the same value even if the stream moves
    // on meanwhile.
    const double frames = samplePosition;
    // Splits the count into two 32-bit parts: 4294967396 frames give hi = 1 and lo = 100. A double
    // holds whole numbers exactly up to 2 to the power of 53, so no frame is lost in the split
    // below that.
    position->hi = frames >= twoTo32 ? (ULONG)(frames / twoTo32) : 0;
    position->lo = (ULONG)(frames - position->hi * twoTo32);
    return ASE_OK;
}
