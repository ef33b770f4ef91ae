// Start-up and shutdown of a real orvexd: each start-up failure with its text
// and exit status, the data-format gate, the descriptor limit, settings from
// the environment, the legacy password reset, shutdown by request with
// status 0, and secrets that never reach the command line or the debug log.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include "database/client/client_requests.h"
#include "support/server_fixture.h"

namespace {

using namespace orvextest;
using OrvexdProtocol::dbp_packet;

// An empty part is found in any text, so a case with an empty expected text would pass whatever
// the server wrote.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The standard arguments of a server on the fixture's directories.
std::vector<std::string> argsFor(const OrvexdServer& dirs, uint16_t port, std::vector<std::string> more = {}) {
    // Each option and its value are separate arguments. What a test adds in more comes after the
    // standard ones, and port 0 is passed on as the text "0", which the "port zero" case needs.
    std::vector<std::string> args = {"-H", dirs.homeDir(), "-s", dirs.dataDir(), "-p", std::to_string(port)};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// Both keys have the form the server demands: 64 hexadecimal digits read in pairs as 32 bytes,
// none of them zero. They must differ from each other, since PeersWithOtherKeysFailTheChallenge
// puts the second in the place of the first.
const char kKey1[] = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
const char kKey2[] = "FEDCBA9876543210FEDCBA9876543210FEDCBA9876543210FEDCBA9876543210";

TEST(Startup, FailuresBeforeServingEndWithTheirStatusAndText) {
    // One set of directories and one port serve all the cases, because each run is expected to end
    // before it serves.
    OrvexdServer dirs;
    const uint16_t port = freeLoopbackPort();
    const struct {
        const char* name;
        std::vector<std::string> args;
        // The first list holds variables to set, the second the names to remove. "no home" removes
        // HOME and "no data directory" removes SERVERDATA, so that a value in the tester's own
        // environment can't stand in for the argument left out.
        ProcessEnv env;
        int status;
        // Looked for anywhere in the error output, so a case may give a whole line or just a
        // telling part, such as "does not exist".
        std::string text;
    } cases[] = {
        {"no home",
         {"-s", dirs.dataDir(), "-p", std::to_string(port)},
         {{}, {"HOME"}},
         2,
         "-F- ORVEX_DB_SERVER: 'HOME' is not set\n"},
        {"no port",
         {"-H", dirs.homeDir(), "-s", dirs.dataDir()},
         {},
         2,
         "-F- ORVEX_DB_SERVER: server port number not specified\n"},
        {"port zero", argsFor(dirs, 0), {}, 2, "-F- ORVEX_DB_SERVER: server port number not specified\n"},
        {"no data directory",
         {"-H", dirs.homeDir(), "-p", std::to_string(port)},
         {{}, {"SERVERDATA"}},
         2,
         "-F- ORVEX_DB_SERVER: Server data directory 'SERVERDATA' not set\n"},
        {"missing data directory",
         {"-H", dirs.homeDir(), "-s", dirs.root() + "/none", "-p", std::to_string(port)},
         {},
         2,
         "does not exist"},
        // Secure mode without a key database: the configuration's failure reaches main.
        {"secure mode", argsFor(dirs, port, {"-secure", "on"}), {}, 9, "The keyring file could not be found."},
        {"secure mode quoted",
         argsFor(dirs, port, {"-secure", "\"ON\""}),
         {},
         9,
         "(QMXit key file=" + dirs.homeDir() + "/certdb/server_authentication.p12)"},
        {"secure mode from the environment",
         argsFor(dirs, port),
         {{{"ORVEXsecure", "on"}}, {}},
         9,
         "FATAL EXCEPTION: "},
        {"secure mode badly written",
         argsFor(dirs, port, {"-secure", "yes"}),
         {},
         9,
         "The command line option was incorrectly formed"},
        {"short handshake key",
         argsFor(dirs, port),
         {{{"ORVEXhandshakeKey1", "ABCD"}}, {}},
         2,
         "-F- ORVEX_DB_SERVER: The setting 'handshakeKey1' must be 64 hexadecimal digits naming 32 bytes none of "
         "which is zero\n"},
        {"handshake key with a zero byte",
         argsFor(dirs, port),
         {{{"handshakeKey2", std::string(kKey2).substr(0, 62) + "00"}}, {}},
         2,
         "'handshakeKey2' must be"},
    };
    for (const auto& c : cases) {
        RunResult run = runOrvexd(c.args, c.env);
        // A run killed by a signal has no exit status of its own, so a normal exit is checked
        // apart from the number.
        EXPECT_TRUE(run.exit.exited) << c.name;
        EXPECT_EQ(run.exit.status, c.status) << c.name << ": " << run.err;
        EXPECT_TRUE(contains(run.err, c.text)) << c.name << ": " << run.err;
        // Checked after every run, though just the "short handshake key" case sets this value: a
        // refused key must not be echoed next to its name.
        EXPECT_EQ(run.err.find("handshakeKey1\", \"ABCD"), std::string::npos);
    }
}

// Data of another format is refused with status 1 unless nothing is stored
// yet or a conversion is under way.
TEST(Startup, DataFormatGate) {
    // With data present, 5 and 10 are refused, while 6, 8, 9, 9.0 and 8+ are served. Format 5
    // appears twice: with hasData it ends with status 1, without it the same format serves.
    const struct {
        const char* format;
        bool hasData;
        bool serves;
    } cases[] = {
        {"5", true, false}, {"10", true, false}, {"5", false, true}, {"8+", true, true},
        {"8", true, true},  {"9", true, true},   {"6", true, true},  {"9.0", true, true},
    };
    for (const auto& c : cases) {
        // Fresh directories for each case, so the hierarchy folder and settings of one case can't
        // decide the next.
        OrvexdServer dirs;
        ASSERT_EQ(writeSettings(dirs.dataDir(), {{"dataFormatVersion", c.format}}), nullptr);
        if (c.hasData) {
            // An empty hierarchy folder is enough to make the server treat the directory as
            // holding data.
            ASSERT_EQ(mkdir((dirs.dataDir() + "/hierarchy").c_str(), 0700), 0);
        }
        const uint16_t port = freeLoopbackPort();
        if (!c.serves) {
            // A refused server ends by itself, so it is run to its end and its status read. The
            // served cases below leave a running process, which the fixture starts and watches.
            RunResult run = runOrvexd(argsFor(dirs, port));
            EXPECT_EQ(run.exit.status, 1) << c.format;
            EXPECT_TRUE(contains(
                run.err, "-E- ORVEX_DB_SERVER: Error failed to initialize database: Incompatible database format\n"))
                << c.format << ": " << run.err;
            continue;
        }
        OrvexdServer::Options options;
        options.settings = {{"dataFormatVersion", c.format}};
        EXPECT_TRUE(dirs.start(options)) << c.format << ": " << dirs.error();
        EXPECT_TRUE(dirs.waitForLog("starting server on")) << c.format;
    }
}

TEST(Startup, SecondServerOnTheSameDataIsRefused) {
    OrvexdServer first;
    ASSERT_TRUE(first.start()) << first.error();
    // The second server gets a port of its own, so the data directory is the one thing the two can
    // clash over and status 3 can't come from the port.
    RunResult second = runOrvexd(argsFor(first, freeLoopbackPort()));
    EXPECT_EQ(second.exit.status, 3);
    EXPECT_TRUE(contains(second.err, "-E- ORVEX_DB_SERVER: Error getting exclusive lock on data: ")) << second.err;
    // The refusal must not disturb the server that holds the data.
    EXPECT_TRUE(first.running());
}

// A kill -9 during a state-file write leaves its temporary: the next server
// removes the temporaries of its own state files once it holds the claim,
// and nothing else; a server refused the claim removes nothing.
TEST(Startup, TemporariesOfTheStateFilesAreRemovedOnceClaimed) {
    OrvexdServer server;
    const std::vector<std::string> stale = {"/server_settings.dtc.tmp", "/servdata.dtc.tmp", "/dbdata.dtc.tmp"};
    // Near misses of the stale names: another base name, the right name in a subfolder, and a
    // further suffix after .tmp. A clean-up that matched loosely or went into folders would take
    // one of them.
    const std::vector<std::string> others = {"/other.dtc.tmp", "/sub/dbdata.dtc.tmp", "/dbdata.dtc.tmp.old"};
    mkdir((server.dataDir() + "/sub").c_str(), 0700);
    for (const auto& name : stale) writeFile(server.dataDir() + name, "torn");
    for (const auto& name : others) writeFile(server.dataDir() + name, "kept");
    ASSERT_TRUE(server.start()) << server.error();
    struct stat st;
    // lstat looks at the name itself, so even a dangling link left under it would count as not
    // removed.
    for (const auto& name : stale) EXPECT_NE(lstat((server.dataDir() + name).c_str(), &st), 0) << name;
    for (const auto& name : others) EXPECT_EQ(readFile(server.dataDir() + name), "kept") << name;

    // The running server holds the claim now, so this stands for a write it has in progress. The
    // second server must be refused with status 3 before it touches the file.
    writeFile(server.dataDir() + stale[0], "being written");
    RunResult second = runOrvexd(argsFor(server, freeLoopbackPort()));
    EXPECT_EQ(second.exit.status, 3) << second.err;
    EXPECT_EQ(readFile(server.dataDir() + stale[0]), "being written");
}

// A port another program listens on: status 2, and the claim on the data
// directory is given back.
TEST(Startup, PortInUseEndsWithTwoAndReleasesTheClaim) {
    OrvexdServer dirs;
    int blocker = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    // Port 0 lets the system pick a free port. getsockname below reads back which one it was, and
    // that number is given to the server.
    address.sin_port = 0;
    ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(blocker, 1), 0);
    socklen_t length = sizeof address;
    getsockname(blocker, reinterpret_cast<sockaddr*>(&address), &length);
    const uint16_t port = ntohs(address.sin_port);
    // The socket failure is looked for in the log, not in the error output, so the run gets a log
    // file of its own.
    const std::string log = dirs.root() + "/blocked.log";
    RunResult run = runOrvexd(argsFor(dirs, port, {"-logfile", log, "-loglevel", "1"}));
    // The blocker may be closed only after the run has ended, or the server could get the port.
    close(blocker);
    EXPECT_EQ(run.exit.status, 2) << run.err;
    EXPECT_TRUE(contains(readFile(log), "could not create socket: ")) << readFile(log);
    struct stat st;
    EXPECT_NE(stat((dirs.dataDir() + "/servdata.dtc").c_str(), &st), 0) << "claim file removed";
}

TEST(Startup, ShutdownByRequestEndsWithZero) {
    OrvexdServer server;
    ASSERT_TRUE(server.start()) << server.error();
    struct stat st;
    // The claim file has to be seen while the server runs, or its absence at the end would prove
    // nothing.
    ASSERT_EQ(stat((server.dataDir() + "/servdata.dtc").c_str(), &st), 0) << "claim file written";
    TestClient admin(server.port(), "admin", "console");
    ASSERT_EQ(admin.connect(), nullptr);
    // This second session stays connected through the shutdown. Its name and host give the
    // "other@desk" that the log must show at the end.
    TestClient other(server.port(), "other", "desk");
    ASSERT_EQ(other.connect(), nullptr);
    dbp_packet* kill = makePacket('M', 'K', {});
    // The exchange takes the address of the pointer and leaves the reply in it, so kill is handed
    // to a PacketPtr only afterwards.
    ASSERT_EQ(admin.exchange(&kill), nullptr);
    PacketPtr reply(kill);
    EXPECT_EQ(reply->packetType, 'S');
    ExitInfo end = server.waitExit();
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.status, 0) << server.stderrText();
    EXPECT_NE(stat((server.dataDir() + "/servdata.dtc").c_str(), &st), 0) << "claim file removed";
    EXPECT_TRUE(contains(server.logText(), "Process exiting other@desk"));
}

