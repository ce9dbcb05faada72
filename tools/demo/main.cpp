// The demonstration: the package on the simulated machine, step by step.
//   qtr5demo         every step
//   qtr5demo panel   the control panel's step only
#include "audioclassdemo.h"
#include "driverdemo.h"
#include "mididemo.h"
#include "paneldemo.h"
#include "privatepathdemo.h"
#include "servicedemo.h"
#include "streamingdemo.h"
#include "transportdemo.h"
#include "wavertdemo.h"

#include <simkm/machine.h>
#include <simkm/usbbus.h>

#include <cstdio>
#include <cstring>
#include <memory>

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "panel") == 0) {
        const bool ok = demo::RunPanelDemo();
        std::printf("%s\n", ok ? "demo: the control panel passed" : "demo: FAILED");
        return ok ? 0 : 1;
    }
    if (argc > 1) {
        std::fprintf(stderr, "usage: qtr5demo [panel]\n");
        return 2;
    }
    simkm::Boot();
    bool ok;
    {
        auto bus = std::make_unique<simkm::usb::Bus>();
        ok = demo::RunTransportDemo(*bus);
        ok = demo::RunAudioClassDemo(*bus) && ok;
        ok = demo::RunDriverDemo(*bus) && ok;
        ok = demo::RunStreamingDemo(*bus) && ok;
        ok = demo::RunWaveRtDemo(*bus) && ok;
        ok = demo::RunMidiDemo(*bus) && ok;
    }
    simkm::Shutdown();
    // The service runs on a machine of its own, served by a host.
    ok = demo::RunServiceDemo() && ok;
    ok = demo::RunPrivatePathDemo() && ok;
    ok = demo::RunPanelDemo() && ok;
    std::printf("%s\n", ok ? "demo: all checks passed" : "demo: FAILED");
    return ok ? 0 : 1;
}
