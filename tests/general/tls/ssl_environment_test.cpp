/*
 * Starts real TLS environments on freshly issued certificates and checks the failure text of each
 * start step, then the choice of client certificates. Each test issues certificates, packs them
 * into a key database, builds a configuration on it and starts an environment directly or through
 * the factory. The factory and the keyring getters hold state for the whole process, so the
 * factory tests must not share a process. The selection callback takes its labels from the
 * configuration given to the factory and sets the chosen one on the socket handle.
 */
#include "general/tls/ssl_environment.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "general/tls/qmx_api.h"
#include "general/tls/ssl_configuration.h"
#include "general/tls/ssl_env_factory.h"
#include "support/server_fixture.h"
#include "support/tls_material.h"

using orvextest::TlsMaterial;
using SSL::SslConfiguration;
using SSL::SslEnvFactory;
using SSL::SslEnvironment;

namespace {

// The brief text of a start failure, "" when it started.
std::string startFailure(bool server, SslConfiguration& config) {
    // The environment is local, so each call starts afresh and one configuration can be used for
    // several attempts. isStarted is checked on both paths: a failed start must not leave it true.
    SslEnvironment environment(server);
    try {
        environment.startEnvironment(&config);
        EXPECT_TRUE(environment.isStarted());
        return "";
    } catch (const OrvexException& e) {
        EXPECT_FALSE(environment.isStarted());
        return e.what();
    }
}

}  // namespace

TEST(SslEnvironment, StartFailuresNameTheirStep) {
    TlsMaterial m;
    ASSERT_TRUE(m.ok() && m.issue("srv", "localhost", true, TlsMaterial::Current, true)) << m.error();
    std::string db = m.keyDatabase("server", {{"srv", "srv"}}, {m.caFile()});
    ASSERT_NE("", db) << m.error();
    // The stash file sits beside the key database under the same base name, which is where the
    // configuration looks for it.
    const std::string stash = m.dir() + "/server.pwd";

    SslConfiguration good(m.dir().c_str(), "on", db.c_str(), "srv", nullptr, nullptr, true);
    EXPECT_EQ("", startFailure(true, good));
    // These getters are static and still answer after the environment inside startFailure has been
    // destroyed.
    EXPECT_EQ(db, SslEnvironment::getKeyringFileName());
    EXPECT_EQ(stash, SslEnvironment::getStashFileName());
    EXPECT_EQ("srv", SslEnvironment::getKeyringLabel());

    // The database holds just the label "srv", so asking for another one fails during
    // initialisation, after the files have been accepted.
    SslConfiguration missingLabel(m.dir().c_str(), "on", db.c_str(), "CorvaneSV1", nullptr, nullptr, true);
    EXPECT_EQ("QMXit Env Initialisation failed: The secure connection attempt failed.\n\nThe specified label in the "
              "keyfile could not be found.\n(QMXit key file=" +
                  db + ")",
              startFailure(true, missingLabel));

    // A stash file that group and others can read is refused with the same text as a wrong one.
    // The mode must go back to 0600, because the good configuration is started again at the end of
    // this test.
    chmod(stash.c_str(), 0644);
    EXPECT_EQ("QMXit Env Initialisation failed: The secure connection attempt failed.\n\nEither the key or stash "
              "file are incorrect.\n(QMXit key file=" +
                  db + ")",
              startFailure(true, good));
    chmod(stash.c_str(), 0600);

    // With an empty directory the start stops on the missing home, even though the keyring path
    // itself is valid.
    SslConfiguration noHome("", nullptr, db.c_str(), "srv", nullptr, nullptr, false);
    EXPECT_EQ("'HOME' is not set", startFailure(false, noHome));

    SslConfiguration noCipher(m.dir().c_str(), "on", db.c_str(), "srv", nullptr, nullptr, true);
    // This value alone leaves no usable suite, so the start fails at the cipher step; the default
    // list started without trouble above.
    noCipher.setCipherSuite("0A");
    EXPECT_EQ("QMXit QMX attr set: Cipher Spec failed: No cipher suite of the cipher specification is "
              "supported\n(QMXit key file=" +
                  db + ")",
              startFailure(true, noCipher));

    // No keyring is given, so the message carries the default client name derived from the
    // directory.
    SslConfiguration store(m.dir().c_str(), nullptr, nullptr, nullptr, nullptr, "on", false);
    EXPECT_EQ("QMXit QMX attr set: Keyring Name failed: The platform certificate store is not supported\n(QMXit key "
              "file=" +
                  m.dir() + "/certdb/client_authentication.p12)",
              startFailure(false, store));

    SslConfiguration pkcs(m.dir().c_str(), nullptr, db.c_str(), "srv", nullptr, nullptr, false);
    // The driver path alone is enough to reach this step. validConfiguration is not called here,
    // so its demand for a token label does not come first.
    pkcs.setPkcsDriverPath("/lib/p11.so");
    EXPECT_EQ("QMXit QMX attr set: PKCS driver path failed: PKCS#11 is not supported\n(QMXit key file=" + db + ")",
              startFailure(false, pkcs));

    SslEnvironment started(true);
    started.startEnvironment(&good);
    EXPECT_EQ("CN=localhost,O=orvex tests", started.getCertificateDN());
}

