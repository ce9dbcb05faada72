// Wide strings, the "_s" family and formatting with Windows semantics.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

#include <string>

#include <winfmt.h>

namespace {

// Supplies the C runtime's wide-string functions, the bounds-checked "_s" family, printf-style
// formatting and a few Kernel32 string calls for 16-bit characters. The public functions are
// mostly thin wrappers: bounded copies and appends go through CopyN and CatN, formatted output
// through PrintS and PrintNS, and the text itself is produced by winfmt. Case folding covers ASCII
// letters only, so results do not depend on a locale. The checked functions report errors through
// return values, and many of them also empty the destination.
WCHAR Lower(WCHAR c) { return (c >= u'A' && c <= u'Z') ? WCHAR(c + 32) : c; }
WCHAR Upper(WCHAR c) { return (c >= u'a' && c <= u'z') ? WCHAR(c - 32) : c; }

template <typename C>
size_t BoundedLength(const C* s, size_t max) {
    // The bound is tested before the character is read, so s[max] is never touched. A result equal
    // to max means no terminator was found.
    size_t n = 0;
    while (n < max && s[n]) ++n;
    return n;
}

// The leading ASCII of s, for the C library's number parsers.
std::string AsciiPrefix(const WCHAR* s) {
    // One char per WCHAR, so an offset in the result is the same offset in s.
    std::string narrow;
    while (*s && *s < 128) narrow += static_cast<char>(*s++);
    return narrow;
}

// The "_s" copy: at most count units of src whole, or nothing; with truncate,
// as much of src as fits. Errors are answered, never raised.
template <typename C>
errno_t CopyN(C* dest, rsize_t destSize, const C* src, rsize_t count, bool truncate) {
    if (!dest || destSize == 0) return EINVAL;
    // A null source still leaves a terminated empty string, and counts as success only when
    // nothing was to be copied.
    if (!src) {
        dest[0] = 0;
        return count == 0 ? 0 : EINVAL;
    }
    // When truncating, count is _TRUNCATE and no real length, so the destination size bounds the
    // scan instead.
    size_t n = BoundedLength(src, truncate ? destSize : count);
    // Equality already fails, as the terminator needs a unit of its own. With destSize 4, "abc"
    // fits; "abcd" either becomes "abc" with STRUNCATE or leaves "" with ERANGE.
    if (n >= destSize) {
        if (truncate) {
            memmove(dest, src, (destSize - 1) * sizeof(C));
            dest[destSize - 1] = 0;
            return STRUNCATE;
        }
        dest[0] = 0;
        return ERANGE;
    }
    // memmove permits source and destination to overlap.
    memmove(dest, src, n * sizeof(C));
    dest[n] = 0;
    return 0;
}

// The "_s" append: the copy's rules, after what dest holds, which must be
// terminated within destSize; a failed append leaves "".
template <typename C>
errno_t CatN(C* dest, rsize_t destSize, const C* src, rsize_t count, bool truncate) {
    if (!dest || destSize == 0 || !src) return CopyN(dest, destSize, src, count, truncate);
    // A length equal to destSize means the terminator is missing, and appending would then have no
    // valid starting point.
    size_t have = BoundedLength(dest, destSize);
    if (have == destSize) {
        dest[0] = 0;
        return EINVAL;  // not terminated within its size
    }
    // Only the room after the existing text is offered, and the copy overwrites the old
    // terminator. With destSize 6 and "abc" in place, 3 units remain, enough for "de" and its
    // terminator.
    errno_t e = CopyN(dest + have, destSize - have, src, count, truncate);
    // CopyN has emptied only the tail by now, so the old text is still there and has to be dropped
    // separately.
    if (e == ERANGE) dest[0] = 0;
    return e;
}

// vsprintf_s: the whole text or "" and -1.
template <typename C>
int PrintS(C* buffer, size_t count, const C* format, va_list args) {
    if (!buffer || count == 0 || !format) {
        if (buffer && count) buffer[0] = 0;
        return -1;
    }
    int n = winfmt::FormatV(buffer, count, format, args);
    // A length equal to count has no room for the terminator: with count 6, "hello" passes and
    // "hello!" fails.
    if (n < 0 || static_cast<size_t>(n) >= count) {
        buffer[0] = 0;
        return -1;
    }
    return n;
}

// _vsnprintf_s: at most count characters; a cut text stays when count or
// _TRUNCATE asked for the cut.
template <typename C>
int PrintNS(C* buffer, size_t sizeOfBuffer, size_t count, const C* format, va_list args) {
    if (!buffer || sizeOfBuffer == 0 || !format) return -1;
    // The limit includes the terminator, hence count + 1. _TRUNCATE is the largest size_t and is
    // handled first, so the addition cannot wrap.
    size_t limit = count == _TRUNCATE ? sizeOfBuffer : (count + 1 < sizeOfBuffer ? count + 1 : sizeOfBuffer);
    int n = winfmt::FormatV(buffer, limit, format, args);
    if (n < 0) {
        buffer[0] = 0;
        return -1;
    }
    if (static_cast<size_t>(n) >= limit) {
        // With a buffer of 10 and count 3 the limit is 4, so "hello" leaves "hel" and returns -1.
        // The result alone therefore does not tell a cut text from an error.
        if (count == _TRUNCATE || limit < sizeOfBuffer) return -1;  // cut, and terminated
        buffer[0] = 0;
        return -1;
    }
    return n;
}

}  // namespace

