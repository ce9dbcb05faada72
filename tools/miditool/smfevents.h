// The MIDI events of a standard MIDI file, in time order over all its tracks,
// each with the milliseconds since the one before (meta events left out).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace miditool {

using TimedMidiEvents = std::vector<std::pair<unsigned, std::vector<unsigned char>>>;

bool ReadSmfEvents(const std::string& path, TimedMidiEvents* events, std::string* error);

}  // namespace miditool
