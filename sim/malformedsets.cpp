#include "sim/malformedsets.h"

#include "sim/descriptorwriter.h"
#include "sim/unitdescriptors.h"

#include <algorithm>

namespace qtr5sim {
namespace {

bool IsEntity(const DescriptorSite& site, UCHAR subtype, UCHAR id) {
    return site.interfaceNumber == kAudioControlInterface && site.type == kCsInterface && site.subtype == subtype &&
           site.entityId == id;
}

UnitConfig Adjusted(UnitConfig config, Malformation malformation) {
    switch (malformation) {
    case Malformation::SelectorPinsPastLength:
    case Malformation::SelectorCycle:
    case Malformation::ClockNamesFeatureUnit:
        config.layout = AudioClassLayout::Uac20;
        config.clockTopology = ClockTopology::Selector;
        config.selectorInputs = {40, 39, 38, 37};
        break;
    case Malformation::Uac1ControlSizeZero:
        config.layout = AudioClassLayout::Uac10;
        config.uac1ControlSize = 0;
        break;
    case Malformation::MidiMaxPacketZero:
        config.midiFunction = true;
        config.midiMaxPacketSize = 0;
        break;
    case Malformation::MidiEndpointLastWithoutCs:
    case Malformation::MidiEndpointsInAlt1:
        config.midiFunction = true;
        break;
    default:
        break;
    }
    config.rawConfiguration.reset();
    return config;
}

DescriptorEdit EditFor(Malformation malformation) {
    switch (malformation) {
    case Malformation::ZeroLengthDescriptor:
        return [first = true](const DescriptorSite& site, std::vector<UCHAR>& bytes) mutable {
            if (first && site.interfaceNumber == kAudioControlInterface && site.type == kCsInterface && site.subtype != 1) {
                bytes[0] = 0;
                first = false;
            }
        };
    case Malformation::SelectorPinsPastLength:
        return [](const DescriptorSite& site, std::vector<UCHAR>& bytes) {
            if (IsEntity(site, 11, kClockSelectorId)) {
                bytes[4] = 12;
            }
        };
    case Malformation::SelectorCycle:
        return [](const DescriptorSite& site, std::vector<UCHAR>& bytes) {
            if (IsEntity(site, 11, kClockSelectorId)) {
                bytes[5] = kClockSelectorId;
            }
        };
    case Malformation::ClockNamesFeatureUnit:
        return [](const DescriptorSite& site, std::vector<UCHAR>& bytes) {
            if (IsEntity(site, 2, kPlaybackInputTerminal)) {
                bytes[7] = kPlaybackFeatureUnit;
            }
        };
    case Malformation::TerminalLinkNamesClock:
        return [](const DescriptorSite& site, std::vector<UCHAR>& bytes) {
            if (site.interfaceNumber == kCaptureInterface && site.type == kCsInterface && site.subtype == 1) {
                bytes[3] = 40;
            }
        };
    case Malformation::FeatureUnitBelowFixedPart:
        return [](const DescriptorSite& site, std::vector<UCHAR>& bytes) {
            if (IsEntity(site, 6, kPlaybackFeatureUnit)) {
                bytes.resize(5);
                bytes[0] = 5;
            }
        };
    case Malformation::MidiEndpointLastWithoutCs:
        return [](const DescriptorSite& site, std::vector<UCHAR>& bytes) {
            if (site.type == kCsEndpoint && site.endpoint == kMidiInEndpoint) {
                bytes.clear();
            }
        };
    case Malformation::MidiEndpointsInAlt1:
        return [](const DescriptorSite& site, std::vector<UCHAR>& bytes) {
            if (site.interfaceNumber == kMidiStreamingInterface && site.type == USB_INTERFACE_DESCRIPTOR_TYPE) {
                bytes[4] = 0;
            }
            if (site.type == USB_ENDPOINT_DESCRIPTOR_TYPE && site.endpoint == kMidiOutEndpoint) {
                std::vector<UCHAR> alternate{9, USB_INTERFACE_DESCRIPTOR_TYPE, kMidiStreamingInterface, 1, 2, 1, 3, 0, 0};
                bytes.insert(bytes.begin(), alternate.begin(), alternate.end());
            }
        };
    default:
        return {};
    }
}

}  // namespace

std::vector<UCHAR> MalformedConfiguration(const UnitConfig& base, Malformation malformation) {
    std::vector<UCHAR> bytes = BuildConfiguration(Adjusted(base, malformation), EditFor(malformation));
    if (malformation == Malformation::TotalLengthBelowHeader) {
        WriteU16(bytes, 2, 7);
    }
    if (malformation == Malformation::DescriptorPastEnd) {
        size_t last = ListDescriptors(bytes).back().offset;
        bytes[last] = static_cast<UCHAR>(std::min(255, bytes[last] + 8));
    }
    return bytes;
}

UnitConfig MalformedUnit(UnitConfig base, Malformation malformation) {
    std::vector<UCHAR> bytes = MalformedConfiguration(base, malformation);
    UnitConfig config = Adjusted(std::move(base), malformation);
    config.rawConfiguration = std::move(bytes);
    return config;
}

ControlFault ChangingTotalLength(const UnitConfig& base, USHORT total) {
    std::vector<UCHAR> bytes = base.rawConfiguration ? *base.rawConfiguration : BuildConfiguration(base);
    WriteU16(bytes, 2, total);
    ControlFault fault;
    fault.bmRequestType = 0x80;
    fault.bRequest = USB_REQUEST_GET_DESCRIPTOR;
    fault.wValue = USB_CONFIGURATION_DESCRIPTOR_TYPE << 8;
    fault.skip = 1;
    fault.count = 0;
    fault.action = ControlFault::Action::Replace;
    fault.data = std::move(bytes);
    return fault;
}

}  // namespace qtr5sim
