// Demo step: a client process streaming through one unit's private path
// while Windows audio plays a tone through the same unit.
#pragma once

namespace demo {

bool RunPrivatePathDemo();

}  // namespace demo
