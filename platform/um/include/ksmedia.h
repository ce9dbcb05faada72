// Kernel Streaming media types for user mode: the audio category, the wave
// format GUIDs and the audio data range (the kernel's own when a program of the
// machine includes the kernel's headers and not <windows.h>).
#pragma once

#include <ks.h>

#if __has_include(<wdm.h>) && !defined(INVALID_HANDLE_VALUE)
#include_next <ksmedia.h>
#else
#include <mmreg.h>
#endif
