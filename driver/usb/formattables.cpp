// The format tables: per bus speed and direction, the sample rates and bit
// depths that exist and the channel counts on the bus and on the pins.
#include "usb/formattables.h"

namespace {

// Builds one row that matches exactly one format: the bit depth and the rate each serve as both
// minimum and maximum. The channel count is given once, as a maximum.
#define AUDIO_RANGE(channels, bits, rate)                        \
    {                                                            \
        {{sizeof(KSDATARANGE_AUDIO),                             \
          0,                                                     \
          0,                                                     \
          0,                                                     \
          {STATICGUIDOF(KSDATAFORMAT_TYPE_AUDIO)},               \
          {STATICGUIDOF(KSDATAFORMAT_SUBTYPE_PCM)},              \
          {STATICGUIDOF(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX)}}}, \
            (channels), (bits), (bits), (rate), (rate)           \
    }

// One bit depth at the six rates, with one channel count up to 96000 Hz and
// another at 176400 and 192000 Hz.
#define RATE_ROWS(bits, lowRateChannels, highRateChannels)                                    \
    AUDIO_RANGE(lowRateChannels, bits, 44100), AUDIO_RANGE(lowRateChannels, bits, 48000),     \
        AUDIO_RANGE(lowRateChannels, bits, 88200), AUDIO_RANGE(lowRateChannels, bits, 96000), \
        AUDIO_RANGE(highRateChannels, bits, 176400), AUDIO_RANGE(highRateChannels, bits, 192000)

// Three depths at six rates make 18 rows, ordered by depth and then by rate.
#define DEPTH_ROWS(lowRateChannels, highRateChannels)                                                   \
    RATE_ROWS(16, lowRateChannels, highRateChannels), RATE_ROWS(24, lowRateChannels, highRateChannels), \
        RATE_ROWS(32, lowRateChannels, highRateChannels)

// Full speed offers 44100 Hz only, so a table has three rows.
#define FULL_SPEED_ROWS(channels) \
    AUDIO_RANGE(channels, 16, 44100), AUDIO_RANGE(channels, 24, 44100), AUDIO_RANGE(channels, 32, 44100)

const KSDATARANGE_AUDIO StreamFormatsSuperSpeed[] = {DEPTH_ROWS(32, 32)};
// High speed halves the channels at the two highest rates: 32 up to 96000 Hz, 16 at 176400 and
// 192000 Hz.
const KSDATARANGE_AUDIO StreamFormatsHighSpeed[] = {DEPTH_ROWS(32, 16)};
const KSDATARANGE_AUDIO StreamFormatsFullSpeed[] = {FULL_SPEED_ROWS(2)};

// Pins show fewer channels than the bus carries, here 20 of 32. The rows keep the order of the
// stream table, so equal indexes mean equal depth and rate.
const KSDATARANGE_AUDIO PinRangesSuperSpeedPlayback[] = {DEPTH_ROWS(20, 20)};
const KSDATARANGE_AUDIO PinRangesSuperSpeedCapture[] = {DEPTH_ROWS(18, 18)};
const KSDATARANGE_AUDIO PinRangesHighSpeedPlayback[] = {DEPTH_ROWS(20, 16)};
// Capture drops only from 18 to 16 at the highest rates, where pins and bus have the same count.
const KSDATARANGE_AUDIO PinRangesHighSpeedCapture[] = {DEPTH_ROWS(18, 16)};
const KSDATARANGE_AUDIO PinRangesFullSpeed[] = {FULL_SPEED_ROWS(2)};

// ARRAYSIZE needs the array itself, not a pointer, and keeps the count in step with the rows.
#define TABLE(rows) \
    { rows, ARRAYSIZE(rows) }

}  // namespace

// The first index runs full, high, super speed. Both directions share one table because the bus
// layout does not depend on direction.
const FormatTable StreamFormatTable[3][2] = {
    {TABLE(StreamFormatsFullSpeed), TABLE(StreamFormatsFullSpeed)},
    {TABLE(StreamFormatsHighSpeed), TABLE(StreamFormatsHighSpeed)},
    {TABLE(StreamFormatsSuperSpeed), TABLE(StreamFormatsSuperSpeed)},
};

// Same indexing as StreamFormatTable, but playback and capture differ above full speed.
const FormatTable PinDataRangeTable[3][2] = {
    {TABLE(PinRangesFullSpeed), TABLE(PinRangesFullSpeed)},
    {TABLE(PinRangesHighSpeedPlayback), TABLE(PinRangesHighSpeedCapture)},
    {TABLE(PinRangesSuperSpeedPlayback), TABLE(PinRangesSuperSpeedCapture)},
};
