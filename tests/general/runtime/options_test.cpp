/*
 * Exercises the command-line scanner, the option store it fills and the lookups that read settings
 * back. Repeated getOpt calls walk one argument list and save each value under the prefix plus the
 * upper-cased option name. getEnvLiteral then looks in the store, next in the prefixed environment
 * variable and last in the plain one. The store, the scan position and pident outlive a call, so
 * the fixture resets them around each test. Scenarios that end the process or change its
 * environment for good run in a child, and text handed out by a lookup is released with
 * Str_Delete_Ex.
 */
#include "general/runtime/options.h"

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "general/runtime/globals.h"
#include "general/runtime/str.h"
#include "support/temp_dir.h"
#include "tests/general/runtime/child_run.h"

namespace {

// Rows with the shapes of the server's table: letters, long-only codes,
// names sharing prefixes, switches.
const getOptTable kTable[] = {
    {'H', "HOME", 1},
    {'p', "PORTNUMBER", 1},
    {'l', "logfile", 1},
    {'D', "debug", 0},
    {'L', "loglevel", 1},
    {'w', "delay", 1},
    {'x', "logxconfig", 1},
    {1000, "inactiveClientPoll", 1},
    {1001, "dcnEnable", 0},
    {1007, "secure", 1},
    {1015, "serverSecurityEnable", 0},
    {1024, "toolOnly", 0},
    {0, nullptr, 0},
};

// What the usage listing makes of kTable: names in lower case, a letter only for rows whose code
// is a character, and "[string]" for rows that take a value. Switches keep the blank after their
// name.
const char kUsage[] = "-I- ORVEX: legal command line parameters:\n"
                      "\t-H -home [string]\n"
                      "\t-p -portnumber [string]\n"
                      "\t-l -logfile [string]\n"
                      "\t-D -debug \n"
                      "\t-L -loglevel [string]\n"
                      "\t-w -delay [string]\n"
                      "\t-x -logxconfig [string]\n"
                      "\t-inactiveclientpoll [string]\n"
                      "\t-dcnenable \n"
                      "\t-secure [string]\n"
                      "\t-serversecurityenable \n"
                      "\t-toolonly \n";

struct Step {
    int code;
    std::string value;  // "<null>": no value
};

class OptionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        oldPident_ = pident;
        pident = "ORVEX";
        // Empties the store and rewinds the scan. Without the rewind, a scan finished by an
        // earlier test would go on answering -1.
        endOpts();
        getOptIndex = 0;
    }
    void TearDown() override {
        endOpts();
        getOptIndex = 0;
        pident = oldPident_;
    }

    // Runs getOpt over args until -1 (and once more) and answers the steps.
    std::vector<Step> scan(std::vector<std::string> args, int ignoreUnknown = 1) {
        // Kept in a member so that the strings outlive this call. args_ must not grow once argv is
        // built, since its pointers lead into these strings.
        args_ = std::move(args);
        args_.insert(args_.begin(), "orvexd");
        std::vector<char*> argv;
        for (std::string& a : args_) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        std::vector<Step> steps;
        // Bounds the loop, so a scanner that stops advancing fails the test instead of hanging it.
        for (int guard = 0; guard < 50; ++guard) {
            // A start value that is neither null nor valid: getOpt must set the pointer itself, to
            // null for a switch, or the copy below would read from address 1.
            char* value = reinterpret_cast<char*>(1);
            int code = getOpt(static_cast<int>(args_.size()), argv.data(), "ORVEX", kTable, &value, ignoreUnknown);
            if (code == -1) break;
            // The store releases a value when its option comes again: copy it now.
            steps.push_back({code, value ? value : "<null>"});
        }
        char* value = nullptr;
        EXPECT_EQ(getOpt(static_cast<int>(args_.size()), argv.data(), "ORVEX", kTable, &value, ignoreUnknown), -1)
            << "a finished scan stays finished";
        return steps;
    }

    // The setting's value as a std::string, "<null>" when unset; releases it.
    static std::string setting(const char* name, int raw = 0) {
        // With raw 0 the lookup tries the prefixed and the plain form of the name; with raw 1 it
        // uses the name unchanged.
        char* value = getEnvLiteral(name, raw);
        if (!value) return "<null>";
        std::string text = value;
        Str_Delete_Ex(nullptr, value);
        return text;
    }

    std::vector<std::string> args_;
    const char* oldPident_ = nullptr;
};

