/*
 * Turns a UnitConfig into the bytes the unit answers for its device, configuration and string
 * descriptors. MakeTopology and MakeJacks first work out the audio entities and MIDI jacks with
 * their IDs and links; ConfigurationBuilder then writes them in bus order, audio function first,
 * MIDI function after it. Each descriptor of the configuration passes through one edit hook before
 * it is appended, together with a site that says where it belongs. Block lengths are opened at a
 * header and closed after the block's last descriptor, so the order of the calls decides what a
 * total covers.
 */
#include "sim/unitdescriptors.h"

#include "sim/descriptorwriter.h"

#include <algorithm>

namespace qtr5sim {
namespace {

constexpr UCHAR kAudioClass = 1;
constexpr UCHAR kVendorClass = 0xFF;
constexpr UCHAR kSubclassControl = 1;
constexpr UCHAR kSubclassStreaming = 2;
constexpr UCHAR kSubclassMidiStreaming = 3;
constexpr UCHAR kProtocolUac2 = 0x20;

constexpr UCHAR kSubtypeHeader = 1;
constexpr UCHAR kSubtypeInputTerminal = 2;
constexpr UCHAR kSubtypeOutputTerminal = 3;
constexpr UCHAR kSubtypeFeatureUnit = 6;
constexpr UCHAR kSubtypeClockSource = 10;
constexpr UCHAR kSubtypeClockSelector = 11;
constexpr UCHAR kSubtypeFormatType = 2;
constexpr UCHAR kSubtypeGeneral = 1;

constexpr USHORT kUsbStreaming = 0x0101;
constexpr USHORT kLineConnector = 0x0603;

bool IsUac2(const UnitConfig& config) { return config.layout == AudioClassLayout::Uac20; }

// The MIDI function doesn't use this: it passes kAudioClass itself, so a vendor-class unit still
// shows a standard MIDI function.
UCHAR AudioFunctionClass(const UnitConfig& config) {
    return config.interfaceClass == AudioInterfaceClass::Vendor ? kVendorClass : kAudioClass;
}

// Audio Class 2.0 interfaces carry protocol 0x20, those of 1.0 carry 0; a host tells the two
// layouts apart by it.
UCHAR AudioProtocol(const UnitConfig& config) { return IsUac2(config) ? kProtocolUac2 : 0; }

bool IsSuperSpeed(const UnitConfig& config) { return config.speed == Speed::Super; }

// Writes one configuration, front to back, and is used for a single Build: the writer and the
// current interface and alternate carry over from call to call and are not reset.
class ConfigurationBuilder {
public:
    // Keeps references to config and edit, so both must outlive the builder. The topology is
    // computed once here, so all descriptors agree on IDs and links.
    ConfigurationBuilder(const UnitConfig& config, const DescriptorEdit& edit)
        : config_(config), edit_(edit), topology_(MakeTopology(config)) {}

    std::vector<UCHAR> Build() {
        // Control, playback and capture, plus the two MIDI interfaces when that function is
        // present.
        UCHAR interfaces = config_.midiFunction ? 5 : 3;
        // The U16(0) holds the place of wTotalLength. The power value counts 8 mA units on
        // SuperSpeed and 2 mA units below it, so 12 stands for 96 mA and 50 for 100 mA.
        size_t header = Emit(Outside(USB_CONFIGURATION_DESCRIPTOR_TYPE),
                             DescriptorBytes(USB_CONFIGURATION_DESCRIPTOR_TYPE)
                                 .U16(0)
                                 .U8(interfaces)
                                 .U8(1)
                                 .U8(0)
                                 .U8(USB_CONFIG_BUS_POWERED | USB_CONFIG_SELF_POWERED)
                                 .U8(IsSuperSpeed(config_) ? 12 : 50)
                                 .Take());
        // wTotalLength sits 2 bytes into the configuration descriptor. It is closed last because
        // it spans both functions.
        size_t total = writer_.OpenTotal(header, 2);
        AudioFunction();
        if (config_.midiFunction) {
            MidiFunction();
        }
        writer_.CloseTotal(total);
        return writer_.Bytes();
    }

private:
    // Interface numbers written into descriptors go through here, including those inside
    // class-specific headers; a bare k...Interface number would be right only for a firstInterface
    // of 0.
    UCHAR Number(UCHAR atZero) const { return InterfaceNumber(config_, atZero); }

