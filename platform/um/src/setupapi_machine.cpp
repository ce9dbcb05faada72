// The machine's side of the driver lists: candidate nodes added as an INF
// would give them, and failures injected into the driver-list calls; and
// registry properties replaced for the readers' tests.
#include <simum/devicedata.h>
#include <simum/driverlists.h>

#include "client.h"
#include "setupapi_private.h"

#include <mutex>

using namespace qtr5um;

namespace {

// Lets a test shape what the SetupAPI calls see, through driver nodes added to a set, errors armed
// for a chosen call, and replaced registry properties. Nodes belong to one set, whereas faults and
// overrides are process-wide lists, each behind its own mutex. The SetupAPI functions consult
// those lists as they run, so tests arm them beforehand and clear them afterwards to keep one test
// from affecting the next.
struct ArmedFault {
    simum::SetupCall call;
    unsigned remaining;  // calls of the function until it fires
    DWORD error;
};

struct FaultList {
    std::mutex lock;
    std::vector<ArmedFault> armed;
};

// The list is created on first use and never destroyed, so calls made while the process shuts down
// still find a live mutex.
FaultList& Faults() {
    static FaultList* faults = new FaultList;
    return *faults;
}

struct PropertyOverride {
    std::u16string instanceId;
    DWORD property;
    DWORD type;
    std::vector<BYTE> bytes;
};

struct OverrideList {
    std::mutex lock;
    std::vector<PropertyOverride> list;
};

OverrideList& Overrides() {
    static OverrideList* overrides = new OverrideList;
    return *overrides;
}

// A text of LINE_LEN - 1 characters is the longest that leaves room for the terminator. An
// embedded null would make the copied field appear to end early.
bool FitsField(const std::string& text) { return text.size() < LINE_LEN && text.find('\0') == std::string::npos; }

}  // namespace

bool qtr5um::InjectedSetupFault(simum::SetupCall call) {
    FaultList& faults = Faults();
    std::lock_guard<std::mutex> guard(faults.lock);
    bool fired = false;
    DWORD error = ERROR_SUCCESS;
    for (auto it = faults.armed.begin(); it != faults.armed.end();) {
        // Only faults for this function count down. One armed with 2 drops to 1 on the first call,
        // then reaches 0 on the second, fires and is removed. If several fire in the same call,
        // the one armed last supplies the error.
        if (it->call == call && --it->remaining == 0) {
            fired = true;
            error = it->error;
            it = faults.armed.erase(it);
        } else {
            ++it;
        }
    }
    if (fired) SetLastError(error);
    return fired;
}

BOOL simum::AddDriverNode(HDEVINFO handle, PSP_DEVINFO_DATA element, DWORD driverType, const DriverNodeSpec& spec) {
    DevInfoSet* set = SetOf(handle);
    if (!set) return FALSE;
    InstallState* state = InstallStateOf(set, element);
    if (!state) return FALSE;
    std::vector<DriverNode>* list = DriverListOf(state, driverType);
    if (!list) return FALSE;
    // Refusing long texts here means CopyText never has to cut one.
    if (!FitsField(spec.description) || !FitsField(spec.mfgName) || !FitsField(spec.providerName)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The counter is raised before use, so ids begin at 1 and 0 stays free to mean no selection.
    // It belongs to the set, which keeps ids distinct across all its elements and both lists.
    list->push_back(DriverNode{++set->lastDriverId, driverType, spec.description, spec.mfgName, spec.providerName,
                               spec.date, spec.version, spec.rank, spec.flags, 0});
    return TRUE;
}

void simum::FailSetupCall(SetupCall call, unsigned nth, DWORD error) {
    // A count of 0 would wrap round at the first decrement instead of firing.
    if (nth == 0) return;
    FaultList& faults = Faults();
    std::lock_guard<std::mutex> guard(faults.lock);
    faults.armed.push_back(ArmedFault{call, nth, error});
}

void simum::ClearSetupFaults() {
    FaultList& faults = Faults();
    std::lock_guard<std::mutex> guard(faults.lock);
    faults.armed.clear();
}

void simum::OverrideRegistryProperty(const std::u16string& instanceId, DWORD property, DWORD type,
                                     const std::vector<BYTE>& bytes) {
    OverrideList& overrides = Overrides();
    std::lock_guard<std::mutex> guard(overrides.lock);
    // Appended even when the same property is already overridden; the lookup decides which one
    // counts.
    overrides.list.push_back(PropertyOverride{instanceId, property, type, bytes});
}

void simum::ClearRegistryPropertyOverrides() {
    OverrideList& overrides = Overrides();
    std::lock_guard<std::mutex> guard(overrides.lock);
    overrides.list.clear();
}

bool qtr5um::OverriddenRegistryProperty(const std::u16string& instanceId, DWORD property, DWORD* type,
                                        std::vector<uint8_t>* bytes) {
    OverrideList& overrides = Overrides();
    std::lock_guard<std::mutex> guard(overrides.lock);
    // Runs from the newest entry back, so the latest override of a property wins. The instance ID
    // must match exactly, including case.
    for (auto it = overrides.list.rbegin(); it != overrides.list.rend(); ++it) {
        if (it->property != property || it->instanceId != instanceId) continue;
        *type = it->type;
        bytes->assign(it->bytes.begin(), it->bytes.end());
        return true;
    }
    // Neither output has been written at this point, so the caller can go on to the property's
    // ordinary value.
    return false;
}
