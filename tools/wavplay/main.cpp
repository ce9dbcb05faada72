// qtr5wavplay: a WAV file through a unit and back.
#include "wavplayer.h"

// Usage errors exit with 2 before anything is booted; otherwise the exit code is PlayAndRecord's,
// and progress and messages both go to stderr.
int main(int argc, char** argv) {
    qtr5wavplay::Options options;
    std::string message;
    if (!qtr5wavplay::ParseArguments(argc, argv, &options, &message)) {
        std::fprintf(stderr, "%s\n", message.c_str());
        return 2;
    }
    qtr5wavplay::Result result = qtr5wavplay::PlayAndRecord(options, stderr);
    if (result.exitCode != 0) std::fprintf(stderr, "qtr5wavplay: %s\n", result.message.c_str());
    return result.exitCode;
}
