// Kernel Streaming for user mode: what user-mode code of the package needs,
// the data format and range header. A program that also sees the kernel's
// headers and not <windows.h> (tests and tools of the machine) gets the kernel's.
#pragma once

#if __has_include(<wdm.h>) && !defined(INVALID_HANDLE_VALUE)
#include_next <ks.h>
#else
#include <ksdatarange.h>
#endif
