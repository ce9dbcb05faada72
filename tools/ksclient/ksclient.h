// What every KS client on the simulated machine does the same way: a
// control request sent through the user-request path and waited for, and
// the file name of a pin create (KSSTRING_Pin, a backslash, then the
// connection and the format as raw bytes of the name).
#pragma once

#include <simkm/iouser.h>

#include <ks.h>

#include <memory>
#include <string>

namespace ksclient {

// The request's status; information, when given, receives what it reported.
NTSTATUS Control(const std::shared_ptr<simkm::io::UserFile>& file, ULONG code, const void* input, ULONG inputLength,
                 void* output, ULONG outputLength, ULONG_PTR* information = nullptr);

// The name of a create of pin pinId with the standard interface interfaceId
// (KSINTERFACE_STANDARD_*), the standard medium and formatLength bytes of format.
std::u16string PinCreateName(ULONG pinId, ULONG interfaceId, const void* format, ULONG formatLength);

}  // namespace ksclient
