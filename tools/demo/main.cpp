// The demonstration: the package on the simulated machine, step by step.
#include "audioclassdemo.h"
#include "driverdemo.h"
#include "mididemo.h"
#include "privatepathdemo.h"
#include "servicedemo.h"
#include "streamingdemo.h"
#include "transportdemo.h"
#include "wavertdemo.h"

#include <simkm/machine.h>
#include <simkm/usbbus.h>

#include <cstdio>
#include <memory>

int main() {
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
    std::printf("%s\n", ok ? "demo: all checks passed" : "demo: FAILED");
    return ok ? 0 : 1;
}
