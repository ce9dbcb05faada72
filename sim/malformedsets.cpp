/*
 * Builds a configuration set with one chosen defect, in up to three steps. Adjusted shapes the
 * config so that the descriptor to break exists, EditFor supplies an edit that BuildConfiguration
 * takes along, and MalformedConfiguration patches the finished bytes where the defect lies in a
 * total, the AC header or the last descriptor. MalformedUnit stores the result as the raw set of a
 * config adjusted the same way. ChangingTotalLength breaks no descriptor itself but returns a
 * control fault that swaps the answer between reads.
 */
#include "sim/malformedsets.h"

#include "sim/descriptorwriter.h"
#include "sim/setuppacket.h"
#include "sim/unitdescriptors.h"

#include <algorithm>
#include <cstddef>
#include <optional>

namespace qtr5sim {
namespace {

// Must differ from the clock inputs 37 to 40 and from kClockSelectorId, or the pair would not be
// two separate entities.
constexpr UCHAR kSecondSelectorId = 42;

// Both Audio Class layouts put bTerminalLink at the same place, so the
// AS_GENERAL edits fit either.
constexpr size_t kTerminalLinkField = offsetof(Uac2AsGeneral, bTerminalLink);
static_assert(offsetof(Uac1AsGeneral, bTerminalLink) == kTerminalLinkField);

void SetConfigurationTotal(std::vector<UCHAR>& set, USHORT total) {
    WriteU16(set, offsetof(USB_CONFIGURATION_DESCRIPTOR, wTotalLength), total);
}

USHORT ConfigurationTotal(const std::vector<UCHAR>& set) {
    return ReadU16(set, offsetof(USB_CONFIGURATION_DESCRIPTOR, wTotalLength));
}

// Cuts a descriptor to length bytes, as its bLength then says.
void Cut(std::vector<UCHAR>& bytes, UCHAR length) {
    // The length must be at least 1 and no more than the present size, since resize would pad a
    // longer one with zeros.
    bytes.resize(length);
    bytes[kLengthField] = length;
}

bool IsEntity(const DescriptorSite& site, UCHAR subtype, UCHAR id) {
    // The interface number matters because streaming interfaces reuse the same subtype values: 2
    // is an input terminal here but a FORMAT_TYPE there.
    return site.interfaceNumber == kAudioControlInterface && site.type == kCsInterface && site.subtype == subtype &&
           site.entityId == id;
}

// Sets one byte of an Audio Control entity.
DescriptorEdit EntityByte(UCHAR subtype, UCHAR id, size_t offset, UCHAR value) {
    // If no entity matches, the edit changes nothing and the set stays well formed, so Adjusted
    // has to provide the entity first. The offset must lie within the descriptor.
    return [=](const DescriptorSite& site, std::vector<UCHAR>& bytes) {
        if (IsEntity(site, subtype, id)) {
            bytes[offset] = value;
        }
    };
}

// Cuts an Audio Control entity to length bytes.
DescriptorEdit CutEntity(UCHAR subtype, UCHAR id, UCHAR length) {
    return [=](const DescriptorSite& site, std::vector<UCHAR>& bytes) {
        if (IsEntity(site, subtype, id)) {
            Cut(bytes, length);
        }
    };
}

UnitConfig Adjusted(UnitConfig config, Malformation malformation) {
    switch (malformation) {
    case Malformation::SelectorPairCycle:
        // Selector 42 takes the first selector as its input; EditFor then points that one back at
        // 42, which closes the loop.
        config.extraAcDescriptors.push_back(ClockSelectorDescriptor(kSecondSelectorId, {kClockSelectorId}));
        [[fallthrough]];
    case Malformation::SelectorPinsPastLength:
    case Malformation::SelectorCycle:
    case Malformation::ClockNamesFeatureUnit:
    case Malformation::SelectorInputNamesTerminal:
    case Malformation::TerminalCutShort:
    case Malformation::AcHeaderShort:
    case Malformation::OutputTerminalCutShort:
    case Malformation::ClockSourceCutShort:
    case Malformation::AcTotalPastInterface:
    case Malformation::AcTotalCutsEntity:
        config.layout = AudioClassLayout::Uac20;
        config.clockTopology = ClockTopology::Selector;
        // Four inputs make the selector 7 + 4 = 11 bytes long, the length that the pin count of 12
        // is meant to exceed.
        config.selectorInputs = {40, 39, 38, 37};
        break;
    case Malformation::Uac1ControlSizeZero:
        config.layout = AudioClassLayout::Uac10;
        // The config alone produces this defect, as it does for MidiMaxPacketZero below, so
        // EditFor has no case for either.
        config.uac1ControlSize = 0;
        break;
    case Malformation::Uac1ControlSizePastEnd:
    case Malformation::Uac1FrequenciesPastEnd:
        config.layout = AudioClassLayout::Uac10;
        break;
    case Malformation::MidiMaxPacketZero:
        config.midiFunction = true;
        config.midiMaxPacketSize = 0;
        break;
    case Malformation::MidiEndpointLastWithoutCs:
    case Malformation::MidiEndpointsInAlt1:
        config.midiFunction = true;
        break;
    // The other cases take the layout and functions of the base as they are.
    default:
        break;
    }
    // Any finished set in the base is dropped here; MalformedUnit puts the broken one in its place
    // afterwards.
    config.rawConfiguration.reset();
    config.firstInterface = 0;  // the edits find the interfaces by these numbers
    return config;
}

DescriptorEdit EditFor(Malformation malformation) {
    switch (malformation) {
    case Malformation::ZeroLengthDescriptor:
        // The flag lives in the closure, so an edit serves one build: used for a second, it would
        // change nothing. The entity keeps all its bytes and only its bLength becomes 0, which is
        // where ListDescriptors stops.
        return [first = true](const DescriptorSite& site, std::vector<UCHAR>& bytes) mutable {
            if (first && site.interfaceNumber == kAudioControlInterface && site.type == kCsInterface &&
                site.subtype != kAcHeader) {
                bytes[kLengthField] = 0;
                first = false;
            }
        };
    case Malformation::SelectorPinsPastLength:
        // Only the count changes: 12 pins would need 7 + 12 = 19 bytes.
        return EntityByte(kAcClockSelector, kClockSelectorId, offsetof(Uac2ClockSelector, bNrInPins), 12);
    case Malformation::SelectorCycle:
        return EntityByte(kAcClockSelector, kClockSelectorId, kSelectorFirstInput, kClockSelectorId);
    case Malformation::ClockNamesFeatureUnit:
        return EntityByte(kAcInputTerminal, kPlaybackInputTerminal, offsetof(Uac2InputTerminal, bCSourceID),
                          kPlaybackFeatureUnit);
    case Malformation::TerminalLinkNamesClock:
        return [](const DescriptorSite& site, std::vector<UCHAR>& bytes) {
            if (site.interfaceNumber == kCaptureInterface && site.type == kCsInterface && site.subtype == kAsGeneral) {
                bytes[kTerminalLinkField] = 40;
            }
        };
    case Malformation::FeatureUnitBelowFixedPart:
        // Five bytes end just after bSourceID, so the unit keeps its id and source but loses its
        // controls and iFeature.
        return CutEntity(kAcFeatureUnit, kPlaybackFeatureUnit, 5);
    case Malformation::MidiEndpointLastWithoutCs:
        return [](const DescriptorSite& site, std::vector<UCHAR>& bytes) {
            if (site.type == kCsEndpoint && site.endpoint == kMidiInEndpoint) {
                // Emptying the bytes leaves nothing of this descriptor to go into the set.
                bytes.clear();
            }
        };
    case Malformation::MidiEndpointsInAlt1:
        // Alternate setting 0 is kept without endpoints; a copy of it as
        // alternate 1 goes in before the first endpoint.
        return [alternate = std::vector<UCHAR>()](const DescriptorSite& site, std::vector<UCHAR>& bytes) mutable {
            if (site.interfaceNumber == kMidiStreamingInterface && site.type == USB_INTERFACE_DESCRIPTOR_TYPE) {
                // The copy is taken before the endpoint count is cleared, so alternate 1 still
                // announces the endpoints. The interface descriptor has to reach the edit before
                // its endpoints do, or there would be no copy to insert.
                alternate = bytes;
                alternate[offsetof(USB_INTERFACE_DESCRIPTOR, bAlternateSetting)] = 1;
                bytes[offsetof(USB_INTERFACE_DESCRIPTOR, bNumEndpoints)] = 0;
            }
            if (site.type == USB_ENDPOINT_DESCRIPTOR_TYPE && site.endpoint == kMidiOutEndpoint) {
                bytes.insert(bytes.begin(), alternate.begin(), alternate.end());
            }
        };
    case Malformation::TerminalCutShort:
        // The cut falls inside bmChannelConfig (offsets 9 to 12) and drops its last byte;
        // bCSourceID at offset 7 survives.
        return CutEntity(kAcInputTerminal, kPlaybackInputTerminal, 12);
    case Malformation::OutputTerminalCutShort:
        return CutEntity(kAcOutputTerminal, kPlaybackOutputTerminal, offsetof(Uac2OutputTerminal, bmControls));
    case Malformation::ClockSourceCutShort:
        return CutEntity(kAcClockSource, 40, offsetof(Uac2ClockSource, bmControls));
    case Malformation::EndpointCountPastEnd:
        return [](const DescriptorSite& site, std::vector<UCHAR>& bytes) {
            if (site.interfaceNumber == kCaptureInterface && site.alternate == 1 &&
                site.type == USB_INTERFACE_DESCRIPTOR_TYPE) {
                // Only the announced count grows; no endpoint descriptor is added to match it.
                bytes[offsetof(USB_INTERFACE_DESCRIPTOR, bNumEndpoints)] = 2;
            }
        };
    case Malformation::Uac1ControlSizePastEnd:
        // At 64 bytes for each bmaControls entry, the first alone would take offsets 6 to 69.
        return EntityByte(kAcFeatureUnit, kPlaybackFeatureUnit, offsetof(Uac1FeatureUnit, bControlSize), 64);
    case Malformation::SelectorPairCycle:
        return EntityByte(kAcClockSelector, kClockSelectorId, kSelectorFirstInput, kSecondSelectorId);
    case Malformation::SelectorInputNamesTerminal:
        return EntityByte(kAcClockSelector, kClockSelectorId, kSelectorFirstInput, kPlaybackInputTerminal);
    case Malformation::TerminalLinkWrongKind:
        return [](const DescriptorSite& site, std::vector<UCHAR>& bytes) {
            if (site.interfaceNumber == kPlaybackInterface && site.type == kCsInterface && site.subtype == kAsGeneral) {
                bytes[kTerminalLinkField] = kPlaybackOutputTerminal;
            }
        };
    case Malformation::GeneralCutShort:
        return [](const DescriptorSite& site, std::vector<UCHAR>& bytes) {
            if (site.interfaceNumber == kPlaybackInterface && site.alternate == 1 && site.type == kCsInterface &&
                site.subtype == kAsGeneral) {
                // In the Audio Class 2.0 layout this stops halfway through bmFormats (offsets 6 to
                // 9), while bTerminalLink at offset 3 remains.
                Cut(bytes, 8);
            }
        };
    case Malformation::Uac1FrequenciesPastEnd:
        return [](const DescriptorSite& site, std::vector<UCHAR>& bytes) {
            if (site.interfaceNumber == kPlaybackInterface && site.alternate == 1 && site.type == kCsInterface &&
                site.subtype == kAsFormatType) {
                // The rates themselves stay as built: 20 of them at 3 bytes each would need 60
                // bytes after the 8 fixed ones.
                bytes[offsetof(Uac1FormatTypeI, bSamFreqType)] = 20;
            }
        };
    default:
        // An empty edit, for defects that Adjusted or MalformedConfiguration makes without one.
        return {};
    }
}

// The offset of the audio function's AC header: the first class-specific
// header of the set.
std::optional<size_t> FindAcHeader(const std::vector<UCHAR>& bytes) {
    for (const DescriptorRef& ref : ListDescriptors(bytes)) {
        // AS_GENERAL and the MIDI streaming header share this subtype value, so taking the first
        // match is right only while the Audio Control interface comes before them.
        if (ref.type == kCsInterface && ref.subtype == kAcHeader) {
            return ref.offset;
        }
    }
    return std::nullopt;
}

// Adds delta to the wTotalLength of the audio function's Audio Class 2.0 AC header.
void ShiftAcTotal(std::vector<UCHAR>& bytes, int delta) {
    if (std::optional<size_t> header = FindAcHeader(bytes)) {
        size_t field = *header + offsetof(Uac2AcHeader, wTotalLength);
        WriteU16(bytes, field, static_cast<USHORT>(ReadU16(bytes, field) + delta));
    }
}

// Cuts the audio function's Audio Class 2.0 AC header after the low byte of
// its wTotalLength: the high byte and bmControls go, and both totals shrink
// by the bytes cut.
void CutAcHeader(std::vector<UCHAR>& bytes) {
    std::optional<size_t> header = FindAcHeader(bytes);
    if (!header) {
        return;
    }
    constexpr size_t kKept = offsetof(Uac2AcHeader, wTotalLength) + 1;
    constexpr size_t kRemoved = sizeof(Uac2AcHeader) - kKept;
    size_t field = *header + offsetof(Uac2AcHeader, wTotalLength);
    // Read before the erase, which removes the high byte.
    USHORT total = ReadU16(bytes, field);
    bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(*header + kKept),
                bytes.begin() + static_cast<std::ptrdiff_t>(*header + sizeof(Uac2AcHeader)));
    bytes[*header + kLengthField] = kKept;
    // Only the low byte is written, because the next position now holds the bLength of the
    // following descriptor. A total of 300 (0x012C) less the 2 removed bytes is 298 (0x012A), so
    // 0x2A is stored.
    bytes[field] = static_cast<UCHAR>(total - kRemoved);
    SetConfigurationTotal(bytes, static_cast<USHORT>(ConfigurationTotal(bytes) - kRemoved));
}

}  // namespace

