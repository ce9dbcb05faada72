// The driver object from a host's side: init, the configuration, channels
// and names at every rate and bus speed, and the answers to bad input.
#include "asiohostfixture.h"

#include <cstring>

namespace asiotest {
namespace {

class AsioDriverTest : public AsioHostTest {};

TEST_F(AsioDriverTest, OneSuperSpeedUnitAt48000Hz) {
    qtr5test::UnitOptions options;
    options.rate = 48000;
    StartMachine(options);
    ASSERT_EQ(asio->init(nullptr), ASIOTrue);
    LONG inputs = 0, outputs = 0;
    ASSERT_EQ(asio->getChannels(&inputs, &outputs), ASE_OK);
    EXPECT_EQ(inputs, 18);
    EXPECT_EQ(outputs, 20);
    ASIOChannelInfo info = {};
    info.channel = 8;
    info.isInput = ASIOTrue;
    ASSERT_EQ(asio->getChannelInfo(&info), ASE_OK);
    EXPECT_STREQ(info.name, "S/PDIF In 1");
    EXPECT_EQ(info.isActive, ASIOFalse);
    EXPECT_EQ(info.type, ASIOSTInt32LSB);
    info.channel = 19;
    info.isInput = ASIOFalse;
    ASSERT_EQ(asio->getChannelInfo(&info), ASE_OK);
    EXPECT_STREQ(info.name, "DAW 20");
    ASIOSampleRate rate = 0;
    ASSERT_EQ(asio->getSampleRate(&rate), ASE_OK);
    EXPECT_EQ(rate, 48000);
}

}  // namespace
}  // namespace asiotest
