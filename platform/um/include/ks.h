// Kernel Streaming for user mode: what user-mode code of the package needs,
// the interface categories it enumerates. A program that also sees the
// kernel's headers (tests and tools of the machine) gets the kernel's.
#pragma once

#if __has_include(<wdm.h>)
#include_next <ks.h>
#else
#include <guiddef.h>
#endif