size_t wcslen(const WCHAR* s) {
    size_t n = 0;
    while (s[n]) ++n;
    return n;
}

size_t wcsnlen(const WCHAR* s, size_t maxCount) { return BoundedLength(s, maxCount); }

WCHAR* wcscpy(WCHAR* dest, const WCHAR* src) {
    WCHAR* d = dest;
    // Copies up to and including the terminator with no bound, so dest must have room for all of
    // src.
    while ((*d++ = *src++)) {
    }
    return dest;
}

WCHAR* wcsncpy(WCHAR* dest, const WCHAR* src, size_t count) {
    size_t i = 0;
    for (; i < count && src[i]; ++i) dest[i] = src[i];
    // Fills the rest with zeros. When src has count or more characters this loop does nothing and
    // dest gets no terminator: count 3 with "abcd" stores just "abc".
    for (; i < count; ++i) dest[i] = 0;
    return dest;
}

WCHAR* wcscat(WCHAR* dest, const WCHAR* src) {
    wcscpy(dest + wcslen(dest), src);
    return dest;
}

WCHAR* wcsncat(WCHAR* dest, const WCHAR* src, size_t count) {
    WCHAR* d = dest + wcslen(dest);
    size_t i = 0;
    for (; i < count && src[i]; ++i) d[i] = src[i];
    // Written after up to count characters, so dest needs room for count + 1 units beyond its
    // present text.
    d[i] = 0;
    return dest;
}

int wcscmp(const WCHAR* a, const WCHAR* b) {
    while (*a && *a == *b) ++a, ++b;
    // Gives exactly -1, 0 or 1. Both characters are zero when the strings are equal.
    return (*a > *b) - (*a < *b);
}

int wcsncmp(const WCHAR* a, const WCHAR* b, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (a[i] != b[i]) return (a[i] > b[i]) - (a[i] < b[i]);
        // Stops at a shared terminator, so the strings may be shorter than count.
        if (!a[i]) return 0;
    }
    return 0;
}

int _wcsnicmp(const WCHAR* a, const WCHAR* b, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        // Comparing in lower case settles the order of characters between "Z" and "a": an
        // underscore sorts before "A", because "A" is compared as "a".
        WCHAR x = Lower(a[i]), y = Lower(b[i]);
        if (x != y) return (x > y) - (x < y);
        if (!x) return 0;
    }
    return 0;
}

// The largest count leaves the terminator to end the comparison.
int _wcsicmp(const WCHAR* a, const WCHAR* b) { return _wcsnicmp(a, b, static_cast<size_t>(-1)); }

const WCHAR* wcsstr(const WCHAR* haystack, const WCHAR* needle) {
    // An empty needle matches at the start, even in an empty haystack.
    if (!*needle) return haystack;
    size_t n = wcslen(needle);
    for (; *haystack; ++haystack)
        if (*haystack == *needle && wcsncmp(haystack, needle, n) == 0) return haystack;
    return nullptr;
}
WCHAR* wcsstr(WCHAR* haystack, const WCHAR* needle) {
    // The cast to const picks the other overload; without it this function would call itself
    // forever.
    return const_cast<WCHAR*>(wcsstr(const_cast<const WCHAR*>(haystack), needle));
}

