// The Audio Class model: AudioControl entities, streaming-interface records,
// configuration selection, data pipes, class requests, volume and mute.
//
// Descriptors come from the device, so every walk stays inside the
// configuration descriptor and every field read lies inside its descriptor's
// bLength; a set that breaks these rules fails the start with
// STATUS_NOT_SUPPORTED and a trace.
#include "usb/usbaudiodevice.h"

#include <productids.h>

#include "usb/audioclassdefs.h"
#include "trace.h"

// Turns a device's configuration descriptor into entities and streaming-interface records, then
// runs pipes and control requests on them. Initialize checks the descriptor chain, finds the
// AudioControl header, builds the entities and the records, and links each record to its terminal;
// each stage uses what the earlier ones stored. SelectConfiguration comes after that and resolves
// the data pipes. Entities and records point into the configuration descriptor, which must outlive
// them. Volume and mute calls pass through a feature unit, which checks them and returns to
// ClassRequest for the transfer.
const USHORT VendorClassVendorId = QTR5_USB_VENDOR_ID;

namespace {

// Bytes of the AudioControl header that are read: up to wTotalLength.
const ULONG AcHeader20Length = 8;
// On 1.0 wTotalLength lies at bytes 5-6. On 2.0 bCategory takes byte 5 and moves it to 6-7.
const ULONG AcHeader10Length = 7;
// Bytes of the streaming descriptors that are read.
const ULONG General20Length = 11;     // bNrChannels at 10
const ULONG General10Length = 7;      // wFormatTag at 5-6
const ULONG FormatType20Length = 6;   // bBitResolution at 5
const ULONG FormatType10Length = 4;   // bFormatType at 3
const ULONG FormatTypeI10Length = 8;  // bSamFreqType at 7, frequencies from 8
const ULONG EndpointGeneral10Length = 4;
// Alternate setting numbers are one byte, 0 to 255, so this bounds the count.
const ULONG MaxAlternateSettings = 256;

// EntityEndsWalk stops the list quietly and keeps what was found, while EntityNotModelled makes
// the whole device fail.
enum EntityKind {
    EntityEndsWalk,
    EntityNotModelled,
    EntityInputTerminal,
    EntityOutputTerminal,
    EntityFeatureUnit,
    EntityProcessingUnit,
    EntityClockSource,
    EntityClockSelector,
};

// One subtype number can mean different things in the two class versions, so the version decides.
// Clock subtypes count only on 2.0, which is what CAudioEntity::IsClock relies on.
EntityKind KindOfSubtype(UCHAR Subtype, BOOLEAN AudioClass20) {
    switch (Subtype) {
    case AC_INPUT_TERMINAL:
        return EntityInputTerminal;
    case AC_OUTPUT_TERMINAL:
        return EntityOutputTerminal;
    case AC_MIXER_UNIT:
    case AC_SELECTOR_UNIT:
    case AC20_PROCESSING_UNIT:  // extension unit on 1.0
        return EntityNotModelled;
    case AC_FEATURE_UNIT:
        return EntityFeatureUnit;
    case AC20_EFFECT_UNIT:  // processing unit on 1.0
        return AudioClass20 ? EntityNotModelled : EntityProcessingUnit;
    case AC20_EXTENSION_UNIT:
    case AC20_CLOCK_MULTIPLIER:
    case AC20_SAMPLE_RATE_CONVERTER:
        return AudioClass20 ? EntityNotModelled : EntityEndsWalk;
    case AC20_CLOCK_SOURCE:
        return AudioClass20 ? EntityClockSource : EntityEndsWalk;
    case AC20_CLOCK_SELECTOR:
        return AudioClass20 ? EntityClockSelector : EntityEndsWalk;
    default:
        return EntityEndsWalk;
    }
}

// Allocates and zeroes non-paged pool, then constructs T in it through the entity's placement
// operator new. A plain delete later returns the block through CAudioEntity's operator delete.
template <class T>
CAudioEntity* NewEntity(CUsbAudioDevice* Device, PUCHAR Descriptor) {
    PVOID memory = ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(T), USBA_POOL_TAG);
    if (memory == NULL) return NULL;
    RtlZeroMemory(memory, sizeof(T));
    return new (memory) T(Device, Descriptor);
}

CAudioEntity* NewEntityOfKind(EntityKind Kind, CUsbAudioDevice* Device, PUCHAR Descriptor) {
    switch (Kind) {
    case EntityInputTerminal:
        return NewEntity<CInputTerminal>(Device, Descriptor);
    case EntityOutputTerminal:
        return NewEntity<COutputTerminal>(Device, Descriptor);
    case EntityFeatureUnit:
        return NewEntity<CFeatureUnit>(Device, Descriptor);
    case EntityProcessingUnit:
        return NewEntity<CProcessingUnit>(Device, Descriptor);
    case EntityClockSource:
        return NewEntity<CClockSource>(Device, Descriptor);
    case EntityClockSelector:
        return NewEntity<CClockSelector>(Device, Descriptor);
    // BuildEntityList sorts out the other kinds beforehand, because it takes NULL to mean that
    // memory ran out.
    default:
        return NULL;
    }
}

PVOID AllocateZeroed(SIZE_T Size) {
    PVOID memory = ExAllocatePoolWithTag(NonPagedPoolNx, Size, USBA_POOL_TAG);
    if (memory != NULL) RtlZeroMemory(memory, Size);
    return memory;
}

}  // namespace

CUsbAudioDevice::CUsbAudioDevice()
    : m_IsAudioClass20(FALSE),
      m_AcInterface(NULL),
      m_AcHeader(NULL),
      m_Entities(NULL),
      m_StreamingInterfaceCount(0),
      m_StreamingInterfaces(NULL),
      m_PlaybackInterface(NULL),
      m_CaptureInterface(NULL),
      m_SampleRate(0),
      m_MidiInterface(NULL),
      m_MidiInEndpoint(NULL),
      m_MidiOutEndpoint(NULL),
      m_MidiOutJackCount(0),
      m_MidiInJackCount(0) {}

