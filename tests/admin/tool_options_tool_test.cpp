// tarquel's command line read in-process: operation bits and values of every
// option, the values that are refused, passwords wiped from the argument
// vector, settings taken from the environment, and the address checks.
// Exits of the parser itself (help, unknown, ambiguous) are run as real
// processes in the integration tests.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "admin/tool_options.h"
#include "general/runtime/globals.h"
#include "general/runtime/options.h"

namespace {

using OrvexdProtocol::ToolCommandLine;

// The one answer expected for every refused command line, whichever option was at fault.
const char kCommandLineError[] = "Error in command line parameters.";

// An argument vector whose texts may be changed by the reader.
struct Argv {
    explicit Argv(const std::vector<std::string>& args) {
        words.push_back("tarquel");
        words.insert(words.end(), args.begin(), args.end());
        // Pointers are taken only after words is complete, because a growing vector would move its
        // strings. The program name is words[0], so args[i] becomes argument i + 1.
        for (std::string& w : words) pointers.push_back(&w[0]);
        // Ends the vector as a real argv ends, with a null that argc does not count.
        pointers.push_back(nullptr);
    }
    int argc() const { return int(words.size()); }
    char** argv() { return pointers.data(); }
    std::vector<std::string> words;
    std::vector<char*> pointers;
};

class ToolCommandLineTest : public ::testing::Test {
protected:
    void SetUp() override {
        pident = "ORVEX";
        // The parser's position is a global, so it has to go back to 0 before each command line;
        // read does the same for tests that parse more than once.
        getOptIndex = 0;
        removeOpt("ORVEXPASSWORD");
        removeOpt("ORVEXNEWPASSWORD");
        secureModeMcsEnabled = secureModeFilePath = secureModeCertLabel = "";
        // Settings from the shell that runs the tests would otherwise show up as values nobody
        // passed.
        for (const char* name : {"ORVEXPASSWORD", "certName", "keyDB", "mcs"}) unsetenv(name);
    }
    void TearDown() override {
        // The environment belongs to the whole process, so it is cleared again for whatever test
        // runs next.
        for (const char* name : {"ORVEXPASSWORD", "certName", "keyDB", "mcs"}) unsetenv(name);
    }

    // Reads the arguments into cl; the reader's answer as text ("" for null).
    std::string read(const std::vector<std::string>& args, ToolCommandLine& cl) {
        Argv a(args);
        getOptIndex = 0;
        const char* result = OrvexdProtocol::ProcessCommandLine(a.argc(), a.argv(), cl);
        // The copy keeps each word's old length, so a wiped password would be a string of zero
        // characters and not equal "". The loop below reads each word again as a C string, which
        // makes it compare as empty.
        lastArgv = a.words;
        for (size_t i = 0; i < lastArgv.size(); ++i) lastArgv[i] = a.pointers[i];  // up to a wiped zero
        return result ? result : "";
    }

