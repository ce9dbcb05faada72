// Kernel Streaming for user mode: what user-mode code of the package needs,
// the data format and range header. A program that also sees the kernel's
// headers and not <windows.h> (tests and tools of the machine) gets the kernel's.
#pragma once

#if __has_include(<wdm.h>) && !defined(INVALID_HANDLE_VALUE)
#include_next <ks.h>
#else
#include <guiddef.h>
#include <windef.h>

// A GUID constant from its STATIC_ initialiser list.
#define KS_DEFINE_GUID(name) inline constexpr GUID name = {STATIC_##name}
#define STATICGUIDOF(guid) STATIC_##guid

// The header of every data format and data range, laid out as the kernel's.
typedef union {
    struct {
        ULONG FormatSize;
        ULONG Flags;
        ULONG SampleSize;
        ULONG Reserved;
        GUID MajorFormat;
        GUID SubFormat;
        GUID Specifier;
    };
    LONGLONG Alignment;
} KSDATAFORMAT, *PKSDATAFORMAT, KSDATARANGE, *PKSDATARANGE;
static_assert(sizeof(KSDATAFORMAT) == 64, "KSDATAFORMAT is 64 bytes");
#endif
