// The real tarquel against a real orvexd: every operation that runs today
// with its exact report lines and exit status, the fixed order, the shutdown
// sent last and without a disconnect, wrong and missing passwords, the
// output file, a server that is not there, and passwords kept out of the
// output, the debug log and the process list.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "general/net/ipc.h"
#include "integration/file_requests.h"
#include "support/server_fixture.h"

namespace {

using orvextest::Arg;
using orvextest::OrvexdServer;
using orvextest::PacketPtr;
using orvextest::ProcessEnv;
using orvextest::RawSession;

// Runs the real tool as a child process against a server that each test's fixture starts for
// itself, then judges the run from both sides. The tool's side is its exit status and the exact
// text on its error stream, where the report lines go unless -o names a file. The server's side is
// its stored settings, its log and the raw sessions the test holds open. A test calls start()
// first, because address() needs the port of the running server; only the test of a missing server
// does without it. Options are mostly given out of order, so that the expected lines prove the
// tool's own order.
orvextest::RunResult tarquel(const std::vector<std::string>& args, const ProcessEnv& env = {}) {
    return orvextest::runProgram(TARQUEL_PATH, args, env, 120);
}

// A newline at the end adds no empty entry, so "a\nb\n" gives two lines and empty text gives none,
// while a blank line in the middle counts. The size checks in the tests rely on this.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class Tarquel : public ::testing::Test {
protected:
    // An empty password writes no record, and the tool then gets in without -P. The entries of
    // more go into the server's settings before it starts. The function returns void because the
    // ASSERT macros need that.
    void start(const std::string& password = "", const std::map<std::string, std::string>& more = {}) {
        if (!password.empty()) {
            ASSERT_EQ(orvextest::writePasswordRecord(server.dataDir(), password), nullptr);
        }
        OrvexdServer::Options options;
        // disconnects() counts packet traces in the log, so it depends on this level.
        options.logLevel = 3;  // packet traces, to see what the tool sent
        for (const auto& s : more) options.settings[s.first] = s.second;
        ASSERT_TRUE(server.start(options)) << server.error() << server.stderrText();
    }

    std::string address() const { return std::to_string(server.port()) + "@127.0.0.1"; }

    // Opens a further client beside the tool. The checks are EXPECT because ASSERT cannot be used
    // in a function that returns a value. Each session sits behind its own pointer, so a reference
    // handed out earlier stays valid when a later call makes the vector grow.
    RawSession& session(const std::string& user, const std::string& host) {
        sessions.emplace_back(new RawSession());
        RawSession& s = *sessions.back();
        EXPECT_EQ(s.open(server.port()), nullptr);
        EXPECT_TRUE(s.connect(user, host));
        return s;
    }

    std::map<std::string, std::string> stored() const { return orvextest::readSettings(server.dataDir()); }

    // Counts over the whole server log, not for one run, so the tests that expect exactly 1 run
    // the tool once and check while their own sessions are still open.
    size_t disconnects() const {
        const std::string log = server.logText();
        size_t n = 0;
        for (size_t at = log.find("Packet=Admin,Disconnect;"); at != std::string::npos;
             at = log.find("Packet=Admin,Disconnect;", at + 1))
            ++n;
        return n;
    }

    // Declared before the sessions and so destroyed after them: the raw sessions go while the
    // server object still exists.
    OrvexdServer server;
    std::vector<std::unique_ptr<RawSession>> sessions;
};

// -l stands before -u on the command line, yet both user lines must come before the lock line.
TEST_F(Tarquel, UsersComeBeforeLocksWhateverTheOptionOrder) {
    start();
    RawSession& holder = session("holder", "deskA");
    ASSERT_EQ(filetest::render(holder.request('F', 'L', {Arg::S("/proj/a"), Arg::I(0)}).get()), "S");
    const orvextest::RunResult run = tarquel({"-l", "-u", "-d", address()});
    EXPECT_EQ(run.exit.status, 0) << run.err;
    const std::vector<std::string> lines = splitLines(run.err);
    // Two users, the holder and the tool itself, and one lock.
    ASSERT_EQ(lines.size(), 3u) << run.err;
    const std::string holderLine = "-I- TARQUEL: " + std::to_string(holder.connId) + ":holder@deskA";
    // The order of the two user lines is left open; one of them must be the holder's, and the line
    // with the star may be either.
    EXPECT_TRUE(lines[0] == holderLine || lines[1] == holderLine) << run.err;
    // The tool's own session is administrator.
    EXPECT_NE((lines[0] + lines[1]).find('*'), std::string::npos) << run.err;
    // The connection number ties the lock to the holder's session and not to the tool's.
    EXPECT_EQ(lines[2], "-I- TARQUEL: " + std::to_string(holder.connId) + ":/proj/a:2:1:acquired");
    EXPECT_EQ(disconnects(), 1u);
}

