// Plays a WAV file through a simulated unit's WaveRT filter and records a
// WAV file from the unit's capture pin at the same time, the unit looping
// its playback back to its capture. Files are read and written with
// libsndfile: 16-, 24- and 32-bit PCM, any channel count the pins offer.
#pragma once

#include <cstdio>
#include <string>

namespace qtr5wavplay {

enum class BusSpeed { Super, High, Full };

struct Options {
    std::string input;
    std::string output;  // empty: nothing recorded
    BusSpeed speed = BusSpeed::Super;
    unsigned recordBits = 0;      // 0: the input's
    unsigned recordChannels = 0;  // 0: the input's
    double tailSeconds = 0.1;     // recorded after the input's end
    double timeScale = 1.0;       // the unit's clock against real time
};

struct Result {
    int exitCode = 0;     // 0 success, 1 a failure, 2 a usage error
    std::string message;  // what went wrong
    unsigned long long framesPlayed = 0;
    unsigned long long framesRecorded = 0;
    unsigned rate = 0, channels = 0, bits = 0;  // of the playback format
};

// Boots the simulated machine, runs, and shuts it down again. Progress
// lines go to progress (NULL: none).
Result PlayAndRecord(const Options& options, std::FILE* progress);

// Parses the command line; false with a message on a usage error.
bool ParseArguments(int argc, char** argv, Options* options, std::string* message);

}  // namespace qtr5wavplay
