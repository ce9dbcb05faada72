// The audio function's controls: clock sources, clock selector, terminals and
// feature units, with their state and the Audio Class requests that read and
// change it (2.0 layout: CUR and RANGE; 1.0 layout: CUR/MIN/MAX/RES and the
// endpoint sampling frequency).
#pragma once

#include <simkm/machineonly.h>

#include "sim/unitdescriptors.h"

#include <simkm/usbbus.h>

#include <optional>
#include <vector>

namespace qtr5sim {

using simkm::usb::ControlResult;

class AudioControl {
public:
    explicit AudioControl(const UnitConfig& config);

    // A class request whose recipient is an interface or an endpoint.
    ControlResult Request(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, PUCHAR data);

    // The rate of the clock that drives the streams.
    ULONG SampleRate() const;

    std::optional<ULONG> ClockRate(UCHAR clockId) const;
    bool SetClockRate(UCHAR clockId, ULONG hz);  // false for an unknown clock
    std::optional<bool> ClockValid(UCHAR clockId) const;
    // External clocks only; false for the internal clock or an unknown one.
    bool SetClockValid(UCHAR clockId, bool valid);
    UCHAR SelectedPin() const { return selectedPin_; }
    // The clock source the streams run on (the selected input, or the direct clock).
    UCHAR ActiveClock() const;

    std::optional<bool> Mute(UCHAR unitId, UCHAR channel) const;
    std::optional<SHORT> Volume(UCHAR unitId, UCHAR channel) const;
    bool SetTerminalConnected(UCHAR terminalId, bool connected);

private:
    struct ClockState {
        ClockSourceConfig config;
        UCHAR controls;
    };
    struct FeatureUnitState {
        UCHAR id;
        std::vector<bool> mute;     // master first
        std::vector<SHORT> volume;  // master first
    };
    struct TerminalState {
        UCHAR id;
        USHORT controls;
        bool connected = true;
    };

    ControlResult Uac2EntityRequest(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, PUCHAR data);
    ControlResult Uac1EntityRequest(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, PUCHAR data);
    ControlResult Uac1EndpointRequest(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, PUCHAR data);
    ControlResult ClockSourceRequest(ClockState& clock, const USB_DEFAULT_PIPE_SETUP_PACKET& setup, PUCHAR data);
    ControlResult SelectorRequest(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, PUCHAR data);
    ControlResult TerminalRequest(TerminalState& terminal, const USB_DEFAULT_PIPE_SETUP_PACKET& setup, PUCHAR data);
    ControlResult FeatureUnitUac2(FeatureUnitState& unit, const USB_DEFAULT_PIPE_SETUP_PACKET& setup, PUCHAR data);
    ControlResult FeatureUnitUac1(FeatureUnitState& unit, const USB_DEFAULT_PIPE_SETUP_PACKET& setup, PUCHAR data);
    ControlResult VolumeRequest(FeatureUnitState& unit, UCHAR channel, bool get, UCHAR which,
                                const USB_DEFAULT_PIPE_SETUP_PACKET& setup, PUCHAR data);

    ClockState* FindClock(UCHAR id);
    const ClockState* FindClock(UCHAR id) const;
    FeatureUnitState* FindUnit(UCHAR id);
    const FeatureUnitState* FindUnit(UCHAR id) const;
    TerminalState* FindTerminal(UCHAR id);

    UnitConfig config_;
    AudioTopology topology_;
    std::vector<ClockState> clocks_;
    std::vector<FeatureUnitState> units_;
    std::vector<TerminalState> terminals_;
    UCHAR selectedPin_;
    ULONG uac1Rate_;
};

// Whether a clock with this RANGE accepts the rate: a discrete subrange that
// holds it, a stepped one on its grid, or a continuous one (resolution 0).
bool RangeAccepts(const std::vector<FrequencySubrange>& range, ULONG hz);

}  // namespace qtr5sim
