// One MIDI pin: its state changes drive the miniport's cable states, Read
// takes bytes from the capture ring, Write encodes bytes into the render ring.
#include "midi/miniportmidistream.h"

#include "adaptercommon.h"
#include "midi/miniportmidi.h"
#include "trace.h"

// The members start at values the destructor can handle: with m_Miniport and m_Packets NULL and
// the state at STOP, destroying a stream that never reached Init requests no state change,
// detaches from nothing and frees nothing.
_Use_decl_annotations_ CMiniportMidiStream::CMiniportMidiStream(PUNKNOWN OuterUnknown)
    : CUnknown(OuterUnknown),
      m_Miniport(NULL),
      m_Cable(0),
      m_Capture(0),
      m_State(KSSTATE_STOP),
      m_Packets(NULL),
      m_ReadIndex(0),
      m_WriteIndex(0),
      m_DroppedPackets(0) {
    KeInitializeSpinLock(&m_Lock);
    RtlZeroMemory(&m_Packetizer, sizeof(m_Packetizer));
}

// Steps down to STOP, leaves the cable slot (under the miniport's slot lock,
// so routing never writes into a ring that is going), then frees the ring.
CMiniportMidiStream::~CMiniportMidiStream() {
    // Transition accepts only neighbouring states, so a running stream has to pass through each
    // one in this order. From RUN (3) all three steps are requested; from ACQUIRE (1) the test
    // below skips the first two and only STOP is requested.
    static const KSSTATE StepsDown[] = {KSSTATE_PAUSE, KSSTATE_ACQUIRE, KSSTATE_STOP};
    for (KSSTATE next : StepsDown) {
        if (m_State > next) SetState(next);
    }
    if (m_Miniport != NULL) Detach();
    if (m_Packets != NULL) ExFreePoolWithTag(m_Packets, MSUA_POOL_TAG);
}

// The cable number alone does not tell the direction, so m_Capture picks the call, and the stream
// passes itself along with the cable.
NTSTATUS CMiniportMidiStream::Detach() {
    return m_Capture ? m_Miniport->DetachCaptureStream(m_Cable, this) : m_Miniport->DetachRenderStream(m_Cable, this);
}

_Use_decl_annotations_ STDMETHODIMP_(NTSTATUS) CMiniportMidiStream::NonDelegatingQueryInterface(REFIID InterfaceId,
                                                                                                PVOID* Interface) {
    if (Interface == NULL) return STATUS_INVALID_PARAMETER;
    // Both ids are answered with the same IMiniportMidiStream pointer, so a caller comparing
    // identities sees one address. The reference added here belongs to the caller, who has to
    // release it.
    if (IsEqualGUIDAligned(InterfaceId, IID_IUnknown) || IsEqualGUIDAligned(InterfaceId, IID_IMiniportMidiStream)) {
        *Interface = PVOID(PMINIPORTMIDISTREAM(this));
        PUNKNOWN(*Interface)->AddRef();
        return STATUS_SUCCESS;
    }
    *Interface = NULL;
    return STATUS_INVALID_PARAMETER;
}

#pragma code_seg("PAGE")
// Call once, before any state change. m_Miniport is set before the allocation, so even after
// STATUS_INSUFFICIENT_RESOURCES the destructor still calls Detach.
_Use_decl_annotations_ NTSTATUS CMiniportMidiStream::Init(CMiniportMidi* Miniport, UCHAR Cable, BOOLEAN Capture) {
    PAGED_CODE();
    m_Miniport = Miniport;
    m_Cable = Cable;
    m_Capture = Capture ? 1 : 0;
    m_State = KSSTATE_STOP;
    m_ReadIndex = 0;
    m_WriteIndex = 0;
    // Nonpaged, because StorePacket and Read touch the ring at DISPATCH_LEVEL with the spin lock
    // held, where a page fault cannot be served. Both directions allocate it.
    m_Packets = static_cast<PUCHAR>(
        ExAllocatePoolWithTag(NonPagedPoolNx, MIDI_CAPTURE_RING_PACKETS * MIDI_PACKET_BYTES, MSUA_POOL_TAG));
    return m_Packets != NULL ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}
#pragma code_seg()

