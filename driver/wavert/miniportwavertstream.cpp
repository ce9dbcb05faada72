#include "wavert/miniportwavertstream.h"

#include "adapterinterfaces.h"
#include "trace.h"

namespace {

PCSTR DirectionName(BOOLEAN Capture) { return Capture ? "capture" : "render"; }

BOOLEAN SameGuid(const GUID& A, const GUID& B) { return IsEqualGUIDAligned(A, B); }

// The wave format's offset after the KS header, by specifier; 0 for none.
ULONG WaveFormatOffset(const KSDATAFORMAT* DataFormat) {
    if (SameGuid(DataFormat->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX)) return sizeof(KSDATAFORMAT);
    if (SameGuid(DataFormat->Specifier, KSDATAFORMAT_SPECIFIER_DSOUND))
        return FIELD_OFFSET(KSDATAFORMAT_DSOUND, BufferDesc.WaveFormatEx);
    return 0;
}

struct SubFormatTag {
    const GUID* SubFormat;
    USHORT Tag;
};

const SubFormatTag SubFormatTags[] = {
    {&KSDATAFORMAT_SUBTYPE_PCM, WAVE_FORMAT_PCM},
    {&KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, WAVE_FORMAT_IEEE_FLOAT},
    {&KSDATAFORMAT_SUBTYPE_ALAW, WAVE_FORMAT_ALAW},
    {&KSDATAFORMAT_SUBTYPE_MULAW, WAVE_FORMAT_MULAW},
};

}  // namespace

const WAVEFORMATEX* WaveFormatOf(const KSDATAFORMAT* DataFormat) {
    if (DataFormat == NULL || DataFormat->FormatSize < sizeof(KSDATAFORMAT)) return NULL;
    if (!SameGuid(DataFormat->MajorFormat, KSDATAFORMAT_TYPE_AUDIO)) return NULL;
    const ULONG offset = WaveFormatOffset(DataFormat);
    if (offset == 0 || DataFormat->FormatSize < offset + sizeof(WAVEFORMATEX)) return NULL;
    const WAVEFORMATEX* wave =
        reinterpret_cast<const WAVEFORMATEX*>(reinterpret_cast<const UCHAR*>(DataFormat) + offset);
    // The bytes the format says follow it must be there too.
    if (DataFormat->FormatSize - offset - sizeof(WAVEFORMATEX) < wave->cbSize) return NULL;
    if (wave->wFormatTag == WAVE_FORMAT_EXTENSIBLE &&
        wave->cbSize < sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX)) {
        return NULL;
    }
    return wave;
}

USHORT FormatTagOf(const WAVEFORMATEX* WaveFormat) {
    if (WaveFormat == NULL) return WAVE_FORMAT_UNKNOWN;
    for (const SubFormatTag& entry : SubFormatTags) {
        if (WaveFormat->wFormatTag == entry.Tag) return entry.Tag;
    }
    if (WaveFormat->wFormatTag != WAVE_FORMAT_EXTENSIBLE) return WAVE_FORMAT_UNKNOWN;
    GUID subFormat;
    RtlCopyMemory(&subFormat, &reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(WaveFormat)->SubFormat, sizeof(GUID));
    for (const SubFormatTag& entry : SubFormatTags) {
        if (SameGuid(subFormat, *entry.SubFormat)) return entry.Tag;
    }
    return WAVE_FORMAT_UNKNOWN;
}

VOID CPositionCounter::Reset(ULONG Size) {
    WriteULongNoFence(&m_Size, Size);
    Rewind();
}

VOID CPositionCounter::Rewind() {
    WriteULongNoFence(&m_Position, 0);
    WriteULongNoFence(&m_PreviousPosition, 0);
}

VOID CPositionCounter::Advance(ULONG Bytes) {
    const ULONG size = GetSize();
    if (size == 0) return;
    const ULONG position = GetPosition();
    WriteULongNoFence(&m_PreviousPosition, position);
    WriteULongNoFence(&m_Position, (ULONG)(((ULONGLONG)position + Bytes) % size));
}