    // Site of a descriptor that belongs to no interface, such as the configuration header or an
    // association: interface and alternate are -1.
    DescriptorSite Outside(UCHAR type) const { return {-1, -1, type, 0, 0, 0}; }
    // Site within the interface setting that Interface wrote last. Call it only after the
    // Interface call that the descriptor belongs to, or the edit hook sees the wrong place.
    DescriptorSite Here(UCHAR type, UCHAR subtype = 0, UCHAR id = 0, UCHAR endpoint = 0) const {
        return {interface_, alternate_, type, subtype, id, endpoint};
    }

    // Runs the edit hook, if one is set, on a by-value copy of the bytes, so vectors taken from
    // the configuration stay as they were. The returned position is what OpenTotal needs to find
    // the header again.
    size_t Emit(const DescriptorSite& site, std::vector<UCHAR> bytes) {
        if (edit_) {
            edit_(site, bytes);
        }
        return writer_.Append(bytes);
    }

    // Must come directly before the first interface it groups, since the association names a first
    // interface and a count of consecutive ones.
    void Association(UCHAR first, UCHAR count, UCHAR cls, UCHAR subclass, UCHAR protocol) {
        if (!config_.interfaceAssociations) {
            return;
        }
        Emit(Outside(USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE), DescriptorBytes(USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE)
                                                                      .U8(first)
                                                                      .U8(count)
                                                                      .U8(cls)
                                                                      .U8(subclass)
                                                                      .U8(protocol)
                                                                      .U8(0)
                                                                      .Take());
    }

    // Sets the current interface and alternate before emitting, so this descriptor and those after
    // it up to the next Interface call share one site.
    void Interface(UCHAR number, UCHAR alternate, UCHAR endpoints, UCHAR cls, UCHAR subclass, UCHAR protocol) {
        interface_ = number;
        alternate_ = alternate;
        Emit(Here(USB_INTERFACE_DESCRIPTOR_TYPE), DescriptorBytes(USB_INTERFACE_DESCRIPTOR_TYPE)
                                                      .U8(number)
                                                      .U8(alternate)
                                                      .U8(endpoints)
                                                      .U8(cls)
                                                      .U8(subclass)
                                                      .U8(protocol)
                                                      .U8(0)
                                                      .Take());
    }

    // A bulk endpoint, 9 bytes when audioLayout asks for it, and its SuperSpeed companion.
    void BulkEndpoint(UCHAR address, USHORT maxPacket, bool nineBytes) {
        DescriptorBytes endpoint(USB_ENDPOINT_DESCRIPTOR_TYPE);
        endpoint.U8(address).U8(USB_ENDPOINT_TYPE_BULK).U16(maxPacket).U8(0);
        if (nineBytes) {
            // bRefresh and bSynchAddress, the two bytes Audio Class 1.0 adds to the standard
            // 7-byte endpoint descriptor.
            endpoint.U8(0).U8(0);
        }
        Emit(Here(USB_ENDPOINT_DESCRIPTOR_TYPE, 0, 0, address), endpoint.Take());
        if (IsSuperSpeed(config_)) {
            // The companion has to follow its endpoint at once. A burst value of 3 means four
            // packets, so 4096 bytes per burst with 1024-byte packets.
            Emit(Here(USB_SUPERSPEED_ENDPOINT_COMPANION_DESCRIPTOR_TYPE, 0, 0, address),
                 DescriptorBytes(USB_SUPERSPEED_ENDPOINT_COMPANION_DESCRIPTOR_TYPE).U8(3).U8(0).U16(0).Take());
        }
    }

