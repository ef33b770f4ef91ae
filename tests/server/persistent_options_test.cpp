// Persistent server options: what reaches the settings file and when, and
// the start-up reconciliation with command-line values.
#include <string>

#include "database/store/data_dir.h"
#include "server/core/persistent_options.h"
#include "tests/database/store/temp_data_dir.h"

using namespace OrvexdProtocol;

namespace {

// Works on the process-wide options and a settings file in a temporary directory, so that memory
// and disk can be checked separately.
class PersistentOptions : public TempDataDir {
protected:
    std::string settingsFile() const { return path("server_settings.dtc"); }

    // The options as a restarted server would read them.
    std::map<std::string, std::string> afterRestart() {
        // The map is emptied before reading, so that an option missing from the file cannot seem
        // to be stored. The live options are put back afterwards and the test continues
        // undisturbed.
        const auto live = settings;
        settings.clear();
        EXPECT_EQ(db_readSettings(), nullptr);
        auto stored = settings;
        settings = live;
        return stored;
    }

    // These globals stand for command-line values. One left set would count as given in the next
    // test and be written to its file.
    void TearDown() override {
        for (std::string* value : {&dcnEnabled, &dcnBrokerUri, &dcnChannelName, &ernEnabled, &serverSecurityEnabled,
                                   &serverSecurityBrokerHost, &serverSecurityBrokerPort})
            value->clear();
        TempDataDir::TearDown();
    }
};

TEST_F(PersistentOptions, SetGetAndDelete) {
    // Starts non-empty to show that a failed lookup clears the output as well as returning false.
    std::string value = "stale";
    EXPECT_FALSE(getOptionValue("urlPrefix", value));
    EXPECT_EQ(value, "");
    EXPECT_EQ(setOptionValue("urlPrefix", "https://x"), nullptr);
    EXPECT_TRUE(getOptionValue("urlPrefix", value));
    EXPECT_EQ(value, "https://x");
    EXPECT_EQ(afterRestart()["urlPrefix"], "https://x");
    EXPECT_EQ(deleteOptionValue("urlPrefix"), nullptr);
    EXPECT_FALSE(getOptionValue("urlPrefix", value));
    EXPECT_EQ(afterRestart().count("urlPrefix"), 0u);
    EXPECT_STREQ(deleteOptionValue("urlPrefix"), "No such option");
}

TEST_F(PersistentOptions, AnUnchangedValueDoesNotRewriteTheFile) {
    ASSERT_EQ(setOptionValue("dcnEnabled", "True"), nullptr);
    // The file is removed as a probe: it exists again only if an option call wrote it. The same
    // value must not bring it back, a different one must.
    ASSERT_EQ(std::remove(settingsFile().c_str()), 0);
    EXPECT_EQ(setOptionValue("dcnEnabled", "True"), nullptr);
    EXPECT_FALSE(exists(settingsFile()));
    EXPECT_EQ(setOptionValue("dcnEnabled", "False"), nullptr);
    EXPECT_TRUE(exists(settingsFile()));
}

// A new name is stored even when its value is empty, so it outlives a restart.
TEST_F(PersistentOptions, AnEmptyNewOptionIsStored) {
    EXPECT_EQ(setOptionValue("repositoryId", ""), nullptr);
    std::string value = "x";
    EXPECT_TRUE(getOptionValue("repositoryId", value));
    EXPECT_EQ(value, "");
    auto stored = afterRestart();
    // The count is checked before the value, because operator[] would create a missing entry and
    // the empty string would then match by accident.
    ASSERT_EQ(stored.count("repositoryId"), 1u);
    EXPECT_EQ(stored["repositoryId"], "");
    EXPECT_EQ(deleteOptionValue("repositoryId"), nullptr);
}

TEST_F(PersistentOptions, NamesDifferByCase) {
    ASSERT_EQ(setOptionValue("dcnEnabled", "True"), nullptr);
    // A spelling with other case is a separate option and does not overwrite the first. Lookup and
    // deletion with yet another spelling find nothing.
    ASSERT_EQ(setOptionValue("dcnenabled", "False"), nullptr);
    std::string value;
    EXPECT_TRUE(getOptionValue("dcnEnabled", value));
    EXPECT_EQ(value, "True");
    EXPECT_FALSE(getOptionValue("DcnEnabled", value));
    EXPECT_STREQ(deleteOptionValue("dcnENABLED"), "No such option");
}

TEST_F(PersistentOptions, AFailedWriteKeepsTheNewValueAndAnswersTheError) {
    ASSERT_EQ(setOptionValue("k", "old"), nullptr);
    // A directory in the place of the temporary file makes every write fail while the existing
    // settings file stays intact.
    ASSERT_EQ(mkdir((settingsFile() + ".tmp").c_str(), 0700), 0);
    EXPECT_NE(setOptionValue("k", "new"), nullptr);
    std::string value;
    EXPECT_TRUE(getOptionValue("k", value));
    EXPECT_EQ(value, "new");
    // Deleting also reports the write error, yet the option is gone from memory.
    EXPECT_NE(deleteOptionValue("k"), nullptr);
    EXPECT_FALSE(getOptionValue("k", value));
    rmdir((settingsFile() + ".tmp").c_str());
    // Both writes failed, so the file still has the value from before them and a restart would
    // bring "old" back.
    EXPECT_EQ(afterRestart()["k"], "old");
}

TEST_F(PersistentOptions, TheCommandLineWinsAndIsStored) {
    ASSERT_EQ(setOptionValue("dcnBrokerUri", "tcp://stored:1"), nullptr);
    ASSERT_EQ(setOptionValue("dcnChannelName", "stored-channel"), nullptr);
    ASSERT_EQ(setOptionValue("ernEnabled", "True"), nullptr);
    dcnBrokerUri = "tcp://given:2";  // differs: stored
    dcnChannelName = "stored-channel";  // the same: nothing written
    ernEnabled = "";  // not given: the stored value
    // Given on the command line with nothing stored before, so it is added to the file.
    serverSecurityBrokerPort = "61617";
    post_CL_init_notifications();

    EXPECT_EQ(dcnBrokerUri, "tcp://given:2");
    // An empty global means not given, so it is filled from the stored option.
    EXPECT_EQ(ernEnabled, "True");
    EXPECT_EQ(dcnEnabled, "");
    auto stored = afterRestart();
    EXPECT_EQ(stored["dcnBrokerUri"], "tcp://given:2");
    EXPECT_EQ(stored["dcnChannelName"], "stored-channel");
    EXPECT_EQ(stored["serverSecurityBrokerPort"], "61617");
    // Neither given nor stored, so it must stay absent and not be written as an empty option.
    EXPECT_EQ(stored.count("dcnEnabled"), 0u);
    // The authentication mode was not stored either, but this one gets a default written. The next
    // test shows that the default does not replace a stored mode.
    EXPECT_EQ(stored["serverSecurityAuthentication"], "UsernamePassword");
}

TEST_F(PersistentOptions, AStoredAuthenticationModeIsKept) {
    ASSERT_EQ(setOptionValue("serverSecurityAuthentication", "UserKeys"), nullptr);
    post_CL_init_notifications();
    EXPECT_EQ(afterRestart()["serverSecurityAuthentication"], "UserKeys");
}

}  // namespace
