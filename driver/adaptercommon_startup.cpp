// The adapter's start-up (USB model, clock source, configuration, initial
// rate), the sample-rate queries and the rate change that replaces the WaveRT
// filter, the pin queries of the data-range intersection, the serial-number
// string, and the device's properties and hardware-key values.
#include "adaptercommon_startup.h"

#include "adaptercommon.h"
#include "usb/audioclassdefs.h"
#include "usb/audioterminal.h"
#include "driverentry.h"
#include "wavert/miniportwavert.h"
#include "trace.h"

ULONG g_DumpCapture = 0;

namespace {

const ULONG UsbIrpPoolSize = 11;

// The clock-source list property's element type.
const DEVPROPTYPE ClockSourceListType = DEVPROP_TYPE_UINT32 | DEVPROP_TYPEMOD_ARRAY;

DeviceExtension* ExtensionOf(PDEVICE_OBJECT DeviceObject) {
    return static_cast<DeviceExtension*>(DeviceObject->DeviceExtension);
}

// The registered filter's descriptor, when it is the one the builder made.
PPCFILTER_DESCRIPTOR DescriptorOf(IMiniportWaveRTPrivate* Miniport) {
    PPCFILTER_DESCRIPTOR descriptor = NULL;
    if (Miniport == NULL || !NT_SUCCESS(Miniport->GetDescription(&descriptor)) || descriptor == NULL) return NULL;
    if (descriptor->Pins == NULL || descriptor->PinSize != sizeof(FilterPinRecord)) return NULL;
    return descriptor;
}

}  // namespace

#pragma code_seg("PAGE")
STDMETHODIMP_(NTSTATUS) CAdapterCommon::Init(PDEVICE_OBJECT PhysicalDeviceObject,
                                             PDEVICE_OBJECT FunctionalDeviceObject) {
    PAGED_CODE();
    if (PhysicalDeviceObject == NULL || FunctionalDeviceObject == NULL) return STATUS_INVALID_PARAMETER;
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ADAPTER, "Entry, PDO %p, FDO %p", PhysicalDeviceObject,
                FunctionalDeviceObject);
    m_PhysicalDeviceObject = PhysicalDeviceObject;
    m_FunctionalDeviceObject = FunctionalDeviceObject;
    RtlZeroMemory(m_StreamFormat, sizeof(m_StreamFormat));

    DeviceExtension* extension = ExtensionOf(FunctionalDeviceObject);
    NTSTATUS status = m_UsbDevice.Initialize(PhysicalDeviceObject, UsbIrpPoolSize, &extension->IsMidiFunction);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_ADAPTER, "USB model failed %!STATUS!", status);
        return status;
    }
    m_IsMidiFunction = extension->IsMidiFunction;
    if (!m_IsMidiFunction) RestoreClockSource();

    status = m_UsbDevice.SelectConfiguration();
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_ADAPTER, "Configuration failed %!STATUS!", status);
        return status;
    }
    ReadDeviceRegistryDword(PhysicalDeviceObject, DUMP_CAPTURE_VALUE, &g_DumpCapture);
    if (!m_IsMidiFunction) SetInitialSampleRate();
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ADAPTER, "Exit: %s function at %lu Hz",
                m_IsMidiFunction ? "MIDI" : "audio", m_SampleRate);
    return STATUS_SUCCESS;
}
#pragma code_seg()

