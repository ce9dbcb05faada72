// Basic Win32 types of user mode: handles of the window and module kinds,
// message parameters, and the small structures every header uses.
#pragma once

#include <basetsd.h>
#include <guiddef.h>
#include <winerror.h>

// Gives each handle kind its own pointer type, so that the compiler rejects a window passed where
// a registry key is expected, and defines the integers and plain structures that cross the API.
// HMODULE and HCURSOR are aliases of another handle and mix freely with it, while HGDIOBJ and the
// memory handles are bare pointers without that check. The assertions at the end stop the build if
// a structure or message parameter changes size.
#define DECLARE_HANDLE(name) \
    struct name##__ {        \
        int unused;          \
    };                       \
    typedef struct name##__* name

DECLARE_HANDLE(HWND);
DECLARE_HANDLE(HINSTANCE);
DECLARE_HANDLE(HKEY);
DECLARE_HANDLE(HICON);
DECLARE_HANDLE(HMENU);
DECLARE_HANDLE(HBRUSH);
DECLARE_HANDLE(HDC);
DECLARE_HANDLE(HFONT);
DECLARE_HANDLE(HBITMAP);
DECLARE_HANDLE(HGDIOBJ__);
DECLARE_HANDLE(HRSRC);
DECLARE_HANDLE(HDEVNOTIFY__);
typedef HINSTANCE HMODULE;
typedef HICON HCURSOR;
typedef HKEY* PHKEY;
typedef HANDLE* LPHANDLE;
typedef PVOID HGLOBAL;
typedef PVOID HLOCAL;
typedef PVOID HDEVNOTIFY;
typedef void* HGDIOBJ;

typedef UINT_PTR WPARAM;
typedef LONG_PTR LPARAM;
typedef LONG_PTR LRESULT;
typedef WORD ATOM;
typedef DWORD COLORREF;
typedef LONG* LPLONG;
typedef float FLOAT;
typedef unsigned char byte;
typedef BYTE* PBYTE;
typedef char16_t* BSTR;
typedef DWORD LCID;
typedef WORD LANGID;
typedef ULONG_PTR HCRYPTPROV;

typedef INT_PTR(WINAPI* FARPROC)();
typedef INT_PTR(WINAPI* NEARPROC)();
typedef INT_PTR(WINAPI* PROC)();

#ifndef MAX_PATH
#define MAX_PATH 260
#endif

typedef struct tagPOINT {
    LONG x;
    LONG y;
} POINT, *PPOINT, *LPPOINT;

typedef struct tagRECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
} RECT, *PRECT, *LPRECT;
typedef const RECT* LPCRECT;

typedef struct tagSIZE {
    LONG cx;
    LONG cy;
} SIZE, *PSIZE, *LPSIZE;

typedef struct _FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME, *PFILETIME, *LPFILETIME;

typedef struct _SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
} SYSTEMTIME, *PSYSTEMTIME, *LPSYSTEMTIME;

#define MAKEINTRESOURCEW(i) ((LPWSTR)((ULONG_PTR)((WORD)(i))))
// Tells a number packed by MAKEINTRESOURCEW from a real string pointer: 0xFFFF shifted right by 16
// gives 0 and counts as a number, 0x10000 gives 1 and counts as a pointer.
#define IS_INTRESOURCE(r) ((((ULONG_PTR)(r)) >> 16) == 0)
// Red sits in the lowest byte: RGB(1, 2, 3) gives 0x00030201. Each part is cut to a byte first, so
// 256 becomes 0.
#define RGB(r, g, b) ((COLORREF)(((BYTE)(r) | ((WORD)((BYTE)(g)) << 8)) | (((DWORD)(BYTE)(b)) << 16)))

static_assert(sizeof(POINT) == 8 && sizeof(RECT) == 16 && sizeof(FILETIME) == 8 && sizeof(SYSTEMTIME) == 16,
              "Win32 structure sizes");
static_assert(sizeof(WPARAM) == 8 && sizeof(LPARAM) == 8 && sizeof(LRESULT) == 8, "message parameters are 64 bits");
