// The administration tool's debug log: a plain file or standard error, never
// an external logging system.
#include "general/runtime/debug_log.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <log4cxx/logmanager.h>
#include <log4cxx/xml/domconfigurator.h>

#include "tests/general/runtime/child_run.h"
#include "tests/general/runtime/log_lines.h"
#include "support/temp_dir.h"

namespace {

using Debug::Logger;

// No file is started, so the log is in its first state: standard error at level 0. The child
// inherits the logger as the parent left it, so other tests in this program have to restore that
// state.
TEST(ToolDebugLog, OnlyAlwaysLinesReachStandardErrorAtLevelZero) {
    ChildResult r = runInChild([] {
        Logger& log = Logger::getLogger();
        log.writeLn(3, "level three");
        log.writeLn(Logger::LogAlways, "Received unrecognizable packet header from [%s:%d->%d]", "h", 1, 2);
    });
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(logtest::messages(r.err, 0),
              std::vector<std::string>{"Received unrecognizable packet header from [h:1->2]"});
}

TEST(ToolDebugLog, NothingIsOfferedToAnExternalLogger) {
    orvextest::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string external = dir / "external.log";
    const std::string path = dir / "debug.log";
    setenv("ORVEX_TEST_LOG4CXX_FILE", external.c_str(), 1);
    log4cxx::xml::DOMConfigurator::configure(ORVEX_SOURCE_DIR "/tests/general/runtime/data/debug_log4cxx.xml");
    // Both the configuration and the flag are set, which is what forwarding would need, so an
    // empty external file shows that this log does not forward at all.
    Logger::loggerXConfigured = true;
    Logger& log = Logger::getLogger();
    ASSERT_EQ(log.start(path.c_str(), 2), nullptr);
    log.writeLn(1, "one");
    log.writeLn(5, "five");
    // A direct call passes by the level filter of the file and must still reach nothing.
    log.logEx("direct", 1);
    log.stop();
    // Puts the shared logger back to standard error at level 0 for tests that run later.
    log.start(nullptr, 0);
    Logger::loggerXConfigured = false;
    log4cxx::LogManager::resetConfiguration();
    EXPECT_EQ(orvextest::readFile(external), "");
    EXPECT_EQ(logtest::messages(orvextest::readFile(path)), (std::vector<std::string>{"one", "Logging stopped"}));
}

}  // namespace
