// The control panel's step where its X display or the test ASIO host cannot
// be built (no Xlib, libpng or libsndfile): said, and not counted as failed.
#include "paneldemo.h"

#include <cstdio>

namespace demo {

bool RunPanelDemo() {
    std::printf("== The control panel ==\n  not built here: it needs Xlib, libpng and libsndfile\n");
    return true;
}

}  // namespace demo
