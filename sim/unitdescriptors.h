// The unit's descriptor sets, built from a UnitConfig through tables of
// entities, streaming interfaces, alternate settings and MIDI jacks.
#pragma once

#include <simkm/machineonly.h>

#include "sim/classdescriptors.h"
#include "sim/unitconfig.h"

#include <usbspec.h>

#include <functional>
#include <vector>

namespace qtr5sim {

// Interface numbers at UnitConfig::firstInterface 0; every one is
// firstInterface higher otherwise (InterfaceNumber).
inline constexpr UCHAR kAudioControlInterface = 0;
inline constexpr UCHAR kPlaybackInterface = 1;
inline constexpr UCHAR kCaptureInterface = 2;
inline constexpr UCHAR kMidiControlInterface = 3;
inline constexpr UCHAR kMidiStreamingInterface = 4;

inline UCHAR InterfaceNumber(const UnitConfig& config, UCHAR atZero) {
    return static_cast<UCHAR>(config.firstInterface + atZero);
}

inline constexpr UCHAR kPlaybackEndpoint = 0x01;
inline constexpr UCHAR kCaptureEndpoint = 0x81;
inline constexpr UCHAR kMidiOutEndpoint = 0x02;
inline constexpr UCHAR kMidiInEndpoint = 0x82;

inline constexpr UCHAR kClockSelectorId = 41;
inline constexpr UCHAR kPlaybackInputTerminal = 1;
inline constexpr UCHAR kPlaybackFeatureUnit = 2;
inline constexpr UCHAR kPlaybackOutputTerminal = 3;
inline constexpr UCHAR kCaptureInputTerminal = 4;
inline constexpr UCHAR kCaptureFeatureUnit = 5;
inline constexpr UCHAR kCaptureOutputTerminal = 6;

// String indexes; the clock sources' names follow from kFirstClockNameString.
inline constexpr UCHAR kLanguagesString = 0;
inline constexpr UCHAR kManufacturerString = 1;
inline constexpr UCHAR kProductString = 2;
inline constexpr UCHAR kSerialString = 3;
inline constexpr UCHAR kFirstClockNameString = 4;

struct ClockSourceEntity {
    UCHAR id;
    UCHAR attributes;
    UCHAR controls;
    UCHAR nameString;
};

struct TerminalEntity {
    UCHAR id;
    UCHAR subtype;  // kAcInputTerminal, kAcOutputTerminal
    USHORT terminalType;
    UCHAR source;  // output terminals
    USHORT controls;
};

struct FeatureUnitEntity {
    UCHAR id;
    UCHAR source;
};

struct StreamingInterface {
    UCHAR number;
    UCHAR endpoint;
    UCHAR terminalLink;
};

// The audio function's entity graph and streaming interfaces.
struct AudioTopology {
    std::vector<ClockSourceEntity> clocks;  // Audio Class 2.0 only
    bool hasSelector = false;
    std::vector<UCHAR> selectorInputs;
    UCHAR terminalClock = 0;  // the clock every terminal names
    std::vector<TerminalEntity> terminals;
    std::vector<FeatureUnitEntity> featureUnits;
    UCHAR channels = 0;  // bNrChannels of terminals and streaming settings
    std::vector<StreamingInterface> streaming;
};

AudioTopology MakeTopology(const UnitConfig& config);

struct MidiJack {
    UCHAR subtype;   // kMidiInJack, kMidiOutJack
    UCHAR jackType;  // kJackEmbedded, kJackExternal
    UCHAR id;
    UCHAR source;  // OUT jacks
};

std::vector<MidiJack> MakeJacks(const UnitConfig& config);

// Where a descriptor sits in the set, for edits that make variants.
struct DescriptorSite {
    int interfaceNumber;  // -1 outside the interfaces (header, associations)
    int alternate;
    UCHAR type;
    UCHAR subtype;   // class-specific descriptors
    UCHAR entityId;  // AC entities
    UCHAR endpoint;  // endpoint, companion and class-specific endpoint descriptors
};

// Called with every descriptor before it is appended; may change, replace
// (with several descriptors) or clear the bytes.
using DescriptorEdit = std::function<void(const DescriptorSite&, std::vector<UCHAR>&)>;

std::vector<UCHAR> BuildConfiguration(const UnitConfig& config, const DescriptorEdit& edit = {});
USB_DEVICE_DESCRIPTOR BuildDeviceDescriptor(const UnitConfig& config);
// Empty when the unit has no such string (the request stalls).
std::vector<UCHAR> BuildStringDescriptor(const UnitConfig& config, UCHAR index);

USHORT MidiPacketSize(const UnitConfig& config);

// A clock selector whose pin n (from 1) is inputs[n - 1].
std::vector<UCHAR> ClockSelectorDescriptor(UCHAR id, const std::vector<UCHAR>& inputs);

}  // namespace qtr5sim
