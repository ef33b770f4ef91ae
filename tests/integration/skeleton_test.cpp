// The orvexd command line, run as a real process: usage listing, option
// errors and their exit statuses; a command line that is read without error
// goes on into start-up, which stops at the missing port.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/server_fixture.h"

namespace {

using orvextest::ProcessEnv;

// The command line alone decides these runs: no setting may come from the
// test's environment.
const ProcessEnv kEnv = {{{"HOME", "/tmp"}}, {"PORTNUMBER", "SERVERDATA", "RECTIMEOUT"}};

// What the tests compare of one finished run. The expected statuses are 0 for help, 1 for a
// command line error and 2 for a start-up without a usable port, so a process that died from a
// signal, kept as -1, matches none of them.
struct ProcessRun {
    int status = -1;  // exit status, -1 when it did not exit
    std::string out;
    std::string err;
};

// Every run gets kEnv, which deals with PORTNUMBER among others: a port picked up from the
// environment would carry the accepted lines past the check where they are expected to stop.
ProcessRun runOrvexd(const std::vector<std::string>& args) {
    orvextest::RunResult result = orvextest::runOrvexd(args, kEnv);
    return {result.exit.exited ? result.exit.status : -1, result.out, result.err};
}

// Compared byte for byte and in this order, so a new server option needs its row here at the same
// place. A switch without a value still has a space after its name.
const char kRows[] = "\t-H -home [string]\n"
                     "\t-s -serverdata [string]\n"
                     "\t-p -portnumber [string]\n"
                     "\t-r -rectimeout [string]\n"
                     "\t-l -logfile [string]\n"
                     "\t-Z -compress [string]\n"
                     "\t-D -debug \n"
                     "\t-n -injecterrors [string]\n"
                     "\t-L -loglevel [string]\n"
                     "\t-u -maxprotocolversion [string]\n"
                     "\t-v -minprotocolversion [string]\n"
                     "\t-w -delay [string]\n"
                     "\t-x -logxconfig [string]\n"
                     "\t-A -orvex_archive_location [string]\n"
                     "\t-R -tarquelpsswd [string]\n"
                     "\t-S -challengeresponse \n"
                     "\t-inactiveclientpoll [string]\n"
                     "\t-dcnenable \n"
                     "\t-dcndisable \n"
                     "\t-dcnbrokeruri [string]\n"
                     "\t-dcnchannelname [string]\n"
                     "\t-ernenable \n"
                     "\t-erndisable \n"
                     "\t-secure [string]\n"
                     "\t-keydb [string]\n"
                     "\t-certname [string]\n"
                     "\t-timeout [string]\n"
                     "\t-serverhostname [string]\n"
                     "\t-certdb [string]\n"
                     "\t-serversecurityenable \n"
                     "\t-serversecuritydisable \n"
                     "\t-serversecuritybrokerhost [string]\n"
                     "\t-serversecuritybrokerport [string]\n";

// Help and error listings share the rows but not the heading: help speaks as ORVEX, a failed
// command line as ORVEX_DB_SERVER with an -E- line first.
const std::string kHelp = std::string("-I- ORVEX: legal command line parameters:\n") + kRows;
const std::string kCommandLineError = std::string("-E- ORVEX_DB_SERVER: Error in command line parameters.\n"
                                                  "-I- ORVEX_DB_SERVER: legal command line parameters:\n") +
                                      kRows;

std::string joined(const std::vector<std::string>& args) {
    std::string text;
    for (const std::string& a : args) text += a + " ";
    return text;
}

TEST(OrvexdCommandLine, HelpListsEveryOptionAndEndsWithZero) {
    // Single letters depend on case, -h being help and -H home, while -HE shows that longer names
    // do not. A slash works like a dash, and -hel is enough because no other option begins that
    // way.
    const std::vector<std::vector<std::string>> helps = {
        {"-h"}, {"-help"}, {"-HE"}, {"/help"}, {"-H", "/opt/orvex", "-hel"}};
    for (const auto& args : helps) {
        ProcessRun run = runOrvexd(args);
        EXPECT_EQ(run.status, 0) << joined(args);
        EXPECT_EQ(run.err, kHelp) << joined(args);
        EXPECT_EQ(run.out, "") << joined(args);
    }
}

TEST(OrvexdCommandLine, AmbiguousPrefixEndsWithOne) {
    // The message names two matches, the one listed later first, even when more fit: -log also
    // begins logxconfig. It always shows a dash, so /dcn comes back as -dcn, and the listing does
    // not follow it.
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"-log", "x"}, "-E- ORVEX: command line parameter \"-log\" is ambiguous (loglevel/logfile)\n"},
        {{"-H", "/x", "/dcn"}, "-E- ORVEX: command line parameter \"-dcn\" is ambiguous (dcnDisable/dcnEnable)\n"},
        {{"-serverSecurityB", "h"},
         "-E- ORVEX: command line parameter \"-serverSecurityB\" is ambiguous "
         "(serverSecurityBrokerPort/serverSecurityBrokerHost)\n"},
    };
    for (const auto& c : cases) {
        ProcessRun run = runOrvexd(c.args);
        EXPECT_EQ(run.status, 1) << joined(c.args);
        EXPECT_EQ(run.err, c.err);
    }
}

