/*
 * Produces configuration descriptor sets that each carry one chosen malformation. Adjusted first
 * sets the options that make the targeted descriptor exist, then EditFor supplies a callback that
 * changes single descriptors while BuildConfiguration composes the set. Malformations of totals,
 * or of the set as a whole, are patched into the finished bytes by MalformedConfiguration.
 * MalformedUnit stores the result as a unit's raw configuration, while ChangingTotalLength uses a
 * control fault instead, since there the answer has to differ between reads.
 */
#include "sim/malformedsets.h"

#include "sim/descriptorwriter.h"
#include "sim/unitdescriptors.h"

#include <algorithm>
#include <cstddef>

namespace qtr5sim {
namespace {

// Adjusted gives this id to an extra selector and EditFor points the first selector at it; the
// cycle closes only if both use the same id.
constexpr UCHAR kSecondSelectorId = 42;

// The interface is checked too, because class-specific descriptors of other interfaces reuse the
// same subtype numbers.
bool IsEntity(const DescriptorSite& site, UCHAR subtype, UCHAR id) {
    return site.interfaceNumber == kAudioControlInterface && site.type == kCsInterface && site.subtype == subtype &&
           site.entityId == id;
}

// Sets one byte of an Audio Control entity.
DescriptorEdit EntityByte(UCHAR subtype, UCHAR id, size_t offset, UCHAR value) {
    // Captures by copy, as the edit runs after this function has returned. The offset must lie
    // inside the descriptor.
    return [=](const DescriptorSite& site, std::vector<UCHAR>& bytes) {
        if (IsEntity(site, subtype, id)) {
            bytes[offset] = value;
        }
    };
}

// Cuts an Audio Control entity to length bytes, as its bLength then says.
DescriptorEdit CutEntity(UCHAR subtype, UCHAR id, UCHAR length) {
    return [=](const DescriptorSite& site, std::vector<UCHAR>& bytes) {
        if (IsEntity(site, subtype, id)) {
            // bLength is rewritten with the size, so a walk still finds the next descriptor and
            // only this one is too short.
            bytes.resize(length);
            bytes[0] = length;
        }
    };
}

UnitConfig Adjusted(UnitConfig config, Malformation malformation) {
    switch (malformation) {
    case Malformation::SelectorPairCycle:
        // A clock selector with one input pin, which names the first selector. It needs the same
        // layout and topology as the cases below, hence the fallthrough.
        config.extraAcDescriptors.push_back({8, kCsInterface, 11, kSecondSelectorId, 1, kClockSelectorId, 0x03, 0});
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
        // These edits address fields by their 2.0 offsets, and some need a clock selector to
        // change. Four inputs make that selector 7 + 4 = 11 bytes long.
        config.layout = AudioClassLayout::Uac20;
        config.clockTopology = ClockTopology::Selector;
        config.selectorInputs = {40, 39, 38, 37};
        break;
    case Malformation::Uac1ControlSizeZero:
        config.layout = AudioClassLayout::Uac10;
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
    default:
        break;
    }
    // MalformedUnit fills this in again once the malformed bytes exist.
    config.rawConfiguration.reset();
    config.firstInterface = 0;  // the edits find the interfaces by these numbers
    return config;
}

DescriptorEdit EditFor(Malformation malformation) {
    switch (malformation) {
    case Malformation::ZeroLengthDescriptor:
        // Only the first entity after the header is hit, so a walk gets past the header and then
        // meets bLength 0. The flag lives in the callback, so each build needs a fresh one from
        // EditFor.
        return [first = true](const DescriptorSite& site, std::vector<UCHAR>& bytes) mutable {
            if (first && site.interfaceNumber == kAudioControlInterface && site.type == kCsInterface && site.subtype != 1) {
                bytes[0] = 0;
                first = false;
            }
        };
    case Malformation::SelectorPinsPastLength:
        // Byte 4 is bNrInPins: 12 pins would need 19 bytes, but the descriptor has 11.
        return EntityByte(11, kClockSelectorId, 4, 12);
    case Malformation::SelectorCycle:
        // Byte 5 is the first input pin, so the selector names itself as its source.
        return EntityByte(11, kClockSelectorId, 5, kClockSelectorId);
    case Malformation::ClockNamesFeatureUnit:
        // Byte 7 of a 2.0 input terminal is bCSourceID, the clock it runs on.
        return EntityByte(2, kPlaybackInputTerminal, 7, kPlaybackFeatureUnit);
    case Malformation::TerminalLinkNamesClock:
        return [](const DescriptorSite& site, std::vector<UCHAR>& bytes) {
            if (site.interfaceNumber == kCaptureInterface && site.type == kCsInterface && site.subtype == 1) {
                bytes[3] = 40;
            }
        };
    case Malformation::FeatureUnitBelowFixedPart:
        // Five bytes keep the unit and source ids but none of the controls.
        return CutEntity(6, kPlaybackFeatureUnit, 5);
    case Malformation::MidiEndpointLastWithoutCs:
        return [](const DescriptorSite& site, std::vector<UCHAR>& bytes) {
            if (site.type == kCsEndpoint && site.endpoint == kMidiInEndpoint) {
                // An emptied descriptor adds no bytes to the set, so the endpoint is left without
                // its class-specific part.
                bytes.clear();
            }
        };
    case Malformation::MidiEndpointsInAlt1:
        return [](const DescriptorSite& site, std::vector<UCHAR>& bytes) {
            if (site.interfaceNumber == kMidiStreamingInterface && site.type == USB_INTERFACE_DESCRIPTOR_TYPE) {
                // Setting 0 now declares no endpoints. The interface descriptor inserted before
                // the OUT endpoint opens setting 1 with two, so the endpoints that follow belong
                // to that setting.
                bytes[4] = 0;
            }
            if (site.type == USB_ENDPOINT_DESCRIPTOR_TYPE && site.endpoint == kMidiOutEndpoint) {
                std::vector<UCHAR> alternate{9, USB_INTERFACE_DESCRIPTOR_TYPE, kMidiStreamingInterface, 1, 2, 1, 3, 0, 0};
                bytes.insert(bytes.begin(), alternate.begin(), alternate.end());
            }
        };
    case Malformation::TerminalCutShort:
        // Twelve of 17 bytes: the clock id at byte 7 survives, but the cut falls inside
        // bmChannelConfig.
        return CutEntity(2, kPlaybackInputTerminal, 12);
    case Malformation::OutputTerminalCutShort:
        // Nine of 12 bytes: bCSourceID at byte 8 is the last field left.
        return CutEntity(3, kPlaybackOutputTerminal, 9);
    case Malformation::ClockSourceCutShort:
        // Five of 8 bytes: the id and bmAttributes remain, bmControls is gone.
        return CutEntity(10, 40, 5);
    case Malformation::EndpointCountPastEnd:
        return [](const DescriptorSite& site, std::vector<UCHAR>& bytes) {
            if (site.interfaceNumber == kCaptureInterface && site.alternate == 1 &&
                site.type == USB_INTERFACE_DESCRIPTOR_TYPE) {
                bytes[4] = 2;
            }
        };
    case Malformation::Uac1ControlSizePastEnd:
        // Byte 5 is bControlSize in the 1.0 layout; with 64, the master controls alone would take
        // bytes 6 to 69.
        return EntityByte(6, kPlaybackFeatureUnit, 5, 64);
    case Malformation::SelectorPairCycle:
        return EntityByte(11, kClockSelectorId, 5, kSecondSelectorId);
    case Malformation::SelectorInputNamesTerminal:
        return EntityByte(11, kClockSelectorId, 5, kPlaybackInputTerminal);
    case Malformation::TerminalLinkWrongKind:
        return [](const DescriptorSite& site, std::vector<UCHAR>& bytes) {
            if (site.interfaceNumber == kPlaybackInterface && site.type == kCsInterface && site.subtype == 1) {
                // Byte 3 is bTerminalLink. The id is an output terminal's, whereas a playback
                // stream links to an input terminal.
                bytes[3] = kPlaybackOutputTerminal;
            }
        };
    case Malformation::GeneralCutShort:
        return [](const DescriptorSite& site, std::vector<UCHAR>& bytes) {
            if (site.interfaceNumber == kPlaybackInterface && site.alternate == 1 && site.type == kCsInterface &&
                site.subtype == 1) {
                // In the 2.0 layout this cuts into bmFormats, before the channel count.
                bytes.resize(8);
                bytes[0] = 8;
            }
        };
    case Malformation::Uac1FrequenciesPastEnd:
        return [](const DescriptorSite& site, std::vector<UCHAR>& bytes) {
            if (site.interfaceNumber == kPlaybackInterface && site.alternate == 1 && site.type == kCsInterface &&
                site.subtype == 2) {
                // Byte 7 is bSamFreqType, the number of 3-byte rates from byte 8 on; 20 of them
                // would need 68 bytes.
                bytes[7] = 20;
            }
        };
    default:
        // An empty edit: the malformation comes from the options in Adjusted or from a patch in
        // MalformedConfiguration.
        return {};
    }
}

// Adds delta to the wTotalLength of the audio function's AC header (the first
// class-specific header of the set, laid out as Audio Class 2.0).
void ShiftAcTotal(std::vector<UCHAR>& bytes, int delta) {
    for (const DescriptorRef& ref : ListDescriptors(bytes)) {
        if (ref.type == kCsInterface && ref.subtype == 1) {
            WriteU16(bytes, ref.offset + 6, static_cast<USHORT>(ReadU16(bytes, ref.offset + 6) + delta));
            return;
        }
    }
}

// Cuts the audio function's AC header (the first class-specific header of the
// set, Audio Class 2.0) to 7 bytes: the high byte of its wTotalLength and its
// bmControls go, and both totals shrink by the 2 bytes.
void CutAcHeader(std::vector<UCHAR>& bytes) {
    for (const DescriptorRef& ref : ListDescriptors(bytes)) {
        if (ref.type == kCsInterface && ref.subtype == 1) {
            // Read before the erase, which removes the high byte. Only the low byte of the reduced
            // total is stored: 291 becomes 289 (0x0121), leaving 0x21.
            USHORT total = ReadU16(bytes, ref.offset + 6);
            bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(ref.offset + 7),
                        bytes.begin() + static_cast<std::ptrdiff_t>(ref.offset + 9));
            bytes[ref.offset] = 7;
            bytes[ref.offset + 6] = static_cast<UCHAR>(total - 2);
            WriteU16(bytes, 2, static_cast<USHORT>(ReadU16(bytes, 2) - 2));
            // The offsets in the list no longer match after the erase, so the walk must end here.
            return;
        }
    }
}

}  // namespace

