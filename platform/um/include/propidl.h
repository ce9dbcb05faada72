// Property values: the tagged value of a property store, and its clearing.
#pragma once

#include <objbase.h>
#include <string.h>

typedef USHORT VARTYPE;

enum VARENUM {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I4 = 3,
    VT_BOOL = 11,
    VT_UI4 = 19,
    VT_LPWSTR = 31,
    VT_BLOB = 65,
};

typedef struct tagBLOB {
    ULONG cbSize;
    BYTE* pBlobData;
} BLOB;

typedef struct tagPROPVARIANT {
    VARTYPE vt;
    WORD wReserved1;
    WORD wReserved2;
    WORD wReserved3;
    union {
        LONG lVal;
        ULONG ulVal;
        LPWSTR pwszVal;  // CoTaskMemAlloc'd
        BLOB blob;       // CoTaskMemAlloc'd data
    };
} PROPVARIANT, *LPPROPVARIANT;
typedef const PROPVARIANT* REFPROPVARIANT;
static_assert(sizeof(PROPVARIANT) == 24, "PROPVARIANT is 24 bytes on x64");

inline VOID PropVariantInit(PROPVARIANT* value) { memset(value, 0, sizeof(PROPVARIANT)); }
// Frees what the value owns and leaves it VT_EMPTY.
HRESULT WINAPI PropVariantClear(PROPVARIANT* value);
