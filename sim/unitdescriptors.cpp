/*
 * Turns a UnitConfig into its device, configuration and string descriptors. MakeTopology first
 * resolves the settings into entities with IDs, sources and clocks; ConfigurationBuilder then
 * walks that model in bus order and passes each descriptor through the optional edit before
 * appending it to one writer. Interface sets the current interface and alternate setting that site
 * the descriptors after it, so it has to run before they are emitted. Each wTotalLength is opened
 * on its header and closed after the last descriptor it covers. The string indexes given to the
 * clocks are the ones StringText resolves.
 */
#include "sim/unitdescriptors.h"

#include "sim/descriptorwriter.h"

#include <algorithm>

namespace qtr5sim {
namespace {

bool IsUac2(const UnitConfig& config) { return config.layout == AudioClassLayout::Uac20; }

// Independent of the layout: a vendor-class unit still carries the Audio Class descriptors of its
// layout. MidiFunction does not use this and names the audio class itself.
UCHAR AudioFunctionClass(const UnitConfig& config) {
    bool vendor = config.interfaceClass == AudioInterfaceClass::Vendor;
    return vendor ? USB_DEVICE_CLASS_VENDOR_SPECIFIC : USB_DEVICE_CLASS_AUDIO;
}

// The protocol is what tells the two layouts apart in an interface descriptor, since both use the
// same class and subclasses.
UCHAR AudioProtocol(const UnitConfig& config) { return IsUac2(config) ? kAudio20Protocol : 0; }

bool IsSuperSpeed(const UnitConfig& config) { return config.speed == Speed::Super; }

// The device class of a unit with interface associations.
constexpr UCHAR kCommonClassSubclass = 0x02;
constexpr UCHAR kInterfaceAssociationProtocol = 0x01;

// bcdUSB: the release that has the unit's speed.
USHORT UsbRelease(Speed speed) {
    // The values are BCD, so 0x0320 reads as 3.2 and 0x0110 as 1.1. Low takes the default along
    // with Full.
    switch (speed) {
    case Speed::Super:
        return 0x0320;
    case Speed::High:
        return 0x0200;
    default:
        return 0x0110;
    }
}

// The text of string `index` (not 0), or null when the unit has none.
const std::string* StringText(const UnitConfig& config, UCHAR index) {
    // For an index below kFirstClockNameString this wraps to a huge value, which is harmless
    // because the default case checks the index before using it. The first clock name index maps
    // to clockSources[0]. The returned pointer refers into config and lives no longer than it.
    size_t clock = index - kFirstClockNameString;
    switch (index) {
    case kManufacturerString:
        return &config.manufacturer;
    case kProductString:
        return &config.product;
    case kSerialString:
        return &config.serial;
    default:
        return index >= kFirstClockNameString && clock < config.clockSources.size() ? &config.clockSources[clock].name
                                                                                    : nullptr;
    }
}

// About 100 mA: SuperSpeed counts in units of 8 mA, the other speeds in 2 mA.
UCHAR MaxPower(const UnitConfig& config) { return IsSuperSpeed(config) ? 12 : 50; }

// One object builds one configuration: Build appends to writer_, which is not reset, so call it
// once. config_ and edit_ are references, so both arguments must outlive the builder.
class ConfigurationBuilder {
public:
    ConfigurationBuilder(const UnitConfig& config, const DescriptorEdit& edit)
        : config_(config), edit_(edit), topology_(MakeTopology(config)) {}

    std::vector<UCHAR> Build() {
        // A count, not a number on the bus, so firstInterface plays no part and alternate settings
        // add nothing. The MIDI interfaces come last, so leaving them out only lowers the count.
        UCHAR interfaces = config_.midiFunction ? kMidiStreamingInterface + 1 : kCaptureInterface + 1;
        size_t header = Emit(Outside(USB_CONFIGURATION_DESCRIPTOR_TYPE),
                             FixedDescriptor(USB_CONFIGURATION_DESCRIPTOR{
                                 .bLength = kComputedLength,
                                 .bDescriptorType = USB_CONFIGURATION_DESCRIPTOR_TYPE,
                                 .wTotalLength = kComputedTotal,
                                 .bNumInterfaces = interfaces,
                                 .bConfigurationValue = 1,
                                 .iConfiguration = 0,
                                 .bmAttributes = USB_CONFIG_BUS_POWERED | USB_CONFIG_SELF_POWERED,
                                 .MaxPower = MaxPower(config_),
                             }));
        // Opened before the first function is written and closed after the last, so it spans the
        // inner blocks, whose own totals open and close within it.
        size_t total = writer_.OpenTotal(header, offsetof(USB_CONFIGURATION_DESCRIPTOR, wTotalLength));
        AudioFunction();
        if (config_.midiFunction) {
            MidiFunction();
        }
        writer_.CloseTotal(total);
        return writer_.Bytes();
    }

private:
    // Maps an interface's number on a unit that starts at zero to its number on this one.
    // MakeTopology has already done this for the streaming interfaces, so their numbers must not
    // pass through here again.
    UCHAR Number(UCHAR atZero) const { return InterfaceNumber(config_, atZero); }

