// One toolkit environment of the process, in the server or the client role,
// started from the validated configuration with its attributes in one fixed
// order. A client without a certificate label chooses one per handshake in
// clientCertificateSelectionCallback, trying the keyring's labels in byte
// order across connection attempts. Environments live until the process ends.
#pragma once

#include <initializer_list>
#include <string>

#include "general/runtime/exception.h"
#include "general/tls/qmx_api.h"

// A wrong PKCS#11 token password, raised empty so that a client can tell it apart.
class BadPkcs11TokenPasswordException : public OrvexException {
public:
    BadPkcs11TokenPasswordException() = default;
    OrvexException* cloneSelf() const override { return new BadPkcs11TokenPasswordException(*this); }
};

namespace SSL {

class SslConfiguration;
class SslQmxWrapper;

class SslEnvironment {
public:
    explicit SslEnvironment(bool isServer);
    // Only an environment that never started is freed (the factory replaces it).
    ~SslEnvironment();

    // Raises OrvexException (or BadPkcs11TokenPasswordException) on failure.
    void startEnvironment(SslConfiguration* configuration);
    void stopEnvironment();

    qmx_handle getEnvironmentHandle() const { return environmentHandle; }
    bool getMcsEnabled() const { return mcsEnabled; }
    bool getPkcsEnabled() const { return pkcsEnabled; }
    bool isStarted() const { return started; }
    bool isServerEnvironment() const { return isServer; }

    // The key database, password file and label of the last start.
    static std::string getKeyringFileName();
    static std::string getStashFileName();
    static std::string getKeyringLabel();

    // The printable distinguished name of the labelled certificate ("" when it has none).
    std::string getCertificateDN() const;
    // The subject name of the labelled certificate, as a partner's is checked.
    std::string getCertificateSubjectName() const;
    [[noreturn]] void environmentInitError(int code) const;

private:
    SslEnvironment(const SslEnvironment&) = delete;
    SslEnvironment& operator=(const SslEnvironment&) = delete;
    // Raises Error_QMXIT for a non-zero code.
    void attributeStep(int code, const char* action, const std::string& keyFile) const;
    // The labelled certificate's fields with the first of these ids ("" when none).
    std::string labelledCertificateValue(const char* caller, std::initializer_list<int> ids) const;

    bool isServer;
    bool started = false;
    bool mcsEnabled = false;
    bool pkcsEnabled = false;
    SslQmxWrapper* qmx;
    qmx_handle environmentHandle = nullptr;

    static std::string keyringFileName;
    static std::string stashFileName;
    static std::string keyringLabel;
};

// The toolkit's client certificate callback (attribute 802).
int clientCertificateSelectionCallback(qmx_handle socket);

}  // namespace SSL
