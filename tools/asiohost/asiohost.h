// The test ASIO host: finds ASIO drivers under HKLM\SOFTWARE\ASIO, creates
// one by its class ID as hosts on Windows do, reports what it offers, and
// streams through any selection of its channels: WAV files played and
// recorded, a loopback pattern whose round trip it measures, asioMessage
// answered, a progress line while it runs.
#pragma once

#include <stdio.h>

#include <string>
#include <vector>

namespace asiohost {

enum class Command { List, Info, Stream, Register, Unregister };

struct Options {
    Command command = Command::Stream;
    std::string driver;      // name under SOFTWARE\ASIO; empty: the first
    std::string modulePath;  // Register, Unregister
    double rate = 0;         // 0: the driver's current rate
    long bufferSize = 0;     // 0: the driver's preferred size
    bool allInputs = true, allOutputs = true;
    std::vector<long> inputs, outputs;  // when not all
    bool timeInfo = true;               // answer kAsioSupportsTimeInfo with 1
    bool outputReady = false;           // call outputReady after each switch
    std::string play, record;           // WAV files
    bool loopback = false;              // outputs carry a pattern, inputs are checked for it
    double seconds = 1.0;
    unsigned long long periods = 0;  // when set, stream exactly this many
    bool progress = true;
};

// A pair of the loopback check: selected output k looped to selected input k.
struct LoopbackPair {
    long output = 0, input = 0;
    bool locked = false;
    long long roundTrip = 0;  // frames from written to read back, at the end
    long long minRoundTrip = 0, maxRoundTrip = 0;
    unsigned relocks = 0;  // the pattern came back at another delay
    unsigned long long verified = 0, mismatched = 0;
};

struct Result {
    int exitCode = 0;  // 0 success, 1 failure, 2 usage, 3 the driver asked for a reset
    std::string error;
    long inputs = 0, outputs = 0;
    long bufferSize = 0;
    long inputLatency = 0, outputLatency = 0;
    double rate = 0;
    unsigned long long periods = 0;
    unsigned long long samplePosition = 0;
    bool usedTimeInfo = false;
    bool resetRequested = false;
    std::vector<LoopbackPair> loopback;
    std::vector<std::string> drivers;  // List
};

// Parses the command line; false with a message on a usage error.
bool ParseOptions(int argc, char** argv, Options* options, std::string* error);
const char* Usage();

// Runs the command, reporting on out.
Result Run(const Options& options, FILE* out);

}  // namespace asiohost
