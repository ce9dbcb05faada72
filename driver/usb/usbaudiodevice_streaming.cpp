// Alternate settings for stream formats, the stream format set, the audio
// transfers on the data pipes and the match of requested format ranges.
#include "usb/usbaudiodevice_streaming.h"

#include <mmreg.h>

#include "usb/audioclassdefs.h"
#include "trace.h"
#include "usb/usbaudiodevice.h"

namespace {

ULONG ReadFrequency(const UCHAR* Bytes) { return ReadDescriptorUlong(Bytes, 3); }

// Whether the format tag agrees with every format an Audio Class 2.0 setting announces.
BOOLEAN TagAgreesWithFormats(USHORT FormatTag, ULONG Formats) {
    if ((Formats & (AUDIO_FORMAT_PCM | AUDIO_FORMAT_PCM8)) != 0 && FormatTag != WAVE_FORMAT_PCM) return FALSE;
    if ((Formats & AUDIO_FORMAT_IEEE_FLOAT) != 0 && FormatTag != WAVE_FORMAT_IEEE_FLOAT) return FALSE;
    if ((Formats & AUDIO_FORMAT_ALAW) != 0 && FormatTag != WAVE_FORMAT_ALAW) return FALSE;
    if ((Formats & AUDIO_FORMAT_MULAW) != 0 && FormatTag != WAVE_FORMAT_MULAW) return FALSE;
    return TRUE;
}

// Whether the format tag agrees with an Audio Class 1.0 wFormatTag; unknown
// values exclude nothing.
BOOLEAN TagAgreesWithFormatTag(USHORT FormatTag, USHORT DeviceTag) {
    switch (DeviceTag) {
    case AUDIO10_FORMAT_PCM:
    case AUDIO10_FORMAT_PCM8:
        return FormatTag == WAVE_FORMAT_PCM;
    case AUDIO10_FORMAT_IEEE_FLOAT:
        return FormatTag == WAVE_FORMAT_IEEE_FLOAT;
    case AUDIO10_FORMAT_ALAW:
        return FormatTag == WAVE_FORMAT_ALAW;
    case AUDIO10_FORMAT_MULAW:
        return FormatTag == WAVE_FORMAT_MULAW;
    default:
        return TRUE;
    }
}

VOID WriteChoice(PULONG ChannelsOut, PULONG ContainerBitsOut, PULONG AlternateSettingOut, ULONG Channels,
                 ULONG ContainerBits, ULONG Alternate) {
    if (ChannelsOut != NULL) *ChannelsOut = Channels;
    if (ContainerBitsOut != NULL) *ContainerBitsOut = ContainerBits;
    if (AlternateSettingOut != NULL) *AlternateSettingOut = Alternate;
}

}  // namespace

#pragma code_seg("PAGE")
NTSTATUS CUsbAudioDevice::ChooseAlternateSetting(StreamingInterfaceRecord* Record, USHORT FormatTag, ULONG Channels,
                                                 ULONG Bits, ULONG Rate, PULONG ChannelsOut, PULONG ContainerBitsOut,
                                                 PULONG AlternateSettingOut) {
    PAGED_CODE();
    if (Record == NULL) return STATUS_INVALID_PARAMETER;
    if (Channels == 0 || Bits == 0 || Rate == 0) {
        WriteChoice(ChannelsOut, ContainerBitsOut, AlternateSettingOut, Channels, 0, 0);
        return STATUS_SUCCESS;
    }
    if (m_IsAudioClass20) {
        NTSTATUS status = CheckSampleRate(Rate);
        if (!NT_SUCCESS(status)) return status;
    }

    BOOLEAN found = FALSE;
    ULONG bestAlternate = 0;
    ULONG bestChannels = 0;
    ULONG bestContainer = 0;
    for (ULONG alternate = 1; alternate < Record->AlternateSettingCount; alternate++) {
        const AlternateSettingInfo& setting = Record->AlternateSettings[alternate];
        if (setting.DataEndpoint == NULL || setting.General == NULL || setting.FormatType == NULL) continue;
        ULONG settingChannels = 0;
        ULONG settingBits = 0;
        ULONG container = 0;
        if (!PassesFormatFilter(Record, alternate, FormatTag, Rate, &settingChannels, &settingBits, &container))
            continue;

        const BOOLEAN exact = m_IsAudioClass20 ? Bits == settingBits && (Channels == settingChannels ||
                                                                         (Channels == 2 && settingChannels > 2))
                                               : Channels == settingChannels && Bits == settingBits;
        if (exact) {
            TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_AUDIOCLASS,
                        "Interface %u: alternate setting %lu fits %lu channels of %lu bits at %lu Hz",
                        Record->InterfaceNumber, alternate, Channels, Bits, Rate);
            WriteChoice(ChannelsOut, ContainerBitsOut, AlternateSettingOut, Channels, container, alternate);
            return STATUS_SUCCESS;
        }
        if (!found || (settingChannels >= bestChannels && container >= bestContainer)) {
            found = TRUE;
            bestAlternate = alternate;
            bestChannels = settingChannels;
            bestContainer = container;
        }
    }
    if (!found) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_AUDIOCLASS,
                    "Interface %u: no alternate setting for tag %u, %lu channels of %lu bits at %lu Hz",
                    Record->InterfaceNumber, FormatTag, Channels, Bits, Rate);
        return STATUS_NOT_SUPPORTED;
    }
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_AUDIOCLASS,
                "Interface %u: alternate setting %lu (%lu channels, %lu-bit containers) is the nearest",
                Record->InterfaceNumber, bestAlternate, bestChannels, bestContainer);
    WriteChoice(ChannelsOut, ContainerBitsOut, AlternateSettingOut, bestChannels, bestContainer, bestAlternate);
    return STATUS_SUCCESS;
}
#pragma code_seg()

