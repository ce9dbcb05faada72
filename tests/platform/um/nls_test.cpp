// Date and time text of the machine's locale: the locale's formats, pictures
// of the caller's, invalid dates and times, and the sizing of the answer.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// Fills in the fields without checking them, so that impossible dates such as month 13 can be
// passed on. The milliseconds stay 0.
SYSTEMTIME When(WORD year, WORD month, WORD day, WORD hour = 0, WORD minute = 0, WORD second = 0) {
    SYSTEMTIME when{};
    when.wYear = year;
    when.wMonth = month;
    when.wDay = day;
    when.wDayOfWeek = 6;  // wrong on purpose: the text follows the date
    when.wHour = hour;
    when.wMinute = minute;
    when.wSecond = second;
    return when;
}

struct DateCase {
    SYSTEMTIME when;
    DWORD flags;
    // NULL selects the locale's own format, chosen by the flags. A picture cannot be combined with
    // DATE_LONGDATE.
    const char* picture;
    const char* text;  // NULL: refused with error
    DWORD error;
};

TEST(NlsTest, DateText) {
    // Flags of 0 give the short date. 2000 is a leap year because 400 divides it; 2100 is not, so
    // its February 29 is refused. Inside a quoted part of a picture, two quotes stand for one.
    const DateCase cases[] = {
        {When(2024, 3, 5), DATE_LONGDATE, NULL, "Tuesday, March 5, 2024", 0},
        {When(2024, 3, 5), DATE_SHORTDATE, NULL, "3/5/2024", 0},
        {When(2024, 3, 5), 0, NULL, "3/5/2024", 0},
        {When(2000, 2, 29), DATE_LONGDATE, NULL, "Tuesday, February 29, 2000", 0},
        {When(2024, 1, 1), DATE_LONGDATE, NULL, "Monday, January 1, 2024", 0},
        {When(1999, 12, 31), 0, "ddd dd MMM yy 'o''clock' g", "Fri 31 Dec 99 o'clock A.D.", 0},
        {When(2100, 2, 29), DATE_LONGDATE, NULL, NULL, ERROR_INVALID_PARAMETER},
        {When(2024, 13, 1), DATE_LONGDATE, NULL, NULL, ERROR_INVALID_PARAMETER},
        {When(2024, 3, 5), DATE_LONGDATE, "yyyy", NULL, ERROR_INVALID_FLAGS},
        {When(2024, 3, 5), DATE_LONGDATE | DATE_SHORTDATE, NULL, NULL, ERROR_INVALID_FLAGS},
    };
    for (const DateCase& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "refused");
        // The known content shows whether a refused call wrote to the buffer.
        char text[64] = "untouched";
        int written = GetDateFormatA(LOCALE_USER_DEFAULT, c.flags, &c.when, c.picture, text, sizeof text);
        if (c.text) {
            EXPECT_STREQ(text, c.text);
            // The count returned includes the terminator.
            EXPECT_EQ(written, static_cast<int>(strlen(c.text)) + 1);
        } else {
            EXPECT_EQ(written, 0);
            EXPECT_EQ(GetLastError(), c.error);
            EXPECT_STREQ(text, "untouched");
        }
    }
}

TEST(NlsTest, TimeText) {
    // On the 12-hour clock 15 becomes 3 PM, hour 0 becomes 12 AM, and 12 stays 12 PM.
    const struct {
        SYSTEMTIME when;
        DWORD flags;
        const char* text;
    } cases[] = {
        {When(2024, 3, 5, 15, 4, 5), 0, "3:04:05 PM"},
        {When(2024, 3, 5, 0, 0, 0), 0, "12:00:00 AM"},
        {When(2024, 3, 5, 12, 30, 0), 0, "12:30:00 PM"},
        {When(2024, 3, 5, 15, 4, 5), TIME_FORCE24HOURFORMAT, "15:04:05"},
        {When(2024, 3, 5, 15, 4, 5), TIME_NOSECONDS, "3:04 PM"},
        {When(2024, 3, 5, 9, 4, 5), TIME_NOMINUTESORSECONDS | TIME_NOTIMEMARKER, "9"},
    };
    for (const auto& c : cases) {
        char text[32];
        EXPECT_GT(GetTimeFormatA(LOCALE_USER_DEFAULT, c.flags, &c.when, NULL, text, sizeof text), 0);
        EXPECT_STREQ(text, c.text);
    }
    char text[32];
    SYSTEMTIME when = When(2024, 3, 5, 7, 8, 9);
    // HH pads the hour to 07, the quoted h is copied as it is, and a single t gives only the first
    // letter of the AM or PM marker.
    EXPECT_GT(GetTimeFormatA(LOCALE_USER_DEFAULT, 0, &when, "HH'h'mm ss t", text, sizeof text), 0);
    EXPECT_STREQ(text, "07h08 09 A");
    // Hours run from 0 to 23, so 24 is refused and not taken as midnight of the next day.
    when.wHour = 24;
    EXPECT_EQ(GetTimeFormatA(LOCALE_USER_DEFAULT, 0, &when, NULL, text, sizeof text), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(NlsTest, AnswerSizing) {
    SYSTEMTIME when = When(2024, 3, 5);
    // A size of 0 asks only for the length needed, terminator included: 22 characters give 23. No
    // buffer is required for that.
    int needed = GetDateFormatA(LOCALE_USER_DEFAULT, DATE_LONGDATE, &when, NULL, NULL, 0);
    EXPECT_EQ(needed, static_cast<int>(sizeof "Tuesday, March 5, 2024"));
    std::string text(static_cast<size_t>(needed), 'x');
    // One element short is refused outright, not cut to fit; the exact size then succeeds.
    EXPECT_EQ(GetDateFormatA(LOCALE_USER_DEFAULT, DATE_LONGDATE, &when, NULL, text.data(), needed - 1), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(GetDateFormatA(LOCALE_USER_DEFAULT, DATE_LONGDATE, &when, NULL, text.data(), needed), needed);
    EXPECT_EQ(text.back(), '\0');
    // A null buffer is accepted only with a size of 0; with a size of 5 the arguments contradict
    // each other.
    EXPECT_EQ(GetDateFormatA(LOCALE_USER_DEFAULT, DATE_LONGDATE, &when, NULL, NULL, 5), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace
