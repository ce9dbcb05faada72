// The adapter object on a started unit: its interfaces; the pin direction,
// data range at the current rate and pin query for the WaveRT miniport; the
// serial-number string, the rate range and the hardware key's values.
#include "drivermachine.h"

#include "adaptercommon_startup.h"
#include "wavert/miniportwavert.h"

namespace {

using namespace adaptertest;

// Pins of the unit's filter in entity order: IT 1 (render streaming), OT 3
// (line out), IT 4 (line in), OT 6 (capture streaming).
const ULONG kRenderPin = 0, kLineOut = 1, kLineIn = 2, kCapturePin = 3;

// Every test gets a freshly plugged default unit, started at 44100 Hz. A failed assertion in SetUp
// keeps the test body from running, so the tests may use the adapter without checking it again.
class StartedUnit : public ::testing::Test {
protected:
    void SetUp() override {
        port = machine.Plug(config);
        pdo = machine.Pdo(port);
        adapter = DriverMachine::Adapter(pdo);
        ASSERT_NE(adapter, nullptr);
    }
    UnitConfig config;
    // The machine owns the simulated unit. The pointers below are borrowed from it: the fixture
    // never releases them, and they hold only while the unit stays plugged.
    DriverMachine machine;
    simkm::usb::PortId port = 0;
    PDEVICE_OBJECT pdo = nullptr;
    CAdapterCommon* adapter = nullptr;
};

TEST_F(StartedUnit, OnlyTheAdaptersOwnInterfacesAreOffered) {
    const GUID* known[] = {&IID_IUnknown, &IID_IAdapterCommon, &IID_IAdapterPowerManagement, &IID_IAdapterAsio};
    for (const GUID* iid : known) {
        PUNKNOWN unknown = nullptr;
        EXPECT_EQ(adapter->QueryInterface(*iid, reinterpret_cast<PVOID*>(&unknown)), STATUS_SUCCESS);
        ASSERT_NE(unknown, nullptr);
        // A successful query adds a reference, so each one is given back at once and the adapter's
        // count ends where it began.
        unknown->Release();
    }
    const GUID* refused[] = {&IID_IMiniport, &IID_IPowerNotify, &IID_IPinCount};
    for (const GUID* iid : refused) {
        // The output starts as a non-null dummy, so the null check below proves that a refused
        // query clears it.
        PUNKNOWN unknown = reinterpret_cast<PUNKNOWN>(1);
        EXPECT_EQ(adapter->QueryInterface(*iid, reinterpret_cast<PVOID*>(&unknown)), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(unknown, nullptr);
    }
    // All of them are one object.
    PADAPTERASIO asio = nullptr;
    PADAPTERPOWERMANAGEMENT power = nullptr;
    ASSERT_EQ(adapter->QueryInterface(IID_IAdapterAsio, reinterpret_cast<PVOID*>(&asio)), STATUS_SUCCESS);
    ASSERT_EQ(asio->QueryInterface(IID_IAdapterPowerManagement, reinterpret_cast<PVOID*>(&power)), STATUS_SUCCESS);
    // The interfaces are different bases of one class, so their raw pointers may differ; the
    // downcast adjusts the address before the comparison.
    EXPECT_EQ(static_cast<CAdapterCommon*>(power), adapter);
    power->Release();
    asio->Release();
}

TEST_F(StartedUnit, EachPinKnowsItsPathsDirection) {
    EXPECT_FALSE(adapter->IsCapturePin(kRenderPin));
    EXPECT_FALSE(adapter->IsCapturePin(kLineOut));
    EXPECT_TRUE(adapter->IsCapturePin(kLineIn));
    EXPECT_TRUE(adapter->IsCapturePin(kCapturePin));
    // Pins run from 0 to 3, so 4 is the first index past the end. The answer is a plain FALSE, the
    // same as for a render pin.
    EXPECT_FALSE(adapter->IsCapturePin(4));  // no such pin
}

TEST_F(StartedUnit, AChainThatLoopsShortOfItsStartEndsTheWalk) {
    PPCFILTER_DESCRIPTOR d = nullptr;
    ASSERT_EQ(adapter->GetWaveMiniport()->GetDescription(&d), STATUS_SUCCESS);
    // Capture ring: line in, ADC (node 0), volume (5), mute (4), capture pin. Send
    // the volume back to the ADC, so that the walk from the line in never ends.
    auto* nodes = reinterpret_cast<FilterNodeRecord*>(const_cast<PCNODE_DESCRIPTOR*>(d->Nodes));
    // The link belongs to the live filter's node table, so it is kept for restoring before
    // anything else walks the chain.
    PLIST_ENTRY saved = nodes[5].Chain.Link.Flink;
    // Node 5 now leads back to node 0, which leads to node 5 again. The query has to give up on
    // its own and answer FALSE; without a bound on the walk this test would hang.
    nodes[5].Chain.Link.Flink = &nodes[0].Chain.Link;
    EXPECT_FALSE(adapter->IsCapturePin(kLineIn));
    nodes[5].Chain.Link.Flink = saved;
    // With the link restored the same pin answers TRUE again, so the FALSE came from the loop and
    // was not remembered.
    EXPECT_TRUE(adapter->IsCapturePin(kLineIn));
}

// One request to GetPinDataRange. The bit and rate limits are the inclusive ends of the range
// asked for, and rateOut is compared only when success is expected.
struct RangeCase {
    const char* name;
    ULONG pin, channels, lowBits, highBits, lowRate, highRate;
    NTSTATUS expected;
    ULONG rateOut;  // both limits on success
};

// googletest finds this by argument-dependent lookup and prints the case's name in failure
// messages instead of the struct's bytes.
void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.name; }

// The format lists hold rows of the current rate only, so a request matches
// a row when it asks for exactly that rate.
const RangeCase kRanges[] = {
    {"StereoOnTheCapturePin", kCapturePin, 2, 32, 32, 44100, 44100, STATUS_SUCCESS, 44100},
    {"ABitRangeWiderThanTheRow", kCapturePin, 2, 16, 32, 44100, 44100, STATUS_NO_MATCH, 0},
    {"AllCaptureChannels", kCapturePin, 18, 32, 32, 44100, 44100, STATUS_SUCCESS, 44100},
    {"AllRenderChannels", kRenderPin, 20, 24, 24, 44100, 44100, STATUS_SUCCESS, 44100},
    {"CaptureCountOnTheRenderPin", kRenderPin, 18, 16, 16, 44100, 44100, STATUS_NO_MATCH, 0},
    {"ARangeWiderThanTheRow", kCapturePin, 2, 16, 16, 44100, 192000, STATUS_NO_MATCH, 0},
    {"NoRowWithEightChannels", kCapturePin, 8, 16, 32, 44100, 44100, STATUS_NO_MATCH, 0},
    {"BitsOutsideEveryRow", kRenderPin, 2, 8, 8, 44100, 44100, STATUS_NO_MATCH, 0},
};

// StartedUnit already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base. Each case runs on its own unit.
class PinDataRangeTest : public StartedUnit, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(PinDataRangeTest, NarrowsToTheCurrentRate) {
    const RangeCase& c = GetParam();
    ULONG channels = c.channels, lowBits = c.lowBits, highBits = c.highBits, lowRate = c.lowRate, highRate = c.highRate;
    EXPECT_EQ(adapter->GetPinDataRange(c.pin, &channels, &lowBits, &highBits, &lowRate, &highRate), c.expected);
    if (c.expected == STATUS_SUCCESS) {
        EXPECT_EQ(lowRate, c.rateOut);
        EXPECT_EQ(highRate, c.rateOut);
        EXPECT_EQ(channels, c.channels);
    }
}

INSTANTIATE_TEST_SUITE_P(Ranges, PinDataRangeTest, ::testing::ValuesIn(kRanges),
                         [](const ::testing::TestParamInfo<RangeCase>& info) { return std::string(info.param.name); });

TEST_F(StartedUnit, ARowThatExcludesTheCurrentRateIsNoMatch) {
    // Rows built for 48000 Hz while the adapter runs at 44100 Hz.
    CUsbAudioDevice* device = adapter->GetUsbDevice();
    // Only the device model's rate changes here, and the list must be rebuilt after it because
    // rows take the rate in force when they are built. The adapter's own rate stays 44100, so a
    // request for 48000 fits a row yet excludes the current rate. Only the capture list is
    // rebuilt, hence the capture pin.
    device->SetSampleRate(48000);
    ASSERT_EQ(device->BuildStreamFormatList(device->GetCaptureInterface()), STATUS_SUCCESS);
    ULONG channels = 2, lowBits = 16, highBits = 16, lowRate = 48000, highRate = 48000;
    EXPECT_EQ(adapter->GetPinDataRange(kCapturePin, &channels, &lowBits, &highBits, &lowRate, &highRate),
              STATUS_NO_MATCH);
    device->SetSampleRate(44100);
}

TEST_F(StartedUnit, NoPinQueryIsSupported) {
    for (ULONG pin = 0; pin < 4; pin++) {
        // A nonzero start value shows that the output is zeroed even though the query fails. An
        // existing pin gives STATUS_NOT_SUPPORTED, while a pin out of range or a null output gives
        // STATUS_INVALID_PARAMETER.
        ULONG result = 7;
        EXPECT_EQ(adapter->QueryPin(pin, nullptr, &result), STATUS_NOT_SUPPORTED) << pin;
        EXPECT_EQ(result, 0u);
    }
    ULONG result = 7;
    EXPECT_EQ(adapter->QueryPin(4, nullptr, &result), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(adapter->QueryPin(0, nullptr, nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(StartedUnit, RateRangeOfTheRenderTable) {
    // The limits span the whole table, not just the current rate: the unit runs at 44100 Hz, yet
    // the highest is 192000. One null output is enough for a refusal, even when the other is
    // valid.
    ULONG lowest = 0, highest = 0;
    EXPECT_EQ(adapter->GetSampleRateRange(&lowest, &highest), STATUS_SUCCESS);
    EXPECT_EQ(lowest, 44100u);
    EXPECT_EQ(highest, 192000u);
    EXPECT_EQ(adapter->GetSampleRateRange(nullptr, &highest), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(adapter->GetSampleRate(nullptr), STATUS_INVALID_PARAMETER);
}

// The serial-number descriptor as the device sends it: bLength, type 3, UTF-16LE text.
std::vector<UCHAR> SerialDescriptor(const std::string& text) {
    // The length byte counts the two header bytes and two per character, so a 10-character text
    // gives 22. It fits a UCHAR up to 126 characters (254).
    std::vector<UCHAR> bytes = {UCHAR(2 + 2 * text.size()), 3};
    for (char c : text) {
        bytes.push_back(UCHAR(c));
        // The zero high byte makes valid UTF-16LE only of ASCII text.
        bytes.push_back(0);
    }
    return bytes;
}

TEST_F(StartedUnit, SerialNumberStringInAListedLanguage) {
    // The 0xEE fill occurs nowhere in an ASCII descriptor, so bytes the call failed to write
    // cannot match by chance.
    std::vector<UCHAR> buffer(512, 0xEE);
    ASSERT_EQ(adapter->GetSerialNumberString(0, buffer.data(), 512), STATUS_SUCCESS);
    std::vector<UCHAR> expected = SerialDescriptor(config.serial);
    EXPECT_EQ(std::vector<UCHAR>(buffer.begin(), buffer.begin() + expected.size()), expected);
    EXPECT_EQ(adapter->GetSerialNumberString(0x0409, buffer.data(), 512), STATUS_SUCCESS);

    EXPECT_EQ(adapter->GetSerialNumberString(0x0407, buffer.data(), 512), STATUS_UNSUCCESSFUL);
    // Three bytes cannot hold even a one-character string, which needs the two-byte header and two
    // bytes of text.
    EXPECT_EQ(adapter->GetSerialNumberString(0, buffer.data(), 3), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(adapter->GetSerialNumberString(0, nullptr, 512), STATUS_UNSUCCESSFUL);
}

// A device descriptor field the test may change on the adapter's model.
struct DescriptorAccess : CUsbDevice {
    static USB_DEVICE_DESCRIPTOR& Of(CUsbDevice* device) {
        // The member pointer is formed through the derived class, which is what C++ demands for a
        // protected member, but its type names the base. It therefore applies to any CUsbDevice
        // without a cast, and no DescriptorAccess object is ever created.
        USB_DEVICE_DESCRIPTOR CUsbDevice::*member = &DescriptorAccess::m_DeviceDescriptor;
        return device->*member;
    }
};

// Only the adapter's copy of the descriptor changes, after a normal start. The simulated device
// still has its serial string, so the refusal must rest on the index in that copy.
TEST_F(StartedUnit, ADeviceWithoutSerialStringReportsNone) {
    // String index 0 would answer the language list instead.
    DescriptorAccess::Of(adapter->GetUsbDevice()).iSerialNumber = 0;
    std::vector<UCHAR> buffer(512);
    EXPECT_EQ(adapter->GetSerialNumberString(0, buffer.data(), 512), STATUS_UNSUCCESSFUL);
}

// The languages have to be set before the plug, and StartedUnit plugs in SetUp, so this test
// builds its own machine.
TEST(QueriesTest, TheSecondListedLanguageIsAccepted) {
    DriverMachine machine;
    UnitConfig config;
    config.langIds = {0x0409, 0x0407};
    CAdapterCommon* adapter = DriverMachine::Adapter(machine.Pdo(machine.Plug(config)));
    ASSERT_NE(adapter, nullptr);
    std::vector<UCHAR> buffer(512);
    EXPECT_EQ(adapter->GetSerialNumberString(0x0407, buffer.data(), 512), STATUS_SUCCESS);
    EXPECT_EQ(buffer[1], 3);
    EXPECT_EQ(adapter->GetSerialNumberString(0x040C, buffer.data(), 512), STATUS_UNSUCCESSFUL);
}

struct DwordCase {
    const char* name;
    ULONG type;
    std::vector<UCHAR> data;
    NTSTATUS expected;
    ULONG value;  // what the read leaves in an output that held 0x5A5A5A5A
};

void PrintTo(const DwordCase& c, std::ostream* os) { *os << c.name; }

// Bytes are little-endian: 0x44, 0xAC reads as 0xAC44 = 44100, and 0x80, 0xBB as 0xBB80 = 48000,
// with the two trailing nines ignored. The value's type does not matter, only its length: under
// four bytes is a mismatch, 64 overflows the buffer, and both leave the output untouched.
const DwordCase kDwords[] = {
    {"Dword", REG_DWORD, {0x44, 0xAC, 0, 0}, STATUS_SUCCESS, 44100},
    {"AnyTypeGivesItsFirstFourBytes", REG_BINARY, {0x80, 0xBB, 0, 0, 9, 9}, STATUS_SUCCESS, 48000},
    {"ShorterThanFourBytes", REG_BINARY, {7}, STATUS_OBJECT_TYPE_MISMATCH, 0x5A5A5A5A},
    {"LongerThanTheBuffer", REG_BINARY, std::vector<UCHAR>(64, 1), STATUS_BUFFER_OVERFLOW, 0x5A5A5A5A},
};

class HardwareKeyTest : public StartedUnit, public ::testing::WithParamInterface<DwordCase> {};

TEST_P(HardwareKeyTest, ReadsTheFirstFourBytes) {
    const DwordCase& c = GetParam();
    simkm::registry::KeyRef key;
    ASSERT_EQ(simkm::registry::CreateKey(nullptr, DriverMachine::HardwareKey(simkm::pnp::InstanceIdOf(pdo)), false,
                                         &key, nullptr),
              STATUS_SUCCESS);
    // The value is written straight into the unit's hardware key while the device is running; the
    // read below finds that key through the PDO.
    ASSERT_EQ(simkm::registry::SetValue(key, u"gDumpCapture", c.type, c.data.data(), c.data.size()), STATUS_SUCCESS);
    ULONG value = 0x5A5A5A5A;
    EXPECT_EQ(ReadDeviceRegistryDword(pdo, DUMP_CAPTURE_VALUE, &value), c.expected);
    EXPECT_EQ(value, c.value);
}

INSTANTIATE_TEST_SUITE_P(Values, HardwareKeyTest, ::testing::ValuesIn(kDwords),
                         [](const ::testing::TestParamInfo<DwordCase>& info) { return std::string(info.param.name); });

TEST_F(StartedUnit, AMissingValueLeavesTheOutput) {
    ULONG value = 0x5A5A5A5A;
    EXPECT_EQ(ReadDeviceRegistryDword(pdo, DUMP_CAPTURE_VALUE, &value), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(value, 0x5A5A5A5Au);
    // The rate goes through the driver's own writer and comes back through the same reader. The
    // output still holds the marker at this point, so 176400 can only come from the registry.
    EXPECT_EQ(WritePublicSampleRate(pdo, 176400), STATUS_SUCCESS);
    EXPECT_EQ(ReadDeviceRegistryDword(pdo, PUBLIC_SAMPLE_RATE_VALUE, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 176400u);
}

}  // namespace
