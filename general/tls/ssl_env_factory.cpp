/*
 * Brings up the process's TLS environments once and then hands the connection layer a maker for
 * secure sockets. The state is static and shared by the whole process; it counts as initialised
 * only after every environment has started. From then on the maker wraps plain sockets, choosing
 * the peer name from the kept configuration.
 */
#include "general/tls/ssl_env_factory.h"

#include <memory>

#include "general/net/socket.h"
#include "general/runtime/debug_log.h"
#include "general/tls/secure_socket.h"
#include "general/tls/ssl_configuration.h"
#include "general/tls/ssl_environment.h"

namespace SSL {

SslEnvironment* SslEnvFactory::serverEnvironment = nullptr;
SslEnvironment* SslEnvFactory::clientEnvironment = nullptr;
SslConfiguration* SslEnvFactory::configObject = nullptr;
bool SslEnvFactory::initialisationState = false;

namespace {

// What the connection layer asks for a secure socket.
class SecureSocketFactory : public SecureSocketMaker {
public:
    bool isInitialised(SslEnvFactory* factory) override { return factory && factory->isInitialised(); }
    ISocket* wrap(SslEnvFactory* factory, PlainSocket* plain, bool isServer,
                  const std::string& expectedPeerName) override {
        // Owned before anything else runs, so the plain socket is released if a later step raises.
        std::unique_ptr<PlainSocket> owned(plain);
        const SslConfiguration* configuration = factory ? factory->getConfiguration() : nullptr;
        // A configured name replaces the dialled one for clients only: dialling localhost with
        // CorvaneSV1 configured expects CorvaneSV1.
        const bool named = !isServer && configuration && !configuration->getExpectedServerName().empty();
        return new SecureSocket(factory, std::move(owned), isServer,
                                named ? configuration->getExpectedServerName() : expectedPeerName);
    }
};

SecureSocketFactory secureSocketFactory;

}  // namespace

SslEnvFactory& SslEnvFactory::getInstance() {
    static SslEnvFactory* factory = new SslEnvFactory();  // lives until exit
    return *factory;
}

void SslEnvFactory::initialise(SslConfiguration* configuration) {
    // Once initialised, a further call is ignored and its configuration is not kept.
    if (!configuration || initialisationState) return;
    // An environment that failed to start stays referenced until a later
    // attempt replaces it.
    delete serverEnvironment;
    serverEnvironment = nullptr;
    delete clientEnvironment;
    clientEnvironment = nullptr;
    // A server process gets both environments, since it may also open connections as a client.
    if (configuration->isServer()) {
        serverEnvironment = new SslEnvironment(true);
        serverEnvironment->startEnvironment(configuration);
    }
    clientEnvironment = new SslEnvironment(false);
    clientEnvironment->startEnvironment(configuration);
    // Only the pointer is kept, so the configuration must outlive the factory's use of it. If a
    // start raises, these lines are skipped and a later call can try again.
    configObject = configuration;
    Debug::Logger::getLogger().writeLn(Debug::Logger::LogAlways, "Initialised in secure mode.");
    initialisationState = true;
    ipcSetSecureSocketMaker(&secureSocketFactory);
}

}  // namespace SSL