    // For descriptors that belong to no interface; -1 cannot be a real interface or alternate
    // number. Here would give the wrong site for them: the MIDI association is written while
    // interface_ still holds the last streaming interface.
    DescriptorSite Outside(UCHAR type) const { return {-1, -1, type, 0, 0, 0}; }
    DescriptorSite Here(UCHAR type, UCHAR subtype = 0, UCHAR id = 0, UCHAR endpoint = 0) const {
        return {interface_, alternate_, type, subtype, id, endpoint};
    }

    // The edit runs before the append, and so before the enclosing totals are closed; what it
    // leaves in bytes is what goes out. The result locates the appended descriptor, for use with
    // OpenTotal.
    size_t Emit(const DescriptorSite& site, std::vector<UCHAR> bytes) {
        if (edit_) {
            edit_(site, bytes);
        }
        return writer_.Append(bytes);
    }

    // A descriptor of the current interface, sited by the type it starts with
    // and, for class-specific ones, the subtype.
    size_t EmitHere(std::vector<UCHAR> bytes, UCHAR entityId = 0, UCHAR endpoint = 0) {
        // The bytes must reach the type field, and the subtype field as well for class-specific
        // types. Other descriptors hold something else at that offset (an interface descriptor has
        // its number there), so they are sited with subtype 0.
        UCHAR type = bytes[kTypeField];
        UCHAR subtype = type == kCsInterface || type == kCsEndpoint ? bytes[kSubtypeField] : 0;
        return Emit(Here(type, subtype, entityId, endpoint), std::move(bytes));
    }

    // Class-specific descriptors of the configuration, appended verbatim.
    void EmitExtra(const std::vector<std::vector<UCHAR>>& extras) {
        for (const std::vector<UCHAR>& extra : extras) {
            // The type is fixed here rather than read from the bytes as EmitHere does, because an
            // extra may be too short to have one or may start with another. An extra that ends
            // before the subtype field is sited with subtype 0.
            Emit(Here(kCsInterface, extra.size() > kSubtypeField ? extra[kSubtypeField] : 0), extra);
        }
    }

    // Has to be called just before the first interface of its group, and the group must be a run
    // of consecutive numbers. With associations off nothing is written, and BuildDeviceDescriptor
    // drops the matching device class too.
    void Association(UCHAR first, UCHAR count, UCHAR cls, UCHAR subclass, UCHAR protocol) {
        if (!config_.interfaceAssociations) {
            return;
        }
        Emit(Outside(USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE),
             FixedDescriptor(USB_INTERFACE_ASSOCIATION_DESCRIPTOR{
                 .bLength = kComputedLength,
                 .bDescriptorType = USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE,
                 .bFirstInterface = first,
                 .bInterfaceCount = count,
                 .bFunctionClass = cls,
                 .bFunctionSubClass = subclass,
                 .bFunctionProtocol = protocol,
                 .iFunction = 0,
             }));
    }

    void Interface(UCHAR number, UCHAR alternate, UCHAR endpoints, UCHAR cls, UCHAR subclass, UCHAR protocol) {
        // Set before EmitHere, so that the interface descriptor is itself sited at the new
        // interface and alternate setting, not at the previous ones.
        interface_ = number;
        alternate_ = alternate;
        EmitHere(FixedDescriptor(USB_INTERFACE_DESCRIPTOR{
            .bLength = kComputedLength,
            .bDescriptorType = USB_INTERFACE_DESCRIPTOR_TYPE,
            .bInterfaceNumber = number,
            .bAlternateSetting = alternate,
            .bNumEndpoints = endpoints,
            .bInterfaceClass = cls,
            .bInterfaceSubClass = subclass,
            .bInterfaceProtocol = protocol,
            .iInterface = 0,
        }));
    }

    // A bulk endpoint, with the two fields Audio Class 1.0 and MIDI endpoints
    // add when audioTail asks for them, and its SuperSpeed companion.
    void BulkEndpoint(UCHAR address, USHORT maxPacket, bool audioTail) {
        DescriptorBytes endpoint(USB_ENDPOINT_DESCRIPTOR{
            .bLength = kComputedLength,
            .bDescriptorType = USB_ENDPOINT_DESCRIPTOR_TYPE,
            .bEndpointAddress = address,
            .bmAttributes = USB_ENDPOINT_TYPE_BULK,
            .wMaxPacketSize = maxPacket,
            .bInterval = 0,
        });
        // The tail belongs to the endpoint descriptor itself, which grows from 7 to 9 bytes, so it
        // must be added before Take.
        if (audioTail) {
            endpoint.Append(AudioEndpointTail{.bRefresh = 0, .bSynchAddress = 0});
        }
        EmitHere(endpoint.Take(), 0, address);
        if (!IsSuperSpeed(config_)) {
            return;
        }
        // USB 3 wants the companion directly after its endpoint, so it is written here, ahead of
        // the class-specific endpoint descriptors that the callers add. It shares the endpoint's
        // address in its site; only the type tells the two apart. With 1024-byte packets a burst
        // carries 4096 bytes.
        EmitHere(FixedDescriptor(USB_SUPERSPEED_ENDPOINT_COMPANION_DESCRIPTOR{
                     .bLength = kComputedLength,
                     .bDescriptorType = USB_SUPERSPEED_ENDPOINT_COMPANION_DESCRIPTOR_TYPE,
                     .bMaxBurst = 3,  // 4 packets a burst
                     .bmAttributes = 0,
                     .wBytesPerInterval = 0,
                 }),
                 0, address);
    }

