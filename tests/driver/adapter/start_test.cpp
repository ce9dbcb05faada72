// The driver's load and start through Plug and Play: each function of a unit
// gets an adapter and exactly one subdevice, named after the stored rate or
// "Midi"; the clock sources are published and the stored one restored; units
// come and go while others stay up.
#include "drivermachine.h"
#include "adaptercommon_testpeer.h"

#include "adaptercommon_startup.h"
#include "midi/miniportmidi.h"
#include "unitmachine.h"

#include <simkm/debuglog.h>

namespace {

using namespace adaptertest;

// One unit variant. The body is the same for every row, so what differs between variants is
// carried here: the hardware IDs the machine needs beyond its own, the code GetUsbSpeed must
// report, and whether a clock-source list must be published.
struct VariantCase {
    const char* name;
    UnitConfig config;
    std::vector<std::u16string> extraHardwareIds;
    ULONG speedCode;
    bool clockSelector;  // the streaming terminals' clock is a selector
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in a
// failure message instead of dumping the struct's bytes.
void PrintTo(const VariantCase& c, std::ostream* os) { *os << c.name; }

UnitConfig Uac10(Speed speed) {
    UnitConfig config = AtSpeed(speed);
    config.layout = qtr5sim::AudioClassLayout::Uac10;
    return config;
}

// Without a selector there is nothing to choose between, so the variant expects no clock-source
// list although the unit still has a clock.
UnitConfig DirectClock(Speed speed) {
    UnitConfig config = AtSpeed(speed);
    config.clockTopology = qtr5sim::ClockTopology::Direct;
    return config;
}

// This unit carries another vendor's ID, so its row must also hand the matching hardware IDs to
// DriverMachine, or the driver would have no match for the device.
UnitConfig StandardClassOfAnotherVendor() {
    UnitConfig config = AtSpeed(Speed::High);
    config.vendorId = qtr5sim::kOtherVendorId;
    config.interfaceClass = qtr5sim::AudioInterfaceClass::Audio;
    return config;
}

// The speed codes expected here are 3 for SuperSpeed, 2 for high speed and 0 for full speed. They
// depend on the speed alone: the Uac10 and DirectClock rows repeat the code of their speed and
// differ only in having no selector.
const VariantCase kVariants[] = {
    {"SuperSpeed", AtSpeed(Speed::Super), {}, 3, true},
    {"HighSpeed", AtSpeed(Speed::High), {}, 2, true},
    {"FullSpeed", AtSpeed(Speed::Full), {}, 0, true},
    {"Uac10HighSpeed", Uac10(Speed::High), {}, 2, false},
    {"Uac10FullSpeed", Uac10(Speed::Full), {}, 0, false},
    {"DirectClock", DirectClock(Speed::High), {}, 2, false},
    {"StandardClassOfAnotherVendor", StandardClassOfAnotherVendor(),
     qtr5tools::AudioDriverHardwareIds(qtr5sim::kOtherVendorId, qtr5sim::kUnitProductId), 2, true},
};

class VariantStartTest : public ::testing::TestWithParam<VariantCase> {};

// Function 0 of the port is the audio function and function 1 the MIDI function. Each is checked
// through its own PDO and its own adapter, and nothing is stored beforehand, so the rate seen is
// the default of 44100 Hz.
TEST_P(VariantStartTest, EachFunctionStartsWithItsOneSubdevice) {
    const VariantCase& c = GetParam();
    DriverMachine machine(c.extraHardwareIds);
    auto port = machine.Plug(c.config);
    PDEVICE_OBJECT audio = machine.Pdo(port, 0);
    PDEVICE_OBJECT midi = machine.Pdo(port, 1);
    ASSERT_TRUE(audio && midi);

    EXPECT_EQ(DriverMachine::StateOf(audio), DeviceState::Started);
    EXPECT_EQ(DriverMachine::Subdevices(audio), Names({u"wave_44100"}));
    std::vector<std::u16string> paths = DriverMachine::AudioInterfaces(audio);
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_TRUE(paths[0].ends_with(u"\\wave_44100")) << Narrow(paths[0]);

    CAdapterCommon* adapter = DriverMachine::Adapter(audio);
    ASSERT_NE(adapter, nullptr);
    // Both start values are wrong on purpose: 9 is no expected speed code and 0 is not the
    // expected rate, so a getter that returned success without writing its output would be caught.
    ULONG rate = 0, speed = 9;
    EXPECT_EQ(adapter->GetSampleRate(&rate), STATUS_SUCCESS);
    EXPECT_EQ(rate, 44100u);
    EXPECT_EQ(adapter->GetUsbDevice()->GetSampleRate(), 44100u);
    EXPECT_EQ(adapter->GetUsbSpeed(&speed), STATUS_SUCCESS);
    EXPECT_EQ(speed, c.speedCode);
    EXPECT_FALSE(adapter->IsMidiFunction());
    EXPECT_NE(adapter->GetWaveMiniport(), nullptr);

    ULONG type = 0;
    std::vector<UCHAR> data;
    // The lookup's result is compared with the flag itself, so this checks both directions: the
    // list exists with a selector and is absent without one.
    EXPECT_EQ(DriverMachine::DeviceProperty(audio, DEVPKEY_ClockSourceList, &type, &data), c.clockSelector);
    if (c.clockSelector) {
        EXPECT_EQ(type, ULONG(DEVPROP_TYPE_UINT32 | DEVPROP_TYPEMOD_ARRAY));
        // Four little-endian UINT32 values, 40, 39, 38 and 37, in the order of the selector's
        // inputs. That order matters, since the first entry is also the default source.
        EXPECT_EQ(data, (std::vector<UCHAR>{40, 0, 0, 0, 39, 0, 0, 0, 38, 0, 0, 0, 37, 0, 0, 0}));
        // Nothing stored yet: the selector's first input.
        EXPECT_EQ(AdapterPeer(adapter).GetClockSource(), 40u);
    }

    EXPECT_EQ(DriverMachine::StateOf(midi), DeviceState::Started);
    EXPECT_EQ(DriverMachine::Subdevices(midi), Names({u"Midi"}));
    CAdapterCommon* midiAdapter = DriverMachine::Adapter(midi);
    ASSERT_NE(midiAdapter, nullptr);
    EXPECT_TRUE(midiAdapter->IsMidiFunction());
    EXPECT_NE(midiAdapter->GetMidiMiniport(), nullptr);
    EXPECT_EQ(midiAdapter->GetWaveMiniport(), nullptr);
    // The MIDI function publishes no list, even on a unit whose audio function does. Only the
    // return value counts here; type and data are leftovers from the audio check.
    EXPECT_FALSE(DriverMachine::DeviceProperty(midi, DEVPKEY_ClockSourceList, &type, &data));

    EXPECT_EQ(simkm::devices::DriverLoadCount(qtr5tools::kAudioDriverService), 1u);
    EXPECT_EQ(simkm::debuglog::Count("UsbAudio!DriverEntry"), 1u);
}

// GoogleTest builds the test names from these strings, so each case name must be unique within the
// table and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Units, VariantStartTest, ::testing::ValuesIn(kVariants),
                         [](const ::testing::TestParamInfo<VariantCase>& info) { return std::string(info.param.name); });

// The stored rate decides the one WaveRT subdevice; a MIDI function always has "Midi".
struct SubdeviceCase {
    const char* name;
    Speed speed;
    // The rate put in place before the unit starts. It differs from expectedRate where the start
    // does not take it over, as at full speed or for the MIDI function.
    ULONG storedRate;
    size_t function;
    ULONG expectedRate;
    std::vector<std::u16string> subdevices;
};

void PrintTo(const SubdeviceCase& c, std::ostream* os) { *os << c.name; }

// An unlisted rate such as 32000 is still taken over and reported, but no filter matches it, so
// the subdevice list is empty while the device counts as started. At full speed a stored 96000
// gives way to 44100. The MIDI function reports rate 0.
const SubdeviceCase kSubdevices[] = {
    {"Rate88200", Speed::Super, 88200, 0, 88200, Names({u"wave_88200"})},
    {"Rate192000HighSpeed", Speed::High, 192000, 0, 192000, Names({u"wave_192000"})},
    {"UnlistedRateStartsWithoutFilter", Speed::High, 32000, 0, 32000, {}},
    {"FullSpeedIgnoresTheStoredRate", Speed::Full, 96000, 0, 44100, Names({u"wave_44100"})},
    {"MidiWhateverTheRate", Speed::High, 32000, 1, 0, Names({u"Midi"})},
};

class SubdeviceRuleTest : public ::testing::TestWithParam<SubdeviceCase> {};

TEST_P(SubdeviceRuleTest, OneSubdeviceNamedAfterTheRate) {
    const SubdeviceCase& c = GetParam();
    DriverMachine machine;
    auto port = machine.PlugWithStoredRate(AtSpeed(c.speed), c.storedRate);
    PDEVICE_OBJECT pdo = machine.Pdo(port, c.function);
    EXPECT_EQ(DriverMachine::StateOf(pdo), DeviceState::Started);
    EXPECT_EQ(DriverMachine::Subdevices(pdo), c.subdevices);
    CAdapterCommon* adapter = DriverMachine::Adapter(pdo);
    ASSERT_NE(adapter, nullptr);
    // Starts at 1 because the MIDI case expects 0: the call has to write the value for that case
    // to pass.
    ULONG rate = 1;
    adapter->GetSampleRate(&rate);
    EXPECT_EQ(rate, c.expectedRate);
    // A device without a filter has no WaveRT miniport to change its rate through.
    if (c.subdevices.empty()) {
        // 48000 is a rate that has a filter, so the refusal comes from the state of the device and
        // not from the rate; an unsupported rate gives STATUS_INVALID_DEVICE_REQUEST instead.
        EXPECT_EQ(adapter->SetSampleRate(48000, FALSE), STATUS_DEVICE_NOT_READY);
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, SubdeviceRuleTest, ::testing::ValuesIn(kSubdevices),
                         [](const ::testing::TestParamInfo<SubdeviceCase>& info) {
                             return std::string(info.param.name);
                         });

// A full-speed audio function without streaming interfaces has no rate range
// to take its lowest rate from: it starts at 44100 Hz, even with another
// rate stored.
TEST(StartTest, AFullSpeedFunctionWithoutARateRangeStartsAt44100) {
    const UnitConfig config =
        drivertest::Edited(AtSpeed(Speed::Full), [](const qtr5sim::DescriptorSite& site, std::vector<UCHAR>& bytes) {
            // In an interface association, byte 2 is the first interface and byte 3 the interface
            // count. The audio function starts at interface 0 and is cut down to that one, so the
            // count agrees with the descriptors dropped below.
            if (site.type == USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE && bytes[2] == 0) bytes[3] = 1;
            if (site.interfaceNumber == 1 || site.interfaceNumber == 2) bytes.clear();
        });
    DriverMachine machine;
    PDEVICE_OBJECT pdo = machine.Pdo(machine.PlugWithStoredRate(config, 96000));
    EXPECT_EQ(DriverMachine::StateOf(pdo), DeviceState::Started);
    CAdapterCommon* adapter = DriverMachine::Adapter(pdo);
    ASSERT_NE(adapter, nullptr);
    // Proves that the edit took effect; with a streaming interface left, 44100 could also have
    // come from a rate range and the checks below would show nothing.
    ASSERT_EQ(adapter->GetUsbDevice()->GetStreamingInterfaceCount(), 0u);
    ULONG rate = 0;
    EXPECT_EQ(adapter->GetSampleRate(&rate), STATUS_SUCCESS);
    EXPECT_EQ(rate, 44100u);
    EXPECT_EQ(adapter->GetUsbDevice()->GetSampleRate(), 44100u);
}

TEST(StartTest, TheChosenClockSourceSurvivesAReplug) {
    DriverMachine machine;
    auto first = machine.Plug();
    CAdapterCommon* adapter = DriverMachine::Adapter(machine.Pdo(first));
    ASSERT_NE(adapter, nullptr);
    ASSERT_EQ(adapter->SetClockSource(38, FALSE), STATUS_SUCCESS);
    // Pins count from 1, so source 38, third in the list, is pin 3. The check reads the simulated
    // unit, which shows that the choice reached the device and not just the adapter.
    EXPECT_EQ(machine.Unit(first).SelectedClockPin(), 3);  // inputs 40, 39, 38, 37
    machine.Unplug(first);

    auto again = machine.Plug();
    PDEVICE_OBJECT pdo = machine.Pdo(again);
    ASSERT_NE(DriverMachine::Adapter(pdo), nullptr);
    EXPECT_EQ(AdapterPeer(DriverMachine::Adapter(pdo)).GetClockSource(), 38u);
    EXPECT_EQ(machine.Unit(again).SelectedClockPin(), 3);
    ULONG type = 0;
    std::vector<UCHAR> data;
    ASSERT_TRUE(DriverMachine::DeviceProperty(pdo, DEVPKEY_ClockSource, &type, &data));
    EXPECT_EQ(type, ULONG(DEVPROP_TYPE_UINT32));
    EXPECT_EQ(data, (std::vector<UCHAR>{38, 0, 0, 0}));
}

// The value is well formed, one 4-byte UINT32, so it is refused for its range alone: the sources
// run from 37 to 40. Unlike a malformed value, it does not fall back to the first input but leaves
// source 0.
TEST(StartTest, AStoredClockSourceOutsideTheRangeIsRefusedAndTheDeviceStarts) {
    DriverMachine machine;
    auto first = machine.Plug();
    ULONG bad = 41;
    // The first plug is there to provide a PDO to write to. The persistent flag keeps the value in
    // place across the unplug, so that the next start finds it.
    ASSERT_EQ(IoSetDevicePropertyData(machine.Pdo(first), &DEVPKEY_ClockSource, LOCALE_NEUTRAL,
                                      PLUGPLAY_PROPERTY_PERSISTENT, DEVPROP_TYPE_UINT32, sizeof bad, &bad),
              STATUS_SUCCESS);
    machine.Unplug(first);

    auto again = machine.Plug();
    PDEVICE_OBJECT pdo = machine.Pdo(again);
    EXPECT_EQ(DriverMachine::StateOf(pdo), DeviceState::Started);
    ASSERT_NE(DriverMachine::Adapter(pdo), nullptr);
    EXPECT_EQ(AdapterPeer(DriverMachine::Adapter(pdo)).GetClockSource(), 0u);  // none selected
    EXPECT_EQ(DriverMachine::Subdevices(pdo), Names({u"wave_44100"}));
}

// A clock-source list that cannot be published: the start goes on without
// restoring a clock source, so none is selected or stored.
TEST(StartTest, AClockSourceListNotWrittenSkipsTheRestore) {
    DriverMachine machine;
    // Must be armed before the plug, because the list is written during the start that the plug
    // sets off.
    simkm::pnp::FailNextPropertyWrite(DEVPKEY_ClockSourceList, STATUS_INSUFFICIENT_RESOURCES);
    PDEVICE_OBJECT pdo = machine.Pdo(machine.Plug());
    EXPECT_EQ(DriverMachine::StateOf(pdo), DeviceState::Started);
    ASSERT_NE(DriverMachine::Adapter(pdo), nullptr);
    EXPECT_EQ(AdapterPeer(DriverMachine::Adapter(pdo)).GetClockSource(), 0u);
    ULONG type = 0;
    std::vector<UCHAR> data;
    EXPECT_FALSE(DriverMachine::DeviceProperty(pdo, DEVPKEY_ClockSourceList, &type, &data));
    EXPECT_FALSE(DriverMachine::DeviceProperty(pdo, DEVPKEY_ClockSource, &type, &data));
    EXPECT_EQ(DriverMachine::Subdevices(pdo), Names({u"wave_44100"}));
}

// A stored clock source that is not one 4-byte UINT32 is not used: the start
// selects the selector's first input and stores that.
struct StoredClockCase {
    const char* name;
    DEVPROPTYPE type;
    std::vector<UCHAR> data;
};

void PrintTo(const StoredClockCase& c, std::ostream* os) { *os << c.name; }

// Each value begins with the byte 38, so code that ignored the type or the length would select
// source 38 on pin 3. The expected result, 40 on pin 1, cannot come from such a reading.
const StoredClockCase kStoredClocks[] = {
    {"AnotherType", DEVPROP_TYPE_BINARY, {38, 0, 0, 0}},
    {"TwoBytes", DEVPROP_TYPE_UINT32, {38, 0}},
    {"EightBytes", DEVPROP_TYPE_UINT32, {38, 0, 0, 0, 0, 0, 0, 0}},
};

class StoredClockTest : public ::testing::TestWithParam<StoredClockCase> {};

TEST_P(StoredClockTest, AMalformedValueGivesTheFirstInput) {
    const StoredClockCase& c = GetParam();
    DriverMachine machine;
    auto first = machine.Plug();
    // A copy, since the case is const while the property call takes a non-const pointer; the
    // vector later receives the value read back.
    std::vector<UCHAR> data = c.data;
    ASSERT_EQ(IoSetDevicePropertyData(machine.Pdo(first), &DEVPKEY_ClockSource, LOCALE_NEUTRAL,
                                      PLUGPLAY_PROPERTY_PERSISTENT, c.type, ULONG(data.size()), data.data()),
              STATUS_SUCCESS);
    machine.Unplug(first);

    auto again = machine.Plug();
    PDEVICE_OBJECT pdo = machine.Pdo(again);
    ASSERT_NE(DriverMachine::Adapter(pdo), nullptr);
    EXPECT_EQ(AdapterPeer(DriverMachine::Adapter(pdo)).GetClockSource(), 40u);
    EXPECT_EQ(machine.Unit(again).SelectedClockPin(), 1);  // inputs 40, 39, 38, 37
    ULONG type = 0;
    ASSERT_TRUE(DriverMachine::DeviceProperty(pdo, DEVPKEY_ClockSource, &type, &data));
    // The start has replaced the malformed value, type included: the binary case also reads back
    // as a UINT32.
    EXPECT_EQ(type, ULONG(DEVPROP_TYPE_UINT32));
    EXPECT_EQ(data, (std::vector<UCHAR>{40, 0, 0, 0}));
}

INSTANTIATE_TEST_SUITE_P(Values, StoredClockTest, ::testing::ValuesIn(kStoredClocks),
                         [](const ::testing::TestParamInfo<StoredClockCase>& info) {
                             return std::string(info.param.name);
                         });

// Distinct serial numbers keep the units apart as separate device instances.
TEST(StartTest, UnitsComeAndGoWhileOthersStayUp) {
    DriverMachine machine;
    auto a = machine.Plug(WithSerial(1));
    auto b = machine.Plug(WithSerial(2, AtSpeed(Speed::High)));
    PDEVICE_OBJECT audioB = machine.Pdo(b);
    CAdapterCommon* adapterB = DriverMachine::Adapter(audioB);
    ASSERT_NE(adapterB, nullptr);
    // Two units with an audio and a MIDI function each: 2 x 2 = 4 devices.
    EXPECT_EQ(simkm::devices::Devices().size(), 4u);

    machine.Unplug(a);
    EXPECT_EQ(DriverMachine::StateOf(audioB), DeviceState::Started);
    // The same adapter pointer as before shows that the removal of the first unit did not restart
    // this one.
    EXPECT_EQ(DriverMachine::Adapter(audioB), adapterB);
    EXPECT_EQ(DriverMachine::Subdevices(audioB), Names({u"wave_44100"}));
    EXPECT_EQ(DriverMachine::Subdevices(machine.Pdo(b, 1)), Names({u"Midi"}));

    // This unit has to arrive before the second one leaves. With no unit plugged in between, the
    // driver would unload and the load count at the end would be 2.
    auto c = machine.Plug(WithSerial(3, AtSpeed(Speed::Full)));
    EXPECT_EQ(DriverMachine::StateOf(machine.Pdo(c)), DeviceState::Started);
    EXPECT_EQ(DriverMachine::Subdevices(machine.Pdo(c)), Names({u"wave_44100"}));
    // The three units' filters are distinct interfaces.
    size_t total = 0;
    for (auto port : {b, c}) total += DriverMachine::AudioInterfaces(machine.Pdo(port)).size();
    EXPECT_EQ(total, 2u);

    machine.Unplug(b);
    EXPECT_EQ(DriverMachine::StateOf(machine.Pdo(c)), DeviceState::Started);
    // One load served every unit: the driver stayed loaded while any function was up.
    EXPECT_EQ(simkm::devices::DriverLoadCount(qtr5tools::kAudioDriverService), 1u);
}

}  // namespace
