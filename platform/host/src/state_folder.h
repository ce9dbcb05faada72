// The host's state folder. What is in it decides what programs load (the
// registry names in-process servers) and whom they talk to (the socket), so
// the host makes it itself and takes only a folder that is its user's alone.
#pragma once

#include <string>

namespace qtr5host {

// Makes dir (and missing parents) with the mode, or checks the one there: it
// must be a folder, not a link to one, owned by this user, with that mode.
// False, with a message that says why, otherwise.
bool PrepareStateFolder(const std::string& dir, std::string* error, unsigned mode = 0700);

}  // namespace qtr5host