BOOLEAN CUsbAudioDevice::PassesFormatFilter(StreamingInterfaceRecord* Record, ULONG Alternate, USHORT FormatTag,
                                            ULONG Rate, PULONG SettingChannels, PULONG SettingBits,
                                            PULONG ContainerBits) {
    const AlternateSettingInfo& setting = Record->AlternateSettings[Alternate];
    const PUCHAR general = setting.General;
    const PUCHAR format = setting.FormatType;
    if (m_IsAudioClass20) {
        if (general[5] != FORMAT_TYPE_I) return FALSE;
        const ULONG formats = ReadDescriptorUlong(general + 6, 4);
        if (!TagAgreesWithFormats(FormatTag, formats)) return FALSE;
        const UCHAR resolution = format[5];
        if ((formats & (resolution == 8 ? AUDIO_FORMAT_PCM8 : AUDIO_FORMAT_PCM)) == 0) return FALSE;
        *SettingChannels = general[10];
        *SettingBits = resolution;
        *ContainerBits = format[4] * 8UL;
        return TRUE;
    }
    if (format[3] != FORMAT_TYPE_I) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_AUDIOCLASS, "Interface %u alternate setting %lu: format type %u",
                    Record->InterfaceNumber, Alternate, format[3]);
        return FALSE;
    }
    const USHORT deviceTag = ReadDescriptorUshort(general + 5);
    if (!TagAgreesWithFormatTag(FormatTag, deviceTag)) return FALSE;
    const UCHAR resolution = format[6];
    if (deviceTag != (resolution == 8 ? AUDIO10_FORMAT_PCM8 : AUDIO10_FORMAT_PCM)) return FALSE;
    if (!PassesUac1RateFilter(Record, Alternate, Rate)) return FALSE;
    *SettingChannels = format[4];
    *SettingBits = resolution;
    *ContainerBits = format[5] * 8UL;
    return TRUE;
}

BOOLEAN CUsbAudioDevice::PassesUac1RateFilter(StreamingInterfaceRecord* Record, ULONG Alternate, ULONG Rate) {
    const AlternateSettingInfo& setting = Record->AlternateSettings[Alternate];
    const PUCHAR format = setting.FormatType;
    const UCHAR frequencies = format[7];
    if (frequencies == 0) return ReadFrequency(format + 8) <= Rate && Rate <= ReadFrequency(format + 11);
    if (frequencies == 1) return ReadFrequency(format + 8) == Rate;

    BOOLEAN listed = FALSE;
    for (ULONG i = 0; i < frequencies && !listed; i++) listed = ReadFrequency(format + 8 + 3 * i) == Rate;
    if (!listed) return FALSE;
    if (!Record->IsInput) return TRUE;
    // bmAttributes bit 0: the endpoint has a sampling-frequency control.
    if (setting.EndpointGeneral != NULL && (setting.EndpointGeneral[3] & 0x01) != 0) return TRUE;
    return EndpointRunsAt(Record, Alternate, Rate);
}

