// The format-table lookups and rate checks of CUsbAudioDevice, and the
// clock-rate control of the streaming terminal's clock.
#include "usb/audioclassdefs.h"
#include "usb/formattables.h"
#include "trace.h"
#include "usb/usbaudiodevice.h"

FormatTableSpeed CUsbAudioDevice::GetFormatTableSpeed() const {
    if (IsSuperSpeed()) return FormatTableSuperSpeed;
    if (IsHighSpeed()) return FormatTableHighSpeed;
    return FormatTableFullSpeed;
}

NTSTATUS CUsbAudioDevice::GetStreamFormatTable(BOOLEAN Capture, const KSDATARANGE_AUDIO** Rows, PULONG RowCount) {
    if (Rows == NULL || RowCount == NULL) return STATUS_INVALID_PARAMETER;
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
    const FormatTable& table = StreamFormatTable[GetFormatTableSpeed()][1];
    for (ULONG i = 0; i < table.RowCount; i++) {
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
    const FormatTable& table = PinDataRangeTable[GetFormatTableSpeed()][m_PlaybackInterface != NULL ? 0 : 1];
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
    if (record == NULL || record->Terminal == NULL) return NULL;
    return record->Terminal->GetClock();
}

#pragma code_seg("PAGE")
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
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_AUDIOCLASS, "Clock %u is no selector; clock %lu not selected",
                    clock->GetID(), ClockSourceId);
        return STATUS_UNSUCCESSFUL;
    }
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
    NTSTATUS status = clock->SetFrequency(m_SampleRate, Force);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_AUDIOCLASS, "Clock %u: %lu Hz failed %!STATUS!", clock->GetID(),
                    m_SampleRate, status);
    }
    return status;
}
#pragma code_seg()

PUCHAR CUsbAudioDevice::GetClockSelectorInputs(PULONG Count) {
    CClock* clock = StreamingTerminalClock();
    if (Count == NULL || clock == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_AUDIOCLASS, "No streaming terminal clock to list inputs of");
        return NULL;
    }
    *Count = 0;
    CClockSelector* selector = AsClockSelector(clock);
    if (selector == NULL) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_AUDIOCLASS, "Clock %u is no selector", clock->GetID());
        return NULL;
    }
    // The selector's Init checked that its descriptor holds every input.
    *Count = selector->GetInputCount();
    return selector->GetInputs();
}

VOID CUsbAudioDevice::OnUrbComplete(NTSTATUS Status, PURB Urb, TransferContext* Context) {
    UNREFERENCED_PARAMETER(Context);
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_AUDIOCLASS, "URB %04X done %!STATUS!", Urb->UrbHeader.Function, Status);
}
