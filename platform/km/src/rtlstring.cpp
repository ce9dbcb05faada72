// Counted strings of the kernel's run-time library: initialisation, copy and
// append, comparison, case mapping, integer and code page conversion, GUIDs.
// Lengths are in bytes; a counted string need not be NUL-terminated, but these
// routines add a NUL when the buffer has room, as Windows does.
#include <wdm.h>

namespace {

// Marks every pool block allocated in this file.
constexpr ULONG kStringTag = 'grtS';
// Largest even byte count a USHORT holds, as the Windows string routines use it.
constexpr size_t kMaxUnicodeBytes = MAXUSHORT & ~1u;

// Counts units up to the NUL, which must exist; s must not be null.
size_t WideLength(PCWSTR s) {
    size_t n = 0;
    while (s[n]) n++;
    return n;
}

// Whole characters in s, with null counting as empty. An odd trailing byte is dropped: a Length of
// 7 gives 3.
size_t Units(PCUNICODE_STRING s) { return s ? s->Length / sizeof(WCHAR) : 0; }

// Points s at text; a text too long for a counted string is cut when asked,
// else refused with s left empty.
NTSTATUS InitUnicode(PUNICODE_STRING s, PCWSTR text, bool cut) {
    // The fields are set first so that both early returns leave an empty string. Buffer still
    // points at the caller's text, which is not copied and must outlive s.
    s->Length = 0;
    s->MaximumLength = 0;
    s->Buffer = const_cast<PWSTR>(text);
    if (!text) return STATUS_SUCCESS;
    size_t bytes = WideLength(text) * sizeof(WCHAR);
    // Keeps room for the NUL within the USHORT limit: the longest Length is 65532 bytes, or 32766
    // characters, with a MaximumLength of 65534.
    if (bytes > kMaxUnicodeBytes - sizeof(WCHAR)) {
        if (!cut) return STATUS_NAME_TOO_LONG;
        bytes = kMaxUnicodeBytes - sizeof(WCHAR);
    }
    s->Length = static_cast<USHORT>(bytes);
    s->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
    return STATUS_SUCCESS;
}

// A conversion's destination: a new pool buffer of the bytes needed, or the
// caller's, which must hold them.
template <typename S>
NTSTATUS Reserve(S* s, size_t needed, BOOLEAN allocate) {
    // The caller's buffer is judged by MaximumLength alone, and needed includes the NUL, so a
    // buffer that fits only the characters is refused.
    if (!allocate) return needed > s->MaximumLength ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
    // The cast follows the type of Buffer, which lets one template serve both wide and ANSI
    // strings. Any earlier Buffer pointer is replaced without being freed.
    auto buffer = static_cast<decltype(s->Buffer)>(ExAllocatePoolWithTag(PagedPool, needed, kStringTag));
    if (!buffer) return STATUS_NO_MEMORY;
    s->Buffer = buffer;
    // The cast loses nothing because both callers refuse sizes above MAXUSHORT before they get
    // here.
    s->MaximumLength = static_cast<USHORT>(needed);
    return STATUS_SUCCESS;
}

// Only for strings whose Buffer came from the pool, not for those set by the Init routines, which
// point at the caller's text. Clearing the fields makes a second call on the same string do
// nothing.
template <typename S>
void Free(S* s) {
    if (!s) return;
    if (s->Buffer) ExFreePool(s->Buffer);
    s->Buffer = nullptr;
    s->Length = 0;
    s->MaximumLength = 0;
}

// Writes the NUL only if a whole character fits after the text. With Length 6, a MaximumLength of
// 8 gets one at index 3, while a MaximumLength of 6 leaves the string unterminated. Length itself
// does not change.
void Terminate(PUNICODE_STRING s) {
    if (static_cast<size_t>(s->Length) + sizeof(WCHAR) <= s->MaximumLength) s->Buffer[s->Length / sizeof(WCHAR)] = 0;
}

// Case mapping: ranges where lower = upper + delta, and ranges of alternating
// upper/lower pairs (upper at an even offset from the first).
struct OffsetRange {
    // Both bounds are upper case letters and inclusive. The lower case range is not stored but
    // follows from delta, which may be negative.
    WCHAR upperFirst;
    WCHAR upperLast;
    int delta;
};
struct PairRange {
    // first must be an upper case letter and last a lower case one, or the parity test would pair
    // the wrong neighbours.
    WCHAR first;
    WCHAR last;
};
struct SinglePair {
    WCHAR upper;
    WCHAR lower;
};

// Both directions read this table: 0x0410 goes down to 0x0430 by adding 0x20, and 0x1F08 goes down
// to 0x1F00 by adding -8. The gap at 0x00D7 keeps the multiplication sign, and with it the
// division sign at 0x00F7, unchanged.
constexpr OffsetRange kOffsetRanges[] = {
    {0x0041, 0x005A, 0x20},                            // A-Z
    {0x00C0, 0x00D6, 0x20},                            // Latin-1 letters, without the multiplication sign
    {0x00D8, 0x00DE, 0x20},   {0x0388, 0x038A, 0x25},  // Greek with tonos
    {0x038E, 0x038F, 0x3F},   {0x0391, 0x03A1, 0x20},  // Greek
    {0x03A3, 0x03AB, 0x20},   {0x0400, 0x040F, 0x50},  // Cyrillic
    {0x0410, 0x042F, 0x20},   {0x0531, 0x0556, 0x30},  // Armenian
    {0x10A0, 0x10C5, 0x1C60},                          // Georgian
    {0x1F08, 0x1F0F, -8},                              // Greek extended
    {0x1F18, 0x1F1D, -8},     {0x1F28, 0x1F2F, -8},   {0x1F38, 0x1F3F, -8},
    {0x1F48, 0x1F4D, -8},     {0x1F68, 0x1F6F, -8},   {0x2160, 0x216F, 0x10},  // Roman numerals
    {0x24B6, 0x24CF, 0x1A},                                                    // circled letters
    {0x2C00, 0x2C2E, 0x30},                                                    // Glagolitic
    {0xFF21, 0xFF3A, 0x20},                                                    // full-width Latin
};

// The ranges may start at an odd code point, as 0x0139 does, so parity is counted from first and
// not from the character's own value.
constexpr PairRange kPairRanges[] = {
    {0x0100, 0x012F}, {0x0132, 0x0137}, {0x0139, 0x0148}, {0x014A, 0x0177}, {0x0179, 0x017E}, {0x0182, 0x0185},
    {0x01A0, 0x01A5}, {0x01CD, 0x01DC}, {0x01DE, 0x01EF}, {0x04C1, 0x04CE}, {0x01F8, 0x021F}, {0x0222, 0x0233},
    {0x03D8, 0x03EF}, {0x0460, 0x0481}, {0x048A, 0x04BF}, {0x04D0, 0x052F}, {0x1E00, 0x1E95}, {0x1EA0, 0x1EFF},
    {0x2C80, 0x2CE3}, {0xA640, 0xA66D}, {0xA680, 0xA69B}, {0xA722, 0xA72F}, {0xA732, 0xA76F},
};

// Pairs that fit neither table above. Some are two apart, such as 0x01C4 and 0x01C6; the title
// case letter between them is not listed, so both mappings leave it as it is.
constexpr SinglePair kSinglePairs[] = {
    {0x0178, 0x00FF}, {0x0386, 0x03AC}, {0x038C, 0x03CC}, {0x0187, 0x0188}, {0x018B, 0x018C},
    {0x0191, 0x0192}, {0x0198, 0x0199}, {0x01A7, 0x01A8}, {0x01AC, 0x01AD}, {0x01AF, 0x01B0},
    {0x01B3, 0x01B4}, {0x01B5, 0x01B6}, {0x01B8, 0x01B9}, {0x01BC, 0x01BD}, {0x01C4, 0x01C6},
    {0x01C7, 0x01C9}, {0x01CA, 0x01CC}, {0x01F1, 0x01F3}, {0x01F4, 0x01F5}, {0x04C0, 0x04CF},
};

// Lower case letters that only map upwards.
constexpr SinglePair kUpcaseOnly[] = {
    {0x03A3, 0x03C2},  // final sigma
    {0x039C, 0x00B5},  // micro sign
};

// ASCII is settled before the tables, which keeps the common case short. The tables are then
// searched in turn, and a character found in none of them is its own upper case.
WCHAR Upcase(WCHAR c) {
    if (c < 'a') return c;
    if (c <= 'z') return c - 0x20;
    // No character between z and the micro sign at 0x00B5 has a mapping, so the searches can be
    // skipped.
    if (c < 0x00B5) return c;
    for (const OffsetRange& r : kOffsetRanges) {
        // Computed as a signed int so that a small character minus a large delta goes negative and
        // fails the range test instead of wrapping into it.
        int lower = c - r.delta;
        if (lower >= r.upperFirst && lower <= r.upperLast) return static_cast<WCHAR>(lower);
    }
    for (const PairRange& r : kPairRanges) {
        // An odd offset from first marks the lower case half: 0x0101 is at offset 1 and becomes
        // 0x0100, while 0x0100 is at offset 0 and is left alone.
        if (c > r.first && c <= r.last && ((c - r.first) & 1)) return c - 1;
    }
    for (const SinglePair& p : kSinglePairs) {
        if (p.lower == c) return p.upper;
    }
    // These mappings do not round-trip: final sigma 0x03C2 goes up to 0x03A3, which Downcase turns
    // into the ordinary sigma 0x03C3.
    for (const SinglePair& p : kUpcaseOnly) {
        if (p.lower == c) return p.upper;
    }
    return c;
}

// Mirrors Upcase over the same tables but leaves out kUpcaseOnly. The early exit is at 0x00C0
// because no upper case letter lies between Z and that point.
WCHAR Downcase(WCHAR c) {
    if (c < 'A') return c;
    if (c <= 'Z') return c + 0x20;
    if (c < 0x00C0) return c;
    for (const OffsetRange& r : kOffsetRanges) {
        if (c >= r.upperFirst && c <= r.upperLast) return static_cast<WCHAR>(c + r.delta);
    }
    for (const PairRange& r : kPairRanges) {
        // An even offset is the upper case half. Stopping short of last keeps c + 1 inside the
        // range.
        if (c >= r.first && c < r.last && !((c - r.first) & 1)) return c + 1;
    }
    for (const SinglePair& p : kSinglePairs) {
        if (p.upper == c) return p.lower;
    }
    return c;
}

// Orders by the first differing unit, then by length, so a string sorts after its own prefix.
// Ignoring case, "ab" against "ABC" gives 2 - 3 = -1. A null pointer is fine with a count of 0,
// since the loop then never runs.
int CompareUnits(PCWSTR a, size_t aUnits, PCWSTR b, size_t bUnits, BOOLEAN caseInsensitive) {
    size_t n = aUnits < bUnits ? aUnits : bUnits;
    for (size_t i = 0; i < n; i++) {
        // Both sides are folded to upper case, so the order without case is that of the upper case
        // letters, not of the lower case ones.
        WCHAR ca = caseInsensitive ? Upcase(a[i]) : a[i];
        WCHAR cb = caseInsensitive ? Upcase(b[i]) : b[i];
        if (ca != cb) return static_cast<int>(ca) - static_cast<int>(cb);
    }
    return static_cast<int>(aUnits) - static_cast<int>(bUnits);
}

// Appends all of source or nothing, unlike RtlCopyUnicodeString, which cuts. Appending nothing
// succeeds without touching the destination's buffer.
NTSTATUS AppendUnits(PUNICODE_STRING destination, PCWSTR source, size_t units) {
    if (!destination) return STATUS_INVALID_PARAMETER;
    size_t bytes = units * sizeof(WCHAR);
    if (bytes == 0) return STATUS_SUCCESS;
    // Only the characters have to fit, not a NUL: with Length 4 and MaximumLength 10, three
    // characters fill the buffer exactly and Terminate then writes nothing.
    if (destination->Length + bytes > destination->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
    // memmove allows the source to lie in the destination's own buffer, as when a string is
    // appended to itself.
    memmove(reinterpret_cast<PUCHAR>(destination->Buffer) + destination->Length, source, bytes);
    destination->Length = static_cast<USHORT>(destination->Length + bytes);
    Terminate(destination);
    return STATUS_SUCCESS;
}

int DigitValue(WCHAR c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // Larger than any supported base, so a caller's test against the base also rejects characters
    // that are not digits.
    return 99;
}

int HexValue(WCHAR c) {
    int v = DigitValue(c);
    return v < 16 ? v : -1;
}

// Reads exactly digits characters, which must be present in text. At most 8 fit into a ULONG.
// *value is written only if all of them are hex digits.
bool ParseHex(PCWSTR text, size_t digits, ULONG* value) {
    ULONG v = 0;
    for (size_t i = 0; i < digits; i++) {
        int d = HexValue(text[i]);
        if (d < 0) return false;
        v = (v << 4) | static_cast<ULONG>(d);
    }
    *value = v;
    return true;
}

}  // namespace

// Returns how many leading bytes match, not an ordering: "abcd" against "abXd" gives 2. The blocks
// are equal when the result is Length.
SIZE_T RtlCompareMemory(const VOID* Source1, const VOID* Source2, SIZE_T Length) {
    auto a = static_cast<const UCHAR*>(Source1);
    auto b = static_cast<const UCHAR*>(Source2);
    SIZE_T i = 0;
    while (i < Length && a[i] == b[i]) i++;
    return i;
}

VOID RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString) {
    InitUnicode(DestinationString, SourceString, true);
}

