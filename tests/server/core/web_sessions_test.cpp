// The web-access session registry on a clock the test moves: lists expire
// after "tomcatTimeout" seconds (600 when unset or not a number, never with
// 0, at once for lookups when negative).
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "database/store/data_dir.h"
#include "server/core/web_sessions.h"

namespace {

using OrvexdProtocol::WvkSessionsRegistry;

// The registry's clock reads this variable, so adding to it ages the stored lists without waiting.
// It outlives each fixture, which is why SetUp sets it back.
time_t fakeNow = 1000000;
time_t fakeClock() { return fakeNow; }

// Each test gets a new registry, but the time-out lives in the shared settings map, so that is
// cleared both before and after.
class WebSessions : public ::testing::Test {
protected:
    void SetUp() override {
        OrvexdProtocol::settings.clear();
        fakeNow = 1000000;
        registry.setClock(fakeClock);
    }
    void TearDown() override { OrvexdProtocol::settings.clear(); }
    // A change also governs lists that are already stored: a list made under "0" can expire under
    // "-1".
    void timeout(const char* value) { OrvexdProtocol::settings["tomcatTimeout"] = value; }

    WvkSessionsRegistry registry;
};

TEST_F(WebSessions, TimeoutSetting) {
    // Signs are accepted. A trailing letter, a hexadecimal prefix, a leading blank or a number too
    // large for 64 bits falls back to 600.
    struct Case {
        const char* value;
        int64_t seconds;
    } cases[] = {{nullptr, 600}, {"30", 30},    {"0", 0},    {"-5", -5}, {"", 600},
                 {"12s", 600},   {"0x10", 600}, {" 7", 600}, {"+9", 9},  {"99999999999999999999", 600}};
    for (const Case& c : cases) {
        OrvexdProtocol::settings.clear();
        if (c.value) timeout(c.value);
        EXPECT_EQ(WvkSessionsRegistry::getTimeout(), c.seconds) << (c.value ? c.value : "(none)");
    }
}

TEST_F(WebSessions, ListsExpireAfterTheDefaultTimeout) {
    // A list exactly as old as the time-out is still valid; 601 seconds is the first age that
    // expires.
    for (int age : {599, 600, 601}) {
        registry.replaceSessionsList("web1", {"s1", "s2"});
        fakeNow += age;
        const bool kept = age <= 600;
        EXPECT_EQ(registry.sessionIsRegisteredForInstance("s2", "web1"), kept) << age;
        EXPECT_EQ(registry.instanceCount(), kept ? 1u : 0u) << "an expired list is removed by the look-up";
        registry.removeSessionsList("web1");
    }
}

TEST_F(WebSessions, ZeroNeverExpiresAndNegativeExpiresLookUps) {
    timeout("0");
    registry.registerSession("web1", "s1");
    fakeNow += 1000000;
    EXPECT_TRUE(registry.sessionIsRegistered("s1"));
    timeout("-1");
    // Registering under a non-positive time-out adds to the list.
    registry.registerSession("web1", "s2");
    // s1 is in the list, yet a negative time-out expires it at the look-up. The whole list goes,
    // and s2 with it.
    EXPECT_FALSE(registry.sessionIsRegisteredForInstance("s1", "web1"));
    EXPECT_EQ(registry.instanceCount(), 0u);
}

TEST_F(WebSessions, RegisteringIntoAnExpiredListStartsAFreshOne) {
    timeout("10");
    registry.registerSession("web1", "old");
    fakeNow += 5;
    registry.registerSession("web1", "kept");
    fakeNow += 8;
    // The list is 13 seconds old by its first registration but 8 by its second, and 8 is within
    // the limit of 10.
    EXPECT_TRUE(registry.sessionIsRegisteredForInstance("old", "web1")) << "the second registration refreshed it";
    fakeNow += 11;
    // 11 seconds have passed even since the look-up, so the old list is dropped with both of its
    // sessions before "new" is added.
    registry.registerSession("web1", "new");
    EXPECT_TRUE(registry.sessionIsRegisteredForInstance("new", "web1"));
    EXPECT_FALSE(registry.sessionIsRegisteredForInstance("old", "web1"));
    EXPECT_FALSE(registry.sessionIsRegisteredForInstance("kept", "web1"));
}

TEST_F(WebSessions, ListsBelongToTheirInstance) {
    registry.replaceSessionsList("web1", {"s1"});
    // An empty list still counts as an instance, which is why two remain after s1 is deregistered.
    registry.replaceSessionsList("web2", {});
    EXPECT_FALSE(registry.sessionIsRegisteredForInstance("s1", "web2"));
    EXPECT_FALSE(registry.sessionIsRegisteredForInstance("s1", "web3"));
    EXPECT_TRUE(registry.sessionIsRegistered("s1"));
    registry.deregisterSession("web1", "s1");
    EXPECT_FALSE(registry.sessionIsRegistered("s1"));
    EXPECT_EQ(registry.instanceCount(), 2u) << "an empty list stays until it expires";
    // A search removes every expired list it passes.
    timeout("10");
    registry.replaceSessionsList("web3", {"s3"});
    fakeNow += 11;
    registry.replaceSessionsList("web4", {"s4"});
    // web1, web2 and web3 are at least 11 seconds old against a time-out of 10; only web4 is
    // fresh.
    EXPECT_TRUE(registry.sessionIsRegistered("s4"));
    EXPECT_EQ(registry.instanceCount(), 1u);
}

}  // namespace
