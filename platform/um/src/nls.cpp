// Date and time text of the machine's one locale, English (United States).
#include "client.h"

#include <string>

namespace {

// Formats a SYSTEMTIME as text by walking a picture string, where runs of certain letters become
// fields and the rest is copied. The two exported calls check their flags, choose the caller's
// picture or a default one, and hand FormatWhen a validator and a letter set that belong together.
// FormatWhen then validates the time, expands the picture and copies the result out under the size
// rules. Nothing is kept between calls, and failures return 0 with the last error set.
const char* const kDayNames[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
const char* const kMonthNames[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};

const char kShortDate[] = "M/d/yyyy";
const char kLongDate[] = "dddd, MMMM d, yyyy";

// Century years are leap only when divisible by 400: 1900 is not, 2000 is.
bool IsLeapYear(unsigned year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

unsigned DaysInMonth(unsigned year, unsigned month) {
    static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month must already be 1 to 12, since it indexes the table unchecked.
    return month == 2 && IsLeapYear(year) ? 29 : days[month - 1];
}

bool ValidDate(const SYSTEMTIME& date) {
    // The order of the tests matters: the month is checked before DaysInMonth uses it as an index.
    return date.wYear >= 1601 && date.wYear <= 30827 && date.wMonth >= 1 && date.wMonth <= 12 && date.wDay >= 1 &&
           date.wDay <= DaysInMonth(date.wYear, date.wMonth);
}

bool ValidTime(const SYSTEMTIME& time) {
    return time.wHour < 24 && time.wMinute < 60 && time.wSecond < 60 && time.wMilliseconds < 1000;
}

// 0 is Sunday, from the date itself (wDayOfWeek is not trusted).
unsigned DayOfWeek(unsigned year, unsigned month, unsigned day) {
    static const unsigned offsets[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
    // January and February count with the year before, so a leap day shifts only the dates after
    // it. For 2024-02-29 the year becomes 2023, and 2023 + 505 - 20 + 5 + 3 + 29 = 2545, which
    // leaves 4, Thursday.
    if (month < 3) year -= 1;
    return (year + year / 4 - year / 100 + year / 400 + offsets[month - 1] + day) % 7;
}

std::string Number(unsigned value, unsigned digits) {
    // Digits are a minimum, so nothing is cut off: 7 with two digits gives "07", 12 with one gives
    // "12".
    std::string text = std::to_string(value);
    while (text.size() < digits) text.insert(text.begin(), '0');
    return text;
}

// One run of a picture letter: the date or time field it stands for.
std::string Field(char letter, size_t count, const SYSTEMTIME& when) {
    // Hours 0 and 12 both show as 12, and 13 shows as 1.
    unsigned hour12 = when.wHour % 12 == 0 ? 12 : when.wHour % 12;
    switch (letter) {
    case 'd':
        if (count >= 4) return kDayNames[DayOfWeek(when.wYear, when.wMonth, when.wDay)];
        if (count == 3) return std::string(kDayNames[DayOfWeek(when.wYear, when.wMonth, when.wDay)], 3);
        return Number(when.wDay, static_cast<unsigned>(count));
    case 'M':
        if (count >= 4) return kMonthNames[when.wMonth - 1];
        if (count == 3) return std::string(kMonthNames[when.wMonth - 1], 3);
        return Number(when.wMonth, static_cast<unsigned>(count));
    case 'y':
        // For 2005, "y" gives "5" and "yy" gives "05"; three or more letters give the whole year.
        if (count <= 2) return Number(when.wYear % 100, static_cast<unsigned>(count));
        return Number(when.wYear, 4);
    case 'g':
        return "A.D.";
    case 'h':
        return Number(hour12, count >= 2 ? 2 : 1);
    case 'H':
        return Number(when.wHour, count >= 2 ? 2 : 1);
    case 'm':
        return Number(when.wMinute, count >= 2 ? 2 : 1);
    case 's':
        return Number(when.wSecond, count >= 2 ? 2 : 1);
    case 't':
        return count >= 2 ? (when.wHour < 12 ? "AM" : "PM") : (when.wHour < 12 ? "A" : "P");
    default:
        return std::string(count, letter);
    }
}

// Expands a picture: runs of the letters in fields, 'quoted' text as it is
// ('' is one quote), anything else copied.
std::string Expand(const char* picture, const char* letters, const SYSTEMTIME& when) {
    std::string text;
    // Each branch moves p itself. The loop stops at the terminator, which strchr would otherwise
    // find in any letter set.
    for (const char* p = picture; *p;) {
        if (*p == '\'') {
            // A doubled quote inside quotes yields one quote, so h 'o''clock' at 15:00 gives 3
            // o'clock.
            for (++p; *p; ++p) {
                if (*p != '\'')
                    text += *p;
                else if (p[1] == '\'')
                    text += *++p;
                else
                    break;
            }
            // An unclosed quote runs to the end of the picture; p must then stay on the
            // terminator, not step past it.
            if (*p) ++p;
        } else if (strchr(letters, *p)) {
            size_t count = 1;
            while (p[count] == *p) ++count;
            text += Field(*p, count, when);
            p += count;
        } else {
            // Letters of the other set land here too, so an H in a date picture is copied as it
            // is.
            text += *p++;
        }
    }
    return text;
}

// The locale's time format, shortened by the flags.
std::string TimePicture(DWORD flags) {
    // Without flags this is "h:mm:ss tt", so 15:04:05 reads "3:04:05 PM".
    std::string picture = flags & TIME_FORCE24HOURFORMAT ? "H" : "h";
    if (!(flags & TIME_NOMINUTESORSECONDS)) picture += ":mm";
    if (!(flags & (TIME_NOMINUTESORSECONDS | TIME_NOSECONDS))) picture += ":ss";
    // The 24-hour clock drops the marker even when TIME_NOTIMEMARKER is not given.
    if (!(flags & (TIME_NOTIMEMARKER | TIME_FORCE24HOURFORMAT))) picture += " tt";
    return picture;
}

// Copies the text out with the formatting functions' sizing rules.
int CopyOut(const std::string& text, LPSTR buffer, int count) {
    // Counts the terminating null: "2/29/2024" needs 10.
    int needed = static_cast<int>(text.size()) + 1;
    if (count < 0 || (count > 0 && !buffer)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // A zero count only asks for the size, so the buffer may be null.
    if (count == 0) return needed;
    if (count < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    memcpy(buffer, text.c_str(), static_cast<size_t>(needed));
    return needed;
}

// What both functions do once their flags are known to be good or not: the
// time given (or now), its check, then its text in the picture.
int FormatWhen(bool flagsValid, const SYSTEMTIME* given, bool (*valid)(const SYSTEMTIME&), const std::string& picture,
               const char* letters, LPSTR buffer, int count) {
    // Bad flags are reported before a bad time or buffer.
    if (!flagsValid) {
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    SYSTEMTIME when;
    if (given)
        when = *given;
    else
        GetLocalTime(&when);
    if (!valid(when)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return CopyOut(Expand(picture.c_str(), letters, when), buffer, count);
}

}  // namespace

int WINAPI GetDateFormatA(LCID, DWORD dwFlags, const SYSTEMTIME* lpDate, LPCSTR lpFormat, LPSTR lpDateStr,
                          int cchDate) {
    DWORD known = DATE_SHORTDATE | DATE_LONGDATE;
    // Refuses unknown bits, both formats at once, and any flag together with a caller's picture.
    bool flagsValid = !(dwFlags & ~known) && dwFlags != known && !(lpFormat && dwFlags);
    const char* picture = lpFormat ? lpFormat : dwFlags & DATE_LONGDATE ? kLongDate : kShortDate;
    return FormatWhen(flagsValid, lpDate, ValidDate, picture, "dMyg", lpDateStr, cchDate);
}

int WINAPI GetTimeFormatA(LCID, DWORD dwFlags, const SYSTEMTIME* lpTime, LPCSTR lpFormat, LPSTR lpTimeStr,
                          int cchTime) {
    DWORD known = TIME_NOMINUTESORSECONDS | TIME_NOSECONDS | TIME_NOTIMEMARKER | TIME_FORCE24HOURFORMAT;
    bool flagsValid = !(dwFlags & ~known) && !(lpFormat && dwFlags);
    // Built before the flags are judged, which does no harm: FormatWhen returns before using it if
    // they are bad.
    std::string picture = lpFormat ? std::string(lpFormat) : TimePicture(dwFlags);
    return FormatWhen(flagsValid, lpTime, ValidTime, picture, "hHmst", lpTimeStr, cchTime);
}
