// Kernel debugger output: each print is formatted with the Windows printf rules,
// cut to the 512 characters the debugger takes from one call, and written to the
// machine's debug log one line at a time.
#include <wdm.h>

#include <simkm/debuglog.h>
#include <stdarg.h>
#include <winfmt.h>

#include <string_view>

namespace {

constexpr size_t kMaxPrint = 512;

void AppendLines(std::string_view text) {
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        simkm::debuglog::Append(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
}

ULONG Print(PCSTR format, va_list args) {
    if (format == nullptr) return static_cast<ULONG>(STATUS_INVALID_PARAMETER);
    char text[kMaxPrint + 1];
    int length = winfmt::FormatV(text, sizeof text, format, args);
    AppendLines(std::string_view(text));
    return length < 0 ? static_cast<ULONG>(STATUS_INVALID_PARAMETER) : static_cast<ULONG>(STATUS_SUCCESS);
}

}  // namespace

ULONG DbgPrint(PCSTR Format, ...) {
    va_list args;
    va_start(args, Format);
    ULONG status = Print(Format, args);
    va_end(args);
    return status;
}

ULONG DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...) {
    UNREFERENCED_PARAMETER(ComponentId);
    UNREFERENCED_PARAMETER(Level);
    va_list args;
    va_start(args, Format);
    ULONG status = Print(Format, args);
    va_end(args);
    return status;
}

VOID DbgBreakPoint() { simkm::debuglog::Append("DbgBreakPoint"); }
