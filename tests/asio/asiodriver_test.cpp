// The driver object from a host's side: init, the configuration, channels
// and names at every rate and bus speed, and the answers to bad input and to
// calls in the wrong state.
#include "asiohostfixture.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace asiotest {
namespace {

class AsioDriverTest : public AsioHostTest {
protected:
    // The units must be up before init, which fails when it finds none. Options left out give the
    // default unit.
    void StartInitialized(qtr5test::UnitOptions options = {}) {
        StartMachine(options);
        ASSERT_EQ(asio->init(nullptr), ASIOTrue);
    }
    // The buffer starts zeroed, so a driver that writes nothing reads as an empty string, and the
    // tests for a missing text can compare with "".
    std::string ErrorText() {
        char text[ASIO_ERROR_MESSAGE_SIZE] = {};
        asio->getErrorMessage(text);
        return text;
    }
    // Any error becomes the text "(refused)", so a test checks names and refusals with the same
    // string comparison.
    std::string ChannelName(bool input, LONG channel) {
        ASIOChannelInfo info = {};
        info.channel = channel;
        info.isInput = input ? ASIOTrue : ASIOFalse;
        if (asio->getChannelInfo(&info) != ASE_OK) return "(refused)";
        return info.name;
    }
};

// One parameter set: the machine to build and the channel counts to expect from each of its units.
// The driver's totals are these counts times units.
struct ChannelCase {
    unsigned units;
    bool superSpeed;
    ULONG rate;
    LONG inputsPerUnit;
    LONG outputsPerUnit;
};

class AsioChannelTest : public AsioDriverTest, public ::testing::WithParamInterface<ChannelCase> {};

// Channels are the units' channels in list order; every unit's names start
// again at its first channel.
TEST_P(AsioChannelTest, ChannelCountsNamesAndMap) {
    const ChannelCase param = GetParam();
    qtr5test::UnitOptions options;
    options.units = param.units;
    options.superSpeed = param.superSpeed;
    options.rate = param.rate;
    StartInitialized(options);
    LONG inputs = 0, outputs = 0;
    ASSERT_EQ(asio->getChannels(&inputs, &outputs), ASE_OK);
    EXPECT_EQ(inputs, (LONG)param.units * param.inputsPerUnit);
    EXPECT_EQ(outputs, (LONG)param.units * param.outputsPerUnit);
    for (LONG unit = 0; unit < (LONG)param.units; unit++) {
        // With three units of 18 inputs and 20 outputs the totals are 54 and 60, and unit 2 starts
        // at input 36 and output 40.
        const LONG firstInput = unit * param.inputsPerUnit, firstOutput = unit * param.outputsPerUnit;
        EXPECT_EQ(ChannelName(true, firstInput), "Input 1") << "unit " << unit;
        EXPECT_EQ(ChannelName(true, firstInput + 8), "S/PDIF In 1");
        // ADAT names start at offset 10 within a unit, so 18 inputs end at offset 17 with "ADAT In
        // 8", and 16 inputs end at offset 15 with "ADAT In 6".
        EXPECT_EQ(ChannelName(true, firstInput + 10), "ADAT In 1");
        EXPECT_EQ(ChannelName(true, firstInput + param.inputsPerUnit - 1),
                  param.inputsPerUnit == 18 ? "ADAT In 8" : "ADAT In 6");
        EXPECT_EQ(ChannelName(false, firstOutput), "DAW 1");
        EXPECT_EQ(ChannelName(false, firstOutput + param.outputsPerUnit - 1),
                  "DAW " + std::to_string(param.outputsPerUnit));
    }
    // Channel numbers start at 0, so the total itself is the first number past the end.
    EXPECT_EQ(ChannelName(true, inputs), "(refused)");
    EXPECT_EQ(ChannelName(false, outputs), "(refused)");
    ASIOSampleRate rate = 0;
    ASSERT_EQ(asio->getSampleRate(&rate), ASE_OK);
    EXPECT_EQ(rate, (double)param.rate);
}

// Builds 36 cases: three unit counts, two bus speeds and six rates.
std::vector<ChannelCase> EveryRateAndSpeed() {
    std::vector<ChannelCase> cases;
    for (unsigned units = 1; units <= 3; units++) {
        for (bool super : {true, false}) {
            for (ULONG rate : {44100u, 48000u, 88200u, 96000u, 176400u, 192000u}) {
                // Without SuperSpeed the two highest rates carry fewer channels: 16 in and 16 out
                // per unit, where the other cases have 18 and 20. At 96000 the bus speed makes no
                // difference.
                const bool narrow = !super && rate >= 176400;
                cases.push_back({units, super, rate, narrow ? 16 : 18, narrow ? 16 : 20});
            }
        }
    }
    return cases;
}

// Test names must be unique and alphanumeric; joining the three varied fields gives names such as
// "2High176400".
INSTANTIATE_TEST_SUITE_P(Units, AsioChannelTest, ::testing::ValuesIn(EveryRateAndSpeed()),
                         [](const ::testing::TestParamInfo<ChannelCase>& info) {
                             return std::to_string(info.param.units) + (info.param.superSpeed ? "Super" : "High") +
                                    std::to_string(info.param.rate);
                         });

// The mixed pair is refused as a whole; the driver does not fall back to one of the units. After
// the failed init, getChannels answers just as it does before any init.
TEST_F(AsioDriverTest, UnitsOfDifferentBusSpeedsAreRefused) {
    qtr5test::UnitOptions options;
    options.units = 2;
    options.lastUnitHighSpeed = true;
    StartMachine(options);
    EXPECT_EQ(asio->init(nullptr), ASIOFalse);
    EXPECT_EQ(ErrorText(), "");
    LONG inputs = 0, outputs = 0;
    EXPECT_EQ(asio->getChannels(&inputs, &outputs), ASE_NotPresent);
}

TEST_F(AsioDriverTest, InitWithoutUnitsFailsWithoutText) {
    qtr5test::UnitOptions options;
    options.units = 0;
    StartMachine(options);
    EXPECT_EQ(asio->init(nullptr), ASIOFalse);
    EXPECT_EQ(ErrorText(), "");
}

TEST_F(AsioDriverTest, SecondInitIsRefusedWithItsText) {
    StartInitialized();
    EXPECT_EQ(asio->init(nullptr), ASIOFalse);
    EXPECT_EQ(ErrorText(), "ASIO driver was initialized before this time.\n");
}

// While asio holds the first object, creating a second yields null. Once ReleaseDriver drops that
// reference, a new object can be created and also initialized, so nothing of the first one stands
// in its way.
TEST_F(AsioDriverTest, OneObjectPerProcessUntilItIsReleased) {
    StartMachine();
    EXPECT_EQ(CreateDriver(), nullptr);
    Record().driver = asio;
    ReleaseDriver();
    asio = CreateDriver();
    ASSERT_NE(asio, nullptr);
    EXPECT_EQ(asio->init(nullptr), ASIOTrue);
}

TEST_F(AsioDriverTest, InformationInEveryState) {
    StartMachine();
    char name[ASIO_DRIVER_NAME_SIZE] = {};
    asio->getDriverName(name);
    EXPECT_STREQ(name, "VORA QTR-5 ASIO Driver");
    EXPECT_EQ(asio->getDriverVersion(), 1);
    // A null buffer must simply be ignored: these two calls have no result that could report an
    // error.
    asio->getDriverName(nullptr);
    asio->getErrorMessage(nullptr);
    ASSERT_EQ(asio->init(nullptr), ASIOTrue);
    ASIOClockSource clocks[2] = {};
    // The count goes both ways: room for two entries goes in, and the number filled in, one, comes
    // out.
    LONG count = 2;
    ASSERT_EQ(asio->getClockSources(clocks, &count), ASE_OK);
    EXPECT_EQ(count, 1);
    EXPECT_STREQ(clocks[0].name, "Internal");
    EXPECT_EQ(clocks[0].isCurrentSource, ASIOTrue);
    EXPECT_EQ(asio->setClockSource(0), ASE_OK);
    EXPECT_EQ(asio->setClockSource(1), ASE_NotPresent);
}

// Before init every call that needs the units answers ASE_NotPresent.
TEST_F(AsioDriverTest, CallsBeforeInitAnswerNotPresent) {
    StartMachine();
    LONG a = 0, b = 0, c = 0, d = 0;
    double rate = 0;
    ASIOSamples position;
    ASIOTimeStamp stamp;
    ASIOChannelInfo info = {};
    ASIOClockSource clock = {};
    std::vector<ASIOBufferInfo> infos = Channels(1, 1);
    EXPECT_EQ(asio->getChannels(&a, &b), ASE_NotPresent);
    EXPECT_EQ(asio->getLatencies(&a, &b), ASE_NotPresent);
    EXPECT_EQ(asio->getBufferSize(&a, &b, &c, &d), ASE_NotPresent);
    EXPECT_EQ(asio->canSampleRate(48000), ASE_NotPresent);
    EXPECT_EQ(asio->getSampleRate(&rate), ASE_NotPresent);
    EXPECT_EQ(asio->getClockSources(&clock, &a), ASE_NotPresent);
    EXPECT_EQ(asio->setClockSource(0), ASE_NotPresent);
    EXPECT_EQ(asio->getSamplePosition(&position, &stamp), ASE_NotPresent);
    EXPECT_EQ(asio->getChannelInfo(&info), ASE_NotPresent);
    // The two channel infos and the callbacks are good here, so the refusal comes from the missing
    // init and not from the arguments.
    EXPECT_EQ(asio->createBuffers(infos.data(), 2, 256, HostCallbacks()), ASE_NotPresent);
    EXPECT_EQ(asio->disposeBuffers(), ASE_NotPresent);
    EXPECT_EQ(asio->start(), ASE_NotPresent);
    EXPECT_EQ(asio->stop(), ASE_NotPresent);
    EXPECT_EQ(asio->setSampleRate(0), ASE_OK);  // equal to the rate of a new object
    EXPECT_EQ(asio->setSampleRate(44100), ASE_NotPresent);
    // These last two calls need no units and succeed even now. In ASIO, future reports success as
    // ASE_SUCCESS, which is a different value from ASE_OK.
    EXPECT_EQ(asio->future(kAsioCanTimeInfo, nullptr), ASE_SUCCESS);
    EXPECT_EQ(asio->outputReady(), ASE_OK);
}

TEST_F(AsioDriverTest, NullPointersAndBadValuesAreRefused) {
    StartInitialized();
    LONG a = 0, b = 0, c = 0;
    EXPECT_EQ(asio->getChannels(nullptr, &a), ASE_InvalidParameter);
    EXPECT_EQ(asio->getChannels(&a, nullptr), ASE_InvalidParameter);
    EXPECT_EQ(asio->getLatencies(nullptr, &a), ASE_InvalidParameter);
    EXPECT_EQ(asio->getBufferSize(&a, &b, &c, nullptr), ASE_InvalidParameter);
    EXPECT_EQ(asio->getSampleRate(nullptr), ASE_InvalidParameter);
    EXPECT_EQ(asio->getClockSources(nullptr, &a), ASE_InvalidParameter);
    EXPECT_EQ(asio->getSamplePosition(nullptr, nullptr), ASE_InvalidParameter);
    EXPECT_EQ(asio->getChannelInfo(nullptr), ASE_InvalidParameter);
    // Inputs run from 0 to 17, so 18 is the first number past the end. The extremes cover a
    // negative index and one that would overflow if anything were added to it.
    for (LONG channel : {-1, 18, 96, std::numeric_limits<LONG>::max()}) {
        ASIOChannelInfo info = {};
        info.channel = channel;
        info.isInput = ASIOTrue;
        EXPECT_EQ(asio->getChannelInfo(&info), ASE_InvalidParameter) << channel;
    }
    // 44100.5 shows that a near miss is not rounded to a supported rate, and NaN, which compares
    // unequal to everything, must not slip through a comparison. Both calls have to agree on each
    // value.
    for (double rate : {32000.0, 44100.5, -48000.0, 1e30, std::nan("")}) {
        EXPECT_EQ(asio->canSampleRate(rate), ASE_NoClock) << rate;
        EXPECT_EQ(asio->setSampleRate(rate), ASE_NoClock) << rate;
    }
    // In ASIO a rate of 0 asks for external sync. It gets a different error from an unsupported
    // rate, and before init the same call succeeds.
    EXPECT_EQ(asio->setSampleRate(0), ASE_InvalidMode);
    for (LONG selector : std::initializer_list<LONG>{4, 5, 6, 7, 8, 12, 0x7FFFFFFF, kAsioSetIoFormat, kAsioGetIoFormat,
                                                     kAsioCanDoIoFormat})
        EXPECT_EQ(asio->future(selector, nullptr), ASE_InvalidParameter) << selector;
    // The input monitor selectors are told apart from the ones above: with the same null argument
    // they answer ASE_NotPresent, not ASE_InvalidParameter.
    EXPECT_EQ(asio->future(kAsioSetInputMonitor, nullptr), ASE_NotPresent);
    EXPECT_EQ(asio->future(kAsioCanInputMonitor, nullptr), ASE_NotPresent);
    ASIOIoFormat format = {};
    format.FormatType = 7;
    EXPECT_EQ(asio->future(kAsioSetIoFormat, &format), ASE_InvalidParameter);
    EXPECT_EQ(asio->future(kAsioCanDoIoFormat, &format), ASE_InvalidParameter);
}

// createBuffers checks all it is given before anything changes: a refused
// call leaves the driver initialized, so start still refuses and a good
// createBuffers then succeeds.
TEST_F(AsioDriverTest, CreateBuffersRefusesBadInputAndKeepsItsState) {
    StartInitialized();
    LONG minimum = 0, maximum = 0, size = 0, granularity = 0;
    ASSERT_EQ(asio->getBufferSize(&minimum, &maximum, &size, &granularity), ASE_OK);
    std::vector<ASIOBufferInfo> good = Channels(2, 2);
    std::vector<ASIOBufferInfo> duplicate = {{ASIOTrue, 1, {}}, {ASIOTrue, 1, {}}};
    std::vector<ASIOBufferInfo> farInput = {{ASIOTrue, 20, {}}};
    std::vector<ASIOBufferInfo> negative = {{ASIOFalse, -1, {}}};
    std::vector<ASIOBufferInfo> many = Channels(18, 20);
    // The list already holds all 38 channels, 18 in and 20 out, so a 39th entry can only repeat
    // one. This row therefore breaks the limit on the count and the ban on duplicates together.
    many.push_back({ASIOTrue, 0, {}});
    // Works on a copy, because HostCallbacks points to one table shared by the whole process;
    // clearing asioMessage there would spoil the good calls too.
    ASIOCallbacks noMessage = *HostCallbacks();
    noMessage.asioMessage = nullptr;
    // Apart from the last row, each one spoils a single part of a good call, so a refusal can be
    // put down to that part. The text names the row when a check in the shared loop fails.
    struct BadCall {
        const char* what;
        ASIOBufferInfo* infos;
        LONG count;
        LONG bufferSize;
        ASIOCallbacks* callbacks;
    } calls[] = {
        {"size 0", good.data(), 4, 0, HostCallbacks()},
        {"size 1", good.data(), 4, 1, HostCallbacks()},
        {"size 23", good.data(), 4, 23, HostCallbacks()},
        {"size 4097", good.data(), 4, 4097, HostCallbacks()},
        {"size 2^31", good.data(), 4, std::numeric_limits<LONG>::min(), HostCallbacks()},
        {"no callbacks", good.data(), 4, size, nullptr},
        {"no asioMessage", good.data(), 4, size, &noMessage},
        {"no infos", nullptr, 1, size, HostCallbacks()},
        {"negative count", good.data(), -1, size, HostCallbacks()},
        {"duplicate channel", duplicate.data(), 2, size, HostCallbacks()},
        {"input 20 of 18", farInput.data(), 1, size, HostCallbacks()},
        {"output -1", negative.data(), 1, size, HostCallbacks()},
        {"more than every channel", many.data(), (LONG)many.size(), size, HostCallbacks()},
    };
    for (const BadCall& call : calls) {
        EXPECT_EQ(asio->createBuffers(call.infos, call.count, call.bufferSize, call.callbacks), ASE_InvalidParameter)
            << call.what;
        EXPECT_EQ(asio->start(), ASE_NotPresent) << call.what;
        // Having nothing to dispose of shows that the refused call left no half-made buffers
        // behind.
        EXPECT_EQ(asio->disposeBuffers(), ASE_NotPresent) << call.what;
    }
    ASSERT_EQ(asio->createBuffers(good.data(), 4, size, HostCallbacks()), ASE_OK);
    // Success writes the buffer addresses into the caller's own infos. The repeated call then has
    // good arguments but comes in the wrong state, hence ASE_InvalidMode rather than
    // ASE_InvalidParameter.
    EXPECT_NE(good[0].buffers[0], nullptr);
    EXPECT_EQ(asio->createBuffers(good.data(), 4, size, HostCallbacks()), ASE_InvalidMode);
    ASIOChannelInfo info = {};
    // Channels(2, 2) prepared inputs 0 and 1, so input 1 is active and input 2 is the first that
    // is not.
    info.channel = 1;
    info.isInput = ASIOTrue;
    ASSERT_EQ(asio->getChannelInfo(&info), ASE_OK);
    EXPECT_EQ(info.isActive, ASIOTrue);
    info.channel = 2;
    ASSERT_EQ(asio->getChannelInfo(&info), ASE_OK);
    EXPECT_EQ(info.isActive, ASIOFalse);
    EXPECT_EQ(asio->disposeBuffers(), ASE_OK);
}

// Takes the driver up from initialized to prepared to running and back down again, trying at each
// stage the calls that belong to another one. Each refusal must leave the stage as it was, because
// the next good call depends on it.
TEST_F(AsioDriverTest, CallsInTheWrongStateAreRefused) {
    StartInitialized();
    LONG minimum = 0, maximum = 0, size = 0, granularity = 0;
    ASSERT_EQ(asio->getBufferSize(&minimum, &maximum, &size, &granularity), ASE_OK);
    EXPECT_EQ(asio->start(), ASE_NotPresent);
    EXPECT_EQ(asio->stop(), ASE_NotPresent);
    EXPECT_EQ(asio->disposeBuffers(), ASE_NotPresent);
    // No channel: prepared, but nothing to stream.
    ASSERT_EQ(asio->createBuffers(nullptr, 0, size, HostCallbacks()), ASE_OK);
    EXPECT_EQ(asio->start(), ASE_NotPresent);
    ASSERT_EQ(asio->disposeBuffers(), ASE_OK);
    std::vector<ASIOBufferInfo> infos = Channels(1, 1);
    ASSERT_EQ(asio->createBuffers(infos.data(), 2, size, HostCallbacks()), ASE_OK);
    EXPECT_EQ(asio->stop(), ASE_NotPresent);
    ASSERT_EQ(asio->start(), ASE_OK);
    EXPECT_EQ(asio->start(), ASE_NotPresent);
    EXPECT_EQ(asio->disposeBuffers(), ASE_NotPresent);
    ASIOIoFormat format = {};
    // A known format type, unlike the 7 used in the bad value test, so it is the running stream
    // that causes this refusal.
    format.FormatType = kASIODSDFormat;
    EXPECT_EQ(asio->future(kAsioSetIoFormat, &format), ASE_InvalidMode);
    // Waiting for four switches makes sure that buffers are really turning over before stop is
    // tried.
    ASSERT_TRUE(WaitForSwitches(4));
    EXPECT_EQ(asio->stop(), ASE_OK);
    EXPECT_EQ(asio->stop(), ASE_NotPresent);
    EXPECT_EQ(asio->disposeBuffers(), ASE_OK);
    // Neither the refused calls nor an ordinary stop may ask the host for a reset.
    EXPECT_EQ(Record().resetRequests, 0);
}

}  // namespace
}  // namespace asiotest