// The seventeen operations are given in exactly the reverse of the order they run in: -wvkProtocol
// comes first here and is reported last, -dcnBrokerUri comes last and is reported first.
TEST_F(Tarquel, SettingsOperationsReportInTheirFixedOrderAndAreStored) {
    start();
    const orvextest::RunResult run = tarquel({"-wvkProtocol",
                                              "HTTPS",
                                              "-wvkPort",
                                              "8443",
                                              "-wvkHost",
                                              "WVK.Example",
                                              "-sssAuthenticationMode",
                                              "UserKeys",
                                              "-useOSUserAuthentication",
                                              "-doNotUseCardAuthentication",
                                              "-useCardAuthentication",
                                              "-tomcatTimeout",
                                              " 30",
                                              "-urlPrefix",
                                              "HTTP://Web.EXAMPLE:8080/Path",
                                              "-nrdGroupFilterLimit",
                                              "8",
                                              "-nrdUserFilterLimit",
                                              "7",
                                              "-ernInfo",
                                              "-ernDisable",
                                              "-dcnInfo",
                                              "-dcnEnable",
                                              "-dcnChannelName",
                                              "changes",
                                              "-dcnBrokerUri",
                                              "tcp://broker:61616",
                                              "-d",
                                              address()});
    EXPECT_EQ(run.exit.status, 0);
    // The information operations show the state in force, not the one just stored. After
    // -dcnEnable, notifications are still disabled and a restart is pending; after -ernDisable no
    // restart is pending, since they were disabled already.
    EXPECT_EQ(run.err,
              "-I- TARQUEL: The Broker URI for Data Change Notifications has been changed. This will require a "
              "server restart to take effect.\n"
              "-I- TARQUEL: The Channel Name for Data Change Notifications has been changed. This will require a "
              "server restart to take effect.\n"
              "-I- TARQUEL: Data Change Notifications have been enabled. This will require a server restart to "
              "take effect.\n"
              "-I- TARQUEL: Data Change Notifications are currently disabled.\nThere is a server restart pending.\n"
              "-I- TARQUEL: External Relationship Notifications have been disabled. This will require a server "
              "restart to take effect.\n"
              "-I- TARQUEL: External Relationship Notifications are currently disabled.\n"
              "-I- TARQUEL: The filter limit for HVK user searches has been changed.\n"
              "-I- TARQUEL: The filter limit for HVK group searches has been changed.\n"
              "-I- TARQUEL: The URL prefix has been changed.\n"
              "-I- TARQUEL: The Tomcat timeout has been changed.\n"
              "-I- TARQUEL: Card Authentication has been enabled.\n"
              "-I- TARQUEL: Card Authentication has been disabled.\n"
              "-I- TARQUEL: OS User Authentication has been enabled.\n"
              "-I- TARQUEL: Server side security authentication mode is set.\n"
              "-I- TARQUEL: WVK host has been set\n"
              "-I- TARQUEL: WVK port has been set\n"
              "-I- TARQUEL: WVK protocol has been set\n");
    // Some values are stored in another form than given. The scheme and host of the URL prefix
    // become lower case while its path keeps its capital, host and protocol become lower case too,
    // and the blank before 30 stays. Card authentication ends as false because the disabling
    // operation runs after the enabling one, whatever their order on the command line.
    const std::map<std::string, std::string> expected = {
        {"dcnBrokerUri", "tcp://broker:61616"},
        {"dcnChannelName", "changes"},
        {"dcnEnabled", "True"},
        {"ernEnabled", "False"},
        {"nrdUserFilterLimit", "7"},
        {"nrdGroupFilterLimit", "8"},
        {"urlPrefix", "http://web.example:8080/Path"},
        {"tomcatTimeout", " 30"},
        {"useCardAuthentication", "false"},
        {"useOSUserAuthentication", "true"},
        {"serverSecurityAuthentication", "UserKeys"},
        {"wvkHost", "wvk.example"},
        {"wvkPort", "8443"},
        {"wvkProtocol", "https"},
    };
    const std::map<std::string, std::string> settings = stored();
    // Only the expected names are looked up, so further settings in the store do not fail the
    // test.
    for (const auto& e : expected) {
        auto found = settings.find(e.first);
        // Must be ASSERT, since the next line reads through the iterator.
        ASSERT_NE(found, settings.end()) << e.first;
        EXPECT_EQ(found->second, e.second) << e.first;
    }
}