    std::vector<std::string> lastArgv;
};

TEST_F(ToolCommandLineTest, EachOperationOptionSetsItsBit) {
    const struct {
        std::vector<std::string> args;
        uint32_t bit;
    } cases[] = {
        {{"-u"}, OrvexdProtocol::OP_USERLIST},
        {{"-l"}, OrvexdProtocol::OP_LOCKLIST},
        {{"-K"}, OrvexdProtocol::OP_KILLSERVER},
        {{"-D"}, OrvexdProtocol::OP_ZBLSERVER},
        {{"-p", "x"}, OrvexdProtocol::OP_NEWPASSWORD},
        {{"-U", "1:f"}, OrvexdProtocol::OP_UNLOCK},
        {{"-k", "1"}, OrvexdProtocol::OP_KILLPROCESS},
        {{"-serverLogging", "3"}, OrvexdProtocol::OP_SERVERLOGGING},
        {{"-dcnInfo"}, OrvexdProtocol::OP_DCNINFO},
        {{"-dcnEnable"}, OrvexdProtocol::OP_DCNENABLE},
        {{"-dcnDisable"}, OrvexdProtocol::OP_DCNDISABLE},
        {{"-dcnBrokerUri", "u"}, OrvexdProtocol::OP_DCNBROKERURI},
        {{"-dcnChannelName", "c"}, OrvexdProtocol::OP_DCNCHANNELNAME},
        {{"-dcnInit"}, OrvexdProtocol::OP_DCNINIT},
        {{"-ernInfo"}, OrvexdProtocol::OP_ERNINFO},
        {{"-ernEnable"}, OrvexdProtocol::OP_ERNENABLE},
        {{"-ernDisable"}, OrvexdProtocol::OP_ERNDISABLE},
        {{"-nrdUserFilterLimit", "5"}, OrvexdProtocol::OP_NRDUSERFILTERLIMIT},
        {{"-nrdGroupFilterLimit", "5"}, OrvexdProtocol::OP_NRDGROUPFILTERLIMIT},
        {{"-urlPrefix", "http://a"}, OrvexdProtocol::OP_URLPREFIX},
        {{"-tomcatTimeout", "5"}, OrvexdProtocol::OP_TOMCATTIMEOUT},
        {{"-useCardAuthentication"}, OrvexdProtocol::OP_USECARDAUTHENTICATION},
        {{"-doNotUseCardAuthentication"}, OrvexdProtocol::OP_DONOTUSECARDAUTHENTICATION},
        {{"-useOSUserAuthentication"}, OrvexdProtocol::OP_USEOSUSERAUTHENTICATION},
        {{"-doNotUseOSUserAuthentication"}, OrvexdProtocol::OP_DONOTUSEOSUSERAUTHENTICATION},
        {{"-wvkHost", "h"}, OrvexdProtocol::OP_WVKHOST},
        {{"-wvkPort", "8080"}, OrvexdProtocol::OP_WVKPORT},
        {{"-wvkProtocol", "https"}, OrvexdProtocol::OP_WVKPROTOCOL},
        {{"-sssAuthenticationMode", "UserKeys"}, OrvexdProtocol::OP_SSSAUTHENTICATIONMODE},
        // Abbreviations and letter case of long names.
        {{"-ernI"}, OrvexdProtocol::OP_ERNINFO},
        {{"-killserver"}, OrvexdProtocol::OP_KILLSERVER},
        {{"-KILLP", "2"}, OrvexdProtocol::OP_KILLPROCESS},
        {{"/userlist"}, OrvexdProtocol::OP_USERLIST},
    };
    // Single letters depend on case: "-K" and "-k" expect different bits, as "-D" here and "-d"
    // below do. Long names do not, so "-KILLP" is still a short form of the kill-process option.
    for (const auto& c : cases) {
        ToolCommandLine cl;
        EXPECT_EQ(read(c.args, cl), "") << c.args[0];
        // Compares the whole word and not just one bit, so an option that also set a second
        // operation would fail. This is why each case starts with a fresh cl.
        EXPECT_EQ(cl.operations, c.bit) << c.args[0];
    }
    // Options that request no operation.
    ToolCommandLine cl;
    // These set the server, the password and the TLS settings; alone they leave nothing to do,
    // which the address check later reports as "No operation specified".
    EXPECT_EQ(read({"-d", "5000@h", "-P", "pw", "-mcs", "on", "-keyDB", "k.kdb", "-certName", "c"}, cl), "");
    EXPECT_EQ(cl.operations, 0u);
}

TEST_F(ToolCommandLineTest, ValuesAreKeptPerOption) {
    ToolCommandLine cl;
    // All value options go into one command line, so a value stored in another option's field
    // would show. Numbers may carry blanks and a sign: " -3 " reads as -3 and "+20" as 20.
    ASSERT_EQ(read({"-k",
                    "5",
                    "-U",
                    "7:dir/file.dat",
                    "-serverLogging",
                    " -3 ",
                    "-nrdUserFilterLimit",
                    "100",
                    "-nrdGroupFilterLimit",
                    "+20",
                    "-tomcatTimeout",
                    " 30",
                    "-dcnBrokerUri",
                    "tcp://b:1",
                    "-dcnChannelName",
                    "chan",
                    "-urlPrefix",
                    "HTTP://Web.Example/X",
                    "-wvkHost",
                    "WVK.Host",
                    "-wvkPort",
                    "08080",
                    "-wvkProtocol",
                    "HTTPS",
                    "-sssAuthenticationMode",
                    "userkeys",
                    "-d",
                    "129@server.example"},
                   cl),
              "");
    EXPECT_EQ(cl.killProcessId, 5);
    EXPECT_EQ(cl.unlockProcessId, 7);
    EXPECT_EQ(cl.file_name, "dir/file.dat");
    EXPECT_EQ(cl.serverLoggingLevel, -3);
    EXPECT_EQ(cl.nrdUserFilterLimit, 100);
    EXPECT_EQ(cl.nrdGroupFilterLimit, 20);
    // Kept as typed, with its leading blank, although the value must be numeric: "ten" is refused
    // in a later test.
    EXPECT_EQ(cl.tomcatTimeoutValue, " 30");
    EXPECT_EQ(cl.dcnBrokerUri, "tcp://b:1");
    EXPECT_EQ(cl.dcnChannelName, "chan");
    EXPECT_EQ(cl.urlPrefix, "HTTP://Web.Example/X");  // normalised when sent
    EXPECT_EQ(cl.wvkHost, "WVK.Host");  // lower-cased when sent
    // The port stays a text as well, so its leading zero survives.
    EXPECT_EQ(cl.wvkPort, "08080");
    EXPECT_EQ(cl.wvkProtocol, "HTTPS");
    EXPECT_EQ(cl.sssAuthenticationModeLabel, "userkeys");  // the server judges it
    EXPECT_STREQ(cl.server_id, "129@server.example");
}

TEST_F(ToolCommandLineTest, KillAndUnlockKeepTheirOwnProcessIds) {
    // Both orders are needed. If the two options shared one field the later would win, giving 7
    // for both in the first case and 5 for both in the second.
    for (const auto& args :
         {std::vector<std::string>{"-k", "5", "-U", "7:f"}, std::vector<std::string>{"-U", "7:f", "-k", "5"}}) {
        ToolCommandLine cl;
        ASSERT_EQ(read(args, cl), "");
        EXPECT_EQ(cl.killProcessId, 5);
        EXPECT_EQ(cl.unlockProcessId, 7);
    }
}

TEST_F(ToolCommandLineTest, UnlockFileNamesEndAtWhiteSpaceAndMayBeLong) {
    // Must arrive whole, so reading the name into a short fixed buffer would show as a cut text.
    const std::string longName(5000, 'n');
    const struct {
        std::string value;
        int32_t pid;
        std::string file;
    } cases[] = {
        {"12:name rest", 12, "name"},
        {"12: \tname\tmore", 12, "name"},
        {" -4:x", -4, "x"},
        {"3:" + longName, 3, longName},
    };
    for (const auto& c : cases) {
        ToolCommandLine cl;
        // Blanks after the colon are skipped and the name ends at the next blank: "12:
        // \tname\tmore" gives process 12 and "name". Blanks and a sign may stand before the
        // number, as in " -4:x".
        ASSERT_EQ(read({"-U", c.value}, cl), "") << c.value;
        EXPECT_EQ(cl.unlockProcessId, c.pid);
        EXPECT_EQ(cl.file_name, c.file);
    }
}

TEST_F(ToolCommandLineTest, ValuesThatAreNotWhatTheOptionNeedsAreRefused) {
    // Numbers must fill the whole value and fit the type, so "5x" and "99999999999" fail alike. An
    // unlock value needs a number, a colon and a name that is not blank: "7", ":file" and "7:   "
    // each lack one of them.
    const std::vector<std::vector<std::string>> cases = {
        {"-k", "abc"},
        {"-k", "5x"},
        {"-k", "99999999999"},
        {"-serverLogging", "high"},
        {"-nrdUserFilterLimit", "1.5"},
        {"-nrdGroupFilterLimit", "many"},
        {"-tomcatTimeout", "ten"},
        {"-U", "7"},
        {"-U", ":file"},
        {"-U", "7:"},
        {"-U", "7:   "},
        {"-U", "x:file"},
        {"-U", " :file"},
        // A plain word ends the options; so does an option without its value.
        {"-u", "word", "-l"},
        {"-u", "-d"},
        {"-u", "-"},
    };
    for (const auto& args : cases) {
        ToolCommandLine cl;
        std::string joined;
        for (const std::string& a : args) joined += a + " ";
        // One bad part refuses the whole line: in "-u word -l" both options are valid, yet the
        // answer is still the error.
        EXPECT_EQ(read(args, cl), kCommandLineError) << joined;
    }
}

TEST_F(ToolCommandLineTest, PasswordsAreWipedFromTheArgumentVector) {
    ToolCommandLine cl;
    ASSERT_EQ(read({"-P", "old secret", "-u", "-p", "new secret", "-d", "5000@h"}, cl), "");
    // The argument is wiped and its vector is gone by now, so this passes only if the reader keeps
    // the password in storage of its own.
    EXPECT_STREQ(cl.password, "old secret");
    EXPECT_STREQ(cl.newpassword, "new secret");
    // With the program name at 0, "-P" is argument 1 and its value 2; "-p" is 4 and its value 5.
    EXPECT_EQ(lastArgv[2], "");
    EXPECT_EQ(lastArgv[5], "");
    // An ordinary value is left alone, so only the passwords are wiped.
    EXPECT_EQ(lastArgv[7], "5000@h");
    ToolCommandLine longForm;
    // The long names must wipe too. read has replaced lastArgv, so the indexes below belong to
    // this second line.
    ASSERT_EQ(read({"-password", "abc", "-newpassword", "def"}, longForm), "");
    EXPECT_STREQ(longForm.password, "abc");
    EXPECT_EQ(lastArgv[2], "");
    EXPECT_EQ(lastArgv[4], "");
}

TEST_F(ToolCommandLineTest, WithoutAnOptionThePasswordAndTlsSettingsComeFromTheEnvironment) {
    setenv("ORVEXPASSWORD", "from environment", 1);
    setenv("certName", "env label", 1);
    setenv("keyDB", "env.kdb", 1);
    setenv("mcs", "env mcs", 1);
    ToolCommandLine cl;
    // Only the key file is given as an option, so this one call shows both sides: "option.kdb"
    // beats "env.kdb", and the other settings fall back to the environment.
    ASSERT_EQ(read({"-u", "-keyDB", "option.kdb"}, cl), "");
    EXPECT_STREQ(cl.password, "from environment");
    EXPECT_STREQ(secureModeCertLabel, "env label");
    EXPECT_STREQ(secureModeFilePath, "option.kdb");
    EXPECT_STREQ(secureModeMcsEnabled, "env mcs");

    ToolCommandLine given;
    // ORVEXPASSWORD is still set here, so this shows that the option wins and not merely that it
    // is read.
    ASSERT_EQ(read({"-u", "-P", "from option"}, given), "");
    EXPECT_STREQ(given.password, "from option");

    unsetenv("ORVEXPASSWORD");
    // The variable and the option entry are cleared separately, as in SetUp, so that neither can
    // supply a password to the next read.
    removeOpt("ORVEXPASSWORD");
    ToolCommandLine none;
    ASSERT_EQ(read({"-u"}, none), "");
    // No password is a null pointer, which differs from an empty one.
    EXPECT_EQ(none.password, nullptr);
}

TEST_F(ToolCommandLineTest, TheAddressIsCheckedBeforeConnecting) {
    // The cases fix the order of the checks: operation, server, port, then host. "128@" has both a
    // bad port and no host, and the port is reported. Ports 129 to 65535 pass, with 128 and 65536
    // just outside. A number too large for an int is reported as 2147483647. Text without a
    // leading number lacks a port; "5000x@h" has one but no '@' right behind it, so its host is
    // not found.
    const struct {
        uint32_t operations;
        const char* server;
        std::string failure;
        uint16_t port;
        std::string host;
    } cases[] = {
        {0, "5000@h", "No operation specified", 0, ""},
        {1, nullptr, "Server not specified", 0, ""},
        {1, "128@h", "Illegal port number '128'", 0, ""},
        {1, "129@h", "", 129, "h"},
        {1, "65535@server.example", "", 65535, "server.example"},
        {1, "65536@h", "Illegal port number '65536'", 0, ""},
        {1, "70000@h", "Illegal port number '70000'", 0, ""},
        {1, "-1@h", "Illegal port number '-1'", 0, ""},
        {1, "0@h", "Illegal port number '0'", 0, ""},
        {1, "99999999999@h", "Illegal port number '2147483647'", 0, ""},
        {1, "128@", "Illegal port number '128'", 0, ""},
        {1, "5000@", "Illegal hostname in '5000@'", 0, ""},
        {1, "5000", "hostname not found", 0, ""},
        {1, "5000 h", "hostname not found", 0, ""},
        {1, "5000x@h", "hostname not found", 0, ""},
        {1, "@h", "server port number not specified", 0, ""},
        {1, "host", "server port number not specified", 0, ""},
        {1, "", "server port number not specified", 0, ""},
    };
    for (const auto& c : cases) {
        ToolCommandLine cl;
        // The fields are set directly, without the parser. The 1 in the table only stands for some
        // requested operation.
        cl.operations = c.operations;
        cl.server_id = c.server;
        std::string failure;
        const bool ok = OrvexdProtocol::tool_checkCommandLine(cl, failure);
        // The result and the text must agree: true comes with an empty failure, false with a
        // message.
        EXPECT_EQ(ok, c.failure.empty()) << (c.server ? c.server : "(none)");
        EXPECT_EQ(failure, c.failure) << (c.server ? c.server : "(none)");
        // Port and host are compared only after success; the 0 and "" in the failing rows are
        // fillers and expect nothing.
        if (ok) {
            EXPECT_EQ(cl.portno, c.port);
            EXPECT_EQ(cl.hostname, c.host);
        }
    }
}

}  // namespace