CUsbAudioDevice::~CUsbAudioDevice() {
    // A completion still running calls OnUrbComplete of this object.
    WaitForOutstandingRequests();
    FreeStreamingInterfaces();
    while (m_Entities != NULL) {
        // The link lives inside the entity, so it is read before the delete.
        CAudioEntity* next = m_Entities->GetNext();
        delete m_Entities;
        m_Entities = next;
    }
}

// One vendor's devices carry their audio interfaces under the vendor class, so the class to search
// for follows from idVendor. Initialize overrides it for a MIDI function's AudioControl interface.
UCHAR CUsbAudioDevice::AudioInterfaceClass() const {
    return m_DeviceDescriptor.idVendor == VendorClassVendorId ? VENDOR_INTERFACE_CLASS : AUDIO_INTERFACE_CLASS;
}

// Points one byte past the last descriptor and serves only as a limit.
PUCHAR CUsbAudioDevice::ConfigurationEnd() const {
    return reinterpret_cast<PUCHAR>(m_ConfigurationDescriptor) + m_ConfigurationDescriptor->wTotalLength;
}

// After must lie behind the current interface descriptor, or the search would find that one again.
// Each alternate setting has its own interface descriptor, so the result also ends a single
// setting.
PUCHAR CUsbAudioDevice::NextInterfaceOrEnd(PUCHAR After) const {
    PUSB_COMMON_DESCRIPTOR next = USBD_ParseDescriptors(
        m_ConfigurationDescriptor, m_ConfigurationDescriptor->wTotalLength, After, USB_INTERFACE_DESCRIPTOR_TYPE);
    return next != NULL ? reinterpret_cast<PUCHAR>(next) : ConfigurationEnd();
}

// Every descriptor of the set must hold its own header and end inside
// wTotalLength, and the last must end exactly there; otherwise interfaces past
// a broken descriptor would silently go missing.
NTSTATUS CUsbAudioDevice::CheckDescriptorChain() const {
    PUCHAR start = reinterpret_cast<PUCHAR>(m_ConfigurationDescriptor);
    PUCHAR end = ConfigurationEnd();
    // The step is the descriptor's own bLength. The test below refuses lengths under 2, so the
    // walk moves forward and a bLength of 0 cannot hold it in place.
    for (PUCHAR p = start; p < end; p += p[0]) {
        // Example: with 6 bytes left, a bLength of 9 is refused, and so is a single leftover byte.
        // The later walks rely on this result when they step by bLength.
        if (end - p < 2 || p[0] < 2 || p[0] > end - p) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_AUDIOCLASS, "Descriptor at offset %lu: bLength %u of %lu bytes left",
                        (ULONG)(p - start), p[0], (ULONG)(end - p));
            return STATUS_NOT_SUPPORTED;
        }
    }
    return STATUS_SUCCESS;
}

#pragma code_seg("PAGE")
NTSTATUS CUsbAudioDevice::Initialize(PDEVICE_OBJECT LowerDeviceObject, ULONG IrpCount, PULONG IsMidiFunction) {
    PAGED_CODE();
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_AUDIOCLASS, "Entry");
    // The flag is cleared right after this test, so a caller that gets a later failure still reads
    // a defined value.
    if (IsMidiFunction == NULL) return STATUS_INVALID_PARAMETER;
    *IsMidiFunction = 0;

    // The base class goes first: the code below works on the device and configuration descriptors.
    NTSTATUS status = CUsbDevice::Initialize(LowerDeviceObject, IrpCount);
    if (!NT_SUCCESS(status)) return status;
    // Must precede the first search through the descriptors.
    status = CheckDescriptorChain();
    if (!NT_SUCCESS(status)) return status;

    UCHAR controlClass = AudioInterfaceClass();
    // A failure here is no error; it only means that the device is not a MIDI function.
    if (NT_SUCCESS(ParseMidiStreamingInterface())) {
        *IsMidiFunction = 1;
        // With a MIDI function the AudioControl interface is looked up under the standard audio
        // class, even for the vendor whose audio functions use the vendor class.
        controlClass = AUDIO_INTERFACE_CLASS;
    }
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_AUDIOCLASS, "%s function, AudioControl class 0x%02X",
                *IsMidiFunction ? "MIDI" : "Audio", controlClass);

    // The -1 arguments accept any interface number and any protocol, while the alternate setting
    // must be 0.
    m_AcInterface = USBD_ParseConfigurationDescriptorEx(m_ConfigurationDescriptor, m_ConfigurationDescriptor, -1, 0,
                                                        controlClass, AUDIO_SUBCLASS_CONTROL, -1);
    if (m_AcInterface == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_AUDIOCLASS, "No AudioControl interface of class 0x%02X", controlClass);
        return STATUS_NOT_SUPPORTED;
    }
    // Sets the class version, on which the layout of each later descriptor depends.
    status = FindAudioControlHeader();
    if (!NT_SUCCESS(status)) return status;
    status = BuildEntityList();
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_AUDIOCLASS, "Entity list failed %!STATUS!", status);
        return status;
    }
    status = EnumerateStreamingInterfaces();
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_AUDIOCLASS, "Streaming interfaces failed %!STATUS!", status);
        return status;
    }
    // Comes last because it joins the two results: records from one step and terminals from the
    // other.
    status = AssignStreamingTerminals();
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_AUDIOCLASS, "Exit %!STATUS!", status);
    return status;
}
#pragma code_seg()