CMiniportWaveRTStream::CMiniportWaveRTStream(PUNKNOWN OuterUnknown)
    : CUnknown(OuterUnknown),
      m_State(KSSTATE_STOP),
      m_Miniport(NULL),
      m_Capture(FALSE),
      m_BufferAddress(NULL),
      m_BufferSize(0),
      m_PortStream(NULL),
      m_NotificationCount(1),
      m_FirstAdvance(TRUE),
      m_FormatAccepted(FALSE),
      m_BlockAlign(0) {
    InitializeListHead(&m_NotificationEvents);
    KeInitializeSpinLock(&m_NotificationLock);
}

#pragma code_seg("PAGE")

// A stream whose format the adapter refused never closes the adapter's
// stream of its direction: a private client may have that stream open.
CMiniportWaveRTStream::~CMiniportWaveRTStream() {
    PAGED_CODE();
    while (!IsListEmpty(&m_NotificationEvents)) {
        ExFreePoolWithTag(CONTAINING_RECORD(RemoveHeadList(&m_NotificationEvents), NotificationEventEntry, Link),
                          WAVERT_STREAM_POOL_TAG);
    }
    if (m_Miniport == NULL) return;
    if (m_FormatAccepted) m_Miniport->GetAdapter()->CloseStream(m_Capture);
    m_Miniport->StreamGone(m_Capture, this);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_WAVERT, "%s stream %p goes", DirectionName(m_Capture), this);
}

STDMETHODIMP_(NTSTATUS) CMiniportWaveRTStream::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    PAGED_CODE();
    if (Interface == NULL) return STATUS_INVALID_PARAMETER;
    if (IsEqualGUIDAligned(InterfaceId, IID_IUnknown) || IsEqualGUIDAligned(InterfaceId, IID_IMiniportWaveRTStream) ||
        IsEqualGUIDAligned(InterfaceId, IID_IMiniportWaveRTStreamNotification)) {
        *Interface = PVOID(PMINIPORTWAVERTSTREAMNOTIFICATION(this));
    } else if (IsEqualGUIDAligned(InterfaceId, IID_IDrmAudioStream)) {
        *Interface = PVOID(PDRMAUDIOSTREAM(this));
    } else {
        *Interface = NULL;
        return STATUS_INVALID_PARAMETER;
    }
    PUNKNOWN(*Interface)->AddRef();
    return STATUS_SUCCESS;
}

NTSTATUS CMiniportWaveRTStream::Init(CMiniportWaveRT* Miniport, PPORTWAVERTSTREAM PortStream, ULONG Pin,
                                     BOOLEAN Capture, PKSDATAFORMAT DataFormat) {
    PAGED_CODE();
    if (Miniport == NULL || Miniport->GetAdapter() == NULL || PortStream == NULL) return STATUS_INVALID_PARAMETER;
    m_Miniport = Miniport;
    m_PortStream = PortStream;
    m_Capture = Capture;
    m_State = KSSTATE_STOP;
    const WAVEFORMATEX* wave = WaveFormatOf(DataFormat);
    const USHORT tag = FormatTagOf(wave);
    if (tag == WAVE_FORMAT_UNKNOWN) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_WAVERT, "Pin %lu: no wave format this stream opens", Pin);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // The block alignment is what the engine moves per frame: it must be
    // the frame the channels and the width make.
    const ULONG sampleBytes = wave->wBitsPerSample / 8;
    if (wave->nChannels == 0 || wave->wBitsPerSample % 8 != 0 || sampleBytes == 0 ||
        wave->nBlockAlign != wave->nChannels * sampleBytes) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_WAVERT, "Pin %lu: %u channels of %u bits in frames of %u bytes", Pin,
                    wave->nChannels, wave->wBitsPerSample, wave->nBlockAlign);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    NTSTATUS status = m_Miniport->GetAdapter()->SetStreamFormat(Capture, tag, wave->nChannels, wave->wBitsPerSample,
                                                                wave->nSamplesPerSec);
    TraceEvents(NT_SUCCESS(status) ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_ERROR, TRACE_WAVERT,
                "Pin %lu %s: tag %u, %u channels, %u bits, %lu Hz %!STATUS!", Pin, DirectionName(Capture), tag,
                wave->nChannels, wave->wBitsPerSample, wave->nSamplesPerSec, status);
    if (!NT_SUCCESS(status)) return status;
    m_FormatAccepted = TRUE;
    m_BlockAlign = wave->nBlockAlign;
    m_Position.Reset(m_BufferSize);
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CMiniportWaveRTStream::SetFormat(PKSDATAFORMAT DataFormat) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(DataFormat);
    return STATUS_NOT_SUPPORTED;
}

