// The ends of streaming that the host must hear of: units drifting apart
// and a unit removed mid-stream. The unit host polls the adapter without the
// engine's locks, so these stay out of the ThreadSanitizer pass.
#include "asiohostfixture.h"

#include <settingsnames.h>

#include <string>

namespace asiotest {
namespace {

class AsioEndingTest : public AsioHostTest {
protected:
    bool Streams() { return WaitForSwitches(Record().switches + 8); }
};

TEST_F(AsioEndingTest, UnitsDriftingApartEndStreamingWithAReset) {
    qtr5test::UnitOptions options;
    options.units = 2;
    options.lastUnitClockRatio = 1.5;
    StartMachine(options);
    WriteSetting(SETTING_ID_BUFFER_SIZE, 1024);
    ASSERT_EQ(asio->init(nullptr), ASIOTrue);
    CreateBuffers(1, 1);
    ASSERT_EQ(asio->start(), ASE_OK);
    EXPECT_TRUE(WaitForResets(1));
    EXPECT_EQ(asio->stop(), ASE_OK);  // still running until the host stops
    EXPECT_EQ(asio->start(), ASE_NotPresent);
}

struct Removal {
    unsigned units, removed;
};

class AsioRemovalTest : public AsioEndingTest, public ::testing::WithParamInterface<Removal> {};

// The failing I/O of the removed unit ends the period loop; the host's stop
// then releases the streams of the units still there.
TEST_P(AsioRemovalTest, RemovalMidStreamEndsStreamingWithAReset) {
    qtr5test::UnitOptions options;
    options.units = GetParam().units;
    options.marginAddend = 2048;
    StartMachine(options);
    WriteSetting(SETTING_ID_BUFFER_SIZE, 256);
    ASSERT_EQ(asio->init(nullptr), ASIOTrue);
    CreateBuffers(1, 1);
    ASSERT_EQ(asio->start(), ASE_OK);
    ASSERT_TRUE(Streams());
    machine->SurpriseRemove(GetParam().removed);
    EXPECT_TRUE(WaitForResets(1));
    EXPECT_EQ(asio->stop(), ASE_OK);
    if (GetParam().removed != 0) {
        EXPECT_TRUE(qtr5test::Eventually([&] { return machine->StreamUses() == 0; }));
    }
}

INSTANTIATE_TEST_SUITE_P(Units, AsioRemovalTest, ::testing::Values(Removal{1, 0}, Removal{3, 1}, Removal{3, 2}),
                         [](const auto& info) {
                             return std::to_string(info.param.units) + "UnitsRemoving" +
                                    std::to_string(info.param.removed);
                         });

}  // namespace
}  // namespace asiotest
