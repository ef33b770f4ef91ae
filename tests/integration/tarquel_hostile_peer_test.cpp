// tarquel against a peer that plays the server and then breaks the protocol:
// replies of the wrong shape, failure replies of every shape, packets cut or
// garbled on the wire, numbers that do not match, and connections that end
// in the middle of an operation. The tool never crashes (sanitizer build):
// it ends with the fatal report naming the operation and exit status 2.
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/scripted_peer.h"
#include "support/server_fixture.h"

namespace {

using OrvexdProtocol::dbp_packet;
using orvextest::Arg;
using orvextest::PacketPtr;
using orvextest::ScriptedPeer;

constexpr int32_t kId = 4242;

// Server numbers of the replies: connect 0, challenge answer 1,
// authorisation 2, first operation 3; the tool numbers its requests alike.
constexpr int32_t kFirstOperationSeq = 3;

class TarquelHostilePeer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(peer.error, nullptr);
        dir = orvextest::makeTempDir();
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override {
        if (pid > 0) orvextest::waitProgram(pid, 60);
        orvextest::removeTree(dir);
    }

    void launch(std::vector<std::string> args) {
        args.push_back("-d");
        args.push_back(peer.address());
        pid = orvextest::startProgram(TARQUEL_PATH, args, {}, dir + "/out", dir + "/err");
        ASSERT_GT(pid, 0);
    }

    // Plays a 10.5 server through the connect, the challenge answer and the
    // authorisation; the tool's first operation request, or null.
    PacketPtr greet() {
        if (!peer.accept()) return PacketPtr();
        PacketPtr connect = peer.receive();
        if (!connect || connect->packetType != 'a') return PacketPtr();
        peer.answer(connect.get(), kId, 0, {Arg::I(kId), Arg::I(10), Arg::I(5), Arg::S("9.5.0.7"), Arg::S("CH")});
        PacketPtr challenge = peer.receive();
        if (!challenge || challenge->packetType != 'y') return PacketPtr();
        peer.answer(challenge.get(), kId, 1, {});
        PacketPtr auth = peer.receive();
        if (!auth || auth->packetClass != 'M' || auth->packetType != 'A') return PacketPtr();
        peer.answer(auth.get(), kId, 2, {});
        return peer.receive();
    }

    // Waits for the tool to end; a request that still comes (its disconnect)
    // is noted and answered by closing the connection.
    orvextest::ExitInfo finish(bool* disconnected = nullptr) {
        PacketPtr next = peer.receive();
        if (disconnected) *disconnected = next && next->packetClass == 'A' && next->packetType == 'D';
        return hangUp();
    }

    // Closes the connection and waits for the tool to end.
    orvextest::ExitInfo hangUp() {
        peer.closeClient();
        const orvextest::ExitInfo end = orvextest::waitProgram(pid, 60);
        pid = -1;
        return end;
    }

    std::string err() const { return orvextest::readFile(dir + "/err"); }

    // What the tool wrote before its last line, which must be report.
    std::string textBefore(const std::string& report) const {
        const std::string text = err();
        const bool ends =
            text.size() >= report.size() && text.compare(text.size() - report.size(), report.size(), report) == 0;
        EXPECT_TRUE(ends) << text;
        return ends ? text.substr(0, text.size() - report.size()) : text;
    }

    ScriptedPeer peer;
    std::string dir;
    pid_t pid = -1;
};

// Sends the scripted reply to the operation request.
using Script = std::function<bool(ScriptedPeer&, const dbp_packet*)>;

