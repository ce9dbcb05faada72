// The kernel side of one private client's ASIO period, 64 frames of 32
// four-byte slots on SuperSpeed: the read's copy out of the capture ring and
// the write added into the render ring with saturation, walking through
// both rings as a client does. memcpy_fraction is the rate over a plain copy
// of the same bytes, measured in the same run.
#include "engine/rings.h"

#include <benchmark/benchmark.h>

#include "copyreference.h"

#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr ULONG kFrames = 64;
constexpr ULONG kSlots = 32;
constexpr ULONG kHalf = kFrames * kSlots * 4;
constexpr RingFrameLayout kLayout = {4, kSlots * 4, 1024, 8};

double MemcpyRate() {
    static const double rate = [] {
        std::vector<UCHAR> from(STREAM_RING_BYTES, 1), to(STREAM_RING_BYTES + kHalf, 2);
        ULONG at = 0;
        return benchref::MeasureCopyRate([&] {
            std::memcpy(to.data() + at, from.data() + at, kHalf);
            at = (at + kHalf) % STREAM_RING_BYTES;
            return kHalf;
        });
    }();
    return rate;
}

void BM_ClientPeriodKernel(benchmark::State& state) {
    auto render = std::make_unique<RenderRing>();
    auto capture = std::make_unique<CaptureRing>();
    std::memset(render.get(), 0, sizeof *render);
    std::memset(capture.get(), 0x11, sizeof *capture);
    render->Capacity = STREAM_RING_BYTES;
    std::vector<UCHAR> read(kHalf), write(kHalf);
    for (ULONG i = 0; i < kHalf; i++) write[i] = static_cast<UCHAR>(i * 37);
    ULONG readPosition = 0;
    ULONG writePosition = 0;
    for (auto _ : state) {
        // The capture DPC has appended the period's frames.
        capture->WriteIndex = (readPosition + kHalf) % STREAM_RING_BYTES;
        if (CopyFromCaptureRing(capture.get(), &readPosition, read.data(), kHalf) != kHalf) {
            state.SkipWithError("the read was not filled");
            break;
        }
        writePosition = AddSamplesToRenderRing(render.get(), writePosition, write.data(), kHalf / 4, &kLayout);
        benchmark::ClobberMemory();
    }
    benchref::ReportRate(state, 2.0 * kHalf, MemcpyRate());
}
BENCHMARK(BM_ClientPeriodKernel);

}  // namespace
