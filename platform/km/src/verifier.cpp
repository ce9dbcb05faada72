// The verifier's stop: a bug-check line on standard error and in the debug log,
// then abort. Also KeBugCheckEx, ASSERT and PAGED_CODE.
#include "kernel_private.h"

#include <simkm/debuglog.h>

#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace simkm::kernel {
namespace {

struct RuleCode {
    const char* rule;
    ULONG code;
};

// Rules with an obvious Windows bug check of their own; the rest stop with 0xC4.
const RuleCode kRuleCodes[] = {
    {verifier::WaitAtDispatchLevel, 0x0A},    {verifier::PagedCodeAtRaisedIrql, 0x0A},
    {verifier::IrqlNotGreaterOrEqual, 0x09},  {verifier::IrqlTooHigh, 0x0A},
    {verifier::SpinLockAlreadyOwned, 0x0F},   {verifier::SpinLockNotOwned, 0x10},
    {verifier::MutexNotOwned, 0x11},          {verifier::IrpCompletedTwice, 0x44},
    {verifier::IrpStackExhausted, 0x35},      {verifier::PendingWithoutMark, 0xC9},
    {verifier::IrpFreedInUse, 0xC9},          {verifier::OrphanIrpCompleted, 0xC9},
    {verifier::BadPoolCaller, 0xC2},          {verifier::PoolCorruption, 0xC1},
    {verifier::PoolFreedWithQueuedDpc, 0xC7}, {verifier::PoolFreedWithActiveTimer, 0xC7},
};

struct CodeName {
    ULONG code;
    const char* name;
};

const CodeName kCodeNames[] = {
    {0x09, "IRQL_NOT_GREATER_OR_EQUAL"},
    {0x0A, "IRQL_NOT_LESS_OR_EQUAL"},
    {0x0C, "MAXIMUM_WAIT_OBJECTS_EXCEEDED"},
    {0x0F, "SPIN_LOCK_ALREADY_OWNED"},
    {0x10, "SPIN_LOCK_NOT_OWNED"},
    {0x11, "THREAD_NOT_MUTEX_OWNER"},
    {0x18, "REFERENCE_BY_POINTER"},
    {0x35, "NO_MORE_IRP_STACK_LOCATIONS"},
    {0x44, "MULTIPLE_IRP_COMPLETE_REQUESTS"},
    {0x48, "CANCEL_STATE_IN_COMPLETED_IRP"},
    {0xC1, "SPECIAL_POOL_DETECTED_MEMORY_CORRUPTION"},
    {0xC2, "BAD_POOL_CALLER"},
    {0xC4, "DRIVER_VERIFIER_DETECTED_VIOLATION"},
    {0xC7, "TIMER_OR_DPC_INVALID"},
    {0xC9, "DRIVER_VERIFIER_IOMANAGER_VIOLATION"},
    {0xE1, "WORKER_THREAD_RETURNED_AT_BAD_IRQL"},
    {0xE4, "WORKER_INVALID"},
};

// Matches the rule by its text, not by pointer.
ULONG CodeOfRule(const char* rule) {
    for (const RuleCode& r : kRuleCodes)
        if (std::strcmp(r.rule, rule) == 0) return r.code;
    return 0xC4;
}

const char* NameOfCode(ULONG code) {
    for (const CodeName& c : kCodeNames)
        if (c.code == code) return c.name;
    // Drivers may pass any code to KeBugCheckEx, so an unlisted one still gets a printable name.
    return "BUG_CHECK";
}

// The process-wide flag picks the one thread that reports. The thread-local flag recognises that
// same thread if it comes back.
std::atomic<bool> stopping{false};
thread_local bool stoppingHere = false;

// Every stop ends here. The first thread to arrive prints and aborts, and later threads are parked
// so that their output can't mix with the report.
[[noreturn]] void StopWithText(ULONG code, const char* rule, const std::string& detail) {
    if (stoppingHere) std::abort();  // a stop while reporting a stop
    // Set before the shared flag is tested. Otherwise a stop raised while reporting, for example
    // inside debuglog::Append, would find stopping already true and pause forever instead of
    // aborting.
    stoppingHere = true;
    if (stopping.exchange(true)) {
        for (;;) pause();  // another thread is reporting; it aborts the process
    }
    // Holds only the fixed prefix, which snprintf cuts to fit. The detail is joined as a
    // std::string and can be any length. A rule stop begins like "*** STOP 0x0000000F
    // SPIN_LOCK_ALREADY_OWNED [rule]: ", while a plain bug check has no bracketed rule.
    char head[160];
    if (rule)
        std::snprintf(head, sizeof head, "*** STOP 0x%08X %s [%s]: ", code, NameOfCode(code), rule);
    else
        std::snprintf(head, sizeof head, "*** STOP 0x%08X %s ", code, NameOfCode(code));
    std::string line = head + detail;
    // Standard error comes first and is flushed, so the line is out even if appending to the debug
    // log fails.
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    debuglog::Append(line);
    std::abort();
}

std::string Format(const char* format, va_list args) {
    va_list copy;
    // The first vsnprintf only measures, but it uses up its argument list, so it works on a copy
    // and leaves args for the real pass.
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    // A format that can't be processed is returned as it stands, so the report still says
    // something.
    if (n < 0) return format;
    // One byte more than the text for the terminator, which the resize then drops: for "IRQL 2", n
    // is 6, the buffer 7 and the result 6.
    std::string text(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<size_t>(n));
    return text;
}

}  // namespace

