#pragma once

namespace simkm::usb {
class Bus;
}

namespace demo {

// Builds the Audio Class model on units of each layout and speed and prints
// each one's entity graph, streaming interfaces and the formats it offers per
// rate; true when every unit's model starts.
bool RunAudioClassDemo(simkm::usb::Bus& bus);

}  // namespace demo
