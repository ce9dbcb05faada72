// The kernel's format tables: per bus speed and direction, the sample rates
// and bit depths that exist and the channel counts on the bus
// (StreamFormatTable) and on the filter's pins (PinDataRangeTable). Each row
// is one bit depth at one rate.
#pragma once

#include <ksmedia.h>

struct FormatTable {
    const KSDATARANGE_AUDIO* Rows;
    ULONG RowCount;
};

// Indexed [FormatTableSpeed][direction], direction 0 playback, 1 capture.
extern const FormatTable StreamFormatTable[3][2];
extern const FormatTable PinDataRangeTable[3][2];
