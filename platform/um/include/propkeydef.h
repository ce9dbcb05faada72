// Property keys: a format ID and a property ID.
#pragma once

#include <windef.h>

#ifndef PROPERTYKEY_DEFINED
#define PROPERTYKEY_DEFINED
// Identifies a property by a format GUID and a number within that format, and compares keys by
// both parts.
typedef struct _tagpropertykey {
    GUID fmtid;
    DWORD pid;
} PROPERTYKEY;
static_assert(sizeof(PROPERTYKEY) == 20, "PROPERTYKEY is 20 bytes");
#endif
typedef const PROPERTYKEY& REFPROPERTYKEY;

// As inline constexpr, a key can be defined in a header that several sources include.
#define DEFINE_PROPERTYKEY(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8, pid) \
    inline constexpr PROPERTYKEY name = {{l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}, pid}

inline bool IsEqualPropertyKey(REFPROPERTYKEY a, REFPROPERTYKEY b) {
    return IsEqualGUID(a.fmtid, b.fmtid) && a.pid == b.pid;
}
