// tarquel over TLS: its operations against orvexd with mutual certificates,
// its handshake with the key database's labels in turn against openssl
// s_server -Verify 1, and its failures: settings it cannot use end the
// connect before any plain connection, a server name that does not match
// ends the attempt, and when every attempt fails it ends with its fatal line.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/tls_server.h"

namespace {

using namespace orvextest;

// Runs the tool over TLS as a child process, with client key databases built from certificates
// made for the test, and checks its report and status together with what the server side logged or
// printed. SetUp() only makes sure that the certificates exist. Tests against orvexd call
// startServer() before address(), which needs its port; the label test leaves orvexd unstarted and
// uses openssl's server instead.
RunResult tarquel(const std::vector<std::string>& args) { return runProgram(TARQUEL_PATH, args, {}, 120); }

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class TarquelTls : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(t.ok()) << t.error(); }

    // The password record is written before the server starts, and the tests give the same
    // password with -P, so a failure they expect comes from TLS and not from the password.
    void startServer() {
        ASSERT_EQ(nullptr, writePasswordRecord(t.server.dataDir(), "admin pw"));
        ASSERT_TRUE(t.start()) << t.error();
    }

    std::string address(const std::string& host = "127.0.0.1") const {
        return std::to_string(t.server.port()) + "@" + host;
    }

    TlsServer t;
};

}  // namespace

TEST_F(TarquelTls, OperationsRunOverTlsWithMutualCertificates) {
    startServer();
    // The label is admin but the certificate is alice's; the log must show the name from the
    // certificate.
    std::string db = t.clientDb("tool", {{"admin", "alice"}});
    ASSERT_NE("", db) << t.material.error();
    RunResult users = tarquel({"-d", address(), "-P", "admin pw", "-u", "-keyDB", db});
    EXPECT_EQ(0, users.exit.status) << users.err;
    EXPECT_TRUE(t.server.waitForLog("TLS handshake done"));
    EXPECT_TRUE(contains(t.server.logText(), "CERT_DN_PRINTABLE: CN=alice,O=orvex tests")) << t.server.logText();
    // A refused first attempt followed by a good one would also end with status 0; this rules it
    // out.
    EXPECT_EQ(0u, t.logCount("received invalid socket")) << t.server.logText();

    RunResult stop = tarquel({"-d", address(), "-P", "admin pw", "-K", "-keyDB", db});
    EXPECT_EQ(0, stop.exit.status) << stop.err;
    EXPECT_EQ(0, t.server.waitExit().status);
}

TEST_F(TarquelTls, HandshakeTriesTheLabelsInTurnAgainstOpensslServer) {
    // Label a holds a certificate from an authority the server does not trust, label b one it
    // accepts.
    std::string db = t.clientDb("tool", {{"a", "mallory"}, {"b", "alice"}});
    ASSERT_NE("", db) << t.material.error();
    OpensslServer server;
    ASSERT_TRUE(server.start(t.material, "server", t.material.caFile(), t.material.dir() + "/s_server.out"));
    const std::string out = t.material.dir() + "/tarquel.out", err = t.material.dir() + "/tarquel.err";
    // Started in the background, because s_server shows what it receives but gives no orvexd
    // answer, so the tool would not finish by itself.
    pid_t pid =
        startProgram(TARQUEL_PATH, {"-d", std::to_string(server.port()) + "@127.0.0.1", "-P", "pw", "-u", "-keyDB", db},
                     {}, out, err);
    ASSERT_GT(pid, 0);
    // The zeroed buffer and the size less one keep the name terminated even if it is cut short.
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    // The refused label first, then the trusted one carries the connect request.
    EXPECT_TRUE(server.peer().waitOutput(host)) << server.peer().output();
    const std::string seen = server.peer().output();
    EXPECT_TRUE(contains(seen, "CN = mallory")) << seen;
    EXPECT_TRUE(contains(seen, "CN = alice")) << seen;
    // Both names must have been found above for this comparison of positions to mean anything.
    EXPECT_LT(seen.find("CN = mallory"), seen.find("CN = alice"));
    // The tool is still waiting for its answer, so it is killed and then collected.
    kill(pid, SIGKILL);
    waitProgram(pid);
}

TEST_F(TarquelTls, SettingsItCannotUseEndTheConnectBeforeAnyConnection) {
    startServer();
    // No key database of this name is ever made.
    RunResult run = tarquel({"-d", address(), "-P", "admin pw", "-u", "-keyDB", t.material.dir() + "/none.p12"});
    EXPECT_EQ(2, run.exit.status);
    EXPECT_TRUE(contains(run.err, "-F- TARQUEL: Connect operation failed : QMXit SslValidateConfig:KDBexist failed: "
                                  "The secure connection attempt failed.\n\nThe keyring file could not be found."))
        << run.err;
    // The server is up and could have accepted, so the absence counts; the wait of one second
    // gives a late log line time to appear.
    EXPECT_FALSE(t.server.waitForLog("Successfully accepted", 1)) << "a connection was made";
}

TEST_F(TarquelTls, AServerNameThatDoesNotMatchEndsTheAttempt) {
    startServer();
    std::string db = t.clientDb("tool", {{"admin", "alice"}});
    ASSERT_NE("", db) << t.material.error();
    // Same key database and password as in the run that succeeds; only the host name differs.
    RunResult run = tarquel({"-d", address("localhost"), "-P", "admin pw", "-u", "-keyDB", db});
    EXPECT_EQ(2, run.exit.status);
    EXPECT_TRUE(contains(run.err, "-S- TARQUEL: The secure connection attempt failed.\n\nServer certificate CN "
                                  "discrepancy.\n"))
        << run.err;
    EXPECT_TRUE(contains(run.err, "FATAL EXCEPTION: The secure connection attempt failed.\n\nServer certificate CN "
                                  "discrepancy."))
        << run.err;
}

TEST_F(TarquelTls, EveryAttemptFailingEndsWithTheFatalLine) {
    startServer();
    // Twelve labels the server refuses: eleven attempts, each with the next.
    std::vector<std::pair<std::string, std::string>> keys;
    // The labels run from refused10 to refused21, two digits each, so their order by name is also
    // their order by number. With twelve of them for eleven attempts, the attempts end before the
    // labels do.
    for (int i = 0; i < 12; ++i) keys.push_back({"refused" + std::to_string(10 + i), "mallory"});
    std::string db = t.clientDb("tool", keys);
    ASSERT_NE("", db) << t.material.error();
    RunResult run = tarquel({"-d", address(), "-P", "admin pw", "-u", "-keyDB", db});
    EXPECT_EQ(2, run.exit.status);
    EXPECT_TRUE(contains(run.err, "-F- TARQUEL: Unknown operation failed : FATAL EXCEPTION: Database Connection "
                                  "Error: Failed to establish connection"))
        << run.err;
    EXPECT_TRUE(t.waitForCount("received invalid socket", 11));
    // The wait above returns at eleven or more; this check makes it exactly eleven. The tool has
    // ended by then, so no further attempt can follow.
    EXPECT_EQ(11u, t.logCount("received invalid socket")) << t.server.logText();
}