// Publishes the clock selector's inputs and selects the one stored last.
// Nothing here fails the start.
NTSTATUS CAdapterCommon::RestoreClockSource() {
    ULONG count = 0;
    PUCHAR inputs = m_UsbDevice.GetClockSelectorInputs(&count);
    if (inputs == NULL || count == 0) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ADAPTER, "No clock selector inputs to publish");
        return STATUS_SUCCESS;
    }
    auto* ids = static_cast<PULONG>(ExAllocatePoolWithTag(PagedPool, count * sizeof(ULONG), USBA_POOL_TAG));
    if (ids == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_ADAPTER, "No memory for %lu clock sources", count);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    for (ULONG i = 0; i < count; i++) ids[i] = inputs[i];
    NTSTATUS status =
        IoSetDevicePropertyData(m_PhysicalDeviceObject, &DEVPKEY_ClockSourceList, LOCALE_NEUTRAL,
                                PLUGPLAY_PROPERTY_PERSISTENT, ClockSourceListType, count * sizeof(ULONG), ids);
    ExFreePoolWithTag(ids, USBA_POOL_TAG);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_ADAPTER, "Clock-source list not written %!STATUS!", status);
        return status;
    }

    ULONG id = 0;
    ULONG required = 0;
    DEVPROPTYPE type = 0;
    status = IoGetDevicePropertyData(m_PhysicalDeviceObject, &DEVPKEY_ClockSource, LOCALE_NEUTRAL, 0, sizeof(id), &id,
                                     &required, &type);
    if (!NT_SUCCESS(status) || required != sizeof(id) || type != DEVPROP_TYPE_UINT32) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ADAPTER, "No stored clock source (%!STATUS!): input 1, %u", status,
                    inputs[0]);
        id = inputs[0];
    }
    status = SetClockSource(id, FALSE);
    if (!NT_SUCCESS(status))
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_ADAPTER, "Clock source %lu refused %!STATUS!", id, status);
    return status;
}

VOID CAdapterCommon::SetInitialSampleRate() {
    ULONG speed = 0;
    GetUsbSpeed(&speed);
    ULONG rate = DEFAULT_SAMPLE_RATE;
    if (speed == BUS_SPEED_SUPER || speed == BUS_SPEED_HIGH) {
        NTSTATUS status = ReadDeviceRegistryDword(m_PhysicalDeviceObject, PUBLIC_SAMPLE_RATE_VALUE, &rate);
        if (!NT_SUCCESS(status)) {
            TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ADAPTER, "No stored rate (%!STATUS!): %lu Hz", status, rate);
        }
    } else {
        ULONG lowest = 0;
        ULONG highest = 0;
        if (NT_SUCCESS(m_UsbDevice.GetSupportedRateRange(&lowest, &highest))) {
            rate = lowest;
        } else {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_ADAPTER, "No supported rates: %lu Hz", rate);
        }
    }
    m_SampleRate = rate;
    m_UsbDevice.SetSampleRate(rate);
    NTSTATUS status = m_UsbDevice.SetClockFrequency(FALSE);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ADAPTER, "Speed code %lu, %lu Hz, clock %!STATUS!", speed, rate, status);
}

STDMETHODIMP_(NTSTATUS) CAdapterCommon::GetSampleRate(PULONG SampleRate) {
    if (SampleRate == NULL) return STATUS_INVALID_PARAMETER;
    *SampleRate = m_SampleRate;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CAdapterCommon::GetSampleRateRange(PULONG Lowest, PULONG Highest) {
    if (Lowest == NULL || Highest == NULL) return STATUS_INVALID_PARAMETER;
    return m_UsbDevice.GetSupportedRateRange(Lowest, Highest);
}

#pragma code_seg("PAGE")
STDMETHODIMP_(NTSTATUS) CAdapterCommon::SetSampleRate(ULONG SampleRate, BOOLEAN Public) {
    PAGED_CODE();
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ADAPTER, "%lu Hz (%s), now %lu Hz", SampleRate,
                Public ? "public" : "private", m_SampleRate);
    AcquireStreamMutex();
    NTSTATUS status = STATUS_SUCCESS;
    StreamingInterfaceRecord* playback = m_UsbDevice.GetPlaybackInterface();
    StreamingInterfaceRecord* capture = m_UsbDevice.GetCaptureInterface();
    if (SampleRate == m_SampleRate) {
        status = STATUS_SUCCESS;
    } else if (StreamThreadExists() && !(Public && !ReadBooleanNoFence(&m_AnyClientStarted))) {
        status = STATUS_UNSUCCESSFUL;
    } else if (playback == NULL || capture == NULL || playback->Terminal == NULL || capture->Terminal == NULL ||
               (m_UsbDevice.IsAudioClass20() &&
                playback->Terminal->GetClockSourceID() != capture->Terminal->GetClockSourceID())) {
        status = STATUS_INVALID_DEVICE_REQUEST;
    } else if (!NT_SUCCESS(status = m_UsbDevice.CheckSampleRate(SampleRate))) {
        // Its status.
    } else if (m_WaveMiniport == NULL) {
        status = STATUS_DEVICE_NOT_READY;
    } else {
        status = ReplaceWaveSubdevice(SampleRate);
    }
    ReleaseStreamMutex();
    TraceEvents(NT_SUCCESS(status) ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_ERROR, TRACE_ADAPTER, "Exit %!STATUS!",
                status);
    return status;
}
#pragma code_seg()

