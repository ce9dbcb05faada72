// The host's own services beside the kernel: named pipes, the service
// manager, the event log, and changes of an object's security.
#include "security.h"

#include "host_impl.h"

namespace qtr5host {

uint32_t HandlePipes(Host::Impl& h, Conn& c, Op op, Reader& r, Writer& w, bool* known);
uint32_t HandleServiceManager(Host::Impl& h, Conn& c, Op op, Reader& r, Writer& w, bool* known);
uint32_t HandleEventLog(Host::Impl& h, Conn& c, Op op, Reader& r, Writer& w, bool* known);

namespace {

constexpr uint32_t kErrAccessDenied = 5;
constexpr uint32_t kErrInvalidParameter = 87;
constexpr uint32_t kErrNotSupported = 50;
constexpr uint32_t kOwnerInformation = 0x1;
constexpr uint32_t kDaclInformation = 0x4;
constexpr uint32_t kWriteDac = 0x00040000;
constexpr uint32_t kWriteOwner = 0x00080000;

// SetSecurityInfo / SetKernelObjectSecurity: the handle must have been
// opened with the right to change what is changed.
uint32_t SetSecurity(Host::Impl& h, Conn& c, Reader& r) {
    uint64_t handle = r.U64();
    uint32_t information = r.U32();
    uint32_t size;
    const uint8_t* data = r.Bytes(&size);
    if (r.failed() || information == 0 || (information & ~(kOwnerInformation | kDaclInformation)))
        return kErrInvalidParameter;
    HandleEntry e;
    uint32_t err = h.Resolve(*c.process, handle, ObjectType::Other, 0, &e);
    if (err) return err;
    if (!e.object->security) return kErrNotSupported;
    uint32_t needed = ((information & kDaclInformation) ? kWriteDac : 0) | ((information & kOwnerInformation) ? kWriteOwner : 0);
    if ((e.access & needed) != needed) return kErrAccessDenied;
    SecurityDescriptor update;
    if (!ReadSecurity(data, size, &update)) return kErrInvalidParameter;
    if ((information & kOwnerInformation) && !HoldsSid(*c.process, update.owner)) return 1307;  // ERROR_INVALID_OWNER
    std::lock_guard<std::mutex> g(DispatcherLock());
    SecurityDescriptor& target = *e.object->security;
    if (information & kOwnerInformation) target.owner = update.owner;
    if (information & kDaclInformation) {
        target.daclPresent = update.daclPresent;
        target.daclNull = update.daclNull;
        target.dacl = update.dacl;
    }
    return 0;
}

}  // namespace

uint32_t HandleServices(Host::Impl& h, Conn& c, Op op, Reader& r, Writer& w, bool* known) {
    uint32_t err = HandlePipes(h, c, op, r, w, known);
    if (!*known) err = HandleServiceManager(h, c, op, r, w, known);
    if (!*known) err = HandleEventLog(h, c, op, r, w, known);
    if (!*known && op == Op::SetSecurity) {
        *known = true;
        err = SetSecurity(h, c, r);
    }
    return err;
}

}  // namespace qtr5host
