// The MIDI function of a unit on a booted machine with the driver loaded, on
// whose adapter a test may put a miniport of its own (midiminiport.h).
#pragma once

#include "drivermachine.h"
#include "midiminiport.h"
#include "miniportmidi_testpeer.h"
#include "waituntil.h"

namespace miditest {

using adaptertest::DriverMachine;
using qtr5sim::Speed;
using qtr5sim::UnitConfig;

// A unit's MIDI function started by the driver.
class MidiUnit {
public:
    explicit MidiUnit(UnitConfig config = {}, simkm::usb::PortOptions options = {}) {
        port_ = machine_.Plug(std::move(config), options);
        pdo_ = machine_.Pdo(port_, 1);
        adapter_ = DriverMachine::Adapter(pdo_);
    }
    DriverMachine& Machine() { return machine_; }
    qtr5sim::Qtr5Unit& Unit() { return machine_.Unit(port_); }
    simkm::usb::Bus& Bus() { return machine_.UsbBus(); }
    simkm::usb::PortId Port() const { return port_; }
    PDEVICE_OBJECT Pdo() const { return pdo_; }
    CAdapterCommon* Adapter() const { return adapter_; }
    // Surprise removal; the PDOs stay until DeletePdos, which waits for the
    // files still open on the function to be closed.
    void Pull() {
        machine_.UsbBus().Unplug(port_);
        EXPECT_TRUE(simkm::devices::WaitForIdle());
        adapter_ = nullptr;
    }
    void DeletePdos() { machine_.UsbBus().DeletePdos(port_); }

private:
    DriverMachine machine_;
    simkm::usb::PortId port_ = 0;
    PDEVICE_OBJECT pdo_ = nullptr;
    CAdapterCommon* adapter_ = nullptr;
};

using testwait::WaitUntil;

}  // namespace miditest