// With the stream-control mutex held: the filter of the current rate goes,
// the filter of the new rate comes. When the new one cannot be installed,
// the old rate and its filter are put back and the change fails, so that the
// device keeps a filter through which it can be asked again.
NTSTATUS CAdapterCommon::ReplaceWaveSubdevice(ULONG SampleRate) {
    IMiniportWaveRTPrivate* miniport = m_WaveMiniport;
    miniport->AddRef();
    NTSTATUS status = miniport->UnregisterSubdevice(m_FunctionalDeviceObject);
    if (!NT_SUCCESS(status))
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_ADAPTER, "Old filter not unregistered %!STATUS!", status);
    InterlockedCompareExchangePointer((PVOID volatile*)&m_WaveMiniport, NULL, miniport);
    miniport->Release();

    const ULONG oldRate = m_SampleRate;
    m_SampleRate = SampleRate;
    m_UsbDevice.SetSampleRate(SampleRate);
    status = InstallSubdevices(m_FunctionalDeviceObject, NULL, this, NULL);
    if (NT_SUCCESS(status)) {
        NTSTATUS written = WritePublicSampleRate(m_PhysicalDeviceObject, SampleRate);
        if (!NT_SUCCESS(written)) TraceEvents(TRACE_LEVEL_ERROR, TRACE_ADAPTER, "Rate not stored %!STATUS!", written);
    } else {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_ADAPTER, "Filter of %lu Hz not installed %!STATUS!: back to %lu Hz",
                    SampleRate, status, oldRate);
        m_SampleRate = oldRate;
        m_UsbDevice.SetSampleRate(oldRate);
        NTSTATUS restored = InstallSubdevices(m_FunctionalDeviceObject, NULL, this, NULL);
        if (!NT_SUCCESS(restored)) TraceEvents(TRACE_LEVEL_ERROR, TRACE_ADAPTER, "Old filter lost %!STATUS!", restored);
    }
    // Clients are resumed only on a powered device.
    if (!DeviceParked()) SetPowerState(PowerDeviceD0);
    return status;
}

FilterPinRecord* CAdapterCommon::GetPinDescriptor(ULONG PinId) {
    PPCFILTER_DESCRIPTOR descriptor = DescriptorOf(m_WaveMiniport);
    if (descriptor == NULL || PinId >= descriptor->PinCount) return NULL;
    return reinterpret_cast<FilterPinRecord*>(const_cast<PCPIN_DESCRIPTOR*>(descriptor->Pins)) + PinId;
}

// Walks the pin's chain ring to the streaming pin of the same path: an output
// terminal there means capture. The walk is bounded by the records that exist.
BOOLEAN CAdapterCommon::IsCapturePin(ULONG PinId) {
    PPCFILTER_DESCRIPTOR descriptor = DescriptorOf(m_WaveMiniport);
    FilterPinRecord* start = GetPinDescriptor(PinId);
    if (descriptor == NULL || start == NULL) return FALSE;
    const ULONG bound = descriptor->PinCount + descriptor->NodeCount;
    PLIST_ENTRY link = &start->Chain.Link;
    for (ULONG step = 0; step < bound; step++) {
        FilterPinRecord* pin = PinOfChainEntry(ChainEntryOfLink(link));
        if (pin != NULL && pin->Terminal != NULL && pin->Terminal->GetTerminalType() == USB_TERMINAL_STREAMING) {
            return pin->Terminal->GetSubtype() != AC_INPUT_TERMINAL;
        }
        if (link->Flink == link || link->Flink == &start->Chain.Link) return FALSE;
        link = link->Flink;
    }
    return FALSE;
}

