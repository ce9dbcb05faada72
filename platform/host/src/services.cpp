// The host's own services beside the kernel: named pipes, the service
// manager, the event log, and changes of an object's security.
#include "access.h"
#include "security.h"
#include "win32_errors.h"

#include "host_impl.h"

namespace qtr5host {

namespace {

constexpr uint32_t kOwnerInformation = 0x1;
constexpr uint32_t kDaclInformation = 0x4;
constexpr uint32_t kWriteOwner = 0x00080000;

}  // namespace

// SetSecurityInfo / SetKernelObjectSecurity: the handle must have been
// opened with the right to change what is changed.
uint32_t Handle(Host::Impl& h, Caller& c, const wire::SetSecurity& request, wire::Nothing&) {
    uint64_t handle = request.handle;
    uint32_t information = request.information;
    if (information == 0 || (information & ~(kOwnerInformation | kDaclInformation))) return kErrInvalidParameter;
    HandleEntry e;
    uint32_t err = h.Resolve(*c.process, handle, ObjectType::Other, 0, &e);
    if (err) return err;
    if (!e.object->security) return kErrNotSupported;
    uint32_t needed =
        ((information & kDaclInformation) ? kWriteDac : 0) | ((information & kOwnerInformation) ? kWriteOwner : 0);
    if ((e.access & needed) != needed) return kErrAccessDenied;
    SecurityDescriptor update;
    if (!ReadSecurity(request.security.data(), request.security.size(), &update)) return kErrInvalidParameter;
    if ((information & kOwnerInformation) && !HoldsSid(*c.process, update.owner)) return kErrInvalidOwner;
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

}  // namespace qtr5host