    void AudioFunction() {
        UCHAR cls = AudioFunctionClass(config_);
        // The AudioControl interface and one for each streaming interface: 1 + 2 = 3 with the
        // topology MakeTopology builds.
        UCHAR interfaces = static_cast<UCHAR>(1 + topology_.streaming.size());
        Association(Number(kAudioControlInterface), interfaces, cls, 0, AudioProtocol(config_));
        Interface(Number(kAudioControlInterface), 0, 0, cls, kAudioControlSubclass, AudioProtocol(config_));
        if (IsUac2(config_)) {
            ControlBlockUac2();
        } else {
            ControlBlockUac1();
        }
        for (const StreamingInterface& streaming : topology_.streaming) {
            StreamingInterfaceSettings(streaming);
        }
    }

    // Writes the header and everything its total covers; the extras come before CloseTotal so that
    // they count. For the default SuperSpeed unit that is 9 for the header, 4 * 8 for the clocks,
    // 11 for the selector, 2 * 17 for input terminals, 2 * 138 for feature units and 2 * 12 for
    // output terminals: 386 bytes.
    void ControlBlockUac2() {
        size_t header = EmitHere(FixedDescriptor(Uac2AcHeader{
            .bLength = kComputedLength,
            .bDescriptorType = kCsInterface,
            .bDescriptorSubtype = kAcHeader,
            .bcdADC = kAudio20Release,
            .bCategory = kCategoryIoBox,
            .wTotalLength = kComputedTotal,
            .bmControls = 0,
        }));
        size_t total = writer_.OpenTotal(header, offsetof(Uac2AcHeader, wTotalLength));
        for (const ClockSourceEntity& clock : topology_.clocks) {
            ClockSourceUac2(clock);
        }
        if (topology_.hasSelector) {
            EmitHere(ClockSelectorDescriptor(kClockSelectorId, topology_.selectorInputs), kClockSelectorId);
        }
        ForEachAudioPath([&](const FeatureUnitEntity& unit) { FeatureUnitUac2(unit); });
        EmitExtra(config_.extraAcDescriptors);
        writer_.CloseTotal(total);
    }

    // The clock's ID goes into the site as well, so an edit can pick one clock out of several
    // descriptors with the same type and subtype.
    void ClockSourceUac2(const ClockSourceEntity& clock) {
        EmitHere(FixedDescriptor(Uac2ClockSource{
                     .bLength = kComputedLength,
                     .bDescriptorType = kCsInterface,
                     .bDescriptorSubtype = kAcClockSource,
                     .bClockID = clock.id,
                     .bmAttributes = clock.attributes,
                     .bmControls = clock.controls,
                     .bAssocTerminal = 0,
                     .iClockSource = clock.nameString,
                 }),
                 clock.id);
    }

    // An Audio Class 1.0 AudioControl header over the given interfaces;
    // answers its total, opened.
    size_t ControlHeaderUac1(const std::vector<UCHAR>& collection) {
        // The count and the list come from the same vector and so agree. The header takes 8 bytes
        // and one more per interface: 10 for the two streaming interfaces, 9 for the single
        // MIDIStreaming one. The caller must close the returned total once the entities of the
        // block are written.
        DescriptorBytes header(Uac1AcHeader{
            .bLength = kComputedLength,
            .bDescriptorType = kCsInterface,
            .bDescriptorSubtype = kAcHeader,
            .bcdADC = kAudio10Release,
            .wTotalLength = kComputedTotal,
            .bInCollection = static_cast<UCHAR>(collection.size()),
        });
        for (UCHAR number : collection) {
            header.U8(number);  // baInterfaceNr(n)
        }
        return writer_.OpenTotal(EmitHere(header.Take()), offsetof(Uac1AcHeader, wTotalLength));
    }

    // Audio Class 1.0 has no clock entities, so the block goes straight from the header to the
    // terminals and feature units. The sampling rates appear in the format descriptors of the
    // streaming interfaces instead.
    void ControlBlockUac1() {
        std::vector<UCHAR> collection;
        for (const StreamingInterface& streaming : topology_.streaming) {
            collection.push_back(streaming.number);
        }
        size_t total = ControlHeaderUac1(collection);
        ForEachAudioPath([&](const FeatureUnitEntity& unit) { FeatureUnitUac1(unit); });
        EmitExtra(config_.extraAcDescriptors);
        writer_.CloseTotal(total);
    }

