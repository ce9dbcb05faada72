// The streaming thread and its period loop: reads of both halves always
// queued one period ahead, the host's buffer switch, the writes of the
// host's output, the drift check between units and the reset request.
#include "asiodriver.h"

#include <avrt.h>
#include <mmsystem.h>

#include <cstdio>

#include "asiotrace.h"

namespace {

// One unit's read of one half, kept for the whole of one streaming run.
struct ReadRecord {
    BOOL pending;
    OVERLAPPED overlapped;
};

struct PeriodReads {
    ReadRecord reads[ASIO_MAX_UNITS][2];
    ULONG waitCount[2];
    HANDLE waitList[2][ASIO_MAX_UNITS];
};

VOID CALLBACK WriteCompletionRoutine(_In_ DWORD error, _In_ DWORD bytes, _Inout_ LPOVERLAPPED overlapped) {
    UNREFERENCED_PARAMETER(error);
    UNREFERENCED_PARAMETER(bytes);
    UNREFERENCED_PARAMETER(overlapped);
}

ASIOTimeStamp GetSystemTimeStamp() {
    const double nanoseconds = (double)timeGetTime() * 1000000.0;
    ASIOTimeStamp stamp;
    stamp.hi = (ULONG)(nanoseconds / 4294967296.0);
    stamp.lo = (ULONG)(nanoseconds - stamp.hi * 4294967296.0);
    return stamp;
}

}  // namespace

DWORD WINAPI CQelAsioDriver::StreamingThread(_In_ LPVOID parameter) {
    auto* driver = (CQelAsioDriver*)parameter;
    DWORD taskIndex = 0;
    HANDLE task = AvSetMmThreadCharacteristicsW(TEXT("Pro Audio"), &taskIndex);
    if (task == NULL || !AvSetMmThreadPriority(task, AVRT_PRIORITY_CRITICAL)) {
        // Streaming without the real-time class would glitch unseen; the
        // host hears of it instead.
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_STREAM, "MMCSS refused (%u)", GetLastError());
        if (task != NULL) AvRevertMmThreadCharacteristics(task);
        if (!driver->StopRequested()) driver->RequestReset();
        return 1;
    }
    const LONG result = driver->StopRequested() ? STREAM_RESULT_OK : driver->StreamLoop();
    AvRevertMmThreadCharacteristics(task);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_STREAM, "loop ended with %d", result);
    return (DWORD)result;
}

UnitFrames CQelAsioDriver::Frames(_In_ LONG* (&blocks)[ASIO_MAX_UNITS][2], _In_ ULONG half) const {
    UnitFrames frames;
    for (ULONG unit = 0; unit < ASIO_MAX_UNITS; unit++) frames.unit[unit] = blocks[unit][half];
    frames.frames = bufferFrames;
    frames.slotsPerFrame = SlotsPerFrame();
    return frames;
}

namespace {

// Queues the reads of one half for every unit. FALSE when one is refused;
// the units after it are not asked.
BOOL QueueReads(_In_ PeriodReads* period, _In_ ULONG half, _In_reads_(unitCount) const HANDLE* handles,
                _In_ ULONG unitCount, _In_ LONG* const (&blocks)[ASIO_MAX_UNITS][2], _In_ DWORD bytes) {
    period->waitCount[half] = 0;
    for (ULONG unit = 0; unit < unitCount; unit++) {
        ReadRecord* read = &period->reads[unit][half];
        // The read resets its event as it is issued.
        read->pending = FALSE;
        if (ReadFile(handles[unit], blocks[unit][half], bytes, NULL, &read->overlapped)) continue;
        if (GetLastError() != ERROR_IO_PENDING) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_STREAM, "read of unit %u refused (%u)", unit, GetLastError());
            SetEvent(read->overlapped.hEvent);
            return FALSE;
        }
        read->pending = TRUE;
        period->waitList[half][period->waitCount[half]++] = read->overlapped.hEvent;
    }
    return TRUE;
}

// Waits for the reads of one half; FALSE when one failed.
BOOL CompleteReads(_In_ PeriodReads* period, _In_ ULONG half, _In_reads_(unitCount) const HANDLE* handles,
                   _In_ ULONG unitCount) {
    BOOL all = TRUE;
    for (ULONG unit = 0; unit < unitCount; unit++) {
        ReadRecord* read = &period->reads[unit][half];
        DWORD bytes = 0;
        if (read->pending && !GetOverlappedResult(handles[unit], &read->overlapped, &bytes, TRUE)) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_STREAM, "read of unit %u failed (%u)", unit, GetLastError());
            all = FALSE;
        }
        read->pending = FALSE;
    }
    period->waitCount[half] = 0;
    return all;
}

}  // namespace

