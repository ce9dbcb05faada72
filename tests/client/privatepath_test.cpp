// The private path from real user-mode processes through the host: "\asio"
// file objects on a unit's interface, the control codes with every buffer
// length, and streaming through the unit's loopback: what a client writes
// comes back in its reads, alone, beside another client and across the end
// of a process, a power-down and a removal.
#include <windows.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "asiocontrol.h"
#include "unithost.h"

namespace {

constexpr DWORD kLong = 60000;
// Frames of margin beyond the buffer: what a request crossing the host takes.
constexpr unsigned kHostMargin = 2048;

// Win32 errors of the private path's statuses, as the host maps them.
constexpr DWORD kInvalidParameter = ERROR_INVALID_PARAMETER;
constexpr DWORD kUnsuccessful = 31;  // ERROR_GEN_FAILURE
constexpr DWORD kNotSupported = ERROR_NOT_SUPPORTED;
constexpr DWORD kDeletePending = 5;  // ERROR_ACCESS_DENIED
constexpr DWORD kCancelled = 995;    // ERROR_OPERATION_ABORTED
constexpr DWORD kInvalidDeviceRequest = ERROR_INVALID_FUNCTION;

std::u16string Widen(const std::string& s) { return std::u16string(s.begin(), s.end()); }
std::string Narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

// Scenario arguments: fields separated by '|'.
std::vector<std::string> Fields(const std::string& arg) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t bar = arg.find('|', start);
        out.push_back(arg.substr(start, bar - start));
        if (bar == std::string::npos) return out;
        start = bar + 1;
    }
}

HANDLE OpenPath(const std::u16string& path, DWORD flags = FILE_FLAG_OVERLAPPED) {
    return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                       OPEN_EXISTING, flags, NULL);
}

// A control code's answer: 0 for success, else the Win32 error; bytes returned in *bytes.
DWORD Control(HANDLE h, DWORD code, const void* in, DWORD inLength, void* out, DWORD outLength,
              DWORD* bytes = nullptr) {
    OVERLAPPED ov = {};
    ov.hEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
    DWORD n = 0;
    BOOL ok = DeviceIoControl(h, code, const_cast<void*>(in), inLength, out, outLength, &n, &ov);
    DWORD error = ok ? 0 : GetLastError();
    if (!ok && error == ERROR_IO_PENDING) {
        ok = GetOverlappedResult(h, &ov, &n, TRUE);
        error = ok ? 0 : GetLastError();
    }
    CloseHandle(ov.hEvent);
    if (bytes) *bytes = n;
    return error;
}

DWORD ControlValue(HANDLE h, DWORD code, ULONG value) { return Control(h, code, &value, sizeof value, nullptr, 0); }

// One overlapped request kept in flight.
struct Pending {
    OVERLAPPED ov = {};
    std::vector<UCHAR> buffer;
    bool issued = false;  // the last Read was accepted
    Pending() { ov.hEvent = CreateEventW(NULL, TRUE, FALSE, NULL); }
    ~Pending() { CloseHandle(ov.hEvent); }
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;

    // 0 when issued (pending or done), else the error.
    DWORD Read(HANDLE h, DWORD bytes) {
        buffer.assign(bytes, 0);
        ResetEvent(ov.hEvent);
        issued = ReadFile(h, buffer.data(), bytes, NULL, &ov) || GetLastError() == ERROR_IO_PENDING;
        return issued ? 0 : GetLastError();
    }
    DWORD Counter(HANDLE h, ULONG* counter) {
        ResetEvent(ov.hEvent);
        if (DeviceIoControl(h, IOCTL_ASIO_MAP_NOTIFY_COUNTER, NULL, 0, counter, sizeof *counter, NULL, &ov)) return 0;
        return GetLastError() == ERROR_IO_PENDING ? 0 : GetLastError();
    }
    // 0 when completed successfully, else the error (WAIT_TIMEOUT when it did not end).
    DWORD Wait(HANDLE h, DWORD* bytes = nullptr, DWORD timeout = kLong) {
        if (WaitForSingleObject(ov.hEvent, timeout) != WAIT_OBJECT_0) return WAIT_TIMEOUT;
        DWORD n = 0;
        DWORD error = GetOverlappedResult(h, &ov, &n, FALSE) ? 0 : GetLastError();
        if (bytes) *bytes = n;
        return error;
    }
    bool Done() const { return WaitForSingleObject(ov.hEvent, 0) == WAIT_OBJECT_0; }
};

DWORD WriteAll(HANDLE h, const void* data, DWORD bytes, DWORD* written = nullptr) {
    OVERLAPPED ov = {};
    ov.hEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
    DWORD n = 0;
    BOOL ok = WriteFile(h, data, bytes, NULL, &ov);
    DWORD error = ok ? 0 : GetLastError();
    if (!ok && error == ERROR_IO_PENDING) error = GetOverlappedResult(h, &ov, &n, TRUE) ? 0 : GetLastError();
    if (ok || error == 0) GetOverlappedResult(h, &ov, &n, FALSE);
    CloseHandle(ov.hEvent);
    if (written) *written = n;
    return error;
}

// The client's test signal: frame f, slot s; never 0 and distinct per source.
int32_t Signal(uint64_t frame, unsigned slot, unsigned source) {
    uint32_t v = static_cast<uint32_t>((frame * 131 + slot * 7 + 1) * 2654435761u);
    v = (v & 0x0FFFFF00u) | 0x100u;  // small enough that two sources never saturate
    return static_cast<int32_t>(v) * static_cast<int32_t>(source);
}

// What one streaming client saw.
struct StreamResult {
    uint64_t verified = 0;
    long delay = -1;  // frames from the end of the first read to the first frame of its signal
    unsigned long margin = 0;
    uint64_t mismatches = 0;
    int error = 0;  // a failed request: its step number
};