STDMETHODIMP_(NTSTATUS) CMiniportWaveRTStream::SetState(KSSTATE State) {
    PAGED_CODE();
    if (State == m_State) return STATUS_SUCCESS;
    IAdapterCommon* adapter = m_Miniport->GetAdapter();
    NTSTATUS status = STATUS_SUCCESS;
    KSSTATE next = State;
    if (m_State == KSSTATE_STOP && State == KSSTATE_ACQUIRE) {
        m_Position.Reset(m_BufferSize);
    } else if (m_State == KSSTATE_ACQUIRE && State == KSSTATE_STOP) {
        m_Position.Reset(m_BufferSize);
    } else if (m_State == KSSTATE_ACQUIRE && State == KSSTATE_PAUSE) {
        status = Start();
        if (!NT_SUCCESS(status)) next = KSSTATE_ACQUIRE;
    } else if (m_State == KSSTATE_PAUSE && State == KSSTATE_RUN) {
        status = adapter->SetWaveRtActive(m_Capture);
    } else if (m_State == KSSTATE_RUN && State == KSSTATE_PAUSE) {
        status = adapter->ClearWaveRtActive(m_Capture);
    } else if (m_State == KSSTATE_PAUSE && State == KSSTATE_ACQUIRE) {
        status = adapter->StopStream(m_Capture);
    } else {
        status = STATUS_INVALID_PARAMETER;
        next = m_State;
    }
    TraceEvents(NT_SUCCESS(status) ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_ERROR, TRACE_WAVERT,
                "%s stream: state %d to %d, now %d %!STATUS!", DirectionName(m_Capture), m_State, State, next, status);
    m_State = next;
    return status;
}

NTSTATUS CMiniportWaveRTStream::Start() {
    PAGED_CODE();
    WriteBooleanNoFence(&m_FirstAdvance, TRUE);
    NTSTATUS status = m_Miniport->GetAdapter()->StartStream(m_Capture);
    if (NT_SUCCESS(status)) m_Position.Reset(m_BufferSize);
    return status;
}

STDMETHODIMP_(NTSTATUS) CMiniportWaveRTStream::AllocateAudioBuffer(ULONG RequestedSize, PMDL* AudioBufferMdl,
                                                                   ULONG* ActualSize, ULONG* OffsetFromFirstPage,
                                                                   MEMORY_CACHING_TYPE* CacheType) {
    PAGED_CODE();
    if (AudioBufferMdl == NULL || ActualSize == NULL || OffsetFromFirstPage == NULL || CacheType == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *AudioBufferMdl = NULL;
    *ActualSize = 0;
    if (m_BufferAddress != NULL) return STATUS_UNSUCCESSFUL;  // the port frees the old one first
    PHYSICAL_ADDRESS highest;
    highest.QuadPart = 0xFFFFFFFF;
    PMDL mdl = m_PortStream->AllocatePagesForMdl(highest, RequestedSize);
    if (mdl == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_WAVERT, "No pages for %lu bytes", RequestedSize);
        return STATUS_UNSUCCESSFUL;
    }
    // Never more than the pages hold, and whole frames: the engine moves
    // frames, and a frame split at the buffer's end could be moved by neither half.
    ULONG size = MmGetMdlByteCount(mdl) < RequestedSize ? MmGetMdlByteCount(mdl) : RequestedSize;
    size -= m_BlockAlign != 0 ? size % m_BlockAlign : 0;
    PVOID address = size != 0 ? m_PortStream->MapAllocatedPages(mdl, MmCached) : NULL;
    if (address == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_WAVERT, "Buffer of %lu bytes (%lu asked) not mapped", size, RequestedSize);
        m_PortStream->FreePagesFromMdl(mdl);
        return STATUS_UNSUCCESSFUL;
    }
    // Published last: the engine reads the size and the notification count
    // only after it has seen the address.
    WriteULongNoFence(&m_BufferSize, size);
    WritePointerRelease(reinterpret_cast<PVOID volatile*>(&m_BufferAddress), address);
    *AudioBufferMdl = mdl;
    *ActualSize = size;
    *OffsetFromFirstPage = 0;
    *CacheType = MmCached;
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_WAVERT, "%s buffer %p of %lu bytes (%lu asked)",
                DirectionName(m_Capture), address, size, RequestedSize);
    return STATUS_SUCCESS;
}