// Finds the header, decides the class version and checks that the block announced by wTotalLength
// fits its interface. BuildEntityList uses that block as its limit.
NTSTATUS CUsbAudioDevice::FindAudioControlHeader() {
    // The header must follow the interface descriptor directly; it is not searched for further on.
    PUCHAR header = reinterpret_cast<PUCHAR>(m_AcInterface) + m_AcInterface->bLength;
    PUCHAR interfaceEnd = NextInterfaceOrEnd(header);
    // The order matters: the position is tested before any byte is read, and a length of 3 covers
    // the type and subtype read next.
    if (header >= interfaceEnd || header[DESCRIPTOR_LENGTH_OFFSET] < 3 ||
        header[DESCRIPTOR_TYPE_OFFSET] != CS_INTERFACE || header[DESCRIPTOR_SUBTYPE_OFFSET] != AC_HEADER) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_AUDIOCLASS, "No class-specific header after AudioControl interface %u",
                    m_AcInterface->bInterfaceNumber);
        return STATUS_NOT_SUPPORTED;
    }
    // The version field occupies bytes 3 and 4, so five bytes are needed before it can be read.
    if (header[DESCRIPTOR_LENGTH_OFFSET] < 5) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_AUDIOCLASS, "AudioControl header of %u bytes",
                    header[DESCRIPTOR_LENGTH_OFFSET]);
        return STATUS_NOT_SUPPORTED;
    }
    // Any version other than 2.0 is handled as 1.0.
    m_IsAudioClass20 = ReadDescriptorUshort(header + 3) == AUDIO_BCD_ADC_20;
    const ULONG needed = m_IsAudioClass20 ? AcHeader20Length : AcHeader10Length;
    if (header[DESCRIPTOR_LENGTH_OFFSET] < needed) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_AUDIOCLASS, "AudioControl header of %u bytes, needs %lu",
                    header[DESCRIPTOR_LENGTH_OFFSET], needed);
        return STATUS_NOT_SUPPORTED;
    }
    const ULONG total = ReadDescriptorUshort(header + (m_IsAudioClass20 ? 6 : 5));
    // The block must cover at least its own header and end inside the interface. With 50 bytes
    // left in the interface, a total of 60 is refused.
    if (total < header[DESCRIPTOR_LENGTH_OFFSET] || header + total > interfaceEnd) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_AUDIOCLASS, "AudioControl wTotalLength %lu, %lu bytes in the interface",
                    total, (ULONG)(interfaceEnd - header));
        return STATUS_NOT_SUPPORTED;
    }
    // Stored only after all checks, so BuildEntityList can read the length fields again without
    // repeating them.
    m_AcHeader = header;
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_AUDIOCLASS, "Audio Class %s, AudioControl interface %u, %lu bytes",
                m_IsAudioClass20 ? "2.0" : "1.0", m_AcInterface->bInterfaceNumber, total);
    return STATUS_SUCCESS;
}

// Works in two passes: the first creates the entities in descriptor order, the second calls Init
// on each. An entity may name one that stands later, so resolving names during the first pass
// would miss it.
NTSTATUS CUsbAudioDevice::BuildEntityList() {
    // Drops the list of an earlier run, so a repeated call does not add to it.
    while (m_Entities != NULL) {
        CAudioEntity* next = m_Entities->GetNext();
        delete m_Entities;
        m_Entities = next;
    }
    if (m_AcHeader == NULL) return STATUS_UNSUCCESSFUL;

    const ULONG total = ReadDescriptorUshort(m_AcHeader + (m_IsAudioClass20 ? 6 : 5));
    PUCHAR blockEnd = m_AcHeader + total;
    PUCHAR position = m_AcHeader + m_AcHeader[DESCRIPTOR_LENGTH_OFFSET];
    CAudioEntity** tail = &m_Entities;
    for (;;) {
        // Finds the next class-specific descriptor at or after position and skips other types. The
        // search covers the whole configuration, so the block's end needs the separate test below.
        PUCHAR descriptor = reinterpret_cast<PUCHAR>(USBD_ParseDescriptors(
            m_ConfigurationDescriptor, m_ConfigurationDescriptor->wTotalLength, position, CS_INTERFACE));
        if (descriptor == NULL || descriptor >= blockEnd) break;
        // Three bytes are needed to read the subtype. A descriptor that crosses the end of the
        // block is an error, whereas one that starts behind it just ends the walk.
        if (descriptor + descriptor[DESCRIPTOR_LENGTH_OFFSET] > blockEnd || descriptor[DESCRIPTOR_LENGTH_OFFSET] < 3) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_AUDIOCLASS, "AudioControl descriptor of %u bytes at %lu of %lu",
                        descriptor[DESCRIPTOR_LENGTH_OFFSET], (ULONG)(descriptor - m_AcHeader), total);
            return STATUS_NOT_SUPPORTED;
        }
        const EntityKind kind = KindOfSubtype(descriptor[DESCRIPTOR_SUBTYPE_OFFSET], m_IsAudioClass20);
        // An unknown subtype is no failure: the entities before it are kept and those behind it
        // are not looked at.
        if (kind == EntityEndsWalk) break;
        if (kind == EntityNotModelled) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_AUDIOCLASS, "AudioControl subtype %u is not supported",
                        descriptor[DESCRIPTOR_SUBTYPE_OFFSET]);
            return STATUS_NOT_IMPLEMENTED;
        }
        // The ID at byte 3 is read by Dump and FindEntity before or without any Init, so it must
        // exist before the entity does.
        if (descriptor[DESCRIPTOR_LENGTH_OFFSET] < 4) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_AUDIOCLASS, "Entity descriptor of %u bytes has no ID",
                        descriptor[DESCRIPTOR_LENGTH_OFFSET]);
            return STATUS_NOT_SUPPORTED;
        }
        CAudioEntity* entity = NewEntityOfKind(kind, this, descriptor);
        if (entity == NULL) {
            // A cut list would make a device with missing entities look whole.
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_AUDIOCLASS, "No memory for entity %u", descriptor[ENTITY_ID_OFFSET]);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        entity->Dump();
        *tail = entity;
        // Each entity joins the list as soon as it is built. After a later failure those already
        // made stay there, and the destructor or the next call frees them.
        tail = entity->NextLink();
        position = descriptor + descriptor[DESCRIPTOR_LENGTH_OFFSET];
    }

    // The list is complete now, so FindEntity can resolve references in both directions. The first
    // refusal ends the start.
    for (CAudioEntity* entity = m_Entities; entity != NULL; entity = entity->GetNext()) {
        NTSTATUS status = entity->Init();
        if (!NT_SUCCESS(status)) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_AUDIOCLASS, "Entity %u (subtype %u) refused %!STATUS!",
                        entity->GetID(), entity->GetSubtype(), status);
            return status;
        }
    }
    // Clock selectors pass calls on to their selected input, so a chain leading back to itself
    // would recurse without end. The check needs the initialised entities and therefore comes
    // last.
    return CClockSelector::CheckSelectorChains(m_Entities);
}

