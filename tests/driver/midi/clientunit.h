// A unit whose MIDI filter the client has opened, with its pins per cable
// opened on first use, for the tests of the whole MIDI path.
#pragma once

#include "midimachine.h"

#include "midiclient.h"

#include <map>

namespace miditest {

using namespace std::chrono_literals;
using midiclient::MidiFilter;
using midiclient::MidiInput;
using midiclient::MidiMessageAssembler;
using midiclient::MidiOutput;
using Messages = std::vector<std::vector<UCHAR>>;

inline constexpr auto kWait = 60s;

inline UnitConfig Loopback(UnitConfig config = {}) {
    config.midiLoopback = true;
    return config;
}

// A unit with the filter opened by the client.
struct ClientUnit {
    explicit ClientUnit(UnitConfig config = Loopback(), simkm::usb::PortOptions options = {}) : unit(config, options) {
        std::vector<std::u16string> filters = midiclient::FindMidiFilters();
        EXPECT_EQ(filters.size(), 1u);
        if (!filters.empty()) {
            EXPECT_EQ(MidiFilter::Open(filters[0], &filter), STATUS_SUCCESS);
        }
    }
    ~ClientUnit() {
        inputs.clear();
        outputs.clear();
        filter.reset();
    }
    MidiInput& Input(unsigned cable) {
        std::unique_ptr<MidiInput>& input = inputs[cable];
        if (!input) {
            EXPECT_EQ(filter->OpenInput(cable, &input), STATUS_SUCCESS);
        }
        return *input;
    }
    MidiOutput& Output(unsigned cable) {
        std::unique_ptr<MidiOutput>& output = outputs[cable];
        if (!output) {
            EXPECT_EQ(filter->OpenOutput(cable, &output), STATUS_SUCCESS);
        }
        return *output;
    }
    // The messages that come back until they are as many as expected.
    Messages Receive(unsigned cable, size_t count) {
        Messages messages;
        MidiMessageAssembler assembler;
        midiclient::MidiEvent event;
        while (messages.size() < count && Input(cable).Receive(&event, kWait)) {
            for (auto& message : assembler.Add(event.bytes)) messages.push_back(std::move(message));
        }
        return messages;
    }

    MidiUnit unit;
    std::unique_ptr<MidiFilter> filter;
    std::map<unsigned, std::unique_ptr<MidiInput>> inputs;
    std::map<unsigned, std::unique_ptr<MidiOutput>> outputs;
};

// A full-speed unit's bulk rate, slowed as the streaming tests slow their
// units, is what a loaded machine (or one under sanitizers) keeps up with.
inline simkm::usb::PortOptions SlowerUnit() {
    simkm::usb::PortOptions options;
#ifdef QTR5_SANITIZED
    options.timeScale = 1.0 / 16;
#else
    options.timeScale = 1.0 / 4;
#endif
    return options;
}

}  // namespace miditest
