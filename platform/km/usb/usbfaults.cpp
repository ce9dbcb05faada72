/*
 * Decides which injected fault, if any, applies to a request: the fields of a fault act as
 * filters, and its running match count places it before, inside or after its active window.
 */
#include "usbfaults.h"

namespace simkm::usb {
namespace {

bool FieldMatches(int wanted, int actual) { return wanted == -1 || wanted == actual; }

bool Matches(const UrbFault& fault, const FaultTarget& target) {
    return FieldMatches(fault.urbFunction, target.urbFunction) &&
           FieldMatches(fault.descriptorType, target.descriptorType) &&
           FieldMatches(fault.descriptorIndex, target.descriptorIndex) && FieldMatches(fault.endpoint, target.endpoint);
}

bool InTurn(const FaultState& state) {
    const UrbFault& fault = state.fault;
    // matched already includes the current request: skip 2 with count 3 picks matches 3, 4 and 5,
    // and count 0 sets no upper end.
    return state.matched > fault.skip && (fault.count == 0 || state.matched <= fault.skip + fault.count);
}

}  // namespace

std::optional<UrbFault> TakeFault(std::vector<FaultState>& faults, const FaultTarget& target) {
    std::optional<UrbFault> chosen;
    for (FaultState& state : faults) {
        if (!Matches(state.fault, target)) continue;
        ++state.matched;
        if (!chosen && InTurn(state)) chosen = state.fault;
    }
    return chosen;
}

}  // namespace simkm::usb
