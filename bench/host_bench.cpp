// Costs of the user-mode path through the host: a plain Unix-socket round
// trip for comparison, an event set and wait, an overlapped control request
// to the echo device, 64 KiB reads into shared and ordinary memory, and one
// ASIO unit's period of I/O (a capture read that pends until the device
// completes it and a render write, with their waits), which should stay under
// 5 percent of a 64-sample period at 48000 Hz (1.33 ms); and the same period
// from a client process on a unit's private path.
#include <windows.h>
#include <setupapi.h>

#include <benchmark/benchmark.h>
#include <qtr5host/host.h>

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <filesystem>
#include <memory>
#include <vector>

#include "echodriver.h"
#include "socketreference.h"
#include "unithost.h"

namespace {

const GUID kEcho = ECHO_INTERFACE_GUID_INIT;
constexpr double kPeriodNs = 64.0 / 48000.0 * 1e9;

// A host with the echo driver for the length of one benchmark, so that other
// benchmarks of this program find the machine as they expect it.
class HostSession {
public:
    HostSession() {
        static std::string dir = [] {
            std::string base = std::filesystem::temp_directory_path().string() + "/qtr5bench-XXXXXX";
            std::vector<char> b(base.begin(), base.end());
            b.push_back('\0');
            return std::string(mkdtemp(b.data()) ? b.data() : "/tmp");
        }();
        setenv("QTR5_STATE_DIR", dir.c_str(), 1);
        qtr5host::HostConfig config;
        config.stateDir = dir;
        config.drivers.push_back({"qtr5echo", echo::DriverEntry});
        host_ = std::make_unique<qtr5host::Host>(config);
        std::string error;
        ok_ = host_->Start(&error);
    }
    ~HostSession() { host_->Stop(); }
    bool ok() const { return ok_; }