TEST(SslEnvironment, ClientFactoryAndCertificateRotation) {
    TlsMaterial m;
    ASSERT_TRUE(m.ok() && m.issue("alice", "Alice") && m.issue("bob", "Bob") && m.issue("carol", "Carol")) << m.error();
    // The labels are added as c, a, b so that the sorted order expected below cannot come from
    // insertion order.
    std::string db = m.keyDatabase("client", {{"c", "carol"}, {"a", "alice"}, {"b", "bob"}}, {m.caFile()});
    ASSERT_NE("", db) << m.error();
    // The factory keeps the configuration for the life of the process.
    SslConfiguration* config =
        new SslConfiguration(m.dir().c_str(), nullptr, db.c_str(), nullptr, nullptr, nullptr, false);
    ASSERT_TRUE(config->validConfiguration());
    SslEnvFactory& factory = SslEnvFactory::getInstance();
    // The factory is a singleton that initialises once. If another test in the same process had
    // set it up, this test would run against that test's configuration.
    ASSERT_FALSE(factory.isInitialised()) << "each test runs in its own process";
    factory.initialise(config);
    ASSERT_TRUE(factory.isInitialised());
    EXPECT_EQ(nullptr, factory.getServerEnvironment());
    ASSERT_NE(nullptr, factory.getClientEnvironment());
    EXPECT_EQ(config, factory.getConfiguration());
    SslEnvironment* client = factory.getClientEnvironment();
    // A second call must keep the existing environment; callers may hold its pointer, as this test
    // does.
    factory.initialise(config);  // once only
    EXPECT_EQ(client, factory.getClientEnvironment());

    qmx_handle socket = nullptr;
    ASSERT_EQ(QMX_OK, qmx_secure_soc_open(client->getEnvironmentHandle(), &socket));
    std::vector<std::string> chosen;
    // Three labels and four rounds: a, b and c use up the list, and the fourth call lists the
    // labels again and returns to a. That leaves b and c untried, so selection is still in
    // progress afterwards.
    for (int round = 0; round < 4; ++round) {
        ASSERT_EQ(QMX_OK, SSL::clientCertificateSelectionCallback(socket));
        const char* label = nullptr;
        int length = 0;
        qmx_attribute_get_buffer(socket, QMX_KEYRING_LABEL, &label, &length);
        // Stored as a std::string, so the recorded label does not depend on the attribute's buffer
        // when the next round replaces it.
        chosen.push_back(label);
    }
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c", "a"}), chosen);
    EXPECT_TRUE(config->certificateSelectionInProgress());
    // Without this the next label would be b; clearing makes the callback start over at a.
    config->clearCertificateSelection();
    ASSERT_EQ(QMX_OK, SSL::clientCertificateSelectionCallback(socket));
    const char* label = nullptr;
    int length = 0;
    qmx_attribute_get_buffer(socket, QMX_KEYRING_LABEL, &label, &length);
    EXPECT_STREQ("a", label);
    qmx_secure_soc_close(&socket);
}

TEST(SslEnvironment, OneLabelIsUsedEveryTime) {
    TlsMaterial m;
    ASSERT_TRUE(m.ok() && m.issue("alice", "Alice")) << m.error();
    std::string db = m.keyDatabase("client", {{"only", "alice"}}, {m.caFile()});
    ASSERT_NE("", db) << m.error();
    SslConfiguration* config =
        new SslConfiguration(m.dir().c_str(), nullptr, db.c_str(), nullptr, nullptr, nullptr, false);
    SslEnvFactory::getInstance().initialise(config);
    ASSERT_TRUE(SslEnvFactory::getInstance().isInitialised());
    qmx_handle socket = nullptr;
    ASSERT_EQ(QMX_OK, qmx_secure_soc_open(SslEnvFactory::getInstance().getClientEnvironment()->getEnvironmentHandle(),
                                          &socket));
    // With a single label nothing remains untried after a pick, so progress is false after both
    // rounds and the second round lists the same label again.
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(QMX_OK, SSL::clientCertificateSelectionCallback(socket));
        const char* label = nullptr;
        int length = 0;
        qmx_attribute_get_buffer(socket, QMX_KEYRING_LABEL, &label, &length);
        EXPECT_STREQ("only", label);
        EXPECT_FALSE(config->certificateSelectionInProgress());
    }
    qmx_secure_soc_close(&socket);
}