std::string describe(const std::vector<Step>& steps) {
    std::string text;
    for (const Step& s : steps) text += std::to_string(s.code) + "=" + s.value + ";";
    return text;
}

TEST_F(OptionsTest, ScanTable) {
    // Codes appear as numbers: 'H' is 72 and 'p' is 112, so "-H /opt/x" gives "72=/opt/x;". A
    // unique start of a name is enough, as in "-logf", but a single letter must match a row's code
    // exactly, so "-d" is unknown. An option that takes a value takes the next word even if it
    // looks like an option: "-p -H" gives "112=-H;". A plain word, a lone "-" or "/", or a missing
    // value ends the scan, and an unknown option answers 0.
    const struct {
        std::vector<std::string> args;
        std::string steps;
    } cases[] = {
        {{"-H", "/opt/x", "-p", "4000"}, "72=/opt/x;112=4000;"},
        {{"/HOME", "/opt/x"}, "72=/opt/x;"},
        {{"-home", "a", "-HoMe", "b"}, "72=a;72=b;"},
        {{"-logf", "a.log", "-logl", "3", "-logx", "c.xml"}, "108=a.log;76=3;120=c.xml;"},
        {{"-secure", "on", "-inact", "5"}, "1007=on;1000=5;"},
        {{"-debug", "-D", "-dcnEnable"}, "68=<null>;68=<null>;1001=<null>;"},
        {{"-p", "-H"}, "112=-H;"},
        {{"-p"}, ""},
        {{"plain", "-H", "/x"}, ""},
        {{"-H", "/x", "plain", "-p", "1"}, "72=/x;"},
        {{"-", "-H", "/x"}, ""},
        {{"/", "-H", "/x"}, ""},
        {{"-zzz", "-H", "/x"}, "0=<null>;72=/x;"},
        {{"-q", "-d"}, "0=<null>;0=<null>;"},
        {{}, ""},
    };
    for (const auto& c : cases) {
        // SetUp ran only once for the whole table, so each row needs its own reset.
        endOpts();
        getOptIndex = 0;
        std::string joined;
        for (const std::string& a : c.args) joined += a + " ";
        EXPECT_EQ(describe(scan(c.args)), c.steps) << joined;
    }
}

TEST_F(OptionsTest, ValuesGoToTheStoreUnderThePrefixedUpperCaseKey) {
    scan({"-H", "/first", "-logfile", "d.log", "-H", "/second", "-p"});
    EXPECT_EQ(setting("ORVEXHOME", 1), "/second");
    EXPECT_EQ(setting("ORVEXLOGFILE", 1), "d.log");
    EXPECT_EQ(setting("ORVEXPORTNUMBER", 1), "<null>") << "a value-less last option is dropped";
    // Without raw, the short name, the lower-case name and the prefixed name all lead to the same
    // store entries, ORVEXHOME and ORVEXLOGFILE.
    EXPECT_EQ(setting("HOME"), "/second");
    EXPECT_EQ(setting("logfile"), "d.log");
    EXPECT_EQ(setting("ORVEXHOME"), "/second");
}

TEST_F(OptionsTest, ScanValueIsTheStoresInternedText) {
    std::vector<std::string> args = {"orvexd", "-H", "/opt/home"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    char* value = nullptr;
    ASSERT_EQ(getOpt(3, argv.data(), "ORVEX", kTable, &value, 0), 'H');
    char* again = Str_Save_Ex(nullptr, "/opt/home");
    // EXPECT_EQ on char pointers compares addresses. Saving equal text again gives back the same
    // shared copy, so the scan's value must be that copy and not the argv text.
    EXPECT_EQ(value, again);
    EXPECT_NE(value, argv[2]);
    Str_Delete_Ex(nullptr, again);
}

TEST_F(OptionsTest, HelpListsTheTableAndExitsZero) {
    // Case decides for a single letter: "-h" asks for help, while "-H" is the HOME option. Longer
    // forms ignore case, and "-HE" can only be a start of "help".
    const std::vector<std::string> helps = {"-h", "-help", "-HE", "/help", "-hel", "-HELP"};
    for (const std::string& help : helps) {
        ChildResult r = runInChild([&] { scan({"-H", "/x", help, "-p", "1"}); });
        EXPECT_EQ(r.exitCode, 0) << help;
        EXPECT_EQ(r.err, kUsage) << help;
    }
}

TEST_F(OptionsTest, UsageListingExitsZero) {
    ChildResult r = runInChild([] { usageOpts("ORVEX", kTable); });
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, kUsage);
}

