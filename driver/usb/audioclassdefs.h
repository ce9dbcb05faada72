// Audio Class descriptor codes, request codes and control selectors, as the
// Audio Class 1.0 and 2.0 standards number them.
#pragma once

#include <wdm.h>

#define AUDIO_INTERFACE_CLASS 0x01
#define VENDOR_INTERFACE_CLASS 0xFF
#define AUDIO_SUBCLASS_CONTROL 0x01
#define AUDIO_SUBCLASS_STREAMING 0x02
#define AUDIO_SUBCLASS_MIDISTREAMING 0x03

#define CS_INTERFACE 0x24
#define CS_ENDPOINT 0x25

#define AUDIO_BCD_ADC_20 0x0200

// AudioControl descriptor subtypes.
#define AC_DESCRIPTOR_UNDEFINED 0x00
#define AC_HEADER 0x01
#define AC_INPUT_TERMINAL 0x02
#define AC_OUTPUT_TERMINAL 0x03
#define AC_MIXER_UNIT 0x04
#define AC_SELECTOR_UNIT 0x05
#define AC_FEATURE_UNIT 0x06
#define AC20_EFFECT_UNIT 0x07
#define AC10_PROCESSING_UNIT 0x07
#define AC20_PROCESSING_UNIT 0x08
#define AC10_EXTENSION_UNIT 0x08
#define AC20_EXTENSION_UNIT 0x09
#define AC20_CLOCK_SOURCE 0x0A
#define AC20_CLOCK_SELECTOR 0x0B
#define AC20_CLOCK_MULTIPLIER 0x0C
#define AC20_SAMPLE_RATE_CONVERTER 0x0D

// AudioStreaming interface and endpoint descriptor subtypes.
#define AS_GENERAL 0x01
#define AS_FORMAT_TYPE 0x02
#define EP_GENERAL 0x01

// Byte offsets of the fields the entities read, by descriptor.
#define DESCRIPTOR_LENGTH_OFFSET 0            // bLength
#define DESCRIPTOR_TYPE_OFFSET 1              // bDescriptorType
#define DESCRIPTOR_SUBTYPE_OFFSET 2           // bDescriptorSubtype
#define ENTITY_ID_OFFSET 3                    // bTerminalID, bUnitID, bClockID
#define TERMINAL_TYPE_OFFSET 4                // wTerminalType
#define INPUT_TERMINAL20_CLOCK_OFFSET 7       // bCSourceID
#define INPUT_TERMINAL20_CONTROLS_OFFSET 14   // bmControls
#define OUTPUT_TERMINAL_SOURCE_OFFSET 7       // bSourceID
#define OUTPUT_TERMINAL20_CLOCK_OFFSET 8      // bCSourceID
#define OUTPUT_TERMINAL20_CONTROLS_OFFSET 9   // bmControls
#define FEATURE_UNIT_SOURCE_OFFSET 4          // bSourceID
#define FEATURE_UNIT10_CONTROL_SIZE_OFFSET 5  // bControlSize
#define CLOCK_SOURCE_CONTROLS_OFFSET 5        // bmControls
// bmControls of a clock source: the clock has a validity control.
#define CLOCK_SOURCE_VALIDITY_CONTROL 0x04

// The USB streaming terminal type: the host end of a streaming interface.
#define USB_TERMINAL_STREAMING 0x0101

#define FORMAT_TYPE_I 0x01

// Audio Class 2.0 bmFormats bits of type I formats.
#define AUDIO_FORMAT_PCM 0x00000001
#define AUDIO_FORMAT_PCM8 0x00000002
#define AUDIO_FORMAT_IEEE_FLOAT 0x00000004
#define AUDIO_FORMAT_ALAW 0x00000008
#define AUDIO_FORMAT_MULAW 0x00000010

// Audio Class 1.0 wFormatTag values of type I formats.
#define AUDIO10_FORMAT_PCM 0x0001
#define AUDIO10_FORMAT_PCM8 0x0002
#define AUDIO10_FORMAT_IEEE_FLOAT 0x0003
#define AUDIO10_FORMAT_ALAW 0x0004
#define AUDIO10_FORMAT_MULAW 0x0005

// Class requests. Audio Class 2.0 has CUR and RANGE; Audio Class 1.0 sets bit 7
// of bRequest for a GET.
#define AUDIO_REQUEST_CUR 0x01
#define AUDIO_REQUEST_RANGE 0x02
#define AUDIO10_REQUEST_MIN 0x02
#define AUDIO10_REQUEST_MAX 0x03
#define AUDIO10_REQUEST_RES 0x04
#define AUDIO10_GET_CUR 0x81

#define AUDIO_DIRECTION_GET 0x80
#define AUDIO_DIRECTION_SET 0x00

// bmRequestType: class request to an interface or an endpoint.
#define AUDIO_GET_INTERFACE 0xA1
#define AUDIO_SET_INTERFACE 0x21
#define AUDIO_GET_ENDPOINT 0xA2

// Control selectors.
#define CS_SAM_FREQ_CONTROL 0x01
#define CS_CLOCK_VALID_CONTROL 0x02
#define CX_CLOCK_SELECTOR_CONTROL 0x01
#define TE_CONNECTOR_CONTROL 0x02
#define EP_SAMPLING_FREQ_CONTROL 0x01

// Endpoint bmAttributes.
#define ENDPOINT_TRANSFER_TYPE(attributes) ((attributes)&0x03)
#define ENDPOINT_USAGE_TYPE(attributes) (((attributes) >> 4) & 0x03)
#define ENDPOINT_USAGE_DATA 0
#define ENDPOINT_USAGE_FEEDBACK 1
#define ENDPOINT_USAGE_IMPLICIT_FEEDBACK_DATA 2

// Reads a little-endian field of a descriptor.
inline USHORT ReadDescriptorUshort(const UCHAR* Bytes) { return (USHORT)(Bytes[0] | (Bytes[1] << 8)); }
inline ULONG ReadDescriptorUlong(const UCHAR* Bytes, ULONG Size) {
    ULONG value = 0;
    for (ULONG i = 0; i < Size && i < 4; i++) value |= (ULONG)Bytes[i] << (8 * i);
    return value;
}
