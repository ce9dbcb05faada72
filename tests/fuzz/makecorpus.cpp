// Writes the seed corpus of the descriptor fuzzer: the unit's descriptor
// sets for every speed, layout, clocking and interface class, the malformed
// sets, and sets the model does not support. A name starting with "start-"
// marks a set whose audio function starts, "refuse-" one whose does not.
//   descriptor_corpus_writer <directory>
#include "descriptorinput.h"

#include "sim/malformedsets.h"
#include "sim/unitdescriptors.h"

#include <cstdio>
#include <fstream>
#include <string>

namespace {

using qtr5sim::AudioClassLayout;
using qtr5sim::AudioInterfaceClass;
using qtr5sim::ClockTopology;
using qtr5sim::Malformation;
using qtr5sim::Speed;
using qtr5sim::UnitConfig;

// Inverse of the speed switch in ConfigOf. The fourth bit pattern, 3, also reads as super there
// but is never written.
uint8_t SpeedFlag(Speed speed) {
    return speed == Speed::Super  ? fuzzinput::kSuperSpeed
           : speed == Speed::High ? fuzzinput::kHighSpeed
                                  : fuzzinput::kFullSpeed;
}

const char* SpeedName(Speed speed) { return speed == Speed::Super ? "super" : speed == Speed::High ? "high" : "full"; }

// Stores the raw configuration if the config has one, else builds the set from the other fields.
// Without keepTotal the fuzz entry rewrites wTotalLength when it reads the file. Returns false if,
// say, the directory does not exist and the file cannot be opened.
bool Write(const std::string& directory, const std::string& name, const UnitConfig& config, bool keepTotal = false) {
    std::vector<uint8_t> set = config.rawConfiguration ? *config.rawConfiguration : qtr5sim::BuildConfiguration(config);
    uint8_t flags = SpeedFlag(config.speed);
    if (config.vendorId != qtr5sim::kUnitVendorId) flags |= fuzzinput::kOtherVendor;
    if (keepTotal) flags |= fuzzinput::kKeepTotalLength;
    std::ofstream out(directory + "/" + name + ".bin", std::ios::binary);
    std::vector<uint8_t> input = fuzzinput::Encode(flags, set);
    out.write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
    return static_cast<bool>(out);
}

// Indexed by the numeric value of Malformation, so the order must follow that enum. A new
// malformation needs its name at the matching position, or files get wrong names or the lookup
// runs past the table.
const char* const kMalformationNames[] = {
    "total-below-header",
    "zero-length",
    "past-end",
    "selector-pins-past-length",
    "selector-cycle",
    "clock-names-feature-unit",
    "terminal-link-names-clock",
    "feature-unit-short",
    "uac1-control-size-zero",
    "midi-endpoint-last",
    "midi-endpoints-in-alt1",
    "midi-packet-zero",
    "terminal-short",
    "endpoint-count-past-end",
    "uac1-control-size-past-end",
    "selector-pair-cycle",
    "selector-input-names-terminal",
    "terminal-link-wrong-kind",
    "ac-total-past-interface",
    "ac-total-cuts-entity",
    "general-short",
    "uac1-frequencies-past-end",
    "ac-header-short",
    "output-terminal-short",
    "clock-source-short",
};

// These damage only the MIDI function, so the audio function still starts and the file gets the
// "start-" prefix that the corpus test checks.
bool IsMidiMalformation(Malformation m) {
    return m == Malformation::MidiEndpointLastWithoutCs || m == Malformation::MidiEndpointsInAlt1 ||
           m == Malformation::MidiMaxPacketZero;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
        return 2;
    }
    const std::string directory = argv[1];
    bool ok = true;
    // Three speeds, three variants and two interface classes give 18 files. The corpus test opens
    // start-super-uac20-selector-vendor.bin by name, so a change to how names are put together
    // must be carried over there.
    for (Speed speed : {Speed::Super, Speed::High, Speed::Full}) {
        struct Variant {
            const char* name;
            AudioClassLayout layout;
            ClockTopology clocking;
        } variants[] = {{"uac20-selector", AudioClassLayout::Uac20, ClockTopology::Selector},
                        {"uac20-direct", AudioClassLayout::Uac20, ClockTopology::Direct},
                        {"uac10", AudioClassLayout::Uac10, ClockTopology::Selector}};
        for (const Variant& v : variants) {
            for (bool vendor : {true, false}) {
                UnitConfig config;
                config.speed = speed;
                config.layout = v.layout;
                config.clockTopology = v.clocking;
                // The vendor case keeps the config's defaults. The other case changes the vendor
                // ID as well as the class, and Write records the changed ID in the flags byte.
                if (!vendor) {
                    config.vendorId = qtr5sim::kOtherVendorId;
                    config.interfaceClass = AudioInterfaceClass::Audio;
                }
                // The &= evaluates Write regardless of earlier results, so one failed file does
                // not stop the rest.
                ok &= Write(directory,
                            std::string("start-") + SpeedName(speed) + "-" + v.name + (vendor ? "-vendor" : "-audio"),
                            config);
            }
        }
    }

    UnitConfig noAssociations;
    noAssociations.interfaceAssociations = false;
    noAssociations.midiFunction = false;
    ok &= Write(directory, "start-high-no-associations", [&] {
        noAssociations.speed = Speed::High;
        return noAssociations;
    }());
    UnitConfig connectors;
    connectors.terminalConnectorControl = true;
    // A selector with a single input, using the ID 40 that ExerciseClock asks for.
    connectors.selectorInputs = {40};
    ok &= Write(directory, "start-super-one-pin-connectors", connectors);
    UnitConfig uac1Sizes;
    uac1Sizes.layout = AudioClassLayout::Uac10;
    uac1Sizes.uac1ControlSize = 2;
    uac1Sizes.uac1EndpointFrequencyControl = false;
    ok &= Write(directory, "start-super-uac10-two-byte-controls", uac1Sizes);

    UnitConfig mixer;
    // A class-specific descriptor starts with its own length: 8 bytes here, type 0x24 for an
    // interface descriptor, subtype 4 for a mixer unit, then unit ID 20. Keep the first byte equal
    // to the byte count when editing, or the set would be refused for another reason.
    mixer.extraAcDescriptors = {{8, 0x24, 4, 20, 1, 1, 0, 0}};
    ok &= Write(directory, "refuse-super-mixer-unit", mixer);
    UnitConfig processing;
    processing.layout = AudioClassLayout::Uac10;
    // Again the first byte is the count, 13; subtype 7 is the processing unit in Audio Class 1.0.
    processing.extraAcDescriptors = {{13, 0x24, 7, 20, 1, 0, 1, 1, 1, 0, 0, 1, 0}};
    ok &= Write(directory, "refuse-super-uac10-processing-unit", processing);

    // The sets above make 23 files, and the corpus test wants at least 40, so most of the rest
    // must come from this loop.
    for (Malformation m : qtr5sim::AllMalformations()) {
        UnitConfig base;
        base.speed = Speed::High;
        UnitConfig config = qtr5sim::MalformedUnit(base, m);
        const char* name = kMalformationNames[static_cast<int>(m)];
        // The total length is kept as given, since some of the damage sits in that very field and
        // would be mended on reading. The MIDI prefix precedes the table's name, as in
        // start-midi-midi-packet-zero.
        ok &= Write(directory, std::string(IsMidiMalformation(m) ? "start-midi-" : "refuse-") + name, config, true);
    }
    return ok ? 0 : 1;
}
