// MIDI bytes to USB-MIDI event packets and back. The encoder keeps its state
// between calls (running status, a system exclusive message in progress, a
// real-time byte or a packet that the sink refused), so a byte stream may be
// cut anywhere.
#pragma once

#include <wdm.h>

// The packetizer state, 8 bytes in this order.
struct MidiPacketizerState {
    UCHAR PendingRealTime;  // a real-time byte waiting to be queued, 0 for none
    UCHAR Status;           // running status, 0xF0 inside a system exclusive message, 0 for none
    USHORT Count;           // MIDI bytes held in Packet, 0 to 3 (3: complete, waiting)
    UCHAR Packet[4];        // code index number, MIDI bytes 1 to 3
};
static_assert(sizeof(MidiPacketizerState) == 8, "the packetizer state is 8 bytes");

// MIDI bytes a packet carries, by code index number.
extern const UCHAR MidiCodeIndexLength[16];

// Takes one packet; FALSE when it has no room (the packet stays with the encoder).
typedef BOOLEAN (*MidiPacketSink)(_In_ PVOID Context, _In_ UCHAR CodeIndex, _In_ UCHAR Byte1, _In_ UCHAR Byte2,
                                  _In_ UCHAR Byte3);

// Queues what State holds, then encodes Bytes; answers the bytes consumed,
// fewer than Length when the sink refused a packet. Any byte sequence is
// accepted: stray data bytes and undefined status bytes are dropped, an
// unfinished message is dropped by the next status byte, and a system
// exclusive message is closed with an 0xF7 by any status byte but a real-time one.
_IRQL_requires_max_(DISPATCH_LEVEL) ULONG
    EncodeMidiBytes(_Inout_ MidiPacketizerState* State, _In_reads_(Length) const UCHAR* Bytes, _In_ ULONG Length,
                    _In_ MidiPacketSink Sink, _In_opt_ PVOID SinkContext);

// TRUE when State holds a packet or real-time byte not yet queued.
inline BOOLEAN MidiPacketizerHolds(_In_ const MidiPacketizerState* State) {
    return State->PendingRealTime != 0 || State->Count >= 3;
}

// Copies the MIDI bytes of whole packets (cable nibble ignored) while at
// least 3 bytes of Buffer are free; answers the bytes written and the
// packets used in PacketsUsed.
_IRQL_requires_max_(DISPATCH_LEVEL) ULONG
    DecodeMidiPackets(_In_reads_(PacketCount * 4) const UCHAR* Packets, _In_ ULONG PacketCount,
                      _Out_writes_to_(Length, return ) PUCHAR Buffer, _In_ ULONG Length, _Out_ PULONG PacketsUsed);