// Searches in descriptor order, so the first of two entities with the same ID wins. NULL means
// that no entity has the ID.
CAudioEntity* CUsbAudioDevice::FindEntity(UCHAR EntityId) {
    for (CAudioEntity* entity = m_Entities; entity != NULL; entity = entity->GetNext()) {
        if (entity->GetID() == EntityId) return entity;
    }
    return NULL;
}

VOID CUsbAudioDevice::FreeStreamingInterfaces() {
    while (m_StreamingInterfaces != NULL) {
        StreamingInterfaceRecord* next = m_StreamingInterfaces->Next;
        // The array holds pointers to rows of the constant format tables, so only the array itself
        // is freed.
        if (m_StreamingInterfaces->Formats.Entries != NULL) {
            ExFreePoolWithTag(m_StreamingInterfaces->Formats.Entries, USBA_POOL_TAG);
        }
        if (m_StreamingInterfaces->AlternateSettings != NULL) {
            ExFreePoolWithTag(m_StreamingInterfaces->AlternateSettings, USBA_POOL_TAG);
        }
        ExFreePoolWithTag(m_StreamingInterfaces, USBA_POOL_TAG);
        m_StreamingInterfaces = next;
    }
    m_StreamingInterfaceCount = 0;
    // Both pointers refer to records just freed and must not outlive them.
    m_PlaybackInterface = NULL;
    m_CaptureInterface = NULL;
}

NTSTATUS CUsbAudioDevice::EnumerateStreamingInterfaces() {
    FreeStreamingInterfaces();
    if (m_AcInterface == NULL) return STATUS_UNSUCCESSFUL;
    const UCHAR streamingClass = AudioInterfaceClass();

    // The streaming interfaces follow the AudioControl interface without gaps.
    StreamingInterfaceRecord** tail = &m_StreamingInterfaces;
    // The UL suffix makes the counter wider than a byte, so it can pass 0xFF and end the loop.
    // With AudioControl at 0 and streaming interfaces at 1 and 2, the miss at 3 stops it.
    for (ULONG number = m_AcInterface->bInterfaceNumber + 1UL; number <= 0xFF; number++) {
        if (USBD_ParseConfigurationDescriptorEx(m_ConfigurationDescriptor, m_ConfigurationDescriptor, (LONG)number, 0,
                                                streamingClass, AUDIO_SUBCLASS_STREAMING, -1) == NULL)
            break;
        auto* record = static_cast<StreamingInterfaceRecord*>(AllocateZeroed(sizeof(StreamingInterfaceRecord)));
        if (record == NULL) return STATUS_INSUFFICIENT_RESOURCES;
        record->InterfaceNumber = (UCHAR)number;
        // The record is linked only after it has parsed completely, so the list holds no
        // half-filled one. On failure ParseStreamingInterface has already released the settings
        // array, which leaves just the record to free.
        NTSTATUS status = ParseStreamingInterface(record);
        if (!NT_SUCCESS(status)) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_AUDIOCLASS, "Streaming interface %lu refused %!STATUS!", number,
                        status);
            ExFreePoolWithTag(record, USBA_POOL_TAG);
            return status;
        }
        *tail = record;
        tail = &record->Next;
        m_StreamingInterfaceCount++;
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_AUDIOCLASS, "Streaming interface %lu: %s, %lu alternate settings",
                    number, record->IsInput ? "capture" : "playback", record->AlternateSettingCount);
    }
    return STATUS_SUCCESS;
}

// Takes the direction from the first endpoint of alternate setting 1, counts the settings, then
// parses each one. On success there are at least two settings, which AssignStreamingTerminals
// relies on when it reads index 1.
NTSTATUS CUsbAudioDevice::ParseStreamingInterface(StreamingInterfaceRecord* Record) {
    if (Record == NULL) return STATUS_INVALID_PARAMETER;
    const UCHAR streamingClass = AudioInterfaceClass();
    const LONG number = Record->InterfaceNumber;
    // Setting 1 is asked for because setting 0 is by convention the idle one without endpoints and
    // tells nothing about direction.
    PUSB_INTERFACE_DESCRIPTOR first = USBD_ParseConfigurationDescriptorEx(
        m_ConfigurationDescriptor, m_ConfigurationDescriptor, number, 1, streamingClass, AUDIO_SUBCLASS_STREAMING, -1);
    if (first == NULL || first->bNumEndpoints == 0) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_AUDIOCLASS,
                    "Streaming interface %ld: no alternate setting 1 with endpoints", number);
        return STATUS_NOT_SUPPORTED;
    }
    PUCHAR settingStart = reinterpret_cast<PUCHAR>(first) + first->bLength;
    PUCHAR settingEnd = NextInterfaceOrEnd(settingStart);
    // The length is counted from the start of the configuration but cut at the end of this
    // setting. An endpoint of the next setting therefore cannot be taken for one of this setting.
    auto* endpoint = reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(USBD_ParseDescriptors(
        m_ConfigurationDescriptor, (ULONG)(settingEnd - reinterpret_cast<PUCHAR>(m_ConfigurationDescriptor)),
        settingStart, USB_ENDPOINT_DESCRIPTOR_TYPE));
    if (endpoint == NULL || endpoint->bLength < sizeof(USB_ENDPOINT_DESCRIPTOR)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_AUDIOCLASS, "Streaming interface %ld: no endpoint in alternate setting 1",
                    number);
        return STATUS_NOT_SUPPORTED;
    }
    // The top bit of the address is the direction: 0x81 is IN and so capture, 0x01 is OUT and so
    // playback.
    Record->IsInput = (endpoint->bEndpointAddress & USB_ENDPOINT_DIRECTION_MASK) != 0;
    Record->CurrentAlternateSetting = 0;

    // Settings 0 and 1 are counted in advance: 1 was found above, and ParseAlternateSetting
    // refuses the interface if 0 is missing. With settings 0 to 3 the loop ends at count 4.
    ULONG count = 2;
    while (count < MaxAlternateSettings &&
           USBD_ParseConfigurationDescriptorEx(m_ConfigurationDescriptor, m_ConfigurationDescriptor, number,
                                               (LONG)count, streamingClass, AUDIO_SUBCLASS_STREAMING, -1) != NULL)
        count++;
    // Zeroed memory makes descriptors that a setting lacks read as NULL.
    Record->AlternateSettings =
        static_cast<AlternateSettingInfo*>(AllocateZeroed(sizeof(AlternateSettingInfo) * count));
    if (Record->AlternateSettings == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    Record->AlternateSettingCount = count;

    for (ULONG alternate = 0; alternate < count; alternate++) {
        NTSTATUS status = ParseAlternateSetting(Record, alternate);
        if (!NT_SUCCESS(status)) {
            // Releases the array and clears its fields, so the caller has only the record left to
            // free.
            ExFreePoolWithTag(Record->AlternateSettings, USBA_POOL_TAG);
            Record->AlternateSettings = NULL;
            Record->AlternateSettingCount = 0;
            return status;
        }
    }
    return STATUS_SUCCESS;
}

