// Data-change notifications in a running orvexd against a real broker: the
// notification settings request, and the tool's summaries and initialise
// request in each state (enabled, enabled but not sending after the broker
// could not be reached, enabled again after an initialise once it is back),
// and a client's own notification on its way to the channel.
// Committed staged updates publish their notification, which an independent
// subscriber receives exactly; a broker that stops or freezes under the
// running server never holds a commit, the notifications missed meanwhile
// are counted and reported once it is back, and a clean shutdown writes the
// notifications handed over before it.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "file_requests.h"
#include "support/broker_fixture.h"
#include "support/notification_text.h"
#include "support/server_fixture.h"
#include "support/stomp_peer.h"

namespace {

using filetest::render;
using orvextest::Arg;
using orvextest::OrvexdServer;
using orvextest::PacketPtr;
using orvextest::RawSession;
using orvextest::StompMessage;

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

// A server with notifications on and a subscriber of their topic, and a
// client that commits one-file updates with a notification list.
class CommittedNotifications : public Notifications {
protected:
    void SetUp() override {
        Notifications::SetUp();
        ASSERT_EQ(listener.open(broker.port()), "");
        ASSERT_EQ(listener.subscribe("/topic/changes"), "");
        startServer();
        std::filesystem::create_directories(server.dataDir() + "/t");
        client = connected("committer");
        observer = connected("observer");
    }
    void TearDown() override {
        if (frozen) ::kill(broker.pid(), SIGCONT);
    }

    std::unique_ptr<RawSession> connected(const std::string& user) {
        std::unique_ptr<RawSession> s(new RawSession());
        EXPECT_EQ(s->open(server.port()), nullptr);
        EXPECT_TRUE(s->connect(user, "dcnhost"));
        return s;
    }
    void stage(const std::string& path, const std::string& bytes) {
        PacketPtr opened = client->request('F', 'O', {Arg::S(path), Arg::S("wb"), Arg::I(-1), Arg::I(1)});
        ASSERT_TRUE(opened && opened->packetType == 'S') << render(opened.get());
        PacketPtr closed = client->request('F', 'C', {Arg::I(orvextest::intArg(opened.get(), 0)), Arg::D(bytes)});
        EXPECT_EQ(render(closed.get()), "S I" + std::to_string(bytes.size()));
    }
    // The commit's reply once its roll and notification have run (the
    // session reads its next request only after them); ms: how long it took.
    std::string commit(const std::string& list, double* ms = nullptr) {
        const auto start = std::chrono::steady_clock::now();
        PacketPtr reply = client->request('C', 'C', {Arg::I(1), Arg::S(list)});
        if (reply && reply->packetType == 'S') {
            PacketPtr probe = client->request('F', 'E', {Arg::S("/"), Arg::I(1)});
            EXPECT_EQ(render(probe.get()), "S I1");
        }
        if (ms) *ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        return render(reply.get());
    }
    // Commit n: /t/a.dt staged, one container of /t named urn:t:n.
    std::string commitNumbered(int n, double* ms = nullptr) {
        stage("/t/a.dt", "commit " + std::to_string(n));
        return commit(orvextest::dcnList({{"DcnContainer", {{"Directory", "/t"}, {"Uri", uri(n)}, {"Name", "c"}}}}),
                      ms);
    }
    static std::string uri(int n) { return "urn:t:" + std::to_string(n); }
    static bool names(const StompMessage& m, int n) {
        return m.body.find("<dc uri=\"" + uri(n) + "\" ") != std::string::npos;
    }
    void freeze() {
        ASSERT_EQ(::kill(broker.pid(), SIGSTOP), 0);
        frozen = true;
    }
    void shutDown() {
        PacketPtr down = observer->request('M', 'K', {});
        ASSERT_TRUE(down) << observer->raw.error();
        EXPECT_EQ(down->packetType, 'S');
    }