#pragma code_seg("PAGE")
STDMETHODIMP_(NTSTATUS) CAdapterCommon::GetPinDataRange(ULONG PinId, PULONG Channels, PULONG LowestBits,
                                                        PULONG HighestBits, PULONG LowestRate, PULONG HighestRate) {
    PAGED_CODE();
    AcquireStreamMutex();
    const BOOLEAN capture = IsCapturePin(PinId);
    NTSTATUS status =
        m_UsbDevice.MatchStreamFormat(capture, Channels, LowestBits, HighestBits, LowestRate, HighestRate);
    if (NT_SUCCESS(status) && m_SampleRate != 0) {
        if (*LowestRate > m_SampleRate || *HighestRate < m_SampleRate) {
            status = STATUS_NO_MATCH;
        } else {
            *LowestRate = m_SampleRate;
            *HighestRate = m_SampleRate;
        }
    }
    ReleaseStreamMutex();
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_ADAPTER, "Pin %lu (%s): %!STATUS!", PinId, capture ? "capture" : "render",
                status);
    return status;
}
#pragma code_seg()

STDMETHODIMP_(NTSTATUS) CAdapterCommon::QueryPin(ULONG PinId, PVOID Request, PULONG Result) {
    UNREFERENCED_PARAMETER(Request);
    if (Result == NULL) return STATUS_INVALID_PARAMETER;
    *Result = 0;
    return GetPinDescriptor(PinId) == NULL ? STATUS_INVALID_PARAMETER : STATUS_NOT_SUPPORTED;
}

#pragma code_seg("PAGE")
STDMETHODIMP_(NTSTATUS) CAdapterCommon::GetSerialNumberString(USHORT LanguageId, PVOID Buffer, ULONG Size) {
    PAGED_CODE();
    if (Buffer == NULL || Size < 4) return STATUS_UNSUCCESSFUL;
    PUSB_STRING_DESCRIPTOR languages = m_UsbDevice.GetLanguageIdDescriptor();
    if (languages == NULL || languages->bLength < 4) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_ADAPTER, "The device lists no language");
        return STATUS_UNSUCCESSFUL;
    }
    const ULONG count = (languages->bLength - 2) / 2;
    USHORT language = languages->bString[0];
    if (LanguageId != 0) {
        ULONG i = 0;
        while (i < count && languages->bString[i] != LanguageId) i++;
        if (i == count) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_ADAPTER, "Language %04X is not listed", LanguageId);
            return STATUS_UNSUCCESSFUL;
        }
        language = LanguageId;
    }
    // String index 0 is the language list itself, never a serial number.
    const UCHAR index = m_UsbDevice.GetDeviceDescriptor()->iSerialNumber;
    if (index == 0) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_ADAPTER, "The device has no serial-number string");
        return STATUS_UNSUCCESSFUL;
    }
    return m_UsbDevice.GetStringDescriptor(index, language, Buffer, Size);
}