    // Entities in signal order: IT 1, FU 2, OT 3, IT 4, FU 5, OT 6; the
    // feature units in the layout's form that onUnit writes.
    template <typename OnUnit>
    void ForEachAudioPath(OnUnit onUnit) {
        // Relies on the order MakeTopology fills in: path p owns terminals 2p and 2p + 1 and
        // feature unit p. For the capture path, p = 1, that is terminals[2], featureUnits[1] and
        // terminals[3]. A further path needs its two terminals and its unit at the matching
        // positions.
        for (size_t path = 0; path < topology_.featureUnits.size(); ++path) {
            Terminal(topology_.terminals[2 * path]);
            onUnit(topology_.featureUnits[path]);
            Terminal(topology_.terminals[2 * path + 1]);
        }
    }

    // A terminal in the configuration's layout, input or output as its subtype says.
    void Terminal(const TerminalEntity& terminal) {
        // A subtype other than kAcInputTerminal is written in the output form.
        bool input = terminal.subtype == kAcInputTerminal;
        if (IsUac2(config_)) {
            EmitHere(input ? InputTerminalUac2(terminal) : OutputTerminalUac2(terminal), terminal.id);
        } else {
            EmitHere(input ? InputTerminalUac1(terminal) : OutputTerminalUac1(terminal), terminal.id);
        }
    }

    // Input and output terminals alike name topology_.terminalClock, which puts playback and
    // capture on one clock.
    std::vector<UCHAR> InputTerminalUac2(const TerminalEntity& terminal) const {
        return FixedDescriptor(Uac2InputTerminal{
            .bLength = kComputedLength,
            .bDescriptorType = kCsInterface,
            .bDescriptorSubtype = kAcInputTerminal,
            .bTerminalID = terminal.id,
            .wTerminalType = terminal.terminalType,
            .bAssocTerminal = 0,
            .bCSourceID = topology_.terminalClock,
            .bNrChannels = topology_.channels,
            .bmChannelConfig = 0,
            .iChannelNames = 0,
            .bmControls = terminal.controls,
            .iTerminal = 0,
        });
    }

    std::vector<UCHAR> OutputTerminalUac2(const TerminalEntity& terminal) const {
        return FixedDescriptor(Uac2OutputTerminal{
            .bLength = kComputedLength,
            .bDescriptorType = kCsInterface,
            .bDescriptorSubtype = kAcOutputTerminal,
            .bTerminalID = terminal.id,
            .wTerminalType = terminal.terminalType,
            .bAssocTerminal = 0,
            .bSourceID = terminal.source,
            .bCSourceID = topology_.terminalClock,
            .bmControls = terminal.controls,
            .iTerminal = 0,
        });
    }

    // The 1.0 form has no clock source and no bmControls field, so terminalClock and
    // terminal.controls go unused here.
    std::vector<UCHAR> InputTerminalUac1(const TerminalEntity& terminal) const {
        return FixedDescriptor(Uac1InputTerminal{
            .bLength = kComputedLength,
            .bDescriptorType = kCsInterface,
            .bDescriptorSubtype = kAcInputTerminal,
            .bTerminalID = terminal.id,
            .wTerminalType = terminal.terminalType,
            .bAssocTerminal = 0,
            .bNrChannels = topology_.channels,
            .wChannelConfig = 0,
            .iChannelNames = 0,
            .iTerminal = 0,
        });
    }

    std::vector<UCHAR> OutputTerminalUac1(const TerminalEntity& terminal) const {
        return FixedDescriptor(Uac1OutputTerminal{
            .bLength = kComputedLength,
            .bDescriptorType = kCsInterface,
            .bDescriptorSubtype = kAcOutputTerminal,
            .bTerminalID = terminal.id,
            .wTerminalType = terminal.terminalType,
            .bAssocTerminal = 0,
            .bSourceID = terminal.source,
            .iTerminal = 0,
        });
    }

    void FeatureUnitUac2(const FeatureUnitEntity& unit) {
        DescriptorBytes bytes(Uac2FeatureUnit{
            .bLength = kComputedLength,
            .bDescriptorType = kCsInterface,
            .bDescriptorSubtype = kAcFeatureUnit,
            .bUnitID = unit.id,
            .bSourceID = unit.source,
        });
        bytes.U32(config_.featureMasterControls);  // bmaControls(0)
        // One 4-byte entry per channel after the master entry, so the descriptor's size follows
        // the speed: with 32 channels it is 5 + 33 * 4 + 1 = 138 bytes, with 2 channels 5 + 3 * 4
        // + 1 = 18.
        for (unsigned channel = 1; channel <= topology_.channels; ++channel) {
            bytes.U32(config_.featureChannelControls);  // bmaControls(channel)
        }
        bytes.U8(0);  // iFeature
        EmitHere(bytes.Take(), unit.id);
    }

