// The service demo's machine: a host in this process with the kernel driver
// and one unit. Kept free of the kernel headers, for the Win32 side.
#pragma once

#include <memory>
#include <string>

namespace demo {

class ServiceDemoHost {
public:
    explicit ServiceDemoHost(const std::string& stateDir);
    ~ServiceDemoHost();
    bool Started() const { return started_; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    bool started_ = false;
};

}  // namespace demo
