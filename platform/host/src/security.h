// Security descriptors of host objects and the access check against the
// calling process's identity (its Unix user, or LocalSystem for a service the
// service manager started).
#pragma once

#include "access.h"

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

namespace qtr5host {

class Process;

struct Ace {
    uint32_t type = 0;  // 0 allowed, 1 denied
    uint32_t mask = 0;
    std::u16string sid;
};

struct SecurityDescriptor {
    std::u16string owner;
    bool daclPresent = false;
    bool daclNull = false;  // present without an ACL: open to everybody
    std::vector<Ace> dacl;
};

// The rights that the generic ones stand for, per object type.

// The well-known SIDs the host gives its processes.
inline constexpr const char16_t* kSidEveryone = u"S-1-1-0";
inline constexpr const char16_t* kSidLocal = u"S-1-2-0";
inline constexpr const char16_t* kSidInteractive = u"S-1-5-4";
inline constexpr const char16_t* kSidAuthenticatedUsers = u"S-1-5-11";
inline constexpr const char16_t* kSidLocalSystem = u"S-1-5-18";
inline constexpr const char16_t* kSidAdministrators = u"S-1-5-32-544";

// The user SID of a process: LocalSystem for a service process, else the SID
// of its Unix user (the one its registry hive is named by).
std::u16string UserSid(const Process& process);
bool HoldsSid(const Process& process, const std::u16string& sid);
// The machine's administrators: its services, root and the user the host
// runs as. Every other local user is served only where a descriptor grants it.
bool IsAdministrator(const Process& process);
bool IsAdministratorUser(uint32_t user);

// Reads a descriptor as platform/um sends it (see the wire note in
// security.cpp); false for a malformed one. An empty blob is no descriptor.
bool ReadSecurity(const uint8_t* data, size_t size, SecurityDescriptor* descriptor);
// What an object made without a descriptor gets: its creator's user, the
// machine and the administrators have every right.
std::shared_ptr<SecurityDescriptor> DefaultSecurity(const Process& creator);
// The descriptor a create asks for, its owner the creator unless it names one
// the creator holds; null (with *error) for a malformed one or a foreign owner.
std::shared_ptr<SecurityDescriptor> SecurityForCreate(const Process& creator, const uint8_t* data, size_t size,
                                                      uint32_t* error);

// Answers 0 with the rights granted, or ERROR_ACCESS_DENIED. The owner holds
// READ_CONTROL and WRITE_DAC by ownership; MAXIMUM_ALLOWED asks for all that
// the descriptor grants.
uint32_t CheckAccess(const SecurityDescriptor& descriptor, const Process& caller, uint32_t desired,
                     const GenericMapping& mapping, uint32_t* granted);
uint32_t MapGeneric(uint32_t access, const GenericMapping& mapping);

}  // namespace qtr5host