_Use_decl_annotations_ STDMETHODIMP_(NTSTATUS) CMiniportMidiStream::SetFormat(PKSDATAFORMAT DataFormat) {
    UNREFERENCED_PARAMETER(DataFormat);
    return STATUS_SUCCESS;
}

#pragma code_seg("PAGE")
// Turns one step between neighbouring states into the matching cable call and returns that call's
// status. A request that skips a state, such as RUN to STOP, or repeats the current one fails with
// STATUS_INVALID_PARAMETER and calls nothing.
NTSTATUS CMiniportMidiStream::Transition(KSSTATE From, KSSTATE To) {
    PAGED_CODE();
    CMiniportMidi* miniport = m_Miniport;
    const ULONG cable = m_Cable;
    if (From == KSSTATE_STOP && To == KSSTATE_ACQUIRE)
        return m_Capture ? miniport->AcquireCaptureCable(cable) : miniport->AcquireRenderCable(cable);
    if (From == KSSTATE_PAUSE && To == KSSTATE_RUN) {
        KIRQL irql;
        KeAcquireSpinLock(&m_Lock, &irql);
        // Each run starts with an empty packetizer, so neither a half-received message nor a held
        // packet from before the pause leaks into the new byte stream.
        RtlZeroMemory(&m_Packetizer, sizeof(m_Packetizer));
        KeReleaseSpinLock(&m_Lock, irql);
        return m_Capture ? miniport->RunCaptureCable(cable) : miniport->RunRenderCable(cable);
    }
    if (From == KSSTATE_RUN && To == KSSTATE_PAUSE)
        return m_Capture ? miniport->PauseCaptureCable(cable) : miniport->PauseRenderCable(cable);
    if (From == KSSTATE_ACQUIRE && To == KSSTATE_STOP)
        return m_Capture ? miniport->StopCaptureCable(cable) : miniport->StopRenderCable(cable);
    // Nothing on the cable changes between these two states; data starts and stops at the border
    // of PAUSE and RUN.
    if ((From == KSSTATE_ACQUIRE && To == KSSTATE_PAUSE) || (From == KSSTATE_PAUSE && To == KSSTATE_ACQUIRE))
        return STATUS_SUCCESS;
    return STATUS_INVALID_PARAMETER;
}

_Use_decl_annotations_ STDMETHODIMP_(NTSTATUS) CMiniportMidiStream::SetState(KSSTATE State) {
    PAGED_CODE();
    NTSTATUS status = m_Miniport != NULL ? Transition(m_State, State) : STATUS_INVALID_DEVICE_STATE;
    if (NT_SUCCESS(status)) {
        // Traced before m_State is overwritten, so the message shows the old state. On failure
        // m_State keeps its value, and the next request is judged from there.
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_MIDI, "%s stream of cable %u: state %d to %d",
                    m_Capture ? "Capture" : "Render", m_Cable, (int)m_State, (int)State);
        m_State = State;
    } else {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_MIDI, "%s stream of cable %u: state %d to %d %!STATUS!",
                    m_Capture ? "Capture" : "Render", m_Cable, (int)m_State, (int)State, status);
    }
    return status;
}
#pragma code_seg()

// --- Capture ---

_Use_decl_annotations_ VOID CMiniportMidiStream::StorePacket(UCHAR CodeIndex, UCHAR Byte1, UCHAR Byte2, UCHAR Byte3) {
    // This form of the lock does not raise the IRQL, so the caller must already run at
    // DISPATCH_LEVEL.
    KeAcquireSpinLockAtDpcLevel(&m_Lock);
    PUCHAR packet = m_Packets + m_WriteIndex * MIDI_PACKET_BYTES;
    packet[0] = CodeIndex;
    packet[1] = Byte1;
    packet[2] = Byte2;
    packet[3] = Byte3;
    if (++m_WriteIndex == MIDI_CAPTURE_RING_PACKETS) m_WriteIndex = 0;
    // Equal indexes mean an empty ring, so a full one must not end up that way. With the read
    // index at 5 and the write index at 4, the packet goes into slot 4, the write index becomes 5,
    // and the read index moves to 6, giving up slot 5.
    if (m_WriteIndex == m_ReadIndex) {
        // The oldest packet goes: at most 1023 wait.
        if (++m_ReadIndex == MIDI_CAPTURE_RING_PACKETS) m_ReadIndex = 0;
        // Writers are serialized by m_Lock; the no-fence store pairs with GetDroppedPackets, which
        // reads the counter without the lock.
        WriteULongNoFence(&m_DroppedPackets, m_DroppedPackets + 1);
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_MIDI, "Capture ring of cable %u overflows: %lu packets dropped", m_Cable,
                    m_DroppedPackets);
    }
    KeReleaseSpinLockFromDpcLevel(&m_Lock);
}