// Streams as the ASIO driver does: reads of one half-buffer, two in flight;
// each completed read is handed to Consume and answered by one write that
// Produce fills (none without Produce). Answers the failed step, or 0.
struct PeriodLoop {
    HANDLE h = INVALID_HANDLE_VALUE;
    ULONG bufferFrames = 256;
    DWORD half = 0;
    unsigned periods = 0;
    long margin = -1;  // set after the start in place of the driver's, when not negative
    std::function<void(const UCHAR*)> consume;
    std::function<void(UCHAR*)> produce;
    std::function<void(unsigned)> afterPeriod;
    HANDLE until = NULL;  // when set, the loop runs until it is signalled, then `periods` more
};

int RunPeriods(const PeriodLoop& loop) {
    if (ControlValue(loop.h, IOCTL_ASIO_SET_BUFFER_SIZE, loop.bufferFrames) != 0) return 2;
    if (Control(loop.h, IOCTL_ASIO_START, nullptr, 0, nullptr, 0) != 0) return 3;
    int error = 0;
    if (loop.margin >= 0 && ControlValue(loop.h, IOCTL_ASIO_SET_MARGIN, static_cast<ULONG>(loop.margin)) != 0)
        error = 9;
    Pending reads[2];
    for (auto& read : reads)
        if (read.Read(loop.h, loop.half) != 0) error = 4;
    std::vector<UCHAR> out(loop.half);
    unsigned end = loop.until == NULL ? loop.periods : UINT_MAX;
    for (unsigned period = 0; period < end && !error; period++) {
        if (end == UINT_MAX && WaitForSingleObject(loop.until, 0) == WAIT_OBJECT_0) end = period + loop.periods;
        Pending& read = reads[period % 2];
        DWORD n = 0;
        if (read.Wait(loop.h, &n) != 0 || n != loop.half) {
            error = 5;
            break;
        }
        loop.consume(read.buffer.data());
        if (read.Read(loop.h, loop.half) != 0) error = 6;
        if (loop.produce) {
            loop.produce(out.data());
            DWORD done = 0;
            if (WriteAll(loop.h, out.data(), loop.half, &done) != 0 || done != loop.half) error = 7;
        }
        if (loop.afterPeriod) loop.afterPeriod(period);
    }
    if (Control(loop.h, IOCTL_ASIO_STOP, nullptr, 0, nullptr, 0) != 0 && !error) error = 8;
    for (auto& read : reads) read.Wait(loop.h, nullptr, kLong);  // cancelled by the stop
    return error;
}

// The client's signal is checked frame by frame: the capture data are
// searched for its first frame.
struct StreamSpec {
    std::u16string path;
    ULONG bufferFrames = 256;
    unsigned periods = 200;
    unsigned source = 1;           // the signal's factor: 1 alone, 0 for silence
    unsigned expectedSources = 1;  // sum of the factors of every client writing
    long margin = -1;
};

ULONG SlotsOf(HANDLE h) {
    ULONG speed = 0, rate = 0;
    Control(h, IOCTL_GET_USB_SPEED, nullptr, 0, &speed, sizeof speed);
    ULONG rateBuffer[2] = {};
    Control(h, IOCTL_GET_SAMPLE_RATE, nullptr, 0, rateBuffer, sizeof rateBuffer);
    rate = rateBuffer[0];
    return speed == 2 && rate >= 176400 ? 16 : 32;
}

StreamResult Stream(const StreamSpec& spec) {
    StreamResult result;
    HANDLE h = OpenPath(spec.path);
    if (h == INVALID_HANDLE_VALUE) return {0, -1, 0, 1};
    const ULONG slots = SlotsOf(h);
    std::vector<int32_t> captured;
    uint64_t written = 0;
    PeriodLoop loop;
    loop.h = h;
    loop.bufferFrames = spec.bufferFrames;
    loop.half = spec.bufferFrames * slots * 4;
    loop.periods = spec.periods;
    loop.margin = spec.margin;
    loop.consume = [&](const UCHAR* data) {
        const auto* samples = reinterpret_cast<const int32_t*>(data);
        captured.insert(captured.end(), samples, samples + loop.half / 4);
    };
    loop.produce = [&](UCHAR* data) {
        auto* out = reinterpret_cast<int32_t*>(data);
        for (ULONG f = 0; f < spec.bufferFrames; f++)
            for (ULONG s = 0; s < slots; s++) out[f * slots + s] = Signal(written + f, s, spec.source);
        written += spec.bufferFrames;
    };
    loop.afterPeriod = [&](unsigned period) {
        if (period == 0) {
            ULONG margin = 0;
            Control(h, IOCTL_ASIO_GET_MARGIN, nullptr, 0, &margin, sizeof margin);
            result.margin = margin;
        }
    };
    result.error = RunPeriods(loop);
    CloseHandle(h);
    if (spec.source == 0) return result;

    // The first frame whose slots all carry signal frame 0 of every source.
    const uint64_t frames = captured.size() / slots;
    auto expected = [&](uint64_t frame, unsigned slot) {
        int64_t sum = 0;
        for (unsigned k = 1; k <= spec.expectedSources; k++) sum += Signal(frame, slot, k);
        return static_cast<int32_t>(sum);
    };
    uint64_t start = frames;
    for (uint64_t f = 0; f < frames && start == frames; f++) {
        bool all = true;
        for (ULONG s = 0; s < slots && all; s++) all = captured[f * slots + s] == expected(0, s);
        if (all) start = f;
    }
    if (start == frames) {
        uint64_t nonzero = 0;
        for (int32_t v : captured) nonzero += v != 0;
        std::printf("signal not found in %llu frames, %llu nonzero samples\n", (unsigned long long)frames,
                    (unsigned long long)nonzero);
        return result;
    }
    result.delay = static_cast<long>(start) - static_cast<long>(spec.bufferFrames);
    for (uint64_t f = start; f < frames && f - start < written; f++) {
        bool same = true;
        for (ULONG s = 0; s < slots; s++) same = same && captured[f * slots + s] == expected(f - start, s);
        if (same) {
            result.verified++;
        } else {
            result.mismatches++;
        }
    }
    return result;
}

