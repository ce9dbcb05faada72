// The multimedia timer's clock: milliseconds since the machine started,
// wrapping after 2^32 ms.
#pragma once

#include <windef.h>

typedef UINT MMRESULT;
#define TIMERR_NOERROR 0
#define TIMERR_NOCANDO 97

DWORD WINAPI timeGetTime();
MMRESULT WINAPI timeBeginPeriod(UINT uPeriod);  // 1 to 1000 ms
MMRESULT WINAPI timeEndPeriod(UINT uPeriod);
