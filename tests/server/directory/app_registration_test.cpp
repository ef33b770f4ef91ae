// Registration while no directory client exists, and the error log.
#include "server/directory/app_registration.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "database/store/data_dir.h"
#include "support/temp_dir.h"

namespace {

// Points the global data directory at a temporary one for each test, so that the log lands where
// logText reads it. The global only borrows the characters of dir, so TearDown puts the old
// pointer back before the members are destroyed.
class ErrorLog : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir.empty());
        saved = OrvexdProtocol::db_data_dir;
        OrvexdProtocol::db_data_dir = dir.c_str();
    }
    void TearDown() override { OrvexdProtocol::db_data_dir = saved; }
    std::string logText() { return orvextest::readFile(dir + "/error_log.txt"); }
    const char* saved = nullptr;
    orvextest::TempDir temp{"orvex_reg"};
    // Has to stay below temp: members are initialised in the order of declaration, and this one
    // reads temp's path.
    const std::string dir = temp.path();
};

TEST_F(ErrorLog, StartupSucceedsWithoutTouchingAnything) {
    // Starts as true, so the false below proves that startup wrote it.
    bool other = true;
    EXPECT_TRUE(AppRegistration::startup(other));
    EXPECT_FALSE(other);
    AppRegistration::updateBaseURL();
    AppRegistration::shutdown();
    struct stat st;
    EXPECT_NE(0, stat((dir + "/error_log.txt").c_str(), &st));
    EXPECT_NE(0, stat((dir + "/nrd_registered.txt").c_str(), &st));
}

TEST_F(ErrorLog, LinesAreAppendedWithTheServerTime) {
    AppRegistration::logMessage("Failed to initialise HVK library");
    // The percent signs would be changed or misread if the message were used as a format string.
    AppRegistration::logMessage("100% of %s stays verbatim");
    std::string text = logText();
    std::istringstream lines(text);
    std::string first, second, rest;
    ASSERT_TRUE(std::getline(lines, first));
    ASSERT_TRUE(std::getline(lines, second));
    EXPECT_FALSE(std::getline(lines, rest));
    // The time in front varies, so only the tail is compared. The size checks come first because
    // the subtraction is unsigned and would wrap on a short line.
    const std::string tail1 = ": Failed to initialise HVK library";
    const std::string tail2 = ": 100% of %s stays verbatim";
    ASSERT_GT(first.size(), tail1.size());
    EXPECT_EQ(tail1, first.substr(first.size() - tail1.size()));
    ASSERT_GT(second.size(), tail2.size());
    EXPECT_EQ(tail2, second.substr(second.size() - tail2.size()));
    // getline also accepts a last line without its newline, so the newline is checked separately.
    EXPECT_EQ('\n', text.back());
}

TEST_F(ErrorLog, UnopenableLogLosesTheLineQuietly) {
    std::string missing = dir + "/no/such/dir";
    OrvexdProtocol::db_data_dir = missing.c_str();
    AppRegistration::logMessage("lost");
    OrvexdProtocol::db_data_dir = nullptr;
    AppRegistration::logMessage("lost too");
    // Moves the global off null and back to a directory that outlives this function, unlike the
    // local string used above.
    OrvexdProtocol::db_data_dir = dir.c_str();
    EXPECT_EQ("", logText());
}

}  // namespace
