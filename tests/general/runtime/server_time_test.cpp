/*
 * Checks a clock whose answers must not run backwards when the system clock is set back.
 * ClockState turns a system reading into an answer by adding a pending correction, which a step
 * back creates and which is paid off at one second for every five that pass. The tests drive
 * ClockState with made-up readings and so need no waiting, except the last, which goes through the
 * process-wide clock in ServerTime.
 */
#include "general/runtime/server_time.h"

#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

namespace {

using ServerTime::ClockState;

// Feeds system-clock readings and collects the answers.
std::vector<time_t> run(ClockState& clock, const std::vector<time_t>& readings) {
    std::vector<time_t> answers;
    for (time_t t : readings) answers.push_back(clock.advance(t));
    return answers;
}

TEST(ServerClock, FollowsTheSystemClockAndItsForwardJumps) {
    ClockState clock;
    EXPECT_EQ(run(clock, {1000, 1001, 1001, 5000, 5002}), (std::vector<time_t>{1000, 1001, 1001, 5000, 5002}));
    EXPECT_EQ(clock.correction, 0);
}

TEST(ServerClock, StepBackHoldsStillThenCatchesUpByAFifth) {
    ClockState clock;
    const time_t L = 1000;
    clock.advance(L);
    std::vector<time_t> readings;
    for (time_t t = 900; t <= 911; ++t) readings.push_back(t);
    // At 900 the correction becomes 100 and the answer stays 1000. At 905 the sum is 1005, five
    // past the catch-up point 1000, so one second is paid back and the answer is 905 + 99 = 1004
    // once more. At 910 the same happens counting from 1004, which gives 910 + 98 = 1008.
    EXPECT_EQ(run(clock, readings),
              (std::vector<time_t>{L, L + 1, L + 2, L + 3, L + 4, L + 4, L + 5, L + 6, L + 7, L + 8, L + 8, L + 9}));
    EXPECT_EQ(clock.correction, 98);
}

TEST(ServerClock, CorrectionIsPaidBackInFullAndNeverOverpaid) {
    ClockState clock;
    clock.advance(10000);
    clock.advance(9900);  // 100 s back
    time_t previous = 10000;
    time_t t = 9900;
    // Readings one second apart may hold the answer still or raise it by one. The 1000 s bound
    // turns a loop without end into a failure.
    while (clock.correction > 0) {
        t += 1;
        time_t now = clock.advance(t);
        ASSERT_GE(now, previous);
        ASSERT_LE(now - previous, 1);
        previous = now;
        ASSERT_LT(t, 9900 + 1000) << "catch-up does not end";
    }
    // Four fifths of real speed: about 500 s to give back 100 s.
    EXPECT_NEAR(static_cast<double>(t - 9900), 500.0, 10.0);
    EXPECT_EQ(clock.advance(t + 1), t + 1);
    EXPECT_EQ(clock.correction, 0);
}

TEST(ServerClock, SparseCallsPayBackMoreAtOnce) {
    ClockState clock;
    clock.advance(1000);
    clock.advance(900);  // correction 100, catch-up point 1000
    EXPECT_EQ(clock.advance(950), 1040);  // 50 s later: pays back 10
    EXPECT_EQ(clock.correction, 90);
    EXPECT_EQ(clock.advance(2000), 2000);  // 1050/5 = 210 > 90: paid in full
    EXPECT_EQ(clock.correction, 0);
}

TEST(ServerClock, SecondStepBackReplacesThePendingCorrection) {
    ClockState clock;
    clock.advance(1000);
    clock.advance(900);  // correction 100
    clock.advance(903);  // 1003
    EXPECT_EQ(clock.advance(853), 1003);  // now = 953 < 1003
    EXPECT_EQ(clock.correction, 1003 - 953);
    EXPECT_EQ(clock.lastCatchUp, 1003);
    EXPECT_EQ(clock.last, 1003);
}

TEST(ServerClock, NeverAnswersLessThanBefore) {
    // A fixed seed repeats the same readings with a given C library, so a failure can be
    // reproduced.
    srand(7);
    for (int round = 0; round < 50; ++round) {
        ClockState clock;
        time_t t = 100000;
        time_t previous = clock.advance(t);
        for (int i = 0; i < 2000; ++i) {
            int step = rand() % 100;
            if (step < 3)
                t -= rand() % 300;  // set back
            else if (step < 5)
                t += rand() % 300;  // set forward
            else
                t += rand() % 3;
            time_t now = clock.advance(t);
            ASSERT_GE(now, previous) << "round " << round << " call " << i;
            previous = now;
        }
    }
}

TEST(ServerClock, ProcessClockIsNearTheSystemClock) {
    time_t before = time(nullptr);
    time_t first = ServerTime::timestamp(true);
    time_t second = timestamp();
    // A time 1000 s ahead is handed in, yet the next answer may not pass the system clock.
    ServerTime::updateSync(first + 1000, 1000);
    time_t third = ServerTime::timestamp();
    EXPECT_LE(first, second);
    EXPECT_LE(second, third);
    EXPECT_GE(first, before);
    EXPECT_LE(third, time(nullptr));
}

}  // namespace
