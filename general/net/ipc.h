// Connection end points: a TCP or local-socket listener, a connection made by
// this program, or the server side of an accepted one, each with a growable
// read-ahead buffer for the packet reader and a receive time-out in seconds.
// An end point set to send without waiting (the server's sessions) keeps
// what its socket does not take, in order, until flushOutput sends it.
// Every operation answers NULL on success or an error text (a catalogue text
// or an interned one) that callers may compare by content. Only the
// connection-making functions throw inside; they answer texts, except that
// ipcClientSocketNative lets a TLS failure out as SecureCommsException.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "general/net/socket.h"

struct BUF;
class OrvexException;

enum IpcType {
    IPC_PIPE_CLIENT = 1,  // AF_UNIX stream socket connected to a path
    IPC_PIPE_SERVER = 2,  // AF_UNIX listening socket bound to a path
    IPC_SOCKET_CLIENT = 3,  // TCP connection made by this program
    IPC_SOCKET_SERVER = 4,  // TCP listener, and every session taken from it
};

// Share of sends and packet receives, per mille, made to fail for testing
// (the server's "injecterrors" option). 0 never injects.
extern int error_rate;
// One draw of that share: whether this send or packet receive is to fail.
bool ipcInjectError();

// Size of the read-ahead buffer a connection starts with.
inline constexpr size_t IPC_READ_BUFFER_SIZE = 7168;

class IPC {
public:
    IPC(SSL::SslEnvFactory* factory, IpcType type);
    virtual ~IPC();

    const char* accept();
    IPC* getClient();  // the accepted peer as a session end point, or null

    const char* sendDataEvenIfEmpty(int length, const char* bytes);

    // Sends that never wait (the server's sessions): what the socket does not
    // take at once is kept, and every later send goes behind it, so the bytes
    // leave in order. flushOutput sends what the socket takes of the kept
    // bytes now: null, or the error text of a broken connection (the kept
    // bytes are then dropped). They also go when the socket does.
    void setSendsWithoutWaiting(bool on) { sendsWithoutWaiting = on; }
    size_t pendingOutputBytes() const { return pendingOutput.size() - pendingSent; }
    bool hasPendingOutput() const { return pendingOutputBytes() > 0; }
    const char* flushOutput();

    // timeout in seconds: 0 looks once, negative waits without limit.
    const char* receiveData(int length, char* buffer, int* count, int timeout);
    const char* receiveString(char** text, int timeout);
    const char* receiveBuffer(BUF* buffer, int timeout);
    // buffer holds length + 1 bytes; NUL-terminated after the bytes received.
    const char* receiveFixedLengthString(char* buffer, int length, int* count, int timeout);

    bool shutdownSocket(int how);
    bool descriptorsValid();
    void disconnect();  // destroys the active socket; the object stays

    int sd() const;
    int sd_client() const;
    bool isAccepted() const { return sd_client() != -1; }
    bool isClient() const { return ipcType == IPC_PIPE_CLIENT || ipcType == IPC_SOCKET_CLIENT; }
    bool isServer() const { return ipcType == IPC_PIPE_SERVER || ipcType == IPC_SOCKET_SERVER; }
    bool isSocket() const { return ipcType == IPC_SOCKET_CLIENT || ipcType == IPC_SOCKET_SERVER; }
    bool isPipe() const { return ipcType == IPC_PIPE_CLIENT || ipcType == IPC_PIPE_SERVER; }
    bool useSecure() const;
    ISocket* activeSocket() const { return isClient() ? sock : sock_client; }

    uint32_t getReceiveTimeout() const { return receiveTimeout; }
    void setReceiveTimeout(uint32_t seconds) { receiveTimeout = seconds; }
    std::string getTextualDescription() const;  // "void" without an active socket

    // Read-ahead buffer of the packet reader: makes room for at least one more
    // byte at writePos (doubling), keeping the content; false when it cannot.
    bool growReadBuffer();
    bool allocateReadBuffer();  // IPC_READ_BUFFER_SIZE bytes when there is none
    // Whether the read-ahead buffer holds bytes the packet reader has not yet
    // looked at, so that a packet may be waiting although the socket is quiet.
    bool hasUnreadInput() const { return readPos != writePos && !partialPacket; }
    // Whether the active socket holds received bytes that poll does not see
    // (decrypted TLS bytes).
    bool socketHoldsInput() const;

    // On a listener: the handshake of an accepted TLS peer is only started,
    // and goes on step by step on its session end point, so that accepting
    // never waits (the server). Off: accept runs the whole handshake.
    void setHandshakeWithoutWaiting(bool on) { handshakeWithoutWaiting = on; }
    // On a session end point: the handshake is still to finish, and for its
    // next step the socket must become readable (or writable).
    bool handshakeInProgress() const { return handshakeWaitsFor != HandshakeNotWaiting; }
    bool handshakeWantsOutput() const { return handshakeWaitsFor == HandshakeWaitsForOutput; }
    // One more step of the handshake: null when it is done, "Data not ready
    // at TCP/IP socket" when it waits again, else the failure's text (the
    // socket is gone and resetFlag set).
    const char* continueHandshake();