    // The association covers three interfaces: control, playback and capture. The control
    // interface has no endpoints, and its entity block must be complete before the streaming
    // interfaces, whose settings refer to its terminals.
    void AudioFunction() {
        UCHAR cls = AudioFunctionClass(config_);
        Association(Number(kAudioControlInterface), 3, cls, 0, AudioProtocol(config_));
        Interface(Number(kAudioControlInterface), 0, 0, cls, kSubclassControl, AudioProtocol(config_));
        if (IsUac2(config_)) {
            ControlBlockUac2();
        } else {
            ControlBlockUac1();
        }
        for (const StreamingInterface& streaming : topology_.streaming) {
            StreamingInterfaceSettings(streaming);
        }
    }

    void ControlBlockUac2() {
        // The second U16 holds the place of the block's wTotalLength.
        size_t header = Emit(Here(kCsInterface, kSubtypeHeader), DescriptorBytes(kCsInterface)
                                                                     .U8(kSubtypeHeader)
                                                                     .U16(0x0200)
                                                                     .U8(0x08)  // I/O box
                                                                     .U16(0)
                                                                     .U8(0)
                                                                     .Take());
        // Offset 6 skips length, type, subtype, the two version bytes and the category byte. The
        // total runs from this header through the extra descriptors.
        size_t total = writer_.OpenTotal(header, 6);
        for (const ClockSourceEntity& clock : topology_.clocks) {
            Emit(Here(kCsInterface, kSubtypeClockSource, clock.id), DescriptorBytes(kCsInterface)
                                                                        .U8(kSubtypeClockSource)
                                                                        .U8(clock.id)
                                                                        .U8(clock.attributes)
                                                                        .U8(clock.controls)
                                                                        .U8(0)
                                                                        .U8(clock.nameString)
                                                                        .Take());
        }
        // With the Direct topology no selector is written, and the terminals name a clock source
        // themselves. With the four default inputs the selector takes 11 bytes: 7 fixed ones and
        // one per input.
        if (topology_.hasSelector) {
            DescriptorBytes selector(kCsInterface);
            selector.U8(kSubtypeClockSelector).U8(kClockSelectorId).U8(static_cast<UCHAR>(topology_.selectorInputs.size()));
            for (UCHAR input : topology_.selectorInputs) {
                selector.U8(input);
            }
            // 0x03 marks the selector control as readable and writable by the host; the 0 after it
            // means no name string.
            selector.U8(0x03).U8(0);
            Emit(Here(kCsInterface, kSubtypeClockSelector, kClockSelectorId), selector.Take());
        }
        ForEachAudioPath([&](const TerminalEntity& terminal) { TerminalUac2(terminal); },
                         [&](const FeatureUnitEntity& unit) { FeatureUnitUac2(unit); });
        // Added before the total is closed, so the block length counts the extra descriptors.
        ExtraControlDescriptors();
        writer_.CloseTotal(total);
    }

    // Audio Class 1.0 has no clock entities, so the rates appear in the streaming settings
    // instead. The header lists the two streaming interfaces by their real numbers, which makes it
    // 10 bytes long.
    void ControlBlockUac1() {
        size_t header = Emit(Here(kCsInterface, kSubtypeHeader), DescriptorBytes(kCsInterface)
                                                                     .U8(kSubtypeHeader)
                                                                     .U16(0x0100)
                                                                     .U16(0)
                                                                     .U8(2)
                                                                     .U8(Number(kPlaybackInterface))
                                                                     .U8(Number(kCaptureInterface))
                                                                     .Take());
        // Offset 5, one less than in the 2.0 header, because there is no category byte here.
        size_t total = writer_.OpenTotal(header, 5);
        ForEachAudioPath([&](const TerminalEntity& terminal) { TerminalUac1(terminal); },
                         [&](const FeatureUnitEntity& unit) { FeatureUnitUac1(unit); });
        ExtraControlDescriptors();
        writer_.CloseTotal(total);
    }

    // Entities in signal order: IT 1, FU 2, OT 3, IT 4, FU 5, OT 6.
    template <typename OnTerminal, typename OnUnit>
    void ForEachAudioPath(OnTerminal onTerminal, OnUnit onUnit) {
        // Relies on the order MakeTopology gives: path 0 takes terminals 0 and 1 around unit 0,
        // path 1 takes terminals 2 and 3 around unit 1. Reordering either list would mix the
        // playback and capture paths.
        for (size_t path = 0; path < topology_.featureUnits.size(); ++path) {
            onTerminal(topology_.terminals[2 * path]);
            onUnit(topology_.featureUnits[path]);
            onTerminal(topology_.terminals[2 * path + 1]);
        }
    }

