// The data ranges one streaming interface advertises at the current sample
// rate: pointers to rows of the pin data-range table of the bus speed and
// direction. The array is non-paged pool ("USBA") owned by the interface's
// record.
#pragma once

#include <ksmedia.h>

typedef const KSDATARANGE_AUDIO* PCKSDATARANGE_AUDIO;

struct StreamFormatList {
    ULONG Count;
    PCKSDATARANGE_AUDIO* Entries;
};
