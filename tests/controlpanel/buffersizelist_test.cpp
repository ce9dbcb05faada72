// The slider's buffer sizes for every step of the units, and the rounding of
// a stored size onto them, which must be the ASIO driver's.
#include <windows.h>

#include <gtest/gtest.h>

#include <vector>

#include "buffersizelist.h"

namespace {

std::vector<WORD> Sizes(WORD step) {
    std::vector<WORD> sizes(BufferSizeCount(step));
    FillBufferSizes(step, sizes.data());
    return sizes;
}

TEST(BufferSizeListTest, EveryStepOfTheUnitsGivesItsSlider) {
    struct Expected {
        WORD step;
        UINT count;
        std::vector<WORD> head;
    };
    const Expected table[] = {
        {24, 129, {24, 32, 64, 96}},
        {32, 128, {32, 64, 96}},
        {64, 127, {64, 96, 128}},
    };
    for (const Expected& expected : table) {
        SCOPED_TRACE(expected.step);
        std::vector<WORD> sizes = Sizes(expected.step);
        ASSERT_EQ(sizes.size(), expected.count);
        EXPECT_EQ(std::vector<WORD>(sizes.begin(), sizes.begin() + expected.head.size()), expected.head);
        EXPECT_EQ(sizes.back(), BUFFER_SIZE_MAXIMUM);
        for (size_t index = 1; index < sizes.size(); ++index) EXPECT_LT(sizes[index - 1], sizes[index]);
    }
    EXPECT_EQ(BufferSizeCount(0), 0u);
}

// For every rate of both bus speeds and every stored size up to past the
// largest: the panel shows and keeps what the driver would use.
TEST(BufferSizeListTest, RoundingAgreesWithTheAsioDriverForEveryRateAndSpeed) {
    const struct {
        UINT32 kind;
        const BufferGranularityEntry* list;
    } speeds[] = {{BUS_SPEED_SUPER, BufferGranularityTable.SuperSpeed},
                  {BUS_SPEED_HIGH, BufferGranularityTable.HighSpeed}};
    for (const auto& speed : speeds) {
        for (const BufferGranularityEntry* row = speed.list; row->SampleRate != 0; ++row) {
            SCOPED_TRACE(testing::Message() << "kind " << speed.kind << " rate " << row->SampleRate);
            std::vector<WORD> sizes = Sizes(static_cast<WORD>(row->Step));
            for (ULONG stored = 0; stored <= 5000; ++stored) {
                int index = -1;
                WORD shown = FindNearestBufferSize(stored, sizes.data(), static_cast<UINT>(sizes.size()), &index);
                ASSERT_EQ(shown, BufferSizeForRate(speed.kind, row->SampleRate, stored)) << stored;
                ASSERT_EQ(sizes[index], shown);
            }
        }
    }
}

TEST(BufferSizeListTest, StoredSizesRoundOntoTheSlider) {
    const std::vector<WORD> step24 = Sizes(24), step32 = Sizes(32);
    const struct {
        const std::vector<WORD>* sizes;
        ULONG stored;
        WORD expected;
    } table[] = {
        {&step32, 48, 64},  // a half goes up, as in the driver
        {&step24, 30, 24},  // below the first power of two: multiples of the step
        {&step32, 50, 64},   {&step32, 5000, 4096},  {&step32, 10, 32},
        {&step24, 10, 24},   {&step32, 65600, 4096},  // the whole stored value counts, not its low 16 bits
        {&step32, 256, 256},                          // an allowed size stays
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.stored);
        EXPECT_EQ(FindNearestBufferSize(row.stored, row.sizes->data(), static_cast<UINT>(row.sizes->size()), NULL),
                  row.expected);
    }
    int index = 7;
    EXPECT_EQ(FindNearestBufferSize(512, NULL, 0, &index), 0);
    EXPECT_EQ(index, 0);
}

}  // namespace
