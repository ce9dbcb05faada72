// Demo step: the control panel. A host in this process serves a machine with
// the driver and two units; the sample-rate service runs and the ASIO driver
// is registered. vrqtr5audiocp opens on the display (or an Xvfb of its own),
// its picture is saved, and clicks and keys given to its window change the
// buffer size and the rate while the test ASIO host streams: the ASIO driver
// follows the new size at once (it stops and asks its host for a reset); the
// rate is refused while the stream runs, with the panel's message, and goes
// through once the stream has ended, after which the driver runs at it.
#include "paneldemo.h"

#include "asiohostprogress.h"
#include "programs.h"
#include "statedir.h"
#include "waituntil.h"
#include "panelscreen.h"
#include "servicedemohost.h"
#include "servicestatus.h"

#include <windows.h>

#include <settingsnames.h>
#include <settingsstore.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace demo {
namespace {

constexpr char kTitle[] = "VORA QTR-5 Control Panel";
constexpr char kBoxTitle[] = "vrqtr5audiocp";  // a message box carries the program's name
constexpr char16_t kServiceName[] = u"vrqtr5service";
constexpr ULONG kStartSize = 256;
// Points of the dialog's client area, from its template (dialog units of
// 1.5 by 1.625 pixels): the slider's right end, and the rate combo's field.
constexpr int kSliderRightX = 470, kSliderY = 61;
constexpr int kRateFieldX = 330, kRateFieldY = 94;
// Where the rate combo's list shows once dropped.
constexpr int kRateListLeft = 312, kRateListTop = 108, kRateListRight = 408, kRateListBottom = 140;

bool Within(int seconds, const std::function<bool()>& condition) {
    return testwait::WaitUntil(condition, std::chrono::seconds(seconds), std::chrono::milliseconds(20));
}

DWORD Setting(int id) {
    SettingsStore store;
    DWORD value = 0;
    store.ReadSetting(id, &value, sizeof value);
    return value;
}

// The value after "what" on a line of the ASIO host's report, -1 when none.
long Reported(const std::string& file, const std::string& what) {
    std::ifstream report(file);
    for (std::string line; std::getline(report, line);) {
        const size_t at = line.find(what);
        if (at != std::string::npos) return std::strtol(line.c_str() + at + what.size(), nullptr, 10);
    }
    return -1;
}

// The ASIO host's lines about sizes, rate and how its stream ended.
void Echo(const std::string& file) {
    std::ifstream report(file);
    for (std::string line; std::getline(report, line);)
        for (const char* start : {"buffer sizes", "sample rate", "streamed", "reset request"})
            if (line.rfind(start, 0) == 0) std::printf("    | %s\n", line.c_str());
}

class PanelSteps {
public:
    PanelSteps(const std::string& stateDir, qtr5test::PanelScreen& screen) : dir_(stateDir), screen_(screen) {}

    bool Run() {
        bool ok = Prepare() && OpenPanel();
        ok = ok && ChangeBufferSizeWhileStreaming();
        ok = ok && ChangeRateWhileStreaming();
        ok = ok && ChangeRateAfterTheStream();
        ok = ClosePanel() && ok;
        return ok;
    }

private:
    std::string Report(const char* name) const { return dir_ + "/" + name + ".txt"; }

    bool Prepare() {
        const bool installed = qtr5test::InstallAndStartService(QTR5_SERVICE_PROGRAM, kServiceName);
        std::printf("  the sample-rate service: %s\n", installed ? "installed and running" : "FAILED");
        const bool registered = qtr5test::RunProgram({QTR5_ASIOHOST, "--register", QTR5_ASIO_DRIVER_MODULE}) == 0;
        // A size whose periods pass quickly at the units' slow clocks.
        SettingsStore settings;
        settings.CreateDefaultSettings();
        const ULONG size = kStartSize;
        settings.WriteSetting(SETTING_ID_BUFFER_SIZE, &size, sizeof size);
        std::printf("  the ASIO driver: %s\n", registered ? "registered" : "NOT registered");
        return installed && registered;
    }

    bool OpenPanel() {
        panel_ = qtr5test::StartProgram({QTR5_CONTROL_PANEL_PROGRAM}, {"DISPLAY=" + screen_.Name(), "QTR5_HEADLESS=0"});
        window_ = panel_ > 0 ? screen_.WaitForWindow(kTitle) : 0;
        std::printf("  vrqtr5audiocp on %s%s: %s\n", screen_.Name().c_str(), screen_.Virtual() ? " (Xvfb)" : "",
                    window_ ? "its window is up" : "NO window");
        if (!window_) return false;
        const std::string picture = std::string(QTR5_DEMO_OUTPUT_DIR) + "/controlpanel.png";
        int width = 0, height = 0;
        const bool saved = screen_.SavePng(window_, picture, &width, &height);
        std::printf("  screenshot %d x %d: %s\n", width, height, saved ? picture.c_str() : "NOT saved");
        return saved;
    }

    pid_t StartStream(const char* name) {
        const pid_t host = qtr5test::StartProgram({QTR5_ASIOHOST, "--stream", "--seconds", "120"}, {}, Report(name));
        const bool streaming = host > 0 && Within(30, [&] { return qtr5test::AsioHostShowsAPeriod(Report(name)); });
        std::printf("  qtr5asiohost streams at %lu samples, %lu Hz: %s\n",
                    static_cast<unsigned long>(Setting(SETTING_ID_BUFFER_SIZE)),
                    static_cast<unsigned long>(Setting(SETTING_ID_SAMPLING_RATE)), streaming ? "yes" : "NO");
        if (!streaming) {
            qtr5test::WaitForProgram(host, 0);
            return -1;
        }
        return host;
    }