TEST(OrvexdCommandLine, BadOptionsReportTheErrorAndTheListingAndEndWithOne) {
    const std::vector<std::vector<std::string>> bad = {
        {"-zzz"},
        {"-H", "/x", "-q"},
        {"-challengeResponse"},
        {"-S"},
        {"-inactiveClientPoll", "abc"},
        {"-inactiveClientPoll", "12x"},
        {"-minprotocolversion", "x.y"},
        {"-maxprotocolversion", "7"},
        {"-v", "1.2.3.4.5"},
        {"-delay", "50"},
        {"-D", "-w", "50"},
        {"-H", "/x", "-debug", "-delay", "50"},
        {"-dcnEnable", "-dcnDisable"},
        {"-dcnEnable", "-dcnEnable"},
        {"-ernDisable", "-ernEnable"},
        {"-serverSecurityEnable", "-serverSecurityDisable"},
    };
    for (const auto& args : bad) {
        ProcessRun run = runOrvexd(args);
        EXPECT_EQ(run.status, 1) << joined(args);
        EXPECT_EQ(run.err, kCommandLineError) << joined(args);
    }
}

const char kNoPort[] = "-F- ORVEX_DB_SERVER: server port number not specified\n";

// Accepted command lines: no command-line error, start-up stops at the port
// (none given, or one that is not a port) before anything else happens.
TEST(OrvexdCommandLine, AcceptedLinesGoOnIntoStartUp) {
    // The word plain ends the reading of options: -zzz and -S after it would each be an error on
    // their own. A repeated -H and a final -s without its value are no errors either. The ports 0,
    // 65536 (one above the highest) and 80x count as none given.
    const std::vector<std::vector<std::string>> accepted = {
        {},
        {"-H", "/opt/orvex", "-p", "0", "-logf", "d.log", "/SECURE", "on"},
        {"-debug", "-delay", "50"},
        {"/DEBUG", "-w", "5"},
        {"-minprotocolversion", "9.1", "-u", "9.5.0.7"},
        {"-loglevel", "abc", "-inactiveClientPoll", "30"},
        {"-dcnEnable", "-ernDisable", "-serverSecurityEnable"},
        {"-p", "-H"},
        {"-H", "/x", "plain", "-zzz", "-S"},
        {"-H", "/a", "-H", "/b"},
        {"-s"},
        {"-p", "65536"},
        {"-p", "80x"},
    };
    for (const auto& args : accepted) {
        ProcessRun run = runOrvexd(args);
        // Status 2 rather than 1 is what tells a start-up failure from a command line error.
        EXPECT_EQ(run.status, 2) << joined(args) << run.err;
        EXPECT_EQ(run.err, kNoPort) << joined(args);
        EXPECT_EQ(run.out, "") << joined(args);
    }
}

TEST(OrvexdCommandLine, AdministratorPasswordIsNeverShown) {
    // The run ends at the missing port, so this covers what is printed up to that point and
    // nothing a running server would write later.
    ProcessRun run = runOrvexd({"-tarquelpsswd", "s3cret-pw", "-H", "/x"});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, kNoPort);
    EXPECT_EQ(run.out.find("s3cret-pw"), std::string::npos);
    EXPECT_EQ(run.err.find("s3cret-pw"), std::string::npos);
}

}  // namespace
