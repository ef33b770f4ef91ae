// Calendar and time-of-day values used in stored records, and their text
// forms. A date holds seconds since 1970 plus flags; texts are written into
// caller buffers of at most DATE_TEXT_SIZE bytes and are always terminated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

// Size of the buffers timestamp_str and datetostr write into.
inline constexpr size_t DATE_TEXT_SIZE = 1000;

// Flags of a date.
inline constexpr int32_t DATE_UNDEFINED = 1;  // when is meaningless
inline constexpr int32_t DATE_HAS_TIME = 2;  // else the value denotes a calendar day
inline constexpr int32_t DATE_YEAR_LATER66 = 4;  // stored 66 years later than the real year
inline constexpr int32_t DATE_YEAR_EARLIER66 = 8;  // stored 66 years earlier than the real year

struct date {
    time_t when;  // seconds since 1970-01-01 00:00 UTC
    int32_t flags;  // DATE_* bits

    date();
};

// The process-wide date of this run; starts as the default date.
extern date this_session;

// Sets *d to the server clock with no flags and answers the clock value.
// A null date is left alone (the clock value is still answered).
time_t date_today(date* d);

// Local time of t as strftime "%x %X" into buf (size bytes, at most
// DATE_TEXT_SIZE are used). Answers buf.
char* timestamp_str(char* buf, time_t t, size_t size = DATE_TEXT_SIZE);

// Text form of a date into buf: "" for a null date, "(not defined)" for an
// undefined or unconvertible one, "%02d %3s %04d" (day, month name, year)
// for day dates and shifted years, else the locale's "%x %X". Answers buf.
char* datetostr(char* buf, const date* d, size_t size = DATE_TEXT_SIZE);
