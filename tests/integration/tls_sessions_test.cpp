// orvexd over TLS with client certificates on its one port, against real
// outside peers: openssl s_client with a good certificate exchanges a packet;
// without one, with an untrusted one, speaking plain text or stalling in
// the handshake it is refused while another session keeps working; a TLS
// peer that closes is a plain close, and a reconnect takes a session over
// only with the certificate it was opened with. This process's own client
// connects over TLS, so each test runs in its own process (as ctest does).
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "database/client/client_requests.h"
#include "database/client/client_tls.h"
#include "general/runtime/globals.h"
#include "integration/tls_server.h"

namespace {

using namespace orvextest;
using OrvexdProtocol::dbp_packet;
using Clock = std::chrono::steady_clock;

// This process's connections go over TLS with the key database.
void useTls(const std::string& keyDatabase) {
    static std::string kept;
    kept = keyDatabase;
    secureModeFilePath = kept.c_str();
    OrvexdProtocol::db_client_installTlsStage();
}

// One request and its answer on the session.
bool answers(TestClient& client) {
    return OrvexdProtocol::db_setClientOption(client.conn(), "ReceiveBroadcastMessages", true) == nullptr;
}

class TlsSessions : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(t.ok()) << t.error();
        ASSERT_TRUE(t.start("1500")) << t.error();
        std::string db = t.clientDb("alice", {{"alice", "alice"}});
        ASSERT_NE("", db) << t.material.error();
        useTls(db);
    }

    TlsServer t;
};

}  // namespace

TEST_F(TlsSessions, OpensslClientWithACertificateExchangesAPacket) {
    OpensslPeer client;
    ASSERT_TRUE(client.start(t.clientArgs("bob"), t.material.dir() + "/bob.out"));
    // Over TLS the challenge is compulsory: the connect that brings one.
    PacketPtr connect(
        makePacket('A', 'a', {Arg::S("bob"), Arg::S("tlshost"), Arg::I(10), Arg::I(5), Arg::S("challenge")}));
    ASSERT_TRUE(client.send(packetBytes(connect.get())));
    EXPECT_TRUE(t.server.waitForLog("connected (bob@tlshost)")) << t.server.logText() << client.output();
    EXPECT_TRUE(t.server.waitForLog("TLS handshake done")) << t.server.logText();
    EXPECT_NE(std::string::npos, t.server.logText().find("[TLS: CERT_DN_PRINTABLE: CN=bob,O=orvex tests]"));
    EXPECT_TRUE(client.waitOutput("Verify return code: 0 (ok)")) << client.output();
}

TEST_F(TlsSessions, RefusedPeersLeaveAnotherSessionWorking) {
    TestClient working(t.server.port());
    ASSERT_EQ(nullptr, working.connect());
    ASSERT_TRUE(answers(working));
    ASSERT_TRUE(t.material.issue("old", "old", true, TlsMaterial::Expired)) << t.material.error();
    const struct {
        const char* name;
        const char* key;
        const char* logged;
    } refused[] = {
        {"no certificate", "", "QMXit SocInit failed: The peer sent no certificate"},
        {"untrusted", "mallory", "QMXit SocInit failed: The peer certificate is not trusted or not valid"},
        {"expired", "old", "QMXit SocInit failed: The peer certificate is expired or not yet valid"},
    };
    for (const auto& r : refused) {
        OpensslPeer client;
        ASSERT_TRUE(client.start(t.clientArgs(r.key), t.material.dir() + "/refused.out"));
        EXPECT_NE(0, client.wait()) << r.name << ": " << client.output();
        EXPECT_TRUE(t.server.waitForLog(r.logged)) << r.name << t.server.logText();
        EXPECT_TRUE(answers(working)) << r.name;
    }

    RawConnection plain;
    ASSERT_EQ(nullptr, plain.open(t.server.port()));
    PacketPtr connect(makePacket('A', 'A', {Arg::S("plain"), Arg::S("plainhost"), Arg::I(10), Arg::I(5)}));
    ASSERT_EQ(nullptr, plain.send(connect.get()));
    EXPECT_TRUE(plain.waitClosed(10));
    EXPECT_TRUE(t.server.waitForLog("QMXit SocInit failed: The peer sent a message that is not TLS"));
    EXPECT_FALSE(t.server.waitForLog("connected (plain@plainhost)", 1));
    EXPECT_TRUE(answers(working));

    // A peer that stalls in its handshake holds nobody up and goes at the time-out.
    RawConnection stalled;
    ASSERT_EQ(nullptr, stalled.open(t.server.port()));
    const auto before = Clock::now();
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(answers(working)) << i;
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - before).count();
    std::printf("5 requests of another session while a peer stalls in its handshake: %.1f ms\n", ms);
    EXPECT_TRUE(stalled.waitClosed(10));
    EXPECT_TRUE(t.server.waitForLog("received invalid socket: TLS handshake timed out")) << t.server.logText();
    EXPECT_TRUE(answers(working));
}

