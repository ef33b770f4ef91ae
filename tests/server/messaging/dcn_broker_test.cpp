// The notification service against a real broker and an independent
// subscriber: the exact notification texts and the versions they advance,
// the lists that send nothing, a broker that stops (notifications counted,
// retried at most once a minute, the missed count reported once it is back),
// and the summaries and settings in each state.
#include "server/messaging/data_change_notifications.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "database/store/item_version.h"
#include "database/store/temp_data_dir.h"
#include "database/store/token_reader.h"
#include "database/store/token_writer.h"
#include "general/runtime/server_time.h"
#include "general/runtime/str.h"
#include "support/broker_fixture.h"
#include "support/notification_text.h"
#include "support/stomp_peer.h"

namespace {

using DCN = DataChangeNotifications;
using orvextest::eventually;
using orvextest::StompMessage;

// Copies the error text and then frees it, so the pointer is dead after the call. Null becomes "",
// which is why the tests compare with "" for success.
std::string taken(char* error) {
    std::string text = error ? error : "";
    if (error) Str_Delete_Ex(nullptr, error);
    return text;
}

using Item = orvextest::DcnItem;
using orvextest::dcnList;

// Each test gets its own data directory, broker, subscriber and producer. Notifications go out
// through the static producer and are read back by a separate connection, so the checks see what
// really travelled.
class DcnBroker : public TempDataDir {
protected:
    void SetUp() override {
        TempDataDir::SetUp();
        ASSERT_TRUE(broker.start()) << broker.error();
        // The subscription comes before the first notification because a topic delivers only to
        // those subscribed at the time. A later one could miss messages.
        ASSERT_EQ(listener.open(broker.port()), "");
        ASSERT_EQ(listener.subscribe("/topic/changes"), "");
        DCN::createDcnProducer(broker.uri(), "changes");
        ASSERT_EQ(DCN::getDcnEnableState(), DCN::DcnEnabled);
        // Connected once the first notification has come through.
        ASSERT_EQ(taken(DCN::sendDcn("<ready/>")), "");
        // The ready message is dropped here. Left in the list, it would satisfy a test's
        // waitFor(1) before that test's own message had come.
        ASSERT_EQ(listener.waitFor(1).size(), 1u);
        listener.clear();
    }
    // The producer is static and outlives the fixture object, so it is deleted here. Otherwise its
    // connection, state and failure count would reach the next test.
    void TearDown() override {
        DCN::deleteDcnProducer();
        TempDataDir::TearDown();
    }

    // Writes the items as a token stream and sends them through the reader overload. The result is
    // null or an error text that the caller must free, which the tests do with taken().
    char* send(const std::vector<Item>& items) {
        std::string stream = dcnList(items);
        TokenReader reader(stream, nullptr);
        char* result = DCN::sendDcn(reader);
        reader.close();
        return result;
    }
    // Creates the item's directory and, given a hexadecimal sequence, a saved version with exactly
    // that number. A null sequence leaves the directory without one.
    void makeItem(const std::string& directory, const char* sequence) {
        ASSERT_EQ(mkdir(path(directory).c_str(), 0700), 0);
        if (!sequence) return;
        // Stamped with the server clock by its last increment.
        ItemVersion v(("/" + directory).c_str());
        ASSERT_TRUE(v.setBase16(sequence));
        // One down and one up ends on the requested number but passes through an increment, which
        // sets the time stamp. For "5" the value goes 5, 4, 5.
        v -= LongUnsignedInteger(1);
        ++v;
        ASSERT_EQ(v.save(), nullptr);
    }
    // Every message since the last call, up to a marker sent last (which is
    // dropped): what came is all that was sent before it.
    std::vector<StompMessage> allUpToMarker() {
        EXPECT_EQ(taken(DCN::sendDcn("<marker/>")), "");
        std::vector<StompMessage> got;
        // Waiting for the marker to be last lets a test prove that nothing was sent without
        // sitting out a fixed delay.
        eventually([&] {
            got = listener.received();
            return !got.empty() && got.back().body == "<marker/>";
        });
        EXPECT_FALSE(got.empty());
        if (!got.empty()) got.pop_back();
        listener.clear();
        return got;
    }

