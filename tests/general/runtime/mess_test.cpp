/*
 * Checks message reports, process exit and signal handling. These end the process or change its
 * global state, so each scenario runs in a child, and the parent compares the child's standard
 * error text, exit code and terminating signal. Conditions tested inside a child are passed back
 * through _exit with 10 or 11, which the parent sees as an unexpected exit code. The error-log
 * tests read the log file back from a temporary directory after the child has ended.
 */
#include "general/runtime/mess.h"

#include <csignal>
#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/general/runtime/child_run.h"
#include "support/temp_dir.h"

namespace {

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Gives each test its own temporary directory. scratch_ must stay declared before dir_, because
// members are initialized in declaration order and dir_ is filled from scratch_.
class MessTest : public ::testing::Test {
protected:
    // With an empty path the logs would be named "/errors.log", in the root directory. A fatal
    // failure here keeps the test body from running.
    void SetUp() override { ASSERT_FALSE(dir_.empty()); }
    orvextest::TempDir scratch_;
    std::string dir_ = scratch_.path();
};

// One report and how the child ends after it. An exitCode of 0 means the report returned and the
// child ran to its end, while -1 goes with a terminating signal.
struct ReportCase {
    bool init;
    SEVERITY severity;
    std::string expected;
    int exitCode;
    int signal;
};

TEST_F(MessTest, ReportLineLetterAndExitPerSeverity) {
    // Severity 4 exits with 2, 5 replaces the caller's text with a fixed one and exits with 3, and
    // 9 aborts; the other rows return to the caller. Numbers without a letter of their own, 8 and
    // -1, print a question mark. Before Mess_Init the program name is empty, which leaves "-E- :
    // ".
    const ReportCase cases[] = {
        {false, 3, "-E- : value 7 of 'x'\n", 0, 0},
        {true, 0, "-S- ORVEX_DB_SERVER: value 7 of 'x'\n", 0, 0},
        {true, 1, "-I- ORVEX_DB_SERVER: value 7 of 'x'\n", 0, 0},
        {true, 2, "-W- ORVEX_DB_SERVER: value 7 of 'x'\n", 0, 0},
        {true, 3, "-E- ORVEX_DB_SERVER: value 7 of 'x'\n", 0, 0},
        {true, 4, "-F- ORVEX_DB_SERVER: value 7 of 'x'\n", 2, 0},
        {true, 5, "-F- ORVEX_DB_SERVER: internal error, please submit a problem report\n", 3, 0},
        {true, 6, "-A- ORVEX_DB_SERVER: value 7 of 'x'\n", 0, 0},
        {true, 7, "-Q- ORVEX_DB_SERVER: value 7 of 'x'\n", 0, 0},
        {true, 9, "-D- ORVEX_DB_SERVER: value 7 of 'x'\n", -1, SIGABRT},
        {true, 8, "-?- ORVEX_DB_SERVER: value 7 of 'x'\n", 0, 0},
        {true, -1, "-?- ORVEX_DB_SERVER: value 7 of 'x'\n", 0, 0},
    };
    for (const ReportCase& c : cases) {
        SCOPED_TRACE(c.severity);
        ChildResult r = runInChild([&] {
            if (c.init) Mess_Init("ORVEX_DB_SERVER");
            // The format comes before the file and line, and its arguments follow them.
            Mess_ReportNLS(nullptr, c.severity, "value %d of '%s'", __FILE__, __LINE__, 7, "x");
        });
        EXPECT_EQ(r.err, c.expected);
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_EQ(r.signal, c.signal);
    }
}

TEST_F(MessTest, FatalHomeReport) {
    ChildResult r = runInChild([] {
        Mess_Init("ORVEX_DB_SERVER");
        Mess_ReportNLS(nullptr, SEV_FATAL, "'%s' is not set", __FILE__, __LINE__, "HOME");
        fputs("not reached\n", stderr);
    });
    EXPECT_EQ(r.err, "-F- ORVEX_DB_SERVER: 'HOME' is not set\n");
    EXPECT_EQ(r.exitCode, 2);
}

TEST_F(MessTest, TextWithPercentGoesInAsArgument) {
    ChildResult r = runInChild([] { Mess_ReportNLS(nullptr, SEV_ERROR, "%s", __FILE__, __LINE__, "100%s %d done"); });
    EXPECT_EQ(r.err, "-E- : 100%s %d done\n");
}

TEST_F(MessTest, PreExitHookRunsOnceBeforeFatalExit) {
    ChildResult r = runInChild([] {
        static int calls = 0;
        Die_SetPreExitHook([] {
            fprintf(stderr, "hook %d\n", ++calls);
            // A fatal report from inside the hook must not run the hook again.
            Mess_ReportNLS(nullptr, SEV_FATAL, "%s", __FILE__, __LINE__, "inside");
        });
        Mess_ReportNLS(nullptr, SEV_INTERNAL, "%s", __FILE__, __LINE__, "outer");
    });
    EXPECT_EQ(r.err, "-F- : internal error, please submit a problem report\nhook 1\n-F- : inside\n");
    // The nested report decides the exit code. The outer internal error prints its line and would
    // exit with 3, but the hook runs first and its own fatal report exits with 2.
    EXPECT_EQ(r.exitCode, 2);
}

TEST_F(MessTest, DieAndFail) {
    EXPECT_EQ(runInChild([] { Die(5, false); }).exitCode, 5);
    EXPECT_EQ(runInChild([] { Fail(1, false); }).exitCode, 1);
    // With true as second argument the process aborts, so the code 2 is never seen as an exit
    // code.
    EXPECT_EQ(runInChild([] { Die(2, true); }).signal, SIGABRT);
    ChildResult hooked = runInChild([] {
        Die_SetPreExitHook([] { fputs("closing\n", stderr); });
        Fail(0, true);
    });
    EXPECT_EQ(hooked.err, "closing\n");
    EXPECT_EQ(hooked.signal, SIGABRT);
}

TEST_F(MessTest, ErrorLogTruncatedByFirstReportThenAppended) {
    const std::string path = dir_ + "/errors.log";
    {
        // The inner scope closes the stream, so the old text is in the file before the child
        // starts.
        std::ofstream old(path);
        old << "from an earlier run\n";
    }
    ChildResult r = runInChild([&] {
        Mess_Init("ORVEX_DB_SERVER");
        errorLogFile = path.c_str();
        // Setting the path alone leaves the old log in place.
        if (orvextest::readFile(path) != "from an earlier run\n") _exit(10);
        Mess_ReportNLS(nullptr, SEV_ERROR, "first %d", __FILE__, __LINE__, 1);
        // Text given to errorCheckLog goes into the log as it is, without severity letter or
        // program name, and 1 says it was written.
        if (errorCheckLog("extra\n") != 1) _exit(11);
        Mess_ReportNLS(nullptr, SEV_FATAL, "second %d", __FILE__, __LINE__, 2);
    });
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(orvextest::readFile(path), "-E- ORVEX_DB_SERVER: first 1\nextra\n-F- ORVEX_DB_SERVER: second 2\n");
}

TEST_F(MessTest, UnopenableErrorLogFallsBackToStandardErrorForGood) {
    const std::string missingDir = dir_ + "/missing";
    const std::string path = missingDir + "/errors.log";
    ChildResult r = runInChild([&] {
        errorLogFile = path.c_str();
        Mess_ReportNLS(nullptr, SEV_ERROR, "%s", __FILE__, __LINE__, "one");
        // Once failed, the log is not tried again even when it could now be opened.
        mkdir(missingDir.c_str(), 0700);
        if (errorCheckLog("x") != 0) _exit(10);
        Mess_ReportNLS(nullptr, SEV_ERROR, "%s", __FILE__, __LINE__, "two");
    });
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "-E- : one\n-E- : two\n");
    // The directory exists by the second report, so a missing file shows that no new open was
    // tried.
    EXPECT_FALSE(exists(path));
}

