// tarquel's command line run as a real process: the checks before any
// connection with their texts and exit statuses, the parser's own exits,
// the output file, passwords blanked in the process list, and what the tool
// sends to a scripted peer that claims an old protocol.
#include <poll.h>
#include <signal.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "database/protocol/packet.h"
#include "integration/scripted_peer.h"
#include "support/server_fixture.h"

namespace {

using orvextest::Arg;
using orvextest::PacketPtr;
using orvextest::ProcessEnv;
using orvextest::ScriptedPeer;

// Runs the tool to its end and returns its exit status with what it wrote to standard error. The
// tests that must look at the tool while it is still alive, or talk to it, use startProgram and
// waitProgram instead.
orvextest::RunResult tarquel(const std::vector<std::string>& args, const ProcessEnv& env = {}) {
    return orvextest::runProgram(TARQUEL_PATH, args, env, 120);
}

// Compared whole with the tool's standard error, so the order of the options, the tabs and the
// space left before the newline by an option without a value all count.
const char kUsage[] = "-I- ORVEX: legal command line parameters:\n"
                      "\t-d -data [string]\n"
                      "\t-P -password [string]\n"
                      "\t-p -newpassword [string]\n"
                      "\t-u -userlist \n"
                      "\t-U -unlock [string]\n"
                      "\t-k -killprocess [string]\n"
                      "\t-K -killserver \n"
                      "\t-l -locklist \n"
                      "\t-o -outfile [string]\n"
                      "\t-D -zblserver \n"
                      "\t-serverlogging [string]\n"
                      "\t-dcninfo \n"
                      "\t-dcnenable \n"
                      "\t-dcndisable \n"
                      "\t-dcnbrokeruri [string]\n"
                      "\t-dcnchannelname [string]\n"
                      "\t-dcninit \n"
                      "\t-ernenable \n"
                      "\t-erndisable \n"
                      "\t-erninfo \n"
                      "\t-nrduserfilterlimit [string]\n"
                      "\t-nrdgroupfilterlimit [string]\n"
                      "\t-urlprefix [string]\n"
                      "\t-wvkhost [string]\n"
                      "\t-wvkport [string]\n"
                      "\t-wvkprotocol [string]\n"
                      "\t-tomcattimeout [string]\n"
                      "\t-usecardauthentication \n"
                      "\t-donotusecardauthentication \n"
                      "\t-useosuserauthentication \n"
                      "\t-donotuseosuserauthentication \n"
                      "\t-mcs [string]\n"
                      "\t-keydb [string]\n"
                      "\t-certname [string]\n"
                      "\t-sssauthenticationmode [string]\n";

TEST(TarquelCommandLine, ChecksStopTheToolBeforeItConnects) {
    // Nothing listens at the addresses below: a connect would fail differently.
    const std::string closed = std::to_string(orvextest::freeLoopbackPort());
    const struct {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{}, 2, "-F- TARQUEL: No operation specified\n"},
        {{"-d", closed + "@127.0.0.1"}, 2, "-F- TARQUEL: No operation specified\n"},
        {{"-nrdUserFilterLimit", "lots"}, 2, "-F- TARQUEL: Error in command line parameters.\n"},
        {{"-u"}, 2, "-F- TARQUEL: Server not specified\n"},
        {{"-u", "-d", "128@127.0.0.1"}, 2, "-F- TARQUEL: Illegal port number '128'\n"},
        {{"-u", "-d", "70000@127.0.0.1"}, 2, "-F- TARQUEL: Illegal port number '70000'\n"},
        {{"-u", "-d", "-1@127.0.0.1"}, 2, "-F- TARQUEL: Illegal port number '-1'\n"},
        {{"-u", "-d", closed + "@"}, 2, "-F- TARQUEL: Illegal hostname in '" + closed + "@'\n"},
        {{"-u", "-d", closed}, 2, "-F- TARQUEL: hostname not found\n"},
        {{"-u", "-d", "@127.0.0.1"}, 2, "-F- TARQUEL: server port number not specified\n"},
        {{"-k", "five", "-u", "-d", closed + "@127.0.0.1"}, 2, "-F- TARQUEL: Error in command line parameters.\n"},
        {{"-U", "7", "-d", closed + "@127.0.0.1"}, 2, "-F- TARQUEL: Error in command line parameters.\n"},
        {{"-u", "-d", closed + "@127.0.0.1", "extra"}, 2, "-F- TARQUEL: Error in command line parameters.\n"},
        {{"-u", "-d"}, 2, "-F- TARQUEL: Error in command line parameters.\n"},
        // The parser's own exits.
        {{"-zz", "-u", "-d", closed + "@127.0.0.1"}, 1, "-E- ORVEX: unknown command line parameter \"-zz\"\n"},
        {{"-u", "-x"}, 1, "-E- ORVEX: unknown command line parameter \"-x\"\n"},
        {{"-h"}, 0, kUsage},
        {{"-u", "-hel"}, 0, kUsage},
    };
    for (const auto& c : cases) {
        std::string joined;
        // The joined arguments only label a failure, since the rows share the two checks below.
        // For the row without arguments the label is empty.
        for (const std::string& a : c.args) joined += a + " ";
        const orvextest::RunResult run = tarquel(c.args);
        EXPECT_EQ(run.exit.status, c.status) << joined;
        EXPECT_EQ(run.err, c.err) << joined;
    }
}

