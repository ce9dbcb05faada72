/*
 * Holds the constant rows behind the dialog's combos and the names of DSD rates and clock sources.
 */
#include "controlpaneltables.h"

#include <settingsnames.h>

// FillRateCombo adds these rows in order with the rate as item data, so a row is found again by
// its rate, not its text.
const SampleRateRow SampleRateTable[SAMPLE_RATE_ROWS] = {
    {44100, TEXT("44100 Hz")}, {48000, TEXT("48000 Hz")},   {88200, TEXT("88200 Hz")},
    {96000, TEXT("96000 Hz")}, {176400, TEXT("176400 Hz")}, {192000, TEXT("192000 Hz")},
};

// Sample types 17, 18 and 33: ASIOSTInt24LSB, ASIOSTInt32LSB, ASIOSTDSDInt8MSB1.
const BitDepthRow BitDepthTable[BIT_DEPTH_ROWS] = {
    {24, TEXT("24 bits"), 17, SETTING_FORMAT_PCM},
    {32, TEXT("32 bits"), 18, SETTING_FORMAT_PCM},
    {8, TEXT("DSD"), 33, SETTING_FORMAT_DSD},
};

const DsdRateRow DsdRateTable[DSD_RATE_ROWS] = {
    {2822400, TEXT("2.8224MHz")},
    {5644800, TEXT("5.6448MHz")},
};

const ClockSourceRow ClockSourceTable[CLOCK_SOURCE_ROWS] = {
    {40, TEXT("INTERNAL")}, {39, TEXT("S/PDIF")}, {38, TEXT("ADAT")}, {37, TEXT("WORD CLOCK")}, {0, TEXT("")},
};