// Each contradictory pair costs one error line at its place in the order, and the run goes on: the
// -dcnInfo report stands between the two errors. The status is still 2 at the end.
TEST_F(Tarquel, AnEnableDisablePairIsNotSentAndEndsWithStatus2) {
    start();
    const orvextest::RunResult run =
        tarquel({"-dcnEnable", "-dcnDisable", "-ernEnable", "-ernDisable", "-dcnInfo", "-d", address()});
    EXPECT_EQ(run.exit.status, 2);
    EXPECT_EQ(run.err, "-E- TARQUEL: Error in command line parameters.\n"
                       "-I- TARQUEL: Data Change Notifications are currently disabled.\n"
                       "-E- TARQUEL: Error in command line parameters.\n");
    const std::map<std::string, std::string> settings = stored();
    // Neither half of a pair may reach the store, not even the one named last.
    EXPECT_EQ(settings.count("dcnEnabled"), 0u);
    EXPECT_EQ(settings.count("ernEnabled"), 0u);
    EXPECT_EQ(disconnects(), 1u);
}

// The cases cover a password from the command line, from the environment and from neither. In the
// last one the environment holds the right password but -P a wrong one, and the run is refused, so
// -P wins. The password may stand before or after the operation.
TEST_F(Tarquel, TheAdministratorPasswordDecidesBeforeAnyOperation) {
    start("Right-Pass-77");
    const struct {
        std::vector<std::string> args;
        ProcessEnv env;
        int status;
        bool served;
    } cases[] = {
        {{"-P", "wrong", "-u"}, {}, 2, false},
        {{"-u"}, {}, 2, false},
        {{"-u", "-P", "Right-Pass-77"}, {}, 0, true},
        {{"-u"}, {{{"ORVEXPASSWORD", "Right-Pass-77"}}, {}}, 0, true},
        {{"-u", "-P", "wrong"}, {{{"ORVEXPASSWORD", "Right-Pass-77"}}, {}}, 2, false},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back("-d");
        args.push_back(address());
        const orvextest::RunResult run = tarquel(args, c.env);
        EXPECT_EQ(run.exit.status, c.status) << run.err;
        if (c.served) {
            // 13 is the length of the prefix "-I- TARQUEL: ".
            EXPECT_EQ(run.err.compare(0, 13, "-I- TARQUEL: "), 0) << run.err;
            EXPECT_NE(run.err.find('*'), std::string::npos) << run.err;
        } else {
            // The comparison takes in the whole text, so a refused run cannot have listed a user
            // as well.
            EXPECT_EQ(run.err, "-F- TARQUEL: Authorize operation failed : Invalid password\n");
        }
        EXPECT_EQ(run.err.find("Right-Pass-77"), std::string::npos);
    }
    // Looked at once after the loop, which covers the log of all five runs.
    EXPECT_EQ(server.logText().find("Right-Pass-77"), std::string::npos);
}

// The first run needs no -P because start() wrote no password record. The second shows that the
// new password holds at once, without a server restart.
TEST_F(Tarquel, ANewPasswordIsRequiredFromThenOn) {
    start();
    orvextest::RunResult run = tarquel({"-p", "Fresh-Pass-12", "-u", "-d", address()});
    EXPECT_EQ(run.exit.status, 0) << run.err;
    // The users are listed before the password changes.
    EXPECT_EQ(splitLines(run.err).size(), 1u) << run.err;
    run = tarquel({"-l", "-d", address()});
    EXPECT_EQ(run.err, "-F- TARQUEL: Authorize operation failed : Invalid password\n");
    run = tarquel({"-l", "-P", "Fresh-Pass-12", "-d", address()});
    EXPECT_EQ(run.exit.status, 0) << run.err;
    // No locks are held, so a successful -l prints nothing.
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(server.logText().find("Fresh-Pass-12"), std::string::npos);
}

TEST_F(Tarquel, TheOutputFileTakesEveryLineAndAFailureStillDisconnects) {
    start("File-Pass-31");
    const std::string out = server.root() + "/tarquel.out";
    // Exactly two lines are expected afterwards, so the tool must replace this content and not
    // append to it.
    orvextest::writeFile(out, "old content\n");
    // -D fails because no such server is registered here. It is given before -u but runs after it,
    // which leaves the user line in the file ahead of the fatal one.
    const orvextest::RunResult run = tarquel({"-o", out, "-P", "File-Pass-31", "-D", "-u", "-d", address()});
    EXPECT_EQ(run.exit.status, 2);
    // The fatal line goes to the file as well, and nothing is left for the error stream.
    EXPECT_EQ(run.err, "");
    const std::vector<std::string> lines = splitLines(orvextest::readFile(out));
    ASSERT_EQ(lines.size(), 2u) << orvextest::readFile(out);
    EXPECT_EQ(lines[0].compare(0, 13, "-I- TARQUEL: "), 0);
    EXPECT_EQ(lines[1], "-F- TARQUEL: display registered ZBL server operation failed : No such option");
    EXPECT_EQ(orvextest::readFile(out).find("File-Pass-31"), std::string::npos);
    EXPECT_EQ(disconnects(), 1u);
}