Script success(const std::vector<Arg>& args) {
    return [args](ScriptedPeer& p, const dbp_packet* r) { return p.answer(r, kId, kFirstOperationSeq, args); };
}
Script failure(const std::vector<Arg>& args) {
    return [args](ScriptedPeer& p, const dbp_packet* r) { return p.reply(r, 'F', kId, kFirstOperationSeq, args); };
}
// A success that answers other letters than the request's.
Script answering(char replyClass, char replyType) {
    return [=](ScriptedPeer& p, const dbp_packet* r) {
        PacketPtr reply(orvextest::makePacket('A', 'S', {}, kId, kFirstOperationSeq, r->sequenceNumber + 1));
        reply->replyClass = replyClass;
        reply->replyType = replyType;
        return p.send(reply.get());
    };
}
Script bytes(const std::string& raw) {
    return [raw](ScriptedPeer& p, const dbp_packet*) { return raw.empty() || p.sendBytes(raw); };
}

TEST_F(TarquelHostilePeer, RepliesOfTheWrongShapeFailTheOperation) {
    const std::string error = "database protocol error";
    const struct {
        std::vector<std::string> args;
        char cls, type;
        Script script;
        std::string reason;
    } cases[] = {
        {{"-u"}, 'M', 'U', success({Arg::I(5)}), "list users operation failed : " + error},
        // Checked whole before anything is printed.
        {{"-u"}, 'M', 'U', success({Arg::S("7:first@line"), Arg::I(1)}), "list users operation failed : " + error},
        {{"-l"}, 'M', 'L', success({Arg::D("bytes")}), "list locks operation failed : " + error},
        {{"-k", "5"}, 'M', 'T', success({Arg::L(5)}), "kill process operation failed : " + error},
        {{"-dcnInfo"}, 'M', 'I', success({}), "DCN info operation failed : " + error},
        {{"-ernInfo"}, 'M', 'N', success({Arg::S("a"), Arg::S("b")}), "ERN info operation failed : " + error},
        {{"-dcnInit"}, 'M', 'Q', success({Arg::S("1")}), "initialise DCN operation failed : " + error},
        {{"-dcnInit"}, 'M', 'Q', success({}), "initialise DCN operation failed : " + error},
        {{"-p", "New-Pass-1"}, 'M', 'P', success({Arg::S("x")}), "new password operation failed : " + error},
        {{"-D"}, 'A', 'G', success({Arg::I(1)}), "display registered ZBL server operation failed : " + error},
        {{"-D"}, 'A', 'G', success({}), "display registered ZBL server operation failed : " + error},
        {{"-urlPrefix", "http://x"},
         'A',
         'E',
         success({Arg::S("extra")}),
         "set url prefix operation failed : " + error},
        // Failure replies: their one text, else the protocol error.
        {{"-l"}, 'M', 'L', failure({Arg::S("%s%n%08x")}), "list locks operation failed : %s%n%08x"},
        {{"-l"}, 'M', 'L', failure({Arg::S("")}), "list locks operation failed : "},
        {{"-l"}, 'M', 'L', failure({}), "list locks operation failed : " + error},
        {{"-l"}, 'M', 'L', failure({Arg::I(3)}), "list locks operation failed : " + error},
        {{"-l"}, 'M', 'L', failure({Arg::S("one"), Arg::S("two")}), "list locks operation failed : " + error},
        {{"-serverLogging", "3"},
         'M',
         'B',
         failure({Arg::S("Level refused")}),
         "set server log level operation failed : Level refused"},
        {{"-tomcatTimeout", "5"},
         'A',
         'E',
         failure({Arg::S("No way")}),
         "set Tomcat instance timeout operation failed : No way"},
        // A success for some other request.
        {{"-k", "5"}, 'M', 'T', answering('A', 'T'), "kill process operation failed : " + error},
        {{"-U", "5:f"}, 'M', 'X', answering('M', 'T'), "unlock operation failed : " + error},
        {{"-dcnBrokerUri", "tcp://b:1"},
         'M',
         'R',
         answering('M', 'M'),
         "set DCN broker uri operation failed : " + error},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.reason);
        launch(c.args);
        PacketPtr request = greet();
        ASSERT_TRUE(request);
        EXPECT_EQ(request->packetClass, c.cls);
        EXPECT_EQ(request->packetType, c.type);
        ASSERT_TRUE(c.script(peer, request.get()));
        bool disconnected = false;
        const orvextest::ExitInfo end = finish(&disconnected);
        EXPECT_TRUE(end.exited);
        EXPECT_EQ(end.status, 2);
        EXPECT_EQ(err(), "-F- TARQUEL: " + c.reason + "\n");
        // The connection is still sound: the fatal exit closes it properly.
        EXPECT_TRUE(disconnected);
    }
}