    ISocket* sock = nullptr;  // a client's socket, or a listener's
    ISocket* sock_client = nullptr;  // on a server end point: the accepted peer
    const IpcType ipcType;
    uint32_t resetFlag = 0;  // set once the connection broke; never cleared
    char* name = nullptr;  // interned: host, path, or peer address
    char* bufferStart = nullptr;
    char* readPos = nullptr;
    char* writePos = nullptr;
    char* bufferEnd = nullptr;
    int32_t lastActivity = 0;  // server clock of the last receive or send
    uint64_t bytesReceived = 0;
    SSL::SslEnvFactory* sslEnvFactory;  // not owned
    uint32_t receiveTimeout = 0;
    // The buffered bytes are the start of a packet that the reader has
    // already gone through and found incomplete.
    bool partialPacket = false;
    int acceptError = 0;  // errno of the last failed accept, 0 after a success

private:
    IPC(const IPC&) = delete;
    IPC& operator=(const IPC&) = delete;
    const char* sendWithoutWaiting(ISocket* active, int length, const char* bytes);
    const char* keepOutput(const char* bytes, size_t length);
    void dropPendingOutput();

    enum HandshakeWait { HandshakeNotWaiting, HandshakeWaitsForInput, HandshakeWaitsForOutput };
    static HandshakeWait waitOf(ISocket::HandshakeProgress progress);
    // The text of a failed accept or handshake; the peer socket is gone.
    const char* handshakeFailed(const OrvexException& e);

    bool sendsWithoutWaiting = false;
    std::vector<char> pendingOutput;  // kept bytes from pendingSent on
    size_t pendingSent = 0;
    bool handshakeWithoutWaiting = false;
    HandshakeWait handshakeWaitsFor = HandshakeNotWaiting;
};

// Making end points: each sets *out to null first, then answers null and the
// new object, or an error text.
const char* ipcServerSocket(SSL::SslEnvFactory* factory, uint16_t port, IPC** out, int reuse);
// Throws SecureCommsException when the TLS handshake fails.
const char* ipcClientSocketNative(SSL::SslEnvFactory* factory, uint16_t port, const char* host, IPC** out);
const char* ipcClientSocket(SSL::SslEnvFactory* factory, uint16_t port, const char* host, IPC** out);
const char* ipcServer(const char* path, IPC** out);
const char* ipcClient(const char* path, IPC** out);
const char* ipcAccept(IPC* ipc);
IPC* ipcGetServerClient(IPC* ipc);
// Takes the next waiting peer off a listener and closes it at once, for when
// no descriptor is left to serve it: the peer sees the close and the queue
// moves on. False when none was waiting or it could not be taken.
bool ipcRefuseConnection(IPC* listener);
// Port a listener is bound to (0 when unknown).
uint16_t ipcLocalPort(const IPC* ipc);

// Sending.
const char* ipcSendDataEvenIfEmpty(IPC* ipc, int length, const char* bytes);
const char* ipcSendData(IPC* ipc, int length, const char* bytes);
const char* ipcSendString(IPC* ipc, int length, const char* bytes);
const char* ipcSendString(IPC* ipc, const char* text);  // without its NUL

// Receiving. Wrappers that take a time-out treat one not above 0 as no limit
// and answer "IPC timed out" in place of "Data not ready at TCP/IP socket".
const char* ipcReceiveString(IPC* ipc, int length, char* buffer, int* count);
const char* ipcReceiveData(IPC* ipc, int length, char* buffer, int* count);
const char* ipcReceiveString(IPC* ipc, char** text);
const char* ipcReceiveTimeout(IPC* ipc, char** text, int timeout);
const char* ipcReceiveTimeout(IPC* ipc, int timeout, char* buffer, int length);
const char* ipcReceiveBuffer(IPC* ipc, BUF* buffer);
const char* ipcReceiveBufferTimeout(IPC* ipc, BUF* buffer, int timeout);
const char* ipcReceiveFixedLengthString(IPC* ipc, char* buffer, int length, int timeout, int* count);
const char* ipcReceiveFixedLenBuffer(IPC* ipc, std::string& text, int length, int* count);

// State and control.
void ipcDisconnect(IPC* ipc);
// Told whenever an end point destroys its active socket (a disconnect, a peer
// that closed, an injected error), so that whoever watches descriptors can
// look again. Null removes it.
void ipcSetDisconnectObserver(void (*observer)(IPC* ipc));
void ipcDelete(IPC* ipc);
void ipcDeleteAndNull(IPC** ipc);
int ipcGetSocket(IPC* ipc, ISocket** socket = nullptr);
bool ipcPollReady(IPC* ipc);

// Host names (interned results, or null).
char* ipcAddr(const char* hostName);
char* ipcHostName(const char* dottedAddress);
char* getFullHostName();

// The system's text for an error number (errno is set to it); sets *resetFlag
// when the error means the peer has gone.
const char* ipcSocketError(int error, uint32_t* resetFlag = nullptr);
const char* mapTimeoutReturn(int timeout, const char* error);