TEST_F(MessTest, NoErrorLogPathAnswersZero) {
    ChildResult r = runInChild([] {
        if (errorCheckLog("text") != 0) _exit(10);
    });
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
}

TEST_F(MessTest, HangupIsNotedAndTheProcessGoesOn) {
    ChildResult r = runInChild([] {
        Mess_Init("ORVEX_DB_SERVER");
        raise(SIGHUP);
        // SIGPIPE adds no line of its own, and its default action would end the child before the
        // last line.
        raise(SIGPIPE);
        fputs("still running\n", stderr);
    });
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "Got SIGHUP\nstill running\n");
}

TEST_F(MessTest, WriteToClosedPipeReturnsAnError) {
    ChildResult r = runInChild([] {
        Mess_Init("ORVEX_DB_SERVER");
        int fds[2];
        if (pipe(fds) != 0) _exit(10);
        // With the read end closed, a write raises SIGPIPE and fails with EPIPE. The child reaches
        // the check only because Mess_Init keeps that signal from killing it.
        close(fds[0]);
        if (write(fds[1], "x", 1) != -1 || errno != EPIPE) _exit(11);
    });
    EXPECT_EQ(r.exitCode, 0);
}

TEST_F(MessTest, FatalSignalsAreReportedAndAbort) {
    const int signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGQUIT, SIGTRAP};
    for (int sig : signals) {
        SCOPED_TRACE(sig);
        ChildResult r = runInChild([&] {
            Mess_Init("ORVEX_DB_SERVER");
            raise(sig);
        });
        // Whichever signal came in, the process ends by SIGABRT, so only the printed line tells
        // the original one.
        EXPECT_EQ(r.signal, SIGABRT);
        EXPECT_EQ(r.err, std::string("-D- ORVEX_DB_SERVER: Caught UNIX signal ") + strsignal(sig) + "\n");
    }
}

TEST_F(MessTest, SignalNamesOutsideTheDescribedRange) {
    const struct {
        int sig;
        std::string name;
    } cases[] = {{65, "#65"}, {999, "#999"}, {1000, "unknown"}, {-3, "#-3"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sig);
        ChildResult r = runInChild([&] {
            Mess_Init("P");
            // Numbers such as 999 and -3 cannot be raised, so the handler is called directly. 999
            // still prints as "#999", while 1000 becomes "unknown".
            SigHandle(c.sig);
        });
        EXPECT_EQ(r.signal, SIGABRT);
        EXPECT_EQ(r.err, "-D- P: Caught UNIX signal " + c.name + "\n");
    }
}

TEST_F(MessTest, FatalSignalLineGoesToAnOpenErrorLog) {
    const std::string path = dir_ + "/errors.log";
    ChildResult r = runInChild([&] {
        Mess_Init("ORVEX_DB_SERVER");
        errorLogFile = path.c_str();
        // The log is opened by a first report, not by setting the path, so this line makes sure
        // the signal finds it open.
        Mess_ReportNLS(nullptr, SEV_ERROR, "%s", __FILE__, __LINE__, "before");
        raise(SIGSEGV);
    });
    EXPECT_EQ(r.signal, SIGABRT);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(orvextest::readFile(path),
              std::string("-E- ORVEX_DB_SERVER: before\n-D- ORVEX_DB_SERVER: Caught UNIX signal ") +
                  strsignal(SIGSEGV) + "\n");
}

}  // namespace
