// Notifications without a producer: disabled, nothing sent or counted, and
// the summaries tell when stored options wait for a restart.
#include "server/messaging/data_change_notifications.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "database/store/data_dir.h"
#include "database/store/token_reader.h"

namespace {

// The line a summary gains when the stored options disagree with the running state. Tests join it
// to the base sentence, so the leading newline is part of the exact match.
const std::string Pending = "\nThere is a server restart pending.";

// The settings map is shared by the whole process, so tests edit the live map and the fixture puts
// the saved copy back, whatever a test stored.
class DcnSettings : public ::testing::Test {
protected:
    void SetUp() override { saved = OrvexdProtocol::settings; }
    void TearDown() override { OrvexdProtocol::settings = saved; }
    // The four names are erased first, so that a case states all of them: with {} they are truly
    // absent, not left over from the previous case.
    void store(const std::map<std::string, std::string>& values) {
        for (const char* name : {"dcnEnabled", "dcnBrokerUri", "dcnChannelName", "ernEnabled"})
            OrvexdProtocol::settings.erase(name);
        for (const auto& entry : values) OrvexdProtocol::settings[entry.first] = entry.second;
    }
    std::map<std::string, std::string> saved;
};

TEST_F(DcnSettings, WithoutAProducerNothingIsSentOrCounted) {
    // Deleting first makes the outcome independent of tests that ran earlier. Initialising
    // afterwards must not create a producer by itself.
    DataChangeNotifications::deleteDcnProducer();
    DataChangeNotifications::initialiseDcnProducer();
    EXPECT_EQ(DataChangeNotifications::DcnDisabled, DataChangeNotifications::getDcnEnableState());
    EXPECT_FALSE(DataChangeNotifications::areDcnsEnabled());
    EXPECT_EQ(nullptr, DataChangeNotifications::sendDcn("<dcmessage></dcmessage>"));
    EXPECT_EQ(nullptr, DataChangeNotifications::sendDcn(std::string("<dcmessage></dcmessage>")));
    EXPECT_EQ(nullptr, DataChangeNotifications::sendDcn(static_cast<const char*>(nullptr)));
    std::string stream = "TXTDATA Version:9, Build:95191 t\n<DcnMessages <DcnContainer > >";
    TokenReader reader(stream, nullptr);
    EXPECT_EQ(nullptr, DataChangeNotifications::sendDcn(reader));
    EXPECT_TRUE(reader.is("DcnMessages"));  // not read at all
    reader.close();
    EXPECT_EQ(0, DataChangeNotifications::getNumberOfFailedDcns());

    // The outputs start with values that differ from the disabled answers, so one that was left
    // unwritten would show.
    bool ern = true;
    DataChangeNotifications::DcnEnableState state = DataChangeNotifications::DcnEnabled;
    std::string uri = "old", channel = "old";
    DataChangeNotifications::getNotificationSettings(ern, state, uri, channel);
    // Compared with the live flag and not with false, because another test in this process may
    // already have enabled it.
    EXPECT_EQ(DataChangeNotifications::areErnsEnabled(), ern);
    EXPECT_EQ(DataChangeNotifications::DcnDisabled, state);
    EXPECT_EQ("", uri);
    EXPECT_EQ("", channel);
}

TEST_F(DcnSettings, DcnSummaryReportsStoredValuesAsPendingRestart) {
    const std::string disabled = "Data Change Notifications are currently disabled.";
    // With no producer, an absent, empty or "False" value agrees with the disabled state. The
    // comparison is by exact text, so "false" counts as a change, and so does a stored broker or
    // channel without "True".
    struct Case {
        std::map<std::string, std::string> stored;
        bool pending;
    } cases[] = {
        {{}, false},
        {{{"dcnEnabled", "False"}}, false},
        {{{"dcnEnabled", ""}}, false},
        {{{"dcnEnabled", "True"}}, true},
        {{{"dcnEnabled", "false"}}, true},
        {{{"dcnEnabled", "False"}, {"dcnBrokerUri", "tcp://broker:61616"}}, true},
        {{{"dcnChannelName", "changes"}}, true},
    };
    for (const Case& c : cases) {
        store(c.stored);
        EXPECT_EQ(c.pending ? disabled + Pending : disabled, DataChangeNotifications::getDcnSettingsSummary());
    }
}

TEST_F(DcnSettings, ErnSummaryFollowsTheFlagAndTheStoredValue) {
    const std::string off = "External Relationship Notifications are currently disabled.";
    const std::string on = "External Relationship Notifications are currently enabled.";
    struct Case {
        const char* stored;  // null: absent
        bool pending;
    };
    // The flag is process-wide and never cleared: disabled cases first.
    ASSERT_FALSE(DataChangeNotifications::areErnsEnabled());
    for (const Case& c :
         {Case{nullptr, false}, Case{"False", false}, Case{"", false}, Case{"True", true}, Case{"yes", true}}) {
        // A null case stores no entry at all, which keeps "absent" apart from "stored but empty".
        store(c.stored ? std::map<std::string, std::string>{{"ernEnabled", c.stored}}
                       : std::map<std::string, std::string>{});
        EXPECT_EQ(c.pending ? off + Pending : off, DataChangeNotifications::getErnSettingsSummary());
    }
    DataChangeNotifications::enableErns();
    EXPECT_TRUE(DataChangeNotifications::areErnsEnabled());
    // Once the flag is on the verdicts turn round: only "True" agrees with it, and an absent value
    // now means that a restart would switch it off.
    for (const Case& c : {Case{"True", false}, Case{nullptr, true}, Case{"False", true}}) {
        store(c.stored ? std::map<std::string, std::string>{{"ernEnabled", c.stored}}
                       : std::map<std::string, std::string>{});
        EXPECT_EQ(c.pending ? on + Pending : on, DataChangeNotifications::getErnSettingsSummary());
    }
}

}  // namespace
