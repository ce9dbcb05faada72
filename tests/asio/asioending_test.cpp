// The ends of streaming that the host must hear of: units drifting apart
// and a unit removed mid-stream. The unit host polls the adapter without the
// engine's locks, so these stay out of the ThreadSanitizer pass.
#include "asiohostfixture.h"

#include <settingsnames.h>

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

TEST_F(AsioEndingTest, RemovalMidStreamEndsStreamingWithAReset) {
    qtr5test::UnitOptions options;
    options.marginAddend = 2048;
    StartMachine(options);
    WriteSetting(SETTING_ID_BUFFER_SIZE, 256);
    ASSERT_EQ(asio->init(nullptr), ASIOTrue);
    CreateBuffers(1, 1);
    ASSERT_EQ(asio->start(), ASE_OK);
    ASSERT_TRUE(Streams());
    machine->SurpriseRemove();
    EXPECT_TRUE(WaitForResets(1));
    EXPECT_EQ(asio->stop(), ASE_OK);
}

}  // namespace
}  // namespace asiotest
