// Matching of injected URB faults.
#pragma once

#include <simkm/usbbus.h>

#include <optional>
#include <vector>

namespace simkm::usb {

struct FaultState {
    UrbFault fault;
    unsigned matched = 0;
};

// What a request is, for matching: -1 where a field does not apply to it.
struct FaultTarget {
    USHORT urbFunction = 0;
    int descriptorType = -1;
    int descriptorIndex = -1;
    int endpoint = -1;
};

// Counts the request against every fault that matches it and answers the first
// of those whose turn it is (past its skip, within its count).
std::optional<UrbFault> TakeFault(std::vector<FaultState>& faults, const FaultTarget& target);

}  // namespace simkm::usb