int Report(const StreamResult& r) {
    std::printf("verified %llu, mismatches %llu, delay %ld, margin %lu, error %d\n",
                static_cast<unsigned long long>(r.verified), static_cast<unsigned long long>(r.mismatches), r.delay,
                r.margin, r.error);
    if (r.error) return 10 + r.error;
    if (r.verified == 0) return 2;
    if (r.mismatches != 0) return 3;
    // The margin and a pipeline of at most a few transfers.
    return r.delay >= static_cast<long>(r.margin) && r.delay < static_cast<long>(r.margin) + 4096 ? 0 : 4;
}

// path|buffer frames|periods|source|sources[|margin]
QTR5_CHILD_SCENARIO(StreamClient) {
    std::vector<std::string> f = Fields(arg);
    StreamSpec spec;
    spec.path = Widen(f[0]);
    spec.bufferFrames = std::stoul(f[1]);
    spec.periods = std::stoul(f[2]);
    spec.source = std::stoul(f[3]);
    spec.expectedSources = std::stoul(f[4]);
    if (f.size() > 5) spec.margin = std::stol(f[5]);
    return Report(Stream(spec));
}

std::string Arg(const std::u16string& path, ULONG buffer, unsigned periods, unsigned source = 1, unsigned sources = 1) {
    return Narrow(path) + "|" + std::to_string(buffer) + "|" + std::to_string(periods) + "|" + std::to_string(source) +
           "|" + std::to_string(sources);
}

class PrivatePathTest : public ::testing::Test {
protected:
    void Plug(qtr5test::UnitOptions options = {}) {
        unit_ = std::make_unique<qtr5test::UnitHost>(options);
        ASSERT_TRUE(unit_->Started());
        path_ = unit_->AsioPath();
        ASSERT_FALSE(path_.empty());
    }
    // At the unit's default speed and rate, with margins for clients whose
    // requests cross the host.
    void PlugForHostClients() {
        qtr5test::UnitOptions options;
        options.marginAddend = kHostMargin;
        Plug(options);
    }
    void TearDown() override { unit_.reset(); }
    // Uses of the streams reach a count (nothing signals it: polled).
    bool WaitUses(long uses) {
        return qtr5test::Eventually([&] { return unit_->StreamUses() == uses; });
    }
    // Both streaming threads parked by a power-down.
    bool WaitParked() {
        return qtr5test::Eventually([&] { return unit_->StreamsParked(); });
    }
    // A client started after a power-down streams sample-exact at its margin,
    // the unit checking that no byte changes after it took it.
    void StreamAfterRestart() {
        unit_->CheckPlayback(true);
        qtr5test::Child restarted("StreamClient", Arg(path_, 256, 300));
        EXPECT_EQ(restarted.Wait(), 0);
    }

    std::unique_ptr<qtr5test::UnitHost> unit_;
    std::u16string path_;
};

// What a client writes comes back in its reads, sample for sample, at one
// delay, and never changes bytes the unit has taken; for each bus speed,
// rates at both ends of the table, and the smallest and largest buffers.
// A client with no margin writes where the bus takes the ring: its playback
// moves on past the bus and still comes back whole.
TEST_F(PrivatePathTest, LoopbackComesBackSampleExact) {
    struct Case {
        bool superSpeed;
        unsigned rate;
        ULONG buffer;
        unsigned periods;
        long margin;  // -1: the driver's
    };
    const Case cases[] = {
        {true, 48000, 24, 1200, -1},  {true, 48000, 4096, 12, -1},  {true, 192000, 256, 200, -1},
        {false, 44100, 24, 1200, -1}, {false, 96000, 4096, 12, -1}, {false, 192000, 256, 200, -1},
        {true, 48000, 256, 400, 0},   {false, 96000, 256, 400, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.superSpeed ? "SuperSpeed " : "HighSpeed ") + std::to_string(c.rate) + " Hz, " +
                     std::to_string(c.buffer) + " frames, margin " + std::to_string(c.margin));
        qtr5test::UnitOptions options;
        options.superSpeed = c.superSpeed;
        options.rate = c.rate;
        options.marginAddend = kHostMargin;
        Plug(options);
        unit_->CheckPlayback(true);
        qtr5test::Child client("StreamClient", Arg(path_, c.buffer, c.periods) + "|" + std::to_string(c.margin));
        EXPECT_EQ(client.Wait(), 0);
        EXPECT_EQ(unit_->StreamUses(), 0);
        EXPECT_EQ(unit_->ChangedInTransit(), 0u);
        unit_.reset();
    }
}

