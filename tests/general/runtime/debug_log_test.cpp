/*
 * Checks a process-wide debug log that writes to a file or to standard error and can also pass
 * messages to log4cxx. Each test starts the one shared logger on a file in a temporary directory,
 * writes through it and reads the file back as bare messages. Tests of standard error run in a
 * forked child, which keeps the redirected stream out of the test program. Since the logger
 * outlives each test, the fixture has to bring it back to no file, level 0 and no external
 * configuration.
 */
#include "general/runtime/debug_log.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <log4cxx/logmanager.h>
#include <log4cxx/xml/domconfigurator.h>
#include <unistd.h>

#include "tests/general/runtime/child_run.h"
#include "tests/general/runtime/log_lines.h"
#include "support/temp_dir.h"

namespace {

using Debug::Logger;
using logtest::messages;

class DebugLogTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(dir_.empty()); }
    void TearDown() override {
        Logger& log = Logger::getLogger();
        log.stop();
        // After stop has closed the file, a start without a path resets the level, which the next
        // test would otherwise inherit.
        log.start(nullptr, 0);
        Logger::loggerXConfigured = false;
        log4cxx::LogManager::resetConfiguration();
    }
    std::vector<std::string> logged() { return messages(orvextest::readFile(path_)); }

    // The order of these members matters: the two paths are built from the directory object, so it
    // has to be declared first.
    orvextest::TempDir scratch_;
    std::string dir_ = scratch_.path();
    std::string path_ = scratch_ / "debug.log";
};

using Lines = std::vector<std::string>;

TEST_F(DebugLogTest, LevelFilter) {
    // A message is written when its level is not above that of the logger, so 3 passes at 3 and 4
    // does not. Level 0 and LogAlways pass even when the logger is at 0.
    const struct {
        unsigned loggerLevel;
        unsigned messageLevel;
        bool written;
    } cases[] = {
        {0, 1, false},  {0, Logger::LogAlways, true},
        {0, 0, true},   {3, 3, true},
        {3, 4, false},  {3, 1, true},
        {20, 20, true}, {20, 21, false},
    };
    Logger& log = Logger::getLogger();
    for (const auto& c : cases) {
        ASSERT_EQ(log.start(path_.c_str(), c.loggerLevel), nullptr);
        log.writeLn(c.messageLevel, "level %u", c.messageLevel);
        log.stop();
        Lines expected;
        if (c.written) expected.push_back("level " + std::to_string(c.messageLevel));
        // The closing line of stop is written whatever the level, even at 0.
        expected.push_back("Logging stopped");
        EXPECT_EQ(logged(), expected) << c.loggerLevel << " " << c.messageLevel;
        // start appends to an existing file, so without this the next case would also see the
        // lines of this one.
        unlink(path_.c_str());
    }
}

TEST_F(DebugLogTest, ContinuedTextStaysOnTheLine) {
    Logger& log = Logger::getLogger();
    ASSERT_EQ(log.start(path_.c_str(), 1), nullptr);
    // write opens a line and leaves it open; continued text joins it without a new prefix until a
    // newline is given. Text passed as an argument is not scanned for format marks again.
    log.write(1, "a%d", 1);
    log.writeContinued(1, "b");
    log.writeContinued(1, "%s\n", "c");
    log.writeLn(1, "%s", "50% %s %n verbatim");
    EXPECT_EQ(logged(), (Lines{"a1bc", "50% %s %n verbatim"}));
}

TEST_F(DebugLogTest, LevelsAndTheirLogLines) {
    Logger& log = Logger::getLogger();
    ASSERT_EQ(log.start(path_.c_str(), Logger::LogAlways), nullptr);
    // LogAlways is stored as level 1, although the line written by setLevel shows the value
    // passed, -1. Setting level 0 leaves no line, so three changes give two lines.
    EXPECT_EQ(log.getLevel(), 1u);
    log.setLevel(0);
    EXPECT_EQ(log.getLevel(), 0u);
    log.setLevel(Logger::LogAlways);
    EXPECT_EQ(log.getLevel(), 1u);
    log.setLevel(5);
    EXPECT_EQ(log.getLevel(), 5u);
    EXPECT_EQ(logged(), (Lines{"Logging level set to -1", "Logging level set to 5"}));
}