    void FeatureUnitUac1(const FeatureUnitEntity& unit) {
        UCHAR size = config_.uac1ControlSize;
        DescriptorBytes bytes(Uac1FeatureUnit{
            .bLength = kComputedLength,
            .bDescriptorType = kCsInterface,
            .bDescriptorSubtype = kAcFeatureUnit,
            .bUnitID = unit.id,
            .bSourceID = unit.source,
            .bControlSize = size,
        });
        // With a control size of 0 there are no entries at all, and iFeature follows bControlSize
        // directly, 7 bytes in total. With size 1 and 32 channels it is 6 + 33 + 1 = 40 bytes.
        if (size > 0) {
            bytes.Uint(config_.uac1MasterControls, size);  // bmaControls(0)
            for (unsigned channel = 1; channel <= topology_.channels; ++channel) {
                bytes.Uint(config_.uac1ChannelControls, size);  // bmaControls(channel)
            }
        }
        bytes.U8(0);  // iFeature
        EmitHere(bytes.Take(), unit.id);
    }

    void StreamingInterfaceSettings(const StreamingInterface& streaming) {
        UCHAR cls = AudioFunctionClass(config_);
        // Alternate setting 0 has no endpoint and no class-specific descriptors: it is the idle
        // setting, in which the interface carries no stream.
        Interface(streaming.number, 0, 0, cls, kAudioStreamingSubclass, AudioProtocol(config_));
        UCHAR alternate = 1;
        for (const StreamAltFormat& format : config_.altFormats) {
            // Settings are numbered from 1 in the order of altFormats, so the default list gives 1
            // for 16 bits in 2 bytes, 2 for 24 in 3 and 3 for 32 in 4. They share one endpoint
            // address, which is allowed because only one setting of an interface is active at a
            // time.
            Interface(streaming.number, alternate++, 1, cls, kAudioStreamingSubclass, AudioProtocol(config_));
            if (IsUac2(config_)) {
                StreamingSettingUac2(streaming, format);
            } else {
                StreamingSettingUac1(streaming, format);
            }
        }
    }

    void StreamingSettingUac2(const StreamingInterface& streaming, const StreamAltFormat& format) {
        EmitHere(FixedDescriptor(Uac2AsGeneral{
            .bLength = kComputedLength,
            .bDescriptorType = kCsInterface,
            .bDescriptorSubtype = kAsGeneral,
            .bTerminalLink = streaming.terminalLink,
            .bmControls = 0,
            .bFormatType = kFormatTypeI,
            .bmFormats = kAudio20FormatPcm,
            .bNrChannels = topology_.channels,
            .bmChannelConfig = 0,
            .iChannelNames = 0,
        }));
        EmitHere(FixedDescriptor(Uac2FormatTypeI{
            .bLength = kComputedLength,
            .bDescriptorType = kCsInterface,
            .bDescriptorSubtype = kAsFormatType,
            .bFormatType = kFormatTypeI,
            .bSubslotSize = format.subslotBytes,
            .bBitResolution = format.bitResolution,
        }));
        // Endpoints in the 2.0 layout keep the plain 7-byte form, hence no tail. The
        // class-specific endpoint descriptor has to come after this one, since it describes the
        // endpoint before it.
        BulkEndpoint(streaming.endpoint, BulkPacketSize(config_.speed), false);
        EmitHere(FixedDescriptor(Uac2AsEndpoint{
                     .bLength = kComputedLength,
                     .bDescriptorType = kCsEndpoint,
                     .bDescriptorSubtype = kEpGeneral,
                     .bmAttributes = 0,
                     .bmControls = 0,
                     .bLockDelayUnits = 0,
                     .wLockDelay = 0,
                 }),
                 0, streaming.endpoint);
    }

    void StreamingSettingUac1(const StreamingInterface& streaming, const StreamAltFormat& format) {
        EmitHere(FixedDescriptor(Uac1AsGeneral{
            .bLength = kComputedLength,
            .bDescriptorType = kCsInterface,
            .bDescriptorSubtype = kAsGeneral,
            .bTerminalLink = streaming.terminalLink,
            .bDelay = 1,
            .wFormatTag = kAudio10FormatPcm,
        }));
        // Each rate adds 3 bytes to the 8 fixed ones, so six rates make 26 bytes. Three bytes are
        // needed because rates such as 96000 do not fit in 16 bits. bSamFreqType takes its count
        // from the same list that the loop writes.
        DescriptorBytes type(Uac1FormatTypeI{
            .bLength = kComputedLength,
            .bDescriptorType = kCsInterface,
            .bDescriptorSubtype = kAsFormatType,
            .bFormatType = kFormatTypeI,
            .bNrChannels = topology_.channels,
            .bSubframeSize = format.subslotBytes,
            .bBitResolution = format.bitResolution,
            .bSamFreqType = static_cast<UCHAR>(config_.uac1Rates.size()),
        });
        for (ULONG rate : config_.uac1Rates) {
            type.U24(rate);  // tSamFreq(n)
        }
        EmitHere(type.Take());
        BulkEndpoint(streaming.endpoint, BulkPacketSize(config_.speed), true);
        // The rate is set per endpoint in Audio Class 1.0, so this attribute, not a clock entity,
        // tells the host whether it can do so.
        EmitHere(FixedDescriptor(Uac1AsEndpoint{
                     .bLength = kComputedLength,
                     .bDescriptorType = kCsEndpoint,
                     .bDescriptorSubtype = kEpGeneral,
                     .bmAttributes = config_.uac1EndpointFrequencyControl ? kSamplingFrequencyControl : UCHAR{0},
                     .bLockDelayUnits = 0,
                     .wLockDelay = 0,
                 }),
                 0, streaming.endpoint);
    }