TEST_F(Tarquel, TheRegisteredZblServerIsShown) {
    // The location is among the settings the server starts with; the tool only reads it back.
    start("", {{"zblServerLocation", "zbl.example:7001"}});
    const orvextest::RunResult run = tarquel({"-zblServer", "-d", address()});
    EXPECT_EQ(run.exit.status, 0);
    EXPECT_EQ(run.err, "-I- TARQUEL: zbl.example:7001\n");
}

// The waiter queues for a lock the holder has. The tool then takes that lock from the holder and
// ends the waiter's session, and the two effects can be told apart on the raw sessions.
TEST_F(Tarquel, UnlockAndKillProcessReachTheirSessions) {
    start();
    RawSession& holder = session("holder", "deskA");
    RawSession& waiter = session("waiter", "deskB");
    ASSERT_EQ(filetest::render(holder.request('F', 'L', {Arg::S("/proj/b"), Arg::I(1)}).get()), "S");
    // Sent without waiting for the answer, which cannot come while the holder has the lock; a
    // request() here would block.
    ASSERT_EQ(waiter.send('F', 'L', {Arg::S("/proj/b"), Arg::I(1)}), nullptr);
    // The waiter's request must be queued before the tool runs, or the unlock could come first and
    // the grant would prove nothing.
    ASSERT_TRUE(orvextest::waitForLockCount(holder, 2));
    const std::string h = std::to_string(holder.connId);
    // Unlock runs before the kill, each with its own process id.
    const orvextest::RunResult run =
        tarquel({"-k", std::to_string(waiter.connId), "-U", h + ":/proj/b", "-d", address()});
    EXPECT_EQ(run.exit.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // The grant arriving before the close shows the order: had the kill run first, the waiter
    // would have gone without it.
    PacketPtr granted = waiter.reply();
    ASSERT_TRUE(granted) << waiter.raw.error();
    EXPECT_EQ(filetest::render(granted.get()), "S");
    EXPECT_TRUE(waiter.raw.waitClosed(10));
    // The unlock took only the lock; the holder's session still answers.
    EXPECT_EQ(filetest::render(holder.request('M', 'L', {}).get()), "S");
}

// -dcnInfo runs before -dcnInit and is reported. -ernInfo would come after it and leaves no line,
// because a fatal line ends the operations that follow.
TEST_F(Tarquel, InitialisingDisabledNotificationsFails) {
    start();
    const orvextest::RunResult run = tarquel({"-dcnInit", "-ernInfo", "-dcnInfo", "-d", address()});
    EXPECT_EQ(run.exit.status, 2);
    EXPECT_EQ(run.err, "-I- TARQUEL: Data Change Notifications are currently disabled.\n"
                       "-F- TARQUEL: initialise DCN operation failed : You cannot initialise Data Change Notifications "
                       "if they are disabled.\n");
}

TEST_F(Tarquel, TheServerLogLevelIsSet) {
    start();
    const orvextest::RunResult run = tarquel({"-serverLogging", "6", "-d", address()});
    EXPECT_EQ(run.exit.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // The tool prints nothing for this operation, so the server's log is the only evidence, and it
    // is waited for.
    EXPECT_TRUE(server.waitForLog("Logging at level 6", 10));
}

// -K is given first, yet the user list and the setting must both be done before the server goes.
// The shutdown itself adds no report line, hence two lines.
TEST_F(Tarquel, ShutdownIsSentLastAndWithoutADisconnect) {
    start("Stop-Pass-5");
    const orvextest::RunResult run =
        tarquel({"-K", "-useCardAuthentication", "-u", "-P", "Stop-Pass-5", "-d", address()});
    EXPECT_EQ(run.exit.status, 0) << run.err;
    const std::vector<std::string> lines = splitLines(run.err);
    ASSERT_EQ(lines.size(), 2u) << run.err;
    EXPECT_NE(lines[0].find('*'), std::string::npos);
    EXPECT_EQ(lines[1], "-I- TARQUEL: Card Authentication has been enabled.");
    // Waiting for the exit comes before the log and the settings are read, so that both are final.
    const orvextest::ExitInfo end = server.waitExit(30);
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.status, 0);
    EXPECT_EQ(disconnects(), 0u);
    EXPECT_EQ(stored()["useCardAuthentication"], "true");
}

TEST_F(Tarquel, AServerThatIsNotThereFailsTheConnect) {
    // The fixture's server is never started here, and the port is a free one with nothing expected
    // to listen on it.
    const orvextest::RunResult run =
        tarquel({"-u", "-d", std::to_string(orvextest::freeLoopbackPort()) + "@127.0.0.1"});
    EXPECT_EQ(run.exit.status, 2);
    EXPECT_EQ(run.err, "-F- TARQUEL: Connect operation failed : Server not found\n");
}

}  // namespace
