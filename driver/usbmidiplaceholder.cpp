// Until the USB-MIDI transport recognises MIDIStreaming interfaces, no
// function is taken for a MIDI function.
#include "trace.h"
#include "usbaudiodevice.h"

NTSTATUS CUsbAudioDevice::ParseMidiStreamingInterface() {
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_MIDI, "MIDIStreaming interfaces are not recognised");
    return STATUS_NOT_SUPPORTED;
}
