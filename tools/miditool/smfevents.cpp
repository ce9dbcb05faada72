/*
 * Flattens a standard MIDI file into delays and raw message bytes through libsmf, which hands out
 * the events of all tracks merged by time.
 */
#include "smfevents.h"

#include <smf.h>

#include <cmath>

namespace miditool {

bool ReadSmfEvents(const std::string& path, TimedMidiEvents* events, std::string* error) {
    smf_t* smf = smf_load(path.c_str());
    if (smf == nullptr) {
        *error = "not a standard MIDI file: " + path;
        return false;
    }
    double lastMs = 0;
    events->clear();
    while (smf_event_t* event = smf_get_next_event(smf)) {
        if (smf_event_is_metadata(event) || event->midi_buffer_length == 0) continue;
        const double ms = event->time_seconds * 1000.0;
        // Measured from the sum of rounded delays, so rounding errors don't pile up: events at
        // 0.6, 1.2 and 1.8 ms give 1, 0, 1.
        const unsigned delta = static_cast<unsigned>(std::lround(ms - lastMs));
        lastMs += delta;
        events->push_back(
            {delta, std::vector<unsigned char>(event->midi_buffer, event->midi_buffer + event->midi_buffer_length)});
    }
    smf_delete(smf);
    return true;
}

}  // namespace miditool
