// Counted strings of the run-time library: lengths, copy and append limits,
// comparison and case, integers, code page conversion, GUIDs, and the pool
// they allocate from.
#include <gtest/gtest.h>
#include <simkm/pool.h>
#include <wdm.h>

#include <string>
#include <vector>

namespace {

// Runs the counted-string routines of the run-time library against small fixed buffers and tables
// of cases, and checks the status, the resulting text and the descriptor's byte counts. Lengths
// and limits are in bytes, two per wide character, so eight characters show up as 16. Text turns a
// descriptor back into a comparable string, and Fixed supplies storage in which a stray write
// shows. Where a routine allocates its result, the test counts outstanding pool blocks under the
// tag below. Those counts are absolute, so a string has to be freed before a later count can reach
// zero.
constexpr const char* kStringTag = "Strg";

// Goes by Length and not by a terminator, so it also reads strings that fill their buffer and have
// no NUL.
std::u16string Text(const UNICODE_STRING& s) { return std::u16string(s.Buffer, s.Length / sizeof(WCHAR)); }

// A string over a buffer of 8 characters filled with sentinels.
struct Fixed {
    WCHAR storage[8];
    UNICODE_STRING s;
    // Copies start without its NUL, so the character after the text stays '#' until a routine
    // writes there. The loop has no bound of its own: start may hold at most 8 characters. The
    // descriptor points into this object's own storage, so a copied Fixed would still refer to the
    // first one's buffer.
    explicit Fixed(const char16_t* start, USHORT maximumBytes = sizeof(storage)) {
        for (WCHAR& c : storage) c = u'#';
        size_t n = 0;
        for (; start[n]; n++) storage[n] = start[n];
        // For u"ab" this gives Length 4 and MaximumLength 16.
        s = {static_cast<USHORT>(n * sizeof(WCHAR)), maximumBytes, storage};
    }
};

TEST(RtlInitString, LengthsAndLimits) {
    UNICODE_STRING u;
    RtlInitUnicodeString(&u, u"abc");
    // Three characters take 6 bytes; MaximumLength adds 2 for the NUL, which Length leaves out.
    EXPECT_EQ(u.Length, 6);
    EXPECT_EQ(u.MaximumLength, 8);
    // A null source is valid input and yields an empty descriptor.
    RtlInitUnicodeString(&u, nullptr);
    EXPECT_EQ(u.Length, 0);
    EXPECT_EQ(u.MaximumLength, 0);
    EXPECT_EQ(u.Buffer, nullptr);

    // 32766 characters take 65532 bytes, and 65534 with the NUL, the largest even number a USHORT
    // holds. 40000 characters would need 80000 bytes, which does not fit.
    std::u16string longest(32766, u'a'), tooLong(40000, u'a');
    RtlInitUnicodeString(&u, longest.c_str());
    EXPECT_EQ(u.Length, 65532);
    EXPECT_EQ(u.MaximumLength, 65534);
    EXPECT_EQ(RtlInitUnicodeStringEx(&u, longest.c_str()), STATUS_SUCCESS);
    RtlInitUnicodeString(&u, tooLong.c_str());
    EXPECT_EQ(u.Length, 65532) << "cut to the largest length that still has room for the NUL";
    EXPECT_EQ(u.MaximumLength, 65534);
    // The Ex form reports the excess as an error where the plain form, having no status to return,
    // cuts the text.
    EXPECT_EQ(RtlInitUnicodeStringEx(&u, tooLong.c_str()), STATUS_NAME_TOO_LONG);
    EXPECT_EQ(RtlInitUnicodeStringEx(&u, nullptr), STATUS_SUCCESS);

    ANSI_STRING a;
    RtlInitAnsiString(&a, "abc");
    EXPECT_EQ(a.Length, 3);
    EXPECT_EQ(a.MaximumLength, 4);
    std::string longAnsi(70000, 'x');
    RtlInitString(&a, longAnsi.c_str());
    // With one byte per character the limit need not be even: 65534 characters and a NUL use the
    // full USHORT range.
    EXPECT_EQ(a.Length, 65534);
    EXPECT_EQ(a.MaximumLength, 65535);
}

TEST(RtlCopyAndAppend, LimitsAndTerminators) {
    UNICODE_STRING abc = RTL_CONSTANT_STRING(u"abc");
    UNICODE_STRING many = RTL_CONSTANT_STRING(u"abcdefghij");

    Fixed copy(u"");
    RtlCopyUnicodeString(&copy.s, &abc);
    EXPECT_EQ(Text(copy.s), u"abc");
    EXPECT_EQ(copy.storage[3], 0) << "a NUL is added when there is room";

    Fixed cut(u"");
    // Ten characters need 20 bytes and the buffer has 16, so eight are kept. The routine returns
    // no status; a caller notices the cut by comparing lengths.
    RtlCopyUnicodeString(&cut.s, &many);
    EXPECT_EQ(Text(cut.s), u"abcdefgh") << "cut to MaximumLength, no NUL";

    Fixed fromNull(u"xy");
    // A null source empties the destination, so the old "xy" no longer counts as text.
    RtlCopyUnicodeString(&fromNull.s, nullptr);
    EXPECT_EQ(fromNull.s.Length, 0);

    Fixed append(u"ab");
    EXPECT_EQ(RtlAppendUnicodeToString(&append.s, u"cd"), STATUS_SUCCESS);
    EXPECT_EQ(Text(append.s), u"abcd");
    // The NUL has replaced the '#' behind the fourth character, although Length does not count it.
    EXPECT_EQ(append.storage[4], 0);
    EXPECT_EQ(RtlAppendUnicodeStringToString(&append.s, &abc), STATUS_SUCCESS);
    EXPECT_EQ(Text(append.s), u"abcdabc");
    // The string holds 7 characters, 14 bytes, before this call; one more brings it to exactly 16.
    // Room for a NUL is therefore no condition for success.
    EXPECT_EQ(RtlAppendUnicodeToString(&append.s, u"x"), STATUS_SUCCESS);
    EXPECT_EQ(Text(append.s), u"abcdabcx") << "exactly full: no room for a NUL, none written";

    Fixed full(u"abcdef");
    // 12 bytes present plus 6 new ones make 18, over the limit of 16. Unlike the copy routine,
    // append does not cut: it takes the whole text or none of it.
    EXPECT_EQ(RtlAppendUnicodeToString(&full.s, u"xyz"), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(RtlAppendUnicodeStringToString(&full.s, &abc), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(Text(full.s), u"abcdef") << "nothing is written on failure";
    // The sentinel survives, so neither a first character nor a NUL was put down before the size
    // check failed.
    EXPECT_EQ(full.storage[6], u'#');
    // Appending null adds nothing and succeeds, even right after a refused append.
    EXPECT_EQ(RtlAppendUnicodeToString(&full.s, nullptr), STATUS_SUCCESS);
}

TEST(RtlCompare, OrderingCaseAndPrefix) {
    struct Case {
        const char16_t* a;
        const char16_t* b;
        BOOLEAN caseInsensitive;
        // Expected order as -1, 0 or 1. The size of the routine's result is not part of the
        // expectation.
        int sign;
    };
    // Order follows character codes: 'A' (0x41) sorts before 'a' (0x61) when case counts, and a
    // string sorts after its own prefix. The last row tells the two ways of folding apart: '_' is
    // 0x5F, above 'A' but below 'a', so it sorts after the letter only if the letter is upcased.
    const Case cases[] = {
        {u"abc", u"abc", FALSE, 0},
        {u"abc", u"abd", FALSE, -1},
        {u"abd", u"abc", FALSE, 1},
        {u"ABC", u"abc", TRUE, 0},
        {u"ABC", u"abc", FALSE, -1},
        {u"ab", u"abc", FALSE, -1},
        {u"abc", u"ab", TRUE, 1},
        {u"", u"", FALSE, 0},
        {u"\u00e9t\u00e9", u"\u00c9T\u00c9", TRUE, 0},
        {u"\u044f", u"\u042f", TRUE, 0},
        {u"_", u"a", TRUE, 1} /* upcased, not downcased */,
    };
    for (const Case& c : cases) {
        UNICODE_STRING a, b;
        RtlInitUnicodeString(&a, c.a);
        RtlInitUnicodeString(&b, c.b);
        LONG result = RtlCompareUnicodeString(&a, &b, c.caseInsensitive);
        // Reduces whatever magnitude came back to its sign so that it can be matched with the
        // table.
        int sign = result < 0 ? -1 : result > 0 ? 1 : 0;
        EXPECT_EQ(sign, c.sign) << testing::PrintToString(std::u16string(c.a)) << " vs "
                                << testing::PrintToString(std::u16string(c.b));
        // Equality runs over the same rows, so the two routines cannot disagree about case folding
        // unnoticed.
        EXPECT_EQ(RtlEqualUnicodeString(&a, &b, c.caseInsensitive), c.sign == 0);
    }

    // The shared part differs in case alone, which makes the flag decide the first two results.
    UNICODE_STRING prefix = RTL_CONSTANT_STRING(u"\\Device\\");
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\DEVICE\\Qtr5");
    EXPECT_TRUE(RtlPrefixUnicodeString(&prefix, &name, TRUE));
    EXPECT_FALSE(RtlPrefixUnicodeString(&prefix, &name, FALSE));
    EXPECT_FALSE(RtlPrefixUnicodeString(&name, &prefix, TRUE)) << "a longer string is no prefix";
    // A string counts as a prefix of itself.
    EXPECT_TRUE(RtlPrefixUnicodeString(&name, &name, FALSE));
}

TEST(RtlCase, CharacterMapping) {
    struct Case {
        WCHAR lower;
        WCHAR upper;
    };
    // The distance between the two cases varies, so no single offset would pass: 0x20 for 'a', 1
    // for U+0101, 0x26 for U+03AC and 0x50 for U+0451. U+00FF even leaves its block for U+0178. In
    // the pair U+0139 and U+013A the capital is the odd code, the reverse of U+0100 and U+0101.
    const Case pairs[] = {
        {u'a', u'A'},           {u'z', u'Z'},           {u'\u00e4', u'\u00c4'}, {u'\u00fe', u'\u00de'},
        {u'\u00ff', u'\u0178'}, {u'\u0101', u'\u0100'}, {u'\u013a', u'\u0139'}, {u'\u017e', u'\u017d'},
        {u'\u03b1', u'\u0391'}, {u'\u03ac', u'\u0386'}, {u'\u044f', u'\u042f'}, {u'\u0451', u'\u0401'},
        {u'\u0461', u'\u0460'}, {u'\u0561', u'\u0531'}, {u'\u1e01', u'\u1e00'}, {u'\uff41', u'\uff21'},
    };
    for (const Case& c : pairs) {
        EXPECT_EQ(RtlUpcaseUnicodeChar(c.lower), c.upper) << std::hex << int(c.lower);
        EXPECT_EQ(RtlDowncaseUnicodeChar(c.upper), c.lower) << std::hex << int(c.upper);
        // Mapping a character that already has the wanted case must leave it alone.
        EXPECT_EQ(RtlUpcaseUnicodeChar(c.upper), c.upper) << std::hex << int(c.upper);
        EXPECT_EQ(RtlDowncaseUnicodeChar(c.lower), c.lower) << std::hex << int(c.lower);
    }
    // Includes the neighbours of the ASCII letter ranges, such as '[' just after 'Z' and '`' just
    // before 'a'. U+00D7 and U+00F7 are 0x20 apart like a letter pair but are the multiplication
    // and division signs, so a plain range rule would wrongly convert them.
    const WCHAR unchanged[] = {u'1', u'[', u'`', u'{', u'\u00d7', u'\u00f7', u'\u00df', u'\u4e2d', u'\u00aa'};
    for (WCHAR c : unchanged) {
        EXPECT_EQ(RtlUpcaseUnicodeChar(c), c) << std::hex << int(c);
        EXPECT_EQ(RtlDowncaseUnicodeChar(c), c) << std::hex << int(c);
    }
    // Kept out of the pairs because it does not map back: in Unicode the capital sigma downcases
    // to U+03C3, not to the final form.
    EXPECT_EQ(RtlUpcaseUnicodeChar(u'\u03c2'), u'\u03a3') << "final sigma";
}

TEST(RtlCase, UpcaseString) {
    Fixed inPlace(u"mix\u00e9d");
    // Source and destination are the same descriptor, so the routine has to cope with overlapping
    // buffers.
    EXPECT_EQ(RtlUpcaseUnicodeString(&inPlace.s, &inPlace.s, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(Text(inPlace.s), u"MIX\u00c9D");

    UNICODE_STRING source = RTL_CONSTANT_STRING(u"abcdefghij");
    Fixed small(u"");
    // The source needs 20 bytes and the destination has 16. Upcasing refuses here, where the plain
    // copy would have kept the first eight characters.
    EXPECT_EQ(RtlUpcaseUnicodeString(&small.s, &source, FALSE), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(small.s.Length, 0);

    UNICODE_STRING allocated = {};
    // TRUE makes the routine allocate the buffer and fill in the descriptor; the caller then owns
    // it and hands it back with RtlFreeUnicodeString.
    EXPECT_EQ(RtlUpcaseUnicodeString(&allocated, &source, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(Text(allocated), u"ABCDEFGHIJ");
    EXPECT_EQ(simkm::pool::OutstandingAllocations(kStringTag), 1u);
    RtlFreeUnicodeString(&allocated);
    EXPECT_EQ(simkm::pool::OutstandingAllocations(kStringTag), 0u);
    // Freeing also clears the descriptor, so no pointer to the released block stays behind in it.
    EXPECT_EQ(allocated.Buffer, nullptr);
    EXPECT_EQ(allocated.MaximumLength, 0);
}

TEST(RtlInteger, ToUnicodeString) {
    struct Case {
        ULONG value;
        ULONG base;
        // The limit told to the routine. The real storage is 32 bytes in every row, larger than
        // any limit in the table.
        USHORT maximumBytes;
        NTSTATUS status;
        // Null marks a row that must fail and leave Length at 0.
        const char16_t* text;
    };
    // Room for the NUL is required here, unlike with append: 4294967295 has ten digits, 20 bytes,
    // and needs 22. Likewise 1234 takes 8 bytes and fails with a limit of 8. Base 0 means decimal,
    // and bases 3 and 36 are refused.
    const Case cases[] = {
        {123, 10, 16, STATUS_SUCCESS, u"123"},
        {0, 10, 16, STATUS_SUCCESS, u"0"},
        {255, 16, 16, STATUS_SUCCESS, u"FF"},
        {5, 2, 16, STATUS_SUCCESS, u"101"},
        {8, 8, 16, STATUS_SUCCESS, u"10"},
        {42, 0, 16, STATUS_SUCCESS, u"42"},
        {4294967295u, 10, 22, STATUS_SUCCESS, u"4294967295"},
        {4294967295u, 10, 20, STATUS_BUFFER_OVERFLOW, nullptr},
        {1234, 10, 8, STATUS_BUFFER_OVERFLOW, nullptr},
        {1, 3, 16, STATUS_INVALID_PARAMETER, nullptr},
        {1, 36, 16, STATUS_INVALID_PARAMETER, nullptr},
    };
    for (const Case& c : cases) {
        WCHAR storage[16];
        UNICODE_STRING s = {0, c.maximumBytes, storage};
        EXPECT_EQ(RtlIntegerToUnicodeString(c.value, c.base, &s), c.status) << c.value << " base " << c.base;
        if (c.text) {
            EXPECT_TRUE(Text(s) == c.text) << c.value << " base " << c.base;
            // Length is in bytes, so half of it is the index just past the last digit.
            EXPECT_EQ(storage[s.Length / 2], 0) << "terminated";
        } else {
            EXPECT_EQ(s.Length, 0);
        }
    }
}

TEST(RtlInteger, FromUnicodeString) {
    struct Case {
        const char16_t* text;
        ULONG base;
        NTSTATUS status;
        // 99 in the failing rows is the value set before the call, which must still be there.
        ULONG value;
    };
    // Parsing skips leading blanks, takes a sign, then an optional prefix, and stops at the first
    // character that is no digit in the base. So "0b12" gives 1, "019" in base 8 gives 1, and
    // "xyz" gives 0 with success. A minus sign wraps: -16 comes back as 0xFFFFFFF0. Empty text is
    // an error, not zero.
    const Case cases[] = {
        {u"123", 10, STATUS_SUCCESS, 123},
        {u" \t-345", 10, STATUS_SUCCESS, ULONG(-345)},
        {u"xyz", 10, STATUS_SUCCESS, 0},
        {u"+678abc", 10, STATUS_SUCCESS, 678},
        {u"+678abc", 16, STATUS_SUCCESS, 0x678ABC},
        {u"0x1F", 0, STATUS_SUCCESS, 0x1F},
        {u"0X1f", 0, STATUS_SUCCESS, 0x1F},
        {u"0o17", 0, STATUS_SUCCESS, 15},
        {u"0b101", 0, STATUS_SUCCESS, 5},
        {u"0x1F", 16, STATUS_SUCCESS, 0} /* prefixes only with base 0 */,
        {u"0b12", 0, STATUS_SUCCESS, 1},
        {u"019", 8, STATUS_SUCCESS, 1},
        {u"-0x10", 0, STATUS_SUCCESS, ULONG(-16)},
        {u"4294967295", 10, STATUS_SUCCESS, 4294967295u},
        {u"4294967296", 10, STATUS_SUCCESS, 0} /* wraps */,
        {u"12", 7, STATUS_INVALID_PARAMETER, 99},
        {u"", 10, STATUS_INVALID_PARAMETER, 99},
    };
    for (const Case& c : cases) {
        UNICODE_STRING s;
        RtlInitUnicodeString(&s, c.text);
        ULONG value = 99;
        EXPECT_EQ(RtlUnicodeStringToInteger(&s, c.base, &value), c.status)
            << testing::PrintToString(std::u16string(c.text));
        EXPECT_EQ(value, c.value) << testing::PrintToString(std::u16string(c.text));
    }
    WCHAR unterminated[] = {u'1', u'2', u'3', u'4'};
    // Length covers three of the four digits; a parser that looked for a NUL would go on to the
    // '4'.
    UNICODE_STRING counted = {3 * sizeof(WCHAR), sizeof(unterminated), unterminated};
    ULONG value = 0;
    EXPECT_EQ(RtlUnicodeStringToInteger(&counted, 10, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 123u) << "only Length characters are read";
}

TEST(RtlCodePage, AnsiAndUnicode) {
    char latin[] = "caf\xE9!";
    // Should the conversion ignore Length, the '!' would land in storage[4], where a NUL is
    // expected below.
    ANSI_STRING ansi = {4, 5, latin};  // "café", without the '!'
    WCHAR storage[8];
    UNICODE_STRING wide = {0, sizeof(storage), storage};
    EXPECT_EQ(RtlAnsiStringToUnicodeString(&wide, &ansi, FALSE), STATUS_SUCCESS);
    EXPECT_TRUE(Text(wide) == u"caf\u00e9");
    EXPECT_EQ(storage[4], 0);

    // Four characters and a NUL need 10 bytes, two more than the 8 offered.
    UNICODE_STRING tooSmall = {0, 8, storage};  // four characters, no room for the NUL
    EXPECT_EQ(RtlAnsiStringToUnicodeString(&tooSmall, &ansi, FALSE), STATUS_BUFFER_OVERFLOW);

    // Four characters become four bytes. The euro sign turns into '?' just as the Chinese
    // character does, so the code page in use has no place for it.
    UNICODE_STRING source = RTL_CONSTANT_STRING(u"\u00e9\u20ac\u4e2dz");
    char bytes[8];
    ANSI_STRING back = {0, sizeof(bytes), bytes};
    EXPECT_EQ(RtlUnicodeStringToAnsiString(&back, &source, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(std::string(back.Buffer, back.Length), "\xE9??z") << "unmappable characters become '?'";
    EXPECT_EQ(bytes[4], 0);

    // The four bytes of text would fit exactly, but the NUL makes five.
    ANSI_STRING smallAnsi = {0, 4, bytes};
    EXPECT_EQ(RtlUnicodeStringToAnsiString(&smallAnsi, &source, FALSE), STATUS_BUFFER_OVERFLOW);
}

TEST(RtlCodePage, AllocatedResultsComeFromPool) {
    ANSI_STRING ansi;
    RtlInitAnsiString(&ansi, "device");
    UNICODE_STRING wide;
    // Has to stop the test on failure, as the descriptor starts out uninitialised and is read
    // next.
    ASSERT_EQ(RtlAnsiStringToUnicodeString(&wide, &ansi, TRUE), STATUS_SUCCESS);
    EXPECT_TRUE(Text(wide) == u"device");
    EXPECT_EQ(wide.MaximumLength, 14);

    ANSI_STRING narrow;
    // Reads from the first allocated string, so that one can be freed only after this conversion.
    ASSERT_EQ(RtlUnicodeStringToAnsiString(&narrow, &wide, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(std::string(narrow.Buffer, narrow.Length), "device");
    EXPECT_EQ(simkm::pool::OutstandingAllocations(kStringTag), 2u);
    RtlFreeUnicodeString(&wide);
    RtlFreeAnsiString(&narrow);
    EXPECT_EQ(simkm::pool::OutstandingAllocations(kStringTag), 0u);

    // Makes the next allocation under the tag fail; it is armed again before the GUID call so that
    // both routines meet a failure.
    simkm::pool::FailAllocation(kStringTag, 1);
    UNICODE_STRING failed = {};
    EXPECT_EQ(RtlAnsiStringToUnicodeString(&failed, &ansi, TRUE), STATUS_NO_MEMORY);
    simkm::pool::FailAllocation(kStringTag, 1);
    EXPECT_EQ(RtlStringFromGUID(GUID_NULL, &failed), STATUS_NO_MEMORY);
    // Keeps a leftover fault from reaching a later test.
    simkm::pool::ClearFaults();
    EXPECT_EQ(simkm::pool::OutstandingAllocations(kStringTag), 0u);
}

TEST(RtlGuid, RoundTripAndMalformedText) {
    const GUID guid = {0x6994AD04, 0x93EF, 0x11D0, {0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
    UNICODE_STRING text;
    ASSERT_EQ(RtlStringFromGUID(guid, &text), STATUS_SUCCESS);
    EXPECT_TRUE(Text(text) == u"{6994AD04-93EF-11D0-A3CC-00A0C9223196}");
    // Two braces, 32 hex digits and four hyphens are 38 characters, so 76 bytes, and 78 with the
    // NUL.
    EXPECT_EQ(text.Length, 76);
    EXPECT_EQ(text.MaximumLength, 78);
    EXPECT_EQ(text.Buffer[38], 0);
    GUID back = {};
    EXPECT_EQ(RtlGUIDFromString(&text, &back), STATUS_SUCCESS);
    EXPECT_TRUE(back == guid);
    RtlFreeUnicodeString(&text);

    UNICODE_STRING lower = RTL_CONSTANT_STRING(u"{6994ad04-93ef-11d0-a3cc-00a0c9223196}");
    EXPECT_EQ(RtlGUIDFromString(&lower, &back), STATUS_SUCCESS);
    EXPECT_TRUE(back == guid);

    // Besides missing braces, wrong brackets and a wrong length, some entries have exactly the
    // right 38 characters and fail on one detail: a 'G' as the last digit, or a hyphen in the
    // wrong place. A check of the length alone would let those through.
    const char16_t* bad[] = {
        u"6994AD04-93EF-11D0-A3CC-00A0C9223196",    u"{6994AD04-93EF-11D0-A3CC-00A0C9223196",
        u"{6994AD04-93EF-11D0-A3CC-00A0C92231967}", u"{6994AD04-93EF-11D0-A3CC-00A0C922319G}",
        u"{6994AD0493EF-11D0-A3CC-00A0C9223196-}",  u"{6994AD04-93EF-11D0-A3C-C00A0C9223196}",
        u"(6994AD04-93EF-11D0-A3CC-00A0C9223196)",  u"",
    };
    for (const char16_t* s : bad) {
        UNICODE_STRING u;
        RtlInitUnicodeString(&u, s);
        GUID untouched = GUID_NULL;
        EXPECT_EQ(RtlGUIDFromString(&u, &untouched), STATUS_INVALID_PARAMETER)
            << testing::PrintToString(std::u16string(s));
        // The output must stay zero even when the error is in the last digit, so fields may not be
        // stored while the text is still being parsed.
        EXPECT_TRUE(untouched == GUID_NULL);
    }
}

TEST(RtlMemory, CompareCountsMatchingBytes) {
    const UCHAR a[] = {1, 2, 3, 4, 5};
    const UCHAR b[] = {1, 2, 3, 9, 5};
    EXPECT_EQ(RtlCompareMemory(a, a, sizeof a), sizeof a);
    // The result is the number of equal leading bytes, not an order. The arrays differ at index 3,
    // so 3 comes back and the equal byte at index 4 is not counted. Equality shows as a result
    // equal to the length passed in.
    EXPECT_EQ(RtlCompareMemory(a, b, sizeof a), 3u);
    EXPECT_EQ(RtlCompareMemory(a, b, 2), 2u);
    EXPECT_EQ(RtlCompareMemory(a, b, 0), 0u);
}

}  // namespace
