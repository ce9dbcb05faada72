// A private-path client process, as the ASIO driver streams one unit: reads
// of one half-buffer, two in flight, each completed read answered by one
// write of a test signal, for a number of periods.
//   qtr5asioclient <"\asio" path> <buffer frames> <periods> [check|time]
// check (the default) finds the signal in what comes back: its round trip and
// the frames where every slot but the first two carries it exactly; in the
// first two slots another source may play on top (Windows audio's tone),
// counted where present. time prints the process's processor time and wall
// time per period. Prints one line of figures; exits 0 when streaming worked
// (and, for check, the signal came back exactly).
#include <windows.h>
#include <winioctl.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "asiocontrol.h"

namespace {

// Slots that another source may share with the client's signal.
constexpr unsigned kSharedSlots = 2;

DWORD Control(HANDLE h, DWORD code, const void* in, DWORD inLength, void* out, DWORD outLength) {
    OVERLAPPED ov = {};
    ov.hEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
    DWORD n = 0;
    BOOL ok = DeviceIoControl(h, code, const_cast<void*>(in), inLength, out, outLength, &n, &ov);
    DWORD error = ok ? 0 : GetLastError();
    if (!ok && error == ERROR_IO_PENDING) error = GetOverlappedResult(h, &ov, &n, TRUE) ? 0 : GetLastError();
    CloseHandle(ov.hEvent);
    return error;
}

ULONG Query(HANDLE h, DWORD code) {
    ULONG value[2] = {};
    return Control(h, code, nullptr, 0, value, sizeof value) == 0 ? value[0] : 0;
}

// Frame f, slot s of the signal: never 0, small enough to leave room for a tone on top.
int32_t Signal(uint64_t frame, unsigned slot) {
    uint32_t v = static_cast<uint32_t>((frame * 131 + slot * 7 + 1) * 2654435761u);
    return static_cast<int32_t>((v & 0x0FFFFF00u) | 0x100u);
}

struct Request {
    OVERLAPPED ov = {};
    BYTE* data = nullptr;
    explicit Request(DWORD bytes)
        : data(static_cast<BYTE*>(VirtualAlloc(NULL, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE))) {
        ov.hEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
    }
    ~Request() {
        CloseHandle(ov.hEvent);
        VirtualFree(data, 0, MEM_RELEASE);
    }
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;
};

bool Issued(BOOL done) { return done || GetLastError() == ERROR_IO_PENDING; }

double ProcessorSeconds() {
    struct rusage usage = {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Checked {
    long delay = -1;
    uint64_t verified = 0, wrong = 0, toneFrames = 0;
};

// The first frame whose unshared slots carry signal frame 0, then every frame from there on.
Checked Check(const std::vector<int32_t>& captured, ULONG slots, ULONG buffer, uint64_t written) {
    Checked result;
    const uint64_t frames = captured.size() / slots;
    uint64_t start = frames;
    for (uint64_t f = 0; f < frames && start == frames; f++) {
        bool all = true;
        for (ULONG s = kSharedSlots; s < slots && all; s++) all = captured[f * slots + s] == Signal(0, s);
        if (all) start = f;
    }
    if (start == frames) return result;
    result.delay = static_cast<long>(start) - static_cast<long>(buffer);
    for (uint64_t f = start; f < frames && f - start < written; f++) {
        bool same = true;
        for (ULONG s = kSharedSlots; s < slots; s++) same = same && captured[f * slots + s] == Signal(f - start, s);
        bool tone = false;
        for (ULONG s = 0; s < kSharedSlots; s++) tone = tone || captured[f * slots + s] != Signal(f - start, s);
        result.verified += same;
        result.wrong += !same;
        result.toneFrames += same && tone;
    }
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s <asio path> <buffer frames> <periods> [check|time]\n", argv[0]);
        return 2;
    }
    const std::string pathText = argv[1];
    const std::u16string path(pathText.begin(), pathText.end());
    const ULONG buffer = std::strtoul(argv[2], nullptr, 10);
    const unsigned periods = std::strtoul(argv[3], nullptr, 10);
    const bool timing = argc > 4 && std::strcmp(argv[4], "time") == 0;
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                           OPEN_EXISTING, FILE_FLAG_OVERLAPPED, NULL);
    if (h == INVALID_HANDLE_VALUE) {
        std::printf("client: %s did not open (%lu)\n", pathText.c_str(), static_cast<unsigned long>(GetLastError()));
        return 1;
    }
    const ULONG rate = Query(h, IOCTL_GET_SAMPLE_RATE);
    const ULONG slots = Query(h, IOCTL_GET_USB_SPEED) == 2 && rate >= 176400 ? 16 : 32;
    const DWORD half = buffer * slots * 4;
    if (Control(h, IOCTL_ASIO_SET_BUFFER_SIZE, &buffer, sizeof buffer, nullptr, 0) != 0 ||
        Control(h, IOCTL_ASIO_START, nullptr, 0, nullptr, 0) != 0) {
        std::printf("client: the start was refused (%lu)\n", static_cast<unsigned long>(GetLastError()));
        CloseHandle(h);
        return 1;
    }
    Request reads[2] = {Request(half), Request(half)};
    Request write(half);
    bool ok = Issued(ReadFile(h, reads[0].data, half, NULL, &reads[0].ov)) &&
              Issued(ReadFile(h, reads[1].data, half, NULL, &reads[1].ov));
    std::vector<int32_t> captured;
    uint64_t written = 0;
    const double processorBefore = ProcessorSeconds();
    const auto wallBefore = std::chrono::steady_clock::now();
    for (unsigned period = 0; period < periods && ok; period++) {
        Request& read = reads[period % 2];
        DWORD n = 0;
        ok = GetOverlappedResult(h, &read.ov, &n, TRUE) && n == half;
        if (!ok) break;
        if (!timing) {
            const auto* samples = reinterpret_cast<const int32_t*>(read.data);
            captured.insert(captured.end(), samples, samples + half / 4);
        }
        ok = Issued(ReadFile(h, read.data, half, NULL, &read.ov));
        auto* out = reinterpret_cast<int32_t*>(write.data);
        for (ULONG f = 0; f < buffer; f++)
            for (ULONG s = 0; s < slots; s++) out[f * slots + s] = Signal(written + f, s);
        written += buffer;
        ok = ok && Issued(WriteFile(h, write.data, half, NULL, &write.ov)) &&
             GetOverlappedResult(h, &write.ov, &n, TRUE) && n == half;
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    const double processor = ProcessorSeconds() - processorBefore;
    const ULONG margin = Query(h, IOCTL_ASIO_GET_MARGIN);
    const ULONG xruns = Query(h, IOCTL_ASIO_GET_XRUN_COUNT);
    Control(h, IOCTL_ASIO_STOP, nullptr, 0, nullptr, 0);
    for (Request& read : reads) {
        DWORD n = 0;
        GetOverlappedResult(h, &read.ov, &n, TRUE);  // cancelled by the stop
    }
    CloseHandle(h);
    if (!ok) {
        std::printf("client: streaming failed after %llu frames (%lu)\n", static_cast<unsigned long long>(written),
                    static_cast<unsigned long>(GetLastError()));
        return 1;
    }
    if (timing) {
        std::printf("client: %u periods of %lu frames, %.0f ns of processor time and %.0f ns per period\n", periods,
                    static_cast<unsigned long>(buffer), processor * 1e9 / periods, wall * 1e9 / periods);
        return 0;
    }
    const Checked c = Check(captured, slots, buffer, written);
    std::printf(
        "client: %llu frames verified on slots %u-%lu, %llu wrong; round trip %ld frames (%.2f ms, margin %lu, "
        "%lu xruns); another source heard on slots 1-%u in %llu of them\n",
        static_cast<unsigned long long>(c.verified), kSharedSlots + 1, static_cast<unsigned long>(slots),
        static_cast<unsigned long long>(c.wrong), c.delay, rate ? 1000.0 * c.delay / rate : 0.0,
        static_cast<unsigned long>(margin), static_cast<unsigned long>(xruns), kSharedSlots,
        static_cast<unsigned long long>(c.toneFrames));
    return c.verified > 0 && c.wrong == 0 ? 0 : 1;
}
