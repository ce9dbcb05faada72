// The control panel's tables against what the rest of the package accepts.
#include <windows.h>

#include <gtest/gtest.h>

#include <asiocontrol.h>

#include "controlpaneltables.h"

namespace {

TEST(ControlPanelTablesTest, RateRowsAscendAndNameTheirRate) {
    for (int row = 0; row < SAMPLE_RATE_ROWS; ++row) {
        WCHAR text[32];
        // The expected text is built from the number, so a row whose rate and text disagree fails:
        // 44100 must read exactly "44100 Hz", with no separator or padding.
        swprintf_s(text, TEXT("%lu Hz"), SampleRateTable[row].rate);
        EXPECT_EQ(wcscmp(SampleRateTable[row].text, text), 0) << row;
        // Row 0 has no predecessor to compare with; the strict comparison after it refuses
        // duplicates too.
        if (row > 0) {
            EXPECT_GT(SampleRateTable[row].rate, SampleRateTable[row - 1].rate);
        }
    }
}

TEST(ControlPanelTablesTest, ClockSourcesAreTheIdsTheDriverAcceptsEndedByZero) {
    // Stops one row short: the last row is the terminator, whose zero id and empty text are
    // checked separately below.
    for (int row = 0; row + 1 < CLOCK_SOURCE_ROWS; ++row) {
        EXPECT_GE(ClockSourceTable[row].id, static_cast<ULONG>(ASIO_CLOCK_SOURCE_FIRST));
        EXPECT_LE(ClockSourceTable[row].id, static_cast<ULONG>(ASIO_CLOCK_SOURCE_LAST));
        EXPECT_NE(ClockSourceTable[row].text[0], 0);
    }
    EXPECT_EQ(ClockSourceTable[CLOCK_SOURCE_ROWS - 1].id, 0u);
    EXPECT_EQ(ClockSourceTable[CLOCK_SOURCE_ROWS - 1].text[0], 0);
}

}  // namespace
