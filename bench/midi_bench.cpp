// MIDI: the byte-to-packet encoder and the packet-to-byte decoder, and one
// note-on through a unit's loopback.
//   MidiMemcpy      memcpy of the encoder's input, measured again once per
//                   run as the reference
//   MidiEncode      MIDI bytes (notes with and without running status,
//                   controllers, a system exclusive message, clock bytes) into
//                   event packets, in input bytes per second; memcpy_fraction
//                   is that rate over the reference
//   MidiDecode      those packets back into bytes, in output bytes per second
//   MidiNoteOn      a note-on written to cable 0 of a SuperSpeed unit's MIDI
//                   filter through KS and read back through its loopback:
//                   mean_us and max_us of the write-to-read time
#include "audiodriverservice.h"
#include "midi/midipacketizer.h"
#include "midiclient.h"

#include <simkm/devices.h>
#include <simkm/machine.h>
#include <simkm/usbbus.h>

#include "sim/qtr5unit.h"

#include <benchmark/benchmark.h>

#include "copyreference.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

namespace {

constexpr size_t kStreamBytes = 64 * 1024;

// A mix of what MIDI streams carry, repeated to the working-set size.
const std::vector<UCHAR>& MidiStream() {
    static const std::vector<UCHAR> stream = [] {
        const std::vector<UCHAR> phrase = {0x90, 0x3C, 0x64, 0x40, 0x64, 0x43, 0x64, 0xF8, 0xB0, 0x07, 0x50, 0xC0,
                                           0x05, 0xE0, 0x00, 0x40, 0x80, 0x3C, 0x00, 0x40, 0x00, 0x43, 0x00, 0xF0,
                                           0x41, 0x10, 0x42, 0x12, 0x40, 0x00, 0x7F, 0x00, 0x41, 0xF7};
        std::vector<UCHAR> bytes;
        while (bytes.size() + phrase.size() <= kStreamBytes) bytes.insert(bytes.end(), phrase.begin(), phrase.end());
        return bytes;
    }();
    return stream;
}

struct PacketArray {
    std::vector<UCHAR> packets = std::vector<UCHAR>(4 * kStreamBytes);
    size_t count = 0;
    static BOOLEAN Take(PVOID context, UCHAR cin, UCHAR b1, UCHAR b2, UCHAR b3) {
        auto* array = static_cast<PacketArray*>(context);
        UCHAR* p = array->packets.data() + 4 * array->count++;
        p[0] = cin;
        p[1] = b1;
        p[2] = b2;
        p[3] = b3;
        return TRUE;
    }
};

// The reference: memcpy of the encoder's input, measured once per run.
double MemcpyRate() {
    static const double rate = [] {
        const std::vector<UCHAR>& from = MidiStream();
        std::vector<UCHAR> to(from.size());
        return benchref::MeasureCopyRate([&] {
            std::memcpy(to.data(), from.data(), from.size());
            return from.size();
        });
    }();
    return rate;
}

void ReportRate(benchmark::State& state, double bytesPerIteration) {
    benchref::ReportRate(state, bytesPerIteration, MemcpyRate());
}

void BM_MidiMemcpy(benchmark::State& state) {
    const std::vector<UCHAR>& from = MidiStream();
    std::vector<UCHAR> to(from.size());
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), from.size());
        benchmark::DoNotOptimize(to.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * from.size()));
}
BENCHMARK(BM_MidiMemcpy);

void BM_MidiEncode(benchmark::State& state) {
    const std::vector<UCHAR>& bytes = MidiStream();
    PacketArray array;
    for (auto _ : state) {
        MidiPacketizerState packetizer = {};
        array.count = 0;
        EncodeMidiBytes(&packetizer, bytes.data(), static_cast<ULONG>(bytes.size()), PacketArray::Take, &array);
        benchmark::DoNotOptimize(array.packets.data());
    }
    ReportRate(state, static_cast<double>(bytes.size()));
}
BENCHMARK(BM_MidiEncode);

void BM_MidiDecode(benchmark::State& state) {
    const std::vector<UCHAR>& bytes = MidiStream();
    PacketArray array;
    MidiPacketizerState packetizer = {};
    EncodeMidiBytes(&packetizer, bytes.data(), static_cast<ULONG>(bytes.size()), PacketArray::Take, &array);
    std::vector<UCHAR> out(3 * array.count + 3);
    ULONG written = 0;
    for (auto _ : state) {
        ULONG used = 0;
        written = DecodeMidiPackets(array.packets.data(), static_cast<ULONG>(array.count), out.data(),
                                    static_cast<ULONG>(out.size()), &used);
        benchmark::DoNotOptimize(out.data());
    }
    ReportRate(state, written);
}
BENCHMARK(BM_MidiDecode);

// A SuperSpeed unit in loopback with cable 0's pins open.
class LoopbackMachine {
public:
    LoopbackMachine() {
        simkm::Boot();
        bus_ = std::make_unique<simkm::usb::Bus>();
        qtr5tools::RegisterAudioDriver();
        qtr5sim::UnitConfig config;
        config.midiLoopback = true;
        port_ = bus_->Plug(qtr5sim::MakeUnit(config));
        simkm::devices::WaitForIdle();
        std::vector<std::u16string> filters = midiclient::FindMidiFilters();
        if (filters.empty() || !NT_SUCCESS(midiclient::MidiFilter::Open(filters[0], &filter_))) return;
        if (!NT_SUCCESS(filter_->OpenInput(0, &input_)) || !NT_SUCCESS(filter_->OpenOutput(0, &output_))) return;
        ready_ = true;
    }
    ~LoopbackMachine() {
        input_.reset();
        output_.reset();
        filter_.reset();
        bus_.reset();
        simkm::devices::WaitForIdle();
        simkm::Shutdown();
    }
    bool Ready() const { return ready_; }
    // The note's write-to-read time in microseconds, or a negative value when it did not come back.
    double NoteOn(UCHAR note) {
        const auto sent = std::chrono::steady_clock::now();
        if (!NT_SUCCESS(output_->Send({0x90, note, 0x40}))) return -1;
        std::vector<UCHAR> back = input_->ReceiveBytes(3, std::chrono::seconds(30));
        if (back != std::vector<UCHAR>{0x90, note, 0x40}) return -1;
        return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - sent).count();
    }

private:
    std::unique_ptr<simkm::usb::Bus> bus_;
    simkm::usb::PortId port_ = 0;
    std::unique_ptr<midiclient::MidiFilter> filter_;
    std::unique_ptr<midiclient::MidiInput> input_;
    std::unique_ptr<midiclient::MidiOutput> output_;
    bool ready_ = false;
};

void BM_MidiNoteOn(benchmark::State& state) {
    LoopbackMachine machine;
    if (!machine.Ready()) {
        state.SkipWithError("the unit's MIDI filter did not open");
        return;
    }
    double total = 0;
    double worst = 0;
    int64_t rounds = 0;
    for (auto _ : state) {
        double latency = machine.NoteOn(static_cast<UCHAR>(rounds & 0x7F));
        if (latency < 0) {
            state.SkipWithError("the note did not come back");
            return;
        }
        total += latency;
        worst = std::max(worst, latency);
        rounds++;
    }
    state.counters["mean_us"] = total / static_cast<double>(rounds);
    state.counters["max_us"] = worst;
}
BENCHMARK(BM_MidiNoteOn)->Iterations(500)->Unit(benchmark::kMicrosecond);

}  // namespace
