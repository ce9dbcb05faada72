// The printf family with Windows semantics, used by both the kernel-mode and
// user-mode layers: "l" is 32 bits, "ll" and "I64" 64 bits, "I" pointer-sized;
// "%s" takes text of the format's own width, "%S" the other width, "%hs" is
// always narrow and "%ls"/"%ws" always wide; "%Z" takes an ANSI_STRING* and
// "%wZ" a UNICODE_STRING*; "%!STATUS!" and "%!HRESULT!" print a 32-bit code in
// hex, "%!GUID!" a GUID*. "%n" is refused (it prints nothing).
#pragma once

#include <basetsd.h>
#include <stdarg.h>
#include <string>

namespace winfmt {

// Each returns the number of characters the whole result needs, without the
// terminating NUL, and writes at most count - 1 of them plus a NUL (nothing
// when count is 0). A negative answer means a malformed format.
int FormatV(char* buffer, size_t count, const char* format, va_list args);
int FormatV(char16_t* buffer, size_t count, const char16_t* format, va_list args);
int Format(char* buffer, size_t count, const char* format, ...);
int Format(char16_t* buffer, size_t count, const char16_t* format, ...);

std::string ToString(const char* format, va_list args);
std::u16string ToString(const char16_t* format, va_list args);

// UTF-16 and UTF-8 conversions for the platform's own use (logs, file names).
std::string Utf16ToUtf8(const char16_t* text, size_t length);
std::string Utf16ToUtf8(const char16_t* text);
std::u16string Utf8ToUtf16(const char* text, size_t length);
std::u16string Utf8ToUtf16(const char* text);

}  // namespace winfmt
