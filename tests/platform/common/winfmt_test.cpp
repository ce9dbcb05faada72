// The Windows printf family: size prefixes with Windows widths, flags, width and
// precision, text of both widths, counted strings, the trace extensions, the
// C99 return value with truncation, and malformed formats.
#include <gtest/gtest.h>
#include <ntdef.h>
#include <winfmt.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

// Checks a printf-style formatter that follows Windows rules, mostly through tables of expected
// texts. F and W pass their variable arguments on to winfmt::ToString for narrow and wide formats;
// the results are stored in Case or WideCase rows, which the Check overloads compare. The tests of
// truncation and malformed formats call winfmt::Format directly, since they need its return value
// and the exact contents of a bounded buffer. The last test covers the UTF-8 and UTF-16
// conversions, one of which Check also uses for its failure messages.
std::string F(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = winfmt::ToString(format, args);
    va_end(args);
    return text;
}

// The width of the format decides what %s and %c take: char16_t text here, char text in F.
// Arguments go through C varargs unchecked, so a row must pass exactly the type its conversion
// reads.
std::u16string W(const char16_t* format, ...) {
    va_list args;
    va_start(args, format);
    // ToString consumes args, so afterwards the list may only be ended, not read again.
    std::u16string text = winfmt::ToString(format, args);
    va_end(args);
    return text;
}

// The formatting runs while the table is being built, so by the time Check sees a row its text is
// already made and owned by the strings.
struct Case {
    const char* what;
    std::string got;
    std::string want;
};

struct WideCase {
    const char* what;
    std::u16string got;
    std::u16string want;
};