std::vector<UCHAR> MalformedConfiguration(const UnitConfig& base, Malformation malformation) {
    std::vector<UCHAR> bytes = BuildConfiguration(Adjusted(base, malformation), EditFor(malformation));
    if (malformation == Malformation::TotalLengthBelowHeader) {
        // These patches work on the finished set, after its totals are in place. 7 is less than
        // the 9 bytes of the configuration descriptor itself.
        SetConfigurationTotal(bytes, 7);
    }
    if (malformation == Malformation::AcTotalPastInterface) {
        ShiftAcTotal(bytes, 20);
    }
    if (malformation == Malformation::AcTotalCutsEntity) {
        ShiftAcTotal(bytes, -4);
    }
    if (malformation == Malformation::AcHeaderShort) {
        CutAcHeader(bytes);
    }
    if (malformation == Malformation::DescriptorPastEnd) {
        size_t last = ListDescriptors(bytes).back().offset + kLengthField;
        // A last descriptor of 7 bytes would claim 15; the cap keeps the sum from wrapping round
        // to a small length.
        bytes[last] = static_cast<UCHAR>(std::min(255, bytes[last] + 8));
    }
    return bytes;
}

UnitConfig MalformedUnit(UnitConfig base, Malformation malformation) {
    // Has to run before base is moved from. Adjusted is then applied again, so that the fields of
    // the config agree with the bytes it answers.
    std::vector<UCHAR> bytes = MalformedConfiguration(base, malformation);
    UnitConfig config = Adjusted(std::move(base), malformation);
    config.rawConfiguration = std::move(bytes);
    return config;
}

