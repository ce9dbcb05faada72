// qtr5asiorun: the ASIO driver on a machine of three aggregated loopback
// units, driven by the test ASIO host in a process of its own.
//   qtr5asiorun demo            64 samples at 48000 Hz for a few seconds
//   qtr5asiorun soak [minutes]  24 samples at 48000 Hz while Windows audio
//                               plays through the same units (default 10)
#include <windows.h>

#include <asiocontrol.h>
#include <settingsstore.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "programs.h"
#include "unithost.h"

namespace {

// The last input slot of a unit at 48000 Hz, which is also an output slot.
constexpr unsigned kLoopbackSlotOfUnit0 = 17;

int RunHost(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), QTR5_ASIOHOST);
    return qtr5test::RunProgram(arguments);
}

// How often the soak reads the units' xrun counts.
constexpr DWORD kXrunReportMs = 10000;

// The units' xrun counts (overruns and underruns the kernel met on either
// path), read and cleared through a private-path handle of each unit while
// the host streams, and printed as they add up. The handle is open only for
// the read: a client left open beside the host's disturbed its streaming.
class XrunMonitor {
public:
    explicit XrunMonitor(const qtr5test::UnitHost& machine) : machine(machine), totals(3, 0) {
        Take();  // from the start of the soak on
        totals.assign(totals.size(), 0);
    }
    void Report(unsigned seconds) {
        Take();
        std::printf("soak: %u s, xruns per unit", seconds);
        for (size_t unit = 0; unit < totals.size(); unit++) std::printf(unit == 0 ? " %llu" : " / %llu", totals[unit]);
        std::printf("\n");
        std::fflush(stdout);
    }

private:
    void Take() {
        for (size_t unit = 0; unit < totals.size(); unit++) {
            HANDLE h = CreateFileW(machine.AsioPath(static_cast<unsigned>(unit)).c_str(), GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING, 0, NULL);
            if (h == INVALID_HANDLE_VALUE) continue;
            ULONG count = 0;
            DWORD bytes = 0;
            if (DeviceIoControl(h, IOCTL_ASIO_GET_XRUN_COUNT, NULL, 0, &count, sizeof count, &bytes, NULL))
                totals[unit] += count;
            CloseHandle(h);
        }
    }
    const qtr5test::UnitHost& machine;
    std::vector<unsigned long long> totals;
};

// Runs the host to its end, the xruns reported meanwhile.
int RunHostReportingXruns(const std::vector<std::string>& arguments, XrunMonitor& monitor) {
    std::atomic<int> code{-1};
    HANDLE ended = CreateEventW(NULL, TRUE, FALSE, NULL);
    std::thread host([&] {
        code = RunHost(arguments);
        SetEvent(ended);
    });
    unsigned seconds = 0;
    while (WaitForSingleObject(ended, kXrunReportMs) == WAIT_TIMEOUT) {
        seconds += kXrunReportMs / 1000;
        monitor.Report(seconds);
    }
    host.join();
    monitor.Report(seconds);
    CloseHandle(ended);
    return code;
}

bool Step(const char* what, int code) {
    std::printf("asio %s: %s\n", what, code == 0 ? "ok" : ("failed (" + std::to_string(code) + ")").c_str());
    return code == 0;
}

}  // namespace

int main(int argc, char** argv) {
    // At the units' real clock the machine's threads and the driver's
    // streaming thread run above other programs, as on a Windows machine
    // (QTR5_RAISED_THREADS=0 leaves them as ordinary threads).
    setenv("QTR5_RAISED_THREADS", "1", 0);
    const std::string mode = argc > 1 ? argv[1] : "demo";
    const bool soak = mode == "soak";
    const int minutes = soak && argc > 2 ? std::atoi(argv[2]) : 10;
    if (!soak && mode != "demo") {
        std::fprintf(stderr, "usage: qtr5asiorun demo | soak [minutes]\n");
        return 2;
    }
    qtr5test::UnitOptions options;
    options.units = 3;
    options.marginAddend = 2048;  // requests cross the host
    options.timeScale = 1.0;      // the unit's own clock
    qtr5test::UnitHost machine(options);
    if (!machine.Started()) {
        std::printf("asio: the machine did not start\n");
        return 1;
    }
    const ULONG bufferSize = soak ? 24 : 64;
    SettingsStore settings;
    settings.CreateDefaultSettings();
    settings.WriteSetting(SETTING_ID_BUFFER_SIZE, &bufferSize, sizeof bufferSize);
    bool ok = Step("registration", RunHost({"--register", QTR5_ASIO_DRIVER_MODULE}));
    ok = ok && Step("driver list", RunHost({"--list"}));
    ok = ok && Step("channels", RunHost({"--info"}));
    // The unit adds what its clients play: Windows audio leaves silent the
    // slot the host's loopback takes on unit 0, and is judged on the slots
    // below it, so both checks stay exact.
    if (soak && ok) {
        std::vector<int32_t> pattern(32, 0);
        for (unsigned slot = 0; slot < kLoopbackSlotOfUnit0; slot++) pattern[slot] = (int32_t)((slot + 1) << 20);
        ok = Step("Windows audio playing on unit 0", machine.PlayWaveRt(32, pattern, kLoopbackSlotOfUnit0) ? 0 : 1);
    }
    // One channel of each unit: on unit 0 output 17 comes back on input 17,
    // on the others the unit's first output on its first input.
    const std::vector<std::string> stream = {"--stream",  "--loopback",
                                             "--buffer",  std::to_string(bufferSize),
                                             "--inputs",  "17,18,36",
                                             "--outputs", "17,20,40",
                                             "--seconds", std::to_string(soak ? minutes * 60 : 4)};
    if (soak) {
        XrunMonitor monitor(machine);
        ok = ok && Step("soak", RunHostReportingXruns(stream, monitor));
    } else {
        ok = ok && Step("streaming", RunHost(stream));
    }
    if (soak) {
        const qtr5test::UnitHost::WaveRtCounts counts = machine.StopWaveRt();
        std::printf("Windows audio: %llu frames captured (%llu its own, %llu silent, %llu other), %llu late\n",
                    (unsigned long long)(counts.silent + counts.alone + counts.mixed + counts.other),
                    (unsigned long long)counts.alone, (unsigned long long)counts.silent,
                    (unsigned long long)counts.other, (unsigned long long)counts.late);
    }
    // The soak's verdict is in the host's report above (frames verified,
    // mismatched, drift) and the xrun lines; here only whether every step ran.
    std::printf("asio %s: %s\n", mode.c_str(), ok ? (soak ? "finished" : "passed") : "FAILED");
    return ok ? 0 : 1;
}