TEST_F(OptionsTest, CommandLineErrorsExitOne) {
    // Ambiguity is fatal even when unknown options are ignored. The message names the first two
    // matching rows, the later one first: "-log" also fits logxconfig, but only loglevel and
    // logfile are shown. A "/" is reported as "-", with the caller's case kept.
    const struct {
        std::vector<std::string> args;
        int ignoreUnknown;
        std::string err;
    } cases[] = {
        {{"-log", "x"}, 1, "-E- ORVEX: command line parameter \"-log\" is ambiguous (loglevel/logfile)\n"},
        {{"/LO"}, 1, "-E- ORVEX: command line parameter \"-LO\" is ambiguous (loglevel/logfile)\n"},
        {{"-de", "x"}, 1, "-E- ORVEX: command line parameter \"-de\" is ambiguous (delay/debug)\n"},
        {{"-zzz"}, 0, "-E- ORVEX: unknown command line parameter \"-zzz\"\n"},
        {{"-H", "/x", "-q"}, 0, "-E- ORVEX: unknown command line parameter \"-q\"\n"},
    };
    for (const auto& c : cases) {
        ChildResult r = runInChild([&] { scan(c.args, c.ignoreUnknown); });
        EXPECT_EQ(r.exitCode, 1) << c.err;
        EXPECT_EQ(r.err, c.err);
    }
}

// Unsets the variables it was told about when the test ends, even after a failed ASSERT, so that
// they do not leak into later tests. It does not restore earlier values.
class EnvVars {
public:
    ~EnvVars() {
        for (const std::string& name : names_) unsetenv(name.c_str());
    }
    void set(const std::string& name, const std::string& value) {
        names_.push_back(name);
        setenv(name.c_str(), value.c_str(), 1);
    }
    // The name is recorded here too, so a variable that the tested code sets later, like R2PUT, is
    // also removed at the end.
    void unset(const std::string& name) {
        names_.push_back(name);
        unsetenv(name.c_str());
    }

private:
    std::vector<std::string> names_;
};

TEST_F(OptionsTest, LookupOrderStoreThenPrefixedThenPlainEnvironment) {
    EnvVars env;
    env.set("ORVEXR2SETTING", "prefixed");
    env.set("R2SETTING", "plain");
    EXPECT_EQ(setting("R2SETTING"), "prefixed");
    EXPECT_EQ(setting("ORVEXR2SETTING"), "prefixed");
    // Sources are taken away one at a time from the front of the lookup order, so each check shows
    // the next one taking over.
    unsetenv("ORVEXR2SETTING");
    EXPECT_EQ(setting("R2SETTING"), "plain");
    EXPECT_EQ(setting("ORVEXR2SETTING"), "plain") << "a prefixed name falls back to the plain one";
    unsetenv("R2SETTING");
    EXPECT_EQ(setting("R2SETTING"), "<null>");

    const getOptTable table[] = {{1, "r2setting", 1}, {0, nullptr, 0}};
    std::string a0 = "x", a1 = "-r2setting", a2 = "from command line";
    char* argv[] = {&a0[0], &a1[0], &a2[0], nullptr};
    char* value = nullptr;
    ASSERT_EQ(getOpt(3, argv, "ORVEX", table, &value, 0), 1);
    // Gives the store a competing environment value; without it the next checks would not show
    // that the store wins.
    env.set("R2SETTING", "plain");
    EXPECT_EQ(setting("R2SETTING"), "from command line");
    EXPECT_EQ(setting("ORVEXR2SETTING"), "from command line");
    EXPECT_EQ(setting("R2SETTING", 1), "plain") << "raw names are used unchanged";
    EXPECT_EQ(setting("ORVEXR2SETTING", 1), "from command line");
}

TEST_F(OptionsTest, EnvironmentNamesKeepTheCallersCase) {
    EnvVars env;
    env.unset("ORVEXcertdb");
    env.set("certdb", "/keys/plain");
    // A decoy: only store keys are upper-cased, so a lookup of "certdb" must pass over this
    // variable.
    env.set("ORVEXCERTDB", "/keys/upper");
    EXPECT_EQ(setting("certdb"), "/keys/plain");
    env.set("ORVEXcertdb", "/keys/prefixed");
    EXPECT_EQ(setting("certdb"), "/keys/prefixed");
}

