// Data-change notifications in a running orvexd against a real broker: the
// notification settings request, and the tool's summaries and initialise
// request in each state (enabled, enabled but not sending after the broker
// could not be reached, enabled again after an initialise once it is back),
// and a client's own notification on its way to the channel.
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/broker_fixture.h"
#include "support/server_fixture.h"
#include "support/stomp_peer.h"

namespace {

using orvextest::OrvexdServer;
using orvextest::PacketPtr;
using orvextest::RawSession;

orvextest::RunResult tarquel(const std::vector<std::string>& args) {
    return orvextest::runProgram(TARQUEL_PATH, args, {}, 120);
}

class Notifications : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(broker.start()) << broker.error(); }

    void startServer(const std::string& ern = "True") {
        OrvexdServer::Options options;
        options.settings["dcnEnabled"] = "True";
        options.settings["dcnBrokerUri"] = broker.uri();
        options.settings["dcnChannelName"] = "changes";
        options.settings["ernEnabled"] = ern;
        ASSERT_TRUE(server.start(options)) << server.error() << server.stderrText();
    }
    std::string address() const { return std::to_string(server.port()) + "@127.0.0.1"; }
    std::string summaryLine(const char* state) const {
        return std::string("-I- TARQUEL: Data Change Notifications are currently ") + state + " (Broker URI = '" +
               broker.uri() + "', Channel Name = 'changes').\n";
    }
    // The tool's -dcnInfo until it reports the wanted text: the server learns
    // of a broker that cannot be reached a moment after its connect.
    bool dcnInfoBecomes(const std::string& wanted) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < until) {
            last = tarquel({"-dcnInfo", "-d", address()});
            if (last.err == wanted) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    orvextest::Broker broker;
    OrvexdServer server;
    orvextest::RunResult last;
};

TEST_F(Notifications, EnabledAtStartAndReportedSo) {
    startServer();
    const orvextest::RunResult run = tarquel({"-dcnInfo", "-ernInfo", "-d", address()});
    EXPECT_EQ(run.exit.status, 0) << run.err;
    EXPECT_EQ(run.err, summaryLine("enabled") + "-I- TARQUEL: External Relationship Notifications are currently "
                                                "enabled.\n");
    const orvextest::RunResult init = tarquel({"-dcnInit", "-d", address()});
    EXPECT_EQ(init.exit.status, 2);
    EXPECT_EQ(init.err, "-F- TARQUEL: initialise DCN operation failed : You cannot initialise Data Change "
                        "Notifications if they are already enabled.\n");

    RawSession s;
    ASSERT_EQ(s.open(server.port()), nullptr);
    ASSERT_TRUE(s.connect());
    PacketPtr reply = s.request('A', 'N', {});
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->numArgs, 4u);
    EXPECT_EQ(orvextest::intArg(reply.get(), 0), 1);
    EXPECT_EQ(orvextest::intArg(reply.get(), 1), 1);
    EXPECT_EQ(orvextest::textArg(reply.get(), 2), broker.uri());
    EXPECT_EQ(orvextest::textArg(reply.get(), 3), "changes");
}

// A client's ready-made notification ('D','D') goes out on the channel as
// it came; a blank one sends nothing, and both are answered.
TEST_F(Notifications, AClientsNotificationReachesTheChannel) {
    startServer();
    orvextest::StompPeer listener;
    ASSERT_EQ(listener.open(broker.port()), "");
    ASSERT_EQ(listener.subscribe("/topic/changes"), "");
    RawSession s;
    ASSERT_EQ(s.open(server.port()), nullptr);
    ASSERT_TRUE(s.connect());
    const std::string text = "<dcmessage><dc uri=\"urn:item\" /></dcmessage>";
    for (const std::string& sent : {std::string(" \t"), text}) {
        PacketPtr reply = s.request('D', 'D', {orvextest::Arg::S(sent)});
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->packetType, 'S');
    }
    const std::vector<orvextest::StompMessage> got = listener.waitFor(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].body, text);
    EXPECT_FALSE(got[0].counted) << "a text message";
    EXPECT_EQ(listener.waitFor(2, 500).size(), 1u) << "the blank one sent nothing";
}

TEST_F(Notifications, ABrokerThatIsDownAtStartIsInitialisedByHandOnceItIsBack) {
    broker.stop();  // its port is kept for the start below
    startServer("False");
    ASSERT_TRUE(dcnInfoBecomes(summaryLine("enabled but not sending"))) << last.err;

    RawSession s;
    ASSERT_EQ(s.open(server.port()), nullptr);
    ASSERT_TRUE(s.connect());
    PacketPtr reply = s.request('A', 'N', {});
    ASSERT_TRUE(reply);
    EXPECT_EQ(orvextest::intArg(reply.get(), 0), 0);
    EXPECT_EQ(orvextest::intArg(reply.get(), 1), 2);

    ASSERT_TRUE(broker.start()) << broker.error();
    orvextest::StompPeer listener;
    ASSERT_EQ(listener.open(broker.port()), "");
    ASSERT_EQ(listener.subscribe("/topic/changes"), "");
    const orvextest::RunResult init = tarquel({"-dcnInit", "-d", address()});
    EXPECT_EQ(init.exit.status, 0) << init.err;
    EXPECT_EQ(init.err, "-I- TARQUEL: Data Change Notifications have been initialised.\n");
    ASSERT_TRUE(dcnInfoBecomes(summaryLine("enabled"))) << last.err;
    // Nothing was missed: no missed-count message.
    EXPECT_TRUE(listener.waitFor(1, 500).empty());
}

}  // namespace
