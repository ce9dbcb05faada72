// Kernel Streaming media types: the audio and MIDI formats and data ranges,
// their GUIDs, and the audio device-interface category.
#pragma once

#include <stddef.h>

#include <ks.h>
#include <mmreg.h>


// Wave sub-formats: the format tag in the first field of the common base GUID.
#define STATIC_KSDATAFORMAT_SUBTYPE_IEEE_FLOAT \
    0x00000003, 0x0000, 0x0010, { 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71 }
KS_DEFINE_GUID(KSDATAFORMAT_SUBTYPE_IEEE_FLOAT);
#define STATIC_KSDATAFORMAT_SUBTYPE_ALAW \
    0x00000006, 0x0000, 0x0010, { 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71 }
KS_DEFINE_GUID(KSDATAFORMAT_SUBTYPE_ALAW);
#define STATIC_KSDATAFORMAT_SUBTYPE_MULAW \
    0x00000007, 0x0000, 0x0010, { 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71 }
KS_DEFINE_GUID(KSDATAFORMAT_SUBTYPE_MULAW);
#define STATIC_KSDATAFORMAT_SUBTYPE_ANALOG \
    0x6DBA3190, 0x67BD, 0x11CF, { 0xA0, 0xF7, 0x00, 0x20, 0xAF, 0xD1, 0x56, 0xE4 }
KS_DEFINE_GUID(KSDATAFORMAT_SUBTYPE_ANALOG);

// Specifiers of wave formats: a WAVEFORMATEX, or a DirectSound buffer description, follows.
#define STATIC_KSDATAFORMAT_SPECIFIER_DSOUND \
    0x518590A2, 0xA184, 0x11D0, { 0x85, 0x22, 0x00, 0xC0, 0x4F, 0xD9, 0xBA, 0xF3 }
KS_DEFINE_GUID(KSDATAFORMAT_SPECIFIER_DSOUND);

#define STATIC_KSDATAFORMAT_TYPE_MUSIC \
    0xE725D360, 0x62CC, 0x11CF, { 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00 }
KS_DEFINE_GUID(KSDATAFORMAT_TYPE_MUSIC);
#define STATIC_KSDATAFORMAT_SUBTYPE_MIDI \
    0x1D262760, 0xE957, 0x11CF, { 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00 }
KS_DEFINE_GUID(KSDATAFORMAT_SUBTYPE_MIDI);



// A wave format: the KS header followed by its WAVEFORMATEX (which may be the
// start of a WAVEFORMATEXTENSIBLE).
typedef struct {
    KSDATAFORMAT DataFormat;
    WAVEFORMATEX WaveFormatEx;
} KSDATAFORMAT_WAVEFORMATEX, *PKSDATAFORMAT_WAVEFORMATEX;
static_assert(offsetof(KSDATAFORMAT_WAVEFORMATEX, WaveFormatEx) == 64, "the wave format follows the KS header");

// Device interface classes of audio filters beside KSCATEGORY_AUDIO.
#define STATIC_KSCATEGORY_RENDER \
    0x65E8773E, 0x8F56, 0x11D0, { 0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96 }
KS_DEFINE_GUID(KSCATEGORY_RENDER);
#define STATIC_KSCATEGORY_CAPTURE \
    0x65E8773D, 0x8F56, 0x11D0, { 0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96 }
KS_DEFINE_GUID(KSCATEGORY_CAPTURE);
#define STATIC_KSCATEGORY_REALTIME \
    0xEB115FFC, 0x10C8, 0x4964, { 0x83, 0x1D, 0x6D, 0xCB, 0x02, 0xE6, 0xF2, 0x3F }
KS_DEFINE_GUID(KSCATEGORY_REALTIME);
#define STATIC_KSCATEGORY_TOPOLOGY \
    0xDDA54A40, 0x1E4C, 0x11D1, { 0xA0, 0x50, 0x40, 0x57, 0x05, 0xC1, 0x00, 0x00 }
KS_DEFINE_GUID(KSCATEGORY_TOPOLOGY);

// Audio topology node types.
#define STATIC_KSNODETYPE_DAC \
    0x507AE360, 0xC554, 0x11D0, { 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1 }
KS_DEFINE_GUID(KSNODETYPE_DAC);
#define STATIC_KSNODETYPE_ADC \
    0x4D837FE0, 0xC555, 0x11D0, { 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1 }
KS_DEFINE_GUID(KSNODETYPE_ADC);
#define STATIC_KSNODETYPE_MUTE \
    0x02B223C0, 0xC557, 0x11D0, { 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1 }
KS_DEFINE_GUID(KSNODETYPE_MUTE);
#define STATIC_KSNODETYPE_VOLUME \
    0x3A5ACC00, 0xC557, 0x11D0, { 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1 }
KS_DEFINE_GUID(KSNODETYPE_VOLUME);
#define STATIC_KSNODETYPE_TONE \
    0x7607E580, 0xC557, 0x11D0, { 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1 }
