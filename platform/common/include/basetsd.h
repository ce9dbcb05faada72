// Windows base types with their Windows (LLP64) sizes, shared by the kernel-mode
// and user-mode headers. ULONG and LONG are 32 bits here as on Windows, WCHAR is
// a 16-bit UTF-16 code unit, pointers are 64 bits.
#pragma once

#include <sal.h>

#include <stddef.h>
#include <stdint.h>

#ifndef QTR5_BASETSD_H
#define QTR5_BASETSD_H

// As a macro it is replaced before compilation, so f(VOID) becomes f(void), an empty parameter
// list.
#define VOID void
typedef void* PVOID;
typedef void* LPVOID;
typedef const void* PCVOID;
typedef const void* LPCVOID;

typedef char CHAR;
typedef unsigned char UCHAR;
typedef int8_t CCHAR;
typedef int16_t SHORT;
typedef int16_t CSHORT;
typedef uint16_t USHORT;
// Built on int32_t because plain long is 64 bits on LP64 systems. LONG, INT, BOOL and HRESULT are
// therefore one type here, and overloads that differ only in these names clash.
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef int32_t INT;
typedef uint32_t UINT;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef uint64_t DWORDLONG;
// A type of its own that matches u"" literals; an L"" literal does not convert to it.
typedef char16_t WCHAR;

typedef UCHAR BOOLEAN;
typedef UCHAR BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef uint64_t DWORD64;
typedef uint64_t QWORD;
// Four bytes, while BOOLEAN is one. Storing 0x100 in a BOOLEAN leaves 0, so test a flag with != 0
// before narrowing it.
typedef int32_t BOOL;

typedef int8_t INT8;
typedef uint8_t UINT8;
typedef int16_t INT16;
typedef uint16_t UINT16;
typedef int32_t INT32;
typedef uint32_t UINT32;
typedef int64_t INT64;
typedef uint64_t UINT64;
typedef int32_t LONG32;
typedef uint32_t ULONG32;
typedef int64_t LONG64;
typedef uint64_t ULONG64;

typedef intptr_t INT_PTR;
typedef uintptr_t UINT_PTR;
typedef intptr_t LONG_PTR;
typedef uintptr_t ULONG_PTR;
typedef uintptr_t DWORD_PTR;
typedef DWORD_PTR* PDWORD_PTR;
typedef ULONG_PTR SIZE_T;
typedef LONG_PTR SSIZE_T;

typedef CHAR* PCHAR;
typedef CHAR* PSTR;
typedef CHAR* LPSTR;
typedef const CHAR* PCSTR;
typedef const CHAR* LPCSTR;
typedef CHAR* PSZ;
typedef const CHAR* PCSZ;
typedef WCHAR* PWCHAR;
typedef WCHAR* PWSTR;
typedef WCHAR* LPWSTR;
typedef const WCHAR* PCWSTR;
typedef const WCHAR* LPCWSTR;
typedef const WCHAR* PCWCH;
typedef UCHAR* PUCHAR;
typedef USHORT* PUSHORT;
typedef SHORT* PSHORT;
typedef ULONG* PULONG;
typedef LONG* PLONG;
typedef BOOLEAN* PBOOLEAN;
typedef BYTE* PBYTE;
typedef BYTE* LPBYTE;
typedef WORD* PWORD;
typedef DWORD* PDWORD;
typedef DWORD* LPDWORD;
typedef LONGLONG* PLONGLONG;
typedef ULONGLONG* PULONGLONG;
typedef DWORDLONG* PDWORDLONG;
typedef ULONG_PTR* PULONG_PTR;
typedef SIZE_T* PSIZE_T;
typedef UINT32* PUINT32;
typedef INT* PINT;
typedef UINT* PUINT;
typedef BOOL* PBOOL;
typedef BOOL* LPBOOL;
typedef PVOID* PPVOID;

typedef PVOID HANDLE;
typedef HANDLE* PHANDLE;
// Signed, so a code with the top bit set, such as 0x8007001F, is negative and a test for < 0 finds
// the failure.
typedef LONG HRESULT;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
#ifndef NULL
#define NULL nullptr
#endif

#define MAXUCHAR 0xff
#define MAXUSHORT 0xffff
#define MAXULONG 0xffffffffU
#define MAXLONG 0x7fffffff
// Written as a subtraction because 2147483648 does not fit in an int, so negating that literal
// would give a 64-bit constant.
#define MINLONG (-MAXLONG - 1)
#define MAXLONGLONG (0x7fffffffffffffffLL)
#define MAXULONG_PTR (~((ULONG_PTR)0))
#define MAXSIZE_T (~((SIZE_T)0))

