// Streaming through the units' loopback from a host's side: what the host
// writes to every output comes back, sample for sample, on the input of the
// same slot of the same unit.
#include "asiohostfixture.h"

#include <settingsstore.h>

#include <cstdio>

namespace asiotest {
namespace {

constexpr unsigned kHostMargin = 2048;

// Frame f of output channel c: never 0, different for every channel.
LONG Signal(uint64_t frame, LONG channel) {
    uint32_t v = static_cast<uint32_t>((frame * 131 + channel * 7 + 1) * 2654435761u);
    return static_cast<LONG>((v & 0x7FFFFF00u) | 0x100u);
}

// The host's side of the loopback: fills every output, keeps every input.
struct Loopback {
    std::vector<ASIOBufferInfo> infos;
    LONG frames = 0;
    uint64_t written = 0;
    std::vector<std::vector<LONG>> captured;  // by input index in infos
    std::mutex lock;

    void Switch(LONG index) {
        std::lock_guard<std::mutex> guard(lock);
        size_t input = 0;
        for (const ASIOBufferInfo& info : infos) {
            auto* samples = static_cast<LONG*>(info.buffers[index]);
            if (info.isInput) {
                captured[input].insert(captured[input].end(), samples, samples + frames);
                input++;
            } else {
                for (LONG f = 0; f < frames; f++) samples[f] = Signal(written + f, info.channelNum);
            }
        }
        written += frames;
    }
    uint64_t CapturedFrames() {
        std::lock_guard<std::mutex> guard(lock);
        return captured.empty() ? 0 : captured[0].size();
    }
};
Loopback* current = nullptr;

struct StreamCase {
    unsigned units;
    bool superSpeed;
    ULONG rate;
    ULONG bufferSize;
};

class AsioStreamingTest : public AsioHostTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(AsioStreamingTest, EveryInputCarriesItsSlotsOutputSampleExact) {
    const StreamCase param = GetParam();
    qtr5test::UnitOptions options;
    options.units = param.units;
    options.superSpeed = param.superSpeed;
    options.rate = param.rate;
    options.marginAddend = kHostMargin;
#ifndef QTR5_SANITIZED
    options.timeScale = 1.0;  // the unit's own clock
#endif
    StartMachine(options);
    SettingsStore store;
    store.CreateDefaultSettings();
    ULONG stored = param.bufferSize;
    ASSERT_EQ(store.WriteSetting(SETTING_ID_BUFFER_SIZE, &stored, sizeof stored), SETTING_OK);
    ASSERT_EQ(asio->init(nullptr), ASIOTrue);
    LONG minimum = 0, maximum = 0, preferred = 0, granularity = -1;
    ASSERT_EQ(asio->getBufferSize(&minimum, &maximum, &preferred, &granularity), ASE_OK);
    ASSERT_EQ(preferred, (LONG)param.bufferSize);
    LONG inputs = 0, outputs = 0;
    ASSERT_EQ(asio->getChannels(&inputs, &outputs), ASE_OK);
    const LONG perUnitInputs = inputs / (LONG)param.units, perUnitOutputs = outputs / (LONG)param.units;

    Loopback loopback;
    loopback.infos = Channels(inputs, outputs);
    loopback.frames = preferred;
    loopback.captured.resize(inputs);
    current = &loopback;
    Record().onSwitch = [](LONG index) { current->Switch(index); };
    ASSERT_EQ(asio->createBuffers(loopback.infos.data(), (LONG)loopback.infos.size(), preferred, HostCallbacks()),
              ASE_OK);
    ASSERT_EQ(asio->start(), ASE_OK);
    const uint64_t wanted = 3 * kHostMargin + 8 * (uint64_t)preferred + 4096;
    const HANDLE events[2] = {Record().switchEvent, Record().resetEvent};
    while (loopback.CapturedFrames() < wanted && Record().resetRequests == 0)
        ASSERT_LT(WaitForMultipleObjects(2, events, FALSE, kLongWait), WAIT_OBJECT_0 + 2);
    ASSERT_EQ(asio->stop(), ASE_OK);
    EXPECT_EQ(Record().resetRequests, 0);
    Record().onSwitch = nullptr;

    // Each unit runs on its own clock, so the loop's delay is found on the
    // unit's first input and must hold on its every input.
    for (LONG input = 0; input < inputs; input++) {
        const LONG unit = input / perUnitInputs;
        const LONG output = unit * perUnitOutputs + input % perUnitInputs;
        const std::vector<LONG>& samples = loopback.captured[input];
        size_t delay = 0;
        while (delay < samples.size() && samples[delay] != Signal(0, output)) delay++;
        ASSERT_LT(delay, samples.size()) << "signal not found on input " << input;
        if (input % perUnitInputs == 0) {
            const long long phase = machine->RenderStartPhase((unsigned)unit);
            std::printf("unit %d of %u, %u Hz, %u frames: loop delay %zu frames, start phase %lld\n", unit, param.units,
                        param.rate, param.bufferSize, delay, phase);
            // A write lands the margin past the end of the period just read,
            // a period after the host filled it; the unit's loopback and the
            // phase at which its playback began add to that.
            EXPECT_EQ((long long)delay - phase, 2 * (long long)preferred +
                                                    machine->OutputMargin(param.rate, (unsigned)preferred) +
                                                    machine->LoopbackDelay())
                << "unit " << unit;
        }
        uint64_t verified = 0, wrong = 0;
        for (size_t f = delay; f < samples.size() && f - delay < loopback.written; f++) {
            if (samples[f] == Signal(f - delay, output)) {
                verified++;
            } else {
                wrong++;
            }
        }
        EXPECT_EQ(wrong, 0u) << "input " << input;
        EXPECT_GE(verified, 4u * (uint64_t)preferred) << "input " << input;
    }
}

INSTANTIATE_TEST_SUITE_P(BufferSizes, AsioStreamingTest,
                         ::testing::Values(StreamCase{1, true, 48000, 24}, StreamCase{1, true, 48000, 64},
                                           StreamCase{1, true, 48000, 256}, StreamCase{1, true, 48000, 4096},
                                           StreamCase{2, true, 44100, 64}, StreamCase{3, true, 48000, 64},
                                           StreamCase{3, false, 48000, 256}, StreamCase{2, false, 192000, 256},
                                           StreamCase{3, true, 96000, 4096}, StreamCase{2, true, 48000, 2048},
                                           StreamCase{2, true, 48000, 1024}),
                         [](const ::testing::TestParamInfo<StreamCase>& info) {
                             return std::to_string(info.param.units) + (info.param.superSpeed ? "Super" : "High") +
                                    std::to_string(info.param.rate) + "At" + std::to_string(info.param.bufferSize);
                         });

}  // namespace
}  // namespace asiotest
