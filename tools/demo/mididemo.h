#pragma once

namespace simkm::usb {
class Bus;
}

namespace demo {

// Sends a short MIDI sequence with a system exclusive message through the
// MIDI filter of a SuperSpeed and a HighSpeed unit in loopback, as Windows
// MIDI does (KS pins, stream writes and reads), and reads it back; prints
// what came back and the measured latency of a note-on. True when every
// unit gave every message of the sequence back exact.
bool RunMidiDemo(simkm::usb::Bus& bus);

}  // namespace demo
