// Demo step: MIDI through each unit's MIDI filter. The client opens the
// filter's pins for cable 0, writes a sequence (notes with running status,
// a controller, a program change, a clock byte in the middle of a note, and a
// system exclusive message), and reads it back through the unit's loopback.
#include "mididemo.h"

#include "midiclient.h"

#include <simkm/devices.h>
#include <simkm/pnp.h>
#include <simkm/usbbus.h>

#include "sim/qtr5unit.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

namespace demo {
namespace {

using midiclient::MidiFilter;
using midiclient::MidiInput;
using midiclient::MidiOutput;
using Messages = std::vector<std::vector<UCHAR>>;

// The longest wait for a single event, not a fixed delay: a lost message ends the step with a
// failure instead of hanging it.
constexpr auto kWait = std::chrono::seconds(30);
constexpr int kLatencyRounds = 200;

// The one 0x90 serves three notes (3C, 40 and 43, each at velocity 64). The system exclusive
// message cancels running status, so the note-off after it must state 0x80 again.
const std::vector<UCHAR> kSequence = {
    0x90, 0x3C, 0x64, 0x40, 0x64, 0x43, 0x64,                          // a chord, with running status
    0xB0, 0x07, 0x50, 0xC0, 0x05,                                      // volume, program
    0x80, 0xF8, 0x3C, 0x00,                                            // a clock inside a note-off
    0xF0, 0x41, 0x10, 0x42, 0x12, 0x40, 0x00, 0x7F, 0x00, 0x41, 0xF7,  // a system exclusive message
    0x80, 0x40, 0x00, 0x80, 0x43, 0x00,
};

// Collects at least count messages, or fewer when an event fails to arrive in time. One event may
// complete several messages or none, so the assembler lives across the loop. The size is tested
// first, which avoids a wait once enough have come.
Messages Receive(MidiInput& input, size_t count) {
    Messages messages;
    midiclient::MidiMessageAssembler assembler;
    midiclient::MidiEvent event;
    while (messages.size() < count && input.Receive(&event, kWait)) {
        for (auto& message : assembler.Add(event.bytes)) messages.push_back(std::move(message));
    }
    return messages;
}

// The filter of the unit whose function has this instance ID.
std::u16string FilterOf(PDEVICE_OBJECT pdo) {
    std::u16string instance = simkm::pnp::InstanceIdOf(pdo);
    // One function can publish several audio interfaces, so both the instance ID and the reference
    // must match. An empty path means not found.
    for (const auto& i : simkm::pnp::Interfaces(&KSCATEGORY_AUDIO, true))
        if (i.instanceId == instance && i.reference == u"Midi") return i.userPath;
    return {};
}

// Both pins are locals, so they close on return, before the caller lets go of the filter.
bool RunUnit(MidiFilter& filter, const char* name) {
    std::unique_ptr<MidiInput> input;
    std::unique_ptr<MidiOutput> output;
    // The input opens before anything is sent, so it is there when the first bytes loop back.
    if (!NT_SUCCESS(filter.OpenInput(0, &input)) || !NT_SUCCESS(filter.OpenOutput(0, &output))) {
        std::printf("  %s: the pins of cable 0 did not open\n", name);
        return false;
    }
    // Expected messages come from the same kind of assembler that Receive uses, so the comparison
    // does not depend on how the driver splits bytes into events.
    const Messages expected = midiclient::MidiMessageAssembler().Add(kSequence);
    std::printf("  %s: %u output and %u input cables; sent on cable 0: %s\n", name, filter.OutputCables(),
                filter.InputCables(), midiclient::HexBytes(kSequence).c_str());
    bool ok = NT_SUCCESS(output->Send(kSequence));
    const Messages back = Receive(*input, expected.size());
    for (const auto& message : back) std::printf("      back: %s\n", midiclient::HexBytes(message).c_str());
    ok = ok && back == expected;

    std::vector<double> latencies;
    for (int round = 0; round < kLatencyRounds && ok; ++round) {
        // Data bytes end at 0x7F, so the note wraps: round 127 sends note 127 and round 128 sends
        // note 0.
        const UCHAR note = static_cast<UCHAR>(round & 0x7F);
        const auto sent = std::chrono::steady_clock::now();
        ok = NT_SUCCESS(output->Send({0x90, note, 0x40}));
        // Waits for the note before the next is sent, so one message is under way at a time and
        // the figure is a whole round trip.
        Messages one = Receive(*input, 1);
        ok = ok && one == Messages{{0x90, note, 0x40}};
        latencies.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - sent).count());
    }
    // The list is empty when the sequence itself failed; the test avoids dividing by zero and
    // reading a maximum that does not exist.
    if (!latencies.empty()) {
        double mean = 0;
        for (double l : latencies) mean += l;
        mean /= static_cast<double>(latencies.size());
        std::printf("      note-on write to read over %zu rounds: mean %.0f us, max %.0f us\n", latencies.size(), mean,
                    *std::max_element(latencies.begin(), latencies.end()));
    }
    std::printf("      %s\n", ok ? "every message back exact" : "NOT what was sent");
    return ok;
}

}  // namespace

bool RunMidiDemo(simkm::usb::Bus& bus) {
    std::printf("MIDI through the units' MIDI filters, as Windows MIDI drives them\n");
    struct Unit {
        simkm::usb::Speed speed;
        const char* name;
        unsigned serial;
    } units[] = {{simkm::usb::Speed::Super, "SuperSpeed unit", 8}, {simkm::usb::Speed::High, "HighSpeed unit", 9}};
    bool ok = true;
    for (const Unit& u : units) {
        qtr5sim::UnitConfig config;
        config.speed = u.speed;
        config.serial = qtr5sim::UnitSerial(u.serial);
        config.midiLoopback = true;
        simkm::usb::PortId port = bus.Plug(qtr5sim::MakeUnit(config));
        // Lets Plug and Play finish starting the functions, so that their interfaces are published
        // before FilterOf searches for them.
        simkm::devices::WaitForIdle();
        std::vector<simkm::usb::FunctionInfo> functions = bus.Functions(port);
        std::unique_ptr<MidiFilter> filter;
        // The count is tested before functions[1] is touched; any other number of functions gives
        // an empty path and is reported as no filter.
        const std::u16string path = functions.size() == 2 ? FilterOf(functions[1].pdo) : std::u16string();
        if (path.empty() || !NT_SUCCESS(MidiFilter::Open(path, &filter))) {
            std::printf("  %s: no MIDI filter\n", u.name);
            ok = false;
        } else {
            ok = RunUnit(*filter, u.name) && ok;
        }
        // Closes the filter before its device objects are deleted. The wait after that lets the
        // removal settle before the next unit is plugged.
        filter.reset();
        bus.DeletePdos(port);
        simkm::devices::WaitForIdle();
    }
    return ok;
}

}  // namespace demo