// Takes the code directly and accepts a null rule, unlike Stop, which derives the code from the
// rule. Neither returns to its caller.
void BugCheck(ULONG code, const char* rule, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string detail = Format(format, args);
    va_end(args);
    StopWithText(code, rule, detail);
}

// Tests the calling thread's own level, and max itself is allowed. It returns normally when the
// level is acceptable, so callers put it ahead of their work.
void RequireIrqlAtMost(KIRQL max, const char* function) {
    if (tls.irql > max)
        verifier::Stop(verifier::IrqlTooHigh, "%s called at IRQL %u (at most %u allowed)", function, tls.irql, max);
}

}  // namespace simkm::kernel

namespace simkm::verifier {

void Stop(const char* rule, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string detail = kernel::Format(format, args);
    va_end(args);
    kernel::StopWithText(kernel::CodeOfRule(rule), rule, detail);
}

// Counts the calling thread's locks taken through the Ke functions; raw and ExInterlocked
// acquisitions are not included.
ULONG HeldSpinLocks() { return kernel::tls.spinLocks; }

}  // namespace simkm::verifier

VOID KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR P1, ULONG_PTR P2, ULONG_PTR P3, ULONG_PTR P4) {
    // The null rule leaves the driver's code unchanged and omits the rule name. The four
    // parameters are printed in hexadecimal at pointer width.
    simkm::kernel::BugCheck(BugCheckCode, nullptr, "(0x%" PRIxPTR ", 0x%" PRIxPTR ", 0x%" PRIxPTR ", 0x%" PRIxPTR ")",
                            P1, P2, P3, P4);
}

VOID KeBugCheck(ULONG BugCheckCode) { KeBugCheckEx(BugCheckCode, 0, 0, 0, 0); }

VOID KiAssertFailed(const char* expression, const char* file, int line) {
    simkm::verifier::Stop(simkm::verifier::AssertionFailed, "%s at %s:%d", expression, file, line);
}

VOID KiCheckPagedCode(const char* function) {
    KIRQL irql = simkm::kernel::tls.irql;
    // APC_LEVEL itself still passes; the stop starts above it.
    if (irql > APC_LEVEL)
        simkm::verifier::Stop(simkm::verifier::PagedCodeAtRaisedIrql, "pageable code %s ran at IRQL %u", function,
                              irql);
}
