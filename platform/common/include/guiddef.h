// GUID, IID and CLSID. DEFINE_GUID gives one inline definition per name, so it
// needs no INITGUID translation unit; <initguid.h> is kept for Windows sources.
#pragma once

#include <basetsd.h>
#include <string.h>

#ifndef GUID_DEFINED
#define GUID_DEFINED
// Gives the 16-byte GUID its aliases, a macro to define constants and bytewise comparisons, which
// the operators and the IID and CLSID macros share.
typedef struct _GUID {
    ULONG Data1;
    USHORT Data2;
    USHORT Data3;
    UCHAR Data4[8];
} GUID;
#endif

typedef GUID IID;
typedef GUID CLSID;
typedef GUID* LPGUID;
typedef GUID* PGUID;
typedef const GUID* LPCGUID;
typedef GUID* LPIID;
typedef GUID* LPCLSID;
typedef const GUID& REFGUID;
typedef const IID& REFIID;
typedef const CLSID& REFCLSID;

// The fields add up to 4 + 2 + 2 + 8 bytes, so this size leaves no padding, and IsEqualGUID may
// compare raw memory.
static_assert(sizeof(GUID) == 16, "GUID is 16 bytes");

#define DEFINE_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
    inline constexpr GUID name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}

// Drops the GUID string g and leaves a plain struct declaration.
#define DEFINE_GUIDSTRUCT(g, n) struct n
#define DEFINE_GUIDNAMED(n) n

inline bool IsEqualGUID(REFGUID a, REFGUID b) { return memcmp(&a, &b, sizeof(GUID)) == 0; }
#define IsEqualGUIDAligned(a, b) IsEqualGUID((a), (b))
#define IsEqualIID(a, b) IsEqualGUID((a), (b))
#define IsEqualCLSID(a, b) IsEqualGUID((a), (b))
inline bool operator==(REFGUID a, REFGUID b) { return IsEqualGUID(a, b); }
inline bool operator!=(REFGUID a, REFGUID b) { return !IsEqualGUID(a, b); }

DEFINE_GUID(GUID_NULL, 0x00000000, 0x0000, 0x0000, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00);