std::vector<Malformation> AllMalformations() {
    std::vector<Malformation> all;
    // The bound names the last enumerator and the values run from 0 without gaps, so a
    // malformation added after it needs this line changed too.
    for (int m = 0; m <= static_cast<int>(Malformation::ClockSourceCutShort); ++m) {
        all.push_back(static_cast<Malformation>(m));
    }
    return all;
}

ControlFault ChangingTotalLength(const UnitConfig& base, USHORT total) {
    // A raw set is preferred, so this also works on a config that came from MalformedUnit.
    std::vector<UCHAR> bytes = base.rawConfiguration ? *base.rawConfiguration : BuildConfiguration(base);
    SetConfigurationTotal(bytes, total);
    ControlFault fault;
    fault.bmRequestType = RequestType(BMREQUEST_DEVICE_TO_HOST, BMREQUEST_STANDARD, BMREQUEST_TO_DEVICE);
    fault.bRequest = USB_REQUEST_GET_DESCRIPTOR;
    fault.wValue = USB_DESCRIPTOR_MAKE_TYPE_AND_INDEX(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0);
    // The first matching read gets the unit's own answer, and a count of 0 replaces every later
    // one. A host that reads the header first and the whole set next therefore sees two different
    // totals.
    fault.skip = 1;
    fault.count = 0;
    fault.action = ControlFault::Action::Replace;
    fault.data = std::move(bytes);
    return fault;
}

}  // namespace qtr5sim