namespace {

// The first class-specific descriptor of the type and subtype in [Start, End).
PUCHAR FindClassDescriptor(PUSB_CONFIGURATION_DESCRIPTOR Configuration, PUCHAR Start, PUCHAR End, UCHAR Type,
                           UCHAR Subtype) {
    // USBD_ParseDescriptors takes a length from the start of the configuration, so End is
    // converted to one and still limits the search.
    const ULONG length = (ULONG)(End - reinterpret_cast<PUCHAR>(Configuration));
    for (PUCHAR p = Start;;) {
        PUCHAR descriptor = reinterpret_cast<PUCHAR>(USBD_ParseDescriptors(Configuration, length, p, Type));
        if (descriptor == NULL) return NULL;
        // The length is tested before the subtype byte is read; shorter descriptors are passed
        // over.
        if (descriptor[DESCRIPTOR_LENGTH_OFFSET] >= 3 && descriptor[DESCRIPTOR_SUBTYPE_OFFSET] == Subtype)
            return descriptor;
        // Steps past the descriptor that did not match, since a search from the same place would
        // return it again.
        p = descriptor + descriptor[DESCRIPTOR_LENGTH_OFFSET];
    }
}

}  // namespace

// Fills one element of the record's array. General, FormatType and EndpointGeneral may stay NULL
// when the setting lacks them; a descriptor that is present but too short refuses the setting.
NTSTATUS CUsbAudioDevice::ParseAlternateSetting(StreamingInterfaceRecord* Record, ULONG Alternate) {
    AlternateSettingInfo* setting = &Record->AlternateSettings[Alternate];
    setting->Interface = USBD_ParseConfigurationDescriptorEx(m_ConfigurationDescriptor, m_ConfigurationDescriptor,
                                                             Record->InterfaceNumber, (LONG)Alternate,
                                                             AudioInterfaceClass(), AUDIO_SUBCLASS_STREAMING, -1);
    if (setting->Interface == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_AUDIOCLASS, "Streaming interface %u: alternate setting %lu is missing",
                    Record->InterfaceNumber, Alternate);
        return STATUS_NOT_SUPPORTED;
    }
    // A setting without endpoints carries no stream, so its remaining fields stay NULL.
    if (setting->Interface->bNumEndpoints == 0) return STATUS_SUCCESS;

    PUCHAR start = reinterpret_cast<PUCHAR>(setting->Interface) + setting->Interface->bLength;
    PUCHAR end = NextInterfaceOrEnd(start);
    NTSTATUS status = FindDataEndpoint(setting, end);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_AUDIOCLASS,
                    "Streaming interface %u alternate setting %lu: endpoints refused", Record->InterfaceNumber,
                    Alternate);
        return status;
    }
    setting->General = FindClassDescriptor(m_ConfigurationDescriptor, start, end, CS_INTERFACE, AS_GENERAL);
    setting->FormatType = FindClassDescriptor(m_ConfigurationDescriptor, start, end, CS_INTERFACE, AS_FORMAT_TYPE);
    if (setting->DataEndpoint != NULL) {
        // The class-specific endpoint descriptor follows the endpoint it describes, so the search
        // begins behind the data endpoint.
        PUCHAR afterEndpoint = reinterpret_cast<PUCHAR>(setting->DataEndpoint) + setting->DataEndpoint->bLength;
        setting->EndpointGeneral =
            FindClassDescriptor(m_ConfigurationDescriptor, afterEndpoint, end, CS_ENDPOINT, EP_GENERAL);
    } else {
        // This is traced but not refused. ResolveDataPipe accepts a setting without a data
        // endpoint and leaves its pipe NULL.
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_AUDIOCLASS,
                    "Streaming interface %u alternate setting %lu: no data endpoint", Record->InterfaceNumber,
                    Alternate);
    }
    // Runs after the searches, so that code reading these descriptors later can use the fixed
    // offsets without testing bLength.
    status = CheckStreamingDescriptors(setting);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_AUDIOCLASS,
                    "Streaming interface %u alternate setting %lu: short descriptor", Record->InterfaceNumber,
                    Alternate);
    }
    return status;
}

