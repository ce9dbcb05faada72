// The sample-rate change: the WaveRT subdevice of the old rate goes, the one
// of the new rate comes, the rate is stored; refusals change nothing; a new
// filter that cannot be installed puts the old one back; an old miniport that
// goes late leaves the new one registered; clients resume only on a powered device.
#include "drivermachine.h"
#include "testclient.h"

#include "usb/audioclassdefs.h"
#include "wavert/miniportwavert.h"

#include "unitmachine.h"

namespace {

using namespace adaptertest;

std::vector<UCHAR> Dword(ULONG value) {
    return {UCHAR(value), UCHAR(value >> 8), UCHAR(value >> 16), UCHAR(value >> 24)};
}

// Every rate the streaming pins of the registered filter advertise.
std::vector<ULONG> PinRates(CAdapterCommon* adapter, ULONG pin) {
    std::vector<ULONG> rates;
    FilterPinRecord* record = adapter->GetPinDescriptor(pin);
    if (record == nullptr) return rates;
    const KSPIN_DESCRIPTOR& ks = record->Descriptor.KsPinDescriptor;
    for (ULONG i = 0; i < ks.DataRangesCount; i++) {
        const auto* range = reinterpret_cast<const KSDATARANGE_AUDIO*>(ks.DataRanges[i]);
        rates.push_back(range->MinimumSampleFrequency);
    }
    return rates;
}

TEST(RateChangeTest, Wave48000IsReplacedByWave96000) {
    DriverMachine machine;
    auto port = machine.PlugWithStoredRate({}, 48000);
    PDEVICE_OBJECT pdo = machine.Pdo(port);
    CAdapterCommon* adapter = DriverMachine::Adapter(pdo);
    ASSERT_NE(adapter, nullptr);
    ASSERT_EQ(DriverMachine::Subdevices(pdo), Names({u"wave_48000"}));
    EXPECT_EQ(PinRates(adapter, 0), (std::vector<ULONG>{48000, 48000, 48000}));
    auto client = std::make_unique<TestClient>(adapter);
    adapter->SetPowerState(PowerDeviceD3);  // as the filter's power notification does
    ASSERT_TRUE(client->Suspended());

    EXPECT_EQ(adapter->SetSampleRate(96000, FALSE), STATUS_SUCCESS);

    EXPECT_EQ(DriverMachine::Subdevices(pdo), Names({u"wave_96000"}));
    std::vector<std::u16string> paths = DriverMachine::AudioInterfaces(pdo);
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_TRUE(paths[0].ends_with(u"\\wave_96000")) << Narrow(paths[0]);
    ULONG rate = 0;
    adapter->GetSampleRate(&rate);
    EXPECT_EQ(rate, 96000u);
    EXPECT_EQ(adapter->GetUsbDevice()->GetSampleRate(), 96000u);
    EXPECT_EQ(DriverMachine::HardwareValue(pdo, u"PublicSampleRate"), Dword(96000));
    EXPECT_NE(adapter->GetWaveMiniport(), nullptr);
    // The new filter advertises the new rate on both streaming pins.
    EXPECT_EQ(PinRates(adapter, 0), (std::vector<ULONG>{96000, 96000, 96000}));
    EXPECT_EQ(PinRates(adapter, 3), (std::vector<ULONG>{96000, 96000, 96000}));
    EXPECT_FALSE(client->Suspended());
    client.reset();

    // And the change persists: the next start uses the stored rate.
    machine.Unplug(port);
    PDEVICE_OBJECT again = machine.Pdo(machine.Plug());
    EXPECT_EQ(DriverMachine::Subdevices(again), Names({u"wave_96000"}));
}

struct RefusalCase {
    const char* name;
    UnitConfig config;
    ULONG startRate;
    ULONG requested;
    NTSTATUS expected;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

// The capture streaming terminal clocked by clock source 40, the playback one by the selector.
UnitConfig TerminalsOnDifferentClocks() {
    return drivertest::Edited({}, [](const qtr5sim::DescriptorSite& site, std::vector<UCHAR>& bytes) {
        if (site.type == CS_INTERFACE && site.subtype == AC_OUTPUT_TERMINAL && site.entityId == 6) bytes[8] = 40;
    });
}

// The audio function without its capture streaming interface.
UnitConfig NoCaptureInterface() {
    return drivertest::Edited({}, [](const qtr5sim::DescriptorSite& site, std::vector<UCHAR>& bytes) {
        if (site.type == USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE && bytes[2] == 0) bytes[3] = 2;
        if (site.interfaceNumber == 2) bytes.clear();
    });
}

const RefusalCase kRefusals[] = {
    {"TheCurrentRate", {}, 48000, 48000, STATUS_SUCCESS},
    {"ARateNoFormatRowHolds", {}, 48000, 32000, STATUS_INVALID_DEVICE_REQUEST},
    {"FullSpeedHasOnly44100", AtSpeed(Speed::Full), 44100, 48000, STATUS_INVALID_DEVICE_REQUEST},
    {"TerminalsOnDifferentClocks", TerminalsOnDifferentClocks(), 44100, 48000, STATUS_INVALID_DEVICE_REQUEST},
    {"NoCaptureInterface", NoCaptureInterface(), 44100, 48000, STATUS_INVALID_DEVICE_REQUEST},
};

class RateRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

// Nothing changes: no registry value, no subdevice, no miniport.
TEST_P(RateRefusalTest, LeavesTheDeviceAsItWas) {
    const RefusalCase& c = GetParam();
    DriverMachine machine;
    auto port = machine.Plug(c.config);
    PDEVICE_OBJECT pdo = machine.Pdo(port);
    CAdapterCommon* adapter = DriverMachine::Adapter(pdo);
    ASSERT_NE(adapter, nullptr);
    if (c.startRate != 44100) {
        ASSERT_EQ(adapter->SetSampleRate(c.startRate, FALSE), STATUS_SUCCESS);
    }
    std::vector<std::u16string> subdevices = DriverMachine::Subdevices(pdo);
    std::vector<UCHAR> stored = DriverMachine::HardwareValue(pdo, u"PublicSampleRate");
    IMiniportWaveRTPrivate* miniport = adapter->GetWaveMiniport();

    EXPECT_EQ(adapter->SetSampleRate(c.requested, TRUE), c.expected);

    EXPECT_EQ(DriverMachine::Subdevices(pdo), subdevices);
    EXPECT_EQ(DriverMachine::HardwareValue(pdo, u"PublicSampleRate"), stored);
    EXPECT_EQ(adapter->GetWaveMiniport(), miniport);
    ULONG rate = 0;
    adapter->GetSampleRate(&rate);
    EXPECT_EQ(rate, c.startRate);
}

INSTANTIATE_TEST_SUITE_P(Rates, RateRefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(RateChangeTest, ANewFilterThatCannotBeInstalledPutsTheOldOneBack) {
    DriverMachine machine;
    auto port = machine.PlugWithStoredRate({}, 48000);
    PDEVICE_OBJECT pdo = machine.Pdo(port);
    CAdapterCommon* adapter = DriverMachine::Adapter(pdo);
    ASSERT_NE(adapter, nullptr);

    simkm::pool::FailAllocation("PcCr", 1);  // the new filter's miniport
    EXPECT_EQ(adapter->SetSampleRate(96000, FALSE), STATUS_INSUFFICIENT_RESOURCES);
    simkm::pool::ClearFaults();

    EXPECT_EQ(DriverMachine::Subdevices(pdo), Names({u"wave_48000"}));
    EXPECT_EQ(DriverMachine::HardwareValue(pdo, u"PublicSampleRate"), Dword(48000));
    ULONG rate = 0;
    adapter->GetSampleRate(&rate);
    EXPECT_EQ(rate, 48000u);
    EXPECT_EQ(adapter->GetUsbDevice()->GetSampleRate(), 48000u);
    EXPECT_EQ(PinRates(adapter, 0), (std::vector<ULONG>{48000, 48000, 48000}));
    // The device can still be asked again.
    EXPECT_EQ(adapter->SetSampleRate(96000, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(DriverMachine::Subdevices(pdo), Names({u"wave_96000"}));
}

TEST(RateChangeTest, AnOldMiniportGoingLateLeavesTheNewOneRegistered) {
    DriverMachine machine;
    auto port = machine.Plug();
    PDEVICE_OBJECT pdo = machine.Pdo(port);
    CAdapterCommon* adapter = DriverMachine::Adapter(pdo);
    ASSERT_NE(adapter, nullptr);
    IMiniportWaveRTPrivate* old = adapter->GetWaveMiniport();
    ASSERT_NE(old, nullptr);
    old->AddRef();  // as an open stream would keep it

    ASSERT_EQ(adapter->SetSampleRate(48000, FALSE), STATUS_SUCCESS);
    IMiniportWaveRTPrivate* current = adapter->GetWaveMiniport();
    ASSERT_NE(current, nullptr);
    ASSERT_NE(current, old);
    old->Release();  // the old filter's miniport goes now and withdraws

    EXPECT_EQ(adapter->GetWaveMiniport(), current);
    EXPECT_EQ(adapter->SetSampleRate(88200, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(DriverMachine::Subdevices(pdo), Names({u"wave_88200"}));
}

TEST(RateChangeTest, ClientsOfAPoweredDownDeviceStaySuspended) {
    DriverMachine machine;
    auto port = machine.Plug();
    PDEVICE_OBJECT pdo = machine.Pdo(port);
    CAdapterCommon* adapter = DriverMachine::Adapter(pdo);
    ASSERT_NE(adapter, nullptr);
    TestClient client(adapter);
    ASSERT_EQ(simkm::devices::SetDevicePower(pdo, PowerDeviceD3), STATUS_SUCCESS);
    ASSERT_TRUE(client.Suspended());

    EXPECT_EQ(adapter->SetSampleRate(96000, FALSE), STATUS_SUCCESS);
    EXPECT_TRUE(client.Suspended());
    EXPECT_EQ(DriverMachine::Subdevices(pdo), Names({u"wave_96000"}));

    ASSERT_EQ(simkm::devices::SetDevicePower(pdo, PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_FALSE(client.Suspended());
}

}  // namespace
