// The format tables, their lookups and the rate checks, and the clock-rate
// control of the streaming terminal's clock.
#include "formattables.h"

#include "audioclassdefs.h"
#include "trace.h"
#include "usbaudiodevice.h"

namespace {

// Answers which sample rates, bit depths and channel counts exist at the current bus speed, and
// drives the clock behind the streaming interfaces. Macros expand into constant range arrays, two
// lookup tables pick an array by speed and direction, and the device's methods index them through
// GetFormatTableSpeed, so an answer follows the speed at the time of the call. The clock methods
// start from StreamingTerminalClock and give up when it yields NULL; selecting or listing inputs
// also needs that clock to be a selector.
#define AUDIO_RANGE(channels, bits, rate)                                                               \
    {                                                                                                   \
        {{sizeof(KSDATARANGE_AUDIO), 0, 0, 0, {STATICGUIDOF(KSDATAFORMAT_TYPE_AUDIO)},                  \
          {STATICGUIDOF(KSDATAFORMAT_SUBTYPE_PCM)}, {STATICGUIDOF(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX)}}}, \
            (channels), (bits), (bits), (rate), (rate)                                                  \
    }

// One bit depth at the six rates, with one channel count up to 96000 Hz and
// another at 176400 and 192000 Hz.
#define RATE_ROWS(bits, lowRateChannels, highRateChannels)                                             \
    AUDIO_RANGE(lowRateChannels, bits, 44100), AUDIO_RANGE(lowRateChannels, bits, 48000),              \
        AUDIO_RANGE(lowRateChannels, bits, 88200), AUDIO_RANGE(lowRateChannels, bits, 96000),          \
        AUDIO_RANGE(highRateChannels, bits, 176400), AUDIO_RANGE(highRateChannels, bits, 192000)

// Three depths at six rates make 18 rows. Each row has equal lower and upper bounds for bits and
// rate, so it describes one exact format and not a span.
#define DEPTH_ROWS(lowRateChannels, highRateChannels)                                                  \
    RATE_ROWS(16, lowRateChannels, highRateChannels), RATE_ROWS(24, lowRateChannels, highRateChannels), \
        RATE_ROWS(32, lowRateChannels, highRateChannels)

#define FULL_SPEED_ROWS(channels) \
    AUDIO_RANGE(channels, 16, 44100), AUDIO_RANGE(channels, 24, 44100), AUDIO_RANGE(channels, 32, 44100)

const KSDATARANGE_AUDIO StreamFormatsSuperSpeed[] = {DEPTH_ROWS(32, 32)};
// Up to 96000 Hz a row allows 32 channels, at 176400 and 192000 Hz only 16; the SuperSpeed array
// keeps 32 throughout.
const KSDATARANGE_AUDIO StreamFormatsHighSpeed[] = {DEPTH_ROWS(32, 16)};
const KSDATARANGE_AUDIO StreamFormatsFullSpeed[] = {FULL_SPEED_ROWS(2)};

const KSDATARANGE_AUDIO PinRangesSuperSpeedPlayback[] = {DEPTH_ROWS(20, 20)};
const KSDATARANGE_AUDIO PinRangesSuperSpeedCapture[] = {DEPTH_ROWS(18, 18)};
const KSDATARANGE_AUDIO PinRangesHighSpeedPlayback[] = {DEPTH_ROWS(20, 16)};
const KSDATARANGE_AUDIO PinRangesHighSpeedCapture[] = {DEPTH_ROWS(18, 16)};
const KSDATARANGE_AUDIO PinRangesFullSpeed[] = {FULL_SPEED_ROWS(2)};

// ARRAYSIZE takes the count from the array itself, so adding a row above needs no change here. It
// must be given an array, not a pointer.
#define TABLE(rows) {rows, ARRAYSIZE(rows)}

}  // namespace

