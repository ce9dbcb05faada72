// Kernel Streaming media categories for user mode (the kernel's own when a
// program also sees the kernel's headers).
#pragma once

#include <ks.h>

#if __has_include(<wdm.h>)
#include_next <ksmedia.h>
#else
// {6994AD04-93EF-11D0-A3CC-00A0C9223196}
inline constexpr GUID KSCATEGORY_AUDIO = {0x6994AD04, 0x93EF, 0x11D0, {0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
#endif
