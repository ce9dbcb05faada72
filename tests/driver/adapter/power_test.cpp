// The device power sequence through PortCls: leaving D0 suspends the private
// clients, ends their counter requests and cancels their reads; returning to
// D0 resumes them and has the clock restored at the next stream start; a
// vetoed power-down leaves them running; the MIDI miniport hears every change.
#include "drivermachine.h"
#include "adaptercommon_testpeer.h"
#include "testclient.h"

#include "midi/miniportmidi.h"

namespace {

using namespace adaptertest;

class PoweredUnit : public ::testing::Test {
protected:
    void SetUp() override {
        port = machine.Plug();
        audio = machine.Pdo(port, 0);
        midi = machine.Pdo(port, 1);
        adapter = DriverMachine::Adapter(audio);
        ASSERT_NE(adapter, nullptr);
        ASSERT_NE(DriverMachine::Adapter(midi), nullptr);
    }
    DriverMachine machine;
    simkm::usb::PortId port = 0;
    PDEVICE_OBJECT audio = nullptr;
    PDEVICE_OBJECT midi = nullptr;
    CAdapterCommon* adapter = nullptr;
};

TEST_F(PoweredUnit, DownToD3AndBack) {
    TestClient client(adapter);
    ASSERT_EQ(simkm::devices::SetDevicePower(audio, PowerDeviceD3), STATUS_SUCCESS);
    EXPECT_EQ(AdapterPeer(adapter).GetDevicePowerState(), PowerDeviceD3);
    EXPECT_FALSE(AdapterPeer(adapter).IsPowerDownPending());
    EXPECT_TRUE(client.Suspended());
    EXPECT_EQ(client.ReadStatus(), STATUS_CANCELLED);
    EXPECT_EQ(client.CounterStatus(), STATUS_SUCCESS);
    EXPECT_FALSE(client.CounterMapped());
    EXPECT_EQ(AdapterPeer(adapter).GetRestoreClockPending(), 0);

    ASSERT_EQ(simkm::devices::SetDevicePower(audio, PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_EQ(AdapterPeer(adapter).GetDevicePowerState(), PowerDeviceD0);
    EXPECT_FALSE(client.Suspended());
    EXPECT_EQ(AdapterPeer(adapter).GetRestoreClockPending(), 1);
    // The filter stayed registered through it all.
    EXPECT_EQ(DriverMachine::Subdevices(audio), Names({u"wave_44100"}));
}

TEST_F(PoweredUnit, AVetoedPowerDownLeavesTheClientsRunning) {
    TestClient client(adapter);
    EXPECT_EQ(simkm::devices::SetDevicePower(audio, PowerDeviceD3, true), STATUS_POWER_STATE_INVALID);
    EXPECT_EQ(AdapterPeer(adapter).GetDevicePowerState(), PowerDeviceD0);
    EXPECT_FALSE(AdapterPeer(adapter).IsPowerDownPending());
    EXPECT_FALSE(client.Suspended());
    // What the query did to the requests is not undone: they ended.
    EXPECT_EQ(client.ReadStatus(), STATUS_CANCELLED);
    EXPECT_EQ(client.CounterStatus(), STATUS_SUCCESS);
    // No return to D0 took place, so the clock needs no restoring.
    EXPECT_EQ(AdapterPeer(adapter).GetRestoreClockPending(), 0);
}

TEST_F(PoweredUnit, TheMidiMiniportHearsEveryChangeAndNeedsNoClock) {
    CAdapterCommon* midiAdapter = DriverMachine::Adapter(midi);
    CMiniportMidi* miniport = midiAdapter->GetMidiMiniport();
    ASSERT_NE(miniport, nullptr);

    ASSERT_EQ(simkm::devices::SetDevicePower(midi, PowerDeviceD3), STATUS_SUCCESS);
    EXPECT_EQ(miniport->GetLastPowerState(), PowerDeviceD3);
    ASSERT_EQ(simkm::devices::SetDevicePower(midi, PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_EQ(miniport->GetLastPowerState(), PowerDeviceD0);
    EXPECT_EQ(AdapterPeer(midiAdapter).GetRestoreClockPending(), 0);

    // A veto's set for the unchanged state reaches the miniport too.
    ASSERT_EQ(simkm::devices::SetDevicePower(midi, PowerDeviceD2, true), STATUS_POWER_STATE_INVALID);
    EXPECT_EQ(AdapterPeer(midiAdapter).GetDevicePowerState(), PowerDeviceD0);
    EXPECT_EQ(miniport->GetLastPowerState(), PowerDeviceD0);
}

TEST_F(PoweredUnit, SetPowerStateSuspendsAndResumesWithoutStoringTheState) {
    TestClient client(adapter);
    adapter->SetPowerState(PowerDeviceD2);
    EXPECT_TRUE(client.Suspended());
    EXPECT_EQ(client.CounterStatus(), STATUS_SUCCESS);
    EXPECT_EQ(client.ReadStatus(), STATUS_PENDING);  // reads wait
    EXPECT_EQ(AdapterPeer(adapter).GetDevicePowerState(), PowerDeviceD0);
    adapter->SetPowerState(PowerDeviceD0);
    EXPECT_FALSE(client.Suspended());
}

}  // namespace
