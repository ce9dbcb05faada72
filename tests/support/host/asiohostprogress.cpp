// The ASIO host's progress lines read back from its output file.
#include "asiohostprogress.h"

#include <cstdio>
#include <fstream>

namespace qtr5test {

bool AsioHostShowsAPeriod(const std::string& file) {
    std::ifstream report(file);
    unsigned long long periods = 0;
    for (std::string line; std::getline(report, line);)
        if (std::sscanf(line.c_str(), "streaming: %*f s, %llu periods", &periods) == 1 && periods > 0) return true;
    return false;
}

}  // namespace qtr5test
