/*
 * Checks how a date record, made of a time and flags, is turned into text, how a bare timestamp
 * is, and how a record is set to the current time. The expected texts are fixed strings, which
 * hold only in a known time zone, so a fixture switches the process to UTC around each test and
 * puts the old zone back. Several cases fill the buffer with 'x' first, so that a missing
 * terminator or a write past the given size shows.
 */
#include "general/runtime/date.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "general/runtime/server_time.h"

namespace {

// Dates are written in local time; pin it to UTC for the known answers.
class DateTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = getenv("TZ");
        // An unset TZ differs from an empty one, so its presence is remembered apart from its
        // text.
        hadTz_ = tz != nullptr;
        if (tz) oldTz_ = tz;
        setenv("TZ", "UTC", 1);
        // The C library may keep the zone it read earlier; tzset makes it read the variable again.
        tzset();
    }
    void TearDown() override {
        if (hadTz_)
            setenv("TZ", oldTz_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    bool hadTz_ = false;
    std::string oldTz_;
};

date makeDate(time_t when, int32_t flags) {
    date d;
    d.when = when;
    d.flags = flags;
    return d;
}

TEST_F(DateTest, DefaultDate) {
    date d;
    EXPECT_EQ(d.when, 0);
    EXPECT_EQ(d.flags, 0);
    EXPECT_EQ(this_session.when, 0);
    EXPECT_EQ(this_session.flags, 0);
}

TEST_F(DateTest, Texts) {
    // The added 46861 seconds are 13 hours, 1 minute and 1 second after midnight.
    const time_t march5 = 1236211200 + 3600 * 13 + 61;  // 2009-03-05 13:01:01 UTC
    // The undefined flag wins over the others. The two year flags shift by 66, so 2009 becomes
    // 1943 or 2075, and a shifted date drops its time of day. LLONG_MAX has a year too large for
    // the calendar fields.
    const struct {
        date value;
        const char* expected;
    } cases[] = {
        {makeDate(0, 0), "01 January 1970"},
        {makeDate(march5, 0), "05 March 2009"},
        {makeDate(march5, DATE_HAS_TIME), "03/05/09 13:01:01"},
        {makeDate(march5, DATE_UNDEFINED), "(not defined)"},
        {makeDate(march5, DATE_UNDEFINED | DATE_HAS_TIME), "(not defined)"},
        {makeDate(march5, DATE_YEAR_LATER66), "05 March 1943"},
        {makeDate(march5, DATE_YEAR_EARLIER66), "05 March 2075"},
        {makeDate(march5, DATE_YEAR_EARLIER66 | DATE_HAS_TIME), "05 March 2075"},
        {makeDate(1262304000 + 86400 * 133, 0), "14 May 2010"},
        {makeDate(LLONG_MAX, 0), "(not defined)"},
    };
    for (const auto& c : cases) {
        char buf[DATE_TEXT_SIZE];
        memset(buf, 'x', sizeof buf);
        EXPECT_STREQ(datetostr(buf, &c.value), c.expected) << c.value.when << "/" << c.value.flags;
    }
}

TEST_F(DateTest, NullDateIsTheEmptyText) {
    char buf[16] = "old";
    EXPECT_STREQ(datetostr(buf, nullptr, sizeof buf), "");
}

TEST_F(DateTest, SmallBufferIsCutAndTerminated) {
    char buf[8];
    memset(buf, 'x', sizeof buf);
    date d = makeDate(1236211200, 0);
    // Size 6 leaves five characters and the terminator, and the byte after them stays as it was.
    datetostr(buf, &d, 6);
    EXPECT_STREQ(buf, "05 Ma");
    EXPECT_EQ(buf[6], 'x');
    d.flags = DATE_UNDEFINED;
    datetostr(buf, &d, 4);
    EXPECT_STREQ(buf, "(no");
}

TEST_F(DateTest, TimestampText) {
    char buf[DATE_TEXT_SIZE];
    EXPECT_STREQ(timestamp_str(buf, 1236258061), "03/05/09 13:01:01");
    EXPECT_STREQ(timestamp_str(buf, 0), "01/01/70 00:00:00");
    char tiny[5];
    memset(tiny, 'x', sizeof tiny);
    // Unlike datetostr, which cuts, this gives nothing at all when the 17 characters and the
    // terminator do not fit.
    timestamp_str(tiny, 0, sizeof tiny);
    EXPECT_STREQ(tiny, "") << "a text that does not fit leaves an empty text";
}

TEST_F(DateTest, TodayTakesTheServerClock) {
    date d = makeDate(5, DATE_HAS_TIME | DATE_UNDEFINED);
    time_t before = timestamp();
    time_t answered = date_today(&d);
    EXPECT_EQ(d.when, answered);
    EXPECT_EQ(d.flags, 0);
    // The clock moves during the test, so the answer is held between two readings of it.
    EXPECT_GE(answered, before);
    EXPECT_LE(answered, timestamp());
    EXPECT_GE(date_today(nullptr), answered);
}

}  // namespace