    // Written in Audio Class 1.0 form whatever the layout of the audio function, with protocol 0
    // and the standard audio class throughout.
    void MidiFunction() {
        // Two interfaces: AudioControl and MIDIStreaming.
        Association(Number(kMidiControlInterface), 2, USB_DEVICE_CLASS_AUDIO, kMidiStreamingSubclass, 0);
        Interface(Number(kMidiControlInterface), 0, 0, USB_DEVICE_CLASS_AUDIO, kAudioControlSubclass, 0);
        // The total is closed at once because this AudioControl block consists of its header
        // alone. Its collection holds just the MIDIStreaming interface.
        writer_.CloseTotal(ControlHeaderUac1({Number(kMidiStreamingInterface)}));

        Interface(Number(kMidiStreamingInterface), 0, 2, USB_DEVICE_CLASS_AUDIO, kMidiStreamingSubclass, 0);
        size_t msHeader = EmitHere(FixedDescriptor(MsHeader{
            .bLength = kComputedLength,
            .bDescriptorType = kCsInterface,
            .bDescriptorSubtype = kMsHeader,
            .bcdMSC = config_.bcdMsc,
            .wTotalLength = kComputedTotal,
        }));
        // Covers the header, the jacks and the extras, but not the endpoints, which follow after
        // CloseTotal. With two jacks each way and no extras that is 7 + 4 * 6 + 4 * 9 = 67 bytes.
        size_t msTotal = writer_.OpenTotal(msHeader, offsetof(MsHeader, wTotalLength));
        std::vector<MidiJack> jacks = MakeJacks(config_);
        for (const MidiJack& jack : jacks) {
            EmitHere(JackDescriptor(jack), jack.id);
        }
        EmitExtra(config_.extraMsDescriptors);
        writer_.CloseTotal(msTotal);
        // Jack directions are seen from the unit: what the host sends on the OUT endpoint enters
        // through embedded IN jacks, and embedded OUT jacks feed the IN endpoint. Passing the same
        // kind as the endpoint's direction would swap the cables.
        MidiEndpoint(kMidiOutEndpoint, jacks, kMidiInJack);
        MidiEndpoint(kMidiInEndpoint, jacks, kMidiOutJack);
    }

    // An OUT jack has one input: pin 1 of jack.source.
    static std::vector<UCHAR> JackDescriptor(const MidiJack& jack) {
        // Embedded and external IN jacks share this form. They have no source, so jack.source is
        // not read.
        if (jack.subtype != kMidiOutJack) {
            return FixedDescriptor(MsInJack{
                .bLength = kComputedLength,
                .bDescriptorType = kCsInterface,
                .bDescriptorSubtype = jack.subtype,
                .bJackType = jack.jackType,
                .bJackID = jack.id,
                .iJack = 0,
            });
        }
        DescriptorBytes bytes(MsOutJack{
            .bLength = kComputedLength,
            .bDescriptorType = kCsInterface,
            .bDescriptorSubtype = kMidiOutJack,
            .bJackType = jack.jackType,
            .bJackID = jack.id,
            .bNrInputPins = 1,
        });
        bytes.U8(jack.source);  // baSourceID(1)
        bytes.U8(1);            // BaSourcePin(1)
        bytes.U8(0);            // iJack
        return bytes.Take();
    }

    // The endpoint lists the embedded jacks of one kind, in block order.
    void MidiEndpoint(UCHAR address, const std::vector<MidiJack>& jacks, UCHAR jackSubtype) {
        BulkEndpoint(address, MidiPacketSize(config_), true);
        std::vector<UCHAR> ids;
        // A jack's position in this list is its cable number on the endpoint, so the order
        // MakeJacks gives decides which cable reaches which jack. External jacks are left out, as
        // they are reached only through the embedded ones.
        for (const MidiJack& jack : jacks) {
            if (jack.subtype == jackSubtype && jack.jackType == kJackEmbedded) {
                ids.push_back(jack.id);
            }
        }
        // With no matching jack the descriptor still goes out, with a count of 0 and no list,
        // because the interface descriptor declares two endpoints in any case.
        DescriptorBytes general(MsEndpoint{
            .bLength = kComputedLength,
            .bDescriptorType = kCsEndpoint,
            .bDescriptorSubtype = kMsGeneral,
            .bNumEmbMIDIJack = static_cast<UCHAR>(ids.size()),
        });
        for (UCHAR id : ids) {
            general.U8(id);  // baAssocJackID(n)
        }
        EmitHere(general.Take(), 0, address);
    }