TEST_F(TlsSessions, ATlsCloseIsAPlainCloseAndReconnectsNeedTheSameCertificate) {
    TestClient client(t.server.port(), "carol", "deskC");
    ASSERT_EQ(nullptr, client.connect());
    const int32_t id = client.connId();
    // The library closes its TLS connection and reconnects over TLS.
    client.breakConnection();
    ASSERT_TRUE(t.waitForCount("returned 0: disconnecting", 1)) << t.server.logText();
    ASSERT_TRUE(answers(client));
    EXPECT_EQ(id, client.connId());
    EXPECT_EQ(0u, t.logCount("malformed"));

    // Another certificate cannot take the session over, though it names it.
    client.breakConnection();
    ASSERT_TRUE(t.waitForCount("returned 0: disconnecting", 2));
    OpensslPeer other;
    ASSERT_TRUE(other.start(t.clientArgs("bob"), t.material.dir() + "/bob.out"));
    PacketPtr reconnect(makePacket(
        'A', 'r',
        {Arg::S("carol"), Arg::S("deskC"), Arg::I(10), Arg::I(5), Arg::I(id), Arg::I(1), Arg::I(1), Arg::S("ch")}));
    ASSERT_TRUE(other.send(packetBytes(reconnect.get())));
    EXPECT_TRUE(other.waitOutput("Attempt to reconnect failed: Connection timed out.")) << other.output();
    other.stop();
    ASSERT_TRUE(answers(client));
    EXPECT_EQ(id, client.connId());
}

// A key database the server cannot use ends its start with the layer's text
// and status 9, before it listens.
TEST(TlsStartup, AKeyDatabaseItCannotUseEndsTheStart) {
    TlsServer t;
    ASSERT_TRUE(t.ok()) << t.error();
    const std::string stash = t.serverDb.substr(0, t.serverDb.size() - 4) + ".pwd";
    std::string password;
    ASSERT_EQ(0, runCommand({"cat", stash}, &password));
    const struct {
        const char* name;
        const char* label;
        const char* stashText;  // null leaves the password file as it is
        mode_t stashMode;
        const char* text;
    } cases[] = {
        {"password file readable by others", "server", nullptr, 0644, "Either the key or stash file are incorrect."},
        {"wrong password", "server", "not the password\n", 0600, "Either the key or stash file are incorrect."},
        {"label not in the key database", "nosuch", nullptr, 0600,
         "The specified label in the keyfile could not be found."},
    };
    for (const auto& c : cases) {
        if (c.stashText) {
            FILE* f = std::fopen(stash.c_str(), "w");
            ASSERT_NE(nullptr, f);
            std::fputs(c.stashText, f);
            std::fclose(f);
        }
        ASSERT_EQ(0, chmod(stash.c_str(), c.stashMode));
        RunResult run =
            runProgram(ORVEXD_PATH,
                       {"-H", t.server.homeDir(), "-s", t.server.dataDir(), "-p", std::to_string(freeLoopbackPort()),
                        "-secure", "on", "-keyDB", t.serverDb, "-certName", c.label},
                       {}, 60);
        EXPECT_EQ(9, run.exit.status) << c.name << ": " << run.err;
        EXPECT_TRUE(run.err.find("FATAL EXCEPTION: ") != std::string::npos) << c.name << ": " << run.err;
        EXPECT_TRUE(run.err.find(c.text) != std::string::npos) << c.name << ": " << run.err;
        EXPECT_TRUE(run.err.find(password.substr(0, password.find('\n'))) == std::string::npos) << c.name;
        // Back to the working file for the next case.
        FILE* f = std::fopen(stash.c_str(), "w");
        ASSERT_NE(nullptr, f);
        std::fputs(password.c_str(), f);
        std::fclose(f);
    }
}
