/*
 * Checks how connection settings are derived from constructor arguments, validated, printed and
 * used to hand out certificate labels. Constructor arguments are the directory, mode, keyring,
 * label, timeout, store and server flag, and a null leaves a setting at its default. Validation
 * reports a problem by throwing, and a small helper turns that into a string for comparison. Tests
 * that need real files make them in a temporary directory. The label tests depend on call order,
 * because taking a label changes the configuration.
 */
#include "general/tls/ssl_configuration.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "general/runtime/exception.h"
#include "support/server_fixture.h"

using SSL::SslConfiguration;

namespace {

const char Unfound[] = "/nonexistent/k.p12";

// The brief text of the validation failure, "" when it validated.
std::string validation(const SslConfiguration& c) {
    // The return value is dropped on purpose here: a failure shows up as a SecureCommsException,
    // whose text is compared by the callers.
    try {
        c.validConfiguration();
        return "";
    } catch (const SecureCommsException& e) {
        return e.what();
    }
}

// Gives validation one keyring with its stash file, a.p12 and a.pwd, and one without, only.p12.
// The contents are just "x", so validation can be checking no more than that the files are there.
// The destructor removes the tree, even after a failed assertion.
class Files {
public:
    Files() : dir(orvextest::makeTempDir()) {
        orvextest::writeFile(dir + "/a.p12", "x");
        orvextest::writeFile(dir + "/a.pwd", "x");
        orvextest::writeFile(dir + "/only.p12", "x");
    }
    ~Files() { orvextest::removeTree(dir); }
    std::string dir;
};

}  // namespace

TEST(SslConfiguration, DefaultsAndDerivedNames) {
    // With everything but the directory null, a server gets file names under certdb, a label, a
    // cipher list and a 5000 timeout.
    SslConfiguration server("/h", nullptr, nullptr, nullptr, nullptr, nullptr, true);
    EXPECT_EQ("/h/certdb/server_authentication.p12", server.getKeyringFileName());
    EXPECT_EQ("/h/certdb/server_authentication.pwd", server.getStashFileName());
    EXPECT_EQ("CorvaneSV1", server.getKeyringLabel());
    EXPECT_EQ("352F0A", server.getCipherSuite());
    EXPECT_EQ(5000, server.getRecvTimeout());
    EXPECT_FALSE(server.secureModeEnabled());
    EXPECT_EQ("", validation(server));  // secure mode off: no file is checked

    // The directory is joined as given, so "/h/" yields a double slash. Unlike the server, a
    // client has no default label, and a timeout text of "0" is kept as 0 and not replaced by the
    // default.
    SslConfiguration client("/h/", nullptr, nullptr, nullptr, "0", nullptr, false);
    EXPECT_EQ("/h//certdb/client_authentication.p12", client.getKeyringFileName());
    EXPECT_EQ("", client.getKeyringLabel());
    EXPECT_EQ(0, client.getRecvTimeout());

    // The stash name comes from the keyring name: a.p12 and a.p12.old both lead to a.pwd, while a
    // name without an extension is used unchanged.
    struct {
        const char* keyring;
        const char* stash;
    } stashes[] = {{"/k/a.p12", "/k/a.pwd"}, {"/k/a.p12.old", "/k/a.pwd"}, {"/k/key", "/k/key"}};
    for (const auto& s : stashes)
        EXPECT_EQ(s.stash,
                  SslConfiguration("/h", nullptr, s.keyring, nullptr, nullptr, nullptr, false).getStashFileName());

    // A null directory is refused by the constructor itself, before any validation. The step name
    // in the message is empty, hence the two spaces after QMXit.
    try {
        SslConfiguration none(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, true);
        FAIL() << "a null directory was taken";
    } catch (const SecureCommsException& e) {
        EXPECT_STREQ("QMXit  failed: ORVEXHOME is not set", e.what());
    }
}

