// The socket of a connection carried through TLS. It owns the plain socket
// underneath and lets the toolkit do all network input and output through
// two callbacks that read and write it. A client's handshake waits at most
// the configured time-out per read (initialize); the server's advances one
// step at a time and never waits (handshakeStep). After the handshake and
// the checks (chain and dates by the toolkit, the expected peer name here)
// reads and writes never raise: a peer that closed reads as 0 bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "general/net/socket.h"
#include "general/tls/qmx_api.h"

namespace SSL {

class SslCertificate;
class SslEnvFactory;
class SslQmxWrapper;

class SecureSocket : public ISocket {
public:
    // The toolkit's secure-socket handle, closed once.
    class QMXHandleHelper {
    public:
        explicit QMXHandleHelper(SslQmxWrapper* table) : qmx(table) {}
        ~QMXHandleHelper() { close(); }
        int create(qmx_handle environment);
        void close();
        qmx_handle get() const { return handle; }

    private:
        QMXHandleHelper(const QMXHandleHelper&) = delete;
        QMXHandleHelper& operator=(const QMXHandleHelper&) = delete;
        qmx_handle handle = nullptr;
        SslQmxWrapper* qmx;
    };

    // Takes the plain socket over, also when it raises (SecureCommsException).
    SecureSocket(SslEnvFactory* factory, std::unique_ptr<PlainSocket> plain, bool isServer,
                 const std::string& expectedPeerName);
    ~SecureSocket() override;

    void initialize() override;
    int send(const char* bytes, int length, int& error) override;
    int recv(char* buffer, int size, int& error, int timeoutMs) override;
    int getRawSocket() const override;
    int close() override;
    bool isDataAvailable(int timeoutMs) override;
    std::string getTextualDescription() const override;
    int sendWithoutWaiting(const char* bytes, int length, int& error) override;
    HandshakeProgress handshakeStep() override;
    int bufferedInputBytes() const override;
    int shutdown(int how) override;

    // The partner certificate's printable name; "Uninitialised" before the handshake.
    std::string getDN() const;
    bool isInitialised() const { return initialised; }

    // 11 (would block) for code 502 and 503, 5 for any other.
    static int getErrorCode(int code);
    static int callbackRecv(int fd, void* buffer, int size, void* userData);
    static int callbackSend(int fd, void* buffer, int size, void* userData);

private:
    SecureSocket(const SecureSocket&) = delete;
    SecureSocket& operator=(const SecureSocket&) = delete;
    void qmxErrorHelper(int code, const char* action) const;
    bool retrieveCertificate(int which, std::unique_ptr<SslCertificate>& slot);
    void retrieveCertificates();
    // Steps after the toolkit's handshake call answered code.
    void completeHandshake(int code);
    // The system error a failed write leaves (EPIPE, ECONNRESET), else 5.
    int writeError(int code) const;

    std::unique_ptr<PlainSocket> plainSocket;
    SslQmxWrapper* qmx;
    QMXHandleHelper handle;
    int32_t recvTimeout;
    std::string expectedPeerCertificateCN;
    bool initialised = false;
    bool isServer;
    std::unique_ptr<SslCertificate> localCertificate;
    std::unique_ptr<SslCertificate> partnerCertificate;
    // Whether the raw bytes read ahead hold a whole TLS record.
    bool holdsWholeRecord() const;

    // While set, the callbacks look once and send only what the socket takes.
    bool neverWait = false;
    int lastIoError = 0;  // the plain socket's error in the last failed callback
    // Raw bytes read from the socket ahead of the toolkit's small reads (a
    // record's header, then its body), so that one receive serves a whole
    // request. When not empty they begin at a record's first byte.
    static constexpr int RawInputSize = 2048;
    char rawInput[RawInputSize];
    int rawStart = 0;
    int rawEnd = 0;
};

}  // namespace SSL
