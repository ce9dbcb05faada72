// The reference the rate benchmarks report against: the machine's copy rate,
// measured in the same run, and each rate as a fraction of it
// (memcpy_fraction).
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace benchref {

// Runs copy (which copies and answers the bytes it copied) for 300 ms;
// answers bytes per second.
template <class Copy>
double MeasureCopyRate(Copy copy) {
    const auto start = std::chrono::steady_clock::now();
    auto now = start;
    double copied = 0;
    do {
        for (int i = 0; i < 64; i++) {
            copied += static_cast<double>(copy());
            benchmark::ClobberMemory();
        }
        now = std::chrono::steady_clock::now();
    } while (now - start < std::chrono::milliseconds(300));
    return copied / std::chrono::duration<double>(now - start).count();
}

inline void ReportRate(benchmark::State& state, double bytesPerIteration, double referenceRate) {
    state.SetBytesProcessed(static_cast<int64_t>(static_cast<double>(state.iterations()) * bytesPerIteration));
    state.counters["memcpy_fraction"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * bytesPerIteration / referenceRate, benchmark::Counter::kIsRate);
}

}  // namespace benchref