TEST(SslConfiguration, ValidationChecksInOrder) {
    Files f;
    const std::string good = f.dir + "/a.p12";
    const std::string noStash = f.dir + "/only.p12";
    const std::string badOption =
        "QMXit SslValidateConfig failed: The secure connection attempt failed.\n\nThe command line option was "
        "incorrectly formed";
    const std::string invalid =
        "QMXit SslValidateConfig failed: The secure connection attempt failed.\n\nThe supplied configuration "
        "options are invalid.";
    // Ends before the path, because the cases that share it use different keyring files; the
    // comparison is by prefix.
    const std::string noKeyring = "QMXit SslValidateConfig:KDBexist failed: The secure connection attempt "
                                  "failed.\n\nThe keyring file could not be found.\n(QMXit key file=";
    const std::string noStashText = "QMXit SslValidateConfig failed: The secure connection attempt failed.\n\nThe "
                                    "stash file could not be found.\n(QMXit key file=" +
                                    f.dir + "/only.pwd)";
    const std::string range =
        "QMXit SslValidateConfig failed: The secure connection attempt failed.\n\nTimeout value out of "
        "range.\n(QMXit key file=0)";
    // Each row changes a few settings of an otherwise valid configuration. The server's timeout
    // range includes both ends: 100 and 60000 pass, 99 and 60001 fail, and text such as "5s" gets
    // the same range message. A client accepts 0. A given keyring combined with the store fails as
    // an invalid option even though the file is missing, so that check comes before the file
    // lookup.
    struct Case {
        const char* name;
        const char* mode;
        std::string keyring;  // "" for the default
        const char* timeout;
        const char* store;
        bool server;
        std::string expected;  // prefix of the failure, "" for valid
    } cases[] = {
        {"server on in quotes", "\"ON\"", good, nullptr, nullptr, true, ""},
        {"server yes", "yes", good, nullptr, nullptr, true, badOption},
        {"server off, no files", "off", Unfound, nullptr, nullptr, true, ""},
        {"server on, no keyring", "on", Unfound, nullptr, nullptr, true, noKeyring},
        {"server on, no stash", "on", noStash, nullptr, nullptr, true, noStashText},
        {"server timeout 99", "on", good, "99", nullptr, true, range},
        {"server timeout 100", "on", good, "100", nullptr, true, ""},
        {"server timeout 60000", "on", good, "60000", nullptr, true, ""},
        {"server timeout 60001", "on", good, "60001", nullptr, true, range},
        {"server timeout text", "on", good, "5s", nullptr, true, range},
        {"server with the store", "on", "", nullptr, "on", true, invalid},
        {"client with a mode", "on", good, nullptr, nullptr, false, invalid},
        {"client timeout 0", nullptr, good, "0", nullptr, false, ""},
        {"client, no keyring", nullptr, Unfound, nullptr, nullptr, false, noKeyring},
        {"client default keyring with the store", nullptr, "", nullptr, "on", false, noKeyring},
        {"client given keyring with the store", nullptr, Unfound, nullptr, "\"on\"", false, invalid},
    };
    for (const Case& c : cases) {
        // An empty keyring in the table becomes null, which selects the default name under certdb.
        // Files creates no such directory, so a client using that default reports a missing
        // keyring.
        SslConfiguration config(f.dir.c_str(), c.mode, c.keyring.empty() ? nullptr : c.keyring.c_str(), nullptr,
                                c.timeout, c.store, c.server);
        std::string failure = validation(config);
        // An empty expectation needs its own branch, since every string starts with the empty
        // prefix and the check below would accept any failure.
        if (c.expected.empty())
            EXPECT_EQ("", failure) << c.name;
        else
            EXPECT_EQ(0u, failure.rfind(c.expected, 0)) << c.name << ": " << failure;
    }
}

TEST(SslConfiguration, Pkcs11SettingsNeedDriverAndLabel) {
    Files f;
    const std::string good = f.dir + "/a.p12";
    SslConfiguration client(f.dir.c_str(), nullptr, good.c_str(), nullptr, nullptr, nullptr, false);
    // Setting one PKCS#11 value is enough to switch the feature on. Validation then asks for the
    // driver path first and for the token label after it, so the settings are added one at a time
    // to reach each message.
    client.setPkcsTokenPassword("secret");
    EXPECT_TRUE(client.getPkcsEnabled());
    EXPECT_NE(std::string::npos, validation(client).find("No PKCS#11 driver path was specified.\n(QMXit key file=0)"));
    client.setPkcsDriverPath("/lib/p11.so");
    EXPECT_NE(std::string::npos, validation(client).find("No PKCS#11 token label was specified."));
    client.setPkcsTokenLabel("token");
    EXPECT_EQ("", validation(client));

    // The mode and files are valid here, so the driver path alone makes the server configuration
    // fail: these settings are for clients.
    SslConfiguration server(f.dir.c_str(), "on", good.c_str(), nullptr, nullptr, nullptr, true);
    server.setPkcsDriverPath("/lib/p11.so");
    EXPECT_NE(std::string::npos, validation(server).find("The supplied configuration options are invalid."));
}

