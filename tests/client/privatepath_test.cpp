// The private path from real user-mode processes through the host: "\asio"
// file objects on a unit's interface, the control codes with every buffer
// length, and streaming through the unit's loopback: what a client writes
// comes back in its reads, alone, beside another client and across the end
// of a process, a power-down and a removal.
#include <windows.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
    return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING,
                       flags, NULL);
}

// A control code's answer: 0 for success, else the Win32 error; bytes returned in *bytes.
DWORD Control(HANDLE h, DWORD code, const void* in, DWORD inLength, void* out, DWORD outLength, DWORD* bytes = nullptr) {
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
    Pending() { ov.hEvent = CreateEventW(NULL, TRUE, FALSE, NULL); }
    ~Pending() { CloseHandle(ov.hEvent); }
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;

    // 0 when issued (pending or done), else the error.
    DWORD Read(HANDLE h, DWORD bytes) {
        buffer.assign(bytes, 0);
        ResetEvent(ov.hEvent);
        if (ReadFile(h, buffer.data(), bytes, NULL, &ov)) return 0;
        return GetLastError() == ERROR_IO_PENDING ? 0 : GetLastError();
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
// each completed read is answered by one write of the signal. The capture
// data are then searched for the signal and checked frame by frame.
struct StreamSpec {
    std::u16string path;
    ULONG bufferFrames = 256;
    unsigned periods = 200;
    unsigned source = 1;          // the signal's factor: 1 alone, 1 and 2 for two clients
    unsigned expectedSources = 1;  // sum of the factors of every client writing
    bool write = true;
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
    const DWORD half = spec.bufferFrames * slots * 4;
    if (ControlValue(h, IOCTL_ASIO_SET_BUFFER_SIZE, spec.bufferFrames) != 0) result.error = 2;
    if (!result.error && Control(h, IOCTL_ASIO_START, nullptr, 0, nullptr, 0) != 0) result.error = 3;
    ULONG margin = 0;
    Control(h, IOCTL_ASIO_GET_MARGIN, nullptr, 0, &margin, sizeof margin);
    result.margin = margin;
    std::vector<int32_t> captured;
    Pending reads[2];
    for (int i = 0; i < 2 && !result.error; i++)
        if (reads[i].Read(h, half) != 0) result.error = 4;
    std::vector<int32_t> out(spec.bufferFrames * slots);
    uint64_t written = 0;
    for (unsigned period = 0; period < spec.periods && !result.error; period++) {
        Pending& read = reads[period % 2];
        DWORD n = 0;
        if (read.Wait(h, &n) != 0 || n != half) {
            result.error = 5;
            break;
        }
        const auto* samples = reinterpret_cast<const int32_t*>(read.buffer.data());
        captured.insert(captured.end(), samples, samples + half / 4);
        if (read.Read(h, half) != 0) result.error = 6;
        if (!spec.write) continue;
        for (ULONG f = 0; f < spec.bufferFrames; f++)
            for (ULONG s = 0; s < slots; s++) out[f * slots + s] = Signal(written + f, s, spec.source);
        DWORD done = 0;
        if (WriteAll(h, out.data(), half, &done) != 0 || done != half) result.error = 7;
        written += spec.bufferFrames;
    }
    if (Control(h, IOCTL_ASIO_STOP, nullptr, 0, nullptr, 0) != 0 && !result.error) result.error = 8;
    for (auto& read : reads) read.Wait(h, nullptr, kLong);  // cancelled by the stop
    CloseHandle(h);
    if (!spec.write) return result;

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
        std::printf("signal not found in %llu frames, %llu nonzero samples\n", (unsigned long long)frames, (unsigned long long)nonzero);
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
    std::printf("verified %llu, mismatches %llu, delay %ld, margin %lu, error %d\n", static_cast<unsigned long long>(r.verified),
                static_cast<unsigned long long>(r.mismatches), r.delay, r.margin, r.error);
    if (r.error) return 10 + r.error;
    if (r.verified == 0) return 2;
    if (r.mismatches != 0) return 3;
    // The margin and a pipeline of at most a few transfers.
    return r.delay >= static_cast<long>(r.margin) && r.delay < static_cast<long>(r.margin) + 4096 ? 0 : 4;
}

// path|buffer frames|periods|source|sources
QTR5_CHILD_SCENARIO(StreamClient) {
    std::vector<std::string> f = Fields(arg);
    StreamSpec spec;
    spec.path = Widen(f[0]);
    spec.bufferFrames = std::stoul(f[1]);
    spec.periods = std::stoul(f[2]);
    spec.source = std::stoul(f[3]);
    spec.expectedSources = std::stoul(f[4]);
    return Report(Stream(spec));
}

std::string Arg(const std::u16string& path, ULONG buffer, unsigned periods, unsigned source = 1, unsigned sources = 1) {
    return Narrow(path) + "|" + std::to_string(buffer) + "|" + std::to_string(periods) + "|" + std::to_string(source) + "|" +
           std::to_string(sources);
}

class PrivatePathTest : public ::testing::Test {
protected:
    void Plug(qtr5test::UnitOptions options = {}) {
        unit_ = std::make_unique<qtr5test::UnitHost>(options);
        ASSERT_TRUE(unit_->Started());
        path_ = unit_->AsioPath();
        ASSERT_FALSE(path_.empty());
    }
    void TearDown() override { unit_.reset(); }
    // Uses of the streams reach a count (nothing signals it: polled).
    bool WaitUses(long uses) {
        for (int i = 0; i < 6000; i++) {
            if (unit_->StreamUses() == uses) return true;
            Sleep(10);
        }
        return false;
    }

    std::unique_ptr<qtr5test::UnitHost> unit_;
    std::u16string path_;
};

// What a client writes comes back in its reads, sample for sample, at one
// delay; for each bus speed, rates at both ends of the table, and the
// smallest and largest buffers.
TEST_F(PrivatePathTest, LoopbackComesBackSampleExact) {
    struct Case {
        bool superSpeed;
        unsigned rate;
        ULONG buffer;
        unsigned periods;
    };
    const Case cases[] = {
        {true, 48000, 24, 1200}, {true, 48000, 4096, 12}, {true, 192000, 256, 200},
        {false, 44100, 24, 1200}, {false, 96000, 4096, 12}, {false, 192000, 256, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.superSpeed ? "SuperSpeed " : "HighSpeed ") + std::to_string(c.rate) + " Hz, " +
                     std::to_string(c.buffer) + " frames");
        qtr5test::UnitOptions options;
        options.superSpeed = c.superSpeed;
        options.rate = c.rate;
        options.marginAddend = kHostMargin;
        Plug(options);
        qtr5test::Child client("StreamClient", Arg(path_, c.buffer, c.periods));
        EXPECT_EQ(client.Wait(), 0);
        EXPECT_EQ(unit_->StreamUses(), 0);
        unit_.reset();
    }
}

// Every control code with every input and output length from 0 to its size
// + 8, on a client file and on the WaveRT filter's file: the client answers
// as the table says, the filter refuses, nothing crashes or reads past a
// buffer. Then reads and writes that the client's state refuses, and an
// "\asio" open on the MIDI function.
QTR5_CHILD_SCENARIO(BadInput) {
    std::vector<std::string> f = Fields(arg);
    HANDLE asio = OpenPath(Widen(f[0]));
    HANDLE wave = OpenPath(Widen(f[1]));
    if (asio == INVALID_HANDLE_VALUE) return 20;
    if (wave == INVALID_HANDLE_VALUE) std::printf("the filter did not open: %lu\n", (unsigned long)GetLastError());
    struct Code {
        DWORD code;
        DWORD in;   // input bytes it needs
        DWORD out;  // output bytes it needs
        ULONG value;  // input value given
    };
    const Code codes[] = {
        {IOCTL_ASIO_SET_BUFFER_SIZE, 4, 0, 256}, {IOCTL_SET_SAMPLE_RATE, 4, 0, 48000},
        {IOCTL_ASIO_SET_CLOCK_SOURCE, 4, 0, 40},  {IOCTL_GET_USB_SPEED, 0, 4, 0},
        {IOCTL_GET_SAMPLE_RATE, 0, 4, 0},          {IOCTL_SET_PUBLIC_SAMPLE_RATE, 4, 0, 48000},
        {IOCTL_GET_SERIAL_NUMBER, 0, 2, 0},        {IOCTL_ASIO_GET_XRUN_COUNT, 0, 4, 0},
        {IOCTL_ASIO_SET_MARGIN, 4, 0, 100},        {IOCTL_ASIO_GET_MARGIN, 0, 4, 0},
        {IOCTL_ASIO_START, 0, 0, 0},               {IOCTL_ASIO_STOP, 0, 0, 0},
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
                const DWORD answer = Control(asio, c.code, in ? input.data() : nullptr, in, out ? output.data() : nullptr, out, &bytes);
                DWORD expected = (in >= c.in && out >= c.out) ? 0 : kInvalidParameter;
                if (c.code == 0x222028) expected = kNotSupported;
                // A start succeeds on this idle unit; nothing else needs the state.
                if (answer != expected || bytes > out || output[out] != 0xEE) {
                    std::printf("code %08lX in %lu out %lu: %lu, %lu bytes\n", (unsigned long)c.code, (unsigned long)in,
                                (unsigned long)out, (unsigned long)answer, (unsigned long)bytes);
                    wrong++;
                }
                if (wave != INVALID_HANDLE_VALUE && Control(wave, c.code, in ? input.data() : nullptr, in, out ? output.data() : nullptr, out, &bytes) == 0) {
                    std::printf("the filter answered code %08lX\n", (unsigned long)c.code);
                    wrong++;
                }
            }
        }
    }
    // The counter request with no or a short buffer.
    ULONG counter[3] = {};
    for (DWORD out = 0; out < 4; out++)
        if (Control(asio, IOCTL_ASIO_MAP_NOTIFY_COUNTER, nullptr, 0, out ? counter : nullptr, out) != kInvalidParameter) wrong++;
    // Reads and writes of a stopped client, of every small length.
    UCHAR data[16] = {};
    for (DWORD length = 0; length <= 9; length++) {
        Pending read;
        if (read.Read(asio, length) != 0 && GetLastError() != kUnsuccessful) wrong++;
        if (read.Read(asio, length) == 0 && read.Wait(asio) != kUnsuccessful) wrong++;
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
    if (wave != INVALID_HANDLE_VALUE) CloseHandle(wave);
    CloseHandle(asio);
    // A closed handle.
    if (Control(asio, IOCTL_ASIO_START, nullptr, 0, nullptr, 0) == 0) wrong++;
    std::printf("%d wrong answers\n", wrong);
    return wrong == 0 ? 0 : 1;
}

TEST_F(PrivatePathTest, BadInputGetsItsStatusFromARealProcess) {
    Plug();
    qtr5test::Child client("BadInput", Narrow(path_) + "|" + Narrow(unit_->WavePath()) + "|" + Narrow(unit_->MidiAsioPath()));
    EXPECT_EQ(client.Wait(), 0);
    EXPECT_EQ(unit_->StreamUses(), 0);
}

// A client killed mid-stream: its cleanup gives back its uses, and the other
// client streams on without a missing frame.
TEST_F(PrivatePathTest, KilledClientLeavesTheOtherStreaming) {
    qtr5test::UnitOptions options;
    options.marginAddend = kHostMargin;
    Plug(options);
    qtr5test::Child survivor("StreamClient", Arg(path_, 256, 600));
    qtr5test::Child victim("StreamClient", Arg(path_, 256, 100000, 0, 0));  // writes silence
    ASSERT_TRUE(WaitUses(4));
    victim.Kill();
    EXPECT_EQ(victim.Wait(), 128 + SIGKILL);
    EXPECT_TRUE(WaitUses(2));
    EXPECT_EQ(survivor.Wait(), 0);
    EXPECT_TRUE(WaitUses(0));
}

}  // namespace