    void ExtraControlDescriptors() {
        for (const std::vector<UCHAR>& extra : config_.extraAcDescriptors) {
            // Byte 2 of a class-specific descriptor is its subtype; one too short to have it is
            // reported to the edit hook with subtype 0. The bytes themselves are passed on as
            // configured.
            Emit(Here(kCsInterface, extra.size() > 2 ? extra[2] : 0), extra);
        }
    }

    // Input and output terminals share their first fields and then differ: an input states its
    // clock and channel layout (17 bytes), an output its source entity and clock (12 bytes).
    void TerminalUac2(const TerminalEntity& terminal) {
        DescriptorBytes bytes(kCsInterface);
        bytes.U8(terminal.subtype).U8(terminal.id).U16(terminal.terminalType).U8(0);
        if (terminal.subtype == kSubtypeInputTerminal) {
            bytes.U8(topology_.terminalClock).U8(topology_.channels).U32(0).U8(0).U16(terminal.controls).U8(0);
        } else {
            bytes.U8(terminal.source).U8(topology_.terminalClock).U16(terminal.controls).U8(0);
        }
        Emit(Here(kCsInterface, terminal.subtype, terminal.id), bytes.Take());
    }

    // As in the 2.0 form, but without a clock ID or control bits: 12 bytes for an input terminal,
    // 9 for an output.
    void TerminalUac1(const TerminalEntity& terminal) {
        DescriptorBytes bytes(kCsInterface);
        bytes.U8(terminal.subtype).U8(terminal.id).U16(terminal.terminalType).U8(0);
        if (terminal.subtype == kSubtypeInputTerminal) {
            bytes.U8(topology_.channels).U16(0).U8(0).U8(0);
        } else {
            bytes.U8(terminal.source).U8(0);
        }
        Emit(Here(kCsInterface, terminal.subtype, terminal.id), bytes.Take());
    }

    // Writes one 4-byte control map for the master and one for each channel, so 32 channels take 6
    // + 33 * 4 = 138 bytes and 2 channels take 18.
    void FeatureUnitUac2(const FeatureUnitEntity& unit) {
        DescriptorBytes bytes(kCsInterface);
        bytes.U8(kSubtypeFeatureUnit).U8(unit.id).U8(unit.source).U32(config_.featureMasterControls);
        for (unsigned channel = 1; channel <= topology_.channels; ++channel) {
            bytes.U32(config_.featureChannelControls);
        }
        bytes.U8(0);
        Emit(Here(kCsInterface, kSubtypeFeatureUnit, unit.id), bytes.Take());
    }

    void FeatureUnitUac1(const FeatureUnitEntity& unit) {
        DescriptorBytes bytes(kCsInterface);
        UCHAR size = config_.uac1ControlSize;
        bytes.U8(kSubtypeFeatureUnit).U8(unit.id).U8(unit.source).U8(size);
        // A control size of 0 leaves out the master and channel entries and gives a 7-byte unit.
        // With size 1 and 32 channels it is 7 + 33 = 40 bytes.
        if (size > 0) {
            bytes.Uint(config_.uac1MasterControls, size);
            for (unsigned channel = 1; channel <= topology_.channels; ++channel) {
                bytes.Uint(config_.uac1ChannelControls, size);
            }
        }
        bytes.U8(0);
        Emit(Here(kCsInterface, kSubtypeFeatureUnit, unit.id), bytes.Take());
    }