// The outer order is full, high, SuperSpeed, and the FormatTableSpeed values index it directly, so
// the two must stay in step. Both directions share one array at each speed; CheckSampleRate relies
// on that.
const FormatTable StreamFormatTable[3][2] = {
    {TABLE(StreamFormatsFullSpeed), TABLE(StreamFormatsFullSpeed)},
    {TABLE(StreamFormatsHighSpeed), TABLE(StreamFormatsHighSpeed)},
    {TABLE(StreamFormatsSuperSpeed), TABLE(StreamFormatsSuperSpeed)},
};

const FormatTable PinDataRangeTable[3][2] = {
    {TABLE(PinRangesFullSpeed), TABLE(PinRangesFullSpeed)},
    {TABLE(PinRangesHighSpeedPlayback), TABLE(PinRangesHighSpeedCapture)},
    {TABLE(PinRangesSuperSpeedPlayback), TABLE(PinRangesSuperSpeedCapture)},
};

// Full speed is the fallback: a device that reports neither SuperSpeed nor high speed gets the
// smallest tables.
FormatTableSpeed CUsbAudioDevice::GetFormatTableSpeed() const {
    if (IsSuperSpeed()) return FormatTableSuperSpeed;
    if (IsHighSpeed()) return FormatTableHighSpeed;
    return FormatTableFullSpeed;
}

// The rows handed out are the static constant tables, so the caller neither frees nor changes
// them. On a NULL argument neither output is written.
NTSTATUS CUsbAudioDevice::GetStreamFormatTable(BOOLEAN Capture, const KSDATARANGE_AUDIO** Rows, PULONG RowCount) {
    if (Rows == NULL || RowCount == NULL) return STATUS_INVALID_PARAMETER;
    // Capture is reduced to 0 or 1 because a BOOLEAN can hold other nonzero values, which would
    // index past the two columns.
    const FormatTable& table = StreamFormatTable[GetFormatTableSpeed()][Capture ? 1 : 0];
    *Rows = table.Rows;
    *RowCount = table.RowCount;
    return STATUS_SUCCESS;
}

NTSTATUS CUsbAudioDevice::GetPinDataRanges(BOOLEAN Capture, const KSDATARANGE_AUDIO** Rows, PULONG RowCount) {
    if (Rows == NULL || RowCount == NULL) return STATUS_INVALID_PARAMETER;
    const FormatTable& table = PinDataRangeTable[GetFormatTableSpeed()][Capture ? 1 : 0];
    *Rows = table.Rows;
    *RowCount = table.RowCount;
    return STATUS_SUCCESS;
}

NTSTATUS CUsbAudioDevice::CheckSampleRate(ULONG Rate) {
    // The capture column serves for playback too, since both columns of this table point to the
    // same array.
    const FormatTable& table = StreamFormatTable[GetFormatTableSpeed()][1];
    for (ULONG i = 0; i < table.RowCount; i++) {
        // With equal bounds this is an exact match: at high speed 48000 passes on the second row
        // and 50000 on none, while at full speed only 44100 passes.
        if (table.Rows[i].MinimumSampleFrequency <= Rate && Rate <= table.Rows[i].MaximumSampleFrequency) {
            return STATUS_SUCCESS;
        }
    }
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_AUDIOCLASS, "%lu Hz is not a rate of this bus speed", Rate);
    return STATUS_INVALID_DEVICE_REQUEST;
}

NTSTATUS CUsbAudioDevice::GetSupportedRateRange(PULONG Lowest, PULONG Highest) {
    if (Lowest == NULL || Highest == NULL) return STATUS_INVALID_PARAMETER;
    if (m_PlaybackInterface == NULL && m_CaptureInterface == NULL) return STATUS_INVALID_DEVICE_REQUEST;
    // Playback decides when both interfaces exist. The choice does not alter the result with the
    // present tables, whose two directions differ in channel counts but not in rates.
    const FormatTable& table = PinDataRangeTable[GetFormatTableSpeed()][m_PlaybackInterface != NULL ? 0 : 1];
    // Starting from the opposite extremes lets the first row set both values. High speed ends with
    // 44100 and 192000, full speed with 44100 for both.
    ULONG lowest = 0xFFFFFFFF;
    ULONG highest = 0;
    for (ULONG i = 0; i < table.RowCount; i++) {
        if (table.Rows[i].MinimumSampleFrequency < lowest) lowest = table.Rows[i].MinimumSampleFrequency;
        if (table.Rows[i].MaximumSampleFrequency > highest) highest = table.Rows[i].MaximumSampleFrequency;
    }
    *Lowest = lowest;
    *Highest = highest;
    return STATUS_SUCCESS;
}

