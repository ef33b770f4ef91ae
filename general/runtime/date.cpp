// Date values and their texts.
#include "general/runtime/date.h"

#include <cstdio>

#include "general/runtime/server_time.h"

namespace {

const char String_January[] = "January";
const char String_February[] = "February";
const char String_March[] = "March";
const char String_April[] = "April";
const char String_May[] = "May";
const char String_June[] = "June";
const char String_July[] = "July";
const char String_August[] = "August";
const char String_September[] = "September";
const char String_October[] = "October";
const char String_November[] = "November";
const char String_December[] = "December";
const char String_Not_defined[] = "(not defined)";

// Indexed by tm_mon, which runs from 0 to 11, so the order of the entries must not change.
const char* const kMonthNames[12] = {String_January,   String_February, String_March,    String_April,
                                     String_May,       String_June,     String_July,     String_August,
                                     String_September, String_October,  String_November, String_December};

// The locale's date and time; the stored records and log lines use it as is.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-y2k"
bool localeDateTime(char* buf, size_t size, const struct tm* local) { return strftime(buf, size, "%x %X", local) != 0; }
#pragma GCC diagnostic pop

// A size below DATE_TEXT_SIZE passes through unchanged, so 0 still tells the callers that there is
// no room even for the terminating zero.
size_t usable(size_t size) { return size < DATE_TEXT_SIZE ? size : DATE_TEXT_SIZE; }

void setText(char* buf, size_t size, const char* text) {
    if (size) snprintf(buf, size, "%s", text);
}

}  // namespace

date this_session;

date::date() : when(0), flags(0) {}

time_t date_today(date* d) {
    time_t now = timestamp();
    if (d) {
        d->when = now;
        d->flags = 0;
    }
    return now;
}

char* timestamp_str(char* buf, time_t t, size_t size) {
    size = usable(size);
    if (!buf || !size) return buf;
    struct tm local;
    // strftime answers 0 when the text does not fit and leaves the buffer contents unspecified, so
    // a failure becomes an empty text. localtime_r fills the local struct rather than shared
    // storage, as broker threads come through here too.
    if (!localtime_r(&t, &local) || !localeDateTime(buf, size, &local)) buf[0] = '\0';
    return buf;
}

char* datetostr(char* buf, const date* d, size_t size) {
    size = usable(size);
    if (!buf || !size) return buf;
    if (!d) {
        buf[0] = '\0';
        return buf;
    }
    struct tm local;
    time_t when = d->when;
    // The undefined flag wins over all the others.
    if ((d->flags & DATE_UNDEFINED) || !localtime_r(&when, &local)) {
        setText(buf, size, String_Not_defined);
        return buf;
    }
    // A shifted date shows no clock time, even with DATE_HAS_TIME set. For example, tm_year 136 is
    // the stored year 2036: DATE_YEAR_LATER66 makes it 1970, DATE_YEAR_EARLIER66 makes it 2102.
    // The %3s below is a minimum width, so month names appear in full.
    const bool shifted = d->flags & (DATE_YEAR_LATER66 | DATE_YEAR_EARLIER66);
    if (shifted || !(d->flags & DATE_HAS_TIME)) {
        int year = local.tm_year + 1900;
        if (d->flags & DATE_YEAR_LATER66) year -= 66;
        if (d->flags & DATE_YEAR_EARLIER66) year += 66;
        snprintf(buf, size, "%02d %3s %04d", local.tm_mday, kMonthNames[local.tm_mon], year);
    } else if (!localeDateTime(buf, size, &local)) {
        buf[0] = '\0';
    }
    return buf;
}