TEST_F(TarquelHostilePeer, BrokenPacketsAndClosedConnectionsFailWithoutACrash) {
    const std::string header = "P4242,3,4,ASMU,0,0,";
    const std::string closed = "Connection reset by peer";
    const std::string error = "database protocol error";
    const struct {
        std::string raw;  // then the connection closes
        std::string reason;
        bool headerLogged;  // the reader's report of a header it cannot read
    } cases[] = {
        {"P4243,3,4,ASMU,0,0,0\n", "invalid connection id received", false},
        {"P4242,9,4,ASMU,0,0,0\n", "out-of-sequence packet received", false},
        {"P4242,3,9,ASMU,0,0,0\n", "out-of-sequence packet received", false},
        // Closed before or inside the reply.
        {"", closed, false},
        {"P4242,3,4,AS", closed, false},
        {header + "2\nS5,ab", closed, false},
        {header + "4294967295\nI1\n", closed, false},
        {header + "1\nD2147483647\nxyz", error, false},
        // Garbled on the wire.
        {"HELLO WORLD\n", error, true},
        {std::string("P\0\0\0\n\0\0", 7), error, true},
        {header + "-1\n", error, true},
        {header + "1\nS2147483647,abc\n", error, false},
        {header + "1\nS-5,abc\n", error, false},
        {header + "1\nS99999999999,abc\n", error, false},
        {header + "1\nQ12\n", error, false},
        {header + "1\nI99999999999999999999\n", error, false},
        {header + "1\nIabc\n", error, false},
        {header + "1\nD-1\n", error, false},
        // Well formed, but not a text.
        {header + "1\nL1\n", error, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        launch({"-u", "-l"});
        PacketPtr request = greet();
        ASSERT_TRUE(request);
        ASSERT_TRUE(bytes(c.raw)(peer, request.get()));
        const orvextest::ExitInfo end = hangUp();
        EXPECT_TRUE(end.exited);
        EXPECT_EQ(end.status, 2);
        const std::string before = textBefore("-F- TARQUEL: list users operation failed : " + c.reason + "\n");
        if (c.headerLogged)
            EXPECT_NE(before.find("): Received unrecognizable packet header from ["), std::string::npos) << before;
        else
            EXPECT_EQ(before, "");
    }
}

// A server that goes away on the shutdown request without answering it.
TEST_F(TarquelHostilePeer, AShutdownWithoutAnAnswerFails) {
    launch({"-K", "-u"});
    PacketPtr users = greet();
    ASSERT_TRUE(users);
    ASSERT_TRUE(peer.answer(users.get(), kId, kFirstOperationSeq, {Arg::S("1*tool@desk")}));
    PacketPtr kill = peer.receive();
    ASSERT_TRUE(kill);
    EXPECT_EQ(kill->packetClass, 'M');
    EXPECT_EQ(kill->packetType, 'K');
    const orvextest::ExitInfo end = hangUp();
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.status, 2);
    EXPECT_EQ(err(), "-I- TARQUEL: 1*tool@desk\n-F- TARQUEL: kill operation failed : Connection reset by peer\n");
}

// A shutdown the server refuses gets no reply at all: the receive time-out
// ends the wait, and the fatal exit still closes the connection properly.
TEST_F(TarquelHostilePeer, ARefusedShutdownFailsWhenTheReceiveTimesOut) {
    launch({"-K"});
    PacketPtr kill = greet();
    ASSERT_TRUE(kill);
    EXPECT_EQ(kill->packetType, 'K');
    bool disconnected = false;
    const orvextest::ExitInfo end = finish(&disconnected);
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.status, 2);
    EXPECT_EQ(err(), "-F- TARQUEL: kill operation failed : Data not ready at TCP/IP socket\n");
    EXPECT_TRUE(disconnected);
}