// The clock of the capture interface's terminal, or of the playback
// interface's when there is no capture interface.
CClock* CUsbAudioDevice::StreamingTerminalClock() {
    StreamingInterfaceRecord* record = m_CaptureInterface != NULL ? m_CaptureInterface : m_PlaybackInterface;
    // NULL covers a missing interface and a missing terminal alike, and the terminal's own clock
    // pointer may be NULL as well, so callers test the result before using it.
    if (record == NULL || record->Terminal == NULL) return NULL;
    return record->Terminal->m_ClockSource;
}

NTSTATUS CUsbAudioDevice::SelectClockSource(ULONG ClockSourceId, BOOLEAN Force) {
    PAGED_CODE();
    CClock* clock = StreamingTerminalClock();
    if (clock == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_AUDIOCLASS, "No streaming terminal clock to select clock %lu on",
                    ClockSourceId);
        return STATUS_UNSUCCESSFUL;
    }
    CClockSelector* selector = AsClockSelector(clock);
    if (selector == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_AUDIOCLASS, "Clock %u is no selector; clock %lu not selected", clock->GetID(),
                    ClockSourceId);
        return STATUS_UNSUCCESSFUL;
    }
    // Checked before the cast to UCHAR, which would otherwise turn 0x101 into 1 and select a
    // different clock.
    if (ClockSourceId > 0xFF) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_AUDIOCLASS, "No clock %lu", ClockSourceId);
        return STATUS_UNSUCCESSFUL;
    }
    return selector->SelectInput((UCHAR)ClockSourceId, Force);
}

NTSTATUS CUsbAudioDevice::SetClockFrequency(BOOLEAN Force) {
    PAGED_CODE();
    CClock* clock = StreamingTerminalClock();
    if (clock == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_AUDIOCLASS, "No streaming terminal clock for %lu Hz", m_SampleRate);
        return STATUS_UNSUCCESSFUL;
    }
    // The rate comes from m_SampleRate, so it has to be stored before this call. A failure is
    // passed on and leaves m_SampleRate as it was.
    NTSTATUS status = clock->SetFrequency(m_SampleRate, Force);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_AUDIOCLASS, "Clock %u: %lu Hz failed %!STATUS!", clock->GetID(), m_SampleRate,
                    status);
    }
    return status;
}

PUCHAR CUsbAudioDevice::GetClockSelectorInputs(PULONG Count) {
    CClock* clock = StreamingTerminalClock();
    if (Count == NULL || clock == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_AUDIOCLASS, "No streaming terminal clock to list inputs of");
        return NULL;
    }
    *Count = 0;
    CClockSelector* selector = AsClockSelector(clock);
    // A plain clock is a normal case, hence only an informational trace; the caller sees NULL with
    // a count of 0.
    if (selector == NULL) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_AUDIOCLASS, "Clock %u is no selector", clock->GetID());
        return NULL;
    }
    // The selector's Init checked that its descriptor holds every input.
    *Count = selector->GetInputCount();
    return selector->GetInputs();
}

// Only traces the outcome; a failed Status is not acted on here. Urb is read, so it must still be
// valid when this runs.
VOID CUsbAudioDevice::OnUrbComplete(NTSTATUS Status, PURB Urb, TransferContext* Context) {
    UNREFERENCED_PARAMETER(Context);
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_AUDIOCLASS, "URB %04X done %!STATUS!", Urb->UrbHeader.Function, Status);
}
