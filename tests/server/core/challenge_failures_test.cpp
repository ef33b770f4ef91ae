// The table of failed challenge answers: more than ten failures of one
// address within a minute refuse it for the rest of that minute, other
// addresses are not affected, and the next minute starts afresh.
#include <gtest/gtest.h>

#include <string>

#include "server/core/challenge_failures.h"

using namespace OrvexdProtocol;

TEST(ChallengeFailures, MoreThanTenInAMinuteRefuseTheRestOfIt) {
    ChallengeFailures table;
    const int64_t start = 1000;
    for (int i = 0; i < kChallengeFailuresAllowed; ++i) {
        EXPECT_FALSE(table.blocked("10.0.0.1", start + i)) << i;
        table.failed("10.0.0.1", start + i);
    }
    EXPECT_FALSE(table.blocked("10.0.0.1", start + 20)) << "ten are allowed";
    table.failed("10.0.0.1", start + 20);
    EXPECT_TRUE(table.blocked("10.0.0.1", start + 20));
    EXPECT_TRUE(table.blocked("10.0.0.1", start + kChallengeFailureWindowSeconds - 1));
    EXPECT_FALSE(table.blocked("10.0.0.2", start + 20)) << "another address";
    // The minute is over: checked again, and counted afresh.
    EXPECT_FALSE(table.blocked("10.0.0.1", start + kChallengeFailureWindowSeconds));
    table.failed("10.0.0.1", start + kChallengeFailureWindowSeconds);
    EXPECT_FALSE(table.blocked("10.0.0.1", start + kChallengeFailureWindowSeconds + 1));
}

TEST(ChallengeFailures, PastMinutesAreDroppedAsTheTableGrows) {
    ChallengeFailures table;
    for (int i = 0; i < 5000; ++i) table.failed("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256), i);
    // Only the addresses of the last minute or so are still held.
    EXPECT_LT(table.size(), 1100u);
    EXPECT_GT(table.size(), size_t(kChallengeFailureWindowSeconds) - 1);
}