// Every control code with every input and output length from 0 to its size
// + 8, on a client file and on the WaveRT filter's file: the client answers
// as the table says, the filter's file goes to the port driver, for which the
// codes are no requests of its own; nothing crashes, writes past an output
// or reads past a buffer. Then reads and writes that the client's state
// refuses, and an "\asio" open on the MIDI function.
QTR5_CHILD_SCENARIO(BadInput) {
    std::vector<std::string> f = Fields(arg);
    HANDLE asio = OpenPath(Widen(f[0]));
    HANDLE wave = OpenPath(Widen(f[1]));
    if (asio == INVALID_HANDLE_VALUE) return 20;
    if (wave == INVALID_HANDLE_VALUE) {
        std::printf("the filter did not open: %lu\n", (unsigned long)GetLastError());
        return 21;
    }
    struct Code {
        DWORD code;
        DWORD in;     // input bytes it needs
        DWORD out;    // output bytes it needs
        ULONG value;  // input value given
    };
    const Code codes[] = {
        {IOCTL_ASIO_SET_BUFFER_SIZE, 4, 0, 256},
        {IOCTL_SET_SAMPLE_RATE, 4, 0, 48000},
        {IOCTL_ASIO_SET_CLOCK_SOURCE, 4, 0, 40},
        {IOCTL_GET_USB_SPEED, 0, 4, 0},
        {IOCTL_GET_SAMPLE_RATE, 0, 4, 0},
        {IOCTL_SET_PUBLIC_SAMPLE_RATE, 4, 0, 48000},
        {IOCTL_GET_SERIAL_NUMBER, 0, 2, 0},
        {IOCTL_ASIO_GET_XRUN_COUNT, 0, 4, 0},
        {IOCTL_ASIO_SET_MARGIN, 4, 0, 100},
        {IOCTL_ASIO_GET_MARGIN, 0, 4, 0},
        {IOCTL_ASIO_START, 0, 0, 0},
        {IOCTL_ASIO_STOP, 0, 0, 0},
        {0x222028, 0, 0, 0},
    };
    int wrong = 0;
    for (const Code& c : codes) {
        const DWORD size = c.in > c.out ? c.in : c.out;
        for (DWORD in = 0; in <= size + 8; in++) {
            for (DWORD out = 0; out <= size + 8; out++) {
                std::vector<UCHAR> input(in + 1, 0), output(out + 1, 0xEE);
                if (in >= 4) std::memcpy(input.data(), &c.value, 4);
                DWORD bytes = 0;
                const DWORD answer =
                    Control(asio, c.code, in ? input.data() : nullptr, in, out ? output.data() : nullptr, out, &bytes);
                DWORD expected = (in >= c.in && out >= c.out) ? 0 : kInvalidParameter;
                if (c.code == 0x222028) expected = kNotSupported;
                // A start succeeds on this idle unit; nothing else needs the state.
                if (answer != expected || bytes > out || output[out] != 0xEE) {
                    std::printf("code %08lX in %lu out %lu: %lu, %lu bytes\n", (unsigned long)c.code, (unsigned long)in,
                                (unsigned long)out, (unsigned long)answer, (unsigned long)bytes);
                    wrong++;
                }
                std::fill(output.begin(), output.end(), 0xEE);
                bytes = 0;
                const DWORD filterAnswer =
                    Control(wave, c.code, in ? input.data() : nullptr, in, out ? output.data() : nullptr, out, &bytes);
                if (filterAnswer != kInvalidDeviceRequest || bytes != 0 ||
                    std::count(output.begin(), output.end(), 0xEE) != static_cast<long>(output.size())) {
                    std::printf("filter: code %08lX in %lu out %lu: %lu, %lu bytes\n", (unsigned long)c.code,
                                (unsigned long)in, (unsigned long)out, (unsigned long)filterAnswer,
                                (unsigned long)bytes);
                    wrong++;
                }
            }
        }
    }
    // The counter request with no or a short buffer; on the filter's file at
    // every length.
    ULONG counter[3] = {};
    for (DWORD out = 0; out < 4; out++)
        if (Control(asio, IOCTL_ASIO_MAP_NOTIFY_COUNTER, nullptr, 0, out ? counter : nullptr, out) != kInvalidParameter)
            wrong++;
    for (DWORD out = 0; out <= sizeof counter; out++)
        if (Control(wave, IOCTL_ASIO_MAP_NOTIFY_COUNTER, nullptr, 0, out ? counter : nullptr, out) !=
            kInvalidDeviceRequest)
            wrong++;
    // Reads and writes of a stopped client, of every small length.
    UCHAR data[16] = {};
    for (DWORD length = 0; length <= 9; length++) {
        // Refused at once or at the request's end, as an overlapped read may be.
        Pending read;
        DWORD error = read.Read(asio, length);
        if (error == 0) error = read.Wait(asio);
        if (error != kUnsuccessful) wrong++;
        if (WriteAll(asio, data, length) != kUnsuccessful) wrong++;
    }
    // A second start takes no further uses: one stop gives back all of them
    // (the parent counts). A write before any read has placed the client is
    // refused: there is no capture time to place it from.
    if (Control(asio, IOCTL_ASIO_START, nullptr, 0, nullptr, 0) != 0) wrong++;
    if (Control(asio, IOCTL_ASIO_START, nullptr, 0, nullptr, 0) != 0) wrong++;
    if (WriteAll(asio, data, 10) != kUnsuccessful) wrong++;
    HANDLE other = OpenPath(Widen(f[0]));
    if (Control(other, IOCTL_ASIO_STOP, nullptr, 0, nullptr, 0) != 0) wrong++;  // never started: releases nothing
    CloseHandle(other);
    if (Control(asio, IOCTL_ASIO_STOP, nullptr, 0, nullptr, 0) != 0) wrong++;
    // Nothing of the client path on the MIDI function.
    if (OpenPath(Widen(f[2])) != INVALID_HANDLE_VALUE) wrong++;
    CloseHandle(wave);
    CloseHandle(asio);
    // A closed handle.
    if (Control(asio, IOCTL_ASIO_START, nullptr, 0, nullptr, 0) == 0) wrong++;
    std::printf("%d wrong answers\n", wrong);
    return wrong == 0 ? 0 : 1;
}

TEST_F(PrivatePathTest, BadInputGetsItsStatusFromARealProcess) {
    Plug();
    qtr5test::Child client("BadInput",
                           Narrow(path_) + "|" + Narrow(unit_->WavePath()) + "|" + Narrow(unit_->MidiAsioPath()));
    EXPECT_EQ(client.Wait(), 0);
    EXPECT_EQ(unit_->StreamUses(), 0);
}