TEST_F(DebugLogTest, StartAppendsAndSwitchesFiles) {
    {
        std::ofstream old(path_);
        old << "earlier run\n";
    }
    Logger& log = Logger::getLogger();
    ASSERT_EQ(log.start(path_.c_str(), 1), nullptr);
    log.writeLn(1, "first");
    const std::string other = dir_ + "/other.log";
    // A second start moves to the new file without a stop before it, and the first file gets no
    // closing line.
    ASSERT_EQ(log.start(other.c_str(), 1), nullptr);
    log.writeLn(1, "second");
    // The old text with its newline is 12 characters long and carries no log prefix, so it is
    // split off before the rest is read as messages.
    EXPECT_EQ(orvextest::readFile(path_).substr(0, 12), "earlier run\n");
    EXPECT_EQ(messages(orvextest::readFile(path_).substr(12)), (Lines{"first"}));
    EXPECT_EQ(messages(orvextest::readFile(other)), (Lines{"second"}));
}

TEST_F(DebugLogTest, StopReturnsTheLogToStandardError) {
    const std::string path = path_;
    // An expectation that failed in the child would not reach this process, so each step has an
    // exit code of its own that tells which one failed.
    ChildResult r = runInChild([&] {
        Logger& log = Logger::getLogger();
        if (log.stop() != nullptr) _exit(10);
        fputs("-\n", stderr);  // a stop without a file writes nothing
        if (log.start(path.c_str(), 1) != nullptr) _exit(11);
        log.writeLn(1, "to file");
        if (log.stop() != nullptr) _exit(12);
        log.writeLn(1, "to stderr");
    });
    EXPECT_EQ(r.exitCode, 0);
    ASSERT_EQ(r.err.substr(0, 2), "-\n");
    EXPECT_EQ(messages(r.err.substr(2), 0), (Lines{"to stderr"}));
    EXPECT_EQ(messages(orvextest::readFile(path_), 0), (Lines{"to file", "Logging stopped"}));
}

TEST_F(DebugLogTest, UnopenableFileAnswersAnErrorAndLogsToStandardError) {
    const std::string path = dir_ + "/missing/debug.log";
    ChildResult r = runInChild([&] {
        Logger& log = Logger::getLogger();
        const char* error = log.start(path.c_str(), 2);
        // The error text names the path. The level is still taken over and messages go to standard
        // error, so a caller that ignores the error loses no lines.
        if (!error || !strstr(error, path.c_str())) _exit(10);
        if (log.getLevel() != 2) _exit(11);
        log.writeLn(2, "still logged");
    });
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(messages(r.err, 0), (Lines{"still logged"}));
}

TEST_F(DebugLogTest, ValuesInKeyOrder) {
    Logger& log = Logger::getLogger();
    ASSERT_EQ(log.start(path_.c_str(), 1), nullptr);
    // Values come out sorted by name and not in the order given, and percent signs in names or
    // values stay as they are. The level covers the block as a whole: the second call writes
    // neither its heading nor its value.
    log.writeValues(
        1, "Global security values:", {{"secureModeFilePath", "/k"}, {"secureModeCertLabel", ""}, {"a%s", "b%d"}});
    log.writeValues(2, "filtered", {{"x", "y"}});
    EXPECT_EQ(logged(), (Lines{"Global security values:", "    a%s: b%d",
                               "    secureModeCertLabel: ", "    secureModeFilePath: /k"}));
}

TEST_F(DebugLogTest, AssertionsAreLoggedAndTheProgramGoesOn) {
    Logger& log = Logger::getLogger();
    // Level 0 shows that failed assertions get past the filter. A missing expression is replaced
    // by a fixed text, and an assertion that holds writes nothing.
    ASSERT_EQ(log.start(path_.c_str(), 0), nullptr);
    zyl_assert_fn("count > 0", "../general/error.c", 42);
    zyl_assert_fn(nullptr, "../general/strings.c", 1531);
    zyl_assert_fn("100% %s %d", "f.c", 1);
    zyl_assert(1 + 1 == 2);
    // This must stay directly above the failing assertion, because the expected line number is
    // this one plus one.
    const int line = __LINE__ + 1;
    zyl_assert(1 + 1 == 3);
    EXPECT_EQ(logged(), (Lines{"ASSERTION FAILED, Line 42, ../general/error.c: count > 0",
                               "ASSERTION FAILED, Line 1531, ../general/strings.c: No information available.",
                               "ASSERTION FAILED, Line 1, f.c: 100% %s %d",
                               "ASSERTION FAILED, Line " + std::to_string(line) + ", " + __FILE__ + ": 1 + 1 == 3"}));
}

