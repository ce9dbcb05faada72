// What the ASIO host's progress lines, written to a file, tell of its stream.
#pragma once

#include <string>

namespace qtr5test {

// Whether a progress line shows a period called back. The driver says
// "streaming" before its units start; a period means they run.
bool AsioHostShowsAPeriod(const std::string& file);

}  // namespace qtr5test