// The soft limit is raised to the hard one, at most to the 65536 entries of
// the poll set; half of it is the connection limit.
TEST(Startup, DescriptorLimitSetsTheConnectionLimit) {
    struct rlimit own {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
    // An unlimited hard limit is a very large number and is cut to 65536 as well, which gives
    // 32768 connections.
    const unsigned long inherited = own.rlim_max > 65536 ? 65536 : own.rlim_max;
    const struct {
        unsigned long hard;  // 0: the test's own limits
        std::string files;
        std::string connections;
    } cases[] = {
        {4096, "File descriptors limit set to 4096.", "Connections limited to 2048."},
        {0, "File descriptors limit set to " + std::to_string(inherited) + ".",
         "Connections limited to " + std::to_string(inherited / 2) + "."},
    };
    for (const auto& c : cases) {
        OrvexdServer server;
        OrvexdServer::Options options;
        // With 4096 the log must name 4096 descriptors and 2048 connections. With 0 the server
        // runs under the limits of the test process, so the expected texts are built from those.
        options.openFilesLimit = c.hard;
        ASSERT_TRUE(server.start(options)) << server.error();
        EXPECT_TRUE(server.waitForLog(c.files)) << server.logText();
        EXPECT_TRUE(server.waitForLog(c.connections));
    }
}

// Settings not on the command line come from the prefixed environment name,
// then the plain one; a relative home is made absolute.
TEST(Startup, SettingsFromTheEnvironment) {
    OrvexdServer dirs;
    const uint16_t port = freeLoopbackPort();
    const std::string log = dirs.root() + "/env.log";
    OrvexdServer::Options options;
    // The fixture's log file and level are switched off here, so that both can come from the
    // environment: the file by its prefixed name, the level by its plain one.
    options.withLogFile = false;
    options.logLevel = 0;
    options.extraArgs = {"-H", "relative/home"};
    options.env.set = {{"ORVEXlogfile", log}, {"loglevel", "1"}, {"ORVEXPORTNUMBER", std::to_string(port)}};
    ASSERT_TRUE(dirs.start(options)) << dirs.error();
    // The server is expected to resolve the relative home against the directory the test runs in.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    std::string text;
    // The log is at a path of the test's own, so it is polled here, up to 300 times 10 ms or about
    // 3 seconds. If the line never comes, the checks below fail and print what was read.
    for (int i = 0; i < 300 && !contains(text, "starting server on"); ++i) {
        usleep(10000);
        text = readFile(log);
    }
    EXPECT_TRUE(contains(text, "ORVEXHOME=" + std::string(cwd) + "/relative/home")) << text;
    EXPECT_TRUE(contains(text, "Logging at level 1"));
    EXPECT_TRUE(contains(text, "ORVEXD v9.5.0.7.95191 ("));
}

TEST(Startup, LegacyPasswordIsResetFromTheCommandLine) {
    OrvexdServer dirs;
    ASSERT_EQ(writeLegacyPasswordRecord(dirs.dataDir()), nullptr);
    ASSERT_EQ(writeSettings(dirs.dataDir(), {{"dataFormatVersion", "9"}}), nullptr);
    const std::string log = dirs.root() + "/reset.log";
    // A successful reset ends the process with status 0 instead of serving, so the run is waited
    // for. Level 20 makes the check that the password stays out of the log a strict one.
    RunResult run = runOrvexd(
        argsFor(dirs, freeLoopbackPort(), {"-tarquelpsswd", "n3w-Secret", "-logfile", log, "-loglevel", "20"}));
    EXPECT_EQ(run.exit.status, 0) << run.err;
    EXPECT_TRUE(contains(readFile(log), "Legacy-encrypted tarquel password detected"));
    EXPECT_TRUE(contains(readFile(log), "Legacy-encrypted tarquel password reset"));
    EXPECT_FALSE(contains(readFile(log), "n3w-Secret"));
    EXPECT_TRUE(passwordMatches(dirs.dataDir(), "n3w-Secret"));
    // Differs from the new password in one capital letter, which shows that case counts.
    EXPECT_FALSE(passwordMatches(dirs.dataDir(), "n3w-secret"));
}

TEST(Startup, FailedLegacyResetEndsWithTwo) {
    OrvexdServer dirs;
    ASSERT_EQ(writeLegacyPasswordRecord(dirs.dataDir()), nullptr);
    // The record is replaced through a temporary file; a folder in its place
    // makes the write fail.
    ASSERT_EQ(mkdir((dirs.dataDir() + "/dbdata.dtc.tmp").c_str(), 0700), 0);
    RunResult run = runOrvexd(argsFor(dirs, freeLoopbackPort(), {"-tarquelpsswd", "n3w-Secret"}));
    EXPECT_EQ(run.exit.status, 2) << run.err;
    // No log file is named in this run, so the message is looked for in error_log.txt in the data
    // directory.
    EXPECT_TRUE(
        contains(readFile(dirs.dataDir() + "/error_log.txt"), "Failed to reset legacy-encrypted tarquel password"));
    EXPECT_FALSE(contains(run.err, "n3w-Secret"));
}

// Without a legacy record the reset is ignored and the server serves; the
// password is gone from its command line.
TEST(Startup, PasswordNeverStaysOnTheCommandLine) {
    OrvexdServer server;
    OrvexdServer::Options options;
    options.extraArgs = {"-tarquelpsswd", "n3w-Secret"};
    ASSERT_TRUE(server.start(options)) << server.error();
    // The arguments in this file are separated by zero bytes, so it has to be searched as a
    // std::string and not as C text, which would end after the program name.
    const std::string cmdline = readFile("/proc/" + std::to_string(server.pid()) + "/cmdline");
    // Finding the option's name proves that the command line was really read and that just the
    // value is gone.
    EXPECT_TRUE(contains(cmdline, "-tarquelpsswd"));
    EXPECT_FALSE(contains(cmdline, "n3w-Secret"));
    EXPECT_FALSE(passwordMatches(server.dataDir(), "n3w-Secret")) << "no record was written";
}

// Keys and passwords reach neither the log (at the most detailed level) nor
// the error output; the configured keys are the ones in use.
class StartupSecrets : public ::testing::Test {
protected:
    // Set in the test process itself, so the client code running here and the server started from
    // here see the same keys. This must come before either is used.
    void SetUp() override {
        setenv("handshakeKey1", kKey1, 1);
        setenv("handshakeKey2", kKey2, 1);
        setenv("loginKey", "Login-Key-Of-This-Site", 1);
    }
    // Other tests may run in the same process, and servers they start would otherwise inherit
    // these values.
    void TearDown() override {
        unsetenv("handshakeKey1");
        unsetenv("handshakeKey2");
        unsetenv("loginKey");
    }
};

TEST_F(StartupSecrets, NeverLogged) {
    OrvexdServer server;
    // The record has to exist before the start, for dba_auth below to have something to match. As
    // it is not a legacy one, the reset option leaves it alone and the old password still holds.
    ASSERT_EQ(writePasswordRecord(server.dataDir(), "Adm1n-Pass"), nullptr);
    OrvexdServer::Options options;
    options.logLevel = 20;
    options.extraArgs = {"-tarquelpsswd", "Reset-Pass"};
    ASSERT_TRUE(server.start(options)) << server.error();
    TestClient client(server.port(), "ivy", "deskI");
    ASSERT_EQ(client.connect(), nullptr);
    EXPECT_EQ(OrvexdProtocol::db_serverLogin(client.conn(), "ivy", "Login-Pass-Of-Ivy"), nullptr);
    EXPECT_EQ(OrvexdProtocol::dba_auth(client.conn(), "Adm1n-Pass"), nullptr);
    dbp_packet* kill = makePacket('M', 'K', {});
    ASSERT_EQ(client.exchange(&kill), nullptr);
    PacketPtr reply(kill);
    // Waiting for the exit first means that the log and error output read next are complete,
    // including what is written during shutdown.
    EXPECT_EQ(server.waitExit().status, 0);
    const std::string everything = server.logText() + server.stderrText();
    // Shows that the authentication took place and was logged. Without it, the absence of the
    // secrets could just mean that nothing had happened.
    EXPECT_TRUE(contains(everything, "Admin Challenge/Response success"));
    for (const char* secret : {kKey1, kKey2, "Login-Key-Of-This-Site", "Login-Pass-Of-Ivy", "Adm1n-Pass", "Reset-Pass"})
        EXPECT_FALSE(contains(everything, secret)) << secret;
}

TEST_F(StartupSecrets, PeersWithOtherKeysFailTheChallenge) {
    OrvexdServer server;
    OrvexdServer::Options options;
    // Overrides the one key for the server process alone; handshakeKey2 stays equal on both sides,
    // so a single differing key must be enough to fail.
    options.env.set = {{"handshakeKey1", kKey2}};  // the client keeps kKey1
    ASSERT_TRUE(server.start(options)) << server.error();
    TestClient client(server.port());
    ASSERT_EQ(client.connect(), nullptr) << "the answer itself is acknowledged";
    char* value = nullptr;
    // The mismatch shows on the first request after connecting, not in connect itself. value is
    // passed because the call needs a place for its answer and is not read.
    EXPECT_NE(OrvexdProtocol::db_getServerOption(client.conn(), "dataFormatVersion", &value), nullptr);
    EXPECT_TRUE(server.waitForLog("Handshake failed"));
}

}  // namespace