NTSTATUS ReadDeviceRegistryDword(PDEVICE_OBJECT PhysicalDeviceObject, PCWSTR ValueName, PULONG Value) {
    PAGED_CODE();
    if (PhysicalDeviceObject == NULL || ValueName == NULL || Value == NULL) return STATUS_INVALID_PARAMETER;
    HANDLE key = NULL;
    NTSTATUS status = IoOpenDeviceRegistryKey(PhysicalDeviceObject, PLUGPLAY_REGKEY_DEVICE, KEY_ALL_ACCESS, &key);
    if (!NT_SUCCESS(status)) return status;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, ValueName);
    // The header, the name and 8 bytes of data, which begin on an 8-byte boundary.
    const ULONG size = ((FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, Name) + name.Length + 7) & ~7UL) + 8;
    auto* info = static_cast<PKEY_VALUE_FULL_INFORMATION>(ExAllocatePoolWithTag(PagedPool, size, USBA_POOL_TAG));
    if (info == NULL) {
        ZwClose(key);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ULONG length = 0;
    status = ZwQueryValueKey(key, &name, KeyValueFullInformation, info, size, &length);
    if (NT_SUCCESS(status)) {
        // Fewer than 4 bytes would leave the rest of the value undefined.
        if (info->DataLength < sizeof(ULONG)) {
            status = STATUS_OBJECT_TYPE_MISMATCH;
        } else {
            RtlCopyMemory(Value, reinterpret_cast<PUCHAR>(info) + info->DataOffset, sizeof(ULONG));
        }
    }
    ZwClose(key);
    ExFreePoolWithTag(info, USBA_POOL_TAG);
    return status;
}

NTSTATUS WritePublicSampleRate(PDEVICE_OBJECT PhysicalDeviceObject, ULONG SampleRate) {
    PAGED_CODE();
    HANDLE key = NULL;
    NTSTATUS status = IoOpenDeviceRegistryKey(PhysicalDeviceObject, PLUGPLAY_REGKEY_DEVICE, KEY_ALL_ACCESS, &key);
    if (!NT_SUCCESS(status)) return status;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, PUBLIC_SAMPLE_RATE_VALUE);
    status = ZwSetValueKey(key, &name, 0, REG_DWORD, &SampleRate, sizeof(SampleRate));
    ZwClose(key);
    return status;
}
#pragma code_seg()

VOID DumpCaptureBytes(const UCHAR* Bytes, ULONG Length) {
    if (Bytes == NULL) return;
    ULONG i = 0;
    for (; i + 16 <= Length; i += 16) {
        const UCHAR* b = Bytes + i;
        TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_STREAM,
                    "0x%02x,0x%02x,0x%02x,0x%02x,0x%02x,0x%02x,0x%02x,0x%02x,"
                    "0x%02x,0x%02x,0x%02x,0x%02x,0x%02x,0x%02x,0x%02x,0x%02x,",
                    b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                    b[15]);
    }
    if (i == Length) return;
    CHAR line[16 * 5 + 1];
    ULONG used = 0;
    for (; i < Length; i++) {
        static const CHAR digits[] = "0123456789abcdef";
        line[used++] = '0';
        line[used++] = 'x';
        line[used++] = digits[Bytes[i] >> 4];
        line[used++] = digits[Bytes[i] & 15];
        line[used++] = ',';
    }
    line[used] = 0;
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_STREAM, "%s", line);
}

VOID TraceWaveFormat(const WAVEFORMATEX* Format) {
    if (Format == NULL) return;
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_WAVERT,
                "wFormatTag %u nChannels %u nSamplesPerSec %lu nAvgBytesPerSec %lu nBlockAlign %u wBitsPerSample %u "
                "cbSize %u",
                Format->wFormatTag, Format->nChannels, Format->nSamplesPerSec, Format->nAvgBytesPerSec,
                Format->nBlockAlign, Format->wBitsPerSample, Format->cbSize);
}

VOID TraceAudioDataRange(const KSDATARANGE_AUDIO* Range) {
    if (Range == NULL) return;
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_WAVERT,
                "DataRange.FormatSize %lu MaximumChannels %lu MinimumBitsPerSample %lu MaximumBitsPerSample %lu "
                "MinimumSampleFrequency %lu MaximumSampleFrequency %lu",
                Range->DataRange.FormatSize, Range->MaximumChannels, Range->MinimumBitsPerSample,
                Range->MaximumBitsPerSample, Range->MinimumSampleFrequency, Range->MaximumSampleFrequency);
}
