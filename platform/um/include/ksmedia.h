// Kernel Streaming media types for user mode: the audio category, the wave
// format GUIDs and the audio data range (the kernel's own when a program of the
// machine includes the kernel's headers and not <windows.h>).
#pragma once

#include <ks.h>

#if __has_include(<wdm.h>) && !defined(INVALID_HANDLE_VALUE)
#include_next <ksmedia.h>
#else
#include <mmreg.h>

#define STATIC_KSCATEGORY_AUDIO \
    0x6994AD04, 0x93EF, 0x11D0, { 0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96 }
KS_DEFINE_GUID(KSCATEGORY_AUDIO);
#define STATIC_KSDATAFORMAT_TYPE_AUDIO \
    0x73647561, 0x0000, 0x0010, { 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71 }
KS_DEFINE_GUID(KSDATAFORMAT_TYPE_AUDIO);
#define STATIC_KSDATAFORMAT_SUBTYPE_PCM \
    0x00000001, 0x0000, 0x0010, { 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71 }
KS_DEFINE_GUID(KSDATAFORMAT_SUBTYPE_PCM);
#define STATIC_KSDATAFORMAT_SPECIFIER_WAVEFORMATEX \
    0x05589F81, 0xC356, 0x11CE, { 0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A }
KS_DEFINE_GUID(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX);

typedef struct {
    KSDATARANGE DataRange;
    ULONG MaximumChannels;
    ULONG MinimumBitsPerSample;
    ULONG MaximumBitsPerSample;
    ULONG MinimumSampleFrequency;
    ULONG MaximumSampleFrequency;
} KSDATARANGE_AUDIO, *PKSDATARANGE_AUDIO;
static_assert(sizeof(KSDATARANGE_AUDIO) == 88, "KSDATARANGE_AUDIO is 88 bytes");
#endif
