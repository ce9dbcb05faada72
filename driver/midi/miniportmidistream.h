// CMiniportMidiStream: one open MIDI pin, the bytes an application sends to
// one cable of the device (render) or receives from it (capture). A capture
// stream owns a ring of event packets that the miniport fills from the bulk
// IN transfers and Read turns back into bytes; a render stream encodes the
// bytes of Write into event packets in the miniport's render ring.
#pragma once

#include <portcls.h>
#include <stdunk.h>

#include "midi/midipacketizer.h"

class CMiniportMidi;

#define MIDI_CAPTURE_RING_PACKETS 1024

class CMiniportMidiStream : public IMiniportMidiStream, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    explicit CMiniportMidiStream(_In_opt_ PUNKNOWN OuterUnknown);
    ~CMiniportMidiStream() override;

    _IRQL_requires_(PASSIVE_LEVEL) NTSTATUS Init(_In_ CMiniportMidi* Miniport, _In_ UCHAR Cable, _In_ BOOLEAN Capture);

    // IMiniportMidiStream. The port never runs Read, Write or SetState of one
    // stream at once.
    STDMETHODIMP_(NTSTATUS) SetFormat(_In_ PKSDATAFORMAT DataFormat) override;
    STDMETHODIMP_(NTSTATUS) SetState(_In_ KSSTATE State) override;
    STDMETHODIMP_(NTSTATUS) Read(_Out_writes_bytes_to_(BufferLength, *BytesRead) PVOID BufferAddress,
                                 _In_ ULONG BufferLength, _Out_opt_ PULONG BytesRead) override;
    STDMETHODIMP_(NTSTATUS) Write(_In_reads_bytes_(BytesToWrite) PVOID BufferAddress, _In_ ULONG BytesToWrite,
                                  _Out_opt_ PULONG BytesWritten) override;

    // From the miniport's capture routing, under its capture slot lock.
    _IRQL_requires_(DISPATCH_LEVEL) VOID
        StorePacket(_In_ UCHAR CodeIndex, _In_ UCHAR Byte1, _In_ UCHAR Byte2, _In_ UCHAR Byte3);
    // From the miniport when render ring space freed, under its render slot lock.
    _IRQL_requires_(DISPATCH_LEVEL) VOID QueueHeldPackets();

    UCHAR GetCable() const { return m_Cable; }
    BOOLEAN IsCapture() const { return m_Capture != 0; }
    KSSTATE GetState() const { return m_State; }
    ULONG GetDroppedPackets() const { return ReadULongNoFence(&m_DroppedPackets); }

private:
    friend class CMiniportMidiStreamTestPeer;

    ULONG EncodePackets(_In_reads_(Length) const UCHAR* Bytes, _In_ ULONG Length);
    static BOOLEAN QueuePacket(PVOID Context, UCHAR CodeIndex, UCHAR Byte1, UCHAR Byte2, UCHAR Byte3);
    NTSTATUS Transition(KSSTATE From, KSSTATE To);
    NTSTATUS Detach();

    CMiniportMidi* m_Miniport;
    UCHAR m_Cable;
    ULONG m_Capture;
    KSSTATE m_State;
    PUCHAR m_Packets;  // MIDI_CAPTURE_RING_PACKETS packets, "MSUA"
    ULONG m_ReadIndex;
    ULONG m_WriteIndex;
    // Guards the capture ring and, for a render stream, the packetizer state
    // that the render ring's drain may queue from.
    KSPIN_LOCK m_Lock;
    MidiPacketizerState m_Packetizer;
    ULONG m_DroppedPackets;  // capture packets lost to overflow, for the trace
};
