// Shared by the server-security tests: the XML library initialised for a
// suite, and the debug log captured into a file and read back as messages.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>
#include <xercesc/util/PlatformUtils.hpp>

#include "general/runtime/debug_log.h"
#include "general/runtime/log_lines.h"
#include "support/temp_dir.h"

namespace securitytest {

// A test whose debug-log lines can be read back; the XML library is up for
// the whole suite.
class LoggedTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { xercesc::XMLPlatformUtils::Initialize(); }
    static void TearDownTestSuite() { xercesc::XMLPlatformUtils::Terminate(); }

    void SetUp() override {
        ASSERT_FALSE(logDir_.path().empty());
        logPath_ = logDir_.write("debug.log", "");
        ASSERT_EQ(nullptr, Debug::Logger::getLogger().start(logPath_.c_str(), 0));
    }
    void TearDown() override { Debug::Logger::getLogger().stop(); }

    // The messages logged since the last call.
    std::vector<std::string> takeLog() {
        std::vector<std::string> lines = logtest::messages(orvextest::readFile(logPath_));
        std::vector<std::string> fresh(lines.begin() + std::min(seen_, lines.size()), lines.end());
        seen_ = lines.size();
        return fresh;
    }

private:
    orvextest::TempDir logDir_{"orvex_security_log"};
    std::string logPath_;
    size_t seen_ = 0;
};

}  // namespace securitytest
