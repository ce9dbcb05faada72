// A virtual QTR-5 unit on the simulated USB bus. The bus calls the Device
// operations on its own thread; tests read and change the unit through the
// other members from any thread (every member takes the unit's lock).
#pragma once

#include <simkm/machineonly.h>

#include "sim/audiocontrol.h"
#include "sim/audiostream.h"
#include "sim/controlfaults.h"
#include "sim/midiport.h"
#include "sim/unitdescriptors.h"

#include <simkm/usbbus.h>

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

namespace qtr5sim {

// One request on the default pipe as the unit saw and answered it.
struct ControlRecord {
    USB_DEFAULT_PIPE_SETUP_PACKET setup;
    std::vector<UCHAR> data;  // host-to-device: the bytes sent; device-to-host: the bytes answered
    USBD_STATUS status;
    ULONG actual;
};

class Qtr5Unit final : public simkm::usb::Device {
public:
    explicit Qtr5Unit(UnitConfig config = {});

    // simkm::usb::Device
    Speed ConnectedSpeed() const override;
    ControlResult Control(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, PUCHAR data) override;
    void Submit(Transfer* transfer) override;
    bool Cancel(Transfer* transfer) override;
    void Abort(UCHAR endpoint) override;
    Clock::time_point Service(Clock::time_point now) override;
    void Disconnect() override;

    // Descriptors (the configuration as answered: the raw set when one is configured).
    const UnitConfig& Config() const { return config_; }
    USB_DEVICE_DESCRIPTOR DeviceDescriptor() const { return device_; }
    std::vector<UCHAR> ConfigurationDescriptor() const;
    std::vector<UCHAR> StringDescriptor(UCHAR index) const;  // empty: stalls

    std::vector<ControlRecord> RequestLog() const;
    void ClearRequestLog();

    // USB state.
    UCHAR Configuration() const;
    std::optional<UCHAR> AlternateSetting(UCHAR interfaceNumber) const;
    bool EndpointHalted(UCHAR endpoint) const;

    // Audio controls.
    ULONG SampleRate() const;  // of the clock that drives the streams
    std::optional<ULONG> ClockRate(UCHAR clockId) const;
    bool SetClockRate(UCHAR clockId, ULONG hz);
    std::optional<bool> ClockValid(UCHAR clockId) const;
    bool SetClockValid(UCHAR clockId, bool valid);  // external clocks only
    UCHAR SelectedClockPin() const;
    std::optional<bool> Mute(UCHAR unitId, UCHAR channel) const;
    std::optional<SHORT> Volume(UCHAR unitId, UCHAR channel) const;
    bool SetTerminalConnected(UCHAR terminalId, bool connected);

    // Streams.
    bool Streaming(UCHAR endpoint) const;
    uint64_t CurrentTick() const;
    StreamCounters Counters() const;
    void SetCaptureSource(CaptureSource source);
    void SetLoopbackDelay(ULONG frames);
    void SetDriftPpm(double ppm);
    // Keeps the first maxFrames played frames from now on (0 stops recording).
    void RecordPlayback(size_t maxFrames);
    std::vector<PlayedFrame> PlayedFrames() const;
    // Compares each OUT transfer's bytes, when it completes, with what the
    // unit took of them (see StreamCounters::changedInTransit).
    void CheckPlayback(bool check);

    // MIDI.
    void InjectMidiIn(std::vector<UCHAR> bytes);
    void SetMidiLoopback(bool loopback);
    // Numbered note-on packets at the IN endpoint's full rate (midiport.h).
    void StartMidiTestSource(unsigned cables, uint64_t count);
    uint64_t MidiTestPacketsSent() const;
    // A function without power fails every MIDI transfer, the waiting ones at once.
    void SetMidiSuspended(bool suspended);
    // MIDI completions (aborted transfers too) wait while held.
    void HoldMidiCompletions(bool hold);
    std::vector<MidiOutTransfer> MidiOutTransfers() const;
    std::vector<std::array<UCHAR, 4>> MidiOutPackets() const;
    size_t MidiOutPacketCount() const;
    void ClearMidiOut();

    // Faults. A stalled endpoint fails its transfers with USBD_STATUS_STALL_PID
    // (queued ones at the next Service) until CLEAR_FEATURE(ENDPOINT_HALT).
    void StallEndpoint(UCHAR endpoint);
    void AddControlFault(const ControlFault& fault);
    void ClearControlFaults();

private:
    ControlResult HandleControl(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, PUCHAR data, Completions& done);
    ControlResult Dispatch(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, PUCHAR data, Completions& done);
    ControlResult Standard(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, PUCHAR data, Completions& done);
    ControlResult ClassRequest(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, PUCHAR data);
    ControlResult GetDescriptor(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, PUCHAR data) const;
    ControlResult GetStatus(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, PUCHAR data) const;
    ControlResult EndpointFeature(const USB_DEFAULT_PIPE_SETUP_PACKET& setup);
    ControlResult SetConfiguration(USHORT value, Completions& done);
    ControlResult SetInterface(USHORT interfaceNumber, USHORT alternate, Completions& done);
    void Record(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, PUCHAR data, const ControlResult& result);
    bool KnownEndpoint(UCHAR endpoint) const;
    bool IsAudioEndpoint(UCHAR endpoint) const { return endpoint == kPlaybackEndpoint || endpoint == kCaptureEndpoint; }
    // The interface's place from firstInterface on (the k...Interface numbers
    // at firstInterface 0); alternates_.size() for a number below it.
    size_t Slot(UCHAR interfaceNumber) const;
    unsigned AlternateCount(UCHAR interfaceNumber) const;
    std::optional<UCHAR> CurrentAlternate(UCHAR interfaceNumber) const;
    void FailHalted(Completions& done);
    static void Report(const Completions& done);

    const UnitConfig config_;
    const USB_DEVICE_DESCRIPTOR device_;
    const std::vector<UCHAR> configuration_;

    mutable std::mutex lock_;
    AudioControl audio_;
    AudioStreams streams_;
    MidiPort midi_;
    ControlFaults faults_;
    std::vector<ControlRecord> log_;
    UCHAR configurationValue_ = 0;
    std::array<UCHAR, 5> alternates_{};  // by Slot
    std::set<UCHAR> halted_;
    bool disconnected_ = false;
};

std::shared_ptr<Qtr5Unit> MakeUnit(UnitConfig config = {});

}  // namespace qtr5sim