LONG CQelAsioDriver::StreamLoop() {
    if (bufferFrames != ComputeBufferSize(sampleRate)) return STREAM_RESULT_WRONG_SIZE;
    const DWORD bytes = bufferFrames * SlotsPerFrame() * sizeof(LONG);
    PeriodReads period = {};
    LONG result = STREAM_RESULT_OK;
    for (ULONG unit = 0; unit < unitCount; unit++) {
        for (ULONG half = 0; half < 2; half++) {
            period.reads[unit][half].overlapped.hEvent = CreateEventW(NULL, TRUE, TRUE, NULL);
            if (period.reads[unit][half].overlapped.hEvent == NULL) result = STREAM_RESULT_NO_EVENT;
        }
    }
    for (ULONG half = 0; half < 2 && result == STREAM_RESULT_OK; half++) {
        if (!QueueReads(&period, half, unitHandles, unitCount, inputBlocks, bytes)) result = STREAM_RESULT_IO_FAILED;
    }
    ULONG half = 0;
    // The first period's counts hold the units' starts, one after another,
    // each unit's first transfers carrying what it captured before them.
    BOOL started = FALSE;
    while (result == STREAM_RESULT_OK && !StopRequested()) {
        const ULONG waiting = period.waitCount[half];
        if (waiting > 0 &&
            WaitForMultipleObjectsEx(waiting, period.waitList[half], TRUE, INFINITE, TRUE) == WAIT_IO_COMPLETION)
            continue;
        if (!CompleteReads(&period, half, unitHandles, unitCount)) {
            result = STREAM_RESULT_IO_FAILED;
            break;
        }
        const UnitFrames input = Frames(inputBlocks, half);
        DeinterleaveInput(&inputMap, &activeInputs, &input, (ULONG)currentHalf);
        // Requeued before the switch, so the kernel always has a read of
        // this half to complete; a refusal still lets this period finish.
        if (!QueueReads(&period, half, unitHandles, unitCount, inputBlocks, bytes)) result = STREAM_RESULT_IO_FAILED;
        half = 1 - half;
        BufferSwitch();
        if (DriftBetweenUnits(started) > STREAM_DRIFT_LIMIT) result = STREAM_RESULT_DRIFT;
        started = TRUE;
    }
    for (ULONG unit = 0; unit < unitCount; unit++) {
        for (ULONG side = 0; side < 2; side++) {
            ReadRecord* read = &period.reads[unit][side];
            if (read->overlapped.hEvent == NULL) continue;
            // The units still run, so a pending read completes within a period.
            if (read->pending) WaitForSingleObject(read->overlapped.hEvent, INFINITE);
            CloseHandle(read->overlapped.hEvent);
        }
    }
    // Completions of the last writes run here, before the blocks are reused.
    SleepEx(0, TRUE);
    if (result != STREAM_RESULT_OK) RequestReset();
    return result;
}

// The spread of capture transfers between the units since the last period;
// 0 while they are still starting.
LONG CQelAsioDriver::DriftBetweenUnits(_In_ BOOL started) {
    LONG largest = 0, smallest = 0;
    for (ULONG unit = 0; unit < unitCount; unit++) {
        const LONG count = InterlockedExchange(counters[unit].counter, 0);
        if (unit == 0 || count > largest) largest = count;
        if (unit == 0 || count < smallest) smallest = count;
    }
    const LONG spread = started ? largest - smallest : 0;
    if (spread >= 2) TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_STREAM, "units %d transfers apart", spread);
    return spread;
}

VOID CQelAsioDriver::BufferSwitch() {
    if (State() != ASIO_STATE_RUNNING) return;
    switchTimeStamp = GetSystemTimeStamp();
    outputSent = FALSE;
    samplePosition += bufferFrames;
    if (timeInfoMode) {
        SwitchWithTimeInfo();
    } else {
        callbacks->bufferSwitch(currentHalf, ASIOTrue);
    }
    if (!outputReadyMode) {
        // The half the host filled in the previous period.
        currentHalf = 1 - currentHalf;
        WriteOutput();
    } else {
        if (!outputSent) WriteOutput();
        currentHalf = 1 - currentHalf;
    }
}

VOID CQelAsioDriver::SwitchWithTimeInfo() {
    AsioTimeInfo* info = &asioTime.timeInfo;
    getSamplePosition(&info->samplePosition, &info->systemTime);
    if (timeCodeRead) {
        asioTime.timeCode.timeCodeSamples.hi = 0;
        asioTime.timeCode.timeCodeSamples.lo = (ULONG)((ULONGLONG)sampleRate * 600 + info->samplePosition.lo);
    }
    callbacks->bufferSwitchTimeInfo(&asioTime, currentHalf, ASIOTrue);
    info->flags &= ~(ULONG)(kSampleRateChanged | kClockSourceChanged);
}

VOID CQelAsioDriver::WriteOutput() {
    const ULONG half = (ULONG)currentHalf;
    const UnitFrames output = Frames(outputBlocks, half);
    InterleaveOutput(&outputMap, &activeOutputs, &output, half);
    const DWORD bytes = bufferFrames * output.slotsPerFrame * sizeof(LONG);
    for (ULONG unit = 0; unit < unitCount; unit++) {
        if (!WriteFileEx(unitHandles[unit], outputBlocks[unit][half], bytes, &writeOverlapped[unit][half],
                         WriteCompletionRoutine))
            printf("WriteFile failed. (%#x)\n", static_cast<UINT>(GetLastError()));
    }
}

LONG CQelAsioDriver::RequestReset() {
    InterlockedExchange(&resetRequested, TRUE);
    LONG answer = 0;
    EnterCriticalSection(&callbackLock);
    if (callbacks != NULL && callbacks->asioMessage != NULL)
        answer = callbacks->asioMessage(kAsioResetRequest, 0, NULL, NULL);
    LeaveCriticalSection(&callbackLock);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_STREAM, "reset requested, host answered %d", answer);
    return answer;
}
