// National language support of the simulated machine, which has one locale,
// English (United States): every locale identifier formats as it does.
#pragma once

#include <windef.h>

#define LOCALE_USER_DEFAULT 0x0400
#define LOCALE_SYSTEM_DEFAULT 0x0800
#define LOCALE_INVARIANT 0x007F

#define DATE_SHORTDATE 0x00000001
#define DATE_LONGDATE 0x00000002

#define TIME_NOMINUTESORSECONDS 0x00000001
#define TIME_NOSECONDS 0x00000002
#define TIME_NOTIMEMARKER 0x00000004
#define TIME_FORCE24HOURFORMAT 0x00000008

// The date (NULL: today) in the format picture ("dddd, MMMM d, yyyy"; quoted
// text is copied), or in the locale's short or long format when lpFormat is
// NULL. Answers the characters written with the NUL, or with cchDate 0 the
// count needed; 0 with the error otherwise. Flags go with the locale's
// formats only.
int WINAPI GetDateFormatA(LCID Locale, DWORD dwFlags, const SYSTEMTIME* lpDate, LPCSTR lpFormat, LPSTR lpDateStr,
                          int cchDate);
// The same for a time of day ("h:mm:ss tt"); the TIME_ flags shorten the
// locale's format.
int WINAPI GetTimeFormatA(LCID Locale, DWORD dwFlags, const SYSTEMTIME* lpTime, LPCSTR lpFormat, LPSTR lpTimeStr,
                          int cchTime);