// Takes the first endpoint that carries audio data. The loop still visits the others, because a
// missing or short one refuses the setting even after the choice is made.
NTSTATUS CUsbAudioDevice::FindDataEndpoint(AlternateSettingInfo* Setting, PUCHAR End) {
    const ULONG length = (ULONG)(End - reinterpret_cast<PUCHAR>(m_ConfigurationDescriptor));
    // At high speed a period lasts 2^(bInterval - 1) microframes of 125 microseconds: 4 means 1 ms
    // and 5 already means 2 ms. BoundIsochronousInterval uses the same upper bound of 4.
    const ULONG slowInterval = IsHighSpeed() ? 5 : 16;
    PUCHAR position = reinterpret_cast<PUCHAR>(Setting->Interface) + Setting->Interface->bLength;
    for (ULONG i = 0; i < Setting->Interface->bNumEndpoints; i++) {
        auto* endpoint = reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(
            USBD_ParseDescriptors(m_ConfigurationDescriptor, length, position, USB_ENDPOINT_DESCRIPTOR_TYPE));
        if (endpoint == NULL) {
            // The setting announces more endpoints than it carries.
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_AUDIOCLASS, "Endpoint %lu of %u is missing", i + 1,
                        Setting->Interface->bNumEndpoints);
            return STATUS_NOT_SUPPORTED;
        }
        if (endpoint->bLength < sizeof(USB_ENDPOINT_DESCRIPTOR)) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_AUDIOCLASS, "Endpoint descriptor of %u bytes", endpoint->bLength);
            return STATUS_NOT_SUPPORTED;
        }
        // Advanced before any continue, so an endpoint that is passed over is not found again.
        position = reinterpret_cast<PUCHAR>(endpoint) + endpoint->bLength;
        const UCHAR usage = ENDPOINT_USAGE_TYPE(endpoint->bmAttributes);
        // Explicit feedback endpoints carry no audio and are skipped; one that carries data and
        // feedback together qualifies.
        if (Setting->DataEndpoint != NULL ||
            (usage != ENDPOINT_USAGE_DATA && usage != ENDPOINT_USAGE_IMPLICIT_FEEDBACK_DATA))
            continue;
        // The interval rule applies only to isochronous endpoints on 2.0. A slow endpoint is
        // skipped, not refused, so a later one can still be chosen.
        if (m_IsAudioClass20 && ENDPOINT_TRANSFER_TYPE(endpoint->bmAttributes) == USB_ENDPOINT_TYPE_ISOCHRONOUS &&
            endpoint->bInterval >= slowInterval) {
            TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_AUDIOCLASS, "Endpoint 0x%02X passed over: bInterval %u",
                        endpoint->bEndpointAddress, endpoint->bInterval);
            continue;
        }
        Setting->DataEndpoint = endpoint;
    }
    return STATUS_SUCCESS;
}

// A descriptor that is absent passes; one that is present must reach the fields read from it.
// General's minimum covers the terminal link at byte 3, which AssignStreamingTerminals reads
// without a test.
NTSTATUS CUsbAudioDevice::CheckStreamingDescriptors(const AlternateSettingInfo* Setting) const {
    if (Setting->General != NULL && Setting->General[0] < (m_IsAudioClass20 ? General20Length : General10Length)) {
        return STATUS_NOT_SUPPORTED;
    }
    const PUCHAR format = Setting->FormatType;
    if (format != NULL) {
        if (format[0] < (m_IsAudioClass20 ? FormatType20Length : FormatType10Length)) return STATUS_NOT_SUPPORTED;
        if (!m_IsAudioClass20 && format[3] == FORMAT_TYPE_I) {
            if (format[0] < FormatTypeI10Length) return STATUS_NOT_SUPPORTED;
            // A continuous range holds two frequencies, a list bSamFreqType of them.
            const ULONG frequencies = format[7] == 0 ? 2 : format[7];
            // Each frequency takes 3 bytes: a list of three needs 8 + 9 = 17 bytes, a continuous
            // range 8 + 6 = 14.
            if (format[0] < FormatTypeI10Length + 3 * frequencies) return STATUS_NOT_SUPPORTED;
        }
    }
    if (!m_IsAudioClass20 && Setting->EndpointGeneral != NULL &&
        Setting->EndpointGeneral[0] < EndpointGeneral10Length) {
        return STATUS_NOT_SUPPORTED;
    }
    return STATUS_SUCCESS;
}

// Needs both the entity list and the parsed records. Each record must link to a terminal of the
// kind that fits its direction; otherwise the start fails.
NTSTATUS CUsbAudioDevice::AssignStreamingTerminals() {
    for (StreamingInterfaceRecord* record = m_StreamingInterfaces; record != NULL; record = record->Next) {
        const PUCHAR general = record->AlternateSettings[1].General;
        if (general == NULL) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_AUDIOCLASS,
                        "Streaming interface %u: no AS_GENERAL in alternate setting 1", record->InterfaceNumber);
            return STATUS_NOT_SUPPORTED;
        }
        // Playback data enters the function at an input terminal, capture data
        // leaves it at an output terminal.
        const UCHAR expected = record->IsInput ? AC_OUTPUT_TERMINAL : AC_INPUT_TERMINAL;
        CAudioEntity* entity = FindEntity(general[3]);
        // Gives NULL both for a missing entity and for one that is no terminal, so one test covers
        // both. The trace looks at the entity to tell them apart.
        CTerminal* terminal = AsTerminal(entity);
        if (terminal == NULL || terminal->GetSubtype() != expected) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_AUDIOCLASS, "Streaming interface %u: terminal link %u names %s",
                        record->InterfaceNumber, general[3],
                        entity == NULL ? "no entity" : "an entity of the wrong kind");
            return STATUS_NOT_SUPPORTED;
        }
        record->Terminal = terminal;
        // The first interface of each direction becomes the main one. Further ones stay in the
        // list and are configured as well.
        if (record->IsInput && m_CaptureInterface == NULL) m_CaptureInterface = record;
        if (!record->IsInput && m_PlaybackInterface == NULL) m_PlaybackInterface = record;
    }
    return STATUS_SUCCESS;
}

#pragma code_seg("PAGE")
// Selects the configuration with the interfaces found by Initialize, puts the streaming interfaces
// at alternate setting 0 and resolves their pipes.
NTSTATUS CUsbAudioDevice::SelectConfiguration() {
    PAGED_CODE();
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_AUDIOCLASS, "Entry");
    if (m_AcInterface == NULL) return STATUS_UNSUCCESSFUL;

    // Counts the AudioControl interface, the streaming interfaces and an optional MIDI interface:
    // two streaming interfaces with MIDI make 2 + 1 + 1 = 4.
    const ULONG count = m_StreamingInterfaceCount + 1 + (m_MidiInterface != NULL ? 1 : 0);
    // The additional entry stays zeroed, and its NULL descriptor marks the end of the list for the
    // USB stack.
    auto* list =
        static_cast<PUSBD_INTERFACE_LIST_ENTRY>(AllocateZeroed(sizeof(USBD_INTERFACE_LIST_ENTRY) * (count + 1)));
    if (list == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    ULONG entry = 0;
    list[entry++].InterfaceDescriptor = m_AcInterface;
    for (StreamingInterfaceRecord* record = m_StreamingInterfaces; record != NULL; record = record->Next) {
        list[entry++].InterfaceDescriptor = record->AlternateSettings[0].Interface;
    }
    if (m_MidiInterface != NULL) list[entry++].InterfaceDescriptor = m_MidiInterface;

    NTSTATUS status = CUsbDevice::SelectConfiguration(list, (LONG)count);
    // Stops at the first interface that fails; the status then also skips the pipe lookup.
    for (StreamingInterfaceRecord* record = m_StreamingInterfaces; record != NULL && NT_SUCCESS(status);
         record = record->Next) {
        record->CurrentAlternateSetting = 0;
        status = SelectInterface(record->InterfaceNumber, 0);
    }
    // Pipes exist only once the interfaces are selected, so the lookup cannot run earlier.
    if (NT_SUCCESS(status)) status = ResolveDataPipes();
    // Success and failure both pass here, so the list is released either way.
    ExFreePoolWithTag(list, USBA_POOL_TAG);
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_AUDIOCLASS, "Exit %!STATUS!", status);
    return status;
}
#pragma code_seg()

