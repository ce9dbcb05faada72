// Kernel Streaming: data formats and data ranges, and the GUIDs every KS
// client shares. A STATIC_ macro gives a GUID's initialiser list, for
// constant tables; the GUID of the same name is a constant object.
#pragma once

#include <ntdef.h>

// A GUID constant from its STATIC_ initialiser list.
#define KS_DEFINE_GUID(name) inline constexpr GUID name = {STATIC_##name}
#define STATICGUIDOF(guid) STATIC_##guid

#define STATIC_KSDATAFORMAT_TYPE_WILDCARD 0x00000000, 0x0000, 0x0000, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}
KS_DEFINE_GUID(KSDATAFORMAT_TYPE_WILDCARD);
#define STATIC_KSDATAFORMAT_SUBTYPE_WILDCARD 0x00000000, 0x0000, 0x0000, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}
KS_DEFINE_GUID(KSDATAFORMAT_SUBTYPE_WILDCARD);
#define STATIC_KSDATAFORMAT_SPECIFIER_WILDCARD 0x00000000, 0x0000, 0x0000, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}
KS_DEFINE_GUID(KSDATAFORMAT_SPECIFIER_WILDCARD);

// A format that is followed by no specifier structure.
#define STATIC_KSDATAFORMAT_SPECIFIER_NONE 0x0F6417D6, 0xC318, 0x11D0, {0xA4, 0x3F, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}
KS_DEFINE_GUID(KSDATAFORMAT_SPECIFIER_NONE);

// The header of every data format and data range. The LONGLONG member gives
// the union 8-byte alignment, so structures that extend it keep their sizes.
typedef union {
    struct {
        ULONG FormatSize;  // bytes of the whole format or range, extensions included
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
static_assert(alignof(KSDATAFORMAT) == 8, "KSDATAFORMAT is 8-byte aligned");

#define KSDATAFORMAT_BIT_TEMPORAL_COMPRESSION 0
#define KSDATAFORMAT_TEMPORAL_COMPRESSION (1 << KSDATAFORMAT_BIT_TEMPORAL_COMPRESSION)
#define KSDATAFORMAT_BIT_ATTRIBUTES 1
#define KSDATAFORMAT_ATTRIBUTES (1 << KSDATAFORMAT_BIT_ATTRIBUTES)

#define KSDATARANGE_BIT_ATTRIBUTES 1
#define KSDATARANGE_ATTRIBUTES (1 << KSDATARANGE_BIT_ATTRIBUTES)
#define KSDATARANGE_BIT_REQUIRED_ATTRIBUTES 2
#define KSDATARANGE_REQUIRED_ATTRIBUTES (1 << KSDATARANGE_BIT_REQUIRED_ATTRIBUTES)
