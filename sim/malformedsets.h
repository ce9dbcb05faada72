// Ready-made malformed configuration sets for negative tests, each built from
// a base config and then broken in one place.
#pragma once

#include "sim/controlfaults.h"
#include "sim/unitconfig.h"

#include <vector>

namespace qtr5sim {

enum class Malformation {
    TotalLengthBelowHeader,     // wTotalLength 7
    ZeroLengthDescriptor,       // the first AC entity has bLength 0
    DescriptorPastEnd,          // the last descriptor's bLength runs past the end
    SelectorPinsPastLength,     // bNrInPins 12 in an 11-byte clock selector
    SelectorCycle,              // the clock selector's first input is itself
    ClockNamesFeatureUnit,      // input terminal 1's bCSourceID names feature unit 2
    TerminalLinkNamesClock,     // the capture AS_GENERAL bTerminalLink names clock 40
    FeatureUnitBelowFixedPart,  // feature unit 2 cut to 5 bytes
    Uac1ControlSizeZero,        // Audio Class 1.0 feature units with bControlSize 0
    MidiEndpointLastWithoutCs,  // the MIDI IN endpoint without its MS_GENERAL, at the end
    MidiEndpointsInAlt1,        // MS alt 0 without endpoints, alt 1 carrying both
    MidiMaxPacketZero,          // MIDI endpoints with wMaxPacketSize 0
};

// The clock cases are built on the Audio Class 2.0 layout with the selector,
// the MIDI cases with the MIDI function, whatever the base says.
std::vector<UCHAR> MalformedConfiguration(const UnitConfig& base, Malformation malformation);
// The base config answering that set for GET_DESCRIPTOR(configuration).
UnitConfig MalformedUnit(UnitConfig base, Malformation malformation);
// A fault that answers every configuration read after the first with the
// unit's set carrying `total` as wTotalLength.
ControlFault ChangingTotalLength(const UnitConfig& base, USHORT total);

}  // namespace qtr5sim
