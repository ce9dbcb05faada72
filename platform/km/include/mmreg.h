// Wave format tags and the wave format structures. Both structures are
// byte-packed, as they travel inside other structures and on disk.
#pragma once

#include <basetsd.h>
#include <guiddef.h>

// Describes uncompressed and tagged audio formats as byte-exact headers. A reader takes wFormatTag
// first; the tag WAVE_FORMAT_EXTENSIBLE says that the longer structure is present, whose SubFormat
// GUID then names the real encoding and whose dwChannelMask assigns channels to the SPEAKER_ bits.
// The size assertions hold the layouts fixed.
#define WAVE_FORMAT_UNKNOWN 0x0000
#define WAVE_FORMAT_PCM 0x0001
#define WAVE_FORMAT_ADPCM 0x0002
#define WAVE_FORMAT_IEEE_FLOAT 0x0003
#define WAVE_FORMAT_ALAW 0x0006
#define WAVE_FORMAT_MULAW 0x0007
#define WAVE_FORMAT_EXTENSIBLE 0xFFFE

#pragma pack(push, 1)

typedef struct tWAVEFORMATEX {
    WORD wFormatTag;
    WORD nChannels;
    DWORD nSamplesPerSec;
    DWORD nAvgBytesPerSec;
    // Bytes of one sample for all channels together. For PCM, 2 channels of 16 bits give 2 * 16 /
    // 8 = 4, and at 48000 samples per second nAvgBytesPerSec is 48000 * 4 = 192000.
    WORD nBlockAlign;
    WORD wBitsPerSample;
    WORD cbSize;  // bytes of format-specific data after this structure
} WAVEFORMATEX, *PWAVEFORMATEX, *LPWAVEFORMATEX;
typedef const WAVEFORMATEX* PCWAVEFORMATEX;
typedef const WAVEFORMATEX* LPCWAVEFORMATEX;
// Without the packing, DWORD alignment would round the size up to 20.
static_assert(sizeof(WAVEFORMATEX) == 18, "WAVEFORMATEX is 18 bytes");

// Read the fields after Format only once cbSize is known to cover them: 40 - 18 = 22 bytes.
typedef struct {
    WAVEFORMATEX Format;
    union {
        WORD wValidBitsPerSample;
        WORD wSamplesPerBlock;
        WORD wReserved;
    } Samples;
    DWORD dwChannelMask;
    GUID SubFormat;
} WAVEFORMATEXTENSIBLE, *PWAVEFORMATEXTENSIBLE;
typedef const WAVEFORMATEXTENSIBLE* PCWAVEFORMATEXTENSIBLE;
static_assert(sizeof(WAVEFORMATEXTENSIBLE) == 40, "WAVEFORMATEXTENSIBLE is 40 bytes");

#pragma pack(pop)

// Channel positions of dwChannelMask.
#define SPEAKER_FRONT_LEFT 0x00000001
#define SPEAKER_FRONT_RIGHT 0x00000002
#define SPEAKER_FRONT_CENTER 0x00000004
#define SPEAKER_LOW_FREQUENCY 0x00000008
#define SPEAKER_BACK_LEFT 0x00000010
#define SPEAKER_BACK_RIGHT 0x00000020
#define SPEAKER_FRONT_LEFT_OF_CENTER 0x00000040
#define SPEAKER_FRONT_RIGHT_OF_CENTER 0x00000080
#define SPEAKER_BACK_CENTER 0x00000100
#define SPEAKER_SIDE_LEFT 0x00000200
#define SPEAKER_SIDE_RIGHT 0x00000400
#define SPEAKER_TOP_CENTER 0x00000800
#define SPEAKER_TOP_FRONT_LEFT 0x00001000
#define SPEAKER_TOP_FRONT_CENTER 0x00002000
#define SPEAKER_TOP_FRONT_RIGHT 0x00004000
#define SPEAKER_TOP_BACK_LEFT 0x00008000
#define SPEAKER_TOP_BACK_CENTER 0x00010000
#define SPEAKER_TOP_BACK_RIGHT 0x00020000
#define SPEAKER_RESERVED 0x7FFC0000
#define SPEAKER_ALL 0x80000000

// Manufacturer IDs of the multimedia registration, and the GUID a
// manufacturer ID stands for in a KS component ID.
#define MM_MICROSOFT 1
// The ID is cut to 16 bits and added to Data1, so ID 1 gives 0xD5A47FA8. The guid argument is
// evaluated once per assignment and must have no side effects.
#define INIT_MMREG_MID(guid, id)                   \
    {                                              \
        (guid)->Data1 = 0xD5A47FA7 + (USHORT)(id); \
        (guid)->Data2 = 0x6D98;                    \
        (guid)->Data3 = 0x11D1;                    \
        (guid)->Data4[0] = 0xA2;                   \
        (guid)->Data4[1] = 0x1A;                   \
        (guid)->Data4[2] = 0x00;                   \
        (guid)->Data4[3] = 0xA0;                   \
        (guid)->Data4[4] = 0xC9;                   \
        (guid)->Data4[5] = 0x22;                   \
        (guid)->Data4[6] = 0x31;                   \
        (guid)->Data4[7] = 0x96;                   \
    }
