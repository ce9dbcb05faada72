// A Windows MIDI client on the simulated machine, as the system's MIDI
// service drives a KS MIDI filter: it finds the filters named "Midi", opens
// one, reads its pins' properties to number the cables (the streaming pins of
// each data flow, in pin order), creates a pin per cable with the MIDI data
// format, runs it, and sends and receives MIDI bytes as KSMUSICFORMAT events
// in stream reads and writes. Not package code: it runs beside the machine,
// where a user-mode process would.
#pragma once

#include <ks.h>
#include <ksmedia.h>
#include <simkm/iouser.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace midiclient {

using Clock = std::chrono::steady_clock;

// The device interface paths of the present MIDI filters.
std::vector<std::u16string> FindMidiFilters();

// Bytes received on a capture pin, as one event of a read.
struct MidiEvent {
    LONGLONG streamTime;        // 100 ns since the pin started running
    Clock::time_point arrival;  // when the client got the read back
    std::vector<UCHAR> bytes;
};

class MidiOutput;
class MidiInput;

class MidiFilter {
public:
    ~MidiFilter();
    MidiFilter(const MidiFilter&) = delete;
    MidiFilter& operator=(const MidiFilter&) = delete;

    static NTSTATUS Open(const std::u16string& path, std::unique_ptr<MidiFilter>* filter);

    unsigned OutputCables() const { return static_cast<unsigned>(renderPins_.size()); }
    unsigned InputCables() const { return static_cast<unsigned>(capturePins_.size()); }
    ULONG OutputPin(unsigned cable) const { return renderPins_.at(cable); }
    ULONG InputPin(unsigned cable) const { return capturePins_.at(cable); }

    // A pin of the cable, running.
    NTSTATUS OpenOutput(unsigned cable, std::unique_ptr<MidiOutput>* output);
    NTSTATUS OpenInput(unsigned cable, std::unique_ptr<MidiInput>* input);

    // A pin property of the filter: its value bytes or the failure.
    NTSTATUS PinProperty(ULONG pinId, ULONG property, std::vector<UCHAR>* value);
    // Creates a pin as KS does; the file is not run.
    NTSTATUS CreatePin(ULONG pinId, const KSDATAFORMAT& format, std::shared_ptr<simkm::io::UserFile>* pin);

private:
    explicit MidiFilter(std::shared_ptr<simkm::io::UserFile> file) : file_(std::move(file)) {}
    NTSTATUS ReadPins();
    NTSTATUS OpenRunningPin(const std::vector<ULONG>& pins, unsigned cable, std::shared_ptr<simkm::io::UserFile>* pin);

    std::shared_ptr<simkm::io::UserFile> file_;
    std::vector<ULONG> renderPins_;
    std::vector<ULONG> capturePins_;
};

// Sends an IOCTL and waits for its answer. Information receives the bytes
// the driver reported.
NTSTATUS DeviceIoControl(const std::shared_ptr<simkm::io::UserFile>& file, ULONG code, const void* input,
                         ULONG inputLength, void* output, ULONG outputLength, ULONG_PTR* information = nullptr);
NTSTATUS SetPinState(const std::shared_ptr<simkm::io::UserFile>& pin, KSSTATE state);
NTSTATUS GetPinState(const std::shared_ptr<simkm::io::UserFile>& pin, KSSTATE* state);
// The MIDI stream format a client connects with.
KSDATAFORMAT MidiStreamFormat();

class MidiOutput {
public:
    explicit MidiOutput(std::shared_ptr<simkm::io::UserFile> pin) : pin_(std::move(pin)) {}
    ~MidiOutput();
    MidiOutput(const MidiOutput&) = delete;
    MidiOutput& operator=(const MidiOutput&) = delete;

    // One event of bytes, deltaMs after the one before, written and waited
    // for (the write completes once the port gave every byte to the stream).
    NTSTATUS Send(const std::vector<UCHAR>& bytes, ULONG deltaMs = 0);
    // Events in one write: each (delta, bytes).
    NTSTATUS SendEvents(const std::vector<std::pair<ULONG, std::vector<UCHAR>>>& events);
    NTSTATUS SetState(KSSTATE state) { return SetPinState(pin_, state); }
    void Close();

private:
    std::shared_ptr<simkm::io::UserFile> pin_;
};

class MidiInput {
public:
    // Keeps reads reads of bufferBytes each queued on the running pin.
    MidiInput(std::shared_ptr<simkm::io::UserFile> pin, unsigned reads = 4, ULONG bufferBytes = 4096);
    ~MidiInput();
    MidiInput(const MidiInput&) = delete;
    MidiInput& operator=(const MidiInput&) = delete;

    // Starts the reads; the pin runs by then.
    void Start();
    // The next event, or false after the time-out.
    bool Receive(MidiEvent* event, std::chrono::milliseconds timeout);
    // Bytes received until count arrived or the time-out passed.
    std::vector<UCHAR> ReceiveBytes(size_t count, std::chrono::milliseconds timeout);
    // The status of the first read that failed, or STATUS_SUCCESS.
    NTSTATUS Failure();
    NTSTATUS SetState(KSSTATE state) { return SetPinState(pin_, state); }
    // Closes the pin (its reads end cancelled) and waits for them.
    void Close();

private:
    struct Read {
        KSSTREAM_HEADER header;
        std::vector<UCHAR> data;
    };
    void Submit(size_t index);
    void Completed(size_t index, NTSTATUS status);

    std::shared_ptr<simkm::io::UserFile> pin_;
    std::vector<std::unique_ptr<Read>> reads_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<MidiEvent> events_;
    unsigned outstanding_ = 0;
    bool closing_ = false;
    NTSTATUS failure_ = STATUS_SUCCESS;
};

// Puts MIDI bytes back together into messages: channel messages (running
// status expanded), system common, system exclusive up to its 0xF7, and
// real-time bytes, which come out at once wherever they stand. Stray data
// bytes and undefined status bytes are dropped, as the driver drops them.
class MidiMessageAssembler {
public:
    // The messages the bytes complete.
    std::vector<std::vector<UCHAR>> Add(const UCHAR* bytes, size_t count);
    std::vector<std::vector<UCHAR>> Add(const std::vector<UCHAR>& bytes) { return Add(bytes.data(), bytes.size()); }

private:
    void Byte(UCHAR byte, std::vector<std::vector<UCHAR>>* out);
    UCHAR status_ = 0;
    std::vector<UCHAR> message_;
    size_t expected_ = 0;
};

// "90 3C 7F" for the bytes.
std::string HexBytes(const std::vector<UCHAR>& bytes);
// A text of hex bytes back into bytes; false on anything else.
bool ParseHexBytes(const std::string& text, std::vector<UCHAR>* bytes);

}  // namespace midiclient