const WCHAR* wcschr(const WCHAR* s, WCHAR c) {
    for (;; ++s) {
        // Tested before the end check, so searching for 0 returns the address of the terminator.
        if (*s == c) return s;
        if (!*s) return nullptr;
    }
}
WCHAR* wcschr(WCHAR* s, WCHAR c) { return const_cast<WCHAR*>(wcschr(const_cast<const WCHAR*>(s), c)); }

const WCHAR* wcsrchr(const WCHAR* s, WCHAR c) {
    const WCHAR* found = nullptr;
    for (;; ++s) {
        // Keeps overwriting until the end, which leaves the last match. The terminator itself can
        // be matched as well.
        if (*s == c) found = s;
        if (!*s) return found;
    }
}
WCHAR* wcsrchr(WCHAR* s, WCHAR c) { return const_cast<WCHAR*>(wcsrchr(const_cast<const WCHAR*>(s), c)); }

// The copy comes from malloc, so the caller releases it with free. It is null when memory runs
// out.
WCHAR* _wcsdup(const WCHAR* s) {
    size_t n = wcslen(s) + 1;
    auto* d = static_cast<WCHAR*>(malloc(n * sizeof(WCHAR)));
    if (d) memcpy(d, s, n * sizeof(WCHAR));
    return d;
}

WCHAR* _wcslwr(WCHAR* s) {
    for (WCHAR* p = s; *p; ++p) *p = Lower(*p);
    return s;
}

WCHAR* _wcsupr(WCHAR* s) {
    for (WCHAR* p = s; *p; ++p) *p = Upper(*p);
    return s;
}

WCHAR towlower(WCHAR c) { return Lower(c); }
WCHAR towupper(WCHAR c) { return Upper(c); }
// Accepts the space and codes 9 to 13, tab through carriage return; wider Unicode spaces do not
// count.
int iswspace(WCHAR c) { return c == u' ' || (c >= 9 && c <= 13); }
int iswdigit(WCHAR c) { return c >= u'0' && c <= u'9'; }

unsigned long long _wcstoui64(const WCHAR* s, WCHAR** end, int base) {
    std::string narrow = AsciiPrefix(s);
    char* e = nullptr;
    unsigned long long v = strtoull(narrow.c_str(), &e, base);
    // The parser's stopping point is carried over as an offset: for "12x" it is 2, so end points
    // at the "x". With no digits the offset is 0 and end equals s.
    if (end) *end = const_cast<WCHAR*>(s + (e - narrow.c_str()));
    return v;
}

// Parsing ends at the first non-ASCII character, and text without a leading number gives 0.
int _wtoi(const WCHAR* s) { return atoi(AsciiPrefix(s).c_str()); }

// ---------------------------------------------------------------------------
// The "_s" family
// ---------------------------------------------------------------------------
errno_t wcscpy_s(WCHAR* dest, rsize_t destSize, const WCHAR* src) {
    // Passing destSize as the count makes a source that is too long fail with ERANGE rather than
    // be cut.
    return CopyN(dest, destSize, src, destSize, false);
}

errno_t wcsncpy_s(WCHAR* dest, rsize_t destSize, const WCHAR* src, rsize_t count) {
    // Only the special count _TRUNCATE permits a cut; an ordinary count that does not fit is an
    // error.
    return CopyN(dest, destSize, src, count, count == _TRUNCATE);
}

errno_t wcscat_s(WCHAR* dest, rsize_t destSize, const WCHAR* src) { return CatN(dest, destSize, src, destSize, false); }

errno_t wcsncat_s(WCHAR* dest, rsize_t destSize, const WCHAR* src, rsize_t count) {
    return CatN(dest, destSize, src, count, count == _TRUNCATE);
}

static errno_t CaseFold(WCHAR* str, size_t size, WCHAR (*fold)(WCHAR)) {
    if (!str) return EINVAL;
    size_t n = wcsnlen(str, size);
    // No terminator within size. A size of 0 also lands here, and then nothing may be written.
    if (n == size) {
        if (size) str[0] = 0;
        return EINVAL;
    }
    for (size_t i = 0; i < n; ++i) str[i] = fold(str[i]);
    return 0;
}
errno_t _wcslwr_s(WCHAR* str, size_t size) { return CaseFold(str, size, Lower); }
errno_t _wcsupr_s(WCHAR* str, size_t size) { return CaseFold(str, size, Upper); }

