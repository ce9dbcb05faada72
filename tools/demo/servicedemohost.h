// The machine of the service and control panel demos: a host in this
// process with the kernel driver and units plugged at its start. Kept free of
// the kernel headers, for the Win32 side.
#pragma once

#include <memory>
#include <string>

namespace demo {

class ServiceDemoHost {
public:
    // The units get serial numbers 7, 8, ...; their clocks run at timeScale
    // of real time.
    explicit ServiceDemoHost(const std::string& stateDir, int units = 1, double timeScale = 1.0);
    ~ServiceDemoHost();
    bool Started() const { return started_; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    bool started_ = false;
};

}  // namespace demo
