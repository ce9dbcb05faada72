// The class-specific descriptors the unit presents (Audio Class 2.0 and 1.0,
// USB-MIDI 1.0): their codes and the layouts of their fixed fields, byte-packed
// as on the wire. Standard descriptors use the layouts of <usbspec.h>.
//
// The unit keeps these apart from the driver's own definitions on purpose: a
// code the driver numbers wrongly then fails against the unit instead of
// agreeing with it.
#pragma once

#include <simkm/machineonly.h>

#include <basetsd.h>

#include <cstddef>

namespace qtr5sim {

// bDescriptorType of class-specific descriptors.
inline constexpr UCHAR kCsInterface = 0x24;
inline constexpr UCHAR kCsEndpoint = 0x25;

// bInterfaceSubClass and bInterfaceProtocol of audio interfaces; the class
// codes are <usbspec.h>'s USB_DEVICE_CLASS_AUDIO and _VENDOR_SPECIFIC.
inline constexpr UCHAR kAudioControlSubclass = 0x01;
inline constexpr UCHAR kAudioStreamingSubclass = 0x02;
inline constexpr UCHAR kMidiStreamingSubclass = 0x03;
inline constexpr UCHAR kAudio20Protocol = 0x20;  // Audio Class 1.0 has protocol 0

inline constexpr USHORT kAudio20Release = 0x0200;  // bcdADC
inline constexpr USHORT kAudio10Release = 0x0100;
inline constexpr UCHAR kCategoryIoBox = 0x08;  // Audio Class 2.0 bCategory

// bDescriptorSubtype of AudioControl descriptors.
inline constexpr UCHAR kAcHeader = 0x01;
inline constexpr UCHAR kAcInputTerminal = 0x02;
inline constexpr UCHAR kAcOutputTerminal = 0x03;
inline constexpr UCHAR kAcFeatureUnit = 0x06;
inline constexpr UCHAR kAcClockSource = 0x0A;
inline constexpr UCHAR kAcClockSelector = 0x0B;

// bDescriptorSubtype of AudioStreaming interface and endpoint descriptors.
inline constexpr UCHAR kAsGeneral = 0x01;
inline constexpr UCHAR kAsFormatType = 0x02;
inline constexpr UCHAR kEpGeneral = 0x01;

inline constexpr UCHAR kFormatTypeI = 0x01;
inline constexpr ULONG kAudio20FormatPcm = 0x00000001;  // bmFormats bit
inline constexpr USHORT kAudio10FormatPcm = 0x0001;     // wFormatTag

// wTerminalType.
inline constexpr USHORT kUsbStreamingTerminal = 0x0101;
inline constexpr USHORT kLineConnectorTerminal = 0x0603;

// Control bitmaps: two bits per control, 01 read-only, 11 host-programmable.
inline constexpr UCHAR kClockFrequencyReadOnly = 0x01;  // clock bmControls
inline constexpr UCHAR kClockFrequencyProgrammable = 0x03;
inline constexpr UCHAR kClockValidityReadOnly = 0x04;
inline constexpr UCHAR kClockValidityMask = 0x0C;
inline constexpr UCHAR kClockSelectorProgrammable = 0x03;  // clock selector bmControls
inline constexpr USHORT kConnectorReadOnly = 0x0004;       // terminal bmControls
inline constexpr USHORT kConnectorMask = 0x000C;
inline constexpr UCHAR kSamplingFrequencyControl = 0x01;  // Audio Class 1.0 endpoint bmAttributes

// Clock source bmAttributes.
inline constexpr UCHAR kClockExternal = 0x00;
inline constexpr UCHAR kClockInternalProgrammable = 0x03;

// bDescriptorSubtype of MIDIStreaming descriptors, and bJackType.
inline constexpr UCHAR kMsHeader = 0x01;
inline constexpr UCHAR kMidiInJack = 0x02;
inline constexpr UCHAR kMidiOutJack = 0x03;
inline constexpr UCHAR kMsGeneral = 0x01;
inline constexpr UCHAR kJackEmbedded = 0x01;
inline constexpr UCHAR kJackExternal = 0x02;

#pragma pack(push, 1)

// Audio Class 2.0 AudioControl.

struct Uac2AcHeader {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bDescriptorSubtype;
    USHORT bcdADC;
    UCHAR bCategory;
    USHORT wTotalLength;
    UCHAR bmControls;
};
static_assert(sizeof(Uac2AcHeader) == 9);

struct Uac2ClockSource {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bDescriptorSubtype;
    UCHAR bClockID;
    UCHAR bmAttributes;
    UCHAR bmControls;
    UCHAR bAssocTerminal;
    UCHAR iClockSource;
};
static_assert(sizeof(Uac2ClockSource) == 8);

// Followed by baCSourceID[bNrInPins], bmControls, iClockSelector.
struct Uac2ClockSelector {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bDescriptorSubtype;
    UCHAR bClockID;
    UCHAR bNrInPins;
};
static_assert(sizeof(Uac2ClockSelector) == 5);
// baCSourceID(1): the input of pin 1.
inline constexpr size_t kSelectorFirstInput = sizeof(Uac2ClockSelector);

struct Uac2InputTerminal {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bDescriptorSubtype;
    UCHAR bTerminalID;
    USHORT wTerminalType;
    UCHAR bAssocTerminal;
    UCHAR bCSourceID;
    UCHAR bNrChannels;
    ULONG bmChannelConfig;
    UCHAR iChannelNames;
    USHORT bmControls;
    UCHAR iTerminal;
};
static_assert(sizeof(Uac2InputTerminal) == 17);

struct Uac2OutputTerminal {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bDescriptorSubtype;
    UCHAR bTerminalID;
    USHORT wTerminalType;
    UCHAR bAssocTerminal;
    UCHAR bSourceID;
    UCHAR bCSourceID;
    USHORT bmControls;
    UCHAR iTerminal;
};
static_assert(sizeof(Uac2OutputTerminal) == 12);

// Followed by bmaControls(0..bNrChannels), 4 bytes each, and iFeature.
struct Uac2FeatureUnit {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bDescriptorSubtype;
    UCHAR bUnitID;
    UCHAR bSourceID;
};
static_assert(sizeof(Uac2FeatureUnit) == 5);

// Audio Class 1.0 AudioControl, and the AudioControl interface of the MIDI function.

// Followed by baInterfaceNr[bInCollection].
struct Uac1AcHeader {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bDescriptorSubtype;
    USHORT bcdADC;
    USHORT wTotalLength;
    UCHAR bInCollection;
};
static_assert(sizeof(Uac1AcHeader) == 8);

struct Uac1InputTerminal {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bDescriptorSubtype;
    UCHAR bTerminalID;
    USHORT wTerminalType;
    UCHAR bAssocTerminal;
    UCHAR bNrChannels;
    USHORT wChannelConfig;
    UCHAR iChannelNames;
    UCHAR iTerminal;
};
static_assert(sizeof(Uac1InputTerminal) == 12);

struct Uac1OutputTerminal {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bDescriptorSubtype;
    UCHAR bTerminalID;
    USHORT wTerminalType;
    UCHAR bAssocTerminal;
    UCHAR bSourceID;
    UCHAR iTerminal;
};
static_assert(sizeof(Uac1OutputTerminal) == 9);

// Followed by bmaControls(0..channels), bControlSize bytes each, and iFeature.
struct Uac1FeatureUnit {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bDescriptorSubtype;
    UCHAR bUnitID;
    UCHAR bSourceID;
    UCHAR bControlSize;
};
static_assert(sizeof(Uac1FeatureUnit) == 6);

// AudioStreaming, Audio Class 2.0.

struct Uac2AsGeneral {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bDescriptorSubtype;
    UCHAR bTerminalLink;
    UCHAR bmControls;
    UCHAR bFormatType;
    ULONG bmFormats;
    UCHAR bNrChannels;
    ULONG bmChannelConfig;
    UCHAR iChannelNames;
};
static_assert(sizeof(Uac2AsGeneral) == 16);

struct Uac2FormatTypeI {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bDescriptorSubtype;
    UCHAR bFormatType;
    UCHAR bSubslotSize;
    UCHAR bBitResolution;
};
static_assert(sizeof(Uac2FormatTypeI) == 6);

struct Uac2AsEndpoint {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bDescriptorSubtype;
    UCHAR bmAttributes;
    UCHAR bmControls;
    UCHAR bLockDelayUnits;
    USHORT wLockDelay;
};
static_assert(sizeof(Uac2AsEndpoint) == 8);

// AudioStreaming, Audio Class 1.0.

struct Uac1AsGeneral {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bDescriptorSubtype;
    UCHAR bTerminalLink;
    UCHAR bDelay;
    USHORT wFormatTag;
};
static_assert(sizeof(Uac1AsGeneral) == 7);

// Followed by tSamFreq[bSamFreqType], 3 bytes each.
struct Uac1FormatTypeI {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bDescriptorSubtype;
    UCHAR bFormatType;
    UCHAR bNrChannels;
    UCHAR bSubframeSize;
    UCHAR bBitResolution;
    UCHAR bSamFreqType;
};
static_assert(sizeof(Uac1FormatTypeI) == 8);

struct Uac1AsEndpoint {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bDescriptorSubtype;
    UCHAR bmAttributes;
    UCHAR bLockDelayUnits;
    USHORT wLockDelay;
};
static_assert(sizeof(Uac1AsEndpoint) == 7);

// The two fields an Audio Class 1.0 or USB-MIDI endpoint adds to the standard
// endpoint descriptor.
struct AudioEndpointTail {
    UCHAR bRefresh;
    UCHAR bSynchAddress;
};
static_assert(sizeof(AudioEndpointTail) == 2);

// MIDIStreaming.

struct MsHeader {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bDescriptorSubtype;
    USHORT bcdMSC;
    USHORT wTotalLength;
};
static_assert(sizeof(MsHeader) == 7);

struct MsInJack {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bDescriptorSubtype;
    UCHAR bJackType;
    UCHAR bJackID;
    UCHAR iJack;
};
static_assert(sizeof(MsInJack) == 6);

// Followed by (baSourceID, BaSourcePin)[bNrInputPins] and iJack.
struct MsOutJack {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bDescriptorSubtype;
    UCHAR bJackType;
    UCHAR bJackID;
    UCHAR bNrInputPins;
};
static_assert(sizeof(MsOutJack) == 6);

// Followed by baAssocJackID[bNumEmbMIDIJack].
struct MsEndpoint {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bDescriptorSubtype;
    UCHAR bNumEmbMIDIJack;
};
static_assert(sizeof(MsEndpoint) == 4);

#pragma pack(pop)

}  // namespace qtr5sim
