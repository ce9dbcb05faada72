#pragma once

namespace demo {

// Starts a host with the kernel driver and one unit, installs the sample-rate
// service and starts it through the service manager, changes the unit's rate
// through the service's pipe, shows the filter renamed and the service's
// event-log entries, stops the service and removes it; true when each step
// gave what it should.
bool RunServiceDemo();

}  // namespace demo