KS_DEFINE_GUID(KSNODETYPE_TONE);
#define STATIC_KSNODETYPE_EQUALIZER \
    0x9D41B4A0, 0xC557, 0x11D0, { 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1 }
KS_DEFINE_GUID(KSNODETYPE_EQUALIZER);
#define STATIC_KSNODETYPE_AGC \
    0xE88C9BA0, 0xC557, 0x11D0, { 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1 }
KS_DEFINE_GUID(KSNODETYPE_AGC);
#define STATIC_KSNODETYPE_DELAY \
    0x144981E0, 0xC558, 0x11D0, { 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1 }
KS_DEFINE_GUID(KSNODETYPE_DELAY);
#define STATIC_KSNODETYPE_LOUDNESS \
    0x41887440, 0xC558, 0x11D0, { 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1 }
KS_DEFINE_GUID(KSNODETYPE_LOUDNESS);
#define STATIC_KSNODETYPE_DEV_SPECIFIC \
    0x941C7AC0, 0xC559, 0x11D0, { 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1 }
KS_DEFINE_GUID(KSNODETYPE_DEV_SPECIFIC);
#define STATIC_KSNODETYPE_SYNTHESIZER \
    0xDFF220F3, 0xF70F, 0x11D0, { 0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96 }
KS_DEFINE_GUID(KSNODETYPE_SYNTHESIZER);
#define STATIC_KSNODETYPE_MIDI_JACK \
    0x265E0C3F, 0xFA39, 0x4DF3, { 0xAB, 0x04, 0xBE, 0x01, 0xB9, 0x1E, 0x29, 0x9A }
KS_DEFINE_GUID(KSNODETYPE_MIDI_JACK);

// Audio node properties.
#define STATIC_KSPROPSETID_Audio \
    0x45FFAAA0, 0x6E1B, 0x11D0, { 0xBC, 0xF2, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00 }
KS_DEFINE_GUID(KSPROPSETID_Audio);
#define KSPROPERTY_AUDIO_VOLUMELEVEL 4
#define KSPROPERTY_AUDIO_MUTE 13

// A node property for one channel (-1 for the master channel of some requests).
typedef struct {
    KSNODEPROPERTY NodeProperty;
    LONG Channel;
    ULONG Reserved;
} KSNODEPROPERTY_AUDIO_CHANNEL, *PKSNODEPROPERTY_AUDIO_CHANNEL;
static_assert(sizeof(KSNODEPROPERTY_AUDIO_CHANNEL) == 40, "KSNODEPROPERTY_AUDIO_CHANNEL is 40 bytes");

// WaveRT: positions in the cyclic buffer, and the hardware the port may read.
typedef struct {
    ULONGLONG PlayOffset;
    ULONGLONG WriteOffset;
} KSAUDIO_POSITION, *PKSAUDIO_POSITION;
static_assert(sizeof(KSAUDIO_POSITION) == 16, "KSAUDIO_POSITION is 16 bytes");

typedef struct {
    ULONG FifoSize;
    ULONG ChipsetDelay;
    ULONG CodecDelay;
} KSRTAUDIO_HWLATENCY, *PKSRTAUDIO_HWLATENCY;
static_assert(sizeof(KSRTAUDIO_HWLATENCY) == 12, "KSRTAUDIO_HWLATENCY is 12 bytes");

typedef struct {
    PVOID Register;
    ULONG Width;
    ULONGLONG Numerator;
    ULONGLONG Denominator;
    ULONG Accuracy;
} KSRTAUDIO_HWREGISTER, *PKSRTAUDIO_HWREGISTER;
static_assert(sizeof(KSRTAUDIO_HWREGISTER) == 40, "KSRTAUDIO_HWREGISTER is 40 bytes");

// A wave format whose WAVEFORMATEX is the start of a WAVEFORMATEXTENSIBLE.
typedef struct {
    KSDATAFORMAT DataFormat;
    WAVEFORMATEXTENSIBLE WaveFormatExt;
} KSDATAFORMAT_WAVEFORMATEXTENSIBLE, *PKSDATAFORMAT_WAVEFORMATEXTENSIBLE;
static_assert(sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE) == 104, "KSDATAFORMAT_WAVEFORMATEXTENSIBLE is 104 bytes");

// A DirectSound buffer description: its flags, then the wave format.
typedef struct {
    ULONG Flags;
    ULONG Control;
    WAVEFORMATEX WaveFormatEx;
} KSDSOUND_BUFFERDESC, *PKSDSOUND_BUFFERDESC;
static_assert(offsetof(KSDSOUND_BUFFERDESC, WaveFormatEx) == 8, "the wave format follows Flags and Control");

typedef struct {
    KSDATAFORMAT DataFormat;
    KSDSOUND_BUFFERDESC BufferDesc;
} KSDATAFORMAT_DSOUND, *PKSDATAFORMAT_DSOUND;
static_assert(offsetof(KSDATAFORMAT_DSOUND, BufferDesc.WaveFormatEx) == 72, "the DirectSound wave format at 72");

