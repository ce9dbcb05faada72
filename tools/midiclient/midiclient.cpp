/*
 * Finds a MIDI filter, maps its streaming pins to cable numbers and moves MIDI bytes through them.
 * Opening a filter reads the pin properties once, and the two resulting pin lists decide which pin
 * a cable number creates; a pin is set running before an output or input object owns it. Output
 * packs events into one blocking stream write. Input keeps several reads in flight, whose
 * completions unpack events into a queue under one lock, which receivers drain. The message
 * assembler and the hex functions work on plain bytes and need no filter.
 */
#include "midiclient.h"

#include "ksclient.h"

#include <simkm/pnp.h>

#include <cstdio>
#include <cstring>

namespace midiclient {

namespace {

constexpr ACCESS_MASK kReadWrite = GENERIC_READ | GENERIC_WRITE;
constexpr ULONG kShareAll = 3;

// Rounds up to a multiple of 4, because an event's bytes are padded so that the next KSMUSICFORMAT
// starts on a ULONG boundary: 3 becomes 4, 4 stays 4, 5 becomes 8.
ULONG Padded(ULONG n) { return (n + 3) & ~3u; }

KSPROPERTY PropertyOf(const GUID& set, ULONG id, ULONG flags) {
    KSPROPERTY property = {};
    property.Set = set;
    property.Id = id;
    property.Flags = flags;
    return property;
}

}  // namespace

std::vector<std::u16string> FindMidiFilters() {
    std::vector<std::u16string> paths;
    for (const auto& i : simkm::pnp::Interfaces(&KSCATEGORY_AUDIO, true))
        if (i.reference == u"Midi") paths.push_back(i.userPath);
    return paths;
}

NTSTATUS DeviceIoControl(const std::shared_ptr<simkm::io::UserFile>& file, ULONG code, const void* input,
                         ULONG inputLength, void* output, ULONG outputLength, ULONG_PTR* information) {
    return ksclient::Control(file, code, input, inputLength, output, outputLength, information);
}

// The property request travels as the input buffer and the value as the output buffer, for a set
// as well as for a get; that is the KS convention.
NTSTATUS SetPinState(const std::shared_ptr<simkm::io::UserFile>& pin, KSSTATE state) {
    KSPROPERTY property = PropertyOf(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET);
    return DeviceIoControl(pin, IOCTL_KS_PROPERTY, &property, sizeof(property), &state, sizeof(state));
}

NTSTATUS GetPinState(const std::shared_ptr<simkm::io::UserFile>& pin, KSSTATE* state) {
    KSPROPERTY property = PropertyOf(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_GET);
    return DeviceIoControl(pin, IOCTL_KS_PROPERTY, &property, sizeof(property), state, sizeof(*state));
}

KSDATAFORMAT MidiStreamFormat() {
    KSDATAFORMAT format = {};
    format.FormatSize = sizeof(KSDATAFORMAT);
    format.MajorFormat = KSDATAFORMAT_TYPE_MUSIC;
    format.SubFormat = KSDATAFORMAT_SUBTYPE_MIDI;
    format.Specifier = KSDATAFORMAT_SPECIFIER_NONE;
    return format;
}

// --- The filter ---

MidiFilter::~MidiFilter() {
    if (file_) simkm::io::CloseUserFile(file_);
}

NTSTATUS MidiFilter::Open(const std::u16string& path, std::unique_ptr<MidiFilter>* filter) {
    std::shared_ptr<simkm::io::UserFile> file;
    NTSTATUS status = simkm::io::OpenInterfacePath(path, kReadWrite, kShareAll, &file);
    if (!NT_SUCCESS(status)) return status;
    // From here the object owns the file, so a failed ReadPins closes it through the destructor
    // and leaves *filter untouched.
    std::unique_ptr<MidiFilter> opened(new MidiFilter(std::move(file)));
    status = opened->ReadPins();
    if (NT_SUCCESS(status)) *filter = std::move(opened);
    return status;
}

// Asks twice: an empty buffer first, which must answer STATUS_BUFFER_OVERFLOW with the size
// needed, then a buffer of that size. Success on the empty buffer means there is no value to
// return, so it is turned into STATUS_UNSUCCESSFUL.
NTSTATUS MidiFilter::PinProperty(ULONG pinId, ULONG property, std::vector<UCHAR>* value) {
    KSP_PIN request = {};
    request.Property = PropertyOf(KSPROPSETID_Pin, property, KSPROPERTY_TYPE_GET);
    request.PinId = pinId;
    ULONG_PTR needed = 0;
    NTSTATUS status = DeviceIoControl(file_, IOCTL_KS_PROPERTY, &request, sizeof(request), nullptr, 0, &needed);
    if (status != STATUS_BUFFER_OVERFLOW) return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    value->assign(needed, 0);
    ULONG_PTR got = 0;
    status = DeviceIoControl(file_, IOCTL_KS_PROPERTY, &request, sizeof(request), value->data(),
                             static_cast<ULONG>(value->size()), &got);
    if (NT_SUCCESS(status)) value->resize(got);
    return status;
}

// The streaming (sink) pins with a MIDI range, numbered per data flow in pin order.
NTSTATUS MidiFilter::ReadPins() {
    std::vector<UCHAR> value;
    // The pin count belongs to the filter as a whole, so the pin ID 0 passed here selects nothing.
    NTSTATUS status = PinProperty(0, KSPROPERTY_PIN_CTYPES, &value);
    if (!NT_SUCCESS(status) || value.size() < sizeof(ULONG)) return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    ULONG count;
    memcpy(&count, value.data(), sizeof(count));
    for (ULONG pin = 0; pin < count; ++pin) {
        KSPIN_COMMUNICATION communication;
        KSPIN_DATAFLOW flow;
        if (!NT_SUCCESS(status = PinProperty(pin, KSPROPERTY_PIN_COMMUNICATION, &value))) return status;
        memcpy(&communication, value.data(), sizeof(communication));
        if (!NT_SUCCESS(status = PinProperty(pin, KSPROPERTY_PIN_DATAFLOW, &value))) return status;
        memcpy(&flow, value.data(), sizeof(flow));
        if (!NT_SUCCESS(status = PinProperty(pin, KSPROPERTY_PIN_DATARANGES, &value))) return status;
        bool midi = false;
        KSMULTIPLE_ITEM ranges;
        memcpy(&ranges, value.data(), sizeof(ranges));
        // The ranges follow the KSMULTIPLE_ITEM header, each starting on an 8-byte boundary: a
        // FormatSize of 70 moves on by 72. A range is copied out only when a whole KSDATARANGE
        // still fits.
        for (size_t at = sizeof(ranges); at + sizeof(KSDATARANGE) <= value.size();) {
            KSDATARANGE range;
            memcpy(&range, value.data() + at, sizeof(range));
            midi = midi || IsEqualGUID(range.SubFormat, KSDATAFORMAT_SUBTYPE_MIDI);
            at += (range.FormatSize + 7) & ~7u;
            // A size of zero would not advance the offset, so the walk ends there.
            if (range.FormatSize == 0) break;
        }
        // A pin's place in its list is its cable number: if pins 0 and 3 qualify with data flowing
        // in and pin 1 does not, cable 1 is pin 3. The flow is seen from the filter, so "in" means
        // render.
        if (communication != KSPIN_COMMUNICATION_SINK || !midi) continue;
        (flow == KSPIN_DATAFLOW_IN ? renderPins_ : capturePins_).push_back(pin);
    }
    return STATUS_SUCCESS;
}

NTSTATUS MidiFilter::CreatePin(ULONG pinId, const KSDATAFORMAT& format, std::shared_ptr<simkm::io::UserFile>* pin) {
    // Takes at most one KSDATAFORMAT, since that is all the reference covers, even when FormatSize
    // announces a longer format.
    const std::u16string name = ksclient::PinCreateName(pinId, KSINTERFACE_STANDARD_STREAMING, &format,
                                                        std::min<ULONG>(format.FormatSize, sizeof(format)));
    return simkm::io::OpenRelative(file_, name, kReadWrite, kShareAll, pin);
}

// The pin of the cable among pins, created and running.
NTSTATUS MidiFilter::OpenRunningPin(const std::vector<ULONG>& pins, unsigned cable,
                                    std::shared_ptr<simkm::io::UserFile>* pin) {
    if (cable >= pins.size()) return STATUS_INVALID_PARAMETER;
    NTSTATUS status = CreatePin(pins[cable], MidiStreamFormat(), pin);
    if (!NT_SUCCESS(status)) return status;
    status = SetPinState(*pin, KSSTATE_RUN);
    // Callers wrap only a running pin in an owning object, so a pin that refuses to run has to be
    // closed here.
    if (!NT_SUCCESS(status)) simkm::io::CloseUserFile(*pin);
    return status;
}

NTSTATUS MidiFilter::OpenOutput(unsigned cable, std::unique_ptr<MidiOutput>* output) {
    std::shared_ptr<simkm::io::UserFile> pin;
    NTSTATUS status = OpenRunningPin(renderPins_, cable, &pin);
    if (NT_SUCCESS(status)) *output = std::make_unique<MidiOutput>(pin);
    return status;
}

NTSTATUS MidiFilter::OpenInput(unsigned cable, std::unique_ptr<MidiInput>* input) {
    std::shared_ptr<simkm::io::UserFile> pin;
    NTSTATUS status = OpenRunningPin(capturePins_, cable, &pin);
    if (!NT_SUCCESS(status)) return status;
    *input = std::make_unique<MidiInput>(pin);
    (*input)->Start();
    return status;
}

// --- Output ---

MidiOutput::~MidiOutput() { Close(); }

// Resetting the pointer makes a second call, such as the destructor's after an explicit Close, do
// nothing.
void MidiOutput::Close() {
    if (!pin_) return;
    simkm::io::CloseUserFile(pin_);
    pin_.reset();
}

NTSTATUS MidiOutput::Send(const std::vector<UCHAR>& bytes, ULONG deltaMs) { return SendEvents({{deltaMs, bytes}}); }

// Lays the events end to end, each an 8-byte KSMUSICFORMAT followed by its padded bytes. A 3-byte
// note and a 2-byte program change take 12 bytes each, 24 in all, while ByteCount keeps the true 3
// and 2.
NTSTATUS MidiOutput::SendEvents(const std::vector<std::pair<ULONG, std::vector<UCHAR>>>& events) {
    std::vector<UCHAR> data;
    for (const auto& [delta, bytes] : events) {
        KSMUSICFORMAT event = {delta, static_cast<ULONG>(bytes.size())};
        const size_t at = data.size();
        data.resize(at + sizeof(event) + Padded(event.ByteCount), 0);
        memcpy(data.data() + at, &event, sizeof(event));
        if (!bytes.empty()) memcpy(data.data() + at + sizeof(event), bytes.data(), bytes.size());
    }
    KSSTREAM_HEADER header = {};
    header.Size = sizeof(header);
    header.FrameExtent = static_cast<ULONG>(data.size());
    header.DataUsed = header.FrameExtent;
    // Taken only after the loop, because growing the vector can move its storage. The buffer is
    // local, which works because the request below is waited for.
    header.Data = data.data();
    return DeviceIoControl(pin_, IOCTL_KS_WRITE_STREAM, &header, sizeof(header), nullptr, 0);
}

// --- Input ---

MidiInput::MidiInput(std::shared_ptr<simkm::io::UserFile> pin, unsigned reads, ULONG bufferBytes)
    : pin_(std::move(pin)) {
    // Each read is allocated on its own and its buffer is never resized later, so the addresses
    // handed to the driver stay fixed.
    for (unsigned i = 0; i < reads; ++i) {
        auto read = std::make_unique<Read>();
        read->data.resize(bufferBytes);
        reads_.push_back(std::move(read));
    }
}

MidiInput::~MidiInput() { Close(); }

void MidiInput::Start() {
    for (size_t i = 0; i < reads_.size(); ++i) Submit(i);
}

void MidiInput::Submit(size_t index) {
    Read& read = *reads_[index];
    // The previous completion left its time and length in the header, so it is rebuilt for every
    // round.
    read.header = {};
    read.header.Size = sizeof(KSSTREAM_HEADER);
    read.header.FrameExtent = static_cast<ULONG>(read.data.size());
    read.header.Data = read.data.data();
    {
        std::lock_guard<std::mutex> g(lock_);
        if (closing_) return;
        // Counted before the send, so that the completion's decrement always has its match. The
        // lock is released before sending, because Completed takes it too.
        outstanding_++;
    }
    simkm::io::Send(pin_, IRP_MJ_DEVICE_CONTROL, IOCTL_KS_READ_STREAM, {}, {&read.header, sizeof(read.header)}, 0, 0,
                    [this, index](NTSTATUS status, ULONG_PTR) { Completed(index, status); });
}

// Events of a completed read, timed from its presentation time; then the read goes again.
void MidiInput::Completed(size_t index, NTSTATUS status) {
    Read& read = *reads_[index];
    // Taken before the lock, so waiting for a receiver does not delay it; all events of one read
    // share this arrival.
    const Clock::time_point arrival = Clock::now();
    bool again;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (NT_SUCCESS(status)) {
            LONGLONG time = read.header.PresentationTime.Time;
            const ULONG used = std::min<ULONG>(read.header.DataUsed, static_cast<ULONG>(read.data.size()));
            // Mirrors the packing in SendEvents: 24 used bytes holding two 3-byte events are read
            // at offsets 0 and 12. The loop condition also keeps the subtraction for count from
            // going below zero.
            for (ULONG at = 0; at + sizeof(KSMUSICFORMAT) <= used;) {
                KSMUSICFORMAT event;
                memcpy(&event, read.data.data() + at, sizeof(event));
                const ULONG count = std::min<ULONG>(event.ByteCount, used - at - sizeof(event));
                // Deltas are milliseconds and add up within the read: a start of 50000 with deltas
                // 2 and 3 gives 70000 and 100000.
                time += LONGLONG{event.TimeDeltaMs} * 10000;
                const UCHAR* bytes = read.data.data() + at + sizeof(event);
                events_.push_back({time, arrival, std::vector<UCHAR>(bytes, bytes + count)});
                at += sizeof(event) + Padded(count);
            }
        } else if (failure_ == STATUS_SUCCESS && !closing_) {
            // Only the first failure is kept, and cancellations caused by Close are not counted as
            // one.
            failure_ = status;
        }
        outstanding_--;
        // A failed read is retired rather than sent again; the other reads carry on.
        again = NT_SUCCESS(status) && !closing_;
        changed_.notify_all();
    }
    // Runs outside the lock, since Submit takes it itself.
    if (again) Submit(index);
}