TEST_F(TarquelHostilePeer, MessagesBeforeAReplyAreDropped) {
    launch({"-u"});
    PacketPtr users = greet();
    ASSERT_TRUE(users);
    // Unsolicited messages carry no reply number of their own.
    for (char type : {'M', 'O', 'K'}) {
        PacketPtr message(orvextest::makePacket('A', type, {Arg::S("hello %s")}, kId, 0, 0));
        ASSERT_TRUE(peer.send(message.get()));
    }
    ASSERT_TRUE(peer.answer(users.get(), kId, kFirstOperationSeq, {Arg::S("1*tool@desk"), Arg::S("")}));
    bool disconnected = false;
    const orvextest::ExitInfo end = finish(&disconnected);
    EXPECT_EQ(end.status, 0);
    EXPECT_EQ(err(), "-I- TARQUEL: 1*tool@desk\n-I- TARQUEL: \n");
    EXPECT_TRUE(disconnected);
}

// A connect the peer answers badly fails both connection attempts (with and
// without the handshake), and the tool reports the last one's text.
TEST_F(TarquelHostilePeer, ABadConnectReplyFailsTheConnect) {
    const std::string error = "database protocol error";
    const struct {
        std::function<bool(ScriptedPeer&, const dbp_packet*)> script;
        std::string reason;
    } cases[] = {
        {[](ScriptedPeer& p, const dbp_packet* r) {
             return p.answer(r, -1, 0, {Arg::I(-1), Arg::I(10), Arg::I(5), Arg::S("9.5.0.7"), Arg::S("CH")});
         },
         error},
        {[](ScriptedPeer& p, const dbp_packet* r) {
             return p.answer(r, kId, 0, {Arg::I(kId + 1), Arg::I(10), Arg::I(5), Arg::S("9.5.0.7"), Arg::S("CH")});
         },
         error},
        {[](ScriptedPeer& p, const dbp_packet* r) {
             return p.answer(r, kId, 0, {Arg::I(kId), Arg::I(10), Arg::I(5), Arg::S("not a version"), Arg::S("")});
         },
         error},
        {[](ScriptedPeer& p, const dbp_packet* r) {
             const std::string huge = "9." + std::string(100000, '5');
             return p.answer(r, kId, 0, {Arg::I(kId), Arg::I(10), Arg::I(5), Arg::S(huge), Arg::S("")});
         },
         error},
        {[](ScriptedPeer& p, const dbp_packet* r) { return p.answer(r, kId, 0, {Arg::I(kId)}); }, error},
        {[](ScriptedPeer& p, const dbp_packet* r) { return p.answer(r, kId, 5, {}); }, error},
        {[](ScriptedPeer& p, const dbp_packet* r) {
             return p.reply(r, 'F', 0, 0, {Arg::S("Connection refused: Database conversion in progress.")});
         },
         "Connection refused: Database conversion in progress."},
        {[](ScriptedPeer& p, const dbp_packet*) { return p.sendBytes("garbage\n"); }, error},
        {[](ScriptedPeer&, const dbp_packet*) { return true; }, "Connection reset by peer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        launch({"-u"});
        // Stage 1, stage 2, and the TLS stage as one plain attempt: this
        // machine's default key database does not exist.
        const char types[] = {'a', 'A', 'a'};
        for (size_t i = 0; i < sizeof types; ++i) {
            ASSERT_TRUE(peer.accept());
            PacketPtr connect = peer.receive();
            ASSERT_TRUE(connect);
            EXPECT_EQ(connect->packetType, types[i]);
            ASSERT_TRUE(c.script(peer, connect.get()));
            if (i + 1 < sizeof types) peer.closeClient();
        }
        const orvextest::ExitInfo end = hangUp();
        EXPECT_TRUE(end.exited);
        EXPECT_EQ(end.status, 2);
        textBefore("-F- TARQUEL: Connect operation failed : " + c.reason + "\n");
    }
}

// With TLS settings given the password never travels over a plain
// connection: settings that cannot be used end the connect before any.
TEST_F(TarquelHostilePeer, TlsSettingsNeverFallBackToAPlainConnection) {
    const char* home = getenv("HOME");
    const std::string defaultKeyring = std::string(home ? home : "") + "/certdb/client_authentication.p12";
    const struct {
        std::vector<std::string> args;
        orvextest::ProcessEnv env;
        std::string keyring;
    } cases[] = {
        {{"-keyDB", "/nonexistent/keys.kdb"}, {}, "/nonexistent/keys.kdb"},
        {{"-certName", "client label"}, {}, defaultKeyring},
        {{}, {{{"certName", "client label"}}, {}}, defaultKeyring},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        for (const char* a : {"-u", "-P", "Plain-Never-1", "-d"}) args.push_back(a);
        args.push_back(peer.address());
        const orvextest::RunResult run = orvextest::runProgram(TARQUEL_PATH, args, c.env, 120);
        EXPECT_EQ(run.exit.status, 2);
        EXPECT_EQ(run.err,
                  "-F- TARQUEL: Connect operation failed : QMXit SslValidateConfig:KDBexist failed: The secure "
                  "connection attempt failed.\n\nThe keyring file could not be found.\n(QMXit key file=" +
                      c.keyring + ")\n");
        EXPECT_FALSE(peer.accept(0)) << "a plain connection was opened";
    }
}

TEST_F(TarquelHostilePeer, ALongChallengeIsAnsweredLikeAShortOne) {
    launch({"-u"});
    ASSERT_TRUE(peer.accept());
    PacketPtr connect = peer.receive();
    ASSERT_TRUE(connect);
    const std::string challenge(1 << 20, 'c');
    ASSERT_TRUE(
        peer.answer(connect.get(), kId, 0, {Arg::I(kId), Arg::I(10), Arg::I(5), Arg::S("9.5.0.7"), Arg::S(challenge)}));
    PacketPtr answer = peer.receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->packetType, 'y');
    EXPECT_EQ(orvextest::textArg(answer.get(), 0).size(), 64u);
    EXPECT_EQ(orvextest::textArg(answer.get(), 1).size(), 40u);
    ASSERT_TRUE(peer.answer(answer.get(), kId, 1, {}));
    PacketPtr auth = peer.receive();
    ASSERT_TRUE(auth);
    EXPECT_EQ(auth->packetType, 'A');
    const orvextest::ExitInfo end = hangUp();
    EXPECT_EQ(end.status, 2);
    EXPECT_EQ(err(), "-F- TARQUEL: Authorize operation failed : Connection reset by peer\n");
}

TEST_F(TarquelHostilePeer, AServerThatClosesOnTheAuthorisationFailsIt) {
    launch({"-u"});
    ASSERT_TRUE(peer.accept());
    PacketPtr connect = peer.receive();
    ASSERT_TRUE(connect);
    ASSERT_TRUE(peer.answer(connect.get(), kId, 0, {Arg::I(kId), Arg::I(9), Arg::I(1), Arg::S("9.1.0.0"), Arg::S("")}));
    PacketPtr auth = peer.receive();
    ASSERT_TRUE(auth);
    EXPECT_EQ(auth->packetClass, 'M');
    EXPECT_EQ(auth->packetType, 'A');
    const orvextest::ExitInfo end = hangUp();
    EXPECT_EQ(end.status, 2);
    EXPECT_EQ(err(), "-F- TARQUEL: Authorize operation failed : Connection reset by peer\n");
}

}  // namespace