errno_t strcpy_s(char* dest, rsize_t destSize, const char* src) { return CopyN(dest, destSize, src, destSize, false); }

errno_t strcat_s(char* dest, rsize_t destSize, const char* src) { return CatN(dest, destSize, src, destSize, false); }

errno_t strncpy_s(char* dest, rsize_t destSize, const char* src, rsize_t count) {
    return CopyN(dest, destSize, src, count, count == _TRUNCATE);
}

errno_t memcpy_s(void* dest, rsize_t destSize, const void* src, rsize_t count) {
    if (count == 0) return 0;
    if (!dest) return EINVAL;
    if (!src) {
        // A failed copy clears the whole destination, so old contents cannot be mistaken for the
        // result. memmove_s differs in leaving dest as it was.
        memset(dest, 0, destSize);
        return EINVAL;
    }
    if (destSize < count) {
        memset(dest, 0, destSize);
        return ERANGE;
    }
    memcpy(dest, src, count);
    return 0;
}

errno_t memmove_s(void* dest, rsize_t destSize, const void* src, rsize_t count) {
    if (count == 0) return 0;
    if (!dest || !src) return EINVAL;
    // Reports the error before a byte is moved.
    if (destSize < count) return ERANGE;
    memmove(dest, src, count);
    return 0;
}

// ---------------------------------------------------------------------------
// Formatting
// ---------------------------------------------------------------------------
int vswprintf_s(WCHAR* buffer, size_t count, const WCHAR* format, va_list args) {
    return PrintS(buffer, count, format, args);
}

int swprintf_s(WCHAR* buffer, size_t count, const WCHAR* format, ...) {
    va_list args;
    va_start(args, format);
    // Forwards to the va_list form, which does the work; the other variadic functions here follow
    // the same pattern.
    int n = vswprintf_s(buffer, count, format, args);
    va_end(args);
    return n;
}

int _vsnwprintf_s(WCHAR* buffer, size_t sizeOfBuffer, size_t count, const WCHAR* format, va_list args) {
    return PrintNS(buffer, sizeOfBuffer, count, format, args);
}

int _snwprintf_s(WCHAR* buffer, size_t sizeOfBuffer, size_t count, const WCHAR* format, ...) {
    va_list args;
    va_start(args, format);
    int n = _vsnwprintf_s(buffer, sizeOfBuffer, count, format, args);
    va_end(args);
    return n;
}

int _vsnwprintf(WCHAR* buffer, size_t count, const WCHAR* format, va_list args) {
    // No terminator when the text fills the buffer exactly, and -1 when cut.
    std::u16string text = winfmt::ToString(format, args);
    size_t n = text.size();
    // With count 5, "hello" is stored without a terminator and returns 5, "hell" is terminated and
    // returns 4, and "hello!" stores "hello" and returns -1.
    size_t copy = n < count ? n : count;
    if (copy) memcpy(buffer, text.data(), copy * sizeof(WCHAR));
    if (n < count) buffer[n] = 0;
    return n > count ? -1 : static_cast<int>(n);
}

int _snwprintf(WCHAR* buffer, size_t count, const WCHAR* format, ...) {
    va_list args;
    va_start(args, format);
    int n = _vsnwprintf(buffer, count, format, args);
    va_end(args);
    return n;
}

int _scwprintf(const WCHAR* format, ...) {
    va_list args;
    va_start(args, format);
    // With no buffer and no room nothing is stored, and only the length is of use. It excludes the
    // terminator, so a caller allocates one unit more.
    int n = winfmt::FormatV(static_cast<WCHAR*>(nullptr), 0, format, args);
    va_end(args);
    return n;
}

int vsprintf_s(char* buffer, size_t count, const char* format, va_list args) {
    return PrintS(buffer, count, format, args);
}

int sprintf_s(char* buffer, size_t count, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = vsprintf_s(buffer, count, format, args);
    va_end(args);
    return n;
}

int _vsnprintf_s(char* buffer, size_t sizeOfBuffer, size_t count, const char* format, va_list args) {
    return PrintNS(buffer, sizeOfBuffer, count, format, args);
}

int _snprintf_s(char* buffer, size_t sizeOfBuffer, size_t count, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = _vsnprintf_s(buffer, sizeOfBuffer, count, format, args);
    va_end(args);
    return n;
}