    // Alternate 0 has no endpoint, so a host can select it to stop using bandwidth.
    void StreamingInterfaceSettings(const StreamingInterface& streaming) {
        UCHAR cls = AudioFunctionClass(config_);
        Interface(streaming.number, 0, 0, cls, kSubclassStreaming, AudioProtocol(config_));
        // Settings are numbered by their place in altFormats: with the defaults alternate 1 is 16
        // bit, 2 is 24 bit in 3-byte subslots and 3 is 32 bit. Reordering that list renumbers the
        // settings a host selects.
        UCHAR alternate = 1;
        for (const StreamAltFormat& format : config_.altFormats) {
            Interface(streaming.number, alternate++, 1, cls, kSubclassStreaming, AudioProtocol(config_));
            if (IsUac2(config_)) {
                StreamingSettingUac2(streaming, format);
            } else {
                StreamingSettingUac1(streaming, format);
            }
        }
    }

    // No rates are listed here, as in Audio Class 2.0 they belong to the clock entities. The
    // class-specific endpoint descriptor comes last, after the SuperSpeed companion that
    // BulkEndpoint may add.
    void StreamingSettingUac2(const StreamingInterface& streaming, const StreamAltFormat& format) {
        Emit(Here(kCsInterface, kSubtypeGeneral), DescriptorBytes(kCsInterface)
                                                      .U8(kSubtypeGeneral)
                                                      .U8(streaming.terminalLink)
                                                      .U8(0)
                                                      .U8(1)   // FORMAT_TYPE_I
                                                      .U32(1)  // PCM
                                                      .U8(topology_.channels)
                                                      .U32(0)
                                                      .U8(0)
                                                      .Take());
        Emit(Here(kCsInterface, kSubtypeFormatType), DescriptorBytes(kCsInterface)
                                                         .U8(kSubtypeFormatType)
                                                         .U8(1)
                                                         .U8(format.subslotBytes)
                                                         .U8(format.bitResolution)
                                                         .Take());
        BulkEndpoint(streaming.endpoint, BulkPacketSize(config_.speed), false);
        Emit(Here(kCsEndpoint, kSubtypeGeneral, 0, streaming.endpoint),
             DescriptorBytes(kCsEndpoint).U8(kSubtypeGeneral).U8(0).U8(0).U8(0).U16(0).Take());
    }

    // Carries the rate list that Audio Class 1.0 keeps in the format descriptor. The terminal link
    // is followed by a delay of 1 and format tag 1, PCM.
    void StreamingSettingUac1(const StreamingInterface& streaming, const StreamAltFormat& format) {
        Emit(Here(kCsInterface, kSubtypeGeneral),
             DescriptorBytes(kCsInterface).U8(kSubtypeGeneral).U8(streaming.terminalLink).U8(1).U16(1).Take());
        DescriptorBytes type(kCsInterface);
        type.U8(kSubtypeFormatType)
            .U8(1)
            .U8(topology_.channels)
            .U8(format.subslotBytes)
            .U8(format.bitResolution)
            .U8(static_cast<UCHAR>(config_.uac1Rates.size()));
        // Each rate takes 3 bytes after the count, so the six default rates give a descriptor of 8
        // + 18 = 26 bytes.
        for (ULONG rate : config_.uac1Rates) {
            type.U24(rate);
        }
        Emit(Here(kCsInterface, kSubtypeFormatType), type.Take());
        BulkEndpoint(streaming.endpoint, BulkPacketSize(config_.speed), true);
        // Bit 0 of the attributes tells the host that it may set the sampling frequency through
        // this endpoint.
        Emit(Here(kCsEndpoint, kSubtypeGeneral, 0, streaming.endpoint), DescriptorBytes(kCsEndpoint)
                                                                            .U8(kSubtypeGeneral)
                                                                            .U8(config_.uac1EndpointFrequencyControl ? 1 : 0)
                                                                            .U8(0)
                                                                            .U16(0)
                                                                            .Take());
    }

