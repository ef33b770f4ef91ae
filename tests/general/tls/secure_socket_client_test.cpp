// The client role against openssl s_server -Verify 1: certificate rotation
// across attempts, the server name check, an untrusted server, and a server
// that goes away after the handshake. The process-wide factory is
// initialised once per test, so each runs in its own process (as ctest does).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "general/net/ipc.h"
#include "general/runtime/exception.h"
#include "general/tls/secure_socket.h"
#include "general/tls/ssl_configuration.h"
#include "general/tls/ssl_env_factory.h"
#include "general/tls/ssl_error.h"
#include "support/tls_material.h"

using orvextest::OpensslServer;
using orvextest::TlsMaterial;
using SSL::SslConfiguration;
using SSL::SslEnvFactory;

namespace {

// A client configuration without a label over a key database holding
// "a" (signed by the authority nobody trusts) and "b" (trusted).
class ClientRole : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m.ok()) << m.error();
        ASSERT_TRUE(m.issue("srv", "localhost", true, TlsMaterial::Current, true) &&
                    m.issue("rogue", "localhost", false, TlsMaterial::Current, true) &&
                    m.issue("mallory", "mallory", false) && m.issue("alice", "alice"))
            << m.error();
        std::string db = m.keyDatabase("client", {{"a", "mallory"}, {"b", "alice"}}, {m.caFile()});
        ASSERT_NE("", db) << m.error();
        config = new SslConfiguration(m.dir().c_str(), nullptr, db.c_str(), nullptr, nullptr, nullptr, false);
        ASSERT_TRUE(config->validConfiguration());
        ASSERT_FALSE(SslEnvFactory::getInstance().isInitialised()) << "each test runs in its own process";
        SslEnvFactory::getInstance().initialise(config);
        ASSERT_TRUE(SslEnvFactory::getInstance().isInitialised());
    }

    // Connects to the port as host: "" when connected (the end point in
    // *out), else the failure's text.
    std::string connect(uint16_t port, const char* host, IPC** out) {
        *out = nullptr;
        try {
            const char* error = ipcClientSocketNative(&SslEnvFactory::getInstance(), port, host, out);
            return error ? error : "";
        } catch (const SecureCommsException& e) {
            return e.what();
        }
    }

    TlsMaterial m;
    SslConfiguration* config = nullptr;  // kept by the factory
};

}  // namespace

TEST_F(ClientRole, RotatesCertificatesUntilOneIsAccepted) {
    OpensslServer server;
    ASSERT_TRUE(server.start(m, "srv", m.caFile(), m.dir() + "/server.out"));
    IPC* ipc = nullptr;
    std::string first = connect(server.port(), "localhost", &ipc);
    EXPECT_NE("", first);
    EXPECT_EQ(nullptr, ipc);
    EXPECT_TRUE(config->certificateSelectionInProgress());
    ASSERT_EQ("", connect(server.port(), "localhost", &ipc)) << server.peer().output();
    ASSERT_NE(nullptr, ipc);
    EXPECT_FALSE(config->certificateSelectionInProgress());
    EXPECT_EQ(nullptr, ipcSendString(ipc, "through TLS\n"));
    EXPECT_TRUE(server.peer().waitOutput("through TLS")) << server.peer().output();
    EXPECT_NE(std::string::npos, server.peer().output().find("CN = alice")) << server.peer().output();

    // A server that goes away reads as the plain close.
    server.peer().stop();
    char buffer[64];
    int count = 0;
    EXPECT_STREQ(strerror(ECONNRESET), ipc->receiveData(sizeof buffer, buffer, &count, 5));
    EXPECT_EQ(1u, ipc->resetFlag);
    ipcDelete(ipc);
}

TEST_F(ClientRole, ServerNameAndTrustAreChecked) {
    config->setCertificateSelection({{"b", false}});  // the trusted key first
    OpensslServer server;
    ASSERT_TRUE(server.start(m, "srv", m.caFile(), m.dir() + "/server.out"));
    IPC* ipc = nullptr;
    EXPECT_EQ(SSL::SslError::internalErrorString(SSL::certCnInvalid), connect(server.port(), "127.0.0.1", &ipc));
    EXPECT_EQ(nullptr, ipc);
    config->setCertificateSelection({{"b", false}});
    EXPECT_EQ("", connect(server.port(), "LOCALHOST", &ipc));  // names match ignoring case
    ipcDelete(ipc);

    OpensslServer rogue;
    ASSERT_TRUE(rogue.start(m, "rogue", m.caFile(), m.dir() + "/rogue.out"));
    config->setCertificateSelection({{"b", false}});
    EXPECT_EQ("QMXit SocInit failed: The secure connection attempt failed.\n\nThe received server certificate was "
              "invalid.",
              connect(rogue.port(), "localhost", &ipc));
    EXPECT_EQ(nullptr, ipc);
}
