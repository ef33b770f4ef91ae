// Every line of a real orvexd's debug log carries the line prefix, also when
// a connection closes before it sent anything (its failed read is traced
// with a heading the log's level filters out).
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "support/server_fixture.h"

namespace {

using namespace orvextest;

TEST(DebugLogLines, AConnectionThatSendsNothingLeavesNoBareLine) {
    OrvexdServer server;
    ASSERT_TRUE(server.start()) << server.error() << server.stderrText();  // level 1
    for (int i = 0; i < 3; ++i) {
        RawConnection raw;
        ASSERT_EQ(raw.open(server.port()), nullptr);
        raw.close();
    }
    RawSession s;
    ASSERT_EQ(s.open(server.port()), nullptr);
    ASSERT_TRUE(s.connect("last", "desk"));
    ASSERT_TRUE(server.waitForLog("process " + std::to_string(s.connId) + " connected"));
    const std::string prefix = "(PID " + std::to_string(server.pid()) + "): ";
    std::istringstream lines(server.logText());
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        EXPECT_NE(line.find(prefix), std::string::npos) << "line " << count << ": " << line;
    }
    EXPECT_GT(count, 3);
}

}  // namespace