    // What the driver offers a new host now.
    bool DriverReports(const char* what, long expected) {
        const std::string report = Report("info");
        qtr5test::RunProgram({QTR5_ASIOHOST, "--info"}, report);
        const long reported = Reported(report, what);
        std::printf("  a new qtr5asiohost --info: %s%ld%s\n", what, reported,
                    reported == expected ? "" : " (NOT what the panel set)");
        return reported == expected;
    }

    // A click on the slider's right end: a page towards the larger sizes.
    bool ChangeBufferSizeWhileStreaming() {
        const pid_t host = StartStream("stream1");
        if (host <= 0) return false;
        const DWORD before = Setting(SETTING_ID_BUFFER_SIZE);
        screen_.Click(window_, kSliderRightX, kSliderY);
        const bool written = Within(20, [&] { return Setting(SETTING_ID_BUFFER_SIZE) != before; });
        const DWORD after = Setting(SETTING_ID_BUFFER_SIZE);
        std::printf("  buffer size through the panel: %lu -> %lu samples\n", static_cast<unsigned long>(before),
                    static_cast<unsigned long>(after));
        const int code = qtr5test::WaitForProgram(host, 30);
        Echo(Report("stream1"));
        std::printf("  the ASIO driver followed: %s (qtr5asiohost exit code %d)\n",
                    code == 3 ? "it stopped and asked its host for a reset" : "NO reset asked for", code);
        return written && code == 3 && DriverReports("preferred ", static_cast<long>(after));
    }

    // The rate combo: a click drops its list (and takes the focus), Down
    // then chooses the next rate.
    void ChooseNextRate() {
        if (!screen_.ClickAndSee(window_, kRateFieldX, kRateFieldY, kRateListLeft, kRateListTop, kRateListRight,
                                 kRateListBottom))
            std::printf("  (the rate list did not drop)\n");
        screen_.Key(window_, "Down");
    }

    bool ChangeRateWhileStreaming() {
        const pid_t host = StartStream("stream2");
        if (host <= 0) return false;
        const DWORD before = Setting(SETTING_ID_SAMPLING_RATE);
        ChooseNextRate();
        const unsigned long box = screen_.WaitForWindow(kBoxTitle);
        std::printf("  the next rate through the panel while the host streams: %s\n",
                    box ? "refused, the panel shows its in-use message" : "NO message");
        if (box) screen_.Key(box, "Return");
        const bool answered = box && Within(20, [&] { return !screen_.Shows(kBoxTitle); });
        const DWORD kept = Setting(SETTING_ID_SAMPLING_RATE);
        std::printf("  the rate stays %lu Hz%s\n", static_cast<unsigned long>(kept), kept == before ? "" : " (NOT)");
        kill(host, SIGTERM);
        qtr5test::WaitForProgram(host, 30);
        return answered && kept == before;
    }

    // The ended stream's handles close a moment after its process: the
    // change is asked again while the panel still says the unit is in use.
    bool ChangeRateAfterTheStream() {
        const DWORD before = Setting(SETTING_ID_SAMPLING_RATE);
        int refusals = 0;
        const bool changed = Within(30, [&] {
            if (screen_.Shows(kBoxTitle)) {
                ++refusals;
                screen_.Key(screen_.WaitForWindow(kBoxTitle), "Return");
                Within(20, [&] { return !screen_.Shows(kBoxTitle); });
            }
            ChooseNextRate();
            return Within(2, [&] { return Setting(SETTING_ID_SAMPLING_RATE) != before; });
        });
        const DWORD after = Setting(SETTING_ID_SAMPLING_RATE);
        std::printf("  the next rate through the panel once the stream has ended: %lu -> %lu Hz%s\n",
                    static_cast<unsigned long>(before), static_cast<unsigned long>(after),
                    refusals ? " (asked again after a refusal)" : "");
        return changed && DriverReports("sample rate: ", static_cast<long>(after));
    }

    bool ClosePanel() {
        if (panel_ <= 0) return false;
        HWND window = FindWindowW(NULL, TEXT("VORA QTR-5 Control Panel"));
        if (window) PostMessageW(window, WM_CLOSE, 0, 0);
        const int code = qtr5test::WaitForProgram(panel_, 30);
        std::printf("  vrqtr5audiocp closed: exit code %d\n", code);
        const bool stopped = qtr5test::SetServiceRunning(kServiceName, false);
        qtr5test::RunProgram({QTR5_SERVICE_PROGRAM, "-UnregServer"});
        return code == 0 && stopped;
    }

    std::string dir_;
    qtr5test::PanelScreen& screen_;
    pid_t panel_ = -1;
    unsigned long window_ = 0;
};

}  // namespace

bool RunPanelDemo() {
    std::printf("== The control panel ==\n");
    StateDir stateDir;
    if (!stateDir.Made()) return false;
    bool ok = false;
    {
        qtr5test::PanelScreen screen;
        if (!screen.Ready()) std::printf("  %s\n", screen.Problem().c_str());
        // Slow unit clocks keep two aggregated units within the driver's
        // drift limit on a loaded machine.
        ServiceDemoHost host(stateDir.path(), 2, 0.1);
        ok = screen.Ready() && host.Started() && PanelSteps(stateDir.path(), screen).Run();
    }
    std::printf("  control panel demo: %s\n", ok ? "ok" : "FAILED");
    return ok;
}

}  // namespace demo
