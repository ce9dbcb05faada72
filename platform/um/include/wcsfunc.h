// The C run-time's wide-string and formatting functions with Windows semantics
// over 16-bit WCHAR: case-insensitive compares fold ASCII letters, the "_s"
// forms answer an error code (EINVAL, ERANGE, STRUNCATE) and never end the
// process, and the printf family follows the Windows format rules ("%s" in a
// wide format is wide, "l" is 32 bits).
#pragma once

#include <basetsd.h>
#include <errno.h>
#include <stdarg.h>
#include <stddef.h>

typedef int errno_t;
typedef size_t rsize_t;
#ifndef STRUNCATE
#define STRUNCATE 80
#endif
#define _TRUNCATE ((size_t)-1)

size_t wcslen(const WCHAR* s);
size_t wcsnlen(const WCHAR* s, size_t maxCount);
WCHAR* wcscpy(WCHAR* dest, const WCHAR* src);
WCHAR* wcsncpy(WCHAR* dest, const WCHAR* src, size_t count);
WCHAR* wcscat(WCHAR* dest, const WCHAR* src);
WCHAR* wcsncat(WCHAR* dest, const WCHAR* src, size_t count);
int wcscmp(const WCHAR* a, const WCHAR* b);
int wcsncmp(const WCHAR* a, const WCHAR* b, size_t count);
int _wcsicmp(const WCHAR* a, const WCHAR* b);
int _wcsnicmp(const WCHAR* a, const WCHAR* b, size_t count);
inline int wcsicmp(const WCHAR* a, const WCHAR* b) { return _wcsicmp(a, b); }
inline int wcsnicmp(const WCHAR* a, const WCHAR* b, size_t count) { return _wcsnicmp(a, b, count); }
const WCHAR* wcsstr(const WCHAR* haystack, const WCHAR* needle);
WCHAR* wcsstr(WCHAR* haystack, const WCHAR* needle);
const WCHAR* wcschr(const WCHAR* s, WCHAR c);
WCHAR* wcschr(WCHAR* s, WCHAR c);
const WCHAR* wcsrchr(const WCHAR* s, WCHAR c);
WCHAR* wcsrchr(WCHAR* s, WCHAR c);
WCHAR* _wcsdup(const WCHAR* s);  // free() the result
WCHAR* _wcslwr(WCHAR* s);
WCHAR* _wcsupr(WCHAR* s);
WCHAR towlower(WCHAR c);
WCHAR towupper(WCHAR c);
int iswspace(WCHAR c);
int iswdigit(WCHAR c);
unsigned long long _wcstoui64(const WCHAR* s, WCHAR** end, int base);
int _wtoi(const WCHAR* s);

errno_t wcscpy_s(WCHAR* dest, rsize_t destSize, const WCHAR* src);
errno_t wcsncpy_s(WCHAR* dest, rsize_t destSize, const WCHAR* src, rsize_t count);
errno_t wcscat_s(WCHAR* dest, rsize_t destSize, const WCHAR* src);
errno_t wcsncat_s(WCHAR* dest, rsize_t destSize, const WCHAR* src, rsize_t count);
errno_t _wcslwr_s(WCHAR* str, size_t size);
errno_t _wcsupr_s(WCHAR* str, size_t size);
errno_t strcpy_s(char* dest, rsize_t destSize, const char* src);
errno_t strcat_s(char* dest, rsize_t destSize, const char* src);
errno_t strncpy_s(char* dest, rsize_t destSize, const char* src, rsize_t count);
errno_t memcpy_s(void* dest, rsize_t destSize, const void* src, rsize_t count);
errno_t memmove_s(void* dest, rsize_t destSize, const void* src, rsize_t count);

template <size_t N>
errno_t wcscpy_s(WCHAR (&dest)[N], const WCHAR* src) {
    return wcscpy_s(dest, N, src);
}
template <size_t N>
errno_t wcscat_s(WCHAR (&dest)[N], const WCHAR* src) {
    return wcscat_s(dest, N, src);
}
template <size_t N>
errno_t wcsncpy_s(WCHAR (&dest)[N], const WCHAR* src, rsize_t count) {
    return wcsncpy_s(dest, N, src, count);
}
template <size_t N>
errno_t _wcslwr_s(WCHAR (&str)[N]) {
    return _wcslwr_s(str, N);
}
template <size_t N>
errno_t _wcsupr_s(WCHAR (&str)[N]) {
    return _wcsupr_s(str, N);
}

// The formatters answer the characters written without the NUL, or -1: for
// swprintf_s when the text does not fit (the buffer then holds an empty
// string), for _snwprintf_s when it was cut (with _TRUNCATE) or did not fit.
int swprintf_s(WCHAR* buffer, size_t count, const WCHAR* format, ...);
int vswprintf_s(WCHAR* buffer, size_t count, const WCHAR* format, va_list args);
int _snwprintf_s(WCHAR* buffer, size_t sizeOfBuffer, size_t count, const WCHAR* format, ...);
int _vsnwprintf_s(WCHAR* buffer, size_t sizeOfBuffer, size_t count, const WCHAR* format, va_list args);
int _snwprintf(WCHAR* buffer, size_t count, const WCHAR* format, ...);
int _vsnwprintf(WCHAR* buffer, size_t count, const WCHAR* format, va_list args);
int _scwprintf(const WCHAR* format, ...);
int sprintf_s(char* buffer, size_t count, const char* format, ...);
int vsprintf_s(char* buffer, size_t count, const char* format, va_list args);
int _snprintf_s(char* buffer, size_t sizeOfBuffer, size_t count, const char* format, ...);
int _vsnprintf_s(char* buffer, size_t sizeOfBuffer, size_t count, const char* format, va_list args);
template <size_t N>
int swprintf_s(WCHAR (&buffer)[N], const WCHAR* format, ...) {
    va_list args;
    va_start(args, format);
    int n = vswprintf_s(buffer, N, format, args);
    va_end(args);
    return n;
}
// Standard output takes the text as UTF-8.
int wprintf(const WCHAR* format, ...);
int vwprintf(const WCHAR* format, va_list args);
int wprintf_s(const WCHAR* format, ...);
