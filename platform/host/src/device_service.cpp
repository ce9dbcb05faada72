// Files on device interface paths, device I/O, shared memory regions and
// SetupAPI lookups.
#include "host_impl.h"

namespace qtr5host {

uint32_t HandleDevices(Host::Impl&, Conn&, Op, Reader&, Writer&, bool* known) {
    *known = false;
    return 0;
}

}  // namespace qtr5host