TEST(SslConfiguration, ToStringsHoldsNoSecret) {
    // The password setters run before toStrings so that both secrets are present in the object
    // when the map is built.
    SslConfiguration client("/h", "on", "/k/c.p12", "me", "250", nullptr, false);
    client.setPkcsTokenPassword("never shown");
    client.setKeyringPassword("nor this");
    auto values = client.toStrings();
    EXPECT_EQ("False", values["isOrvexServer"]);
    // The key is absent for a client, not merely "False", although the constructor was given a
    // mode. The server below is the reverse: it has modeEnabled and lacks the PKCS#11 driver path.
    EXPECT_EQ(0u, values.count("modeEnabled"));
    EXPECT_EQ("True", values["pkcsEnabled"]);
    EXPECT_EQ("", values["pkcsDriverPath"]);
    EXPECT_EQ("me", values["keyringLabel"]);
    EXPECT_EQ("250", values["recvTimeout"]);
    EXPECT_EQ("/k/c.pwd", values["stashFileName"]);
    // Searches every value for both secrets, so a setting added to the map later is covered
    // without changing this test.
    for (const auto& v : values) {
        EXPECT_EQ(std::string::npos, v.second.find("never shown")) << v.first;
        EXPECT_EQ(std::string::npos, v.second.find("nor this")) << v.first;
    }
    auto server = SslConfiguration("/h", "on", nullptr, nullptr, nullptr, nullptr, true).toStrings();
    EXPECT_EQ("True", server["modeEnabled"]);
    EXPECT_EQ(0u, server.count("pkcsDriverPath"));
}

TEST(SslConfiguration, CertificateSelectionInByteOrder) {
    SslConfiguration c("/h", nullptr, nullptr, nullptr, nullptr, nullptr, false);
    EXPECT_FALSE(c.certificateSelectionInProgress());
    EXPECT_EQ(nullptr, c.getNextCertificateLabel());
    // Labels come out in byte order whatever order they went in: "B" (0x42) precedes "a" (0x61),
    // which precedes "b" (0x62).
    c.setCertificateSelection({{"b", false}, {"a", false}, {"B", false}});
    EXPECT_EQ(3, c.remainingUntriedCertificateCount());
    EXPECT_STREQ("B", c.getNextCertificateLabel());
    EXPECT_STREQ("a", c.getNextCertificateLabel());
    // Selection counts as in progress while untried labels remain: true after two of three, false
    // once the third is taken. A further request then gives null.
    EXPECT_TRUE(c.certificateSelectionInProgress());
    EXPECT_STREQ("b", c.getNextCertificateLabel());
    EXPECT_FALSE(c.certificateSelectionInProgress());
    EXPECT_EQ(nullptr, c.getNextCertificateLabel());

    // Cleared, the next handshake lists the labels again.
    c.setCertificateSelection({{"a", true}, {"b", false}});
    // Clearing drops the remaining labels as well as the earlier marks, so "a", stored with true
    // before, is offered first again.
    c.clearCertificateSelection();
    EXPECT_EQ(0, c.remainingUntriedCertificateCount());
    c.setCertificateSelection({{"a", false}, {"b", false}});
    EXPECT_STREQ("a", c.getNextCertificateLabel());
}

TEST(SslConfiguration, EnabledTexts) {
    // The two functions differ on quotes: the first strips them and ignores case, while the second
    // accepts "OFF" and an empty text but refuses a quoted "on".
    EXPECT_FALSE(SslConfiguration::stringValueIsEnabled(nullptr));
    EXPECT_TRUE(SslConfiguration::stringValueIsEnabled("\"On\""));
    EXPECT_TRUE(SslConfiguration::stringValueIsEnabled("ON"));
    EXPECT_FALSE(SslConfiguration::stringValueIsEnabled("off"));
    EXPECT_TRUE(SslConfiguration::stringEnabledValueIsValid(""));
    EXPECT_TRUE(SslConfiguration::stringEnabledValueIsValid("OFF"));
    EXPECT_FALSE(SslConfiguration::stringEnabledValueIsValid("\"on\""));
}
