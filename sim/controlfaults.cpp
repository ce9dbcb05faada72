/*
 * Picks the fault for a control request by trying the entries in the order added and counting
 * passes and uses in each.
 */
#include "sim/controlfaults.h"

namespace qtr5sim {
namespace {

bool Matches(int pattern, unsigned value) { return pattern < 0 || static_cast<unsigned>(pattern) == value; }

}  // namespace

std::optional<ControlFault> ControlFaults::Match(const USB_DEFAULT_PIPE_SETUP_PACKET& setup) {
    for (Entry& entry : entries_) {
        const ControlFault& fault = entry.fault;
        if (!Matches(fault.bmRequestType, setup.bmRequestType) || !Matches(fault.bRequest, setup.bRequest) ||
            !Matches(fault.wValue, setup.wValue) || !Matches(fault.wIndex, setup.wIndex)) {
            continue;
        }
        // With skip 1 and count 2, matching requests 2 and 3 get the fault; 1 and 4 fall through
        // to later entries.
        if (entry.seen < fault.skip) {
            ++entry.seen;
            continue;
        }
        if (fault.count != 0 && entry.used >= fault.count) {
            continue;
        }
        ++entry.used;
        return fault;
    }
    return std::nullopt;
}

}  // namespace qtr5sim
