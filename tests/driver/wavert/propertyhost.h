// The host side of the property test from a real process: a host whose
// machine has the audio driver and one unit plugged. Free of the kernel's
// headers, so that the process side can include <windows.h>.
#pragma once

#include <qtr5host/host.h>

#include <string>

namespace waverttest {

qtr5host::HostConfig AudioHostConfig();
// The unit's WaveRT filter path, once the host started.
std::string WaveFilterPath();

}  // namespace waverttest
