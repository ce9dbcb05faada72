// Wide strings and formatting with Windows semantics: the "_s" functions
// answer errors instead of ending the process.
#include <windows.h>

#include <gtest/gtest.h>

#include <string.h>

#include <string>

namespace {

// The narrow and wide functions share their rules: each case runs through both.
TEST(SecureStrings, CopyAndAppendAnswerErrorsAndLeaveAnEmptyString) {
    enum Op { Copy, CopyCounted, Append };
    struct Case {
        const char* what;
        Op op;
        size_t size;
        const char* start;
        const char* add;
        size_t count;  // CopyCounted only
        errno_t expected;
        std::string result;
    };
    // Sizes include the terminator: "hello" needs 6, so 5 gives ERANGE and an emptied buffer. A
    // count of 4 needs room for 5 and fails in 3, while _TRUNCATE in 4 keeps three characters and
    // says so with STRUNCATE. Appending "cdefg" to "ab" makes seven characters, which fit in 8 but
    // not in 7.
    const Case cases[] = {
        {"copy fits", Copy, 6, "", "hello", 0, 0, "hello"},
        {"copy one too long", Copy, 5, "", "hello", 0, ERANGE, ""},
        {"copy from NULL", Copy, 5, "", nullptr, 0, EINVAL, ""},
        {"copy from NULL clears", Copy, 5, "x", nullptr, 0, EINVAL, ""},
        {"counted copy", CopyCounted, 8, "", "abcdef", 3, 0, "abc"},
        {"counted copy too long", CopyCounted, 3, "", "abcdef", 4, ERANGE, ""},
        {"truncated copy", CopyCounted, 4, "", "abcdef", _TRUNCATE, STRUNCATE, "abc"},
        {"counted copy of nothing from NULL", CopyCounted, 4, "x", nullptr, 0, 0, ""},
        {"append fits", Append, 8, "ab", "cdefg", 0, 0, "abcdefg"},
        {"append too long", Append, 7, "ab", "cdefg", 0, ERANGE, ""},
        {"append from NULL", Append, 7, "ab", nullptr, 0, EINVAL, ""},
    };
    // Widens byte by byte, which is right only for ASCII, so the cases must stay within it.
    auto wide = [](const char* s) { return std::u16string(s, s + strlen(s)); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        char narrow[16];
        // Filled beforehand, so an empty result shows that the call cleared the buffer. The array
        // is larger than any size passed to the call.
        strcpy(narrow, c.start);
        errno_t e = c.op == Copy          ? strcpy_s(narrow, c.size, c.add)
                    : c.op == CopyCounted ? strncpy_s(narrow, c.size, c.add, c.count)
                                          : strcat_s(narrow, c.size, c.add);
        EXPECT_EQ(e, c.expected);
        EXPECT_EQ(std::string(narrow), c.result);

        std::u16string add = c.add ? wide(c.add) : std::u16string();
        // NULL must stay NULL: an empty string would be a valid source and not give EINVAL. The
        // pointer refers into add, which has to outlive the calls.
        const WCHAR* wideAdd = c.add ? add.c_str() : nullptr;
        WCHAR buffer[16];
        wcscpy(buffer, wide(c.start).c_str());
        e = c.op == Copy          ? wcscpy_s(buffer, c.size, wideAdd)
            : c.op == CopyCounted ? wcsncpy_s(buffer, c.size, wideAdd, c.count)
                                  : wcscat_s(buffer, c.size, wideAdd);
        EXPECT_EQ(e, c.expected);
        EXPECT_EQ(std::u16string(buffer), wide(c.result.c_str()));
    }
    EXPECT_EQ(wcscpy_s(nullptr, 4, u"x"), EINVAL);
    // With no terminator within the size given there is no end to append at, so the call answers
    // EINVAL and not ERANGE.
    WCHAR unterminated[3] = {u'a', u'b', u'c'};
    EXPECT_EQ(wcscat_s(unterminated, 3, u"d"), EINVAL);
    char narrowUnterminated[3] = {'a', 'b', 'c'};
    EXPECT_EQ(strcat_s(narrowUnterminated, 3, "d"), EINVAL);
    EXPECT_EQ(narrowUnterminated[0], 0);
}

TEST(SecureStrings, TruncationAndCaseFolding) {
    WCHAR buffer[4];
    EXPECT_EQ(wcsncpy_s(buffer, 4, u"abcdef", _TRUNCATE), STRUNCATE);
    EXPECT_EQ(std::u16string(buffer), u"abc");
    EXPECT_EQ(wcsncpy_s(buffer, 4, u"abcdef", 2), 0);
    EXPECT_EQ(std::u16string(buffer), u"ab");
    WCHAR path[] = u"\\\\?\\USB#VID_ABCD\\WAVE";
    EXPECT_EQ(_wcslwr_s(path, ARRAYSIZE(path)), 0);
    EXPECT_EQ(std::u16string(path), u"\\\\?\\usb#vid_abcd\\wave");
    EXPECT_EQ(_wcsupr_s(path, 3), EINVAL);  // not terminated within the size given
    EXPECT_EQ(_wcsicmp(u"Wave_44100", u"WAVE_44100"), 0);
    // By plain code 'a' comes after 'B', so the result is negative only if case is folded before
    // comparing.
    EXPECT_LT(_wcsicmp(u"a1", u"B2"), 0);
    EXPECT_EQ(lstrcmpiW(u"USB\\VID_1&PID_2", u"usb\\vid_1&pid_2"), 0);
    EXPECT_NE(wcsstr(u"x\\wave_48000", u"\\wave"), nullptr);
}

TEST(SecureStrings, CountedAppendTakesACountOrTruncates) {
    WCHAR joined[6] = u"ab";
    // Two characters make "abcd". That leaves room for one more beside the terminator, so the
    // truncating append below adds just the x. The buffer is then full, and asking for three more
    // clears it.
    EXPECT_EQ(wcsncat_s(joined, 6, u"cdefg", 2), 0);
    EXPECT_EQ(std::u16string(joined), u"abcd");
    EXPECT_EQ(wcsncat_s(joined, 6, u"xyz", _TRUNCATE), STRUNCATE);
    EXPECT_EQ(std::u16string(joined), u"abcdx");
    EXPECT_EQ(wcsncat_s(joined, 6, u"xyz", 3), ERANGE);
    EXPECT_EQ(joined[0], 0);
    // Nothing is to be read with a count of 0, so a NULL source is accepted.
    EXPECT_EQ(wcsncat_s(joined, 6, nullptr, 0), 0);
}

TEST(Formatting, WideFormatsFollowWindowsRules) {
    WCHAR buffer[64];
    ULONG code = 0x1F;
    // In a wide format %s takes a wide string; in the narrow sprintf_s below it takes a narrow
    // one.
    EXPECT_EQ(swprintf_s(buffer, 64, u"%s failed.(%#lx)", u"Detail", code), 20);
    EXPECT_EQ(std::u16string(buffer), u"Detail failed.(0x1f)");
    WCHAR tiny[4];
    EXPECT_EQ(swprintf_s(tiny, 4, u"%d", 12345), -1);
    EXPECT_EQ(tiny[0], 0);
    // Also answers -1, but with _TRUNCATE the part that fits is kept, where swprintf_s left an
    // empty string.
    EXPECT_EQ(_snwprintf_s(tiny, 4, _TRUNCATE, u"%d", 12345), -1);
    EXPECT_EQ(std::u16string(tiny), u"123");
    char narrow[16];
    EXPECT_EQ(sprintf_s(narrow, 16, "%lu-%s", code, "x"), 4);
    EXPECT_STREQ(narrow, "31-x");
}

TEST(TextConversion, Utf8RoundTripsAndReportsSizes) {
    const char* text = "Gr\xC3\xBC\xC3\x9F";                           // four characters in six bytes
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, text, -1, NULL, 0), 5);  // with the terminator
    WCHAR wide[8];
    ASSERT_EQ(MultiByteToWideChar(CP_UTF8, 0, text, -1, wide, 8), 5);
    char back[16];
    // Six bytes of text and the terminator, which is converted too because the length was given as
    // -1.
    ASSERT_EQ(WideCharToMultiByte(CP_UTF8, 0, wide, -1, back, 16, NULL, NULL), 7);
    EXPECT_STREQ(back, text);
    // Three bytes cannot hold those seven, so the call answers 0 and leaves the reason in the last
    // error.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, wide, -1, back, 3, NULL, NULL), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

}  // namespace
