// The control panel's tables: the sample rates of the rate combo (in the
// order of its rows), the bit depths with their "format" byte and ASIO sample
// type, and the names of the DSD rates and clock sources.
#pragma once

#include <windows.h>

struct SampleRateRow {
    ULONG rate;  // Hz
    LPCWSTR text;
};
#define SAMPLE_RATE_ROWS 6
extern const SampleRateRow SampleRateTable[SAMPLE_RATE_ROWS];

struct BitDepthRow {
    ULONG bits;
    LPCWSTR text;
    ULONG sampleType;  // the ASIO sample type
    BYTE format;       // the value of "format": SETTING_FORMAT_PCM or SETTING_FORMAT_DSD
};
#define BIT_DEPTH_ROWS 3
extern const BitDepthRow BitDepthTable[BIT_DEPTH_ROWS];

struct DsdRateRow {
    ULONG rate;  // Hz
    LPCWSTR text;
};
#define DSD_RATE_ROWS 2
extern const DsdRateRow DsdRateTable[DSD_RATE_ROWS];

// The IDs are those IOCTL_ASIO_SET_CLOCK_SOURCE takes; ended by ID 0.
struct ClockSourceRow {
    ULONG id;
    LPCWSTR text;
};
#define CLOCK_SOURCE_ROWS 5
extern const ClockSourceRow ClockSourceTable[CLOCK_SOURCE_ROWS];
