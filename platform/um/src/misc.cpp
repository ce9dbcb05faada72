// Time, environment, debug output and registered window messages.
#include "client.h"

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <string>

#include <winfmt.h>

using namespace qtr5um;

namespace {
// Answers time, environment, command line and debug output calls inside the process, and asks the
// host for window message ids. Tick counts and the performance counter derive from the monotonic
// clock, so setting the system time does not move them, while file and system times derive from
// the realtime clock. Text is UTF-16 at the interface and is converted to UTF-8 for the C library.
uint64_t MonotonicNs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}
uint64_t FileTimeNow() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // Counts 100 ns units from 1601; the constant is the distance to the Unix epoch, 11644473600
    // seconds times 10000000.
    return static_cast<uint64_t>(ts.tv_sec) * 10000000ull + static_cast<uint64_t>(ts.tv_nsec) / 100 +
           116444736000000000ull;
}
}  // namespace

// The cast keeps the low 32 bits, so the value wraps to 0 after about 49.7 days; GetTickCount64
// does not.
DWORD WINAPI GetTickCount() { return static_cast<DWORD>(MonotonicNs() / 1000000); }
ULONGLONG WINAPI GetTickCount64() { return MonotonicNs() / 1000000; }

BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* c) {
    c->QuadPart = static_cast<LONGLONG>(MonotonicNs() / 100);  // 10 MHz, as Windows reports it
    return TRUE;
}

BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* f) {
    // Must match the division by 100 in QueryPerformanceCounter: one second is 1000000000 ns, or
    // 10000000 counts.
    f->QuadPart = 10000000;
    return TRUE;
}

VOID WINAPI GetSystemTimeAsFileTime(LPFILETIME ft) {
    uint64_t t = FileTimeNow();
    ft->dwLowDateTime = static_cast<DWORD>(t);
    ft->dwHighDateTime = static_cast<DWORD>(t >> 32);
}

BOOL WINAPI FileTimeToSystemTime(const FILETIME* ft, LPSYSTEMTIME st) {
    uint64_t t = (static_cast<uint64_t>(ft->dwHighDateTime) << 32) | ft->dwLowDateTime;
    if (t >= 0x8000000000000000ull) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The cast to signed comes before the subtraction, so dates before 1970 give a negative count
    // instead of wrapping.
    time_t secs = static_cast<time_t>(t / 10000000ull) - 11644473600LL;
    struct tm tm;
    gmtime_r(&secs, &tm);
    st->wYear = static_cast<WORD>(tm.tm_year + 1900);
    st->wMonth = static_cast<WORD>(tm.tm_mon + 1);
    st->wDayOfWeek = static_cast<WORD>(tm.tm_wday);
    st->wDay = static_cast<WORD>(tm.tm_mday);
    st->wHour = static_cast<WORD>(tm.tm_hour);
    st->wMinute = static_cast<WORD>(tm.tm_min);
    st->wSecond = static_cast<WORD>(tm.tm_sec);
    // The epoch shift is whole seconds, so the fraction can be read from t directly: 12345678 /
    // 10000 = 1234, and 1234 % 1000 = 234 ms.
    st->wMilliseconds = static_cast<WORD>((t / 10000ull) % 1000);
    return TRUE;
}

VOID WINAPI GetSystemTime(LPSYSTEMTIME st) {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    FileTimeToSystemTime(&ft, st);
}
VOID WINAPI GetLocalTime(LPSYSTEMTIME st) { GetSystemTime(st); }

DWORD WINAPI GetEnvironmentVariableW(LPCWSTR lpName, LPWSTR lpBuffer, DWORD nSize) {
    const char* v = getenv(winfmt::Utf16ToUtf8(lpName).c_str());
    if (!v) {
        SetLastError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
    std::u16string w = winfmt::Utf8ToUtf16(v);
    // Too small a buffer is left untouched and the result counts the terminator; on success it
    // does not. A three-unit value with nSize 3 returns 4, and with nSize 4 it is copied and
    // returns 3.
    if (w.size() + 1 > nSize) return static_cast<DWORD>(w.size() + 1);
    memcpy(lpBuffer, w.c_str(), (w.size() + 1) * sizeof(WCHAR));
    return static_cast<DWORD>(w.size());
}

BOOL WINAPI SetEnvironmentVariableW(LPCWSTR lpName, LPCWSTR lpValue) {
    std::string name = winfmt::Utf16ToUtf8(lpName);
    // A null value removes the variable; removing one that is not set also succeeds.
    if (!lpValue) return unsetenv(name.c_str()) == 0;
    return setenv(name.c_str(), winfmt::Utf16ToUtf8(lpValue).c_str(), 1) == 0;
}

LPWSTR WINAPI GetCommandLineW() {
    // Built once on first use and never freed, so the returned pointer stays valid. All callers
    // share this one writable buffer.
    static std::u16string* line = [] {
        auto* s = new std::u16string;
        FILE* f = fopen("/proc/self/cmdline", "rb");
        if (f) {
            std::string raw;
            char buf[4096];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, f)) > 0) raw.append(buf, n);
            fclose(f);
            // Arguments in the file end with a zero byte. They are joined with spaces, and one
            // that contains a space is quoted: app, then a b, becomes app "a b".
            for (size_t i = 0; i < raw.size();) {
                size_t e = raw.find('\0', i);
                if (e == std::string::npos) e = raw.size();
                std::string arg = raw.substr(i, e - i);
                if (!s->empty()) *s += u' ';
                bool quote = arg.find(' ') != std::string::npos;
                if (quote) *s += u'"';
                *s += winfmt::Utf8ToUtf16(arg.c_str());
                if (quote) *s += u'"';
                i = e + 1;
            }
        }
        return s;
    }();
    return line->data();
}

VOID WINAPI OutputDebugStringW(LPCWSTR s) {
    if (s) fprintf(stderr, "%s", winfmt::Utf16ToUtf8(s).c_str());
}
VOID WINAPI OutputDebugStringA(LPCSTR s) {
    // The text goes through "%s", so percent signs in it are printed and not taken as format
    // directives.
    if (s) fprintf(stderr, "%s", s);
}

UINT WINAPI RegisterWindowMessageW(LPCWSTR lpString) {
    if (!lpString || !*lpString) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    wire::RegisterMessage::Reply reply;
    return Invoke(wire::RegisterMessage{lpString}, &reply) ? reply.id : 0;
}