STDMETHODIMP_(VOID) CMiniportWaveRTStream::FreeAudioBuffer(PMDL AudioBufferMdl, ULONG BufferSize) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(BufferSize);
    if (AudioBufferMdl == NULL) return;
    if (m_BufferAddress != NULL) {
        m_PortStream->UnmapAllocatedPages(m_BufferAddress, AudioBufferMdl);
        WritePointerRelease(reinterpret_cast<PVOID volatile*>(&m_BufferAddress), NULL);
        WriteULongNoFence(&m_BufferSize, 0);
    }
    m_PortStream->FreePagesFromMdl(AudioBufferMdl);
}

STDMETHODIMP_(NTSTATUS) CMiniportWaveRTStream::AllocateBufferWithNotification(ULONG NotificationCount,
                                                                              ULONG RequestedSize, PMDL* AudioBufferMdl,
                                                                              ULONG* ActualSize,
                                                                              ULONG* OffsetFromFirstPage,
                                                                              MEMORY_CACHING_TYPE* CacheType) {
    PAGED_CODE();
    WriteULongNoFence(&m_NotificationCount, NotificationCount);
    return AllocateAudioBuffer(RequestedSize, AudioBufferMdl, ActualSize, OffsetFromFirstPage, CacheType);
}

STDMETHODIMP_(VOID) CMiniportWaveRTStream::FreeBufferWithNotification(PMDL AudioBufferMdl, ULONG BufferSize) {
    PAGED_CODE();
    FreeAudioBuffer(AudioBufferMdl, BufferSize);
}

STDMETHODIMP_(VOID) CMiniportWaveRTStream::GetHWLatency(KSRTAUDIO_HWLATENCY* HwLatency) {
    PAGED_CODE();
    if (HwLatency == NULL) return;
    HwLatency->FifoSize = 32;
    HwLatency->ChipsetDelay = 0;
    HwLatency->CodecDelay = 4;
}

STDMETHODIMP_(NTSTATUS) CMiniportWaveRTStream::GetPositionRegister(KSRTAUDIO_HWREGISTER* Register) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Register);
    return STATUS_NOT_IMPLEMENTED;
}

STDMETHODIMP_(NTSTATUS) CMiniportWaveRTStream::GetClockRegister(KSRTAUDIO_HWREGISTER* Register) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Register);
    return STATUS_NOT_IMPLEMENTED;
}

// The entry is made first, outside the list's lock; a refusal frees it again.
STDMETHODIMP_(NTSTATUS) CMiniportWaveRTStream::RegisterNotificationEvent(PKEVENT NotificationEvent) {
    PAGED_CODE();
    if (NotificationEvent == NULL) return STATUS_INVALID_PARAMETER;
    auto* entry = static_cast<NotificationEventEntry*>(
        ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(NotificationEventEntry), WAVERT_STREAM_POOL_TAG));
    if (entry == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    entry->Event = NotificationEvent;
    KIRQL irql;
    KeAcquireSpinLock(&m_NotificationLock, &irql);
    const BOOLEAN known = FindEntry(NotificationEvent) != NULL;
    if (!known) InsertTailList(&m_NotificationEvents, &entry->Link);
    KeReleaseSpinLock(&m_NotificationLock, irql);
    if (!known) return STATUS_SUCCESS;
    ExFreePoolWithTag(entry, WAVERT_STREAM_POOL_TAG);
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_WAVERT, "Event %p is registered already", NotificationEvent);
    return STATUS_UNSUCCESSFUL;
}

STDMETHODIMP_(NTSTATUS) CMiniportWaveRTStream::UnregisterNotificationEvent(PKEVENT NotificationEvent) {
    PAGED_CODE();
    KIRQL irql;
    KeAcquireSpinLock(&m_NotificationLock, &irql);
    NotificationEventEntry* entry = FindEntry(NotificationEvent);
    if (entry != NULL) RemoveEntryList(&entry->Link);
    KeReleaseSpinLock(&m_NotificationLock, irql);
    if (entry == NULL) return STATUS_NOT_FOUND;
    ExFreePoolWithTag(entry, WAVERT_STREAM_POOL_TAG);
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CMiniportWaveRTStream::SetContentId(ULONG ContentId, PCDRMRIGHTS DrmRights) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(ContentId);
    UNREFERENCED_PARAMETER(DrmRights);
    return STATUS_SUCCESS;
}