// Asks a capture endpoint for its current sampling frequency; the alternate
// setting is selected for the question and the previous one restored after it.
BOOLEAN CUsbAudioDevice::EndpointRunsAt(StreamingInterfaceRecord* Record, ULONG Alternate, ULONG Rate) {
    const ULONG previous = Record->CurrentAlternateSetting;
    if (Alternate != previous) {
        // Switching away would cut a stream that runs on the interface.
        if (previous != 0) {
            TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_AUDIOCLASS,
                        "Interface %u streams at alternate setting %lu; setting %lu not asked", Record->InterfaceNumber,
                        previous, Alternate);
            return FALSE;
        }
        NTSTATUS status = SelectInterface(Record->InterfaceNumber, (UCHAR)Alternate);
        if (!NT_SUCCESS(status)) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_AUDIOCLASS,
                        "Interface %u: selecting %lu to ask its rate failed %!STATUS!", Record->InterfaceNumber,
                        Alternate, status);
            return FALSE;
        }
        Record->CurrentAlternateSetting = Alternate;
    }

    const UCHAR endpoint = Record->AlternateSettings[Alternate].DataEndpoint->bEndpointAddress;
    UCHAR data[ENDPOINT_FREQUENCY_LENGTH] = {0, 0, 0};
    ULONG moved = 0;
    NTSTATUS status = ControlTransfer(AUDIO_GET_ENDPOINT, AUDIO10_GET_CUR, EP_SAMPLING_FREQ_CONTROL << 8, endpoint,
                                      sizeof(data), data, &moved);
    const BOOLEAN runs = NT_SUCCESS(status) && moved == sizeof(data) && ReadFrequency(data) == Rate;
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_AUDIOCLASS, "Endpoint 0x%02X: %!STATUS!, %lu bytes, %lu Hz (asked %lu)",
                endpoint, status, moved, ReadFrequency(data), Rate);

    if (Alternate != previous) {
        status = SelectInterface(Record->InterfaceNumber, (UCHAR)previous);
        if (NT_SUCCESS(status)) {
            Record->CurrentAlternateSetting = previous;
        } else {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_AUDIOCLASS, "Interface %u: returning to %lu failed %!STATUS!",
                        Record->InterfaceNumber, previous, status);
        }
        // Each selection replaced the interface's pipe information.
        ResolveDataPipe(Record);
    }
    return runs;
}

#pragma code_seg("PAGE")
NTSTATUS CUsbAudioDevice::IsFormatSupported(BOOLEAN Capture, USHORT FormatTag, ULONG Channels, ULONG Bits, ULONG Rate,
                                            PULONG ChannelsOut, PULONG ContainerBitsOut) {
    PAGED_CODE();
    StreamingInterfaceRecord* record = Capture ? m_CaptureInterface : m_PlaybackInterface;
    if (record == NULL) return STATUS_INVALID_PARAMETER;
    return ChooseAlternateSetting(record, FormatTag, Channels, Bits, Rate, ChannelsOut, ContainerBitsOut, NULL);
}

NTSTATUS CUsbAudioDevice::SetFormat(BOOLEAN Capture, USHORT FormatTag, ULONG Channels, ULONG Bits, ULONG Rate,
                                    ULONG PacketsPerTransfer, PULONG ChannelsOut, PULONG ContainerBitsOut,
                                    PULONG TransferBytesOut) {
    PAGED_CODE();
    StreamingInterfaceRecord* record = Capture ? m_CaptureInterface : m_PlaybackInterface;
    if (record == NULL) return STATUS_INVALID_PARAMETER;

    ULONG alternate = 0;
    ULONG channels = 0;
    ULONG container = 0;
    NTSTATUS status =
        ChooseAlternateSetting(record, FormatTag, Channels, Bits, Rate, &channels, &container, &alternate);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_AUDIOCLASS, "%s format refused %!STATUS!",
                    Capture ? "Capture" : "Playback", status);
        return status;
    }
    const BOOLEAN streaming = channels != 0 && container != 0 && Rate != 0;
    if (m_IsAudioClass20 && streaming) {
        CClock* clock = record->Terminal != NULL ? record->Terminal->GetClock() : NULL;
        if (clock == NULL) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_AUDIOCLASS, "Interface %u: terminal without a clock",
                        record->InterfaceNumber);
            return STATUS_UNSUCCESSFUL;
        }
        status = clock->SetFrequency(Rate, FALSE);
        if (!NT_SUCCESS(status)) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_AUDIOCLASS, "Clock %u: %lu Hz failed %!STATUS!", clock->GetID(), Rate,
                        status);
            return status;
        }
    }
    if (alternate != record->CurrentAlternateSetting) {
        status = SelectInterface(record->InterfaceNumber, (UCHAR)alternate);
        if (!NT_SUCCESS(status)) return status;
        record->CurrentAlternateSetting = alternate;
    }
    status = ResolveDataPipe(record);
    if (!NT_SUCCESS(status)) return status;

    PUSB_ENDPOINT_DESCRIPTOR endpoint = record->AlternateSettings[alternate].DataEndpoint;
    const ULONG packetSize = streaming && endpoint != NULL ? endpoint->wMaxPacketSize : 0;

    // The bus carries the table's channel count at the rate, whatever the format asked.
    const KSDATARANGE_AUDIO* rows = NULL;
    ULONG rowCount = 0;
    status = GetStreamFormatTable(Capture, &rows, &rowCount);
    if (NT_SUCCESS(status)) {
        for (ULONG i = 0; i < rowCount; i++) {
            if (rows[i].MinimumSampleFrequency <= Rate && Rate <= rows[i].MaximumSampleFrequency) {
                channels = rows[i].MaximumChannels;
                break;
            }
        }
    } else {
        status = STATUS_UNSUCCESSFUL;
    }
    if (ChannelsOut != NULL) *ChannelsOut = channels;
    if (ContainerBitsOut != NULL) *ContainerBitsOut = container;
    if (TransferBytesOut != NULL) *TransferBytesOut = packetSize * PacketsPerTransfer;
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_AUDIOCLASS,
                "%s: alternate setting %lu, %lu channels, %lu-bit containers, %lu bytes per transfer",
                Capture ? "Capture" : "Playback", alternate, channels, container, packetSize * PacketsPerTransfer);
    return status;
}
#pragma code_seg()

