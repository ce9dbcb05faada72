// Kernel Streaming's data format header, the audio data range and the GUIDs
// that go with them: one definition for the kernel's <ks.h>/<ksmedia.h> and
// the user-mode ones.
#pragma once

#include <basetsd.h>
#include <guiddef.h>

// A GUID constant from its STATIC_ initialiser list.
#define KS_DEFINE_GUID(name) inline constexpr GUID name = {STATIC_##name}
#define STATICGUIDOF(guid) STATIC_##guid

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

#define STATIC_KSDATAFORMAT_TYPE_AUDIO \
    0x73647561, 0x0000, 0x0010, { 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71 }
KS_DEFINE_GUID(KSDATAFORMAT_TYPE_AUDIO);
#define STATIC_KSDATAFORMAT_SUBTYPE_PCM \
    0x00000001, 0x0000, 0x0010, { 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71 }
KS_DEFINE_GUID(KSDATAFORMAT_SUBTYPE_PCM);
#define STATIC_KSDATAFORMAT_SPECIFIER_WAVEFORMATEX \
    0x05589F81, 0xC356, 0x11CE, { 0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A }
KS_DEFINE_GUID(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX);
#define STATIC_KSCATEGORY_AUDIO \
    0x6994AD04, 0x93EF, 0x11D0, { 0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96 }
KS_DEFINE_GUID(KSCATEGORY_AUDIO);

// A range of wave formats: channels, bit depths and sample rates.
typedef struct {
    KSDATARANGE DataRange;
    ULONG MaximumChannels;
    ULONG MinimumBitsPerSample;
    ULONG MaximumBitsPerSample;
    ULONG MinimumSampleFrequency;
    ULONG MaximumSampleFrequency;
} KSDATARANGE_AUDIO, *PKSDATARANGE_AUDIO;
static_assert(sizeof(KSDATARANGE_AUDIO) == 88, "KSDATARANGE_AUDIO is 88 bytes");
