// Read access to a clock's cached frequency for tests, kept out of the
// driver's header.
#pragma once

#include "usb/audioclock.h"

class CClockTestPeer {
public:
    static ULONG CachedFrequency(const CClock* Clock) { return Clock->m_CurrentFrequency; }
};