    // A second audio function with its own control interface. It stays on Audio Class 1.0 with
    // protocol 0, whatever layout and interface class the audio function has.
    void MidiFunction() {
        Association(Number(kMidiControlInterface), 2, kAudioClass, kSubclassMidiStreaming, 0);
        Interface(Number(kMidiControlInterface), 0, 0, kAudioClass, kSubclassControl, 0);
        size_t header = Emit(Here(kCsInterface, kSubtypeHeader), DescriptorBytes(kCsInterface)
                                                                     .U8(kSubtypeHeader)
                                                                     .U16(0x0100)
                                                                     .U16(0)
                                                                     .U8(1)
                                                                     .U8(Number(kMidiStreamingInterface))
                                                                     .Take());
        size_t total = writer_.OpenTotal(header, 5);
        // Closed at once: this control block consists of its header alone, which names the one
        // MIDIStreaming interface.
        writer_.CloseTotal(total);

        Interface(Number(kMidiStreamingInterface), 0, 2, kAudioClass, kSubclassMidiStreaming, 0);
        size_t msHeader = Emit(Here(kCsInterface, kSubtypeHeader),
                               DescriptorBytes(kCsInterface).U8(kSubtypeHeader).U16(config_.bcdMsc).U16(0).Take());
        size_t msTotal = writer_.OpenTotal(msHeader, 5);
        std::vector<MidiJack> jacks = MakeJacks(config_);
        for (const MidiJack& jack : jacks) {
            DescriptorBytes bytes(kCsInterface);
            bytes.U8(jack.subtype).U8(jack.jackType).U8(jack.id);
            // Subtype 3 is an OUT jack, which also names its single input: one pin, the source
            // jack and that jack's pin 1. OUT jacks therefore take 9 bytes and IN jacks 6.
            if (jack.subtype == 3) {
                bytes.U8(1).U8(jack.source).U8(1);
            }
            bytes.U8(0);
            Emit(Here(kCsInterface, jack.subtype, jack.id), bytes.Take());
        }
        for (const std::vector<UCHAR>& extra : config_.extraMsDescriptors) {
            Emit(Here(kCsInterface, extra.size() > 2 ? extra[2] : 0), extra);
        }
        // Closed before the endpoints, so the total covers the header, the jacks and the extra
        // descriptors but not the endpoint descriptors.
        writer_.CloseTotal(msTotal);
        // Jacks are named from the unit's side: data from the host enters through embedded IN
        // jacks (subtype 2), and data for the host leaves through embedded OUT jacks (subtype 3).
        MidiEndpoint(kMidiOutEndpoint, jacks, 2);
        MidiEndpoint(kMidiInEndpoint, jacks, 3);
    }

    // The endpoint lists the embedded jacks of one kind, in block order.
    void MidiEndpoint(UCHAR address, const std::vector<MidiJack>& jacks, UCHAR jackSubtype) {
        BulkEndpoint(address, MidiPacketSize(config_), true);
        DescriptorBytes general(kCsEndpoint);
        // Collected first because the count stands before the IDs. Jack type 1 is embedded;
        // external jacks are not tied to an endpoint. With two jacks each way, the OUT endpoint
        // lists 1 and 2, the IN endpoint 5 and 6.
        std::vector<UCHAR> ids;
        for (const MidiJack& jack : jacks) {
            if (jack.subtype == jackSubtype && jack.jackType == 1) {
                ids.push_back(jack.id);
            }
        }
        general.U8(kSubtypeGeneral).U8(static_cast<UCHAR>(ids.size()));
        for (UCHAR id : ids) {
            general.U8(id);
        }
        Emit(Here(kCsEndpoint, kSubtypeGeneral, 0, address), general.Take());
    }

