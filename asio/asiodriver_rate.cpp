// Sample rate, buffer size, latency and the future selectors.
#include "asiodriver.h"

#include <buffergranularity.h>
#include <devicerequests.h>

#include <new>

#include "asiotrace.h"
#include "outputlatency.h"

namespace {

constexpr double PcmRates[] = {44100, 48000, 88200, 96000, 176400, 192000};
constexpr double DsdRates[] = {2822400, 5644800};

template <size_t N>
BOOL IsListed(_In_ const double (&rates)[N], _In_ double rate) {
    for (double listed : rates)
        if (listed == rate) return TRUE;
    return FALSE;
}

// Whether some format range of the direction that holds the rate gives the
// device another channel count than `current`.
BOOL RangeCountDiffers(_In_ BOOL capture, _In_ ULONG busSpeed, _In_ ULONG rate, _In_ ULONG unitCount,
                       _In_ ULONG current) {
    const KSDATARANGE_AUDIO* rows = NULL;
    ULONG rowCount = 0;
    GetFormatRanges(capture, busSpeed, &rows, &rowCount);
    for (ULONG row = 0; row < rowCount; row++) {
        if (rows[row].MinimumSampleFrequency <= rate && rate <= rows[row].MaximumSampleFrequency &&
            rows[row].MaximumChannels * unitCount != current)
            return TRUE;
    }
    return FALSE;
}

}  // namespace

BOOL CQelAsioDriver::IsRateSupported(_In_ double rate) const {
    return ioFormat.FormatType == kASIODSDFormat ? IsListed(DsdRates, rate) : IsListed(PcmRates, rate);
}

ASIOError CQelAsioDriver::canSampleRate(ASIOSampleRate rate) {
    if (State() == ASIO_STATE_NONE) return ASE_NotPresent;
    return IsRateSupported(rate) ? ASE_OK : ASE_NoClock;
}

ASIOError CQelAsioDriver::getSampleRate(ASIOSampleRate* rate) {
    if (State() == ASIO_STATE_NONE) return ASE_NotPresent;
    if (rate == NULL) return ASE_InvalidParameter;
    EnterCriticalSection(&configLock);
    *rate = pendingRate > 0 && pendingRate != sampleRate ? pendingRate : (double)sampleRate;
    LeaveCriticalSection(&configLock);
    return ASE_OK;
}

ASIOError CQelAsioDriver::setSampleRate(ASIOSampleRate rate) {
    // Rates outside every unit's range are refused before the conversion.
    if (!(rate >= 0 && rate < 4294967296.0)) return State() == ASIO_STATE_NONE ? ASE_NotPresent : ASE_NoClock;
    EnterCriticalSection(&rateLock);
    ASIOError result = ASE_OK;
    if ((ULONG)rate != sampleRate) {
        try {
            result = ChangeSampleRate(rate);
        } catch (const std::bad_alloc&) {
            // The unit list could not be rebuilt: the change did not happen.
            result = ASE_NoMemory;
        }
    }
    LeaveCriticalSection(&rateLock);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_RATE, "setSampleRate(%u): %s", (ULONG)rate, AsioErrorName(result));
    return result;
}

ASIOError CQelAsioDriver::ChangeSampleRate(_In_ double rate) {
    if (State() == ASIO_STATE_NONE) return ASE_NotPresent;
    if (rate == 0) return ASE_InvalidMode;
    if (!IsRateSupported(rate)) return ASE_NoClock;
    const ULONG newRate = (ULONG)rate;
    if (newRate == sampleRate) return ASE_OK;
    WaitForSingleObject(stateMutex, INFINITE);
    ASIOError result = ASE_OK;
    if (State() == ASIO_STATE_RUNNING) {
        result = ChangeRateWhileRunning(newRate);
    } else {
        if (State() == ASIO_STATE_PREPARED) {
            formatChanged = TRUE;
            RequestReset();
        }
        if (!ApplyUnitSampleRate(newRate)) {
            result = ASE_NotPresent;
        } else {
            events.WriteSetting(SETTING_ID_SAMPLING_RATE, &newRate, sizeof newRate);
            EnterCriticalSection(&configLock);
            sampleRate = newRate;
            LoadConfigurationLocked();
            LeaveCriticalSection(&configLock);
        }
    }
    ReleaseMutex(stateMutex);
    return result;
}

// Called with stateMutex held. Restarts by itself when the host's buffers
// still fit the new rate, else asks the host for a reset.
ASIOError CQelAsioDriver::ChangeRateWhileRunning(_In_ ULONG rate) {
    pendingRate = rate;
    StopStreaming();
    if (!ApplyUnitSampleRate(rate)) {
        RequestReset();
        pendingRate = 0;
        return ASE_NotPresent;
    }
    const BOOL bufferChanges = BufferSizeWouldChange(rate);
    events.WriteSetting(SETTING_ID_SAMPLING_RATE, &rate, sizeof rate);
    EnterCriticalSection(&configLock);
    sampleRate = rate;
    LeaveCriticalSection(&configLock);
    NoteRateChanged();
    if (bufferChanges || ChannelCountsWouldChange(rate)) {
        RequestReset();
        return ASE_OK;
    }
    // The reopened handles are new clients of the kernel driver: they get
    // the buffer size before they start.
    if (!SetUnitBufferSize()) {
        RequestReset();
        return ASE_NotPresent;
    }
    return StartStreaming(TRUE);
}

