// Bounded string functions. A size of 0 or above NTSTRSAFE_MAX_CCH is refused
// with STATUS_INVALID_PARAMETER (a copy or print then leaves "" when it can);
// output that does not fit is cut, NUL-terminated, and answered with
// STATUS_BUFFER_OVERFLOW.
#include <ntstrsafe.h>

#include <winfmt.h>

#include <string>

namespace {

// Implements the string routines as templates over the character type, with thin exported wrappers
// for narrow and wide text. Byte-count forms convert to characters and join the character-count
// forms, and copies and appends both end in CopyInto, which does the cutting and termination.
// Counted UNICODE_STRING forms take a separate path through ValidUnicodeString and PutCounted,
// where Length marks the end instead of a NUL. Whole-string wrappers pass NTSTRSAFE_MAX_CCH as
// their copy limit, the largest value the limit check accepts.
bool ValidCch(size_t cch) { return cch != 0 && cch <= NTSTRSAFE_MAX_CCH; }

// Characters from a byte count; an odd count of wide bytes is refused.
template <typename C>
bool CchFromCb(size_t cb, size_t* cch) {
    // For 2-byte characters 7 is refused and 8 gives 4. On refusal the output is not written, so
    // callers must not use it.
    if (cb % sizeof(C) != 0) return false;
    *cch = cb / sizeof(C);
    return true;
}

// Leaves "" in a refused destination that has room for a character.
template <typename C>
void Clear(C* dest, size_t cbDest) {
    // Works from bytes because the character count was refused: 7 bytes still have room for a wide
    // NUL, 1 byte does not.
    if (dest && cbDest >= sizeof(C)) dest[0] = 0;
}

template <typename C>
size_t BoundedLength(const C* s, size_t max) {
    // The bound is tested before the character is read, so nothing past max is touched. A result
    // equal to max means no NUL was found.
    size_t n = 0;
    while (n < max && s[n]) n++;
    return n;
}

// Writes at most cchToCopy characters of src into dest (cchDest > 0).
template <typename C>
NTSTATUS CopyInto(C* dest, size_t cchDest, const C* src, size_t cchToCopy) {
    size_t i = 0;
    // A null source acts as an empty string and succeeds.
    if (src) {
        for (; i < cchToCopy && src[i]; i++) {
            // Reached only while another character is waiting, so an exact fit is no overflow.
            // With room for 4, "abc" is stored whole, while "abcd" becomes "abc" and reports
            // overflow.
            if (i + 1 == cchDest) {
                dest[i] = 0;
                return STATUS_BUFFER_OVERFLOW;
            }
            dest[i] = src[i];
        }
    }
    // Here i is below cchDest, because the loop returns before it can fill the last place.
    // Stopping at cchToCopy is a success: 2 characters of "abcd" give "ab".
    dest[i] = 0;
    return STATUS_SUCCESS;
}

template <typename C>
NTSTATUS Copy(C* dest, size_t cchDest, const C* src, size_t cchToCopy) {
    if (!dest) return STATUS_INVALID_PARAMETER;
    if (!ValidCch(cchDest) || cchToCopy > NTSTRSAFE_MAX_CCH) {
        // An oversized count still promises at least one character, so the destination is emptied;
        // with a count of 0 nothing may be written.
        if (cchDest != 0) dest[0] = 0;
        return STATUS_INVALID_PARAMETER;
    }
    return CopyInto(dest, cchDest, src, cchToCopy);
}

template <typename C>
NTSTATUS CopyCb(C* dest, size_t cbDest, const C* src, size_t cbToCopy) {
    size_t cchDest = 0, cchToCopy = 0;
    // Either count being uneven refuses the whole call, before the source is read.
    if (!CchFromCb<C>(cbDest, &cchDest) || !CchFromCb<C>(cbToCopy, &cchToCopy)) {
        Clear(dest, cbDest);
        return STATUS_INVALID_PARAMETER;
    }
    return Copy(dest, cchDest, src, cchToCopy);
}

// Appends to a destination that must already hold a NUL within cchDest; it is
// left as it was when it does not.
template <typename C>
NTSTATUS Cat(C* dest, size_t cchDest, const C* src, size_t cchToAppend) {
    // Unlike Copy, a refusal does not empty the destination, which keeps the text it already held.
    if (!dest || !ValidCch(cchDest) || cchToAppend > NTSTRSAFE_MAX_CCH) return STATUS_INVALID_PARAMETER;
    size_t used = BoundedLength(dest, cchDest);
    if (used == cchDest) return STATUS_INVALID_PARAMETER;
    // At least one place is left here, as CopyInto requires. Appending "defgh" to "abc" in 8
    // characters leaves 5 places, giving "abcdefg" and an overflow status.
    return CopyInto(dest + used, cchDest - used, src, cchToAppend);
}

template <typename C>
NTSTATUS CatCb(C* dest, size_t cbDest, const C* src) {
    size_t cchDest;
    if (!CchFromCb<C>(cbDest, &cchDest)) return STATUS_INVALID_PARAMETER;
    // The append limit is in characters and needs no conversion; only the destination size came in
    // bytes.
    return Cat(dest, cchDest, src, NTSTRSAFE_MAX_CCH);
}

template <typename C>
NTSTATUS VPrintf(C* dest, size_t cchDest, const C* format, va_list args) {
    if (!dest) return STATUS_INVALID_PARAMETER;
    if (!ValidCch(cchDest) || !format) {
        if (cchDest != 0) dest[0] = 0;
        return STATUS_INVALID_PARAMETER;
    }
    int n = winfmt::FormatV(dest, cchDest, format, args);
    // Tested before the cast below, which would turn a negative result into a huge size and report
    // it as an overflow.
    if (n < 0) return STATUS_INVALID_PARAMETER;
    // The result is taken as the full text length without its NUL: in 8 characters, 7 fit and 8
    // are cut.
    return static_cast<size_t>(n) >= cchDest ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

template <typename C>
NTSTATUS VPrintfCb(C* dest, size_t cbDest, const C* format, va_list args) {
    size_t cchDest = 0;
    if (!CchFromCb<C>(cbDest, &cchDest)) {
        Clear(dest, cbDest);
        return STATUS_INVALID_PARAMETER;
    }
    return VPrintf(dest, cchDest, format, args);
}

template <typename C>
NTSTATUS Length(const C* s, size_t cchMax, size_t* cchLength) {
    size_t n = 0;
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    if (s && cchMax <= NTSTRSAFE_MAX_CCH) {
        n = BoundedLength(s, cchMax);
        // The NUL must lie within the limit: "abc" has length 3 with a limit of 4, but a limit of
        // 3 reports 0 and an invalid parameter. A limit of 0 fails the same way.
        if (n < cchMax)
            status = STATUS_SUCCESS;
        else
            n = 0;
    }
    if (cchLength) *cchLength = n;
    return status;
}

template <typename C>
NTSTATUS LengthCb(const C* s, size_t cbMax, size_t* cbLength) {
    size_t cchMax = 0, cch = 0;
    // A refused or failed measurement leaves cch at 0, so the caller's length is set to 0 as well.
    // Wide "abc" within 8 bytes gives 6, without the NUL.
    NTSTATUS status = CchFromCb<C>(cbMax, &cchMax) ? Length(s, cchMax, &cch) : STATUS_INVALID_PARAMETER;
    if (cbLength) *cbLength = cch * sizeof(C);
    return status;
}

// A counted destination is usable when its lengths are even, Length fits in
// MaximumLength, and a buffer is there whenever MaximumLength says so.
bool ValidUnicodeString(PCUNICODE_STRING s) {
    if (!s) return false;
    // Or-ing the two lengths lets one test catch an odd value in either.
    if ((s->Length | s->MaximumLength) & 1) return false;
    if (s->Length > s->MaximumLength) return false;
    if (s->MaximumLength > NTSTRSAFE_UNICODE_STRING_MAX_CCH * sizeof(WCHAR)) return false;
    return s->Buffer != nullptr || s->MaximumLength == 0;
}

// Puts units of text after the first `keep` units of dest; never writes a NUL.
NTSTATUS PutCounted(PUNICODE_STRING dest, size_t keep, PCWSTR text, size_t units) {
    // Needs a destination that passed ValidUnicodeString and a keep no larger than its capacity,
    // or the unsigned subtraction would wrap. With MaximumLength 10 and keep 3 there is room for 2
    // units; given 4, it copies 2, sets Length to 10 and reports overflow.
    size_t room = dest->MaximumLength / sizeof(WCHAR) - keep;
    size_t n = units < room ? units : room;
    for (size_t i = 0; i < n; i++) dest->Buffer[keep + i] = text[i];
    dest->Length = static_cast<USHORT>((keep + n) * sizeof(WCHAR));
    return n < units ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

NTSTATUS UnicodeCopy(PUNICODE_STRING dest, PCWSTR text, size_t units) {
    if (!ValidUnicodeString(dest)) return STATUS_INVALID_PARAMETER;
    // Keeping 0 units replaces the old text; an empty source just sets Length to 0.
    return PutCounted(dest, 0, text, units);
}

NTSTATUS UnicodeCat(PUNICODE_STRING dest, PCWSTR text, size_t units) {
    if (!ValidUnicodeString(dest)) return STATUS_INVALID_PARAMETER;
    // The append point comes from Length, not from a search for a NUL, so embedded NULs are kept.
    return PutCounted(dest, dest->Length / sizeof(WCHAR), text, units);
}

// A missing string or buffer counts as 0 units, so PutCounted does not read through the null
// pointer passed with it.
size_t SourceUnits(PCUNICODE_STRING s) { return s && s->Buffer ? s->Length / sizeof(WCHAR) : 0; }

// The scan goes one unit beyond the largest destination, so a source too long for it still reports
// overflow instead of looking like an exact fit.
size_t StringUnits(PCWSTR s) { return s ? BoundedLength(s, NTSTRSAFE_UNICODE_STRING_MAX_CCH + 1) : 0; }

}  // namespace

NTSTATUS RtlStringCchCopyA(PSTR pszDest, size_t cchDest, PCSTR pszSrc) {
    return Copy(pszDest, cchDest, pszSrc, NTSTRSAFE_MAX_CCH);
}
NTSTATUS RtlStringCchCopyW(PWSTR pszDest, size_t cchDest, PCWSTR pszSrc) {
    return Copy(pszDest, cchDest, pszSrc, NTSTRSAFE_MAX_CCH);
}
NTSTATUS RtlStringCbCopyA(PSTR pszDest, size_t cbDest, PCSTR pszSrc) {
    return CopyCb(pszDest, cbDest, pszSrc, NTSTRSAFE_MAX_CCH * sizeof(CHAR));
}
NTSTATUS RtlStringCbCopyW(PWSTR pszDest, size_t cbDest, PCWSTR pszSrc) {
    // Scaled to bytes so that the conversion in CopyCb gives back exactly NTSTRSAFE_MAX_CCH.
    return CopyCb(pszDest, cbDest, pszSrc, NTSTRSAFE_MAX_CCH * sizeof(WCHAR));
}
NTSTATUS RtlStringCchCopyNA(PSTR pszDest, size_t cchDest, PCSTR pszSrc, size_t cchToCopy) {
    return Copy(pszDest, cchDest, pszSrc, cchToCopy);
}
NTSTATUS RtlStringCchCopyNW(PWSTR pszDest, size_t cchDest, PCWSTR pszSrc, size_t cchToCopy) {
    return Copy(pszDest, cchDest, pszSrc, cchToCopy);
}
NTSTATUS RtlStringCbCopyNA(PSTR pszDest, size_t cbDest, PCSTR pszSrc, size_t cbToCopy) {
    return CopyCb(pszDest, cbDest, pszSrc, cbToCopy);
}
// Both counts are in bytes, so an odd cbToCopy is refused even when the destination size is even.
NTSTATUS RtlStringCbCopyNW(PWSTR pszDest, size_t cbDest, PCWSTR pszSrc, size_t cbToCopy) {
    return CopyCb(pszDest, cbDest, pszSrc, cbToCopy);
}

NTSTATUS RtlStringCchCatA(PSTR pszDest, size_t cchDest, PCSTR pszSrc) {
    return Cat(pszDest, cchDest, pszSrc, NTSTRSAFE_MAX_CCH);
}
NTSTATUS RtlStringCchCatW(PWSTR pszDest, size_t cchDest, PCWSTR pszSrc) {
    return Cat(pszDest, cchDest, pszSrc, NTSTRSAFE_MAX_CCH);
}
NTSTATUS RtlStringCbCatA(PSTR pszDest, size_t cbDest, PCSTR pszSrc) { return CatCb(pszDest, cbDest, pszSrc); }
NTSTATUS RtlStringCbCatW(PWSTR pszDest, size_t cbDest, PCWSTR pszSrc) { return CatCb(pszDest, cbDest, pszSrc); }
NTSTATUS RtlStringCchCatNA(PSTR pszDest, size_t cchDest, PCSTR pszSrc, size_t cchToAppend) {
    return Cat(pszDest, cchDest, pszSrc, cchToAppend);
}
NTSTATUS RtlStringCchCatNW(PWSTR pszDest, size_t cchDest, PCWSTR pszSrc, size_t cchToAppend) {
    return Cat(pszDest, cchDest, pszSrc, cchToAppend);
}

NTSTATUS RtlStringCchPrintfA(PSTR pszDest, size_t cchDest, PCSTR pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    // The status is kept in a variable so that va_end runs before returning.
    NTSTATUS status = VPrintf(pszDest, cchDest, pszFormat, args);
    va_end(args);
    return status;
}
NTSTATUS RtlStringCchPrintfW(PWSTR pszDest, size_t cchDest, PCWSTR pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    NTSTATUS status = VPrintf(pszDest, cchDest, pszFormat, args);
    va_end(args);
    return status;
}
NTSTATUS RtlStringCbPrintfA(PSTR pszDest, size_t cbDest, PCSTR pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    NTSTATUS status = VPrintfCb(pszDest, cbDest, pszFormat, args);
    va_end(args);
    return status;
}
NTSTATUS RtlStringCbPrintfW(PWSTR pszDest, size_t cbDest, PCWSTR pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    NTSTATUS status = VPrintfCb(pszDest, cbDest, pszFormat, args);
    va_end(args);
    return status;
}
NTSTATUS RtlStringCchVPrintfA(PSTR pszDest, size_t cchDest, PCSTR pszFormat, va_list argList) {
    // The argument list stays the caller's to end, and it must not be read again after this call
    // without a fresh start or copy.
    return VPrintf(pszDest, cchDest, pszFormat, argList);
}
NTSTATUS RtlStringCchVPrintfW(PWSTR pszDest, size_t cchDest, PCWSTR pszFormat, va_list argList) {
    return VPrintf(pszDest, cchDest, pszFormat, argList);
}
NTSTATUS RtlStringCbVPrintfA(PSTR pszDest, size_t cbDest, PCSTR pszFormat, va_list argList) {
    return VPrintfCb(pszDest, cbDest, pszFormat, argList);
}
NTSTATUS RtlStringCbVPrintfW(PWSTR pszDest, size_t cbDest, PCWSTR pszFormat, va_list argList) {
    return VPrintfCb(pszDest, cbDest, pszFormat, argList);
}

NTSTATUS RtlStringCchLengthA(PCSTR psz, size_t cchMax, size_t* pcchLength) { return Length(psz, cchMax, pcchLength); }
NTSTATUS RtlStringCchLengthW(PCWSTR psz, size_t cchMax, size_t* pcchLength) { return Length(psz, cchMax, pcchLength); }
NTSTATUS RtlStringCbLengthA(PCSTR psz, size_t cbMax, size_t* pcbLength) { return LengthCb(psz, cbMax, pcbLength); }
NTSTATUS RtlStringCbLengthW(PCWSTR psz, size_t cbMax, size_t* pcbLength) { return LengthCb(psz, cbMax, pcbLength); }

NTSTATUS RtlUnicodeStringCopy(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString) {
    return UnicodeCopy(DestinationString, SourceString ? SourceString->Buffer : nullptr, SourceUnits(SourceString));
}
NTSTATUS RtlUnicodeStringCopyString(PUNICODE_STRING DestinationString, PCWSTR pszSrc) {
    return UnicodeCopy(DestinationString, pszSrc, StringUnits(pszSrc));
}
NTSTATUS RtlUnicodeStringCat(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString) {
    return UnicodeCat(DestinationString, SourceString ? SourceString->Buffer : nullptr, SourceUnits(SourceString));
}
NTSTATUS RtlUnicodeStringCatString(PUNICODE_STRING DestinationString, PCWSTR pszSrc) {
    return UnicodeCat(DestinationString, pszSrc, StringUnits(pszSrc));
}

NTSTATUS RtlUnicodeStringPrintf(PUNICODE_STRING DestinationString, PCWSTR pszFormat, ...) {
    // Checked before formatting, so a bad destination costs no work and is left unchanged.
    if (!ValidUnicodeString(DestinationString) || !pszFormat) return STATUS_INVALID_PARAMETER;
    va_list args, measure;
    va_start(args, pszFormat);
    // Formatting consumes an argument list, and the text is formatted twice: once to measure, once
    // to write.
    va_copy(measure, args);
    int n = winfmt::FormatV(static_cast<char16_t*>(nullptr), 0, pszFormat, measure);
    va_end(measure);
    std::u16string text;
    if (n >= 0) {
        // One extra unit for the NUL that the formatter writes; it is dropped again below because
        // a counted string does not store it.
        text.resize(static_cast<size_t>(n) + 1);
        winfmt::FormatV(text.data(), text.size(), pszFormat, args);
        text.pop_back();
    }
    va_end(args);
    if (n < 0) return STATUS_INVALID_PARAMETER;
    // The text is complete in its own buffer before the destination changes, so an argument may
    // point into the destination. Text that is too long is cut here.
    return UnicodeCopy(DestinationString, text.data(), text.size());
}
