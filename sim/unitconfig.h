// The variant settings of a virtual QTR-5 unit. The defaults describe the
// shipping unit; tests change single fields to build the other variants.
#pragma once

#include <simkm/machineonly.h>

#include <simkm/usbbus.h>

#include <optional>
#include <string>
#include <vector>

namespace qtr5sim {

using simkm::usb::Speed;

enum class AudioClassLayout { Uac20, Uac10 };

// The interface class of the audio function's AC and AS interfaces. The MIDI
// function's interfaces are always standard audio class.
enum class AudioInterfaceClass { Vendor, Audio };

enum class CaptureSource { Loopback, TestSignal, Silence };

// How the streaming terminals are clocked (Audio Class 2.0).
enum class ClockTopology {
    Selector,  // clock selector 41 with selectorInputs
    Direct,    // terminals name clock source directClock
};

struct FrequencySubrange {
    ULONG min;
    ULONG max;
    ULONG res;
};

// The six rates the unit runs at, as discrete subranges.
std::vector<FrequencySubrange> DiscreteRates();

struct ClockSourceConfig {
    UCHAR id;
    std::string name;
    bool external;
    bool validityControl = true;
    bool valid = true;  // external clocks only: false means unlocked
    ULONG rate = 48000;
    std::vector<FrequencySubrange> range = DiscreteRates();
};

// Clock sources 37 WORD CLOCK, 38 ADAT, 39 S/PDIF, 40 INTERNAL.
std::vector<ClockSourceConfig> DefaultClockSources();

// One streaming alternate setting after alt 0.
struct StreamAltFormat {
    UCHAR subslotBytes;
    UCHAR bitResolution;
};

// The IDs of the supported device, as the build sets them for the driver
// (QTR5_USB_VENDOR_ID, QTR5_USB_PRODUCT_ID). The driver expects a unit of
// kUnitVendorId to carry its audio interfaces under class 0xFF, any other
// under class 1.
extern const USHORT kUnitVendorId;
extern const USHORT kUnitProductId;
// A vendor ID that is not the unit's, for units sold under another vendor.
extern const USHORT kOtherVendorId;

struct UnitConfig {
    Speed speed = Speed::Super;  // Low behaves as Full
    USHORT vendorId = kUnitVendorId;
    USHORT productId = kUnitProductId;
    USHORT bcdDevice = 0x0100;
    AudioInterfaceClass interfaceClass = AudioInterfaceClass::Vendor;
    AudioClassLayout layout = AudioClassLayout::Uac20;
    bool interfaceAssociations = true;
    bool midiFunction = true;
    // The number of the audio function's AudioControl interface; the other
    // interfaces follow it: playback, capture, MIDI AudioControl, MIDIStreaming.
    UCHAR firstInterface = 0;

    // Strings: 0 LANGIDs, 1 manufacturer, 2 product, 3 serial, 4.. clock names.
    bool langIdString = true;                // false: GET_DESCRIPTOR(string 0) stalls
    std::vector<USHORT> langIds = {0x0409};  // empty: a 2-byte string 0
    std::string manufacturer = "VORA";
    std::string product = "QTR-5";
    std::string serial = "VQ5-000101";

    // Audio Class 2.0 clocking.
    std::vector<ClockSourceConfig> clockSources = DefaultClockSources();
    ClockTopology clockTopology = ClockTopology::Selector;
    std::vector<UCHAR> selectorInputs = {40, 39, 38, 37};
    UCHAR selectedPin = 1;
    UCHAR directClock = 40;

    bool terminalConnectorControl = false;
    // Feature-unit bmaControls: the master entry and every channel entry.
    ULONG featureMasterControls = 0x0000000F;
    ULONG featureChannelControls = 0x0000000C;
    // Audio Class 1.0 feature units: bControlSize bytes per entry.
    UCHAR uac1ControlSize = 1;
    ULONG uac1MasterControls = 0x03;
    ULONG uac1ChannelControls = 0x02;
    SHORT volumeMin = -32512;  // 1/256 dB
    SHORT volumeMax = 0;
    USHORT volumeRes = 256;
    // Audio Class 1.0 rates (FORMAT_TYPE list and endpoint SET_CUR).
    std::vector<ULONG> uac1Rates = {44100, 48000, 88200, 96000, 176400, 192000};
    ULONG uac1Rate = 48000;
    bool uac1EndpointFrequencyControl = true;
    // Class-specific AC descriptors appended after the entities, verbatim.
    std::vector<std::vector<UCHAR>> extraAcDescriptors;

    std::vector<StreamAltFormat> altFormats = {{2, 16}, {3, 24}, {4, 32}};

    // MIDI function.
    UCHAR midiInJacks = 2;   // embedded IN jacks: render cables
    UCHAR midiOutJacks = 2;  // embedded OUT jacks: capture cables
    USHORT bcdMsc = 0x0100;
    int midiMaxPacketSize = -1;                          // -1: by speed
    std::vector<std::vector<UCHAR>> extraMsDescriptors;  // inside the MS block
    bool midiLoopback = false;

    // Streams.
    // Each bulk packet starts with the frames that 32-bit slots would fill
    // exactly (8, or 4 at 32 slots on HighSpeed); smaller containers leave
    // the rest of the packet as padding. False: frames back to back.
    bool padPackets = false;
    CaptureSource captureSource = CaptureSource::Loopback;
    ULONG loopbackDelayFrames = 64;
    double driftPpm = 0.0;

    // Answered verbatim for GET_DESCRIPTOR(configuration) when set.
    std::optional<std::vector<UCHAR>> rawConfiguration;
};

// "VQ5-000101" for 1, "VQ5-000102" for 2, ...: distinct serials for the units of a test.
std::string UnitSerial(unsigned n);

// Slots per frame on the bus for a speed and rate.
unsigned SlotsPerFrame(Speed speed, ULONG rate);
// bNrChannels of the streaming interfaces and terminals.
UCHAR ChannelsForSpeed(Speed speed);
USHORT BulkPacketSize(Speed speed);

}  // namespace qtr5sim
