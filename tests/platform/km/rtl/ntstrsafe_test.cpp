// Bounded string functions: truncation, refused sizes, and counted destinations.
#include <gtest/gtest.h>
#include <ntstrsafe.h>

#include <string>

namespace {

// The smallest size the functions must refuse. kHuge - 1 is therefore the largest they accept,
// which the StringCat cases use as "no limit".
constexpr size_t kHuge = size_t(NTSTRSAFE_MAX_CCH) + 1;
const char* const kUntouched = nullptr;  // expected text: the sentinel is still there

// Converts character by character, which is right for the ASCII text used in these tests.
std::u16string Widen(const char* s) {
    std::u16string w;
    for (; *s; s++) w.push_back(static_cast<char16_t>(*s));
    return w;
}

// Stops at the first NUL, so the input has to be terminated.
std::string Narrow(const char16_t* s) {
    std::string n;
    for (; *s; s++) n.push_back(static_cast<char>(*s));
    return n;
}

// A destination filled with a sentinel, so writes beyond the NUL show.
template <typename C>
struct Buffer {
    // No accepted size in these tests exceeds 16 characters, so an accepted call has room for all
    // it may write.
    C data[16];
    Buffer() {
        for (C& c : data) c = 'Z';
    }
    // Bounded by the array as well as by a NUL: an untouched buffer has no NUL and gives sixteen
    // Zs instead of a read past the end.
    std::string Text() const {
        std::string s;
        for (const C* p = data; p < data + 16 && *p; p++) s.push_back(static_cast<char>(*p));
        return s;
    }
    // A single NUL written to the first element is enough to make this false, which separates
    // "refused and left alone" from "refused and emptied".
    bool Untouched() const {
        for (C c : data) {
            if (c != 'Z') return false;
        }
        return true;
    }
};

// Callers pass the call under test and its buffer in one argument list. That works in any order of
// evaluation, because the buffer is bound by reference and read here, after the call has run.
template <typename C>
void ExpectResult(const char* what, NTSTATUS status, const Buffer<C>& buffer, NTSTATUS wantStatus, const char* want) {
    EXPECT_EQ(status, wantStatus) << what;
    // Compares pointers, not text: null asks for an untouched buffer, while "" asks for one that
    // was terminated at its first character.
    if (want == kUntouched) {
        EXPECT_TRUE(buffer.Untouched()) << what;
    } else {
        EXPECT_EQ(buffer.Text(), want) << what;
    }
}

// One row drives four functions. cch counts characters including the NUL, and the byte variants
// scale it by the character size.
struct CopyCase {
    const char* what;
    size_t cch;
    const char* src;
    NTSTATUS status;
    const char* want;
};

// With size 3, "abc" is cut to "ab" and a NUL, so a truncated copy is still terminated. The two
// refused sizes differ: 0 leaves no room to write anything, while a size that is too large still
// gets an empty string.
const CopyCase kCopyCases[] = {
    {"fits", 8, "abc", STATUS_SUCCESS, "abc"},
    {"exactly fits", 4, "abc", STATUS_SUCCESS, "abc"},
    {"one short", 3, "abc", STATUS_BUFFER_OVERFLOW, "ab"},
    {"room for the NUL only", 1, "abc", STATUS_BUFFER_OVERFLOW, ""},
    {"empty source", 4, "", STATUS_SUCCESS, ""},
    {"size 0", 0, "abc", STATUS_INVALID_PARAMETER, kUntouched},
    {"size too large", kHuge, "abc", STATUS_INVALID_PARAMETER, ""},
};

TEST(StringCopy, AllWidthsAndUnits) {
    for (const CopyCase& c : kCopyCases) {
        std::u16string wide = Widen(c.src);
        // A fresh buffer for each call, so that no result can hide what another call did.
        Buffer<char> a1, a2;
        Buffer<WCHAR> w1, w2;
        ExpectResult(c.what, RtlStringCchCopyA(a1.data, c.cch, c.src), a1, c.status, c.want);
        ExpectResult(c.what, RtlStringCbCopyA(a2.data, c.cch, c.src), a2, c.status, c.want);
        ExpectResult(c.what, RtlStringCchCopyW(w1.data, c.cch, wide.c_str()), w1, c.status, c.want);
        // The narrow byte variant takes cch as it is, since a char is one byte; the wide one needs
        // twice as much.
        ExpectResult(c.what, RtlStringCbCopyW(w2.data, c.cch * sizeof(WCHAR), wide.c_str()), w2, c.status, c.want);
    }
}

TEST(StringCopy, CountedCopies) {
    const char unterminated[] = {'a', 'b', 'c', 'd'};  // read no further than asked
    const WCHAR unterminatedW[] = {u'a', u'b', u'c', u'd'};
    struct Case {
        const char* what;
        size_t cch;
        size_t toCopy;
        NTSTATUS status;
        const char* want;
    };
    // The third row asks for 4 characters with room for 3: two are copied and the NUL takes the
    // last place. A count that is too large is refused with the destination emptied.
    const Case cases[] = {
        {"part of the source", 8, 2, STATUS_SUCCESS, "ab"},
        {"all of it", 8, 4, STATUS_SUCCESS, "abcd"},
        {"destination too small", 3, 4, STATUS_BUFFER_OVERFLOW, "ab"},
        {"nothing", 8, 0, STATUS_SUCCESS, ""},
        {"count too large", 8, kHuge, STATUS_INVALID_PARAMETER, ""},
    };
    for (const Case& c : cases) {
        Buffer<char> a1, a2;
        Buffer<WCHAR> w1, w2;
        ExpectResult(c.what, RtlStringCchCopyNA(a1.data, c.cch, unterminated, c.toCopy), a1, c.status, c.want);
        ExpectResult(c.what, RtlStringCbCopyNA(a2.data, c.cch, unterminated, c.toCopy), a2, c.status, c.want);
        ExpectResult(c.what, RtlStringCchCopyNW(w1.data, c.cch, unterminatedW, c.toCopy), w1, c.status, c.want);
        // Both the destination size and the count are in bytes here, so both are doubled.
        ExpectResult(c.what, RtlStringCbCopyNW(w2.data, c.cch * 2, unterminatedW, c.toCopy * 2), w2, c.status, c.want);
    }
    Buffer<char> stopsAtNul;
    // The count is an upper limit: 5 are asked for, but the copy ends at the NUL after "ab" and
    // still succeeds.
    EXPECT_EQ(RtlStringCchCopyNA(stopsAtNul.data, 8, "ab", 5), STATUS_SUCCESS);
    EXPECT_EQ(stopsAtNul.Text(), "ab");
}

// A wide byte count must be a whole number of 2-byte characters, and that applies to the
// destination size and to the count to copy alike.
TEST(StringCopy, OddWideByteCountsAreRefused) {
    Buffer<WCHAR> a, b, c;
    EXPECT_EQ(RtlStringCbCopyW(a.data, 7, u"abc"), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(a.Text(), "");
    // The destination size of 8 is valid here; the count of 3 is what gets refused.
    EXPECT_EQ(RtlStringCbCopyNW(b.data, 8, u"abc", 3), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(RtlStringCbCatW(c.data, 7, u"abc"), STATUS_INVALID_PARAMETER);
    // A refused append leaves the destination as it was, whereas the refused copy above emptied
    // it.
    EXPECT_TRUE(c.Untouched());
    // A value no correct result would give, so the check below shows that the failure set the
    // length to 0.
    size_t length = 99;
    EXPECT_EQ(RtlStringCbLengthW(u"abc", 9, &length), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(length, 0u);
}

TEST(StringCat, AllWidthsAndUnits) {
    struct Case {
        const char* what;
        size_t cch;
        const char* start;  // nullptr: a destination with no NUL within cch
        const char* src;
        // kHuge - 1 marks a row without a limit. It is still an accepted count, so the same row
        // can go through the counted functions too.
        size_t toAppend;
        NTSTATUS status;
        const char* want;
    };
    // cch is the size of the whole destination, not of the free part: with 6, "ab" takes 2 places,
    // "cde" the next 3 and the NUL the last. Reaching toAppend is not a truncation, so the limited
    // append succeeds.
    const Case cases[] = {
        {"fits", 8, "ab", "cd", kHuge - 1, STATUS_SUCCESS, "abcd"},
        {"exactly fits", 5, "ab", "cd", kHuge - 1, STATUS_SUCCESS, "abcd"},
        {"truncated", 6, "ab", "cdef", kHuge - 1, STATUS_BUFFER_OVERFLOW, "abcde"},
        {"already full", 3, "ab", "c", kHuge - 1, STATUS_BUFFER_OVERFLOW, "ab"},
        {"onto empty", 4, "", "xy", kHuge - 1, STATUS_SUCCESS, "xy"},
        {"limited append", 8, "ab", "cdef", 2, STATUS_SUCCESS, "abcd"},
        {"no NUL in destination", 4, nullptr, "x", kHuge - 1, STATUS_INVALID_PARAMETER, kUntouched},
        {"size 0", 0, nullptr, "x", kHuge - 1, STATUS_INVALID_PARAMETER, kUntouched},
        {"size too large", kHuge, nullptr, "x", kHuge - 1, STATUS_INVALID_PARAMETER, kUntouched},
        {"append count too large", 8, nullptr, "x", kHuge, STATUS_INVALID_PARAMETER, kUntouched},
    };
    for (const Case& c : cases) {
        std::u16string wide = Widen(c.src);
        Buffer<char> a1, a2;
        Buffer<WCHAR> w1, w2;
        // Without a start text the buffers keep their sentinels, which is how the rows with a null
        // start get a destination without a NUL.
        if (c.start) {
            // Prepared with the real size of 16 and not with c.cch, so the start text is complete
            // whatever size the row tests.
            RtlStringCchCopyA(a1.data, 16, c.start);
            RtlStringCchCopyA(a2.data, 16, c.start);
            RtlStringCchCopyW(w1.data, 16, Widen(c.start).c_str());
            RtlStringCchCopyW(w2.data, 16, Widen(c.start).c_str());
        }
        bool unlimited = c.toAppend == kHuge - 1;
        ExpectResult(c.what, RtlStringCchCatNA(a1.data, c.cch, c.src, c.toAppend), a1, c.status, c.want);
        ExpectResult(c.what, RtlStringCchCatNW(w1.data, c.cch, wide.c_str(), c.toAppend), w1, c.status, c.want);
        // These functions take no count, so a row with a limit would expect something they cannot
        // do.
        if (unlimited) {
            ExpectResult(c.what, RtlStringCchCatA(a2.data, c.cch, c.src), a2, c.status, c.want);
            ExpectResult(c.what, RtlStringCbCatW(w2.data, c.cch * 2, wide.c_str()), w2, c.status, c.want);
            // The earlier buffers already hold a result, and an append to them would start from
            // the wrong text.
            Buffer<char> a3;
            if (c.start) RtlStringCchCopyA(a3.data, 16, c.start);
            ExpectResult(c.what, RtlStringCbCatA(a3.data, c.cch, c.src), a3, c.status, c.want);
            Buffer<WCHAR> w3;
            if (c.start) RtlStringCchCopyW(w3.data, 16, Widen(c.start).c_str());
            ExpectResult(c.what, RtlStringCchCatW(w3.data, c.cch, wide.c_str()), w3, c.status, c.want);
        }
    }
}

TEST(StringPrintf, ResultsAndWindowsFormats) {
    Buffer<char> a;
    // In a narrow format, %ls takes a wide string.
    EXPECT_EQ(RtlStringCchPrintfA(a.data, 16, "%lu-%ls", ULONG(42), u"ok"), STATUS_SUCCESS);
    EXPECT_EQ(a.Text(), "42-ok");

    Buffer<char> truncated;
    // The full text would be "12345678"; 6 characters hold the first five and the NUL.
    EXPECT_EQ(RtlStringCchPrintfA(truncated.data, 6, "%d%s", 1234, "5678"), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(truncated.Text(), "12345");

    Buffer<char> exact;
    // Five digits and the NUL fill the 6 bytes exactly, which is not an overflow.
    EXPECT_EQ(RtlStringCbPrintfA(exact.data, 6, "%05d", 7), STATUS_SUCCESS);
    EXPECT_EQ(exact.Text(), "00007");

    Buffer<char> zero;
    // As with the copies, size 0 writes nothing and a size that is too large leaves an empty
    // string.
    EXPECT_EQ(RtlStringCchPrintfA(zero.data, 0, "x"), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(zero.Untouched());

    Buffer<char> huge;
    EXPECT_EQ(RtlStringCchPrintfA(huge.data, kHuge, "x"), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(huge.Text(), "");

    Buffer<char> malformed;
    // An unknown conversion is refused. What the buffer holds afterwards is not checked.
    EXPECT_EQ(RtlStringCchPrintfA(malformed.data, 16, "ab%q"), STATUS_INVALID_PARAMETER);

    Buffer<WCHAR> w;
    // In a wide format, %s takes a wide string and %hs a narrow one. %!STATUS! prints its value as
    // 0x and eight hex digits.
    EXPECT_EQ(RtlStringCchPrintfW(w.data, 16, u"%s=%hs %!STATUS!", u"k", "v", 0u), STATUS_SUCCESS);
    EXPECT_EQ(w.Text(), "k=v 0x00000000");

    Buffer<WCHAR> wb;
    // 8 bytes are 4 wide characters, so three letters and the NUL fit.
    EXPECT_EQ(RtlStringCbPrintfW(wb.data, 8, u"%s", u"abcdef"), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(wb.Text(), "abc");

    Buffer<WCHAR> odd;
    EXPECT_EQ(RtlStringCbPrintfW(odd.data, 9, u"x"), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(odd.Text(), "");
}

TEST(StringLength, BoundsAndResults) {
    struct Case {
        const char* what;
        const char* text;
        size_t max;
        NTSTATUS status;
        size_t length;
    };
    // The NUL has to lie within max: "abc" is found with 4 and refused with 3. Every refusal
    // expects a length of 0.
    const Case cases[] = {
        {"within", "abc", 8, STATUS_SUCCESS, 3},
        {"NUL is the last allowed", "abc", 4, STATUS_SUCCESS, 3},
        {"no NUL within max", "abc", 3, STATUS_INVALID_PARAMETER, 0},
        {"max 0", "abc", 0, STATUS_INVALID_PARAMETER, 0},
        {"max too large", "abc", kHuge, STATUS_INVALID_PARAMETER, 0},
        {"NULL", nullptr, 8, STATUS_INVALID_PARAMETER, 0},
    };
    for (const Case& c : cases) {
        std::u16string wide = c.text ? Widen(c.text) : u"";
        // Keeps the null row null for the wide functions too, where wide.c_str() would have been a
        // valid empty string.
        const WCHAR* w = c.text ? wide.c_str() : nullptr;
        // Starts from 99, so a length the function failed to store does not pass for a result.
        size_t la = 99, lw = 99, ba = 99, bw = 99;
        EXPECT_EQ(RtlStringCchLengthA(c.text, c.max, &la), c.status) << c.what;
        EXPECT_EQ(RtlStringCchLengthW(w, c.max, &lw), c.status) << c.what;
        EXPECT_EQ(RtlStringCbLengthA(c.text, c.max, &ba), c.status) << c.what;
        EXPECT_EQ(RtlStringCbLengthW(w, c.max * 2, &bw), c.status) << c.what;
        EXPECT_EQ(la, c.length) << c.what;
        EXPECT_EQ(lw, c.length) << c.what;
        EXPECT_EQ(ba, c.length) << c.what;
        // The byte variant reports bytes without the NUL: 6 for "abc".
        EXPECT_EQ(bw, c.length * 2) << c.what;
    }
    EXPECT_EQ(RtlStringCchLengthA("abc", 8, nullptr), STATUS_SUCCESS) << "the length is optional";
}

// A counted destination of 4 characters followed by sentinels, which must
// survive: these functions never write a NUL.
class CountedDestination : public ::testing::Test {
protected:
    WCHAR storage[8];
    UNICODE_STRING dest;
    void SetUp() override {
        for (WCHAR& c : storage) c = 'Z';
        // Length and MaximumLength are in bytes: empty, with room for 8 bytes or 4 characters. The
        // other half of storage lies beyond the limit.
        dest = {0, 4 * sizeof(WCHAR), storage};
    }
    // Takes the extent from Length, since no NUL marks the end of the text in storage.
    std::string Text() const { return Narrow(std::u16string(dest.Buffer, dest.Length / 2).c_str()); }
    // Checks everything after the current text, the unused part of the destination included, so a
    // NUL written behind the text is caught too. It holds only while the text has not become
    // shorter, as old characters would then remain behind it.
    bool SentinelsIntact() const {
        for (size_t i = dest.Length / 2; i < 8; i++) {
            if (storage[i] != 'Z') return false;
        }
        return true;
    }
};

TEST_F(CountedDestination, CopyAndCat) {
    UNICODE_STRING ab = RTL_CONSTANT_STRING(u"ab");
    UNICODE_STRING abcdef = RTL_CONSTANT_STRING(u"abcdef");

    EXPECT_EQ(RtlUnicodeStringCopy(&dest, &ab), STATUS_SUCCESS);
    EXPECT_EQ(Text(), "ab");
    EXPECT_TRUE(SentinelsIntact());

    EXPECT_EQ(RtlUnicodeStringCatString(&dest, u"c"), STATUS_SUCCESS);
    EXPECT_EQ(Text(), "abc");
    EXPECT_TRUE(SentinelsIntact());

    // Of "ab" just the "a" fits. All 4 places hold text, as none is kept for a NUL.
    EXPECT_EQ(RtlUnicodeStringCat(&dest, &ab), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(Text(), "abca");
    EXPECT_TRUE(SentinelsIntact());

    // A copy replaces the contents instead of adding to them, and it too is cut at 4 characters.
    EXPECT_EQ(RtlUnicodeStringCopyString(&dest, u"xyzuvw"), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(Text(), "xyzu");
    EXPECT_TRUE(SentinelsIntact());

    EXPECT_EQ(RtlUnicodeStringCopy(&dest, &abcdef), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(Text(), "abcd");

    // A null source counts as an empty string. The sentinels are not checked after this, because
    // the old four characters still lie in storage.
    EXPECT_EQ(RtlUnicodeStringCopyString(&dest, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(dest.Length, 0);
}

TEST_F(CountedDestination, Printf) {
    EXPECT_EQ(RtlUnicodeStringPrintf(&dest, u"%d%s", 12, u"a"), STATUS_SUCCESS);
    EXPECT_EQ(Text(), "12a");
    EXPECT_TRUE(SentinelsIntact());

    // Six digits are cut to four, again without a place lost to a NUL.
    EXPECT_EQ(RtlUnicodeStringPrintf(&dest, u"%lu", ULONG(123456)), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(Text(), "1234");
    EXPECT_TRUE(SentinelsIntact());

    EXPECT_EQ(RtlUnicodeStringPrintf(&dest, u"%q"), STATUS_INVALID_PARAMETER);
}

TEST_F(CountedDestination, InvalidDestinationsAreRefused) {
    struct Case {
        const char* what;
        UNICODE_STRING s;
    };
    // Lengths in bytes: the odd ones are not whole characters, the third claims more text than its
    // maximum, and the last has room but no memory.
    const Case cases[] = {
        {"odd length", {3, 8, storage}},
        {"odd maximum", {2, 7, storage}},
        {"length beyond maximum", {8, 4, storage}},
        {"no buffer", {0, 8, nullptr}},
    };
    for (const Case& c : cases) {
        // A copy, because the cases are const and the functions take a destination they may
        // modify.
        UNICODE_STRING s = c.s;
        EXPECT_EQ(RtlUnicodeStringCopyString(&s, u"a"), STATUS_INVALID_PARAMETER) << c.what;
        EXPECT_EQ(RtlUnicodeStringCatString(&s, u"a"), STATUS_INVALID_PARAMETER) << c.what;
        EXPECT_EQ(RtlUnicodeStringPrintf(&s, u"a"), STATUS_INVALID_PARAMETER) << c.what;
    }
    EXPECT_EQ(RtlUnicodeStringCopyString(nullptr, u"a"), STATUS_INVALID_PARAMETER);
    // dest is still empty and shares storage with the cases, so this covers all 8 characters: no
    // refused call wrote anything.
    EXPECT_TRUE(SentinelsIntact());
}

}  // namespace
