// Sockets below a connection end point: the abstract ISocket, the plain
// descriptor socket, and the seam through which the TLS layer supplies secure
// sockets. A socket owns its descriptor and closes it once.
#pragma once

#include <sys/types.h>

#include <string>

namespace SSL {
class SslEnvFactory;
}

class ISocket {
public:
    virtual ~ISocket() {}
    // Completes the connection (TLS: the handshake); may throw the OrvexException family.
    virtual void initialize() = 0;
    // Bytes sent (0 to length), or -1 with the system error number in error.
    virtual int send(const char* bytes, int length, int& error) = 0;
    // Waits at most timeoutMs (negative: no limit); the count, 0 when the
    // peer closed, or -1 with error set (EAGAIN when nothing arrived in time).
    virtual int recv(char* buffer, int size, int& error, int timeoutMs) = 0;
    virtual int getRawSocket() const = 0;  // -1 once closed
    virtual int close() = 0;
    virtual bool isDataAvailable(int timeoutMs) = 0;
    virtual std::string getTextualDescription() const = 0;
    // Sends what the socket takes now and never waits: the count (below
    // length, error EAGAIN, when the socket is full), or -1 with error set.
    // The server's sessions send this way. A socket that may wait in send
    // (TLS) must override this.
    virtual int sendWithoutWaiting(const char* bytes, int length, int& error) { return send(bytes, length, error); }

    // One step of the handshake that never waits (the server's accept): done,
    // or waiting for the socket to become readable or writable; throws the
    // OrvexException family when the handshake fails. A plain socket is done.
    enum HandshakeProgress { HandshakeDone, HandshakeWantsInput, HandshakeWantsOutput };
    virtual HandshakeProgress handshakeStep() { return HandshakeDone; }
    // Bytes already received and waiting inside the socket, which poll does not see.
    virtual int bufferedInputBytes() const { return 0; }
    // shutdown(2) of the descriptor; a TLS socket sends its close notification
    // first when the sending side goes. 0, or -1 with errno set.
    virtual int shutdown(int how);
};

class PlainSocket : public ISocket {
public:
    explicit PlainSocket(int descriptor) : rawSocket(descriptor) {}
    ~PlainSocket() override;
    void initialize() override {}
    int send(const char* bytes, int length, int& error) override;
    int recv(char* buffer, int size, int& error, int timeoutMs) override;
    int getRawSocket() const override { return rawSocket; }
    int close() override;
    bool isDataAvailable(int timeoutMs) override;
    std::string getTextualDescription() const override;  // "FD: <descriptor>"
    int sendWithoutWaiting(const char* bytes, int length, int& error) override;

private:
    PlainSocket(const PlainSocket&) = delete;
    int sendLoop(const char* bytes, int length, int& error, int flags);
    // One recv, repeated while interrupted; error 0 or the system's (EAGAIN for nothing there).
    ssize_t receiveOnce(char* buffer, int size, int flags, int& error);
    PlainSocket& operator=(const PlainSocket&) = delete;
    int rawSocket;
};

// Implemented by the TLS layer and installed when it starts; without one no
// connection uses TLS.
class SecureSocketMaker {
public:
    virtual ~SecureSocketMaker() {}
    // Whether the factory is initialised, so that connections made with it use TLS.
    virtual bool isInitialised(SSL::SslEnvFactory* factory) = 0;
    // Wraps a plain socket, taking it over even when it throws (OrvexException family).
    virtual ISocket* wrap(SSL::SslEnvFactory* factory, PlainSocket* plain, bool isServer,
                          const std::string& expectedPeerName) = 0;
};

void ipcSetSecureSocketMaker(SecureSocketMaker* maker);  // null removes it
SecureSocketMaker* ipcGetSecureSocketMaker();