NTSTATUS RtlInitUnicodeStringEx(PUNICODE_STRING DestinationString, PCWSTR SourceString) {
    return InitUnicode(DestinationString, SourceString, false);
}

VOID RtlInitAnsiString(PANSI_STRING DestinationString, PCSTR SourceString) {
    DestinationString->Length = 0;
    DestinationString->MaximumLength = 0;
    DestinationString->Buffer = const_cast<PCHAR>(SourceString);
    if (!SourceString) return;
    size_t length = strlen(SourceString);
    // Cuts at 65534 bytes so that MaximumLength, which counts the NUL too, still fits a USHORT.
    if (length > MAXUSHORT - 1) length = MAXUSHORT - 1;
    DestinationString->Length = static_cast<USHORT>(length);
    DestinationString->MaximumLength = static_cast<USHORT>(length + 1);
}

VOID RtlInitString(PSTRING DestinationString, PCSTR SourceString) {
    RtlInitAnsiString(DestinationString, SourceString);
}

VOID RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString) {
    if (!SourceString || !SourceString->Buffer) {
        DestinationString->Length = 0;
        return;
    }
    size_t bytes = SourceString->Length;
    // Cuts silently to what fits, as the routine returns no status. An odd MaximumLength is
    // rounded down, so 7 allows 6 bytes and no character is split.
    if (bytes > DestinationString->MaximumLength) bytes = DestinationString->MaximumLength & ~1u;
    if (bytes != 0) memmove(DestinationString->Buffer, SourceString->Buffer, bytes);
    DestinationString->Length = static_cast<USHORT>(bytes);
    Terminate(DestinationString);
}

NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source) {
    return Source ? AppendUnits(Destination, Source, WideLength(Source)) : STATUS_SUCCESS;
}

NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source) {
    return Source ? AppendUnits(Destination, Source->Buffer, Units(Source)) : STATUS_SUCCESS;
}

LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive) {
    return CompareUnits(String1 ? String1->Buffer : nullptr, Units(String1), String2 ? String2->Buffer : nullptr,
                        Units(String2), CaseInSensitive);
}

BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive) {
    // Case mapping turns one unit into one unit, so strings of different lengths can never be
    // equal and need no comparison.
    if (Units(String1) != Units(String2)) return FALSE;
    return RtlCompareUnicodeString(String1, String2, CaseInSensitive) == 0;
}

BOOLEAN RtlPrefixUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive) {
    size_t prefix = Units(String1);
    if (prefix > Units(String2)) return FALSE;
    // String1 is the prefix. Passing its length for both sides cuts String2 to the same size, so
    // the length difference is 0 and only the characters decide.
    return CompareUnits(String1 ? String1->Buffer : nullptr, prefix, String2->Buffer, prefix, CaseInSensitive) == 0;
}

WCHAR RtlUpcaseUnicodeChar(WCHAR SourceCharacter) { return Upcase(SourceCharacter); }

