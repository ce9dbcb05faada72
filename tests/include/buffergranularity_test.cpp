// The rounding of a stored buffer size onto the sizes a rate allows.
#include <buffergranularity.h>

#include <gtest/gtest.h>

namespace {

// Pins down how a stored buffer size becomes one that a bus speed and rate allow, at three levels:
// the step looked up for the pair, the rounding for a given step, and both combined. A table of
// chosen cases drives the combined call, and a sweep over a range of sizes checks the rounding
// alone.
struct RoundingCase {
    UINT32 busSpeed;
    UINT32 rate;
    UINT32 stored;
    UINT32 expected;
};

TEST(BufferGranularity, StoredSizesRoundToTheNearestAllowedSizeHalvesUp) {
    // Both sides of a midpoint are here: 47 gives 32, while 48, halfway to 64, gives 64.
    // 0x80000000 must be capped at 4096; a signed comparison would take it for a negative number.
    const RoundingCase cases[] = {
        {BUS_SPEED_SUPER, 44100, 2048, 2048},  {BUS_SPEED_SUPER, 44100, 30, 24},
        {BUS_SPEED_SUPER, 44100, 48, 64},  // a tie between 32 and 64 goes up
        {BUS_SPEED_SUPER, 48000, 5000, 4096},  {BUS_SPEED_SUPER, 48000, 0, 24},
        {BUS_SPEED_SUPER, 48000, 10, 24},      {BUS_SPEED_SUPER, 48000, 0x80000000u, 4096},
        {BUS_SPEED_HIGH, 88200, 48, 64},       {BUS_SPEED_HIGH, 88200, 50, 64},
        {BUS_SPEED_HIGH, 88200, 47, 32},       {BUS_SPEED_HIGH, 192000, 24, 64},
        {BUS_SPEED_HIGH, 192000, 100, 96},     {BUS_SPEED_SUPER, 192000, 24, 32},
        {BUS_SPEED_SUPER, 192000, 4095, 4096},
    };
    for (const RoundingCase& c : cases) {
        EXPECT_EQ(BufferSizeForRate(c.busSpeed, c.rate, c.stored), c.expected)
            << "speed " << c.busSpeed << " rate " << c.rate << " stored " << c.stored;
    }
}

TEST(BufferGranularity, RatesWithoutAStepGiveMultiplesOf32NeverZero) {
    const UINT32 dsdRates[] = {2822400, 5644800};
    for (UINT32 rate : dsdRates) {
        EXPECT_EQ(GetBufferGranularity(BUS_SPEED_SUPER, rate), 0u);
        // Plain rounding to multiples of 32 would turn 0 to 15 into 0, so this range checks the
        // lower bound as well as 47, the last value below the midpoint.
        for (UINT32 stored = 0; stored < 48; stored++) {
            EXPECT_EQ(BufferSizeForRate(BUS_SPEED_SUPER, rate, stored), 32u) << stored;
        }
        EXPECT_EQ(BufferSizeForRate(BUS_SPEED_HIGH, rate, 48), 64u);
        EXPECT_EQ(BufferSizeForRate(BUS_SPEED_HIGH, rate, 9000), 4096u);
    }
}

TEST(BufferGranularity, OnlyListedSpeedsAndRatesHaveAStep) {
    EXPECT_EQ(GetBufferGranularity(BUS_SPEED_HIGH, 176400), 64u);
    EXPECT_EQ(GetBufferGranularity(BUS_SPEED_SUPER, 176400), 32u);
    EXPECT_EQ(GetBufferGranularity(1, 48000), 0u);
    EXPECT_EQ(GetBufferGranularity(BUS_SPEED_SUPER, 32000), 0u);
}

// Every size the rounding gives is itself kept, and all are between the step
// and the largest size.
TEST(BufferGranularity, RoundedSizesAreFixedPoints) {
    const UINT32 steps[] = {0, 24, 32, 64};
    for (UINT32 step : steps) {
        // Goes 64 past the maximum so that the cap is exercised too. The ASSERT forms end the test
        // at the first bad size instead of reporting thousands.
        for (UINT32 stored = 0; stored <= BUFFER_SIZE_MAXIMUM + 64; stored++) {
            const UINT32 size = RoundBufferSize(step, stored);
            ASSERT_GE(size, step == 0 ? 32u : step);
            ASSERT_LE(size, (UINT32)BUFFER_SIZE_MAXIMUM);
            ASSERT_EQ(RoundBufferSize(step, size), size) << "step " << step << " stored " << stored;
        }
    }
}

}  // namespace
