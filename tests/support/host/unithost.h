// A host in this process with the kernel driver registered and one virtual
// unit plugged (loopback, padded packets), for tests and benchmarks whose
// client processes use the private path through the host. Kept free of the
// kernel headers, so a test can include it beside <windows.h>.
#pragma once

#include "hosttest.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qtr5test {

struct UnitOptions {
    bool superSpeed = true;
    unsigned rate = 48000;  // stored as the unit's public rate before it starts
    // The unit's clock against real time: slower under sanitizers, so that
    // requests crossing the host still meet the margins.
#ifdef QTR5_SANITIZED
    double timeScale = 1.0 / 16;
#else
    double timeScale = 0.25;
#endif
    // Non-zero: margin tables in the driver's registry giving buffers up to
    // 1024 frames their size plus this many frames of margin at every rate
    // and speed, larger ones three quarters of their size, for clients whose
    // requests cross the host (built-in tables are for a local machine).
    unsigned marginAddend = 0;
    // Units plugged (0: none), each with its own serial number (in list order).
    unsigned units = 1;
    // The last unit on HighSpeed while the others follow superSpeed.
    bool lastUnitHighSpeed = false;
    // The last unit's clock against the others' (1: the same clock).
    double lastUnitClockRatio = 1.0;
    // The host's public door for other users (see HostConfig::publicDir).
    std::string publicDir;
    // The host's fault hook for server connects on pipes.
    std::function<uint32_t(const std::u16string& pipe)> pipeConnectFault;
};

class UnitHost {
public:
    explicit UnitHost(UnitOptions options = {});
    ~UnitHost();
    UnitHost(const UnitHost&) = delete;
    UnitHost& operator=(const UnitHost&) = delete;

    bool Started() const;
    // The audio function's WaveRT interface path and its private path; the
    // MIDI function's interface path with "\asio" in place of its reference.
    std::u16string WavePath(unsigned unit = 0) const;
    std::u16string AsioPath(unsigned unit = 0) const;
    std::u16string MidiAsioPath() const;
    // Frames the unit's loopback holds back.
    unsigned LoopbackDelay() const;
    // The output margin the tables this host writes give (0 when it writes
    // none and the kernel keeps its own).
    unsigned OutputMargin(unsigned rate, unsigned frames) const;
    // The audio function to D3 and back; false when the power manager refused.
    bool SetAudioPower(bool on, unsigned unit = 0);
    // Surprise removal of the unit and removal of its functions.
    void Unplug(unsigned unit = 0);
    // Surprise removal only: the function's stack stays until its files close.
    void SurpriseRemove(unsigned unit = 0);
    // Uses of each stream direction (the larger of the two).
    long StreamUses() const;
    bool StreamThreadRuns() const;
    // Both streaming threads wait, their chains ended, for a start to send
    // them on (after a power-down while a client holds the streams).
    bool StreamsParked() const;
    // Frames one capture transfer carries while the streams run.
    unsigned FramesPerTransfer() const;
    // From CheckPlayback(true) on, the unit counts the bytes of its playback
    // transfers that changed after it had taken them.
    void CheckPlayback(bool check);
    uint64_t ChangedInTransit() const;
    // After a stream's start: the capture frames by which the unit began to
    // play later than the driver took its render chains to begin, i.e. the
    // capture frames the unit produced before the first render data played
    // that the driver had not counted when it started the chains.
    long long RenderStartPhase(unsigned unit = 0) const;

    // Windows audio (the WaveRT stand-in) opens both directions with 32
    // channels of `bits` and plays `pattern` (left-justified 32-bit values,
    // one per channel in turn) until StopWaveRt; its capture is judged on its
    // first `checkedChannels` channels.
    bool PlayWaveRt(unsigned bits, const std::vector<int32_t>& pattern, unsigned checkedChannels = 32);
    // Frames Windows audio captured: silent, carrying its own pattern alone,
    // carrying `mixed` (what it and another source sum to), or anything else;
    // and the frames its engine was too late for.
    struct WaveRtCounts {
        uint64_t silent = 0;
        uint64_t alone = 0;
        uint64_t mixed = 0;
        uint64_t other = 0;
        uint64_t late = 0;
    };
    void ExpectMixed(const std::vector<int32_t>& mixed);
    WaveRtCounts StopWaveRt();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace qtr5test
