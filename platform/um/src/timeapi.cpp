// The multimedia clock: the machine's millisecond count, shifted by the
// offset a test sets, wrapping at 2^32 as on Windows.
#include "client.h"

#include <simum/mmcss.h>
#include <timeapi.h>

#include <atomic>

namespace {
std::atomic<DWORD> offset{0};
}

DWORD WINAPI timeGetTime() { return static_cast<DWORD>(GetTickCount64()) + offset.load(); }

MMRESULT WINAPI timeBeginPeriod(UINT uPeriod) {
    return uPeriod >= 1 && uPeriod <= 1000 ? TIMERR_NOERROR : TIMERR_NOCANDO;
}
MMRESULT WINAPI timeEndPeriod(UINT uPeriod) { return timeBeginPeriod(uPeriod); }

void simum::SetTimeGetTimeOffset(DWORD value) { offset = value; }