// EXPECT, not ASSERT, so one wrong row does not hide the rows after it; the label tells them
// apart.
void Check(const std::vector<Case>& cases) {
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

void Check(const std::vector<WideCase>& cases) {
    // Compares with == and prints the wide text converted to UTF-8, as the failure message is a
    // narrow stream.
    for (const WideCase& c : cases)
        EXPECT_TRUE(c.got == c.want) << c.what << " gave " << winfmt::Utf16ToUtf8(c.got.c_str());
}

// The l prefix must mean 32 bits even where the host's own long has 64, hence LONG and ULONG
// arguments. Narrow prefixes keep only the low bits: 70000 - 65536 = 4464 for %hd, 200 - 256 = -56
// for %hhd, 300 - 256 = 44 for %hhu. Values such as 1 << 40 have no bits in their low half, so a
// read cut to 32 bits would print 0.
TEST(WinFormat, IntegerSizesHaveWindowsWidths) {
    Check({
        {"%d", F("%d", -123), "-123"},
        {"%ld is 32 bits", F("%ld %d", LONG(-1), 7), "-1 7"},
        {"%lu is 32 bits", F("%lu", ULONG(4000000000u)), "4000000000"},
        {"%lx", F("%lx", LONG(-1)), "ffffffff"},
        {"%I32d", F("%I32d", -5), "-5"},
        {"%I32u", F("%I32u", 0xFFFFFFFFu), "4294967295"},
        {"%lld", F("%lld", -9000000000LL), "-9000000000"},
        {"%llu", F("%llu", 18446744073709551615ULL), "18446744073709551615"},
        {"%I64d", F("%I64d", LONGLONG(-9000000000LL)), "-9000000000"},
        {"%I64X", F("%I64X", ULONGLONG(0xABCDEF0123456789ULL)), "ABCDEF0123456789"},
        {"%Iu pointer-sized", F("%Iu", SIZE_T(1) << 40), "1099511627776"},
        {"%zu", F("%zu", size_t(1) << 33), "8589934592"},
        {"%zd negative", F("%zd", SSIZE_T(-2)), "-2"},
        {"%td", F("%td", ptrdiff_t(-1) << 35), "-34359738368"},
        {"%jd", F("%jd", intmax_t(-1) << 40), "-1099511627776"},
        {"%hd wraps to 16 bits", F("%hd", 70000), "4464"},
        {"%hd negative", F("%hd", 0xFFFF), "-1"},
        {"%hu", F("%hu", 70000), "4464"},
        {"%hhd", F("%hhd", 200), "-56"},
        {"%hhu", F("%hhu", 300), "44"},
        {"%i", F("%i", 42), "42"},
        {"%u of -1", F("%u", -1), "4294967295"},
        {"%o", F("%o", 8), "10"},
        {"%X", F("%X", 0xBEEF), "BEEF"},
        {"INT_MIN", F("%d", std::numeric_limits<int>::min()), "-2147483648"},
        {"LLONG_MIN", F("%lld", std::numeric_limits<long long>::min()), "-9223372036854775808"},
    });
}

// Several rows settle which flag wins: left alignment or a precision cancels zero padding, and
// plus beats space. A sign or prefix goes before the zeros and counts towards the width, so %#08x
// of 0x1F is 0x and six digits. A negative star width means left alignment, whereas a negative
// star precision counts as none given. Zero padding applies to strings too.
TEST(WinFormat, FlagsWidthAndPrecision) {
    Check({
        {"width", F("[%5d]", 42), "[   42]"},
        {"left", F("[%-5d]", 42), "[42   ]"},
        {"zero pad", F("[%05d]", -42), "[-0042]"},
        {"zero ignored with left", F("[%-05d]", 42), "[42   ]"},
        {"zero ignored with precision", F("[%05.3d]", 7), "[  007]"},
        {"precision", F("[%.3d]", 7), "[007]"},
        {"precision 0 of 0", F("[%.0d]", 0), "[]"},
        {"precision 0 of 0 unsigned", F("[%.0x]", 0u), "[]"},
        {"plus", F("%+d %+d", 5, -5), "+5 -5"},
        {"space", F("% d|% d", 5, -5), " 5|-5"},
        {"plus beats space", F("%+ d", 5), "+5"},
        {"plus ignored on unsigned", F("%+u", 5u), "5"},
        {"alt hex", F("%#x %#X", 255, 255), "0xff 0XFF"},
        {"alt hex of 0", F("%#x", 0), "0"},
        {"alt hex zero pad after prefix", F("%#08x", 0x1F), "0x00001f"},
        {"alt octal", F("%#o %#o", 8, 0), "010 0"},
        {"star width", F("[%*d]", 4, 1), "[   1]"},
        {"negative star width is left", F("[%*d]", -4, 1), "[1   ]"},
        {"star precision", F("[%.*d]", 3, 1), "[001]"},
        {"negative star precision is none", F("[%.*d]", -3, 1), "[1]"},
        {"dot alone is precision 0", F("[%.s]", "abc"), "[]"},
        {"percent", F("100%%"), "100%"},
        {"string width", F("[%6s][%-6s]", "ab", "ab"), "[    ab][ab    ]"},
        {"string zero pad", F("[%05s]", "ab"), "[000ab]"},
        {"string precision", F("[%.2s]", "abcdef"), "[ab]"},
        {"char width", F("[%3c]", 'x'), "[  x]"},
    });
}

TEST(WinFormat, TextInNarrowFormat) {
    // Takes 1, 2 and 3 bytes in UTF-8. With a precision of 4 the first two characters use 3 bytes
    // and the euro sign would need 3 more, so the output stops after the e-acute.
    const char16_t wide[] = u"w\u00e9\u20ac";  // w, e-acute, euro sign
    Check({
        {"%s narrow", F("%s", "abc"), "abc"},
        {"%S wide", F("%S", wide), "w\xC3\xA9\xE2\x82\xAC"},
        {"%ls wide", F("%ls", wide), "w\xC3\xA9\xE2\x82\xAC"},
        {"%ws wide", F("%ws", wide), "w\xC3\xA9\xE2\x82\xAC"},
        {"%hs narrow", F("%hs", "abc"), "abc"},
        {"%hS narrow", F("%hS", "abc"), "abc"},
        {"%c", F("%c", 'A'), "A"},
        {"%C wide", F("%C", u'\u00e9'), "\xC3\xA9"},
        {"%lc wide", F("%lc", u'\u20ac'), "\xE2\x82\xAC"},
        {"%wc wide", F("%wc", u'Z'), "Z"},
        {"NULL %s", F("%s", static_cast<const char*>(nullptr)), "(null)"},
        {"NULL %S", F("%S", static_cast<const char16_t*>(nullptr)), "(null)"},
        {"NULL with precision", F("%.3s", static_cast<const char*>(nullptr)), "(nu"},
        {"wide precision counts output bytes, never splits", F("[%.4S]", wide), "[w\xC3\xA9]"},
        {"wide width counts output bytes", F("[%5S]", u"\u00e9"), "[   \xC3\xA9]"},
        {"surrogate pair", F("%S", u"\U0001F600"), "\xF0\x9F\x98\x80"},
        {"lone surrogate", F("%S", u"a\xD800z"), "a\xEF\xBF\xBDz"},
    });
}

// In a wide format %s and %S change places, and narrow text is decoded as UTF-8. The four-byte
// character needs two UTF-16 units, so a precision of 1 leaves no room for it and yields nothing
// rather than half a pair. An undecodable byte becomes U+FFFD and the text after it goes on.
TEST(WinFormat, TextInWideFormat) {
    Check(std::vector<WideCase>{
        {"%s wide", W(u"%s", u"abc"), u"abc"},
        {"%S narrow", W(u"%S", "caf\xC3\xA9"), u"caf\u00e9"},
        {"%hs narrow", W(u"%hs", "abc"), u"abc"},
        {"%ls wide", W(u"%ls", u"abc"), u"abc"},
        {"%ws wide", W(u"%ws", u"abc"), u"abc"},
        {"%c wide", W(u"%c", u'\u20ac'), u"\u20ac"},
        {"%C narrow", W(u"%C", 'A'), u"A"},
        {"%hc narrow", W(u"%hc", 'B'), u"B"},
        {"NULL", W(u"%s", static_cast<const char16_t*>(nullptr)), u"(null)"},
        {"narrow precision never splits a character", W(u"[%.1S]", "\xF0\x9F\x98\x80!"), u"[]"},
        {"bad UTF-8 byte", W(u"%S", "a\xFFz"), u"a\uFFFDz"},
        {"numbers", W(u"%d %lu %I64x %5.1f", -1, ULONG(7), ULONGLONG(0xABCDULL), 2.5), u"-1 7 abcd   2.5"},
        {"pointer", W(u"%p", reinterpret_cast<void*>(0xABC)), u"0000000000000ABC"},
        {"status", W(u"%!STATUS!", 0xC0000001u), u"0xC0000001"},
    });
}

TEST(WinFormat, CountedStrings) {
    char ansiText[] = {'a', 'b', 'c', 'X', 'Y'};  // not terminated
    // The first number is the length in use, the second the capacity. Only the length may bound
    // the read: X and Y must not appear.
    ANSI_STRING ansi = {3, 5, ansiText};
    WCHAR wideText[] = {u'x', u'\u00e9', u'z', u'!'};
    // Lengths are in bytes, not characters: 4 bytes are two WCHARs, so the z and the exclamation
    // mark stay out.
    UNICODE_STRING unicode = {4, 8, wideText};
    // A null buffer prints as (null) even though the length says 4, so the pointer has to be
    // tested before the length is used.
    UNICODE_STRING noBuffer = {4, 8, nullptr};
    // A zero length with a real buffer is an empty string, not (null).
    UNICODE_STRING empty = {0, 8, wideText};
    Check({
        {"%Z", F("[%Z]", &ansi), "[abc]"},
        {"%wZ", F("[%wZ]", &unicode), "[x\xC3\xA9]"},
        {"%wZ width", F("[%5wZ]", &unicode), "[  x\xC3\xA9]"},
        {"%.1Z", F("[%.1Z]", &ansi), "[a]"},
        {"NULL %wZ", F("%wZ", static_cast<PUNICODE_STRING>(nullptr)), "(null)"},
        {"NULL buffer", F("%wZ", &noBuffer), "(null)"},
        {"empty", F("[%wZ]", &empty), "[]"},
    });
    Check(std::vector<WideCase>{
        {"wide %wZ", W(u"[%wZ]", &unicode), u"[x\u00e9]"},
        {"wide %hZ", W(u"[%hZ]", &ansi), u"[abc]"},
    });
}

TEST(WinFormat, TraceExtensionsAndPointers) {
    // Each digit group differs, so swapped fields or bytes would show. The first two bytes of the
    // last member form the fourth group, the other six the fifth.
    const GUID guid = {0x12345678, 0x9ABC, 0xDEF0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
    // A trace extension takes exactly one argument; the row with %d after it would print something
    // other than 9 if it took more or none. Pointers are 16 uppercase digits without 0x.
    Check({
        {"STATUS", F("%!STATUS!", 0xC0000001u), "0xC0000001"},
        {"STATUS zero pads", F("%!STATUS!", 0x103), "0x00000103"},
        {"HRESULT", F("%!HRESULT!", 0x80004005u), "0x80004005"},
        {"GUID", F("%!GUID!", &guid), "{12345678-9ABC-DEF0-0123-456789ABCDEF}"},
        {"NULL GUID", F("%!GUID!", static_cast<const GUID*>(nullptr)), "(null)"},
        {"arguments after", F("%!STATUS! %d", 0u, 9), "0x00000000 9"},
        {"pointer", F("%p", reinterpret_cast<void*>(0x1234)), "0000000000001234"},
        {"NULL pointer", F("%p", nullptr), "0000000000000000"},
        {"high pointer", F("%p", reinterpret_cast<void*>(0xFFFF800012345678ULL)), "FFFF800012345678"},
    });
}

// With no precision %a prints 13 hexadecimal digits, not the shortest form. In %022.1a the prefix
// takes 2 places and 1.0p+0 takes 6, which leaves 14 zeros between them. Infinity has no digits to
// extend, so the zero flag pads it with spaces. The L prefix must fetch a long double, which is
// what 2.5L passes.
TEST(WinFormat, FloatingPoint) {
    Check({
        {"%f", F("%f", 3.14159), "3.141590"},
        {"%.2f", F("%.2f", 3.14159), "3.14"},
        {"%e", F("%e", 12345.678), "1.234568e+04"},
        {"%E", F("%.2E", 0.000123), "1.23E-04"},
        {"%g", F("%g %g", 0.0001, 1e20), "0.0001 1e+20"},
        {"%G", F("%G", 1e-10), "1E-10"},
        {"zero pad after sign", F("[%010.2f]", -3.5), "[-000003.50]"},
        {"left", F("[%-8.1f]", 1.5), "[1.5     ]"},
        {"plus", F("%+.1f", 1.0), "+1.0"},
        {"%a Windows precision", F("%a", 1.0), "0x1.0000000000000p+0"},
        {"%a zero pad after 0x", F("[%022.1a]", 1.0),
         "[0x00000000000000"
         "1.0p+0]"},
        {"%Lf", F("%.1Lf", 2.5L), "2.5"},
        {"infinity pads with spaces", F("[%05f]", std::numeric_limits<double>::infinity()), "[  inf]"},
        {"wide field", F("[%12.3f]", 1.5), "[       1.500]"},
    });
}

TEST(WinFormat, PercentNIsRefused) {
    int written = 1234;
    // The pointer must still be taken from the argument list: were it left there, %d would print
    // part of it instead of 5.
    EXPECT_EQ(F("a%nb%d", &written, 5), "ab5");
    EXPECT_EQ(written, 1234);
}

TEST(WinFormat, ReturnValueAndTruncation) {
    char buffer[8];
    // The filler makes a write past the given capacity visible.
    memset(buffer, 'Z', sizeof buffer);
    // The return value is the full length, 11, whatever fits. A capacity of 5 includes the
    // terminator, so four characters are stored and buffer[5] keeps its filler.
    EXPECT_EQ(winfmt::Format(buffer, 5, "hello %s", "world"), 11);
    EXPECT_STREQ(buffer, "hell");
    EXPECT_EQ(buffer[5], 'Z');

    memset(buffer, 'Z', sizeof buffer);
    // With capacity 0 not even a terminator may be written; with 1, below, the terminator is all
    // there is.
    EXPECT_EQ(winfmt::Format(buffer, 0, "abc"), 3);
    EXPECT_EQ(buffer[0], 'Z');

    EXPECT_EQ(winfmt::Format(buffer, 1, "abc"), 3);
    EXPECT_STREQ(buffer, "");

    EXPECT_EQ(winfmt::Format(buffer, sizeof buffer, "%s", "abc"), 3);
    EXPECT_STREQ(buffer, "abc");

    // The count is 1 + 100 + 1 = 102, although three characters are stored.
    EXPECT_EQ(winfmt::Format(buffer, 4, "[%100d]", 1), 102) << "padding beyond the buffer is still counted";
    EXPECT_STREQ(buffer, "[  ");

    char16_t wide[4];
    // Capacity counts char16_t units, not bytes: three units of ab1234 and the terminator fill it.
    EXPECT_EQ(winfmt::Format(wide, 4, u"%s%d", u"ab", 1234), 6);
    EXPECT_EQ(std::u16string(wide), u"ab1");

    // ToString has no caller's buffer to bound it, so all 3002 characters must come back.
    std::string longText(3000, 'q');
    EXPECT_EQ(F("<%s>", longText.c_str()), "<" + longText + ">");
}

// A malformed format gives a negative result, yet the buffer still holds the terminated text from
// before the fault. Nothing after the fault is formatted, as "ok %y %d" shows.
TEST(WinFormat, MalformedFormatsAnswerNegative) {
    struct Bad {
        const char* format;
        const char* before;  // what is written up to the fault
    };
    // The faults are a format that ends inside a conversion, an unknown conversion or extension
    // name, an extension without its closing mark, and a width or precision too large for an int.
    const Bad cases[] = {
        {"abc%", "abc"},       {"x%q", "x"},           {"%!BOGUS!", ""},    {"%!STATUS", ""},
        {"%99999999999d", ""}, {"%.99999999999d", ""}, {"ok %y %d", "ok "}, {"%l", ""},
    };
    for (const Bad& c : cases) {
        char buffer[32];
        // Without the filler, rows that expect an empty text could pass on a zero byte that
        // happened to be there.
        memset(buffer, 'Z', sizeof buffer);
        EXPECT_LT(winfmt::Format(buffer, sizeof buffer, c.format, 1, 2), 0) << c.format;
        EXPECT_STREQ(buffer, c.before) << c.format;
    }
    char16_t wide[8];
    EXPECT_LT(winfmt::Format(wide, 8, u"%\u00e9"), 0);
    EXPECT_LT(winfmt::Format(wide, 8, static_cast<const char16_t*>(nullptr)), 0);
}

TEST(WinFormat, Utf8AndUtf16Conversions) {
    // A surrogate without its partner becomes one U+FFFD. With a count of 1 the low half is in
    // memory but out of bounds, so the high half counts as lone. A count also carries a NUL
    // through, and the expected string needs its own length of 3 to keep it.
    Check({
        {"ascii", winfmt::Utf16ToUtf8(u"abc"), "abc"},
        {"two bytes", winfmt::Utf16ToUtf8(u"\u00e9"), "\xC3\xA9"},
        {"pair", winfmt::Utf16ToUtf8(u"\U0001F600"), "\xF0\x9F\x98\x80"},
        {"lone high", winfmt::Utf16ToUtf8(u"\xD83D!"), "\xEF\xBF\xBD!"},
        {"lone low", winfmt::Utf16ToUtf8(u"\xDE00"), "\xEF\xBF\xBD"},
        {"high at end of counted text", winfmt::Utf16ToUtf8(u"\xD83D\xDE00", 1), "\xEF\xBF\xBD"},
        {"embedded NUL in counted text", winfmt::Utf16ToUtf8(u"a\0b", 3), std::string("a\0b", 3)},
        {"NULL", winfmt::Utf16ToUtf8(nullptr), ""},
    });
    // Each byte of a bad sequence gives its own U+FFFD: two for the overlong NUL, three for the
    // encoded surrogate, four for the value above the Unicode range. A null pointer gives an empty
    // string.
    Check(std::vector<WideCase>{
        {"ascii", winfmt::Utf8ToUtf16("abc"), u"abc"},
        {"three bytes", winfmt::Utf8ToUtf16("\xE2\x82\xAC"), u"\u20ac"},
        {"four bytes", winfmt::Utf8ToUtf16("\xF0\x9F\x98\x80"), u"\U0001F600"},
        {"invalid byte", winfmt::Utf8ToUtf16("a\xFF"), u"a\uFFFD"},
        {"overlong", winfmt::Utf8ToUtf16("\xC0\x80"), u"\uFFFD\uFFFD"},
        {"encoded surrogate", winfmt::Utf8ToUtf16("\xED\xA0\x80"), u"\uFFFD\uFFFD\uFFFD"},
        {"above U+10FFFF", winfmt::Utf8ToUtf16("\xF4\x90\x80\x80"), u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"cut sequence", winfmt::Utf8ToUtf16("\xE2\x82", 2), u"\uFFFD\uFFFD"},
        {"NULL", winfmt::Utf8ToUtf16(nullptr), u""},
    });
}

}  // namespace
