// One streaming run of a driver whose buffers are created: the host's
// callbacks (a process has one driver, so they reach the session through a
// process-wide pointer), the per-period work on the driver's thread, and
// the run's figures.
#pragma once

#include "asiohost.h"

#include <windows.h>
#include <asiointerface.h>

#include <atomic>
#include <cstdint>

namespace asiohost {

struct SessionChannel {
    long channel;
    ASIOSampleType type;
};

struct SessionSetup {
    IASIO* driver = nullptr;
    long frames = 0;
    std::vector<SessionChannel> inputs, outputs;  // in selection order
    bool timeInfo = true, outputReady = false, loopback = false;
    std::vector<int32_t> play;  // interleaved, playChannels wide
    unsigned playChannels = 0;
    unsigned long long recordFrames = 0;  // capacity of the recording
    unsigned long long periods = 0;       // 0: until stopped
};

class Session {
public:
    explicit Session(SessionSetup setup);
    ~Session();

    // Creates the buffers and answers the driver's result.
    ASIOError CreateBuffers();
    // Whether the driver gave both halves of every buffer.
    bool BuffersGiven() const;
    // Set when the period count is reached or the driver asks for a reset.
    HANDLE Finished() const { return finished; }

    unsigned long long Periods() const { return periods.load(); }
    bool ResetRequested() const { return resetRequested.load(); }
    bool UsedTimeInfo() const { return usedTimeInfo.load(); }
    const std::vector<LoopbackPair>& Loopback() const { return pairs; }
    // Recorded input frames, interleaved in selection order.
    const std::vector<int32_t>& Recording() const { return recording; }
    unsigned long long RecordedFrames() const { return recorded; }

private:
    static void BufferSwitch(LONG index, ASIOBool directProcess);
    static ASIOTime* BufferSwitchTimeInfo(ASIOTime* time, LONG index, ASIOBool directProcess);
    static void SampleRateChanged(ASIOSampleRate rate);
    static LONG Message(LONG selector, LONG value, void* message, double* opt);

    void Period(LONG index);
    void ReadInputs(LONG index, unsigned long long hostFrame);
    void WriteOutputs(LONG index, unsigned long long hostFrame);
    void Check(LoopbackPair& pair, long k, unsigned long long at, int32_t sample);

    SessionSetup setup;
    ASIOCallbacks callbacks{};
    std::vector<ASIOBufferInfo> buffers;  // inputs first, then outputs
    std::vector<int32_t> scratch;         // one channel's half
    std::vector<int32_t> recording;
    unsigned long long recorded = 0;
    std::vector<LoopbackPair> pairs;
    HANDLE finished = NULL;
    std::atomic<unsigned long long> periods{0};
    std::atomic<bool> resetRequested{false};
    std::atomic<bool> usedTimeInfo{false};
};

// The loopback pattern: frame n of pair k, never 0, low 8 bits clear (so a
// 24-bit path carries it whole).
int32_t LoopbackSample(unsigned long long frame, long pair);

}  // namespace asiohost
