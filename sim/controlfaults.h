// Faults applied to requests on the default pipe: refuse (STALL), answer
// short, or answer with given bytes.
#pragma once

#include <simkm/machineonly.h>

#include <usbspec.h>

#include <optional>
#include <vector>

namespace qtr5sim {

// Matches requests whose fields equal the given ones (-1: any). The fault
// lets `skip` matching requests pass, then applies to `count` of them
// (0: every later one).
struct ControlFault {
    enum class Action {
        Stall,    // refuse the request
        Short,    // device-to-host: answer at most `length` bytes
        Replace,  // device-to-host: answer `data` (cut to wLength) instead
    };
    int bmRequestType = -1;
    int bRequest = -1;
    int wValue = -1;
    int wIndex = -1;
    unsigned skip = 0;
    unsigned count = 1;
    Action action = Action::Stall;
    ULONG length = 0;
    std::vector<UCHAR> data;
};

class ControlFaults {
public:
    void Add(const ControlFault& fault) { entries_.push_back({fault}); }
    void Clear() { entries_.clear(); }
    // The first fault that applies to the request (using it up), if any.
    std::optional<ControlFault> Match(const USB_DEFAULT_PIPE_SETUP_PACKET& setup);

private:
    struct Entry {
        ControlFault fault;
        unsigned seen = 0;
        unsigned used = 0;
    };
    std::vector<Entry> entries_;
};

}  // namespace qtr5sim
