// Access rights of host objects: the generic rights each object type maps,
// as the object manager maps them with the type's generic mapping.
#pragma once

#include "objects.h"

#include <stdint.h>

namespace qtr5host {

inline constexpr uint32_t kSynchronize = 0x00100000;
inline constexpr uint32_t kReadControl = 0x00020000;  // STANDARD_RIGHTS_READ, _WRITE and _EXECUTE
inline constexpr uint32_t kWriteDac = 0x00040000;
inline constexpr uint32_t kGenericRead = 0x80000000;
inline constexpr uint32_t kGenericWrite = 0x40000000;
inline constexpr uint32_t kGenericExecute = 0x20000000;
inline constexpr uint32_t kGenericAll = 0x10000000;
inline constexpr uint32_t kMaximumAllowed = 0x02000000;
inline constexpr uint32_t kEventModifyState = 0x0002;
inline constexpr uint32_t kSemaphoreModifyState = 0x0002;
inline constexpr uint32_t kKeyQueryValue = 0x0001;
inline constexpr uint32_t kKeySetValue = 0x0002;
inline constexpr uint32_t kKeyCreateSubKey = 0x0004;
inline constexpr uint32_t kKeyEnumerateSubKeys = 0x0008;
inline constexpr uint32_t kKeyNotify = 0x0010;

struct GenericMapping {
    uint32_t read, write, execute, all;
};

const GenericMapping& MappingOf(ObjectType type);

// GENERIC_* become the type's rights and MAXIMUM_ALLOWED all of them (an
// object with a descriptor is checked against it instead); bits the type does not know go
// (SYNCHRONIZE too, for a type that cannot be waited on).
uint32_t MapAccess(ObjectType type, uint32_t desired);

}  // namespace qtr5host