TEST(TarquelCommandLine, AnAbbreviationOfSeveralNamesIsAmbiguous) {
    // "-ern" begins -ernenable, -erndisable and -erninfo, and "-use" begins -userlist as well as
    // the two -use...authentication names. "-w" begins the three -wvk names too, yet it is
    // expected to fail as unknown.
    for (const char* word : {"-ern", "-dcn", "-use", "-w"}) {
        const orvextest::RunResult run = tarquel({word, "-u"});
        // The conversion to std::string makes this compare the text; two plain char pointers would
        // be compared by address.
        if (std::string(word) == "-w") {
            // A single letter is a letter option, and there is no -w.
            EXPECT_EQ(run.exit.status, 1);
            EXPECT_EQ(run.err, "-E- ORVEX: unknown command line parameter \"-w\"\n");
            continue;
        }
        EXPECT_EQ(run.exit.status, 1) << word;
        const std::string lead = std::string("-E- ORVEX: command line parameter \"") + word + "\" is ambiguous (";
        // Only the text up to the opening bracket is compared, so the candidates listed after it,
        // and their order, can change without failing the test.
        EXPECT_EQ(run.err.compare(0, lead.size(), lead), 0) << run.err;
    }
}

TEST(TarquelCommandLine, TheOutputFileTakesTheReportsInPlaceOfStandardError) {
    const std::string dir = orvextest::makeTempDir();
    const std::string out = dir + "/report.txt";
    // The file starts with other content so that the exact comparison below also proves it is
    // replaced, not appended to.
    orvextest::writeFile(out, "earlier run\n");
    // Without -d the run stops at the missing server, which shows that the output file is already
    // in use for errors found before any connection.
    const orvextest::RunResult run = tarquel({"-o", out, "-u", "-P", "Out-Secret-9"});
    EXPECT_EQ(run.exit.status, 2);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(orvextest::readFile(out), "-F- TARQUEL: Server not specified\n");
    orvextest::removeTree(dir);
}

// The arguments in /proc/<pid>/cmdline are separated by NUL bytes. Turning them into spaces gives
// one readable line for the searches and the failure messages. The kernel reads the process's own
// argument memory, so arguments the tool has overwritten show up here as changed.
std::string cmdline(pid_t pid) {
    std::string text = orvextest::readFile("/proc/" + std::to_string(pid) + "/cmdline");
    for (char& c : text)
        if (c == '\0') c = ' ';
    return text;
}