VOID CQelAsioDriver::NoteRateChanged() {
    EnterCriticalSection(&callbackLock);
    if (timeInfoMode) {
        asioTime.timeInfo.sampleRate = sampleRate;
        asioTime.timeInfo.flags |= kSampleRateChanged;
    }
    LeaveCriticalSection(&callbackLock);
}

BOOL CQelAsioDriver::ApplyUnitSampleRate(_In_ ULONG rate) {
    CloseUnits();
    const BOOL changed = units.RequestSampleRateChangeAll(rate);
    OpenUnits();
    return changed;
}

BOOL CQelAsioDriver::ChannelCountsWouldChange(_In_ ULONG rate) const {
    return RangeCountDiffers(TRUE, busSpeed, rate, unitCount, numInputs) ||
           RangeCountDiffers(FALSE, busSpeed, rate, unitCount, numOutputs);
}

ULONG CQelAsioDriver::ComputeBufferSize(_In_ ULONG rate) const {
    return BufferSizeForRate(busSpeed, rate, bufferSizeSetting);
}

BOOL CQelAsioDriver::BufferSizeWouldChange(_In_ ULONG rate) const {
    return ComputeBufferSize(sampleRate) != ComputeBufferSize(rate);
}

ASIOError CQelAsioDriver::getBufferSize(LONG* minSize, LONG* maxSize, LONG* preferredSize, LONG* granularity) {
    if (State() == ASIO_STATE_NONE) return ASE_NotPresent;
    if (minSize == NULL || maxSize == NULL || preferredSize == NULL || granularity == NULL) return ASE_InvalidParameter;
    EnterCriticalSection(&configLock);
    *minSize = *maxSize = *preferredSize = (LONG)ComputeBufferSize(sampleRate);
    LeaveCriticalSection(&configLock);
    *granularity = 0;
    return ASE_OK;
}

LONG CQelAsioDriver::GetOutputBaseLatency() { return BaseOutputLatency(busSpeed, sampleRate); }

ASIOError CQelAsioDriver::getLatencies(LONG* inputLatency, LONG* outputLatency) {
    if (State() == ASIO_STATE_NONE) return ASE_NotPresent;
    if (inputLatency == NULL || outputLatency == NULL) return ASE_InvalidParameter;
    EnterCriticalSection(&configLock);
    *inputLatency = (LONG)bufferFrames;
    *outputLatency = GetOutputBaseLatency() + ComputeLatencyMargin(busSpeed, sampleRate, bufferFrames);
    LeaveCriticalSection(&configLock);
    return ASE_OK;
}

ASIOError CQelAsioDriver::SetIoFormat(_In_opt_ const ASIOIoFormat* format) {
    if (format == NULL || (format->FormatType != kASIOPCMFormat && format->FormatType != kASIODSDFormat))
        return ASE_InvalidParameter;
    if (format->FormatType == kASIODSDFormat && !dsdCapable) return ASE_InvalidParameter;
    // The streaming loop reads the format and the configuration it selects.
    if (State() == ASIO_STATE_RUNNING) return ASE_InvalidMode;
    const BOOL changed = format->FormatType != ioFormat.FormatType;
    ioFormat = *format;
    sampleType = DetermineSampleType();
    if (sampleType < 0) return ASE_InvalidParameter;
    if (ioFormat.FormatType == kASIOPCMFormat) LoadConfiguration();
    if (State() == ASIO_STATE_PREPARED && changed) formatChanged = TRUE;
    return ASE_SUCCESS;
}

ASIOError CQelAsioDriver::future(LONG selector, void* opt) {
    switch (selector) {
    case kAsioEnableTimeCodeRead:
        timeCodeRead = TRUE;
        return ASE_SUCCESS;
    case kAsioDisableTimeCodeRead:
        timeCodeRead = FALSE;
        return ASE_SUCCESS;
    case kAsioSetInputMonitor:
    case kAsioCanInputMonitor:
        return ASE_NotPresent;
    case kAsioCanTimeInfo:
    case kAsioCanTimeCode:
        return ASE_SUCCESS;
    case kAsioSetIoFormat:
        return SetIoFormat((const ASIOIoFormat*)opt);
    case kAsioGetIoFormat:
        if (opt == NULL) return ASE_InvalidParameter;
        *(ASIOIoFormat*)opt = ioFormat;
        return ASE_SUCCESS;
    case kAsioCanDoIoFormat: {
        if (opt == NULL) return ASE_InvalidParameter;
        const ASIOIoFormatType type = ((const ASIOIoFormat*)opt)->FormatType;
        return type == kASIOPCMFormat || (type == kASIODSDFormat && dsdCapable) ? ASE_SUCCESS : ASE_InvalidParameter;
    }
    default:
        return ASE_InvalidParameter;
    }
}