NTSTATUS CUsbAudioDevice::SubmitPlaybackTransfer(PVOID Buffer, PMDL Mdl, ULONG Length, TransferCallback Callback,
                                                 PVOID CallbackContext) {
    PUSBD_PIPE_INFORMATION pipe = m_PlaybackInterface != NULL ? m_PlaybackInterface->DataPipe : NULL;
    if (pipe == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_AUDIOCLASS, "No playback pipe");
        return STATUS_NOT_SUPPORTED;
    }
    auto* context = static_cast<TransferContext*>(ExAllocateFromNPagedLookasideList(&m_TransferContextList));
    if (context == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    context->Callback = Callback;
    context->CallbackContext = CallbackContext;
    context->Device = this;
    context->Pipe = pipe;

    PURB urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPoolNx, PLAYBACK_URB_SIZE, USBA_POOL_TAG));
    if (urb == NULL) {
        ExFreeToNPagedLookasideList(&m_TransferContextList, context);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(urb, PLAYBACK_URB_SIZE);
    UsbBuildInterruptOrBulkTransferRequest(urb, (USHORT)PLAYBACK_URB_SIZE, pipe->PipeHandle, Buffer, Mdl, Length,
                                           USBD_TRANSFER_DIRECTION_OUT, NULL);
    context->Urb = urb;
    if (Length == 0) TraceEvents(TRACE_LEVEL_WARNING, TRACE_AUDIOCLASS, "Playback transfer of 0 bytes");

    NTSTATUS status = SubmitIrp(urb, context);
    if (!NT_SUCCESS(status)) {
        // Not sent: nothing else owns the URB or the context.
        ExFreePoolWithTag(urb, USBA_POOL_TAG);
        ExFreeToNPagedLookasideList(&m_TransferContextList, context);
    }
    return status;
}

NTSTATUS CUsbAudioDevice::SubmitCaptureTransfer(PVOID Buffer, ULONG Length, TransferCallback Callback,
                                                PVOID CallbackContext) {
    if (m_CaptureInterface == NULL) return STATUS_INVALID_PARAMETER;
    if (m_CaptureInterface->DataPipe == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_AUDIOCLASS, "No capture pipe");
        return STATUS_NOT_SUPPORTED;
    }
    return SubmitTransfer(m_CaptureInterface->DataPipe, Buffer, Length, CAPTURE_TRANSFER_FLAGS, Callback,
                          CallbackContext);
}

NTSTATUS CUsbAudioDevice::MatchStreamFormat(BOOLEAN Capture, PULONG Channels, PULONG MinimumBits, PULONG MaximumBits,
                                            PULONG MinimumRate, PULONG MaximumRate) {
    if (Channels == NULL || MinimumBits == NULL || MaximumBits == NULL || MinimumRate == NULL || MaximumRate == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    StreamingInterfaceRecord* record = Capture ? m_CaptureInterface : m_PlaybackInterface;
    const ULONG count = record != NULL && record->Formats.Entries != NULL ? record->Formats.Count : 0;
    for (ULONG i = 0; i < count; i++) {
        PCKSDATARANGE_AUDIO range = record->Formats.Entries[i];
        if (range == NULL) continue;
        const BOOLEAN matches =
            (range->MaximumChannels == *Channels || (range->MaximumChannels > 2 && *Channels == 2)) &&
            range->MinimumBitsPerSample <= *MinimumBits && range->MaximumBitsPerSample >= *MaximumBits &&
            range->MinimumSampleFrequency <= *MinimumRate && range->MaximumSampleFrequency >= *MaximumRate;
        TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_AUDIOCLASS, "Range %lu: %lu channels, %lu-%lu bits, %lu-%lu Hz: %s", i,
                    range->MaximumChannels, range->MinimumBitsPerSample, range->MaximumBitsPerSample,
                    range->MinimumSampleFrequency, range->MaximumSampleFrequency, matches ? "match" : "no match");
        if (matches) return STATUS_SUCCESS;
    }
    return STATUS_NO_MATCH;
}
