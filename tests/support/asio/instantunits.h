// A stand-in for the units' kernel under the ASIO driver: files opened on
// the plugged paths get reads and writes that complete at once, so a period
// loop over them never waits and costs only its own work, and a notify
// counter of the stand-in's that each read ticks once (so the units never
// drift apart). Everything else (opens, the other control requests, which
// the stop also reaches, other files) goes to the real machine.
//
// The stand-in takes the place of the user-mode layer's file calls in the
// whole process (the executable's definitions come first in symbol lookup;
// the target exports them), and hands every call it does not own to the
// layer's own definition.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace instantunits {

// Files opened from now on whose path is one of these (letter case ignored)
// are stand-in units. Replaces the paths plugged before; files already open
// stay as they were.
void Plug(const std::vector<std::u16string>& paths);
// Forgets the paths; open stand-in files complete at once until closed.
void UnplugAll();

// Stand-in files open now.
unsigned OpenUnits();
// Reads and writes the stand-in has completed since the start of the process.
uint64_t Reads();
uint64_t Writes();

}  // namespace instantunits