WCHAR RtlDowncaseUnicodeChar(WCHAR SourceCharacter) { return Downcase(SourceCharacter); }

NTSTATUS RtlUpcaseUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString,
                                BOOLEAN AllocateDestinationString) {
    if (!DestinationString || !SourceString) return STATUS_INVALID_PARAMETER;
    size_t units = Units(SourceString);
    if (AllocateDestinationString) {
        // An empty source still gets a buffer of one character, so the caller receives a real pool
        // pointer to free.
        size_t bytes = SourceString->Length ? SourceString->Length : sizeof(WCHAR);
        auto buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes, kStringTag));
        if (!buffer) return STATUS_NO_MEMORY;
        DestinationString->Buffer = buffer;
        DestinationString->MaximumLength = SourceString->Length;
    } else if (SourceString->Length > DestinationString->MaximumLength) {
        return STATUS_BUFFER_OVERFLOW;
    }
    // Each unit is read before the same index is written, so without allocation source and
    // destination may share a buffer. No NUL is added; the result must be read by its Length.
    for (size_t i = 0; i < units; i++) DestinationString->Buffer[i] = Upcase(SourceString->Buffer[i]);
    DestinationString->Length = static_cast<USHORT>(units * sizeof(WCHAR));
    return STATUS_SUCCESS;
}