// The ring is read in at most two contiguous runs: up to its end, then from its start.
_Use_decl_annotations_ STDMETHODIMP_(NTSTATUS) CMiniportMidiStream::Read(PVOID BufferAddress, ULONG BufferLength,
                                                                         PULONG BytesRead) {
    PUCHAR buffer = static_cast<PUCHAR>(BufferAddress);
    ULONG written = 0;
    KIRQL irql;
    KeAcquireSpinLock(&m_Lock, &irql);
    // One event packet can yield three MIDI bytes, so decoding stops while fewer fit. The packets
    // left over wait for the next Read; a buffer under 3 bytes gets none.
    while (m_ReadIndex != m_WriteIndex && buffer != NULL && BufferLength - written >= 3) {
        // With the read index at 1020 and the write index at 5, the first pass offers packets 1020
        // to 1023, the index wraps to 0, and the second pass offers 0 to 4.
        const ULONG end = m_WriteIndex > m_ReadIndex ? m_WriteIndex : MIDI_CAPTURE_RING_PACKETS;
        ULONG used = 0;
        written += DecodeMidiPackets(m_Packets + m_ReadIndex * MIDI_PACKET_BYTES, end - m_ReadIndex, buffer + written,
                                     BufferLength - written, &used);
        m_ReadIndex += used;
        if (m_ReadIndex == MIDI_CAPTURE_RING_PACKETS) m_ReadIndex = 0;
        // Without progress the loop condition would stay true and spin forever under the lock.
        if (used == 0) break;
    }
    KeReleaseSpinLock(&m_Lock, irql);
    if (BytesRead != NULL) *BytesRead = written;
    return STATUS_SUCCESS;
}

// --- Render ---

BOOLEAN CMiniportMidiStream::QueuePacket(PVOID Context, UCHAR CodeIndex, UCHAR Byte1, UCHAR Byte2, UCHAR Byte3) {
    // Static so that it fits the encoder's callback type; Context is the stream that EncodePackets
    // passed in.
    CMiniportMidiStream* stream = static_cast<CMiniportMidiStream*>(Context);
    return stream->m_Miniport->QueueRenderPacket(stream->m_Cable, CodeIndex, Byte1, Byte2, Byte3);
}

// The caller holds m_Lock, since both Write and QueueHeldPackets change m_Packetizer through here.
_Use_decl_annotations_ ULONG CMiniportMidiStream::EncodePackets(const UCHAR* Bytes, ULONG Length) {
    return EncodeMidiBytes(&m_Packetizer, Bytes, Length, QueuePacket, this);
}

// A packet the full ring refused stays in the packetizer and counts as
// written; the drain queues it as soon as ring space frees.
_Use_decl_annotations_ STDMETHODIMP_(NTSTATUS) CMiniportMidiStream::Write(PVOID BufferAddress, ULONG BytesToWrite,
                                                                          PULONG BytesWritten) {
    ULONG consumed = 0;
    if (m_Miniport != NULL && (BufferAddress != NULL || BytesToWrite == 0)) {
        KIRQL irql;
        KeAcquireSpinLock(&m_Lock, &irql);
        consumed = EncodePackets(static_cast<const UCHAR*>(BufferAddress), BytesToWrite);
        KeReleaseSpinLock(&m_Lock, irql);
        // The drain submits to USB: never under a spin lock.
        m_Miniport->KickRenderPipe();
    }
    if (BytesWritten != NULL) *BytesWritten = consumed;
    return STATUS_SUCCESS;
}

VOID CMiniportMidiStream::QueueHeldPackets() {
    KeAcquireSpinLockAtDpcLevel(&m_Lock);
    // No new bytes are passed: the call only gives the encoder a chance to queue the packet it
    // still holds.
    if (MidiPacketizerHolds(&m_Packetizer)) EncodePackets(NULL, 0);
    KeReleaseSpinLockFromDpcLevel(&m_Lock);
}
