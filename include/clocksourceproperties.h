// The device properties in which the kernel driver publishes the unit's clock
// sources; user-mode code reads them through SetupAPI.
#pragma once

#if __has_include(<wdm.h>)
#include <wdm.h>
#else
#include <devpropdef.h>
#endif

DEFINE_DEVPROPKEY(DEVPKEY_ClockSourceList, 0xBAD5F1A3, 0x8E85, 0x4F75, 0x84, 0x82, 0x6D, 0x75, 0xF9, 0x73, 0xDF, 0x12,
                  4);
DEFINE_DEVPROPKEY(DEVPKEY_ClockSource, 0xBAD5F1A3, 0x8E85, 0x4F75, 0x84, 0x82, 0x6D, 0x75, 0xF9, 0x73, 0xDF, 0x12, 3);