    const UnitConfig& config_;
    const DescriptorEdit& edit_;
    AudioTopology topology_;
    DescriptorWriter writer_;
    // Both stay -1 until the first Interface call and then hold the setting being written, which
    // Here reads.
    int interface_ = -1;
    int alternate_ = -1;
};

// Two bits per control: frequency is read-only (01) or writable (11), and validity, when offered,
// is read-only. An internal clock with validity gives 0x07, an external one 0x05.
UCHAR ClockControls(const ClockSourceConfig& clock) {
    UCHAR frequency = clock.external ? 0x01 : 0x03;  // read-only on external clocks
    return static_cast<UCHAR>(frequency | (clock.validityControl ? 0x04 : 0));
}

}  // namespace

// For Audio Class 1.0 the clock list stays empty and no selector inputs or terminal clock are set,
// since its descriptors have no field for them. Terminals, feature units and streams are filled in
// for both layouts.
AudioTopology MakeTopology(const UnitConfig& config) {
    AudioTopology topology;
    topology.channels = ChannelsForSpeed(config.speed);
    if (IsUac2(config)) {
        // Name strings are numbered in the order of clockSources, and BuildStringDescriptor turns
        // an index back into a place in that list, so both must walk it in the same order.
        UCHAR name = kFirstClockNameString;
        for (const ClockSourceConfig& clock : config.clockSources) {
            // Attributes 0x00 describe an external clock, 0x03 an internal programmable one.
            topology.clocks.push_back({clock.id, static_cast<UCHAR>(clock.external ? 0x00 : 0x03), ClockControls(clock), name++});
        }
        topology.hasSelector = config.clockTopology == ClockTopology::Selector;
        if (topology.hasSelector) {
            topology.selectorInputs = config.selectorInputs;
        }
        // The terminals of both paths share this clock ID: the selector if there is one, otherwise
        // the source the configuration names.
        topology.terminalClock = topology.hasSelector ? kClockSelectorId : config.directClock;
    }
    // 0x0004 offers the connector control as read-only, so a host can ask whether something is
    // plugged in but can't change it.
    USHORT connector = IsUac2(config) && config.terminalConnectorControl ? 0x0004 : 0x0000;
    // Signal order, two terminals per path, as ForEachAudioPath expects. Each output terminal
    // takes its feature unit as source, and the input terminals have none.
    topology.terminals = {
        {kPlaybackInputTerminal, kSubtypeInputTerminal, kUsbStreaming, 0, connector},
        {kPlaybackOutputTerminal, kSubtypeOutputTerminal, kLineConnector, kPlaybackFeatureUnit, connector},
        {kCaptureInputTerminal, kSubtypeInputTerminal, kLineConnector, 0, connector},
        {kCaptureOutputTerminal, kSubtypeOutputTerminal, kUsbStreaming, kCaptureFeatureUnit, connector},
    };
    topology.featureUnits = {{kPlaybackFeatureUnit, kPlaybackInputTerminal}, {kCaptureFeatureUnit, kCaptureInputTerminal}};
    // Each stream links to its path's USB-side terminal, which is the input terminal for playback
    // and the output terminal for capture.
    topology.streaming = {{InterfaceNumber(config, kPlaybackInterface), kPlaybackEndpoint, kPlaybackInputTerminal},
                          {InterfaceNumber(config, kCaptureInterface), kCaptureEndpoint, kCaptureOutputTerminal}};
    return topology;
}

// Numbers the jacks without gaps from 1 in four groups: embedded IN, external IN, embedded OUT,
// external OUT. With two each way these are 1-2, 3-4, 5-6 and 7-8.
std::vector<MidiJack> MakeJacks(const UnitConfig& config) {
    std::vector<MidiJack> jacks;
    UCHAR in = config.midiInJacks;
    UCHAR out = config.midiOutJacks;
    UCHAR externalIn = static_cast<UCHAR>(in + 1);        // first external IN jack
    UCHAR embeddedOut = static_cast<UCHAR>(in + out + 1);  // first embedded OUT jack
    for (UCHAR i = 0; i < in; ++i) {
        jacks.push_back({2, 1, static_cast<UCHAR>(1 + i), 0});
    }
    for (UCHAR i = 0; i < out; ++i) {
        jacks.push_back({2, 2, static_cast<UCHAR>(externalIn + i), 0});
    }
    // Each embedded OUT jack is fed by the external IN jack of the same place, so with two each
    // way jack 5 takes 3 and jack 6 takes 4.
    for (UCHAR i = 0; i < out; ++i) {
        jacks.push_back({3, 1, static_cast<UCHAR>(embeddedOut + i), static_cast<UCHAR>(externalIn + i)});
    }
    // The other direction: external OUT jacks are fed by the embedded IN jacks, so 7 takes 1 and 8
    // takes 2.
    for (UCHAR i = 0; i < in; ++i) {
        jacks.push_back({3, 2, static_cast<UCHAR>(embeddedOut + out + i), static_cast<UCHAR>(1 + i)});
    }
    return jacks;
}

// A negative setting means the size for the speed; 0 counts as an explicit size and is written as
// it is.
USHORT MidiPacketSize(const UnitConfig& config) {
    return config.midiMaxPacketSize >= 0 ? static_cast<USHORT>(config.midiMaxPacketSize) : BulkPacketSize(config.speed);
}

// Builds from the fields alone and doesn't look at rawConfiguration. An empty edit leaves the
// descriptors unchanged.
std::vector<UCHAR> BuildConfiguration(const UnitConfig& config, const DescriptorEdit& edit) {
    return ConfigurationBuilder(config, edit).Build();
}

USB_DEVICE_DESCRIPTOR BuildDeviceDescriptor(const UnitConfig& config) {
    USB_DEVICE_DESCRIPTOR device{};
    device.bLength = sizeof(USB_DEVICE_DESCRIPTOR);
    device.bDescriptorType = USB_DEVICE_DESCRIPTOR_TYPE;
    switch (config.speed) {
    case Speed::Super:
        device.bcdUSB = 0x0320;
        break;
    case Speed::High:
        device.bcdUSB = 0x0200;
        break;
    default:
        device.bcdUSB = 0x0110;
        break;
    }
    // This class triple tells the host to look for interface associations. Without associations
    // the device class stays 0, and each interface states its own class.
    if (config.interfaceAssociations) {
        device.bDeviceClass = USB_DEVICE_CLASS_MISCELLANEOUS;
        device.bDeviceSubClass = 0x02;  // common class
        device.bDeviceProtocol = 0x01;  // interface association
    }
    // SuperSpeed gives the size as a power of two, so 9 means 512 bytes; the slower speeds give it
    // in bytes.
    device.bMaxPacketSize0 = config.speed == Speed::Super ? 9 : 64;
    device.idVendor = config.vendorId;
    device.idProduct = config.productId;
    device.bcdDevice = config.bcdDevice;
    // These indices must match the cases in BuildStringDescriptor.
    device.iManufacturer = 1;
    device.iProduct = 2;
    device.iSerialNumber = 3;
    device.bNumConfigurations = 1;
    return device;
}

// Returns an empty vector for an index without a string, which is distinct from a string with no
// text: that one still has its 2-byte header.
std::vector<UCHAR> BuildStringDescriptor(const UnitConfig& config, UCHAR index) {
    std::vector<UCHAR> bytes{0, USB_STRING_DESCRIPTOR_TYPE};
    auto appendUnit = [&bytes](unsigned unit) {
        bytes.push_back(static_cast<UCHAR>(unit));
        bytes.push_back(static_cast<UCHAR>(unit >> 8));
    };
    if (index == 0) {
        if (!config.langIdString) {
            return {};
        }
        for (USHORT langId : config.langIds) {
            appendUnit(langId);
        }
    } else {
        const std::string* text = nullptr;
        // For an index below the first clock name this wraps to a huge value; the index test ahead
        // of its use keeps it from being taken as a place in the list.
        size_t clock = index - kFirstClockNameString;
        if (index == 1) {
            text = &config.manufacturer;
        } else if (index == 2) {
            text = &config.product;
        } else if (index == 3) {
            text = &config.serial;
        } else if (index >= kFirstClockNameString && clock < config.clockSources.size()) {
            text = &config.clockSources[clock].name;
        } else {
            return {};
        }
        // Cuts long text to 126 units, so the descriptor is at most 254 bytes and its length fits
        // in one byte.
        size_t units = std::min<size_t>(text->size(), (MAXIMUM_USB_STRING_LENGTH - 2) / 2);
        for (size_t i = 0; i < units; ++i) {
            // Each byte of the text becomes one 16-bit unit. The cast to UCHAR stops a byte from
            // 0x80 up from being sign-extended, which would turn 0xE9 into 0xFFE9.
            appendUnit(static_cast<UCHAR>((*text)[i]));
        }
    }
    bytes[0] = static_cast<UCHAR>(bytes.size());
    return bytes;
}

}  // namespace qtr5sim