// The external logger configured from the XML fixture, writing "LEVEL|message" lines.
class ExternalLogTest : public DebugLogTest {
protected:
    void SetUp() override {
        DebugLogTest::SetUp();
        external_ = dir_ + "/external.log";
        // The variable must be set before the configuration is loaded, since the fixture's output
        // is to land in this test's own file.
        setenv("ORVEX_TEST_LOG4CXX_FILE", external_.c_str(), 1);
        log4cxx::xml::DOMConfigurator::configure(ORVEX_SOURCE_DIR "/tests/general/runtime/data/debug_log4cxx.xml");
        Logger::loggerXConfigured = true;
        ASSERT_TRUE(Debug::getLogger());
        // The text expected before each message that opens a line; continued text comes without
        // it.
        pid_ = "(PID " + std::to_string(getpid()) + "): C/S : ";
    }
    Lines events() {
        Lines lines;
        std::istringstream in(orvextest::readFile(external_));
        std::string line;
        while (std::getline(in, line)) lines.push_back(line);
        return lines;
    }
    std::string external_;
    std::string pid_;
};

TEST_F(ExternalLogTest, EveryMessageIsOfferedEvenWhenTheFileFiltersIt) {
    Logger& log = Logger::getLogger();
    ASSERT_EQ(log.start(path_.c_str(), 0), nullptr);
    log.writeLn(1, "one %d", 1);
    log.writeLn(5, "five");
    log.writeLn(Logger::LogAlways, "always");
    log.write(2, "frag");
    log.writeContinued(2, "ment");
    log.writeLn(0, "zero");
    Logger::getLogger().logEx("", 1);
    // Levels 1, 2 and LogAlways arrive as INFO, level 5 as DEBUG. Level 0 arrives as DEBUG too,
    // although the file treats it as always written. The empty text given to logEx makes no event.
    EXPECT_EQ(events(), (Lines{"INFO|" + pid_ + "one 1", "DEBUG|" + pid_ + "five", "INFO|" + pid_ + "always",
                               "INFO|" + pid_ + "frag", "INFO|ment", "DEBUG|" + pid_ + "zero"}));
    EXPECT_EQ(logged(), (Lines{"always", "zero"}));
    EXPECT_EQ(Debug::getLogLevel(), log4cxx::Level::getDebug()->toInt());
}

TEST_F(ExternalLogTest, ExternalLevelFilters) {
    // The external level is a second filter, independent of the file's: level 5 maps to DEBUG and
    // is dropped, level 3 maps to INFO and passes.
    Debug::getLogger()->setLevel(log4cxx::Level::getInfo());
    Logger& log = Logger::getLogger();
    ASSERT_EQ(log.start(path_.c_str(), 0), nullptr);
    log.writeLn(5, "debug only");
    log.writeLn(3, "info");
    EXPECT_EQ(events(), (Lines{"INFO|" + pid_ + "info"}));
    EXPECT_EQ(Debug::getLogLevel(), log4cxx::Level::getInfo()->toInt());
}

TEST_F(ExternalLogTest, ExternalLoggerOffStopsCopiesAndFilteredLines) {
    Debug::getLogger()->setLevel(log4cxx::Level::getOff());
    Logger& log = Logger::getLogger();
    ASSERT_EQ(log.start(path_.c_str(), 3), nullptr);
    // Level 5 is above the file's level 3 and the external logger is off, so both ways are closed.
    log.writeLn(5, "nowhere");
    log.writeLn(Logger::LogAlways, "file only");
    EXPECT_EQ(events(), Lines{});
    EXPECT_EQ(logged(), (Lines{"file only"}));
    // An external logger that is off reports the largest int, above the value of every ordinary
    // level.
    EXPECT_EQ(Debug::getLogLevel(), INT_MAX);
}

TEST_F(ExternalLogTest, LevelWithoutOwnLevelOrConfiguration) {
    // A null level removes the logger's own setting, and the answer is then 0, not a level
    // inherited from a parent logger.
    Debug::getLogger()->setLevel(log4cxx::LevelPtr());
    EXPECT_EQ(Debug::getLogLevel(), 0);
    // The flag alone decides: log4cxx is still configured here, yet no logger is handed out and
    // nothing is forwarded.
    Logger::loggerXConfigured = false;
    EXPECT_FALSE(Debug::getLogger());
    EXPECT_EQ(Debug::getLogLevel(), 0);
    Logger& log = Logger::getLogger();
    ASSERT_EQ(log.start(path_.c_str(), 1), nullptr);
    log.writeLn(1, "not forwarded");
    EXPECT_EQ(events(), Lines{});
}

}  // namespace
