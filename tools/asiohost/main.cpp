// qtr5asiohost: the test ASIO host (see asiohost.h).
#include "asiohost.h"

#include <stdio.h>

// A command line that does not parse exits with 2; otherwise Run's result decides. Errors go to
// stderr, apart from the report on stdout.
int main(int argc, char** argv) {
    asiohost::Options options;
    std::string error;
    if (!asiohost::ParseOptions(argc, argv, &options, &error)) {
        fprintf(stderr, "qtr5asiohost: %s\n%s", error.c_str(), asiohost::Usage());
        return 2;
    }
    asiohost::Result result = asiohost::Run(options, stdout);
    if (!result.error.empty()) fprintf(stderr, "qtr5asiohost: %s\n", result.error.c_str());
    return result.exitCode;
}