TEST_F(OptionsTest, WithoutPrefixNamesAreUnchanged) {
    EnvVars env;
    env.set("R2ONLYPLAIN", "v");
    env.set("ORVEXR2ONLYPLAIN", "w");
    // With no prefix the value "w" must not be found. TearDown puts the old pident back.
    pident = nullptr;
    EXPECT_EQ(setting("R2ONLYPLAIN"), "v");
    char* direct = sys_unix_get_env("R2ONLYPLAIN");
    ASSERT_NE(direct, nullptr);
    EXPECT_STREQ(direct, "v");
    Str_Delete_Ex(nullptr, direct);
}

TEST_F(OptionsTest, CertificateFolderFallsBackToHome) {
    EnvVars env;
    env.unset("ORVEXcertdb");
    env.unset("certdb");
    // With both forms of certdb gone, the lookup moves on to the HOME setting, found here as
    // ORVEXHOME.
    env.set("ORVEXHOME", "/opt/orvex");
    char* value = getCertDBEnvLiteral();
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(value, "/opt/orvex");
    Str_Delete_Ex(nullptr, value);
    env.set("certdb", "/keys");
    value = getCertDBEnvLiteral();
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(value, "/keys");
    Str_Delete_Ex(nullptr, value);
}

TEST_F(OptionsTest, PutAndGetEnvironment) {
    EnvVars env;
    env.unset("R2PUT");
    EXPECT_EQ(sys_unix_get_env_literal("R2PUT"), nullptr);
    // The value holds an equals sign and a blank, and both must come back unchanged.
    EXPECT_EQ(sys_unix_put_env("R2PUT", "a=b c"), 0);
    EXPECT_STREQ(getenv("R2PUT"), "a=b c");
    char* value = sys_unix_get_env_literal("R2PUT");
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(value, "a=b c");
    Str_Delete_Ex(nullptr, value);
}

TEST_F(OptionsTest, RemovedEntryIsGoneAndOthersStay) {
    scan({"-H", "/h", "-secure", "on"});
    // removeOpt wants the full store key, prefix and upper case included, and answers 1 only if an
    // entry was there.
    EXPECT_EQ(removeOpt("ORVEXSECURE"), 1);
    EXPECT_EQ(removeOpt("ORVEXSECURE"), 0);
    EnvVars env;
    // Clears both environment forms, so the lookup after the removal has nowhere else to find a
    // value.
    env.unset("ORVEXsecure");
    env.unset("secure");
    EXPECT_EQ(setting("secure"), "<null>");
    EXPECT_EQ(setting("HOME"), "/h");
}

// In a child: HOME set to home, LOCALDATA set nowhere.
void withoutLocalData(const std::string& home) {
    setenv("HOME", home.c_str(), 1);
    unsetenv("ORVEXHOME");
    unsetenv("LOCALDATA");
    unsetenv("ORVEXLOCALDATA");
    pident = "ORVEX";
}

TEST_F(OptionsTest, LocalDataIsCreatedOnceAndExported) {
    orvextest::TempDir temp("options_test");
    ASSERT_FALSE(temp.path().empty());
    const std::string home = temp.path();
    ChildResult r = runInChild([&] {
        withoutLocalData(home);
        char* first = getEnvLiteral("LOCALDATA", 0);
        const std::string expected = home + "/Vantrel/ORVEX/Temp";
        struct stat st;
        if (!first || expected != first || stat(expected.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) _exit(10);
        if (!getenv("LOCALDATA") || expected != getenv("LOCALDATA")) _exit(11);
        char* second = getEnvLiteral("LOCALDATA", 0);
        // Compares addresses, not text: the second lookup must hand back the very string of the
        // first.
        if (second != first) _exit(12);
    });
    EXPECT_EQ(r.exitCode, 0) << r.err;
}

TEST_F(OptionsTest, LocalDataWithoutAUsableHomeIsTheEmptyText) {
    ChildResult r = runInChild([] {
        // No directory can be created under /proc, so the lookup answers an empty text, not null,
        // and LOCALDATA stays unset.
        withoutLocalData("/proc/self/no-such-dir");
        char* value = getEnvLiteral("LOCALDATA", 0);
        if (!value || *value || getenv("LOCALDATA")) _exit(10);
    });
    EXPECT_EQ(r.exitCode, 0) << r.err;
}

}  // namespace