    static HANDLE OpenEcho(DWORD flags) {
        HDEVINFO set = SetupDiGetClassDevsW(&kEcho, NULL, NULL, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
        SP_DEVICE_INTERFACE_DATA data = {sizeof data, {}, 0, 0};
        std::vector<BYTE> buffer(1024);
        auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(buffer.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        HANDLE h = INVALID_HANDLE_VALUE;
        if (SetupDiEnumDeviceInterfaces(set, NULL, &kEcho, 0, &data) &&
            SetupDiGetDeviceInterfaceDetailW(set, &data, detail, 1024, NULL, NULL))
            h = CreateFileW(detail->DevicePath, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, flags, NULL);
        SetupDiDestroyDeviceInfoList(set);
        return h;
    }

private:
    std::unique_ptr<qtr5host::Host> host_;
    bool ok_ = false;
};

void BM_UnixSocketRoundTrip(benchmark::State& state) {
    benchref::SocketEcho echo;
    if (!echo.ok()) return state.SkipWithError("socketpair failed");
    for (auto _ : state) {
        if (!echo.RoundTrip()) break;
    }
}
BENCHMARK(BM_UnixSocketRoundTrip);

void BM_HostEventSetAndWait(benchmark::State& state) {
    HostSession host;
    if (!host.ok()) return state.SkipWithError("host did not start");
    HANDLE e = CreateEventW(NULL, FALSE, FALSE, NULL);
    for (auto _ : state) {
        SetEvent(e);
        if (WaitForSingleObject(e, INFINITE) != WAIT_OBJECT_0) state.SkipWithError("wait failed");
    }
    CloseHandle(e);
}
BENCHMARK(BM_HostEventSetAndWait);

void BM_OverlappedDeviceIoControl(benchmark::State& state) {
    HostSession host;
    if (!host.ok()) return state.SkipWithError("host did not start");
    HANDLE h = HostSession::OpenEcho(FILE_FLAG_OVERLAPPED);
    if (h == INVALID_HANDLE_VALUE) return state.SkipWithError("echo device did not open");
    OVERLAPPED ov = {};
    ov.hEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
    char in[64] = {}, out[64];
    for (auto _ : state) {
        DWORD n = 0;
        if (!DeviceIoControl(h, echo::kIoctlEcho, in, sizeof in, out, sizeof out, NULL, &ov) &&
            GetLastError() != ERROR_IO_PENDING)
            state.SkipWithError("request failed");
        if (!GetOverlappedResult(h, &ov, &n, TRUE)) state.SkipWithError("request failed");
    }
    CloseHandle(ov.hEvent);
    CloseHandle(h);
}
BENCHMARK(BM_OverlappedDeviceIoControl);

void ReadFile64K(benchmark::State& state, bool shared) {
    HostSession host;
    if (!host.ok()) return state.SkipWithError("host did not start");
    HANDLE h = HostSession::OpenEcho(0);
    if (h == INVALID_HANDLE_VALUE) return state.SkipWithError("echo device did not open");
    std::vector<BYTE> data(65536, 0x5A), ordinary(65536);
    DWORD n = 0;
    WriteFile(h, data.data(), 65536, &n, NULL);
    BYTE* buffer = shared ? static_cast<BYTE*>(VirtualAlloc(NULL, 65536, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE))
                          : ordinary.data();
    for (auto _ : state) {
        if (!ReadFile(h, buffer, 65536, &n, NULL) || n != 65536) state.SkipWithError("read failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 65536);
    if (shared) VirtualFree(buffer, 0, MEM_RELEASE);
    CloseHandle(h);
}
void BM_ReadFile64KShared(benchmark::State& state) { ReadFile64K(state, true); }
void BM_ReadFile64KOrdinary(benchmark::State& state) { ReadFile64K(state, false); }
BENCHMARK(BM_ReadFile64KShared);
BENCHMARK(BM_ReadFile64KOrdinary);

// A read that pends until the device completes it later (as capture reads
// do): the completion travels back to the process and signals the event.
void BM_PendingReadCompletion(benchmark::State& state) {
    HostSession host;
    if (!host.ok()) return state.SkipWithError("host did not start");
    HANDLE reader = HostSession::OpenEcho(FILE_FLAG_OVERLAPPED);
    HANDLE writer = HostSession::OpenEcho(0);
    if (reader == INVALID_HANDLE_VALUE || writer == INVALID_HANDLE_VALUE)
        return state.SkipWithError("echo device did not open");
    const DWORD half = 64 * 32 * 4;
    auto* in = static_cast<BYTE*>(VirtualAlloc(NULL, half, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    std::vector<BYTE> out(half, 1);
    OVERLAPPED ov = {};
    ov.hEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
    DWORD n = 0;
    // A zero-length write empties the device, so every read below pends.
    WriteFile(writer, out.data(), 0, &n, NULL);
    for (auto _ : state) {
        if (ReadFile(reader, in, half, NULL, &ov) || GetLastError() != ERROR_IO_PENDING) {
            state.SkipWithError("read did not pend");
            break;
        }
        WriteFile(writer, out.data(), half, &n, NULL);
        WriteFile(writer, out.data(), 0, &n, NULL);
        if (!GetOverlappedResult(reader, &ov, &n, TRUE)) state.SkipWithError("read failed");
    }
    CloseHandle(ov.hEvent);
    VirtualFree(in, 0, MEM_RELEASE);
    CloseHandle(writer);
    CloseHandle(reader);
}
BENCHMARK(BM_PendingReadCompletion);

// Start and stop of a host on a folder (it should take well under a second).
void BM_HostStartAndStop(benchmark::State& state) {
    for (auto _ : state) {
        HostSession host;
        if (!host.ok()) state.SkipWithError("host did not start");
    }
}
BENCHMARK(BM_HostStartAndStop)->Unit(benchmark::kMillisecond);

// Shared memory for one period's half-buffers (64 frames of 32 four-byte
// slots) and an event for each direction.
struct PeriodBuffers {
    static constexpr DWORD kHalf = 64 * 32 * 4;
    BYTE* in = static_cast<BYTE*>(VirtualAlloc(NULL, kHalf, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    BYTE* out = static_cast<BYTE*>(VirtualAlloc(NULL, kHalf, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    OVERLAPPED rov = {}, wov = {};
    PeriodBuffers() {
        rov.hEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
        wov.hEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
    }
    ~PeriodBuffers() {
        CloseHandle(rov.hEvent);
        CloseHandle(wov.hEvent);
        VirtualFree(in, 0, MEM_RELEASE);
        VirtualFree(out, 0, MEM_RELEASE);
    }
    bool ok() const { return in && out && rov.hEvent && wov.hEvent; }
    // Waits for both and answers whether both moved a half-buffer.
    bool BothDone(HANDLE h) {
        HANDLE both[2] = {rov.hEvent, wov.hEvent};
        if (WaitForMultipleObjects(2, both, TRUE, 30000) != WAIT_OBJECT_0) return false;
        DWORD read = 0, written = 0;
        return GetOverlappedResult(h, &rov, &read, FALSE) && GetOverlappedResult(h, &wov, &written, FALSE) &&
               read == kHalf && written == kHalf;
    }
};

bool WriteStarted(HANDLE h, PeriodBuffers& b) {
    return WriteFile(h, b.out, PeriodBuffers::kHalf, NULL, &b.wov) || GetLastError() == ERROR_IO_PENDING;
}

// One unit's period as the ASIO driver runs it: an overlapped capture read
// that pends until the device has data, an overlapped render write, and the
// waits for both. The echo device takes the data on each read, so every read
// pends and the write completes it: the period includes the read's completion
// travelling back from the device and waking the waiter.
void BM_UnitPeriodIo(benchmark::State& state) {
    HostSession host;
    if (!host.ok()) return state.SkipWithError("host did not start");
    HANDLE h = HostSession::OpenEcho(FILE_FLAG_OVERLAPPED);
    HANDLE control = HostSession::OpenEcho(0);
    if (h == INVALID_HANDLE_VALUE || control == INVALID_HANDLE_VALUE)
        return state.SkipWithError("echo device did not open");
    PeriodBuffers b;
    ULONG consume = 1;
    DWORD n = 0;
    if (!b.ok() || !DeviceIoControl(control, echo::kIoctlConsumeOnRead, &consume, sizeof consume, NULL, 0, &n, NULL))
        state.SkipWithError("setup failed");
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (ReadFile(h, b.in, PeriodBuffers::kHalf, NULL, &b.rov) || GetLastError() != ERROR_IO_PENDING) {
            state.SkipWithError("read did not pend");
            break;
        }
        if (!WriteStarted(h, b) || !b.BothDone(h)) {
            state.SkipWithError("period I/O failed");
            break;
        }
    }
    double perPeriod = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
                       static_cast<double>(state.iterations() ? state.iterations() : 1);
    state.counters["percent_of_1.33ms"] = perPeriod / kPeriodNs * 100.0;
    CloseHandle(control);
    CloseHandle(h);
}
BENCHMARK(BM_UnitPeriodIo);

// The same calls with the data already in the device, so that each read
// completes inside its call: the cost of issuing a period's I/O and waiting,
// without a completion coming back from the device.
void BM_UnitPeriodIoDataAlreadyThere(benchmark::State& state) {
    HostSession host;
    if (!host.ok()) return state.SkipWithError("host did not start");
    HANDLE h = HostSession::OpenEcho(FILE_FLAG_OVERLAPPED);
    if (h == INVALID_HANDLE_VALUE) return state.SkipWithError("echo device did not open");
    PeriodBuffers b;
    DWORD n = 0;
    if (!b.ok() || !WriteStarted(h, b) || !GetOverlappedResult(h, &b.wov, &n, TRUE))
        state.SkipWithError("setup failed");
    for (auto _ : state) {
        if (!ReadFile(h, b.in, PeriodBuffers::kHalf, NULL, &b.rov)) {
            state.SkipWithError(GetLastError() == ERROR_IO_PENDING ? "read pended" : "read failed");
            break;
        }
        if (!WriteStarted(h, b) || !b.BothDone(h)) {
            state.SkipWithError("period I/O failed");
            break;
        }
    }
    CloseHandle(h);
}
BENCHMARK(BM_UnitPeriodIoDataAlreadyThere);

// One unit's ASIO period as the ASIO driver runs it, from a client process
// on the private path of a unit of the simulated machine: a read of one
// half-buffer (64 frames of 32 slots at 48000 Hz) that pends until the
// capture DPC fills it, and one write, both waited for. The client's periods
// are paced by the unit's clock, so the host cost is given as the client
// process's processor time per period, in socket round trips measured in the
// same run (period_cost_round_trips), with the host's requests and pushes per
// period.
void BM_PrivatePathPeriod(benchmark::State& state) {
    constexpr unsigned kPeriods = 3000;
    qtr5test::UnitOptions options;
    options.timeScale = 1.0;
    options.marginAddend = 2048;
    qtr5test::UnitHost unit(options);
    if (!unit.Started()) return state.SkipWithError("the unit did not start");
    const std::u16string path = unit.AsioPath();
    const std::string command = std::string("'") + QTR5_ASIO_CLIENT_PROGRAM + "' '" +
                                std::string(path.begin(), path.end()) + "' 64 " + std::to_string(kPeriods) + " time";
    double processorNs = 0, wallNs = 0, requests = 0, pushes = 0;
    for (auto _ : state) {
        const qtr5host::Host::Traffic before = qtr5host::Host::TrafficCounts();
        FILE* client = popen(command.c_str(), "r");
        char line[512] = {};
        bool parsed = false;
        while (client && std::fgets(line, sizeof line, client))
            parsed = parsed || std::sscanf(line, "client: %*u periods of %*u frames, %lf ns of processor time and %lf",
                                           &processorNs, &wallNs) == 2;
        const int status = client ? pclose(client) : -1;
        const qtr5host::Host::Traffic after = qtr5host::Host::TrafficCounts();
        if (!parsed || status != 0) return state.SkipWithError("the client did not stream");
        requests = static_cast<double>(after.requests - before.requests) / kPeriods;
        pushes = static_cast<double>(after.pushes - before.pushes) / kPeriods;
    }
    const double roundTrip = benchref::SocketRoundTripNs();
    state.counters["client_cpu_ns"] = processorNs;
    state.counters["period_ns"] = wallNs;
    state.counters["round_trip_ns"] = roundTrip;
    state.counters["period_cost_round_trips"] = roundTrip > 0 ? processorNs / roundTrip : 0;
    state.counters["requests_per_period"] = requests;
    state.counters["pushes_per_period"] = pushes;
}
BENCHMARK(BM_PrivatePathPeriod)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
