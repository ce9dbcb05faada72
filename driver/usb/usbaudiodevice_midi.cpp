// The USB side of the MIDI function: recognising the MIDIStreaming interface
// while the device is initialised.
#include "usb/audioclassdefs.h"
#include "trace.h"
#include "usb/usbaudiodevice.h"

namespace {

const UCHAR MS_HEADER = 0x01;
const UCHAR MIDI_IN_JACK = 0x02;
const UCHAR MIDI_OUT_JACK = 0x03;
const UCHAR MS_GENERAL = 0x01;
const UCHAR JACK_EMBEDDED = 0x01;
const USHORT BCD_MSC_10 = 0x0100;
const ULONG MaximumJacks = 16;
const ULONG MsHeaderLength = 7;
const ULONG JackTypeLength = 4;

}  // namespace

NTSTATUS CUsbAudioDevice::ParseMidiStreamingInterface() {
    PAGED_CODE();
    PUSB_INTERFACE_DESCRIPTOR midi = USBD_ParseConfigurationDescriptorEx(
        m_ConfigurationDescriptor, m_ConfigurationDescriptor, -1, 0, AUDIO_INTERFACE_CLASS, AUDIO_SUBCLASS_MIDISTREAMING, 0);
    if (midi == NULL) return STATUS_NOT_SUPPORTED;

    m_MidiInterface = NULL;
    m_MidiInEndpoint = NULL;
    m_MidiOutEndpoint = NULL;
    m_MidiInJackCount = 0;
    m_MidiOutJackCount = 0;

    NTSTATUS status = ParseMidiStreamingBlock(midi);
    if (!NT_SUCCESS(status)) {
        // A refused function keeps nothing of the MIDI interface.
        m_MidiInEndpoint = NULL;
        m_MidiOutEndpoint = NULL;
        m_MidiInJackCount = 0;
        m_MidiOutJackCount = 0;
        return status;
    }
    m_MidiInterface = midi;
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_MIDI, "MIDI interface %u: %lu render and %lu capture cables",
                midi->bInterfaceNumber, m_MidiInJackCount, m_MidiOutJackCount);
    return STATUS_SUCCESS;
}

// The class-specific block after the interface, its jacks, and the endpoints after it.
// The descriptor chain of the configuration has been checked already, so every
// descriptor lies whole inside it.
NTSTATUS CUsbAudioDevice::ParseMidiStreamingBlock(PUSB_INTERFACE_DESCRIPTOR Midi) {
    if (Midi->bNumEndpoints < 2) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_MIDI, "MIDIStreaming interface with %u endpoints", Midi->bNumEndpoints);
        return STATUS_NOT_SUPPORTED;
    }
    const PUCHAR end = ConfigurationEnd();
    const PUCHAR header = reinterpret_cast<PUCHAR>(Midi) + Midi->bLength;
    if (header >= end || header[0] < MsHeaderLength || header[1] != CS_INTERFACE || header[2] != MS_HEADER ||
        ReadDescriptorUshort(header + 3) != BCD_MSC_10) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_MIDI, "No MIDIStreaming 1.0 header after the interface");
        return STATUS_NOT_SUPPORTED;
    }
    const ULONG total = ReadDescriptorUshort(header + 5);
    if (total < header[0] || total > (ULONG)(end - header)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_MIDI, "MIDIStreaming block of %lu bytes, %lu left", total,
                    (ULONG)(end - header));
        return STATUS_NOT_SUPPORTED;
    }
    const PUCHAR blockEnd = header + total;

    NTSTATUS status = CountMidiJacks(header + header[0], blockEnd);
    if (!NT_SUCCESS(status)) return status;
    status = FindMidiEndpoints(header, blockEnd);
    if (!NT_SUCCESS(status)) return status;

    if (m_MidiInEndpoint == NULL || m_MidiOutEndpoint == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_MIDI, "MIDIStreaming interface without both bulk endpoints");
        return STATUS_NOT_SUPPORTED;
    }
    if (m_MidiInJackCount > MaximumJacks || m_MidiOutJackCount > MaximumJacks) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_MIDI, "%lu embedded IN and %lu embedded OUT jacks", m_MidiInJackCount,
                    m_MidiOutJackCount);
        return STATUS_NOT_SUPPORTED;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CUsbAudioDevice::CountMidiJacks(PUCHAR Start, PUCHAR BlockEnd) {
    for (PUCHAR p = Start; p < BlockEnd; p += p[0]) {
        if (p[1] != CS_INTERFACE) continue;
        if (p[0] < JackTypeLength || (p[2] != MIDI_IN_JACK && p[2] != MIDI_OUT_JACK)) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_MIDI, "MIDIStreaming descriptor subtype %u of %u bytes", p[2], p[0]);
            return STATUS_NOT_SUPPORTED;
        }
        if (p[3] != JACK_EMBEDDED) continue;
        if (p[2] == MIDI_IN_JACK) {
            m_MidiInJackCount++;
        } else {
            m_MidiOutJackCount++;
        }
    }
    return STATUS_SUCCESS;
}

// The walk follows the descriptor chain from the header: the block's end,
// taken from the device, need not fall on a descriptor boundary.
NTSTATUS CUsbAudioDevice::FindMidiEndpoints(PUCHAR Header, PUCHAR BlockEnd) {
    const PUCHAR end = ConfigurationEnd();
    for (PUCHAR p = Header; p < end; p += p[0]) {
        if (p < BlockEnd || p[1] != USB_ENDPOINT_DESCRIPTOR_TYPE) continue;
        if (p[0] < sizeof(USB_ENDPOINT_DESCRIPTOR)) return STATUS_NOT_SUPPORTED;
        PUCHAR next = p + p[0];
        if (next < end && next[1] == USB_SUPERSPEED_ENDPOINT_COMPANION_DESCRIPTOR_TYPE) next += next[0];
        if (next >= end || next[0] < 3 || next[1] != CS_ENDPOINT || next[2] != MS_GENERAL) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_MIDI, "Endpoint %02X without its MS_GENERAL descriptor", p[2]);
            return STATUS_NOT_SUPPORTED;
        }
        PUSB_ENDPOINT_DESCRIPTOR endpoint = reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(p);
        if (USB_ENDPOINT_DIRECTION_IN(endpoint->bEndpointAddress)) {
            m_MidiInEndpoint = endpoint;
        } else {
            m_MidiOutEndpoint = endpoint;
        }
    }
    return STATUS_SUCCESS;
}
