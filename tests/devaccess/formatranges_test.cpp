// The user-side format-range tables and what is derived from them: a unit's
// limits at a rate, the channel count an endpoint is moved to, and the
// rewriting of an endpoint's wave format.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "deviceenumeration.h"
#include "devicerequests.h"
#include "endpointformats.h"

namespace {

// Stands in the cases below for the minimum bits and rate when no row has the asked rate. The
// maximums are then 0, so a minimum above its maximum marks an empty span.
constexpr ULONG kNone = 0xFFFFFFFF;

TEST(FormatRanges, EachSpeedAndDirectionHasItsRowsOfOneDepthAtOneRate) {
    struct Case {
        ULONG speed;
        BOOL capture;
        ULONG rows;
    };
    // Both row counts are three depths times the rates on offer: 18 is 3 x 6, and 3 is 3 x 1.
    for (const Case& c : std::vector<Case>{{3, TRUE, 18}, {4, FALSE, 18}, {2, TRUE, 18}, {1, FALSE, 3}, {0, TRUE, 3}}) {
        const KSDATARANGE_AUDIO* rows = NULL;
        ULONG count = 0;
        ASSERT_TRUE(GetFormatRanges(c.capture, c.speed, &rows, &count));
        ASSERT_EQ(count, c.rows) << c.speed;
        for (ULONG index = 0; index < count; ++index) {
            EXPECT_EQ(rows[index].DataRange.FormatSize, sizeof(KSDATARANGE_AUDIO));
            EXPECT_EQ(rows[index].MinimumBitsPerSample, rows[index].MaximumBitsPerSample);
            EXPECT_EQ(rows[index].MinimumSampleFrequency, rows[index].MaximumSampleFrequency);
            // The divisor is the number of rows per depth. With 18 rows, index 7 gives 7 / 6 = 1
            // and so 16 + 8 = 24 bits; with 3 rows, index 2 gives 32 bits.
            EXPECT_EQ(rows[index].MinimumBitsPerSample, 16 + 8 * (index / (count == 3 ? 1 : 6)));
        }
    }
    // The same speed and direction succeed above, so this refusal comes from the null out
    // pointers.
    EXPECT_FALSE(GetFormatRanges(TRUE, 3, NULL, NULL));
}

TEST(FormatRanges, LimitsAtARateSpanTheRowsOfThatRate) {
    struct Case {
        ULONG kind;
        BOOL capture;
        ULONG rate;
        ULONG channels, minimumBits, maximumBits, minimumRate, maximumRate;
    };
    // The channel limit falls as the rate rises: kind 2 captures 18 channels at 96000 but 16 at
    // 176400. The last two cases ask for a rate their kind has no row for.
    const std::vector<Case> cases = {
        {3, TRUE, 48000, 18, 16, 32, 48000, 48000},     {3, FALSE, 48000, 20, 16, 32, 48000, 48000},
        {2, TRUE, 96000, 18, 16, 32, 96000, 96000},     {2, TRUE, 176400, 16, 16, 32, 176400, 176400},
        {2, FALSE, 192000, 16, 16, 32, 192000, 192000}, {1, TRUE, 44100, 2, 16, 32, 44100, 44100},
        {1, TRUE, 48000, 0, kNone, 0, kNone, 0},        {3, FALSE, 22050, 0, kNone, 0, kNone, 0},
    };
    for (const Case& c : cases) {
        DevInfoItem item;
        item.kind = c.kind;
        KSDATARANGE_AUDIO limits;
        // A field the call leaves unwritten would keep 0x5A5A5A5A, which matches no expected
        // value.
        memset(&limits, 0x5A, sizeof limits);
        // A rate without rows still answers TRUE, so a caller must look at the limits, for
        // instance at zero channels, to learn that nothing matched.
        ASSERT_TRUE(item.GetFormatRangeLimits(c.capture, c.rate, &limits));
        EXPECT_EQ(limits.MaximumChannels, c.channels) << c.kind << " " << c.rate;
        EXPECT_EQ(limits.MinimumBitsPerSample, c.minimumBits) << c.kind << " " << c.rate;
        EXPECT_EQ(limits.MaximumBitsPerSample, c.maximumBits) << c.kind << " " << c.rate;
        EXPECT_EQ(limits.MinimumSampleFrequency, c.minimumRate) << c.kind << " " << c.rate;
        EXPECT_EQ(limits.MaximumSampleFrequency, c.maximumRate) << c.kind << " " << c.rate;
        // A table row carries its own size here and the limits carry 0, so the result is not a
        // complete data range.
        EXPECT_EQ(limits.DataRange.FormatSize, 0u);
    }
    DevInfoItem item;
    EXPECT_FALSE(item.GetFormatRangeLimits(TRUE, 48000, NULL));
}

TEST(AdaptChannelCount, TheCountMovesToTheTablesOrToTwoWhicheverIsNearer) {
    struct Case {
        BOOL capture;
        ULONG speed;
        USHORT channels;
        USHORT bits;
        ULONG rate;
        USHORT adapted;
    };
    // The nearer of 2 and the table's count wins. For 20 wanted and 16 on offer the distances are
    // 18 and 4, giving 16; for 12 wanted and 18 on offer they are 10 and 6, giving 18; 10 is 8
    // away from both, and the tie goes to 18. Without a row for the bits and rate the count
    // becomes 0, even if it was 2.
    const std::vector<Case> cases = {
        {FALSE, 2, 2, 24, 192000, 2},                                // more on offer, 2 stays
        {FALSE, 2, 20, 24, 192000, 16},                              // fewer on offer
        {TRUE, 2, 3, 24, 48000, 2},                                  // 18 on offer: 2 is nearer
        {TRUE, 2, 12, 24, 48000, 18},                                // 18 is nearer
        {TRUE, 2, 10, 24, 48000, 18},                                // as near as 2: the table's
        {TRUE, 2, 18, 24, 48000, 18},   {TRUE, 2, 2, 20, 48000, 0},  // no row of 20 bits
        {TRUE, 1, 2, 16, 48000, 0},                                  // other speed away from 44100
        {TRUE, 1, 1, 16, 44100, 2},     {FALSE, 3, 0, 32, 96000, 2},
    };
    for (const Case& c : cases) {
        USHORT channels = c.channels;
        // The count goes in and comes back through one pointer, so a copy is passed and the case
        // keeps the wanted count for the failure message.
        AdaptChannelCount(c.capture, c.speed, &channels, c.bits, c.rate);
        EXPECT_EQ(channels, c.adapted) << c.channels << " channels of " << c.bits << " bits at " << c.rate;
    }
}

// The mask 0x3F is wrong for the counts used below, so a test can tell that FillWaveFormat
// replaced it. The default cbSize of 22 is the 40 bytes of the extensible structure less the 18 of
// WAVEFORMATEX.
WAVEFORMATEXTENSIBLE Extensible(WORD channels, WORD container, WORD valid, WORD cbSize = 22) {
    WAVEFORMATEXTENSIBLE format = {};
    format.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    format.Format.nChannels = channels;
    format.Format.wBitsPerSample = container;
    format.Format.nSamplesPerSec = 44100;
    format.Format.nBlockAlign = static_cast<WORD>(channels * container / 8);
    format.Format.nAvgBytesPerSec = format.Format.nBlockAlign * 44100;
    format.Format.cbSize = cbSize;
    format.Samples.wValidBitsPerSample = valid;
    format.dwChannelMask = 0x3F;
    format.SubFormat.Data1 = 1;
    return format;
}

TEST(FillWaveFormat, TheFieldsFollowTheChannelsBitsAndRate) {
    struct Case {
        WORD channels;
        WORD bits;
        DWORD mask;
    };
    // One channel maps to front centre (4) and two to front left plus front right (1 + 2 = 3). Six
    // get mask 0, which assigns no speaker positions.
    for (const Case& c : std::vector<Case>{{1, 24, 4}, {2, 24, 3}, {6, 16, 0}}) {
        WAVEFORMATEXTENSIBLE format = Extensible(2, 16, 16);
        ASSERT_EQ(FillWaveFormat(&format.Format, c.channels, c.bits, 96000), S_OK);
        EXPECT_EQ(format.Format.nChannels, c.channels);
        EXPECT_EQ(format.Format.nSamplesPerSec, 96000u);
        EXPECT_EQ(format.Format.nBlockAlign, c.channels * c.bits / 8);
        // For two channels of 24 bits a frame is 2 * 24 / 8 = 6 bytes, so a second at 96000 takes
        // 576000.
        EXPECT_EQ(format.Format.nAvgBytesPerSec, c.channels * c.bits / 8 * 96000u);
        EXPECT_EQ(format.Samples.wValidBitsPerSample, c.bits);
        EXPECT_EQ(format.dwChannelMask, c.mask);
        EXPECT_EQ(format.SubFormat.Data1, 1u);
    }
}

TEST(FillWaveFormat, ValidBitsStayApartFromTheContainerAndShortFormatsKeepTheirBytes) {
    WAVEFORMATEXTENSIBLE packed = Extensible(2, 32, 24);
    // The container stays at 32 bits here, so the 24 valid bits survive. The next call shrinks it
    // to 16, which cannot hold 24, and the valid bits follow the container.
    ASSERT_EQ(FillWaveFormat(&packed.Format, 2, 32, 48000), S_OK);
    EXPECT_EQ(packed.Samples.wValidBitsPerSample, 24) << "24 valid bits in the same 32-bit container";
    ASSERT_EQ(FillWaveFormat(&packed.Format, 2, 16, 48000), S_OK);
    EXPECT_EQ(packed.Samples.wValidBitsPerSample, 16);

    // A plain format keeps its tag and gets no extensible fields; an
    // extensible tag whose cbSize does not cover them gets none either.
    for (WORD tag : {WORD{WAVE_FORMAT_PCM}, WORD{WAVE_FORMAT_EXTENSIBLE}}) {
        // The buffer has the full extensible size although cbSize will say 0, so a stray write
        // past the first 18 bytes lands in the 0xEE filler and is seen.
        std::vector<BYTE> bytes(sizeof(WAVEFORMATEXTENSIBLE), 0xEE);
        WAVEFORMATEX plain = {tag, 2, 44100, 176400, 4, 16, 0};
        memcpy(bytes.data(), &plain, sizeof plain);
        auto* format = reinterpret_cast<WAVEFORMATEX*>(bytes.data());
        ASSERT_EQ(FillWaveFormat(format, 1, 24, 48000), S_OK);
        EXPECT_EQ(format->wFormatTag, tag);
        EXPECT_EQ(format->nBlockAlign, 3);
        for (size_t at = sizeof(WAVEFORMATEX); at < bytes.size(); ++at) ASSERT_EQ(bytes[at], 0xEE) << tag;
    }
    WAVEFORMATEXTENSIBLE format = Extensible(2, 16, 16);
    EXPECT_EQ(FillWaveFormat(&format.Format, 0, 16, 48000), E_INVALIDARG);
    EXPECT_EQ(FillWaveFormat(&format.Format, 2, 0, 48000), E_INVALIDARG);
    EXPECT_EQ(FillWaveFormat(NULL, 2, 16, 48000), E_INVALIDARG);
    EXPECT_EQ(format.Format.nChannels, 2) << "a refused format is left as it was";
}

}  // namespace