    // The broker again on its port, with a new listener on the topic.
    void restartWithListener(orvextest::StompPeer& peer) {
        // The assertions here only leave this function, so callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE to stop as well. A fresh peer is needed because the old
        // listener's connection ended with the broker.
        ASSERT_TRUE(broker.start()) << broker.error();
        ASSERT_EQ(peer.open(broker.port()), "");
        ASSERT_EQ(peer.subscribe("/topic/changes"), "");
    }

    orvextest::Broker broker;
    orvextest::StompPeer listener;
};

// Replaces the time stamps by T so that the remaining text can be compared exactly, and still
// expects every stamp to lie between from and to.
std::string withStampsChecked(const std::string& body, int from, int to) {
    int outside = 0;
    std::string masked = orvextest::stampsMasked(body, from, to, outside);
    EXPECT_EQ(outside, 0) << body;
    return masked;
}

TEST_F(DcnBroker, ContainersAndModuleSavesReachTheSubscriberExactly) {
    // Taken before the items are made, because a module save reports the stamp the module already
    // has, and that one dates from makeItem.
    const int before = static_cast<int>(ServerTime::timestamp());
    makeItem("item", "5");
    makeItem("module", "0000000a");
    // Two items are mixed in one list: the result must be a single message with the elements in
    // list order. Each container raises its item by one, so "/item" goes from 5 through 6 and 7 to
    // 8.
    EXPECT_EQ(taken(send({
                  {"DcnContainer", {{"Directory", "/item"}, {"Uri", "urn:item"}, {"Name", "contents"}}},
                  {"DcnModuleSave", {{"Directory", "/module"}, {"Uri", "urn:module"}, {"DcnAbsnos", "4,5"}}},
                  {"DcnContainer",
                   {{"Directory", "/item"},
                    {"Uri", "urn:item"},
                    {"Name", "links"},
                    {"WorkingSet", "ws1"},
                    {"LinkChanges", "<link id=\"1\"/>"},
                    {"ViewChanges", "<view id=\"2\"/>"}}},
                  {"DcnModuleSave",
                   {{"Directory", "/module"}, {"Uri", "urn:module"}, {"WorkingSet", "ws2"}, {"DcnAbsnos", "6"}}},
                  {"DcnContainer", {{"Directory", "/item"}, {"Uri", "urn:item"}, {"ViewChanges", "<v/>"}}},
              })),
              "");
    std::vector<StompMessage> got = listener.waitFor(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_FALSE(got[0].counted);  // a text message
    const int after = static_cast<int>(ServerTime::timestamp());
    ItemVersion item("/item");
    EXPECT_EQ(item.getBase16(), "00000008");  // three increments, each saved
    EXPECT_EQ(ItemVersion("/module").getBase16(), "0000000a");  // module saves change nothing
    // Only the last container has no name, so this finds its element, whose stamp must equal the
    // one saved with sequence 8. Subscribers and disk then agree on the version.
    EXPECT_NE(
        got[0].body.find("kpzTimestamp=\"" + std::to_string(item.getTimestamp()) + "\" ><invalidation name=\"\" />"),
        std::string::npos)
        << got[0].body;
    // A missing name or working set still gives an empty attribute, while missing link or view
    // changes leave out the whole element.
    EXPECT_EQ(withStampsChecked(got[0].body, before, after),
              "<dcmessage>"
              "<dc uri=\"urn:item\" kpzSequence=\"00000006\" workingSet=\"\" kpzTimestamp=\"T\" >"
              "<invalidation name=\"contents\" /></dc>"
              "<dcset uri=\"urn:module\" kpzSequence=\"0000000a\" workingSet=\"\" kpzTimestamp=\"T\" >4,5</dcset>"
              "<dc uri=\"urn:item\" kpzSequence=\"00000007\" workingSet=\"ws1\" kpzTimestamp=\"T\" >"
              "<invalidation name=\"links\" /><LinkChanges><link id=\"1\"/></LinkChanges>"
              "<ViewChanges><view id=\"2\"/></ViewChanges></dc>"
              "<dcset uri=\"urn:module\" kpzSequence=\"0000000a\" workingSet=\"ws2\" kpzTimestamp=\"T\" >6</dcset>"
              "<dc uri=\"urn:item\" kpzSequence=\"00000008\" workingSet=\"\" kpzTimestamp=\"T\" >"
              "<invalidation name=\"\" /><ViewChanges><v/></ViewChanges></dc></dcmessage>");
    EXPECT_EQ(DCN::getNumberOfFailedDcns(), 0);
}

TEST_F(DcnBroker, ClientValuesCannotForgeTheMessage) {
    makeItem("item", "1");
    // Each value tries to break out of its place: the Uri closes its attribute and adds a false
    // missed count, and LinkChanges closes its element and opens a second dc.
    EXPECT_EQ(taken(send({{"DcnContainer",
                           {{"Directory", "/item"},
                            {"Uri", "urn:\" /><dcmissed count=\"9\" /><dc uri=\""},
                            {"Name", "a&b<c"},
                            {"WorkingSet", "tab\there"},
                            {"LinkChanges", "</LinkChanges></dc><dc uri=\"forged\"><LinkChanges>"}}}})),
              "");
    std::vector<StompMessage> got = listener.waitFor(1);
    ASSERT_EQ(got.size(), 1u);
    const std::string& body = got[0].body;
    EXPECT_EQ(body.find("<dcmissed"), std::string::npos) << body;
    EXPECT_EQ(body.find("<dc uri=\"forged\""), std::string::npos) << body;
    // The quote and the < are replaced but > stays, since it cannot end an attribute value or open
    // a tag.
    EXPECT_NE(body.find("<dc uri=\"urn:&quot; />&lt;dcmissed count=&quot;9&quot; />&lt;dc uri=&quot;\" kpzSequence="),
              std::string::npos)
        << body;
    EXPECT_NE(body.find("<invalidation name=\"a&amp;b&lt;c\" />"), std::string::npos) << body;
    EXPECT_NE(body.find("workingSet=\"tab\there\""), std::string::npos) << body;
    // The link changes are not well-formed by themselves, so they arrive as escaped text inside
    // the real LinkChanges element. Well-formed changes, as in the previous test, pass unaltered.
    EXPECT_NE(body.find("<LinkChanges>&lt;/LinkChanges>&lt;/dc>&lt;dc uri=&quot;forged&quot;>&lt;LinkChanges>"
                        "</LinkChanges>"),
              std::string::npos)
        << body;
}

TEST_F(DcnBroker, ListsThatSendNothingOrPartOfThemselves) {
    makeItem("item", "5");
    // An empty list is a success: no message and no failure counted.
    EXPECT_EQ(taken(send({})), "");  // no items
    {
        // A list under another name is no error either, but its container is not acted on: the
        // sequence check below would show an increment.
        std::string stream = dcnList({{"DcnContainer", {{"Directory", "/item"}, {"Uri", "u"}}}}, "OtherList");
        TokenReader reader(stream, nullptr);
        EXPECT_EQ(taken(DCN::sendDcn(reader)), "");
        reader.close();
    }
    // An item without a Uri is refused with an error and counted as failed. The capture keeps what
    // is logged meanwhile out of the test output.
    testing::internal::CaptureStderr();
    EXPECT_EQ(taken(send({{"DcnContainer", {{"Directory", "/item"}, {"Name", "no uri"}}}})), "Unexpected Token");
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(DCN::getNumberOfFailedDcns(), 1);
    // Dot segments, a doubled slash and a missing leading slash are all refused, even where the
    // path would lead back to an existing item.
    for (const char* bad : {"/../outside", "/item/../item", "//item", "/./item", "item"}) {
        EXPECT_EQ(taken(send({{"DcnContainer", {{"Directory", bad}, {"Uri", "u"}}}})), "Invalid path") << bad;
        EXPECT_EQ(taken(send({{"DcnModuleSave", {{"Directory", bad}, {"Uri", "u"}, {"DcnAbsnos", "1"}}}})),
                  "Invalid path")
            << bad;
    }
    // One failure for the missing Uri plus five bad paths in two kinds of item: 1 + 5 * 2 = 11.
    EXPECT_EQ(DCN::getNumberOfFailedDcns(), 11);
    // Still 5, so refusal comes before any increment. "/item/../item" would have raised this very
    // item.
    EXPECT_EQ(ItemVersion("/item").getBase16(), "00000005");
    EXPECT_TRUE(allUpToMarker().empty());

    // Another kind of item ends the list: what came before it is sent.
    EXPECT_EQ(taken(send({{"DcnContainer", {{"Directory", "/item"}, {"Uri", "first"}}},
                          {"Unknown", {{"Directory", "/item"}, {"Uri", "second"}}},
                          {"DcnContainer", {{"Directory", "/item"}, {"Uri", "third"}}}})),
              "");
    std::vector<StompMessage> got = allUpToMarker();
    ASSERT_EQ(got.size(), 1u);
    // The first container was sent and the third was never reached, so the sequence rises once,
    // from 5 to 6.
    EXPECT_NE(got[0].body.find("uri=\"first\""), std::string::npos);
    EXPECT_EQ(got[0].body.find("uri=\"third\""), std::string::npos);
    EXPECT_EQ(ItemVersion("/item").getBase16(), "00000006");
}

TEST_F(DcnBroker, ReadyMadeTextsGoAsTheyAreAndBlankOnesNotAtAll) {
    EXPECT_EQ(taken(DCN::sendDcn("<dcmessage><dc uri=\"x\" /></dcmessage>")), "");
    EXPECT_EQ(taken(DCN::sendDcn(std::string("<dcmessage>discussions</dcmessage>"))), "");
    // Blank texts answer success without sending or counting. The marker proves it: only the two
    // real texts came before it.
    EXPECT_EQ(taken(DCN::sendDcn(" \t ")), "");
    EXPECT_EQ(taken(DCN::sendDcn(std::string())), "");
    std::vector<StompMessage> got = allUpToMarker();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].body, "<dcmessage><dc uri=\"x\" /></dcmessage>");
    EXPECT_EQ(got[1].body, "<dcmessage>discussions</dcmessage>");
    EXPECT_EQ(DCN::getNumberOfFailedDcns(), 0);
}