#define KSAUDIO_SPEAKER_STEREO (SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT)

// The stream position a pin reports, bytes into its cyclic buffer.
#define KSPROPERTY_AUDIO_POSITION 5

// WaveRT pins: the cyclic buffer, its notifications and the hardware's registers.
#define STATIC_KSPROPSETID_RtAudio \
    0xA855A48C, 0x2F78, 0x4729, { 0x90, 0x51, 0x19, 0x68, 0x74, 0x6B, 0x9E, 0xEF }
KS_DEFINE_GUID(KSPROPSETID_RtAudio);
#define KSPROPERTY_RTAUDIO_BUFFER 1
#define KSPROPERTY_RTAUDIO_HWLATENCY 2
#define KSPROPERTY_RTAUDIO_POSITIONREGISTER 3
#define KSPROPERTY_RTAUDIO_CLOCKREGISTER 4
#define KSPROPERTY_RTAUDIO_BUFFER_WITH_NOTIFICATION 5
#define KSPROPERTY_RTAUDIO_REGISTER_NOTIFICATION_EVENT 6
#define KSPROPERTY_RTAUDIO_UNREGISTER_NOTIFICATION_EVENT 7

// Asks for a cyclic buffer; BaseAddress is a hint the port may ignore.
typedef struct {
    KSPROPERTY Property;
    PVOID BaseAddress;
    ULONG RequestedBufferSize;
} KSRTAUDIO_BUFFER_PROPERTY, *PKSRTAUDIO_BUFFER_PROPERTY;
static_assert(sizeof(KSRTAUDIO_BUFFER_PROPERTY) == 40, "KSRTAUDIO_BUFFER_PROPERTY is 40 bytes");

typedef struct {
    KSPROPERTY Property;
    PVOID BaseAddress;
    ULONG RequestedBufferSize;
    ULONG NotificationCount;  // events per pass over the buffer
} KSRTAUDIO_BUFFER_PROPERTY_WITH_NOTIFICATION, *PKSRTAUDIO_BUFFER_PROPERTY_WITH_NOTIFICATION;
static_assert(sizeof(KSRTAUDIO_BUFFER_PROPERTY_WITH_NOTIFICATION) == 40,
              "KSRTAUDIO_BUFFER_PROPERTY_WITH_NOTIFICATION is 40 bytes");

// The buffer as the caller's process sees it.
typedef struct {
    PVOID BufferAddress;
    ULONG ActualBufferSize;
    BOOL CallMemoryBarrier;
} KSRTAUDIO_BUFFER, *PKSRTAUDIO_BUFFER;
static_assert(sizeof(KSRTAUDIO_BUFFER) == 16, "KSRTAUDIO_BUFFER is 16 bytes");

// An event of the caller's process that the pin sets once per notification.
typedef struct {
    KSPROPERTY Property;
    HANDLE NotificationEvent;
} KSRTAUDIO_NOTIFICATION_EVENT_PROPERTY, *PKSRTAUDIO_NOTIFICATION_EVENT_PROPERTY;
static_assert(sizeof(KSRTAUDIO_NOTIFICATION_EVENT_PROPERTY) == 32, "KSRTAUDIO_NOTIFICATION_EVENT_PROPERTY is 32 bytes");

typedef struct {
    KSPROPERTY Property;
    PVOID BaseAddress;
} KSRTAUDIO_HWREGISTER_PROPERTY, *PKSRTAUDIO_HWREGISTER_PROPERTY;
static_assert(sizeof(KSRTAUDIO_HWREGISTER_PROPERTY) == 32, "KSRTAUDIO_HWREGISTER_PROPERTY is 32 bytes");

// MIDI: the bus format of bridge pins, the port technology of streaming pins.
#define STATIC_KSDATAFORMAT_SUBTYPE_MIDI_BUS \
    0x2CA15FA0, 0x6CFE, 0x11CF, { 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00 }
KS_DEFINE_GUID(KSDATAFORMAT_SUBTYPE_MIDI_BUS);
#define STATIC_KSMUSIC_TECHNOLOGY_PORT \
    0x86C92E60, 0x62E8, 0x11CF, { 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00 }
KS_DEFINE_GUID(KSMUSIC_TECHNOLOGY_PORT);

// A range of MIDI formats.
typedef struct {
    KSDATARANGE DataRange;
    GUID Technology;
    ULONG Channels;
    ULONG Notes;
    ULONG ChannelMask;
} KSDATARANGE_MUSIC, *PKSDATARANGE_MUSIC;
static_assert(sizeof(KSDATARANGE_MUSIC) == 96, "KSDATARANGE_MUSIC is 96 bytes");

// One event of a MIDI stream's data: the milliseconds since the event before,
// the byte count, then the bytes, padded to a multiple of 4.
typedef struct {
    ULONG TimeDeltaMs;
    ULONG ByteCount;
} KSMUSICFORMAT, *PKSMUSICFORMAT;
static_assert(sizeof(KSMUSICFORMAT) == 8, "KSMUSICFORMAT is 8 bytes");
