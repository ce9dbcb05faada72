// Security descriptors and the access check.
#include "security.h"
#include "access.h"
#include "win32_errors.h"

#include "process.h"

#include <qtr5host/protocol.h>

#include <unistd.h>

namespace qtr5host {

namespace {

// Wire flags of a descriptor.
constexpr uint32_t kHasOwner = 1;
constexpr uint32_t kDaclPresent = 2;
// Counts only together with kDaclPresent; ReadSecurity ignores it when that bit is clear.
constexpr uint32_t kDaclNull = 4;
constexpr uint32_t kMaxAces = 64;

// Turns each byte into one UTF-16 unit, which is right only for ASCII. SID text is ASCII, so
// nothing more is needed here.
std::u16string Widen(const std::string& text) { return std::u16string(text.begin(), text.end()); }

}  // namespace

bool IsAdministrator(const Process& process) { return process.system || IsAdministratorUser(process.user); }

bool IsAdministratorUser(uint32_t user) { return user == 0 || user == static_cast<uint32_t>(getuid()); }

std::u16string UserSid(const Process& process) {
    if (process.system) return kSidLocalSystem;
    // User 1000 becomes S-1-5-21-0-0-0-1000.
    return Widen("S-1-5-21-0-0-0-" + std::to_string(process.user));
}

bool HoldsSid(const Process& process, const std::u16string& sid) {
    // UserSid of a system process is LocalSystem, so that SID is held through this comparison and
    // by no ordinary user, root included.
    if (sid == UserSid(process) || sid == kSidEveryone || sid == kSidLocal || sid == kSidAuthenticatedUsers)
        return true;
    if (sid == kSidInteractive) return !process.system;
    if (sid == kSidAdministrators) return IsAdministrator(process);
    return false;
}

// The wire form: u32 flags (kHasOwner, kDaclPresent, kDaclNull), text owner,
// u32 count, then per ACE u32 type, u32 mask, text SID.
bool ReadSecurity(const uint8_t* data, size_t size, SecurityDescriptor* descriptor) {
    Reader reader(data, size);
    uint32_t flags = reader.U32();
    std::u16string owner = reader.Str();
    uint32_t count = reader.U32();
    // Checked before the loop, so a bad count cannot drive it; 64 entries pass, 65 do not. Unknown
    // flag bits are refused rather than ignored.
    if (reader.failed() || count > kMaxAces || (flags & ~(kHasOwner | kDaclPresent | kDaclNull))) return false;
    // The owner text is on the wire even when its flag is clear. It is then dropped, and the empty
    // owner tells SecurityForCreate that none was named.
    descriptor->owner = (flags & kHasOwner) ? owner : u"";
    descriptor->daclPresent = (flags & kDaclPresent) != 0;
    descriptor->daclNull = descriptor->daclPresent && (flags & kDaclNull);
    descriptor->dacl.clear();
    for (uint32_t i = 0; i < count; ++i) {
        Ace ace;
        ace.type = reader.U32();
        ace.mask = reader.U32();
        ace.sid = reader.Str();
        // CheckAccess treats each type other than 0 as a denial, so only 0 and 1 may get through.
        if (ace.type > 1) return false;
        descriptor->dacl.push_back(std::move(ace));
    }
    // A read that ran short inside the loop shows up here, as do bytes left over. By then the
    // descriptor is already partly filled, so callers pass a scratch one and drop it on false.
    return !reader.failed() && reader.AtEnd();
}

std::shared_ptr<SecurityDescriptor> DefaultSecurity(const Process& creator) {
    auto descriptor = std::make_shared<SecurityDescriptor>();
    descriptor->owner = UserSid(creator);
    descriptor->daclPresent = true;
    descriptor->dacl = {
        {0, kGenericAll, UserSid(creator)}, {0, kGenericAll, kSidLocalSystem}, {0, kGenericAll, kSidAdministrators}};
    return descriptor;
}

std::shared_ptr<SecurityDescriptor> SecurityForCreate(const Process& creator, const uint8_t* data, size_t size,
                                                      uint32_t* error) {
    *error = 0;
    if (size == 0) return DefaultSecurity(creator);
    auto descriptor = std::make_shared<SecurityDescriptor>();
    if (!ReadSecurity(data, size, descriptor.get())) {
        *error = kErrInvalidParameter;
        return nullptr;
    }
    // Must come before the owner check, which an empty owner would fail.
    if (descriptor->owner.empty()) descriptor->owner = UserSid(creator);
    // Anyone may name their own SID. A different one needs an administrator who also holds it:
    // root may name the Administrators group but not LocalSystem.
    if (descriptor->owner != UserSid(creator) && !(IsAdministrator(creator) && HoldsSid(creator, descriptor->owner))) {
        *error = kErrInvalidOwner;
        return nullptr;
    }
    // An absent DACL would make CheckAccess grant everything, so the default entries are put in
    // its place and the flag is set.
    if (!descriptor->daclPresent) {
        auto fallback = DefaultSecurity(creator);
        descriptor->daclPresent = true;
        descriptor->dacl = fallback->dacl;
    }
    return descriptor;
}

uint32_t MapGeneric(uint32_t access, const GenericMapping& mapping) {
    if (access & kGenericRead) access |= mapping.read;
    if (access & kGenericWrite) access |= mapping.write;
    if (access & kGenericExecute) access |= mapping.execute;
    if (access & kGenericAll) access |= mapping.all;
    return access & ~(kGenericRead | kGenericWrite | kGenericExecute | kGenericAll);
}

uint32_t CheckAccess(const SecurityDescriptor& descriptor, const Process& caller, uint32_t desired,
                     const GenericMapping& mapping, uint32_t* granted) {
    bool maximum = (desired & kMaximumAllowed) != 0;
    uint32_t wanted = MapGeneric(desired & ~kMaximumAllowed, mapping);
    if (maximum) wanted |= mapping.all;
    uint32_t allowed = 0, denied = 0;
    if (!descriptor.daclPresent || descriptor.daclNull) {
        allowed = mapping.all;
    } else {
        // Granted ahead of the entries, so a denial further on cannot take these two rights from
        // the owner.
        if (descriptor.owner == UserSid(caller)) allowed |= kReadControl | kWriteDac;
        // ACEs in order: the first that speaks of a right decides it.
        for (const Ace& ace : descriptor.dacl) {
            if (!HoldsSid(caller, ace.sid)) continue;
            // Rights already decided are masked out. If one entry allows read and the next denies
            // read and write, read stays allowed and only write is denied.
            uint32_t rights = MapGeneric(ace.mask, mapping) & ~allowed & ~denied;
            (ace.type == 0 ? allowed : denied) |= rights;
        }
    }
    if (maximum) {
        if ((wanted & allowed) == 0 && (desired & ~kMaximumAllowed) == 0 && allowed == 0) return kErrAccessDenied;
        // Rights named beside MAXIMUM_ALLOWED are still mandatory: one that is missing fails the
        // call.
        uint32_t asked = MapGeneric(desired & ~kMaximumAllowed, mapping);
        if ((asked & allowed) != asked) return kErrAccessDenied;
        *granted = allowed & mapping.all;
        return 0;
    }
    // All or nothing. A desired access of 0 passes with nothing granted.
    if ((wanted & allowed) != wanted) return kErrAccessDenied;
    *granted = wanted;
    return 0;
}

}  // namespace qtr5host
