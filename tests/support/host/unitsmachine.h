// A host in this process with the kernel driver registered and a bus on
// which a test plugs and unplugs units (by serial number and bus speed).
// Kept free of the kernel headers, so a test can include it beside <windows.h>.
#pragma once

#include <memory>
#include <string>

#include "hosttest.h"

namespace qtr5test {

enum class BusSpeed { Super, High, Full };

class UnitsMachine {
public:
    UnitsMachine();
    ~UnitsMachine();
    UnitsMachine(const UnitsMachine&) = delete;
    UnitsMachine& operator=(const UnitsMachine&) = delete;

    // Plugs a unit and waits until its functions have started; its number.
    int Plug(const std::string& serial, BusSpeed speed = BusSpeed::Super);
    void Unplug(int unit);
    // The audio function's device instance ID.
    std::u16string InstanceId(int unit) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace qtr5test
