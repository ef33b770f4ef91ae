// The orvexd command line, run as a real process: usage listing, option
// errors and their exit statuses, and the report of what was read.
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct ProcessRun {
    int status = -1; // exit status, -1 when it did not exit
    std::string out;
    std::string err;
};

std::string drain(int fd) {
    std::string text;
    char chunk[4096];
    ssize_t got;
    while ((got = read(fd, chunk, sizeof chunk)) > 0)
        text.append(chunk, static_cast<size_t>(got));
    close(fd);
    return text;
}

ProcessRun runOrvexd(const std::vector<std::string>& args) {
    ProcessRun run;
    std::vector<std::string> words = args;
    words.insert(words.begin(), ORVEXD_PATH);
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(&w[0]);
    argv.push_back(nullptr);
    // Files, not pipes: the listing is small and no reader can stall the child.
    char outName[] = "/tmp/skeleton_out.XXXXXX";
    char errName[] = "/tmp/skeleton_err.XXXXXX";
    int out = mkstemp(outName);
    int err = mkstemp(errName);
    if (out < 0 || err < 0)
        return run;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status))
        run.status = WEXITSTATUS(status);
    lseek(out, 0, SEEK_SET);
    lseek(err, 0, SEEK_SET);
    run.out = drain(out);
    run.err = drain(err);
    unlink(outName);
    unlink(errName);
    return run;
}

const char kRows[] =
    "\t-H -home [string]\n"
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

const std::string kHelp = std::string("-I- ORVEX: legal command line parameters:\n") + kRows;
const std::string kCommandLineError =
    std::string("-E- ORVEX_DB_SERVER: Error in command line parameters.\n"
                "-I- ORVEX_DB_SERVER: legal command line parameters:\n") +
    kRows;

std::string joined(const std::vector<std::string>& args) {
    std::string text;
    for (const std::string& a : args)
        text += a + " ";
    return text;
}

TEST(OrvexdCommandLine, HelpListsEveryOptionAndEndsWithZero) {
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

TEST(OrvexdCommandLine, ReportsWhatItRead) {
    const struct {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{}, ""},
        {{"-H", "/opt/orvex", "-p", "4000", "-logf", "d.log", "/SECURE", "on"},
         "HOME /opt/orvex\nPORTNUMBER 4000\nlogfile d.log\nsecure on\n"},
        {{"-debug", "-delay", "50"}, "debug\ndelay 50\n"},
        {{"/DEBUG", "-w", "5"}, "debug\ndelay 5\n"},
        {{"-minprotocolversion", "9.1", "-u", "9.5.0.7"},
         "minprotocolversion 9.1\nmaxprotocolversion 9.5.0.7\n"},
        {{"-loglevel", "abc", "-inactiveClientPoll", "30"}, "loglevel abc\ninactiveClientPoll 30\n"},
        {{"-dcnEnable", "-ernDisable", "-serverSecurityEnable"},
         "dcnEnable\nernDisable\nserverSecurityEnable\n"},
        {{"-p", "-H"}, "PORTNUMBER -H\n"},
        {{"-H", "/x", "plain", "-zzz", "-S"}, "HOME /x\n"},
        {{"-H", "/a", "-H", "/b"}, "HOME /a\nHOME /b\n"},
        {{"-s"}, ""},
    };
    for (const auto& c : cases) {
        ProcessRun run = runOrvexd(c.args);
        EXPECT_EQ(run.status, 0) << joined(c.args) << run.err;
        EXPECT_EQ(run.out, c.out) << joined(c.args);
        EXPECT_EQ(run.err, "") << joined(c.args);
    }
}

TEST(OrvexdCommandLine, AdministratorPasswordIsNeverShown) {
    ProcessRun run = runOrvexd({"-tarquelpsswd", "s3cret-pw", "-H", "/x"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "tarquelpsswd (given)\nHOME /x\n");
    EXPECT_EQ(run.out.find("s3cret-pw"), std::string::npos);
    EXPECT_EQ(run.err.find("s3cret-pw"), std::string::npos);
}

} // namespace
