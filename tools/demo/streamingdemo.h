#pragma once

namespace simkm::usb {
class Bus;
}

namespace demo {

// Streams full duplex through a SuperSpeed unit in loopback at 48000 and
// 192000 Hz: a known signal played through the engine's WaveRT render path
// comes back through its capture path. Prints the frames moved and verified
// and the round-trip delay measured; true when every frame came back intact
// at the pipeline's delay.
bool RunStreamingDemo(simkm::usb::Bus& bus);

}  // namespace demo