TEST_F(DcnBroker, ABrokerThatStopsCostsCountedNotificationsReportedOnceItIsBack) {
    const std::string uri = broker.uri();
    broker.stop();
    // The first send finds the connection gone; its outcome comes back later.
    EXPECT_EQ(taken(DCN::sendDcn("<lost n=\"1\"/>")), "");
    // Polled, because the send itself answered success and the failure is counted when the
    // connection reports it.
    ASSERT_TRUE(eventually([] { return DCN::getNumberOfFailedDcns() == 1; }));
    EXPECT_EQ(DCN::getDcnEnableState(), DCN::DcnEnabledNotSending);
    // This test stores no options, so the running broker and channel differ from the stored ones
    // and the restart line is added.
    EXPECT_EQ(DCN::getDcnSettingsSummary(), "Data Change Notifications are currently enabled but not sending (Broker "
                                            "URI = '" +
                                                uri +
                                                "', Channel Name = 'changes').\nThere is a server "
                                                "restart pending.");

    // Within a minute of the last attempt the broker is not tried again.
    const auto lastAttempt = DCN::getTimeOfLastInitialisationAttempt();
    // With the state at not sending and the last attempt under a minute old, these two fail at
    // once. The count is therefore read without waiting: 1 + 2 = 3.
    EXPECT_EQ(taken(DCN::sendDcn("<lost n=\"2\"/>")), "");
    EXPECT_EQ(taken(DCN::sendDcn("<lost n=\"3\"/>")), "");
    EXPECT_EQ(DCN::getNumberOfFailedDcns(), 3);
    EXPECT_EQ(DCN::getTimeOfLastInitialisationAttempt(), lastAttempt);

    // A retry while the broker is still down: the missed-count message fails
    // uncounted and the count is not reset; the new notification adds one.
    DCN::setTimeOfLastInitialisationAttempt(DCN::Clock::now() - std::chrono::seconds(61));
    testing::internal::CaptureStderr();
    EXPECT_EQ(taken(DCN::sendDcn("<lost n=\"4\"/>")), "");
    ASSERT_TRUE(eventually([] { return DCN::getNumberOfFailedDcns() == 4; }));
    // The count has reached 4, but a failure of the missed-count message could still be on its
    // way. The pause gives it time to show up as a wrong 5.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(DCN::getNumberOfFailedDcns(), 4);
    EXPECT_EQ(DCN::getDcnEnableState(), DCN::DcnEnabledNotSending);

    // Back: the missed count first, then the notification; the count is 0.
    orvextest::StompPeer back;
    ASSERT_NO_FATAL_FAILURE(restartWithListener(back));
    // Moving the last attempt back 61 seconds opens the next retry without waiting a real minute.
    DCN::setTimeOfLastInitialisationAttempt(DCN::Clock::now() - std::chrono::seconds(61));
    EXPECT_EQ(taken(DCN::sendDcn("<after/>")), "");
    // The order matters: a subscriber must learn that it missed something before it acts on newer
    // notifications. The count of 4 covers the lost texts 1 to 4, which are not sent again.
    std::vector<StompMessage> got = back.waitFor(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].body, "<dcmessage><dcmissed count=\"4\" /></dcmessage>");
    EXPECT_EQ(got[1].body, "<after/>");
    // Polled, since the subscriber can have the message before the sender has reset its count.
    ASSERT_TRUE(eventually([] { return DCN::getNumberOfFailedDcns() == 0; }));
    EXPECT_EQ(DCN::getDcnEnableState(), DCN::DcnEnabled);
}