// On a time-out *event is left as it was. Events already queued can still be received after a read
// has failed or the pin has been closed.
bool MidiInput::Receive(MidiEvent* event, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> g(lock_);
    if (!changed_.wait_for(g, timeout, [&] { return !events_.empty(); })) return false;
    *event = std::move(events_.front());
    events_.pop_front();
    return true;
}

// Whole events are appended, so the result can be longer than count; asking for 4 bytes from two
// 3-byte events returns 6. The time-out covers the entire call, not each event.
std::vector<UCHAR> MidiInput::ReceiveBytes(size_t count, std::chrono::milliseconds timeout) {
    std::vector<UCHAR> bytes;
    const Clock::time_point deadline = Clock::now() + timeout;
    MidiEvent event;
    while (bytes.size() < count) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || !Receive(&event, left)) break;
        bytes.insert(bytes.end(), event.bytes.begin(), event.bytes.end());
    }
    return bytes;
}

NTSTATUS MidiInput::Failure() {
    std::lock_guard<std::mutex> g(lock_);
    return failure_;
}

void MidiInput::Close() {
    if (!pin_) return;
    {
        std::lock_guard<std::mutex> g(lock_);
        // Set before the file is closed, so that reads ending through the close are neither sent
        // again nor recorded as failures.
        closing_ = true;
    }
    simkm::io::CloseUserFile(pin_);
    // The lock is not held during the close, because completions need it to lower outstanding_.
    std::unique_lock<std::mutex> g(lock_);
    changed_.wait(g, [&] { return outstanding_ == 0; });
    pin_.reset();
}