// Goes on after a failure so that the other interfaces still get their pipes. The caller sees the
// status of the last one that failed.
NTSTATUS CUsbAudioDevice::ResolveDataPipes() {
    NTSTATUS status = STATUS_SUCCESS;
    for (StreamingInterfaceRecord* record = m_StreamingInterfaces; record != NULL; record = record->Next) {
        const NTSTATUS resolved = ResolveDataPipe(record);
        if (!NT_SUCCESS(resolved)) status = resolved;
    }
    return status;
}

// Only the record's own pipe is touched: the other direction may be selecting
// its interface at the same time, which rewrites that interface's pipes. Only
// a changed pipe is written: transfer completions may read it meanwhile.
NTSTATUS CUsbAudioDevice::ResolveDataPipe(StreamingInterfaceRecord* Record) {
    // CurrentAlternateSetting must already name the selected setting, since it picks the endpoint
    // whose pipe is looked up.
    PUSB_ENDPOINT_DESCRIPTOR endpoint = Record->AlternateSettings[Record->CurrentAlternateSetting].DataEndpoint;
    PUSBD_PIPE_INFORMATION pipe = endpoint != NULL ? FindPipe(endpoint->bEndpointAddress) : NULL;
    if (Record->DataPipe != pipe) Record->DataPipe = pipe;
    // A setting without a data endpoint is valid: the pipe has just become NULL and nothing else
    // is needed.
    if (endpoint == NULL) return STATUS_SUCCESS;
    if (Record->DataPipe == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_AUDIOCLASS, "Interface %u: no pipe for endpoint 0x%02X",
                    Record->InterfaceNumber, endpoint->bEndpointAddress);
        return STATUS_NOT_SUPPORTED;
    }
    if (Record->DataPipe->PipeType == UsbdPipeTypeIsochronous) BoundIsochronousInterval(Record->DataPipe);
    return STATUS_SUCCESS;
}

// Limits the interval to 1 to 4 at high speed, so that 0 becomes 1 and 6 becomes 4, and sets it to
// 1 otherwise. Only the host's pipe information changes, not the endpoint descriptor.
VOID CUsbAudioDevice::BoundIsochronousInterval(PUSBD_PIPE_INFORMATION Pipe) {
    UCHAR interval = Pipe->Interval;
    if (IsHighSpeed()) {
        if (interval > 4) interval = 4;
        if (interval == 0) interval = 1;
    } else {
        interval = 1;
    }
    // Writes only a real change, so a second call on the same pipe leaves it untouched.
    if (interval != Pipe->Interval) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_AUDIOCLASS, "Pipe 0x%02X: interval %u becomes %u",
                    Pipe->EndpointAddress, Pipe->Interval, interval);
        Pipe->Interval = interval;
    }
}

#pragma code_seg("PAGE")
// Sends one class request to an entity behind the AudioControl interface. A caller that passes
// BytesTransferred accepts short answers and must look at the count; one that passes NULL gets an
// error for them.
NTSTATUS CUsbAudioDevice::ClassRequest(UCHAR bmRequestType, UCHAR bRequest, UCHAR ControlSelector, UCHAR ChannelNumber,
                                       UCHAR EntityId, USHORT wLength, PVOID Buffer, PULONG BytesTransferred) {
    // This code is pageable, so the volume, mute and connector calls that end here must come in
    // below DISPATCH_LEVEL.
    PAGED_CODE();
    if (BytesTransferred != NULL) *BytesTransferred = 0;
    if (m_AcInterface == NULL) return STATUS_UNSUCCESSFUL;
    // The selector goes into the high byte and the channel into the low one: volume, selector 2,
    // on channel 1 gives 0x0201.
    const USHORT value = (USHORT)(ControlSelector << 8 | ChannelNumber);
    // The entity ID goes into the high byte and the interface number into the low one: entity 10
    // on interface 0 gives 0x0A00.
    const USHORT index = (USHORT)(EntityId << 8 | m_AcInterface->bInterfaceNumber);
    ULONG moved = 0;
    NTSTATUS status = ControlTransfer(bmRequestType, bRequest, value, index, wLength, Buffer, &moved);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_AUDIOCLASS,
                    "Request %02X %02X wValue %04X wIndex %04X wLength %u failed %!STATUS!", bmRequestType, bRequest,
                    value, index, wLength, status);
        return status;
    }
    // Applies to reads only. If 1 of 2 requested bytes arrived, the second is zeroed before the
    // caller can see it.
    if ((bmRequestType & BMREQUEST_DIRECTION_IN_BIT) != 0 && moved < wLength) {
        // Bytes the device did not send are never taken for an answer.
        RtlZeroMemory(static_cast<PUCHAR>(Buffer) + moved, wLength - moved);
        if (BytesTransferred == NULL) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_AUDIOCLASS,
                        "Request %02X %02X wValue %04X wIndex %04X: %lu of %u bytes", bmRequestType, bRequest, value,
                        index, moved, wLength);
            return STATUS_DEVICE_DATA_ERROR;
        }
    }
    if (BytesTransferred != NULL) *BytesTransferred = moved;
    return STATUS_SUCCESS;
}
#pragma code_seg()