NTSTATUS RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String) {
    if (Base == 0) Base = 10;
    if (Base != 2 && Base != 8 && Base != 10 && Base != 16) return STATUS_INVALID_PARAMETER;
    if (!String) return STATUS_INVALID_PARAMETER;
    // Room for the longest case, a 32-bit value in base 2. Digits come out lowest first and are
    // turned round when copied.
    WCHAR reversed[32];
    size_t n = 0;
    // A do loop, so that 0 still yields one digit.
    do {
        reversed[n++] = static_cast<WCHAR>("0123456789ABCDEF"[Value % Base]);
        Value /= Base;
    } while (Value != 0);
    // The NUL is required here, unlike in the append routines: 255 in base 16 gives FF and needs 6
    // bytes. On failure the string is left unchanged.
    if ((n + 1) * sizeof(WCHAR) > String->MaximumLength) return STATUS_BUFFER_OVERFLOW;
    for (size_t i = 0; i < n; i++) String->Buffer[i] = reversed[n - 1 - i];
    String->Buffer[n] = 0;
    String->Length = static_cast<USHORT>(n * sizeof(WCHAR));
    return STATUS_SUCCESS;
}

NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING String, ULONG Base, PULONG Value) {
    if (!String || !Value || String->Length < sizeof(WCHAR)) return STATUS_INVALID_PARAMETER;
    if (Base != 0 && Base != 2 && Base != 8 && Base != 10 && Base != 16) return STATUS_INVALID_PARAMETER;
    PCWSTR s = String->Buffer;
    size_t n = Units(String), i = 0;
    while (i < n && s[i] <= ' ') i++;
    bool negative = false;
    // At most one sign is taken, and it must come before any base prefix.
    if (i < n && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
    if (Base == 0) {
        Base = 10;
        // Prefixes are recognised only when Base is 0: "0x1F" then gives 31, but with Base 16
        // parsing stops at the x and gives 0. A leading 0 alone does not mean octal.
        if (i + 1 < n && s[i] == '0') {
            WCHAR p = s[i + 1];
            if (p == 'x' || p == 'X')
                Base = 16;
            else if (p == 'o' || p == 'O')
                Base = 8;
            else if (p == 'b' || p == 'B')
                Base = 2;
            if (Base != 10) i += 2;
        }
    }
    ULONG result = 0;
    for (; i < n; i++) {
        int d = DigitValue(s[i]);
        // The first character that is no digit of the base ends the number without an error:
        // "12ab" in base 10 gives 12, and text with no digits gives 0 with success.
        if (d >= static_cast<int>(Base)) break;
        result = result * Base + static_cast<ULONG>(d);  // wraps, as on Windows
    }
    *Value = negative ? 0u - result : result;
    return STATUS_SUCCESS;
}

NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING DestinationString, PCANSI_STRING SourceString,
                                      BOOLEAN AllocateDestinationString) {
    if (!DestinationString || !SourceString) return STATUS_INVALID_PARAMETER;
    size_t length = SourceString->Length;
    size_t needed = (length + 1) * sizeof(WCHAR);
    // The size includes the NUL, so 32766 characters (65534 bytes) is the longest source accepted.
    if (needed > MAXUSHORT) return STATUS_INVALID_PARAMETER_2;
    NTSTATUS status = Reserve(DestinationString, needed, AllocateDestinationString);
    if (!NT_SUCCESS(status)) return status;
    // The code page is Latin-1: every byte is the code point of the same value.
    for (size_t i = 0; i < length; i++) {
        // The cast to UCHAR matters where CHAR is signed: byte 0xE9 would otherwise be
        // sign-extended to 0xFFE9 instead of 0x00E9.
        DestinationString->Buffer[i] = static_cast<UCHAR>(SourceString->Buffer[i]);
    }
    DestinationString->Buffer[length] = 0;
    DestinationString->Length = static_cast<USHORT>(length * sizeof(WCHAR));
    return STATUS_SUCCESS;
}

NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING DestinationString, PCUNICODE_STRING SourceString,
                                      BOOLEAN AllocateDestinationString) {
    if (!DestinationString || !SourceString) return STATUS_INVALID_PARAMETER;
    size_t length = Units(SourceString);
    size_t needed = length + 1;
    if (needed > MAXUSHORT) return STATUS_INVALID_PARAMETER_2;
    NTSTATUS status = Reserve(DestinationString, needed, AllocateDestinationString);
    if (!NT_SUCCESS(status)) return status;
    for (size_t i = 0; i < length; i++) {
        WCHAR c = SourceString->Buffer[i];
        // Characters above 0xFF have no Latin-1 byte and become a question mark, so the conversion
        // can lose text and still succeed.
        DestinationString->Buffer[i] = c <= 0xFF ? static_cast<CHAR>(c) : '?';
    }
    DestinationString->Buffer[length] = 0;
    DestinationString->Length = static_cast<USHORT>(length);
    return STATUS_SUCCESS;
}

VOID RtlFreeUnicodeString(PUNICODE_STRING UnicodeString) { Free(UnicodeString); }

VOID RtlFreeAnsiString(PANSI_STRING AnsiString) { Free(AnsiString); }

NTSTATUS RtlStringFromGUID(REFGUID Guid, PUNICODE_STRING GuidString) {
    if (!GuidString) return STATUS_INVALID_PARAMETER;
    constexpr size_t kChars = 38;  // {8-4-4-4-12}
    // The buffer is always allocated here, and the caller releases it with RtlFreeUnicodeString.
    // GuidString is not touched if this fails.
    auto buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, (kChars + 1) * sizeof(WCHAR), kStringTag));
    if (!buffer) return STATUS_NO_MEMORY;
    const char* hex = "0123456789ABCDEF";
    size_t pos = 0;
    // Writes the highest digit first and keeps leading zeros: 0xAB with 2 digits shifts by 4 and
    // then 0, giving A and B. The fixed width is what makes the total exactly 38.
    auto put = [&](ULONG value, int digits) {
        for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
            buffer[pos++] = static_cast<WCHAR>(hex[(value >> shift) & 0xF]);
    };
    buffer[pos++] = '{';
    put(Guid.Data1, 8);
    buffer[pos++] = '-';
    put(Guid.Data2, 4);
    buffer[pos++] = '-';
    put(Guid.Data3, 4);
    buffer[pos++] = '-';
    put(Guid.Data4[0], 2);
    put(Guid.Data4[1], 2);
    buffer[pos++] = '-';
    for (int i = 2; i < 8; i++) put(Guid.Data4[i], 2);
    buffer[pos++] = '}';
    buffer[pos] = 0;
    GuidString->Buffer = buffer;
    GuidString->Length = static_cast<USHORT>(kChars * sizeof(WCHAR));
    GuidString->MaximumLength = static_cast<USHORT>((kChars + 1) * sizeof(WCHAR));
    return STATUS_SUCCESS;
}

NTSTATUS RtlGUIDFromString(PCUNICODE_STRING GuidString, GUID* Guid) {
    // The length must match exactly, which also makes the fixed indexes below valid. Surrounding
    // spaces or a missing brace are refused.
    if (!GuidString || !Guid || !GuidString->Buffer || Units(GuidString) != 38) return STATUS_INVALID_PARAMETER;
    PCWSTR s = GuidString->Buffer;
    if (s[0] != '{' || s[9] != '-' || s[14] != '-' || s[19] != '-' || s[24] != '-' || s[37] != '}') {
        return STATUS_INVALID_PARAMETER;
    }
    // Parsed into a local, so the caller's GUID is left unchanged when a later part turns out to
    // be malformed.
    GUID g;
    ULONG part;
    if (!ParseHex(s + 1, 8, &part)) return STATUS_INVALID_PARAMETER;
    g.Data1 = part;
    if (!ParseHex(s + 10, 4, &part)) return STATUS_INVALID_PARAMETER;
    g.Data2 = static_cast<USHORT>(part);
    if (!ParseHex(s + 15, 4, &part)) return STATUS_INVALID_PARAMETER;
    g.Data3 = static_cast<USHORT>(part);
    // Offsets of the last eight bytes, two digits each. The step from 22 to 25 skips the hyphen at
    // 24.
    static constexpr size_t kBytePositions[8] = {20, 22, 25, 27, 29, 31, 33, 35};
    for (size_t i = 0; i < 8; i++) {
        if (!ParseHex(s + kBytePositions[i], 2, &part)) return STATUS_INVALID_PARAMETER;
        g.Data4[i] = static_cast<UCHAR>(part);
    }
    *Guid = g;
    return STATUS_SUCCESS;
}