int vwprintf(const WCHAR* format, va_list args) {
    std::u16string text = winfmt::ToString(format, args);
    std::string utf8 = winfmt::Utf16ToUtf8(text.data(), text.size());
    fwrite(utf8.data(), 1, utf8.size(), stdout);
    // The result counts UTF-16 units, not the UTF-8 bytes written: one "é" returns 1 although two
    // bytes go out.
    return static_cast<int>(text.size());
}

int wprintf(const WCHAR* format, ...) {
    va_list args;
    va_start(args, format);
    int n = vwprintf(format, args);
    va_end(args);
    return n;
}

int wprintf_s(const WCHAR* format, ...) {
    va_list args;
    va_start(args, format);
    int n = vwprintf(format, args);
    va_end(args);
    return n;
}

// ---------------------------------------------------------------------------
// Kernel32 string helpers
// ---------------------------------------------------------------------------
int WINAPI lstrlenW(LPCWSTR s) { return s ? static_cast<int>(wcslen(s)) : 0; }
int WINAPI lstrcmpW(LPCWSTR a, LPCWSTR b) { return wcscmp(a ? a : u"", b ? b : u""); }
int WINAPI lstrcmpiW(LPCWSTR a, LPCWSTR b) { return _wcsicmp(a ? a : u"", b ? b : u""); }
LPWSTR WINAPI lstrcpyW(LPWSTR a, LPCWSTR b) { return wcscpy(a, b); }
LPWSTR WINAPI lstrcatW(LPWSTR a, LPCWSTR b) { return wcscat(a, b); }
LPWSTR WINAPI lstrcpynW(LPWSTR a, LPCWSTR b, int n) {
    // n includes the terminator, so n = 4 copies "hel" from "hello". With no room at all, the
    // destination is not touched.
    if (n <= 0) return a;
    int i = 0;
    for (; i < n - 1 && b[i]; ++i) a[i] = b[i];
    a[i] = 0;
    return a;
}
LPWSTR WINAPI CharLowerW(LPWSTR s) {
    // A pointer value below 0x10000 is a single character passed in place of a string; it is
    // converted and returned the same way, without being dereferenced.
    if (IS_INTRESOURCE(s)) return (LPWSTR)(ULONG_PTR)Lower((WCHAR)(ULONG_PTR)s);
    return _wcslwr(s);
}
LPWSTR WINAPI CharUpperW(LPWSTR s) {
    if (IS_INTRESOURCE(s)) return (LPWSTR)(ULONG_PTR)Upper((WCHAR)(ULONG_PTR)s);
    return _wcsupr(s);
}

// The code page and flags are ignored: the input is always read as UTF-8.
int WINAPI MultiByteToWideChar(UINT, DWORD, LPCSTR src, int cb, LPWSTR dest, int cch) {
    if (!src || cb == 0 || cch < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // A length of -1 converts the terminator too.
    size_t n = cb < 0 ? strlen(src) : static_cast<size_t>(cb);
    std::u16string w = winfmt::Utf8ToUtf16(src, n);
    if (cb < 0) w.push_back(u'\0');
    // A size of 0 asks for the required length and does not touch dest. For "abc" it is 4 with cb
    // = -1, and 3 with cb = 3.
    if (cch == 0) return static_cast<int>(w.size());
    // Nothing is copied unless everything fits, so a failure leaves dest unchanged.
    if (w.size() > static_cast<size_t>(cch)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    memcpy(dest, w.data(), w.size() * sizeof(WCHAR));
    return static_cast<int>(w.size());
}

int WINAPI WideCharToMultiByte(UINT, DWORD, LPCWSTR src, int cch, LPSTR dest, int cb, LPCSTR, LPBOOL usedDefault) {
    if (!src || cch == 0 || cb < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // A negative length means the string is terminated, and its terminator is then converted and
    // counted as well.
    size_t n = cch < 0 ? wcslen(src) : static_cast<size_t>(cch);
    std::string s = winfmt::Utf16ToUtf8(src, n);
    if (cch < 0) s.push_back('\0');
    // The output is UTF-8 whatever code page is passed, so no default character is reported as
    // used.
    if (usedDefault) *usedDefault = FALSE;
    // The size query answers in bytes, which can exceed the number of characters: a lone "é" needs
    // 2, or 3 with its terminator.
    if (cb == 0) return static_cast<int>(s.size());
    if (s.size() > static_cast<size_t>(cb)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    memcpy(dest, s.data(), s.size());
    return static_cast<int>(s.size());
}
