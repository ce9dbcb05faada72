// The composite split: one configuration view per device function, as the
// composite driver presents it to each function's driver.
#pragma once

#include <usbspec.h>

#include <vector>

namespace simkm::usb {

struct FunctionView {
    UCHAR firstInterface = 0;
    UCHAR interfaceCount = 0;
    UCHAR functionClass = 0;           // class of the first interface
    bool partOfComposite = false;      // false: the whole device is this one function
    std::vector<UCHAR> configuration;  // the view, starting with its 9-byte header
};

// One view per interface association, and one per interface outside every
// association; a configuration without associations is one whole-device
// function. A malformed set (bad header, bLength 0, a descriptor running past
// the end, an association naming missing or shared interfaces) is presented
// raw as one function.
std::vector<FunctionView> SplitConfiguration(const std::vector<UCHAR>& configuration);

}  // namespace simkm::usb
