// qtr5miditool: a unit with its MIDI loopback on the simulated machine, its
// MIDI filter opened as Windows MIDI opens it; the bytes typed on the command
// line (or a standard MIDI file's events, in their time) go to one cable,
// and everything that comes back on that cable is printed with its time.
//
//   qtr5miditool [--speed super|high|full] [--cable N] [--listen MS]
//                (--send "90 3C 7F" ... | --smf FILE.mid)
#include "audiodriverservice.h"
#include "midiclient.h"
#include "smfevents.h"

#include <simkm/devices.h>
#include <simkm/machine.h>
#include <simkm/usbbus.h>

#include "sim/qtr5unit.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Options {
    simkm::usb::Speed speed = simkm::usb::Speed::Super;
    unsigned cable = 0;
    unsigned listenMs = 500;
    // Pairs of delta in milliseconds and bytes, in command-line order; --send and --smf add to the
    // same list.
    miditool::TimedMidiEvents events;
};

int Usage(const char* why) {
    std::fprintf(stderr, "qtr5miditool: %s\n", why);
    std::fprintf(stderr,
                 "usage: qtr5miditool [--speed super|high|full] [--cable N] [--listen MS]"
                 " (--send \"90 3C 7F\" ... | --smf FILE.mid)\n");
    return 2;
}

// Every option takes a value, so arguments are consumed in pairs and a lone last one is an error.
// On failure *why points to a string literal, which outlives this call.
bool ParseArguments(int argc, char** argv, Options* options, const char** why) {
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (value == nullptr) {
            *why = "an option without its value";
            return false;
        }
        ++i;
        if (argument == "--speed") {
            const std::string speed = value;
            if (speed == "super")
                options->speed = simkm::usb::Speed::Super;
            else if (speed == "high")
                options->speed = simkm::usb::Speed::High;
            else if (speed == "full")
                options->speed = simkm::usb::Speed::Full;
            else
                return (*why = "speed is super, high or full"), false;
        } else if (argument == "--cable") {
            // The range is not checked here; OpenRunningPin rejects a cable the filter does not
            // have.
            options->cable = static_cast<unsigned>(std::strtoul(value, nullptr, 10));
        } else if (argument == "--listen") {
            options->listenMs = static_cast<unsigned>(std::strtoul(value, nullptr, 10));
        } else if (argument == "--send") {
            std::vector<UCHAR> bytes;
            if (!midiclient::ParseHexBytes(value, &bytes)) return (*why = "--send takes hex bytes"), false;
            // The zero delta places each --send directly after the event before it.
            options->events.push_back({0, bytes});
        } else if (argument == "--smf") {
            std::string error;
            if (!miditool::ReadSmfEvents(value, &options->events, &error)) {
                // Printed here because the error text is local and could not be handed back
                // through *why.
                std::fprintf(stderr, "qtr5miditool: %s\n", error.c_str());
                return (*why = "the MIDI file could not be read"), false;
            }
        } else {
            return (*why = "unknown option"), false;
        }
    }
    if (options->events.empty()) return (*why = "nothing to send"), false;
    return true;
}

// Needs a booted machine with the unit already plugged in. The objects are declared filter first,
// so on an early return the pins are closed before the filter they came from.
int Run(const Options& options) {
    std::unique_ptr<midiclient::MidiFilter> filter;
    std::vector<std::u16string> filters = midiclient::FindMidiFilters();
    if (filters.empty() || !NT_SUCCESS(midiclient::MidiFilter::Open(filters[0], &filter))) {
        std::fprintf(stderr, "qtr5miditool: no MIDI filter\n");
        return 1;
    }
    std::printf("MIDI filter %s: %u output and %u input cables\n",
                std::string(filters[0].begin(), filters[0].end()).c_str(), filter->OutputCables(),
                filter->InputCables());
    std::unique_ptr<midiclient::MidiInput> input;
    std::unique_ptr<midiclient::MidiOutput> output;
    // The input opens first, so its reads are already queued when the first looped-back byte
    // arrives.
    NTSTATUS status = filter->OpenInput(options.cable, &input);
    if (NT_SUCCESS(status)) status = filter->OpenOutput(options.cable, &output);
    if (!NT_SUCCESS(status)) {
        std::fprintf(stderr, "qtr5miditool: cable %u: 0x%08X\n", options.cable, static_cast<unsigned>(status));
        return 1;
    }
    size_t sent = 0;
    for (const auto& event : options.events) sent += event.second.size();
    std::printf("sending %zu events (%zu bytes) to cable %u\n", options.events.size(), sent, options.cable);
    // Blocks until the write completes. Whatever comes back meanwhile collects in the input's
    // queue, so the loop below can start afterwards without missing it.
    status = output->SendEvents(options.events);
    if (!NT_SUCCESS(status)) {
        std::fprintf(stderr, "qtr5miditool: write 0x%08X\n", static_cast<unsigned>(status));
        return 1;
    }
    // Kept across events, because one message may arrive split over several of them.
    midiclient::MidiMessageAssembler assembler;
    midiclient::MidiEvent event;
    size_t messages = 0;
    // The time-out starts anew with each event, so with 500 the loop ends after 500 ms of silence,
    // not 500 ms in total.
    while (input->Receive(&event, std::chrono::milliseconds(options.listenMs))) {
        for (const auto& message : assembler.Add(event.bytes)) {
            // Stream time counts 100 ns units, so 25000 prints as 2.500 ms. A split message shows
            // the time of the event that completed it.
            std::printf("%10.3f ms  %s\n", event.streamTime / 10000.0, midiclient::HexBytes(message).c_str());
            ++messages;
        }
    }
    std::printf("%zu messages back\n", messages);
    input->Close();
    output->Close();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    const char* why = nullptr;
    // Checked before the machine boots, so a usage error exits with 2 and has nothing to shut
    // down.
    if (!ParseArguments(argc, argv, &options, &why)) return Usage(why);
    simkm::Boot();
    // Stays 1 when the driver cannot be registered, since Run is then skipped.
    int result = 1;
    {
        // The inner scope destroys the bus before the machine shuts down.
        auto bus = std::make_unique<simkm::usb::Bus>();
        if (NT_SUCCESS(qtr5tools::RegisterAudioDriver())) {
            qtr5sim::UnitConfig config;
            config.speed = options.speed;
            config.midiLoopback = true;
            simkm::usb::PortId port = bus->Plug(qtr5sim::MakeUnit(config));
            // Run looks for the filter only once, so the device has to be up before it starts.
            simkm::devices::WaitForIdle();
            result = Run(options);
            // Run has closed its pins and filter by now, so the unit is removed with none of this
            // tool's files open on it.
            bus->DeletePdos(port);
            simkm::devices::WaitForIdle();
        }
    }
    simkm::Shutdown();
    return result;
}
