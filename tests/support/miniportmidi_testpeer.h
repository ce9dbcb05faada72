// Read access to CMiniportMidi's rings, slots and pipe contexts for tests,
// kept out of the driver's header.
#pragma once

#include "midi/miniportmidi.h"
#include "midi/miniportmidistream.h"

// A view that does not own the miniport, which must outlive it. Rings, running flags and stream
// slots are read under the miniport's own spin locks; the other reads take none and are momentary.
class CMiniportMidiTestPeer {
public:
    explicit CMiniportMidiTestPeer(CMiniportMidi* Miniport) : m_Miniport(Miniport) {}

    ULONG RenderPacketsQueued() const {
        KIRQL irql;
        KeAcquireSpinLock(&m_Miniport->m_RenderRingLock, &irql);
        // Adding the ring size first keeps the unsigned difference from going below zero: in a
        // ring of 64, write index 2 and read index 60 give (2 + 64 - 60) % 64 = 6. Equal indexes
        // count as empty.
        ULONG count = (m_Miniport->m_RenderWriteIndex + MIDI_RENDER_RING_PACKETS - m_Miniport->m_RenderReadIndex) %
                      MIDI_RENDER_RING_PACKETS;
        KeReleaseSpinLock(&m_Miniport->m_RenderRingLock, irql);
        return count;
    }
    ULONG CableState(BOOLEAN Capture, ULONG Cable) const {
        // Cable is not checked and must be a valid index of the array.
        return (Capture ? m_Miniport->m_CaptureCables : m_Miniport->m_RenderCables)[Cable].State;
    }
    MidiPipeContext* Context(BOOLEAN Capture) const {
        return Capture ? &m_Miniport->m_CaptureContext : &m_Miniport->m_RenderContext;
    }
    BOOLEAN Running(BOOLEAN Capture) const {
        MidiPipeContext* context = Context(Capture);
        KIRQL irql;
        KeAcquireSpinLock(&context->Lock, &irql);
        BOOLEAN running = context->Running != 0;
        KeReleaseSpinLock(&context->Lock, irql);
        return running;
    }
    // Only looks at the event: it neither waits for it nor resets it.
    BOOLEAN Idle(BOOLEAN Capture) const { return KeReadStateEvent(&Context(Capture)->IdleEvent) != 0; }
    BOOLEAN Open(BOOLEAN Capture) const { return Context(Capture)->Buffer != NULL; }
    const PCFILTER_DESCRIPTOR* Descriptor() const { return &m_Miniport->m_FilterDescriptor; }
    // Capture packets the streams' rings dropped for want of a Read.
    ULONG DroppedCapturePackets() const {
        ULONG dropped = 0;
        KIRQL irql;
        // Held across the loop so that no slot's stream changes under the call. A stream that has
        // left its slot no longer adds to the sum.
        KeAcquireSpinLock(&m_Miniport->m_CaptureCableLock, &irql);
        for (const MidiCableSlot& slot : m_Miniport->m_CaptureCables)
            if (slot.Stream != NULL) dropped += slot.Stream->GetDroppedPackets();
        KeReleaseSpinLock(&m_Miniport->m_CaptureCableLock, irql);
        return dropped;
    }

private:
    CMiniportMidi* m_Miniport;
};

inline CMiniportMidiTestPeer MidiPeer(CMiniportMidi* Miniport) { return CMiniportMidiTestPeer(Miniport); }