TEST(TarquelCommandLine, PasswordsDoNotShowInTheProcessList) {
    ScriptedPeer peer;
    ASSERT_EQ(peer.error, nullptr);
    const std::string dir = orvextest::makeTempDir();
    const pid_t pid = orvextest::startProgram(
        TARQUEL_PATH,
        {"-P", "Hidden-Old-1", "-u", "-newpassword", "Hidden-New-2", "-d", std::to_string(peer.port) + "@127.0.0.1"},
        {}, dir + "/out", dir + "/err");
    // This has to stop the test before the kill below: kill() with 0 signals the caller's whole
    // process group, and with -1 every process it may signal.
    ASSERT_GT(pid, 0);
    // Connected: the command line has been read.
    ASSERT_TRUE(peer.accept());
    const std::string shown = cmdline(pid);
    // Finding the option names first proves that the command line was really read. With an empty
    // text the two password searches below would pass without checking anything.
    EXPECT_NE(shown.find("-u"), std::string::npos) << shown;
    EXPECT_NE(shown.find("-newpassword"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("Hidden-Old-1"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("Hidden-New-2"), std::string::npos) << shown;
    // The peer never answers the connect request, so the tool is ended by force and then reaped
    // before the directory holding its output files is removed.
    kill(pid, SIGKILL);
    orvextest::waitProgram(pid, 30);
    orvextest::removeTree(dir);
}

// Plays the whole exchange by hand: connect, authorisation, disconnect. The peer's replies are
// numbered 0, 1 and 2, one for each request received.
TEST(TarquelCommandLine, AnOldServerIsNotAskedToChangeItsLogLevel) {
    ScriptedPeer peer;
    ASSERT_EQ(peer.error, nullptr);
    const std::string dir = orvextest::makeTempDir();
    const pid_t pid =
        orvextest::startProgram(TARQUEL_PATH, {"-serverLogging", "5", "-d", std::to_string(peer.port) + "@127.0.0.1"},
                                {}, dir + "/out", dir + "/err");
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(peer.accept());
    // The connection id the peer hands out. It goes into the connect reply both as the packet's id
    // and as the first argument, and the later replies repeat it.
    const int32_t id = 4242;
    PacketPtr connect = peer.receive();
    ASSERT_TRUE(connect);
    ASSERT_EQ(connect->packetType, 'a');
    // A 9.1 server: no challenge answer is sent to it.
    ASSERT_TRUE(
        peer.answer(connect.get(), id, 0, {Arg::I(id), Arg::I(9), Arg::I(1), Arg::S("9.1.0.0"), Arg::S("CHALLENGE")}));
    PacketPtr auth = peer.receive();
    ASSERT_TRUE(auth);
    EXPECT_EQ(auth->packetClass, 'M');
    // Authorisation comes straight after the connect here, so its reply has number 1; with a
    // challenge answer in between it would be 2.
    ASSERT_EQ(auth->packetType, 'A');
    EXPECT_EQ(orvextest::textArg(auth.get(), 0), "");
    ASSERT_TRUE(peer.answer(auth.get(), id, 1, {}));
    // Instead of 'M','B' the tool fails and disconnects.
    PacketPtr next = peer.receive();
    ASSERT_TRUE(next);
    // Class 'A' with type 'D' is the disconnect, so the refusal is decided in the tool from the
    // version it was told, and the connection is still closed in an orderly way.
    EXPECT_EQ(next->packetClass, 'A');
    EXPECT_EQ(next->packetType, 'D');
    ASSERT_TRUE(peer.answer(next.get(), id, 2, {}));
    // The error file is read only after the tool has ended, when its report is complete.
    const orvextest::ExitInfo end = orvextest::waitProgram(pid, 60);
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.status, 2);
    EXPECT_EQ(orvextest::readFile(dir + "/err"),
              "-F- TARQUEL: set server log level operation failed : Incompatible version: database server does "
              "not support this operation\n");
    orvextest::removeTree(dir);
}

}  // namespace