NTSTATUS CUsbAudioDevice::SetVolume(CFeatureUnit* FeatureUnit, UCHAR Channel, SHORT Value) {
    if (FeatureUnit == NULL) return STATUS_INVALID_PARAMETER;
    // The value goes out low byte first whatever the host's byte order: -256 is 0xFF00 and becomes
    // 0x00, 0xFF. The cast to USHORT keeps the sign out of the shift.
    UCHAR data[2] = {(UCHAR)Value, (UCHAR)((USHORT)Value >> 8)};
    NTSTATUS status = FeatureUnit->ControlRequest(Channel, FU_CONTROL_VOLUME, AUDIO_DIRECTION_SET, AUDIO_REQUEST_CUR,
                                                  data, sizeof(data));
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_AUDIOCLASS, "Unit %u channel %u: volume %d %!STATUS!",
                FeatureUnit->GetID(), Channel, Value, status);
    return status;
}

NTSTATUS CUsbAudioDevice::GetVolume(CFeatureUnit* FeatureUnit, UCHAR Channel, SHORT* Value) {
    if (FeatureUnit == NULL || Value == NULL) return STATUS_INVALID_PARAMETER;
    UCHAR data[2] = {0, 0};
    NTSTATUS status = FeatureUnit->ControlRequest(Channel, FU_CONTROL_VOLUME, AUDIO_DIRECTION_GET, AUDIO_REQUEST_CUR,
                                                  data, sizeof(data));
    // Value is written only on success, so a failed read leaves the caller's variable as it was.
    if (NT_SUCCESS(status)) *Value = (SHORT)ReadDescriptorUshort(data);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_AUDIOCLASS, "Unit %u channel %u: volume read %!STATUS!",
                FeatureUnit->GetID(), Channel, status);
    return status;
}

// Version 2.0 delivers the three limits in one RANGE answer, while 1.0 needs a request for each.
NTSTATUS CUsbAudioDevice::GetVolumeRange(CFeatureUnit* FeatureUnit, UCHAR Channel, SHORT* Minimum, SHORT* Maximum,
                                         USHORT* Resolution) {
    if (FeatureUnit == NULL || Minimum == NULL || Maximum == NULL || Resolution == NULL)
        return STATUS_INVALID_PARAMETER;
    NTSTATUS status;
    if (m_IsAudioClass20) {
        // {wNumSubRanges, wMIN, wMAX, wRES}: the first subrange.
        UCHAR range[8];
        RtlZeroMemory(range, sizeof(range));
        status = FeatureUnit->ControlRequest(Channel, FU_CONTROL_VOLUME, AUDIO_DIRECTION_GET, AUDIO_REQUEST_RANGE,
                                             range, sizeof(range));
        // A count of 0 means that the bytes behind it describe no range, so the answer is treated
        // as a device error.
        if (NT_SUCCESS(status) && ReadDescriptorUshort(range) == 0) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_AUDIOCLASS, "Unit %u channel %u: volume RANGE without a subrange",
                        FeatureUnit->GetID(), Channel);
            status = STATUS_DEVICE_DATA_ERROR;
        }
        // The three results are set together here, or not at all.
        if (NT_SUCCESS(status)) {
            *Minimum = (SHORT)ReadDescriptorUshort(range + 2);
            *Maximum = (SHORT)ReadDescriptorUshort(range + 4);
            *Resolution = ReadDescriptorUshort(range + 6);
        }
    } else {
        // One buffer serves the three requests in turn, and each is sent only if the one before
        // succeeded. If MAX fails, Minimum has already been written, so the results count only
        // when the status is success.
        UCHAR data[2] = {0, 0};
        status =
            FeatureUnit->ControlRequest(Channel, FU_CONTROL_VOLUME, AUDIO_DIRECTION_GET, AUDIO10_REQUEST_MIN, data, 2);
        if (NT_SUCCESS(status)) {
            *Minimum = (SHORT)ReadDescriptorUshort(data);
            status = FeatureUnit->ControlRequest(Channel, FU_CONTROL_VOLUME, AUDIO_DIRECTION_GET, AUDIO10_REQUEST_MAX,
                                                 data, 2);
        }
        if (NT_SUCCESS(status)) {
            *Maximum = (SHORT)ReadDescriptorUshort(data);
            status = FeatureUnit->ControlRequest(Channel, FU_CONTROL_VOLUME, AUDIO_DIRECTION_GET, AUDIO10_REQUEST_RES,
                                                 data, 2);
        }
        if (NT_SUCCESS(status)) *Resolution = ReadDescriptorUshort(data);
    }
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_AUDIOCLASS, "Unit %u channel %u: volume range %!STATUS!",
                FeatureUnit->GetID(), Channel, status);
    return status;
}

// Mute is set through entry 0, the master, and so applies to the whole unit. A unit that announces
// mute only on single channels refuses the request in ControlRequest.
NTSTATUS CUsbAudioDevice::SetMute(CFeatureUnit* FeatureUnit, UCHAR Value) {
    if (FeatureUnit == NULL) return STATUS_INVALID_PARAMETER;
    NTSTATUS status =
        FeatureUnit->ControlRequest(0, FU_CONTROL_MUTE, AUDIO_DIRECTION_SET, AUDIO_REQUEST_CUR, &Value, sizeof(Value));
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_AUDIOCLASS, "Unit %u channel 0: mute %u %!STATUS!", FeatureUnit->GetID(),
                Value, status);
    return status;
}

// Reads the master entry as SetMute writes it. The local byte keeps a failed request from changing
// the caller's value.
NTSTATUS CUsbAudioDevice::GetMute(CFeatureUnit* FeatureUnit, UCHAR* Value) {
    if (FeatureUnit == NULL || Value == NULL) return STATUS_INVALID_PARAMETER;
    UCHAR mute = 0;
    NTSTATUS status =
        FeatureUnit->ControlRequest(0, FU_CONTROL_MUTE, AUDIO_DIRECTION_GET, AUDIO_REQUEST_CUR, &mute, sizeof(mute));
    if (NT_SUCCESS(status)) *Value = mute;
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_AUDIOCLASS, "Unit %u channel 0: mute read %!STATUS!",
                FeatureUnit->GetID(), status);
    return status;
}