// The halves overlay QuadPart with the low one first, as little-endian storage needs. A QuadPart
// of -2 reads as LowPart 0xFFFFFFFE and HighPart -1; the sign lives in HighPart alone.
typedef union _LARGE_INTEGER {
    struct {
        ULONG LowPart;
        LONG HighPart;
    };
    struct {
        ULONG LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef union _ULARGE_INTEGER {
    struct {
        ULONG LowPart;
        ULONG HighPart;
    };
    struct {
        ULONG LowPart;
        ULONG HighPart;
    } u;
    ULONGLONG QuadPart;
} ULARGE_INTEGER, *PULARGE_INTEGER;

typedef struct _LIST_ENTRY {
    struct _LIST_ENTRY* Flink;
    struct _LIST_ENTRY* Blink;
} LIST_ENTRY, *PLIST_ENTRY;

typedef struct _SINGLE_LIST_ENTRY {
    struct _SINGLE_LIST_ENTRY* Next;
} SINGLE_LIST_ENTRY, *PSINGLE_LIST_ENTRY;

// Wide literals: TEXT("x") is u"x" here and L"x" on Windows.
#define QTR5_WIDEN2(x) u##x
// The extra macro level expands x before u is pasted on. With a direct paste, TEXT(NAME) would
// become the identifier uNAME instead of the wide form of NAME's string.
#define TEXT(x) QTR5_WIDEN2(x)
#define __TEXT(x) QTR5_WIDEN2(x)

// Calling conventions and annotations have no meaning on this compiler.
#define NTAPI
#define WINAPI
#define APIENTRY
#define CALLBACK
#define __stdcall
#define __cdecl
#define STDMETHODCALLTYPE
#define STDAPICALLTYPE
#define FASTCALL
#define DECLSPEC_NOINLINE __attribute__((noinline))
#define FORCEINLINE inline __attribute__((always_inline))
#define UNREFERENCED_PARAMETER(p) ((void)(p))

#define IN
#define OUT
#define OPTIONAL

#define FIELD_OFFSET(type, field) ((LONG)offsetof(type, field))
// sizeof does not evaluate its operand, so the null pointer is not dereferenced.
#define RTL_FIELD_SIZE(type, field) (sizeof(((type*)0)->field))
// Needs a real array. For a WCHAR* parameter it would compute 8 / 2 = 4, whatever the buffer's
// length.
#define RTL_NUMBER_OF(a) (sizeof(a) / sizeof((a)[0]))
#define ARRAYSIZE(a) RTL_NUMBER_OF(a)
#define _countof(a) RTL_NUMBER_OF(a)
// The PCHAR cast makes the subtraction count bytes: a field at offset 16 with address 0x1010 gives
// a record at 0x1000. The address must point at that very field; a null one does not come back as
// null.
#define CONTAINING_RECORD(address, type, field) ((type*)((PCHAR)(address) - (ULONG_PTR)offsetof(type, field)))

#define MAKEWORD(a, b) ((WORD)(((BYTE)(((DWORD_PTR)(a)) & 0xff)) | ((WORD)((BYTE)(((DWORD_PTR)(b)) & 0xff))) << 8))
// The high word is widened to DWORD before the shift, so MAKELONG(0, 0x8000) builds 0x80000000
// without overflowing an int; as a LONG the result is negative.
#define MAKELONG(a, b) \
    ((LONG)(((WORD)(((DWORD_PTR)(a)) & 0xffff)) | ((DWORD)((WORD)(((DWORD_PTR)(b)) & 0xffff))) << 16))
#define LOWORD(l) ((WORD)(((DWORD_PTR)(l)) & 0xffff))
// Takes bits 16 to 31 and drops those above, so 0x12345678 gives 0x1234.
#define HIWORD(l) ((WORD)((((DWORD_PTR)(l)) >> 16) & 0xffff))
#define LOBYTE(w) ((BYTE)(((DWORD_PTR)(w)) & 0xff))
#define HIBYTE(w) ((BYTE)((((DWORD_PTR)(w)) >> 8) & 0xff))

static_assert(sizeof(CHAR) == 1 && sizeof(UCHAR) == 1 && sizeof(BOOLEAN) == 1, "8-bit types");
static_assert(sizeof(SHORT) == 2 && sizeof(USHORT) == 2 && sizeof(WCHAR) == 2, "16-bit types");
static_assert(sizeof(LONG) == 4 && sizeof(ULONG) == 4 && sizeof(DWORD) == 4 && sizeof(BOOL) == 4, "32-bit types");
static_assert(sizeof(LONGLONG) == 8 && sizeof(ULONGLONG) == 8, "64-bit types");
// Stops a 32-bit build, where pointers and SIZE_T would be 4 bytes.
static_assert(sizeof(PVOID) == 8 && sizeof(ULONG_PTR) == 8 && sizeof(SIZE_T) == 8, "x64 pointers");
static_assert(sizeof(LARGE_INTEGER) == 8 && sizeof(LIST_ENTRY) == 16, "structure sizes");

#endif
