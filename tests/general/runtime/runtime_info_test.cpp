/*
 * Checks the runtime_info singleton, the global version and program variant it reports, and the
 * helpers that create a per-user directory. The code under test depends on process-wide state
 * (orvexVersionID, pname, runAsOrvexnet, interopServer and the HOME variable), so a test that
 * changes it restores or resets it before it ends. The order of calls matters for the version:
 * getOrvexVersion fills the global, while the major and minor getters leave it as it is.
 */
#include "general/runtime/runtime_info.h"

#include <cstdlib>
#include <string>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "general/runtime/globals.h"
#include "general/runtime/product_version.h"
#include "support/temp_dir.h"

namespace {

runtime_info& info() { return Singleton<runtime_info>::Instance(); }

// Sets an environment variable for one scope.
class EnvScope {
public:
    EnvScope(const char* name, const char* value) : name_(name) {
        // getenv may answer a pointer into storage that setenv or unsetenv changes, so the old
        // text is copied before the variable is touched.
        const char* old = getenv(name);
        had_ = old != nullptr;
        if (had_) old_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~EnvScope() {
        if (had_)
            setenv(name_, old_.c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    // Held as a bare pointer: the name must outlive the scope, as the string literals used here
    // do.
    const char* name_;
    bool had_;
    std::string old_;
};

TEST(RuntimeInfo, ProductVersionIsFilledOnFirstRequest) {
    ProductVersionID saved = orvexVersionID;
    // Start from an invalid version, as an earlier call may have filled the global already.
    orvexVersionID = ProductVersionID();
    EXPECT_STREQ(info().getOrvexMajorVersion(), "9");
    EXPECT_STREQ(info().getOrvexMinorVersion(), "5");
    // Both getters answered with their defaults and did not fill the global.
    EXPECT_FALSE(orvexVersionID.isValid());

    EXPECT_EQ(info().getOrvexVersion(), "9.5.0.7");
    EXPECT_TRUE(orvexVersionID.isValid());
    EXPECT_EQ(orvexVersionID, ProductVersionID(9, 5, 0, 7));

    // The major and minor texts follow the version once it is set.
    orvexVersionID = ProductVersionID(12, 34, 0, 0);
    EXPECT_STREQ(info().getOrvexMajorVersion(), "12");
    EXPECT_STREQ(info().getOrvexMinorVersion(), "34");
    EXPECT_EQ(info().getOrvexVersion(), "12.34.0.0");
    orvexVersionID = saved;

    EXPECT_STREQ(info().getOrvexBuildNumber(), "95191");
    EXPECT_EQ(info().getServerVersion(), "");
    EXPECT_EQ(info().getOrvexExeVersion(), "");
    EXPECT_EQ(info().getMinLibVersion(), "");
    EXPECT_FALSE(info().isOLESupported());
    // "Mmm dd yyyy hh:mm:ss", the compiler's date and time texts.
    std::string built = info().getOrvexBuildDate();
    // 11 characters of date, a blank and 8 of time make 20. The blank is at index 11 and the first
    // colon at 12 + 2 = 14.
    EXPECT_EQ(built.size(), 20u) << built;
    EXPECT_EQ(built[11], ' ') << built;
    EXPECT_EQ(built[14], ':') << built;
    EXPECT_EQ(&info(), &Singleton<runtime_info>::Instance());
}

TEST(RuntimeInfo, InstanceId) {
    std::string saved = info().getOrvexdInstanceID();
    info().setOrvexdInstanceID("instance-7");
    EXPECT_EQ(info().getOrvexdInstanceID(), "instance-7");
    info().setOrvexdInstanceID(saved);
}

TEST(RuntimeInfo, VariantFromFlagsAndProgramName) {
    const char* savedName = pname;
    // The flags go before the name: network wins over interop, and interop over TARQUEL or a null
    // name. Names must match whole and in case, so tarquel and ORVEX_DB_SERVER2 give 0.
    const struct {
        int network, interop;
        const char* name;
        int variant;
        const char* shown;
    } cases[] = {
        {0, 0, nullptr, 0, "ORVEX"},
        {0, 0, "ORVEX_DB_SERVER", 2, "ORVEX_DB_SERVER"},
        {0, 0, "kelvo", 4, "kelvo"},
        {0, 0, "ORVEX C API", 6, "ORVEX C API"},
        {0, 0, "TARQUEL", 5, "TARQUEL"},
        {0, 0, "ORVEX", 1, "ORVEX"},
        {0, 0, "vembrat", 8, "vembrat"},
        {0, 0, "tarquel", 0, "tarquel"},
        {0, 0, "ORVEX_DB_SERVER2", 0, "ORVEX_DB_SERVER2"},
        {1, 1, "TARQUEL", 3, "TARQUEL"},
        {0, 1, "TARQUEL", 7, "TARQUEL"},
        {0, 1, nullptr, 7, "ORVEX"},
    };
    for (const auto& c : cases) {
        runAsOrvexnet = c.network;
        interopServer = c.interop;
        pname = c.name;
        EXPECT_EQ(info().getAppVariantType(), c.variant) << (c.name ? c.name : "(null)");
        EXPECT_STREQ(info().getProgramName(), c.shown);
    }
    runAsOrvexnet = 0;
    interopServer = 0;
    pname = savedName;
}

TEST(RuntimeInfo, LocalDirectoryIsMadeLevelByLevel) {
    orvextest::TempDir home;
    // Declared after home, so HOME is put back before home is destroyed.
    EnvScope env("HOME", home.path().c_str());
    std::string expected = home.path() + "/Vantrel/ORVEX/Temp";
    EXPECT_EQ(createLocalDirectory("Temp"), expected);
    struct stat status;
    ASSERT_EQ(stat(expected.c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(status.st_mode & 077, 0u);  // private to the user
    // Existing levels are fine.
    EXPECT_EQ(createLocalDirectory("Temp"), expected);
    // createDir makes a single level: 0 means made, 2 that it exists already and 3 that the parent
    // is missing.
    EXPECT_EQ(createDir(expected), 2);
    EXPECT_EQ(createDir(home / "fresh"), 0);
    EXPECT_EQ(createDir(home / "no/such"), 3);
}

TEST(RuntimeInfo, LocalDirectoryFailures) {
    orvextest::TempDir dir;
    std::string file = dir.write("plain", "");
    {
        EnvScope env("HOME", file.c_str());  // nothing can be made below a file
        EXPECT_EQ(createLocalDirectory("Temp"), "");
    }
    {
        EnvScope env("HOME", "");
        EXPECT_EQ(createLocalDirectory("Temp"), "");
    }
    {
        // A null value unsets HOME, which is a case apart from the empty text above.
        EnvScope env("HOME", nullptr);
        EXPECT_EQ(createLocalDirectory("Temp"), "");
    }
}

}  // namespace