// A client killed mid-stream: its cleanup gives back its uses, and the other
// client streams on without a missing frame.
TEST_F(PrivatePathTest, KilledClientLeavesTheOtherStreaming) {
    PlugForHostClients();
    qtr5test::Child survivor("StreamClient", Arg(path_, 256, 600));
    qtr5test::Child victim("StreamClient", Arg(path_, 256, 100000, 0, 0));  // writes silence
    ASSERT_TRUE(WaitUses(4));
    victim.Kill();
    EXPECT_EQ(victim.Wait(), 128 + SIGKILL);
    EXPECT_TRUE(WaitUses(2));
    EXPECT_EQ(survivor.Wait(), 0);
    EXPECT_TRUE(WaitUses(0));
}

// --- Constant patterns: frames carrying one value per slot in turn, written
// in the direction's sample width (left-justified values), so that what
// several sources sum to is known frame by frame.

using Pattern = std::vector<int32_t>;

// Comma-separated hexadecimal values.
Pattern ParsePattern(const std::string& text) {
    Pattern out;
    size_t start = 0;
    while (start < text.size()) {
        size_t comma = text.find(',', start);
        out.push_back(static_cast<int32_t>(std::stoul(text.substr(start, comma - start), nullptr, 16)));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

std::string PatternText(const Pattern& pattern) {
    std::string out;
    char value[16];
    for (int32_t v : pattern) {
        std::snprintf(value, sizeof value, "%s%X", out.empty() ? "" : ",", static_cast<unsigned>(v));
        out += value;
    }
    return out;
}

// What sources playing these patterns at once sum to, saturated.
Pattern Mix(const std::vector<Pattern>& sources) {
    Pattern out(sources[0].size());
    for (size_t s = 0; s < out.size(); s++) {
        int64_t sum = 0;
        for (const Pattern& source : sources) sum += source[s];
        out[s] = static_cast<int32_t>(std::clamp<int64_t>(sum, INT32_MIN, INT32_MAX));
    }
    return out;
}

void PutSample(int32_t value, unsigned bytes, UCHAR* out) {
    for (unsigned b = 0; b < bytes; b++)
        out[b] = static_cast<UCHAR>(static_cast<uint32_t>(value) >> (8 * (4 - bytes + b)));
}

int32_t GetSample(const UCHAR* in, unsigned bytes) {
    uint32_t value = 0;
    for (unsigned b = 0; b < bytes; b++) value |= uint32_t{in[b]} << (8 * (4 - bytes + b));
    return static_cast<int32_t>(value);
}

// Values whose low bytes are 0 fit every width; the first two slots saturate
// when two sources add them, the third carries out of its sample when the
// second and third sources add there.
const Pattern kFirst = {0x60000000, static_cast<int32_t>(0xA0000000), 0x01230000, -0x00450000};
const Pattern kSecond = {0x60000000, static_cast<int32_t>(0xA0000000), -0x00670000, 0x02000000};
const Pattern kThird = {0x10000000, -0x10000000, -0x00110000, 0x00340000};

// path|buffer frames|periods|sample bytes|pattern written|patterns expected (';')|frames needed of each (',')
// [|event: it streams until the event is set, then the periods]
// Every captured frame must be silent or carry one of the expected patterns.
QTR5_CHILD_SCENARIO(PatternClient) {
    std::vector<std::string> f = Fields(arg);
    HANDLE h = OpenPath(Widen(f[0]));
    if (h == INVALID_HANDLE_VALUE) return 20;
    HANDLE until = f.size() > 7 ? OpenEventW(SYNCHRONIZE, FALSE, Widen(f[7]).c_str()) : NULL;
    if (f.size() > 7 && until == NULL) return 21;
    const unsigned bytes = std::stoul(f[3]);
    const Pattern written = ParsePattern(f[4]);
    std::vector<Pattern> expected;
    std::vector<uint64_t> needed;
    for (size_t start = 0; start <= f[5].size();) {
        size_t semicolon = f[5].find(';', start);
        expected.push_back(ParsePattern(f[5].substr(start, semicolon - start)));
        if (semicolon == std::string::npos) break;
        start = semicolon + 1;
    }
    for (int32_t count : ParsePattern(f[6])) needed.push_back(static_cast<uint32_t>(count));
    const ULONG slots = SlotsOf(h);
    const unsigned frameBytes = slots * bytes;
    std::vector<uint64_t> seen(expected.size(), 0);
    uint64_t silent = 0, other = 0;
    PeriodLoop loop;
    loop.h = h;
    loop.bufferFrames = std::stoul(f[1]);
    loop.half = loop.bufferFrames * frameBytes;
    loop.periods = std::stoul(f[2]);
    loop.until = until;
    loop.consume = [&](const UCHAR* data) {
        for (ULONG frame = 0; frame < loop.bufferFrames; frame++) {
            const UCHAR* at = data + frame * frameBytes;
            bool zero = true;
            for (unsigned b = 0; b < frameBytes; b++) zero = zero && at[b] == 0;
            size_t which = 0;
            for (; which < expected.size(); which++) {
                bool same = true;
                for (ULONG s = 0; s < slots && same; s++) {
                    const int32_t want = expected[which][s % expected[which].size()] &
                                         static_cast<int32_t>(0xFFFFFFFFu << (8 * (4 - bytes)));
                    same = GetSample(at + s * bytes, bytes) == want;
                }
                if (same) break;
            }
            if (zero) {
                silent++;
            } else if (which < expected.size()) {
                seen[which]++;
            } else if (other++ == 0) {
                std::printf("first other frame: %08X %08X %08X %08X\n", (unsigned)GetSample(at, bytes),
                            (unsigned)GetSample(at + bytes, bytes), (unsigned)GetSample(at + 2 * bytes, bytes),
                            (unsigned)GetSample(at + 3 * bytes, bytes));
            }
        }
    };
    loop.produce = [&](UCHAR* data) {
        for (ULONG frame = 0; frame < loop.bufferFrames; frame++)
            for (ULONG s = 0; s < slots; s++)
                PutSample(written[s % written.size()], bytes, data + frame * frameBytes + s * bytes);
    };
    const int error = RunPeriods(loop);
    CloseHandle(h);
    if (until != NULL) CloseHandle(until);
    std::printf("silent %llu, other %llu, error %d; of each pattern:", (unsigned long long)silent,
                (unsigned long long)other, error);
    for (uint64_t count : seen) std::printf(" %llu", (unsigned long long)count);
    std::printf("\n");
    if (error) return 10 + error;
    if (other != 0) return 3;
    for (size_t i = 0; i < seen.size(); i++)
        if (i < needed.size() && seen[i] < needed[i]) return 4;
    return 0;
}

std::string PatternArg(const std::u16string& path, ULONG buffer, unsigned periods, unsigned bytes,
                       const Pattern& written, const std::vector<Pattern>& expected,
                       const std::vector<uint64_t>& needed, const std::u16string& until = {}) {
    std::string out = Narrow(path) + "|" + std::to_string(buffer) + "|" + std::to_string(periods) + "|" +
                      std::to_string(bytes) + "|" + PatternText(written) + "|";
    for (size_t i = 0; i < expected.size(); i++) out += (i ? ";" : "") + PatternText(expected[i]);
    out += "|";
    for (size_t i = 0; i < needed.size(); i++) out += (i ? "," : "") + PatternText({static_cast<int32_t>(needed[i])});
    if (!until.empty()) out += "|" + Narrow(until);
    return out;
}

// The first of two clients streams until the second has ended.
constexpr char16_t kSecondEnded[] = u"qtr5-second-client-ended";

// Two clients at once: each one's capture carries its own playback, then
// both summed, saturated at the extremes; never anything else.
TEST_F(PrivatePathTest, TwoClientsSumTheirPlaybackWithSaturation) {
    PlugForHostClients();
    const Pattern both = Mix({kFirst, kSecond});
    ASSERT_EQ(both[0], INT32_MAX);
    ASSERT_EQ(both[1], INT32_MIN);
    HANDLE secondEnded = CreateEventW(NULL, TRUE, FALSE, kSecondEnded);
    qtr5test::Child first("PatternClient",
                          PatternArg(path_, 256, 20, 4, kFirst, {kFirst, both}, {256, 256 * 100}, kSecondEnded));
    ASSERT_TRUE(WaitUses(2));
    qtr5test::Child second("PatternClient", PatternArg(path_, 256, 300, 4, kSecond, {kFirst, both}, {0, 256 * 100}));
    EXPECT_EQ(second.Wait(), 0);
    SetEvent(secondEnded);
    EXPECT_EQ(first.Wait(), 0);
    CloseHandle(secondEnded);
    EXPECT_TRUE(WaitUses(0));
}

// Windows audio plays while two clients stream through the same unit, in the
// device format Windows audio chose: the clients' frames are of that width,
// their playback is added into the ring sample by sample in that width, one
// onto the other, and mixed with Windows audio's; every side captures the sum.
TEST_F(PrivatePathTest, ClientsBesideWindowsAudioInItsFormat) {
    for (unsigned bits : {32u, 24u, 16u}) {
        SCOPED_TRACE(std::to_string(bits) + " bits");
        qtr5test::UnitOptions options;
        options.marginAddend = kHostMargin;
        Plug(options);
        const Pattern all = Mix({kFirst, kSecond, kThird});
        const std::vector<Pattern> expected = {kFirst, Mix({kFirst, kSecond}), all, Mix({kFirst, kThird})};
        ASSERT_TRUE(unit_->PlayWaveRt(bits, kFirst));
        unit_->ExpectMixed(all);
        HANDLE secondEnded = CreateEventW(NULL, TRUE, FALSE, kSecondEnded);
        qtr5test::Child first("PatternClient",
                              PatternArg(path_, 256, 20, bits / 8, kSecond, expected, {0, 0, 256}, kSecondEnded));
        ASSERT_TRUE(WaitUses(3));
        qtr5test::Child second("PatternClient",
                               PatternArg(path_, 256, 300, bits / 8, kThird, expected, {0, 0, 256 * 100}));
        EXPECT_EQ(second.Wait(), 0);
        SetEvent(secondEnded);
        EXPECT_EQ(first.Wait(), 0);
        CloseHandle(secondEnded);
        const qtr5test::UnitHost::WaveRtCounts counts = unit_->StopWaveRt();
        std::printf("Windows audio captured %llu silent, %llu alone, %llu of all three, %llu other frames\n",
                    (unsigned long long)counts.silent, (unsigned long long)counts.alone,
                    (unsigned long long)counts.mixed, (unsigned long long)counts.other);
        // The stand-in tallies 32-bit samples only.
        if (bits == 32) {
            EXPECT_GE(counts.mixed, 256u * 100);
        }
        EXPECT_TRUE(WaitUses(0));
        unit_.reset();
    }
}

// Streams until a read fails (a power-down or a removal), then checks what a
// client in that state gets: the counter request completed, further reads and
// writes refused. path|buffer frames|stop status expected (0 or a Win32 error)
QTR5_CHILD_SCENARIO(UntilFailure) {
    std::vector<std::string> f = Fields(arg);
    HANDLE h = OpenPath(Widen(f[0]));
    if (h == INVALID_HANDLE_VALUE) return 20;
    const ULONG buffer = std::stoul(f[1]);
    const DWORD stopExpected = std::stoul(f[2]);
    const DWORD half = buffer * SlotsOf(h) * 4;
    if (ControlValue(h, IOCTL_ASIO_SET_BUFFER_SIZE, buffer) != 0) return 21;
    if (Control(h, IOCTL_ASIO_START, nullptr, 0, nullptr, 0) != 0) return 22;
    ULONG counter = 0;
    Pending counterRequest;
    if (counterRequest.Counter(h, &counter) != 0) return 23;
    // The failure may come before the first reads are issued: they are then
    // refused at once, which is the same failure.
    Pending reads[2];
    DWORD failure = 0;
    for (auto& read : reads)
        if (failure == 0 && read.Read(h, half) != 0) failure = kUnsuccessful;
    std::vector<UCHAR> silence(half, 0);
    for (unsigned period = 0; failure == 0; period++) {
        Pending& read = reads[period % 2];
        failure = read.Wait(h);
        if (failure == 0 && (read.Read(h, half) != 0 || WriteAll(h, silence.data(), half) != 0))
            failure = kUnsuccessful;
    }
    int wrong = 0;
    if (failure != kCancelled && failure != kUnsuccessful) {
        std::printf("the read failed with %lu\n", (unsigned long)failure);
        wrong++;
    }
    if (counterRequest.Wait(h) != 0) {
        std::printf("the counter request did not complete with success\n");
        wrong++;
    }
    for (auto& read : reads)
        if (read.issued) read.Wait(h);
    Pending late;
    if (late.Read(h, half) == 0 && late.Wait(h) != kUnsuccessful) wrong++;
    if (WriteAll(h, silence.data(), half) != kUnsuccessful) wrong++;
    const DWORD stopped = Control(h, IOCTL_ASIO_STOP, nullptr, 0, nullptr, 0);
    if (stopped != stopExpected) {
        std::printf("stop answered %lu\n", (unsigned long)stopped);
        wrong++;
    }
    CloseHandle(h);
    std::printf("%d wrong answers after the failure\n", wrong);
    return wrong == 0 ? 0 : 1;
}

// Started, it tells the parent and waits for the power-down; a counter
// request it makes then completes at once, and its reads and writes are
// refused. path
QTR5_CHILD_SCENARIO(CounterAfterPowerDown) {
    HANDLE h = OpenPath(Widen(arg));
    HANDLE started = OpenEventW(EVENT_MODIFY_STATE, FALSE, u"qtr5-client-started");
    HANDLE poweredDown = OpenEventW(SYNCHRONIZE, FALSE, u"qtr5-powered-down");
    if (h == INVALID_HANDLE_VALUE || started == NULL || poweredDown == NULL) return 20;
    // The buffer size of the client beside it: clients started at once share one.
    if (ControlValue(h, IOCTL_ASIO_SET_BUFFER_SIZE, 256) != 0) return 21;
    if (Control(h, IOCTL_ASIO_START, nullptr, 0, nullptr, 0) != 0) return 22;
    SetEvent(started);
    if (WaitForSingleObject(poweredDown, kLong) != WAIT_OBJECT_0) return 23;
    ULONG counter = 0;
    Pending counterRequest;
    int wrong = 0;
    if (counterRequest.Counter(h, &counter) != 0 || counterRequest.Wait(h) != 0) {
        std::printf("the counter request of a suspended client did not complete with success\n");
        wrong++;
    }
    Pending read;
    UCHAR data[8] = {};
    if (read.Read(h, sizeof data) == 0 && read.Wait(h) != kUnsuccessful) wrong++;
    if (WriteAll(h, data, sizeof data) != kUnsuccessful) wrong++;
    if (Control(h, IOCTL_ASIO_STOP, nullptr, 0, nullptr, 0) != 0) wrong++;
    CloseHandle(h);
    return wrong;
}

std::string FailureArg(const std::u16string& path, DWORD stopExpected) {
    return Narrow(path) + "|256|" + std::to_string(stopExpected);
}

// D3 while a client streams: its reads fail, its counter request completes,
// and so does the counter request of a client that makes it only after the
// power-down; back in D0 a client streams sample-exact again.
TEST_F(PrivatePathTest, PowerDownMidStreamThenRestart) {
    PlugForHostClients();
    HANDLE started = CreateEventW(NULL, TRUE, FALSE, u"qtr5-client-started");
    HANDLE poweredDown = CreateEventW(NULL, TRUE, FALSE, u"qtr5-powered-down");
    qtr5test::Child client("UntilFailure", FailureArg(path_, 0));
    qtr5test::Child late("CounterAfterPowerDown", Narrow(path_));
    ASSERT_EQ(WaitForSingleObject(started, kLong), WAIT_OBJECT_0);
    ASSERT_TRUE(WaitUses(4));
    ASSERT_TRUE(unit_->SetAudioPower(false));
    SetEvent(poweredDown);
    EXPECT_EQ(client.Wait(), 0);
    EXPECT_EQ(late.Wait(), 0);
    CloseHandle(started);
    CloseHandle(poweredDown);
    EXPECT_TRUE(WaitUses(0));
    ASSERT_TRUE(unit_->SetAudioPower(true));
    StreamAfterRestart();
    EXPECT_TRUE(WaitUses(0));
    EXPECT_EQ(unit_->ChangedInTransit(), 0u);
}

// A client holds the streams through D3 and back, so their threads stay
// parked with the chains ended; a client started then sends them on from
// further round the render ring than the capture count has come. Its
// playback is placed from the bus's new start, as after any start: nothing
// lands where the bus already is (a late write, moved on and counted as an
// xrun), and no byte changes under the bus.
TEST_F(PrivatePathTest, ClientStartedAfterAParkedPowerDownIsPlacedFromTheBus) {
    PlugForHostClients();
    HANDLE holder = OpenPath(path_);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    ASSERT_EQ(ControlValue(holder, IOCTL_ASIO_SET_BUFFER_SIZE, 256), 0u);
    ASSERT_EQ(Control(holder, IOCTL_ASIO_START, nullptr, 0, nullptr, 0), 0u);
    ASSERT_TRUE(unit_->SetAudioPower(false));
    EXPECT_TRUE(WaitParked());
    ASSERT_TRUE(unit_->SetAudioPower(true));
    ULONG xruns = 0;
    ASSERT_EQ(Control(holder, IOCTL_ASIO_GET_XRUN_COUNT, nullptr, 0, &xruns, sizeof xruns), 0u);  // cleared
    StreamAfterRestart();
    ASSERT_EQ(Control(holder, IOCTL_ASIO_GET_XRUN_COUNT, nullptr, 0, &xruns, sizeof xruns), 0u);
    EXPECT_EQ(xruns, 0u);
    EXPECT_EQ(Control(holder, IOCTL_ASIO_STOP, nullptr, 0, nullptr, 0), 0u);
    CloseHandle(holder);
    EXPECT_TRUE(WaitUses(0));
    EXPECT_EQ(unit_->ChangedInTransit(), 0u);
}

// Surprise removal with two clients streaming: every use they hold goes with
// the removal, so no streaming thread outlives the device; their reads fail
// and their stops answer that the device is going. A handle of this process
// keeps the function's stack until the checks are done.
TEST_F(PrivatePathTest, SurpriseRemovalMidStreamReleasesEveryClient) {
    PlugForHostClients();
    HANDLE holder = OpenPath(path_);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    qtr5test::Child first("UntilFailure", FailureArg(path_, kDeletePending));
    qtr5test::Child second("UntilFailure", FailureArg(path_, kDeletePending));
    ASSERT_TRUE(WaitUses(4));
    unit_->SurpriseRemove();
    EXPECT_EQ(unit_->StreamUses(), 0);
    EXPECT_FALSE(unit_->StreamThreadRuns());
    EXPECT_EQ(first.Wait(), 0);
    EXPECT_EQ(second.Wait(), 0);
    CloseHandle(holder);
    unit_->Unplug();
}

// Maps the notify counter (in memory shared with the host, as the ASIO driver
// keeps it) and streams: while the request pends, the counter grows by one
// per capture transfer, as the frames read show.
// path|buffer frames|periods|frames per transfer
QTR5_CHILD_SCENARIO(CounterClient) {
    std::vector<std::string> f = Fields(arg);
    HANDLE h = OpenPath(Widen(f[0]));
    if (h == INVALID_HANDLE_VALUE) return 20;
    const unsigned framesPerTransfer = std::stoul(f[3]);
    auto* shared = static_cast<ULONG*>(VirtualAlloc(NULL, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    if (shared == nullptr) return 21;
    volatile ULONG& counter = *shared;
    Pending counterRequest;
    if (counterRequest.Counter(h, shared) != 0) return 21;
    uint64_t frames = 0;
    ULONG firstCount = 0, lastCount = 0;
    uint64_t firstFrames = 0, lastFrames = 0;
    bool pending = true;
    PeriodLoop loop;
    loop.h = h;
    loop.bufferFrames = std::stoul(f[1]);
    loop.half = loop.bufferFrames * SlotsOf(h) * 4;
    loop.periods = std::stoul(f[2]);
    loop.consume = [&](const UCHAR*) { frames += loop.bufferFrames; };
    loop.afterPeriod = [&](unsigned period) {
        pending = pending && !counterRequest.Done();
        if (period == 20) {
            firstCount = counter;
            firstFrames = frames;
        }
        lastCount = counter;
        lastFrames = frames;
    };
    const int error = RunPeriods(loop);
    const DWORD completed = counterRequest.Wait(h);
    CloseHandle(h);
    VirtualFree(shared, 0, MEM_RELEASE);
    const int64_t counted = static_cast<int64_t>(lastCount - firstCount) * framesPerTransfer;
    const int64_t read = static_cast<int64_t>(lastFrames - firstFrames);
    std::printf("counter %lu to %lu over %lld frames read (%lld frames counted), still pending %d, completed %lu\n",
                (unsigned long)firstCount, (unsigned long)lastCount, (long long)read, (long long)counted, pending,
                (unsigned long)completed);
    if (error) return 10 + error;
    if (!pending || completed != 0) return 2;
    // The frames read lag the transfers counted by at most a read and a few transfers.
    const int64_t slack = loop.bufferFrames + 8 * static_cast<int64_t>(framesPerTransfer);
    return counted > 0 && counted - read <= slack && read - counted <= slack ? 0 : 3;
}

// path|rate: a public rate change while another client is started is refused
// and leaves the rate.
QTR5_CHILD_SCENARIO(PublicRateRefused) {
    std::vector<std::string> f = Fields(arg);
    HANDLE h = OpenPath(Widen(f[0]));
    if (h == INVALID_HANDLE_VALUE) return 20;
    ULONG before = 0, after = 0;
    Control(h, IOCTL_GET_SAMPLE_RATE, nullptr, 0, &before, sizeof before);
    const DWORD answer = ControlValue(h, IOCTL_SET_PUBLIC_SAMPLE_RATE, std::stoul(f[1]));
    Control(h, IOCTL_GET_SAMPLE_RATE, nullptr, 0, &after, sizeof after);
    CloseHandle(h);
    std::printf("public rate change answered %lu; %lu Hz before, %lu after\n", (unsigned long)answer,
                (unsigned long)before, (unsigned long)after);
    return answer == kUnsuccessful && before == after ? 0 : 1;
}

// Beside a streaming client: another client's notify counter counts every
// capture transfer while its request pends, and a public rate change is
// refused.
TEST_F(PrivatePathTest, BesideAStartedClientCounterCountsAndRateStays) {
    PlugForHostClients();
    qtr5test::Child streaming("StreamClient", Arg(path_, 256, 900));
    ASSERT_TRUE(WaitUses(2));
    const unsigned framesPerTransfer = unit_->FramesPerTransfer();
    ASSERT_NE(framesPerTransfer, 0u);
    qtr5test::Child counting("CounterClient", Narrow(path_) + "|256|300|" + std::to_string(framesPerTransfer));
    qtr5test::Child rate("PublicRateRefused", Narrow(path_) + "|96000");
    EXPECT_EQ(rate.Wait(), 0);
    EXPECT_EQ(counting.Wait(), 0);
    EXPECT_EQ(streaming.Wait(), 0);
    EXPECT_TRUE(WaitUses(0));
}

}  // namespace
