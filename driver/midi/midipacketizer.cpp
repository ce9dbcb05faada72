// The USB MIDI 1.0 code index classification, applied byte by byte.
#include "midi/midipacketizer.h"

#include "trace.h"

// Turns a MIDI byte stream into four-byte USB MIDI packets, and such packets back into bytes.
// Encoding works on a state the caller keeps between calls, so a message may be split over several
// of them: its bytes gather in the state's packet, a Count of 3 marks that packet ready, and the
// loop hands it to the sink before reading on. A packet the sink refuses stays in the state for
// the next call. Decoding keeps no state and takes each packet's byte count from this table.
const UCHAR MidiCodeIndexLength[16] = {0, 0, 2, 3, 3, 1, 2, 3, 3, 3, 3, 3, 2, 2, 3, 1};

namespace {

const UCHAR SysExStart = 0xF0;
const UCHAR SysExEnd = 0xF7;
const UCHAR FirstRealTime = 0xF8;
const UCHAR CodeIndexSysEx = 0x4;
const UCHAR CodeIndexSysExEnds = 0x4;  // + bytes of the last packet: 5, 6 or 7
const UCHAR CodeIndexCommonTwo = 0x2;
const UCHAR CodeIndexCommonThree = 0x3;
const UCHAR CodeIndexSingleByte = 0x5;
const UCHAR CodeIndexRealTime = 0xF;

VOID ClearMessage(MidiPacketizerState* State) {
    State->Status = 0;
    State->Count = 0;
    RtlZeroMemory(State->Packet, sizeof(State->Packet));
}

// Status is kept, so that running status or an open system exclusive message goes on in the next
// packet. The zeroed bytes pad a short one.
VOID ClearPacket(MidiPacketizerState* State) {
    State->Count = 0;
    RtlZeroMemory(State->Packet, sizeof(State->Packet));
}

BOOLEAN IsChannelStatus(UCHAR Status) { return Status >= 0x80 && Status < 0xF0; }

// Inside a system exclusive message. Answers FALSE when Byte must be read
// again (a status byte that ended the message).
BOOLEAN AddSysExByte(MidiPacketizerState* State, UCHAR Byte) {
    BOOLEAN consumed = TRUE;
    if (Byte >= 0x80 && Byte != SysExEnd) {
        consumed = FALSE;
        // The end byte is supplied here; the caller then steps back and reads the status byte
        // again, after this packet has gone out.
        Byte = SysExEnd;
        TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_MIDI, "System exclusive message closed by a status byte");
    }
    State->Packet[1 + State->Count] = Byte;
    State->Count++;
    if (Byte == SysExEnd) {
        // Count is still the number of bytes here: F0 F7 makes 2, so code index 6. Only then does
        // it become the ready mark.
        State->Packet[0] = (UCHAR)(CodeIndexSysExEnds + State->Count);
        State->Count = 3;
        State->Status = 0;
    } else if (State->Count == 3) {
        State->Packet[0] = CodeIndexSysEx;
    }
    return consumed;
}

VOID StartMessage(MidiPacketizerState* State, UCHAR Status) {
    if (State->Count != 0)
        TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_MIDI, "Unfinished message %02X dropped", State->Status);
    State->Status = Status;
    RtlZeroMemory(State->Packet, sizeof(State->Packet));
    // Already the code index of a channel message (0x90 gives 9); CompleteByStatus or AddSysExByte
    // replaces it for system messages.
    State->Packet[0] = (UCHAR)(Status >> 4);
    State->Packet[1] = Status;
    State->Count = 1;
}

VOID AddDataByte(MidiPacketizerState* State, UCHAR Byte) {
    if (State->Count == 1 || State->Count == 2) {
        State->Packet[1 + State->Count] = Byte;
        State->Count++;
    } else if (State->Count == 0 && IsChannelStatus(State->Status)) {
        // Running status: after 90 3C 40 has been sent, a lone 41 starts 09 90 41 and waits for
        // one more byte.
        State->Packet[0] = (UCHAR)(State->Status >> 4);
        State->Packet[1] = State->Status;
        State->Packet[2] = Byte;
        State->Packet[3] = 0;
        State->Count = 2;
    } else {
        TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_MIDI, "Data byte %02X without a status dropped", Byte);
        ClearMessage(State);
    }
}

// A message complete by its status is marked with Count 3 (and its code index).
VOID CompleteByStatus(MidiPacketizerState* State) {
    const UCHAR status = State->Status;
    if (status >= 0xC0 && status < 0xE0) {
        // C0 05 is ready with two bytes; its last packet byte stays zero.
        if (State->Count == 2) State->Count = 3;
    } else if (status == 0xF1 || status == 0xF3) {
        if (State->Count == 2) {
            State->Packet[0] = CodeIndexCommonTwo;
            State->Count = 3;
        }
    } else if (status == 0xF2) {
        if (State->Count == 3) State->Packet[0] = CodeIndexCommonThree;
    } else if (status == 0xF6) {
        if (State->Count == 1) {
            State->Packet[0] = CodeIndexSingleByte;
            State->Count = 3;
        }
    } else if (status == 0xF4 || status == 0xF5 || status == SysExEnd) {
        TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_MIDI, "Status byte %02X dropped", status);
        ClearMessage(State);
    }
    // 0x80-0xBF and 0xE0-0xEF complete at 3 bytes with the code index set at their start.
}

}  // namespace

_Use_decl_annotations_ ULONG EncodeMidiBytes(MidiPacketizerState* State, const UCHAR* Bytes, ULONG Length,
                                             MidiPacketSink Sink, PVOID SinkContext) {
    ULONG consumed = 0;
    for (;;) {
        // Both pending packets go out before the length check, so the last byte's packet leaves in
        // the same call and a call with Length 0 retries a refused one. Bytes held in the state
        // count as consumed and must not be passed again.
        if (State->PendingRealTime != 0) {
            if (!Sink(SinkContext, CodeIndexRealTime, State->PendingRealTime, 0, 0)) return consumed;
            State->PendingRealTime = 0;
        }
        if (State->Count >= 3) {
            if (!Sink(SinkContext, State->Packet[0], State->Packet[1], State->Packet[2], State->Packet[3]))
                return consumed;
            ClearPacket(State);
        }
        if (consumed == Length) return consumed;
        const UCHAR byte = Bytes[consumed++];
        if (byte >= FirstRealTime) {
            State->PendingRealTime = byte;  // queued ahead of the message in progress
        } else if (State->Status == SysExStart) {
            if (!AddSysExByte(State, byte)) consumed--;
        } else if (byte >= 0x80) {
            StartMessage(State, byte);
            CompleteByStatus(State);
        } else {
            AddDataByte(State, byte);
            CompleteByStatus(State);
        }
    }
}

_Use_decl_annotations_ ULONG DecodeMidiPackets(const UCHAR* Packets, ULONG PacketCount, PUCHAR Buffer, ULONG Length,
                                               PULONG PacketsUsed) {
    ULONG written = 0;
    ULONG used = 0;
    // Stops while fewer than three bytes are free, even if the next packet needs only one, so no
    // message is cut and the subtraction cannot wrap.
    while (used < PacketCount && Length - written >= 3) {
        const UCHAR* packet = Packets + used * 4;
        // The upper four bits of the first byte are ignored. A packet of length 0 writes nothing
        // but still counts as used.
        const ULONG count = MidiCodeIndexLength[packet[0] & 0x0F];
        for (ULONG i = 0; i < count; i++) Buffer[written + i] = packet[1 + i];
        written += count;
        used++;
    }
    *PacketsUsed = used;
    return written;
}
