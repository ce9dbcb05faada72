// MidiPipeContext: the state of one bulk pipe of the MIDIStreaming interface
// (the MIDI miniport embeds one per direction), and the USB-MIDI event packet.
#pragma once

#include <wdm.h>
#include <usbdi.h>

class CMiniportMidi;

// Pool tag "MSUA": the MIDI rings and the USB-MIDI transfer buffers.
#define MSUA_POOL_TAG 'AUSM'

// A USB-MIDI event packet: cable number (bits 7..4) and code index number
// (bits 3..0), then the three MIDI bytes.
#define MIDI_PACKET_BYTES 4
#define MIDI_CABLE_COUNT 16
#define MIDI_PACKET_CABLE(Header) ((UCHAR)((Header) >> 4))
#define MIDI_PACKET_CODE_INDEX(Header) ((UCHAR)((Header)&0x0F))

// One transfer buffer per context: at most one transfer in flight per
// direction. Lock guards Running, Buffer, the idle event's changes and
// Submitting: a submission is claimed (idle cleared) under Lock, so two
// starts never submit the one buffer twice, and a stop that clears Running
// under Lock is never followed by a new submission it does not wait for.
struct MidiPipeContext {
    CMiniportMidi* Owner;
    PUSBD_PIPE_INFORMATION Pipe;
    PUCHAR Buffer;        // BufferLength bytes, non-paged, "MSUA"; NULL while closed
    USHORT BufferLength;  // the endpoint's wMaxPacketSize
    ULONG IsIn;
    ULONG Running;
    KEVENT IdleEvent;  // notification: signalled while no transfer is in flight
    KSPIN_LOCK Lock;
    // Claimed submissions not yet handed to the USB stack, and the event
    // (notification) signalled while there are none: a stop aborts the pipe
    // only once every claimed transfer has really gone down.
    ULONG Submitting;
    KEVENT SubmittedEvent;
};