    const UnitConfig& config_;
    const DescriptorEdit& edit_;
    // Resolved once in the constructor. Settings that are not part of it, such as the feature-unit
    // controls and formats, are read from config_ while building.
    AudioTopology topology_;
    DescriptorWriter writer_;
    // The site that Here hands out. Both stay at -1 until the first call of Interface.
    int interface_ = -1;
    int alternate_ = -1;
};

// Sampling frequency read-only on external clocks, programmable on the internal one.
UCHAR ClockControls(const ClockSourceConfig& clock) {
    UCHAR frequency = clock.external ? kClockFrequencyReadOnly : kClockFrequencyProgrammable;
    // The two controls occupy separate bits of bmControls, so they are combined with OR; without a
    // validity control its bits stay 0.
    return static_cast<UCHAR>(frequency | (clock.validityControl ? kClockValidityReadOnly : 0));
}

}  // namespace

// Pins count from 1 in the order of inputs: with {40, 39, 38, 37}, pin 1 is clock 40 and pin 4 is
// clock 37. Four inputs give 5 + 4 + 2 = 11 bytes. The inputs are copied as they stand, without a
// look at the clock list.
std::vector<UCHAR> ClockSelectorDescriptor(UCHAR id, const std::vector<UCHAR>& inputs) {
    DescriptorBytes selector(Uac2ClockSelector{
        .bLength = kComputedLength,
        .bDescriptorType = kCsInterface,
        .bDescriptorSubtype = kAcClockSelector,
        .bClockID = id,
        .bNrInPins = static_cast<UCHAR>(inputs.size()),
    });
    for (UCHAR input : inputs) {
        selector.U8(input);  // baCSourceID(pin)
    }
    selector.U8(kClockSelectorProgrammable);  // bmControls
    selector.U8(0);                           // iClockSelector
    return selector.Take();
}

// Resolves the settings into the model that the descriptors are built from. The clock part is
// filled for the 2.0 layout only; terminals, feature units and streaming interfaces exist in both.
AudioTopology MakeTopology(const UnitConfig& config) {
    AudioTopology topology;
    topology.channels = ChannelsForSpeed(config.speed);
    if (IsUac2(config)) {
        // Names are numbered in list order, one per clock source, which is the numbering
        // StringText undoes. Skipping a source here without doing the same there would shift the
        // names of those after it.
        UCHAR name = kFirstClockNameString;
        for (const ClockSourceConfig& clock : config.clockSources) {
            UCHAR attributes = clock.external ? kClockExternal : kClockInternalProgrammable;
            topology.clocks.push_back({clock.id, attributes, ClockControls(clock), name++});
        }
        topology.hasSelector = config.clockTopology == ClockTopology::Selector;
        if (topology.hasSelector) {
            topology.selectorInputs = config.selectorInputs;
        }
        // With the Direct topology the terminals bypass the selector and name one source, yet all
        // clock sources are still described.
        topology.terminalClock = topology.hasSelector ? kClockSelectorId : config.directClock;
    }
    // Only 2.0 terminals have a field for this control, so the setting has no effect on a 1.0
    // unit.
    USHORT connector = IsUac2(config) && config.terminalConnectorControl ? kConnectorReadOnly : USHORT{0};
    // Playback runs from the USB terminal through its feature unit to the line connector, capture
    // the other way. An output terminal names its feature unit as source; an input terminal starts
    // a path and has source 0. ForEachAudioPath depends on this order of input, output, input,
    // output.
    topology.terminals = {
        {kPlaybackInputTerminal, kAcInputTerminal, kUsbStreamingTerminal, 0, connector},
        {kPlaybackOutputTerminal, kAcOutputTerminal, kLineConnectorTerminal, kPlaybackFeatureUnit, connector},
        {kCaptureInputTerminal, kAcInputTerminal, kLineConnectorTerminal, 0, connector},
        {kCaptureOutputTerminal, kAcOutputTerminal, kUsbStreamingTerminal, kCaptureFeatureUnit, connector},
    };
    topology.featureUnits = {{kPlaybackFeatureUnit, kPlaybackInputTerminal},
                             {kCaptureFeatureUnit, kCaptureInputTerminal}};
    // Each interface links to the USB streaming terminal of its path, which is the input terminal
    // for playback but the output terminal for capture.
    topology.streaming = {{InterfaceNumber(config, kPlaybackInterface), kPlaybackEndpoint, kPlaybackInputTerminal},
                          {InterfaceNumber(config, kCaptureInterface), kCaptureEndpoint, kCaptureOutputTerminal}};
    return topology;
}

// IDs run from 1 without gaps: embedded IN, external IN, embedded OUT, external OUT. Each OUT jack
// takes its source from the IN jack of the other type. For 2 in and 2 out, embedded IN are 1 and
// 2, external IN 3 and 4, embedded OUT 5 and 6 fed by 3 and 4, and external OUT 7 and 8 fed by 1
// and 2. IDs are one byte, so in + out may be at most 127 for them to stay distinct and nonzero.
std::vector<MidiJack> MakeJacks(const UnitConfig& config) {
    std::vector<MidiJack> jacks;
    UCHAR in = config.midiInJacks;
    UCHAR out = config.midiOutJacks;
    UCHAR externalIn = static_cast<UCHAR>(in + 1);         // first external IN jack
    UCHAR embeddedOut = static_cast<UCHAR>(in + out + 1);  // first embedded OUT jack
    for (UCHAR i = 0; i < in; ++i) {
        jacks.push_back({kMidiInJack, kJackEmbedded, static_cast<UCHAR>(1 + i), 0});
    }
    for (UCHAR i = 0; i < out; ++i) {
        jacks.push_back({kMidiInJack, kJackExternal, static_cast<UCHAR>(externalIn + i), 0});
    }
    for (UCHAR i = 0; i < out; ++i) {
        jacks.push_back(
            {kMidiOutJack, kJackEmbedded, static_cast<UCHAR>(embeddedOut + i), static_cast<UCHAR>(externalIn + i)});
    }
    for (UCHAR i = 0; i < in; ++i) {
        jacks.push_back(
            {kMidiOutJack, kJackExternal, static_cast<UCHAR>(embeddedOut + out + i), static_cast<UCHAR>(1 + i)});
    }
    return jacks;
}

// Only a negative setting falls back to the speed's size; 0 is a size in its own right and is
// passed on.
USHORT MidiPacketSize(const UnitConfig& config) {
    return config.midiMaxPacketSize >= 0 ? static_cast<USHORT>(config.midiMaxPacketSize) : BulkPacketSize(config.speed);
}

// The result is generated from the settings; config.rawConfiguration is not consulted. An empty
// edit leaves the descriptors as built.
std::vector<UCHAR> BuildConfiguration(const UnitConfig& config, const DescriptorEdit& edit) {
    return ConfigurationBuilder(config, edit).Build();
}

// Class, subclass and protocol change together: the full triple makes a host look for association
// descriptors, while class 0 leaves the classes to the interfaces. Association tests the same
// flag, which keeps the two descriptors in agreement.
USB_DEVICE_DESCRIPTOR BuildDeviceDescriptor(const UnitConfig& config) {
    // Interface associations are announced by the common class's protocol.
    bool associations = config.interfaceAssociations;
    return USB_DEVICE_DESCRIPTOR{
        .bLength = sizeof(USB_DEVICE_DESCRIPTOR),
        .bDescriptorType = USB_DEVICE_DESCRIPTOR_TYPE,
        .bcdUSB = UsbRelease(config.speed),
        .bDeviceClass = associations ? UCHAR{USB_DEVICE_CLASS_MISCELLANEOUS} : UCHAR{USB_DEVICE_CLASS_RESERVED},
        .bDeviceSubClass = associations ? kCommonClassSubclass : UCHAR{0},
        .bDeviceProtocol = associations ? kInterfaceAssociationProtocol : UCHAR{0},
        .bMaxPacketSize0 = static_cast<UCHAR>(IsSuperSpeed(config) ? 9 : 64),  // SuperSpeed: 2^9 bytes
        .idVendor = config.vendorId,
        .idProduct = config.productId,
        .bcdDevice = config.bcdDevice,
        .iManufacturer = kManufacturerString,
        .iProduct = kProductString,
        .iSerialNumber = kSerialString,
        .bNumConfigurations = 1,
    };
}

// An empty vector means that the unit has no such string; a string without characters would still
// give the 2-byte header.
std::vector<UCHAR> BuildStringDescriptor(const UnitConfig& config, UCHAR index) {
    DescriptorBytes string(USB_COMMON_DESCRIPTOR{
        .bLength = kComputedLength,
        .bDescriptorType = USB_STRING_DESCRIPTOR_TYPE,
    });
    if (index == kLanguagesString) {
        if (!config.langIdString) {
            return {};
        }
        for (USHORT langId : config.langIds) {
            string.U16(langId);  // wLANGID(n)
        }
        return string.Take();
    }
    const std::string* text = StringText(config, index);
    if (!text) {
        return {};
    }
    // The length field is one byte and counts the 2-byte header, so at most (255 - 2) / 2 = 126
    // characters fit, 254 bytes in all. Longer text is cut there.
    constexpr size_t kMaxUnits = (MAXIMUM_USB_STRING_LENGTH - sizeof(USB_COMMON_DESCRIPTOR)) / sizeof(WCHAR);
    size_t units = std::min(text->size(), kMaxUnits);
    for (size_t i = 0; i < units; ++i) {
        // The cast to UCHAR keeps a negative char from being sign-extended: byte 0xE9 becomes
        // 0x00E9, not 0xFFE9. Bytes are not decoded, so a multi-byte UTF-8 character would come
        // out as several units.
        string.U16(static_cast<UCHAR>((*text)[i]));  // bString: one UTF-16 unit per character
    }
    return string.Take();
}

}  // namespace qtr5sim