std::vector<UCHAR> MalformedConfiguration(const UnitConfig& base, Malformation malformation) {
    std::vector<UCHAR> bytes = BuildConfiguration(Adjusted(base, malformation), EditFor(malformation));
    // These patches follow the build because they change totals and lengths that must already be
    // in place. 7 is less than the 9 bytes of the configuration descriptor itself.
    if (malformation == Malformation::TotalLengthBelowHeader) {
        WriteU16(bytes, 2, 7);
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
        size_t last = ListDescriptors(bytes).back().offset;
        // The set keeps its size while its last descriptor claims 8 bytes more, so a 7-byte one
        // claims 15. The cap keeps the sum within one byte.
        bytes[last] = static_cast<UCHAR>(std::min(255, bytes[last] + 8));
    }
    return bytes;
}

UnitConfig MalformedUnit(UnitConfig base, Malformation malformation) {
    // Must come before base is moved from. Adjusted runs again so that the unit's options agree
    // with the bytes it reports.
    std::vector<UCHAR> bytes = MalformedConfiguration(base, malformation);
    UnitConfig config = Adjusted(std::move(base), malformation);
    config.rawConfiguration = std::move(bytes);
    return config;
}

std::vector<Malformation> AllMalformations() {
    std::vector<Malformation> all;
    // Relies on the enumerators being consecutive from 0 with ClockSourceCutShort last; one added
    // after it needs a new bound here.
    for (int m = 0; m <= static_cast<int>(Malformation::ClockSourceCutShort); ++m) {
        all.push_back(static_cast<Malformation>(m));
    }
    return all;
}

ControlFault ChangingTotalLength(const UnitConfig& base, USHORT total) {
    std::vector<UCHAR> bytes = base.rawConfiguration ? *base.rawConfiguration : BuildConfiguration(base);
    WriteU16(bytes, 2, total);
    ControlFault fault;
    fault.bmRequestType = 0x80;
    fault.bRequest = USB_REQUEST_GET_DESCRIPTOR;
    fault.wValue = USB_CONFIGURATION_DESCRIPTOR_TYPE << 8;
    // The first read of configuration 0 passes unchanged, and with count 0 every later one gets
    // the altered total, so a host that reads the header first and then the whole set sees two
    // different lengths.
    fault.skip = 1;
    fault.count = 0;
    fault.action = ControlFault::Action::Replace;
    fault.data = std::move(bytes);
    return fault;
}

}  // namespace qtr5sim