// --- Messages ---

std::vector<std::vector<UCHAR>> MidiMessageAssembler::Add(const UCHAR* bytes, size_t count) {
    std::vector<std::vector<UCHAR>> out;
    for (size_t i = 0; i < count; ++i) Byte(bytes[i], &out);
    return out;
}

// Between calls status_ holds the running status or an open 0xF0, and message_ the bytes gathered
// so far. A message may therefore be split anywhere across calls to Add.
void MidiMessageAssembler::Byte(UCHAR byte, std::vector<std::vector<UCHAR>>* out) {
    // Leaves the state alone, so 90 3C F8 7F yields F8 first and then 90 3C 7F.
    if (byte >= 0xF8) {
        out->push_back({byte});
        return;
    }
    if (status_ == 0xF0) {
        if (byte < 0x80) {
            message_.push_back(byte);
            return;
        }
        // F0 01 90 yields F0 01 F7, after which the 90 goes on below to start a message of its
        // own.
        message_.push_back(0xF7);  // any status byte ends it
        out->push_back(message_);
        message_.clear();
        status_ = 0;
        if (byte == 0xF7) return;
    }
    if (byte >= 0x80) {
        // A new status byte discards an unfinished message: 90 3C 80 drops the 90 3C.
        message_.clear();
        status_ = 0;
        if (byte == 0xF4 || byte == 0xF5 || byte == 0xF7) return;
        if (byte == 0xF6) {
            out->push_back({byte});
            return;
        }
        status_ = byte;
        message_ = {byte};
        // The length includes the status byte: 2 for C0 to DF, F1 and F3, otherwise 3. System
        // exclusive has no fixed length and is ended by the branch above.
        expected_ = byte == 0xF0 ? 0 : (byte >= 0xC0 && byte < 0xE0) || byte == 0xF1 || byte == 0xF3 ? 2 : 3;
        return;
    }
    if (message_.empty()) {
        if (status_ < 0x80 || status_ >= 0xF0) return;  // no running status: dropped
        // Running status: after 90 3C 7F, the data bytes 40 00 yield 90 40 00.
        message_ = {status_};
    }
    message_.push_back(byte);
    if (message_.size() < expected_) return;
    out->push_back(message_);
    message_.clear();
    if (status_ >= 0xF0) status_ = 0;  // system common sets no running status
}

std::string HexBytes(const std::vector<UCHAR>& bytes) {
    std::string text;
    char part[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(part, sizeof(part), "%02X", bytes[i]);
        if (i) text += ' ';
        text += part;
    }
    return text;
}

// Digits must come in pairs, with separators only between pairs: "903C 7F" is accepted, "9 0" and
// a trailing "7" are not. Empty text succeeds with no bytes, and after a failure the vector may
// hold the pairs read so far.
bool ParseHexBytes(const std::string& text, std::vector<UCHAR>* bytes) {
    bytes->clear();
    int digits = 0;
    unsigned value = 0;
    for (char c : text) {
        int nibble = c >= '0' && c <= '9'   ? c - '0'
                     : c >= 'a' && c <= 'f' ? c - 'a' + 10
                     : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                            : -1;
        if (nibble >= 0) {
            value = value << 4 | static_cast<unsigned>(nibble);
            if (++digits == 2) {
                bytes->push_back(static_cast<UCHAR>(value));
                digits = 0;
                value = 0;
            }
        } else if (c == ' ' || c == ',' || c == '\t') {
            if (digits != 0) return false;
        } else {
            return false;
        }
    }
    return digits == 0;
}

}  // namespace midiclient