    orvextest::StompPeer listener;
    std::unique_ptr<RawSession> client, observer;
    bool frozen = false;
};

TEST_F(CommittedNotifications, ACommittedUpdateReachesAnIndependentSubscriberExactly) {
    std::filesystem::create_directories(server.dataDir() + "/m");
    const unsigned long before = std::stoul(filetest::itemSequence(*observer, "/t"), nullptr, 16);
    const unsigned long moduleBefore = std::stoul(filetest::itemSequence(*observer, "/m"), nullptr, 16);
    const long from = static_cast<long>(time(nullptr)) - 1;
    stage("/t/a.dt", "new a");
    stage("/m/b.dt", "new b");
    EXPECT_EQ(commit(orvextest::dcnList({
                  {"DcnContainer",
                   {{"Directory", "/t"},
                    {"Uri", "urn:t?a=1&b=\"2\""},
                    {"Name", "contents"},
                    {"WorkingSet", "ws"},
                    {"LinkChanges", "<link id=\"1\"/>"}}},
                  {"DcnModuleSave", {{"Directory", "/m"}, {"Uri", "urn:m"}, {"DcnAbsnos", "4,5"}}},
              })),
              "S");
    const long to = static_cast<long>(time(nullptr)) + 1;
    const std::vector<StompMessage> got = listener.waitFor(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_FALSE(got[0].counted);  // a text message
    EXPECT_EQ(got[0].headers.at("destination"), "/topic/changes");
    // The commit bumped both directories; the notification advanced /t once
    // more and only read /m.
    const std::string t = filetest::itemSequence(*observer, "/t"), m = filetest::itemSequence(*observer, "/m");
    EXPECT_EQ(std::stoul(t, nullptr, 16), before + 2);
    EXPECT_EQ(std::stoul(m, nullptr, 16), moduleBefore + 1);
    int outside = 0;
    EXPECT_EQ(orvextest::stampsMasked(got[0].body, from, to, outside),
              "<dcmessage><dc uri=\"urn:t?a=1&amp;b=&quot;2&quot;\" kpzSequence=\"" + t +
                  "\" workingSet=\"ws\" kpzTimestamp=\"T\" ><invalidation name=\"contents\" />"
                  "<LinkChanges><link id=\"1\"/></LinkChanges></dc>"
                  "<dcset uri=\"urn:m\" kpzSequence=\"" +
                  m + "\" workingSet=\"\" kpzTimestamp=\"T\" >4,5</dcset></dcmessage>");
    EXPECT_EQ(outside, 0) << got[0].body;
    EXPECT_EQ(orvextest::readFile(server.dataDir() + "/t/a.dtc"), "new a");
}

TEST_F(CommittedNotifications, UpdatesThatRollNothingAndBadListsSendNothing) {
    const std::string list =
        orvextest::dcnList({{"DcnContainer", {{"Directory", "/t"}, {"Uri", "urn:none"}, {"Name", "c"}}}});
    // A commit of nothing staged.
    EXPECT_EQ(commit(list), "S");
    // An abandoned update.
    stage("/t/a.dt", "abandoned");
    EXPECT_EQ(render(client->request('C', 'A', {Arg::I(1), Arg::S(list)}).get()), "S");
    // A Directory outside the data directory: the update commits, its
    // notification is refused.
    const std::string before = filetest::itemSequence(*observer, "/t");
    stage("/t/a.dt", "outside");
    EXPECT_EQ(commit(orvextest::dcnList(
                  {{"DcnContainer", {{"Directory", "/t/../../x"}, {"Uri", "urn:outside"}, {"Name", "c"}}}})),
              "S");
    EXPECT_EQ(std::stoul(filetest::itemSequence(*observer, "/t"), nullptr, 16),
              std::stoul(before, nullptr, 16) + 1);  // the commit's bump alone
    EXPECT_EQ(commitNumbered(1), "S");
    // Sent in order on one connection: the last one's arrival shows all.
    ASSERT_TRUE(orvextest::eventually([&] {
        const std::vector<StompMessage> got = listener.received();
        return !got.empty() && names(got.back(), 1);
    }));
    EXPECT_EQ(listener.received().size(), 1u) << listener.received()[0].body;
}

TEST_F(CommittedNotifications, ABrokerThatStopsCostsCommitsNothingAndWhatTheyMissedIsReportedOnceItIsBack) {
    ASSERT_EQ(commitNumbered(0), "S");
    ASSERT_EQ(listener.waitFor(1).size(), 1u);
    broker.stop();  // its port is kept for the start below
    const int missed = 5;
    double slowest = 0;
    for (int n = 1; n <= missed; ++n) {
        double ms = 0;
        EXPECT_EQ(commitNumbered(n, &ms), "S");
        slowest = std::max(slowest, ms);
    }
    EXPECT_LT(slowest, 2500) << "a commit waited on the broker (a broker wait is 5 s)";
    ASSERT_TRUE(dcnInfoBecomes(summaryLine("enabled but not sending"))) << last.err;

    ASSERT_TRUE(broker.start()) << broker.error();
    orvextest::StompPeer back;
    ASSERT_EQ(back.open(broker.port()), "");
    ASSERT_EQ(back.subscribe("/topic/changes"), "");
    const orvextest::RunResult init = tarquel({"-dcnInit", "-d", address()});
    EXPECT_EQ(init.exit.status, 0) << init.err;
    EXPECT_EQ(init.err, "-I- TARQUEL: Data Change Notifications have been initialised.\n");
    std::vector<StompMessage> got = back.waitFor(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].body, "<dcmessage><dcmissed count=\"" + std::to_string(missed) + "\" /></dcmessage>");
    // Publishing goes on.
    EXPECT_EQ(commitNumbered(missed + 1), "S");
    got = back.waitFor(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(names(got[1], missed + 1)) << got[1].body;
    EXPECT_TRUE(dcnInfoBecomes(summaryLine("enabled"))) << last.err;
}

TEST_F(CommittedNotifications, AFrozenBrokerHoldsNoCommitAndAShutdownWritesWhatWasHandedOver) {
    ASSERT_EQ(commitNumbered(0), "S");
    ASSERT_EQ(listener.waitFor(1).size(), 1u);
    freeze();
    double slowest = 0;
    for (int n = 1; n <= 3; ++n) {
        double ms = 0;
        EXPECT_EQ(commitNumbered(n, &ms), "S");
        slowest = std::max(slowest, ms);
        // The first is written and its receipt awaited; the others wait
        // behind it, not yet written.
        if (n == 1) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    EXPECT_LT(slowest, 2500) << "a commit waited on the broker (a broker wait is 5 s)";
    shutDown();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_EQ(::kill(broker.pid(), SIGCONT), 0);
    frozen = false;
    const orvextest::ExitInfo end = server.waitExit(30);
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.status, 0);
    const std::vector<StompMessage> got = listener.waitFor(4);
    ASSERT_EQ(got.size(), 4u);
    for (int n = 0; n < 4; ++n) EXPECT_TRUE(names(got[n], n)) << got[n].body;
    EXPECT_EQ(server.logText().find("missed and not reported"), std::string::npos) << server.logText();
}

TEST_F(CommittedNotifications, AShutdownWaitsForABrokerThatStaysFrozenOnlyOneBrokerWait) {
    ASSERT_EQ(commitNumbered(0), "S");
    ASSERT_EQ(listener.waitFor(1).size(), 1u);
    freeze();
    for (int n = 1; n <= 3; ++n) EXPECT_EQ(commitNumbered(n), "S");
    const auto start = std::chrono::steady_clock::now();
    shutDown();
    const orvextest::ExitInfo end = server.waitExit(30);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.status, 0);
    EXPECT_LT(seconds, 10.0);
    EXPECT_TRUE(server.waitForLog("Data Change Notifications missed and not reported to listeners: 3", 1))
        << server.logText();
}

}  // namespace