VOID CMiniportWaveRTStream::ResetPosition() {
    PAGED_CODE();
    m_Position.Rewind();
}

#pragma code_seg()

STDMETHODIMP_(NTSTATUS) CMiniportWaveRTStream::GetPosition(PKSAUDIO_POSITION Position) {
    if (Position == NULL) return STATUS_INVALID_PARAMETER;
    const ULONG size = GetBufferSize();
    const ULONG position = m_Position.GetPosition();
    const ULONG last = (position != 0 ? position : size) - 1;
    Position->PlayOffset = last;
    Position->WriteOffset = last >= size ? (ULONGLONG)(last - size) : (ULONGLONG)last;
    return STATUS_SUCCESS;
}

NotificationEventEntry* CMiniportWaveRTStream::FindEntry(PKEVENT NotificationEvent) {
    for (PLIST_ENTRY link = m_NotificationEvents.Flink; link != &m_NotificationEvents; link = link->Flink) {
        NotificationEventEntry* entry = CONTAINING_RECORD(link, NotificationEventEntry, Link);
        if (entry->Event == NotificationEvent) return entry;
    }
    return NULL;
}

BOOLEAN CMiniportWaveRTStream::IsNotificationDue(ULONG Old, ULONG New) const {
    const BOOLEAN first = ReadBooleanNoFence(&m_FirstAdvance);
    const BOOLEAN passedEnd = (New != 0 && New < Old) || (Old == 0 && !first);
    const ULONG count = ReadULongNoFence(&m_NotificationCount);
    if (count == 1) return passedEnd;
    if (count != 2) return FALSE;
    const ULONG half = GetBufferSize() / 2;
    return (Old <= half && New > half) || passedEnd;
}

VOID CMiniportWaveRTStream::AdvancePosition(BOOLEAN Capture, ULONG Bytes) {
    UNREFERENCED_PARAMETER(Capture);
    if (Bytes == 0 || BufferAddress() == NULL) return;
    m_Position.Advance(Bytes);
    const BOOLEAN due = IsNotificationDue(m_Position.GetPreviousPosition(), m_Position.GetPosition());
    WriteBooleanNoFence(&m_FirstAdvance, FALSE);
    if (due) SignalNotificationEvents();
}

VOID CMiniportWaveRTStream::SignalNotificationEvents() {
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&m_NotificationLock, &lock);
    for (PLIST_ENTRY link = m_NotificationEvents.Flink; link != &m_NotificationEvents; link = link->Flink) {
        NotificationEventEntry* entry = CONTAINING_RECORD(link, NotificationEventEntry, Link);
        if (entry->Event == NULL) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_WAVERT, "Notification entry %p without an event", entry);
            continue;
        }
        KeSetEvent(entry->Event, IO_SOUND_INCREMENT, FALSE);
    }
    KeReleaseInStackQueuedSpinLock(&lock);
}

// The next Bytes of the buffer from the position, as the cyclic buffer
// repeats: a buffer smaller than what the engine moves at once is passed
// over again, so no region reaches past its end.
VOID CMiniportWaveRTStream::QueueBufferRegion(ULONG Bytes) {
    PUCHAR address = BufferAddress();
    const ULONG size = GetBufferSize();
    if (address == NULL || size == 0 || Bytes == 0) return;
    ULONG position = m_Position.GetPosition();
    if (position >= size) position = 0;
    ULONG remaining = Bytes;
    while (remaining != 0) {
        const ULONG length = remaining < size - position ? remaining : size - position;
        QueueRegion(address + position, length);
        remaining -= length;
        position = 0;
    }
}

VOID CMiniportWaveRTStream::QueueRegion(PUCHAR Data, ULONG Length) {
    IAdapterCommon* adapter = m_Miniport->GetAdapter();
    if (m_Capture) {
        adapter->QueueCaptureRegion(Data, Length);
    } else {
        adapter->QueueRenderRegion(Data, Length);
    }
}
