// The process-wide holder of the TLS environments: a server environment for
// a server configuration, a client environment always. Once initialised it
// stays so for the life of the process, keeps the configuration it was given
// (not owned), and installs the secure sockets into the connection layer, so
// every connection made with it uses TLS.
#pragma once

namespace SSL {

class SslConfiguration;
class SslEnvironment;

class SslEnvFactory {
public:
    static SslEnvFactory& getInstance();

    // Starts the environments; a start failure propagates and leaves the
    // factory uninitialised. Null, or a factory already initialised: nothing.
    void initialise(SslConfiguration* configuration);
    bool isInitialised() const { return initialisationState; }
    SslConfiguration* getConfiguration() const { return configObject; }
    SslEnvironment* getServerEnvironment() const { return serverEnvironment; }
    SslEnvironment* getClientEnvironment() const { return clientEnvironment; }

private:
    SslEnvFactory() = default;
    SslEnvFactory(const SslEnvFactory&) = delete;
    SslEnvFactory& operator=(const SslEnvFactory&) = delete;

    static SslEnvironment* serverEnvironment;
    static SslEnvironment* clientEnvironment;
    static SslConfiguration* configObject;
    static bool initialisationState;
};

}  // namespace SSL