TEST_F(DcnBroker, InitialisingByHandAndTheSettingsInEachState) {
    // The stored options are made equal to the running producer's, so the first summary has no
    // restart line.
    OrvexdProtocol::settings["dcnEnabled"] = "True";
    OrvexdProtocol::settings["dcnBrokerUri"] = broker.uri();
    OrvexdProtocol::settings["dcnChannelName"] = "changes";
    const std::string enabled = "Data Change Notifications are currently enabled (Broker URI = '" + broker.uri() +
                                "', Channel Name = 'changes').";
    EXPECT_EQ(DCN::getDcnSettingsSummary(), enabled);
    // Only the stored address changes. The summary goes on quoting the address in use and adds the
    // restart line.
    OrvexdProtocol::settings["dcnBrokerUri"] = "tcp://elsewhere:61616";
    EXPECT_EQ(DCN::getDcnSettingsSummary(), enabled + "\nThere is a server restart pending.");
    OrvexdProtocol::settings["dcnBrokerUri"] = broker.uri();

    bool ern = true;
    DCN::DcnEnableState state = DCN::DcnDisabled;
    std::string uri, channel;
    DCN::getNotificationSettings(ern, state, uri, channel);
    EXPECT_EQ(state, DCN::DcnEnabled);
    EXPECT_EQ(uri, broker.uri());
    EXPECT_EQ(channel, "changes");

    DCN::initialiseDcnProducer();  // state 1: nothing
    EXPECT_EQ(DCN::getDcnEnableState(), DCN::DcnEnabled);
    // The same settings again keep the producer, its state and its count.
    broker.stop();
    EXPECT_EQ(taken(DCN::sendDcn("<lost/>")), "");
    ASSERT_TRUE(eventually([] { return DCN::getNumberOfFailedDcns() == 1; }));
    // The address and channel are those already in use, so the call must not build a new producer.
    // That would lose the count of 1 and the not-sending state.
    DCN::createDcnProducer(uri, "changes");
    EXPECT_EQ(DCN::getNumberOfFailedDcns(), 1);
    EXPECT_EQ(DCN::getDcnEnableState(), DCN::DcnEnabledNotSending);

    orvextest::StompPeer back;
    ASSERT_NO_FATAL_FAILURE(restartWithListener(back));
    // No clock shift is needed here: a request by hand connects although the last attempt was
    // moments ago, whereas a send would have to wait out the minute.
    DCN::initialiseDcnProducer();  // as the administrator's request does, at once
    EXPECT_EQ(DCN::getDcnEnableState(), DCN::DcnEnabled);
    // With no new notification to send, the missed count is the only message.
    std::vector<StompMessage> got = back.waitFor(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].body, "<dcmessage><dcmissed count=\"1\" /></dcmessage>");
    ASSERT_TRUE(eventually([] { return DCN::getNumberOfFailedDcns() == 0; }));

    // Another producer replaces the count.
    DCN::createDcnProducer(uri, "other");
    EXPECT_EQ(DCN::getNumberOfFailedDcns(), 0);
    DCN::getNotificationSettings(ern, state, uri, channel);
    EXPECT_EQ(channel, "other");
    // The new channel is used immediately, but "changes" is still stored, so a restart would bring
    // back the old one and the summary says so.
    EXPECT_EQ(DCN::getDcnSettingsSummary(), "Data Change Notifications are currently enabled (Broker URI = '" +
                                                broker.uri() +
                                                "', Channel Name = 'other').\nThere is a server restart pending.");
}

}  // namespace
