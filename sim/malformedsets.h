// Ready-made malformed configuration sets for negative tests, each built from
// a base config and then broken in one place.
#pragma once

#include <simkm/machineonly.h>

#include "sim/controlfaults.h"
#include "sim/unitconfig.h"

#include <vector>

namespace qtr5sim {

enum class Malformation {
    TotalLengthBelowHeader,      // wTotalLength 7
    ZeroLengthDescriptor,        // the first AC entity has bLength 0
    DescriptorPastEnd,           // the last descriptor's bLength runs past the end
    SelectorPinsPastLength,      // bNrInPins 12 in an 11-byte clock selector
    SelectorCycle,               // the clock selector's first input is itself
    ClockNamesFeatureUnit,       // input terminal 1's bCSourceID names feature unit 2
    TerminalLinkNamesClock,      // the capture AS_GENERAL bTerminalLink names clock 40
    FeatureUnitBelowFixedPart,   // feature unit 2 cut to 5 bytes
    Uac1ControlSizeZero,         // Audio Class 1.0 feature units with bControlSize 0
    MidiEndpointLastWithoutCs,   // the MIDI IN endpoint without its MS_GENERAL, at the end
    MidiEndpointsInAlt1,         // MS alt 0 without endpoints, alt 1 carrying both
    MidiMaxPacketZero,           // MIDI endpoints with wMaxPacketSize 0
    TerminalCutShort,            // input terminal 1 cut to 12 bytes, before its bmControls
    EndpointCountPastEnd,        // capture alternate setting 1 announces 2 endpoints, carries 1
    Uac1ControlSizePastEnd,      // Audio Class 1.0 feature unit 2 with bControlSize 64
    SelectorPairCycle,           // selectors 41 and 42 name each other as first input
    SelectorInputNamesTerminal,  // the clock selector's first input names input terminal 1
    TerminalLinkWrongKind,       // the playback AS_GENERAL bTerminalLink names output terminal 3
    AcTotalPastInterface,        // the AC header's wTotalLength runs 20 bytes into interface 1
    AcTotalCutsEntity,           // the AC header's wTotalLength ends 4 bytes into the last entity
    GeneralCutShort,             // the playback alternate setting 1 AS_GENERAL cut to 8 bytes
    Uac1FrequenciesPastEnd,      // Audio Class 1.0 FORMAT_TYPE listing 20 rates in room for 6
    AcHeaderShort,               // the Audio Class 2.0 AC header cut to 7 bytes, in the middle of its wTotalLength
    OutputTerminalCutShort,      // output terminal 3 cut to 9 bytes, before its bmControls
    ClockSourceCutShort,         // clock source 40 cut to 5 bytes, before its bmControls
};

// Every malformation above, in declaration order.
std::vector<Malformation> AllMalformations();

// The clock cases are built on the Audio Class 2.0 layout with the selector,
// the MIDI cases with the MIDI function, whatever the base says.
std::vector<UCHAR> MalformedConfiguration(const UnitConfig& base, Malformation malformation);
// The base config answering that set for GET_DESCRIPTOR(configuration).
UnitConfig MalformedUnit(UnitConfig base, Malformation malformation);
// A fault that answers every configuration read after the first with the
// unit's set carrying `total` as wTotalLength.
ControlFault ChangingTotalLength(const UnitConfig& base, USHORT total);

}  // namespace qtr5sim
