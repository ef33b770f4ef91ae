// The connection end point object: accepting, sending, receiving, closing.
#include "general/net/ipc.h"

#include <netinet/in.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "general/runtime/buf.h"
#include "general/runtime/catalogue.h"
#include "general/runtime/debug_log.h"
#include "general/runtime/exception.h"
#include "general/runtime/server_time.h"
#include "general/runtime/str.h"

// An IPC holds a listening or connected socket behind calls that return null for success and an
// error text otherwise. A listener accepts into its client slot, and getClient moves that socket
// into a session object, which frees the slot for the next peer. Sends either loop until all bytes
// have gone or, in the mode without waiting, keep the rest in order for flushOutput. Receives all
// pass through receiveData, which accepts first where needed and disconnects at the end of the
// stream. The free functions at the end add null checks and time-out rules.
int error_rate = 0;

namespace {

// One observer serves the whole process; null means there is none.
void (*disconnectObserver)(IPC*) = nullptr;

Debug::Logger& logger() { return Debug::Logger::getLogger(); }

// Level 20 lines accompany each send and receive, so callers ask this before they build the
// arguments.
bool tracing() { return logger().getLevel() > 19; }

// Receives wait at most this many seconds, so that the milliseconds fit an int.
constexpr int MaxTimeoutSeconds = 2147483;

}  // namespace

// The rate counts failures per thousand: 25 makes about one call in forty fail. At 0 or below,
// random is not called, so its sequence stays untouched.
bool ipcInjectError() { return error_rate > 0 && random() % 1000 < error_rate; }

IPC::IPC(SSL::SslEnvFactory* factory, IpcType type) : ipcType(type), sslEnvFactory(factory) {}

// The sockets are deleted directly and not through disconnect, so the disconnect observer does not
// hear of a destroyed end point.
IPC::~IPC() {
    if (name) Str_Delete_Ex(nullptr, name);
    free(bufferStart);
    delete sock_client;
    delete sock;
}

// May be called again at no cost: an existing buffer is kept with its content. A new one starts
// empty, which is the state where readPos equals writePos.
bool IPC::allocateReadBuffer() {
    if (bufferStart) return true;
    bufferStart = static_cast<char*>(malloc(IPC_READ_BUFFER_SIZE));
    if (!bufferStart) return false;
    readPos = writePos = bufferStart;
    bufferEnd = bufferStart + IPC_READ_BUFFER_SIZE;
    return true;
}

// Doubles the buffer and keeps its content and both positions. On failure the old buffer and its
// pointers remain valid, because realloc leaves the old block alone and nothing is assigned before
// it succeeds.
bool IPC::growReadBuffer() {
    if (!bufferStart) return allocateReadBuffer();
    size_t size = static_cast<size_t>(bufferEnd - bufferStart);
    if (size > SIZE_MAX / 2) return false;
    size_t newSize = size * 2;
    char* grown = static_cast<char*>(realloc(bufferStart, newSize));
    if (!grown) return false;
    // realloc may move the block, so both positions are carried over as offsets. This has to
    // happen before bufferStart changes, since the offsets are measured from the old start.
    readPos = grown + (readPos - bufferStart);
    writePos = grown + (writePos - bufferStart);
    bufferStart = grown;
    bufferEnd = grown + newSize;
    return true;
}

int IPC::sd() const { return sock ? sock->getRawSocket() : -1; }

int IPC::sd_client() const { return sock_client ? sock_client->getRawSocket() : -1; }

// TLS needs a factory on this end point, a registered maker and a maker that is initialised for
// that factory. If one of them is absent, accept uses the plain socket.
bool IPC::useSecure() const {
    SecureSocketMaker* maker = ipcGetSecureSocketMaker();
    return sslEnvFactory && maker && maker->isInitialised(sslEnvFactory);
}

std::string IPC::getTextualDescription() const {
    ISocket* active = activeSocket();
    return active ? active->getTextualDescription() : std::string("void");
}

// Closes the connection but not a listener: on the server side only the accepted socket goes, and
// sd() can still take the next peer. A second call finds the slot empty and returns, so the
// observer runs once for each closed connection. It runs last and sees an end point with no active
// socket and no pending output.
void IPC::disconnect() {
    ISocket*& active = isClient() ? sock : sock_client;
    if (!active) return;
    delete active;
    active = nullptr;
    dropPendingOutput();
    if (disconnectObserver) disconnectObserver(this);
}

void ipcSetDisconnectObserver(void (*observer)(IPC* ipc)) { disconnectObserver = observer; }

// Takes one peer into sock_client. With handshakeWithoutWaiting, a null result can also mean that
// the handshake is still under way; handshakeWaitsFor then tells what it needs and
// continueHandshake takes it further.
const char* IPC::accept() {
    if (isClient()) {
        zyl_assert_fn("Usage: cannot accept on a client socket", __FILE__, __LINE__);
        return "IPC is not a client";
    }
    if (isAccepted()) return "IPC already accepted";
    // A session end point has no listener to take a new peer from.
    if (sd() == -1) return Error_IPC_not_connected;

    struct sockaddr_in peer;
    socklen_t peerLength = sizeof peer;
    int fd;
    // A signal can interrupt the wait, in which case the call is repeated. The length is set anew
    // each time because accept overwrites it.
    do {
        if (isSocket()) {
            peerLength = sizeof peer;
            fd = ::accept(sd(), reinterpret_cast<struct sockaddr*>(&peer), &peerLength);
        } else {
            fd = ::accept(sd(), nullptr, nullptr);
        }
    } while (fd < 0 && errno == EINTR);
    // Saved at once, since later calls may change errno. Callers can read the cause here as a
    // number, next to the returned text.
    acceptError = fd < 0 ? errno : 0;
    if (fd < 0) {
        const char* text = ipcSocketError(acceptError);
        return text ? text : Str_Save_Ex(nullptr, "Internal error: ipcSocketError does not indicate failure");
    }

    // Only the socket type has an Internet address to record. The peer's address replaces the
    // name, and getClient later copies it into the session.
    if (isSocket()) {
        char address[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
        if (name) Str_Delete_Ex(nullptr, name);
        name = Str_Save_Ex(nullptr, address);
        logger().writeLn(3, "Accepted socket %i from %s", fd, address);
    }

    std::unique_ptr<PlainSocket> plain(new PlainSocket(fd));
    handshakeWaitsFor = HandshakeNotWaiting;
    try {
        // The secure socket takes the plain one over, also when it throws.
        ISocket* peer = useSecure()
                            ? ipcGetSecureSocketMaker()->wrap(sslEnvFactory, plain.release(), true, std::string())
                            : plain.release();
        delete sock_client;
        // Stored before the handshake starts, so that handshakeFailed can close it through
        // disconnect.
        sock_client = peer;
        if (handshakeWithoutWaiting)
            handshakeWaitsFor = waitOf(sock_client->handshakeStep());
        else
            sock_client->initialize();
    } catch (const OrvexException& e) {
        return handshakeFailed(e);
    }
    return nullptr;
}

// A finished handshake falls under the default. A failed one arrives as an exception, which accept
// and continueHandshake pass to handshakeFailed.
IPC::HandshakeWait IPC::waitOf(ISocket::HandshakeProgress progress) {
    switch (progress) {
    case ISocket::HandshakeWantsInput: return HandshakeWaitsForInput;
    case ISocket::HandshakeWantsOutput: return HandshakeWaitsForOutput;
    default: return HandshakeNotWaiting;
    }
}

// Shared by accept and continueHandshake. The connection is closed and marked as reset, and the
// text is saved as a copy because the exception ends with the caller's catch block.
const char* IPC::handshakeFailed(const OrvexException& e) {
    handshakeWaitsFor = HandshakeNotWaiting;
    disconnect();
    resetFlag = 1;
    bool brief = logger().getLevel() <= Debug::Logger::LogMinimal;
    return Str_Save_Ex(nullptr, e.what(brief));
}

// Takes one step of a handshake that accept left unfinished. Null means it is complete or none was
// pending, Error_Data_not_ready means call again once the socket is ready in the direction of
// handshakeWaitsFor, and another text means failure.
const char* IPC::continueHandshake() {
    if (handshakeWaitsFor == HandshakeNotWaiting) return nullptr;
    ISocket* active = activeSocket();
    if (!active) {
        handshakeWaitsFor = HandshakeNotWaiting;
        return Error_IPC_not_connected;
    }
    try {
        handshakeWaitsFor = waitOf(active->handshakeStep());
    } catch (const OrvexException& e) {
        return handshakeFailed(e);
    }
    if (handshakeWaitsFor != HandshakeNotWaiting) return Error_Data_not_ready;
    // Only the completed handshake counts as activity; the steps on the way leave the stamp alone.
    lastActivity = static_cast<int32_t>(timestamp());
    return nullptr;
}

// Bytes the socket object has already taken in no longer show on the descriptor, so a caller that
// polls descriptors has to ask here as well.
bool IPC::socketHoldsInput() const {
    ISocket* active = activeSocket();
    return active && active->bufferedInputBytes() > 0;
}

// Moves the accepted connection, including an unfinished handshake, into a new object that the
// caller owns. Clearing sock_client prevents a double delete and lets this listener accept again.
// The session has no listening socket, so an accept on it is refused.
IPC* IPC::getClient() {
    if (!isServer() || !isAccepted()) return nullptr;
    IPC* session = new IPC(sslEnvFactory, ipcType);
    session->name = Str_Save_Ex(nullptr, name);
    session->sock_client = sock_client;
    sock_client = nullptr;
    session->handshakeWaitsFor = handshakeWaitsFor;
    handshakeWaitsFor = HandshakeNotWaiting;
    // A failed allocation is not reported here; growReadBuffer tries again when there is no
    // buffer.
    session->allocateReadBuffer();
    session->lastActivity = static_cast<int32_t>(timestamp());
    return session;
}

// A length of 0 sends nothing but still needs a connection and renews lastActivity. In the waiting
// mode an error can come after part of the bytes has left, and the result does not say how many.
const char* IPC::sendDataEvenIfEmpty(int length, const char* bytes) {
    ISocket* active = activeSocket();
    if (!active) return Error_IPC_not_connected;
    // An injected error leaves the same state as a real break: the connection is gone and
    // resetFlag is set.
    if (ipcInjectError()) {
        logger().write(6, "Send: Injecting socket error into IPC\n");
        disconnect();
        resetFlag = 1;
        return Error_IPC_injected_socket_error;
    }
    int fd = active->getRawSocket();
    if (tracing()) logger().writeLn(20, "Doing ISocket::send() of %d bytes on %d", length, fd);
    if (sendsWithoutWaiting) return sendWithoutWaiting(active, length, bytes);
    int remaining = length;
    while (remaining > 0) {
        int error = 0;
        // Each round continues where the last one stopped. Of 1000 bytes with 600 sent, remaining
        // is 400 and the next call starts at offset 600.
        int n = active->send(bytes + (length - remaining), remaining, error);
        if (n < 0) {
            if (error == EINTR) {
                if (tracing()) logger().writeLn(20, "ISocket::send() returned ERR_INTERRUPT on %d (continuing)", fd);
                continue;
            }
            if (error == EPIPE && tracing()) logger().writeLn(20, "ISocket::send() generated EPIPE on %d", fd);
            return ipcSocketError(error, &resetFlag);
        }
        if (tracing()) logger().writeLn(20, "ISocket::send() sent %d bytes", n);
        remaining -= n;
        if (remaining < 0) {
            logger().writeLn(Debug::Logger::LogAlways, "Unexpected: ISocket::send() sent more than requested: %d bytes",
                             n);
            break;
        }
    }
    if (tracing()) logger().writeLn(20, "ISocket::send() sent %d bytes on %d", length, fd);
    lastActivity = static_cast<int32_t>(timestamp());
    return nullptr;
}

namespace {
// One flush hands the socket at most this much, so the count fits an int.
constexpr size_t MaxFlushBytes = size_t(1) << 30;
// Sent bytes are moved out of the kept buffer once they are this many and
// at least half of it; a drained buffer this large is given back.
constexpr size_t CompactBytes = 64 * 1024;
}  // namespace

// Null means the bytes were sent or kept, not that they have all left. While hasPendingOutput
// holds, somebody has to call flushOutput when the socket can take more.
const char* IPC::sendWithoutWaiting(ISocket* active, int length, const char* bytes) {
    int fd = active->getRawSocket();
    if (length <= 0) {
        lastActivity = static_cast<int32_t>(timestamp());
        return nullptr;
    }
    if (hasPendingOutput()) {
        // Behind what is kept already, so the bytes leave in order.
        if (const char* error = keepOutput(bytes, static_cast<size_t>(length))) return error;
        if (tracing())
            logger().writeLn(20, "ISocket::send() kept %d bytes on %d behind %zu", length, fd,
                             pendingOutputBytes() - static_cast<size_t>(length));
        return flushOutput();
    }
    int error = 0;
    int n = active->sendWithoutWaiting(bytes, length, error);
    if (n < 0) {
        if (error == EPIPE && tracing()) logger().writeLn(20, "ISocket::send() generated EPIPE on %d", fd);
        return ipcSocketError(error, &resetFlag);
    }
    // Without this cut, length - n would be negative and turn into a huge size below.
    if (n > length) {
        logger().writeLn(Debug::Logger::LogAlways, "Unexpected: ISocket::send() sent more than requested: %d bytes", n);
        n = length;
    }
    if (tracing()) logger().writeLn(20, "ISocket::send() sent %d bytes", n);
    if (n > 0) lastActivity = static_cast<int32_t>(timestamp());
    if (n == length) {
        if (tracing()) logger().writeLn(20, "ISocket::send() sent %d bytes on %d", length, fd);
        return nullptr;
    }
    if (tracing()) logger().writeLn(20, "ISocket::send() kept %d bytes on %d", length - n, fd);
    // A count of 0 is no error; everything is then kept. If 300 of 1000 bytes went out, the 700
    // from offset 300 are stored.
    return keepOutput(bytes + n, static_cast<size_t>(length - n));
}

const char* IPC::keepOutput(const char* bytes, size_t length) {
    try {
        // The kept buffer is compacted only when the part to move is no larger than the part
        // already sent, so moving stays cheap on average. With 70000 of 100000 bytes sent, the
        // last 30000 move to the front; with 70000 of 200000 sent, nothing moves yet.
        if (pendingSent >= CompactBytes && pendingSent * 2 >= pendingOutput.size()) {
            pendingOutput.erase(pendingOutput.begin(), pendingOutput.begin() + static_cast<ptrdiff_t>(pendingSent));
            pendingSent = 0;
        }
        pendingOutput.insert(pendingOutput.end(), bytes, bytes + length);
    } catch (const std::bad_alloc&) {
        // Bytes that cannot be kept break the stream: the connection goes.
        disconnect();
        resetFlag = 1;
        return ipcSocketError(ENOMEM);
    }
    return nullptr;
}

// Swapping with an empty vector releases the memory, while clear keeps a small buffer for reuse.
// pendingSent is an offset into this buffer and must be reset with it.
void IPC::dropPendingOutput() {
    if (pendingOutput.capacity() > CompactBytes)
        std::vector<char>().swap(pendingOutput);
    else
        pendingOutput.clear();
    pendingSent = 0;
}

// Makes a single attempt, so null does not mean drained; hasPendingOutput tells whether more is
// left.
const char* IPC::flushOutput() {
    if (!hasPendingOutput()) return nullptr;
    ISocket* active = activeSocket();
    if (!active) {
        dropPendingOutput();
        return Error_IPC_not_connected;
    }
    int fd = active->getRawSocket();
    size_t piece = std::min(pendingOutputBytes(), MaxFlushBytes);
    int error = 0;
    int n = active->sendWithoutWaiting(pendingOutput.data() + pendingSent, static_cast<int>(piece), error);
    if (n < 0) {
        if (error == EPIPE && tracing()) logger().writeLn(20, "ISocket::send() generated EPIPE on %d", fd);
        // After a failed send the kept bytes are discarded, but the socket is not closed here.
        dropPendingOutput();
        return ipcSocketError(error, &resetFlag);
    }
    if (n > 0) {
        pendingSent += std::min(static_cast<size_t>(n), piece);
        lastActivity = static_cast<int32_t>(timestamp());
    }
    if (tracing())
        logger().writeLn(20, "ISocket::send() sent %d kept bytes on %d, %zu left", n, fd, pendingOutputBytes());
    // Once all is sent, the offset returns to 0 and a large buffer is given back.
    if (!hasPendingOutput()) dropPendingOutput();
    return nullptr;
}

// Makes one receive of up to length bytes, so fewer may arrive. The time-out is in seconds, and a
// negative one waits without limit. count is cleared first and stays 0 on every error.
const char* IPC::receiveData(int length, char* buffer, int* count, int timeout) {
    if (count) *count = 0;
    if (isServer() && !isAccepted()) {
        const char* error = accept();
        if (error) return error;
    }
    ISocket* active = activeSocket();
    if (!active) return Error_IPC_not_connected;
    int fd = active->getRawSocket();
    if (tracing()) logger().writeLn(20, "Doing ISocket::recv(%i) of %d bytes", fd, length);
    if (timeout > MaxTimeoutSeconds) timeout = MaxTimeoutSeconds;
    // The limit of 2147483 seconds gives 2147483000 ms, which fits an int; one second more would
    // overflow.
    int timeoutMs = timeout < 0 ? -1 : timeout * 1000;

    int error = 0;
    int n = active->recv(buffer, length, error, timeoutMs);
    if (n > 0) {
        if (tracing()) logger().writeLn(20, "ISocket::recv(%i) returned %d bytes", fd, n);
        if (count) *count = n;
        lastActivity = static_cast<int32_t>(timestamp());
        bytesReceived += static_cast<uint64_t>(n);
        return nullptr;
    }
    if (n < 0) {
        // No data in time is not a broken connection, so the socket stays open and the call can be
        // repeated.
        if (error == EAGAIN) {
            if (tracing())
                logger().writeLn(20, "ISocket::recv(%i, timeout=%i) returned SOCKET_ERROR, ERR_WOULDBLOCK. Returning",
                                 fd, timeout);
            return Error_Data_not_ready;
        }
        return ipcSocketError(error, &resetFlag);
    }
    // A count of 0 is the peer's orderly end. It is reported with the text of a reset connection,
    // so callers handle both endings alike.
    logger().write(3, "recv(%i) returned 0: disconnecting\n", fd);
    disconnect();
    return ipcSocketError(ECONNRESET, &resetFlag);
}

// Returns what one receive delivers, at most 1999 bytes, which need not be a whole message. The
// text is a saved copy, cut at the first zero byte, and stays null on error.
const char* IPC::receiveString(char** text, int timeout) {
    char buffer[2000];
    int count = 0;
    *text = nullptr;
    const char* error = receiveData(static_cast<int>(sizeof buffer) - 1, buffer, &count, timeout);
    if (error) return error;
    buffer[count] = '\0';
    *text = Str_Save_Ex(nullptr, buffer);
    return nullptr;
}

const char* IPC::receiveBuffer(BUF* buffer, int timeout) {
    BufEmpty(buffer);
    // One byte of the capacity is left for the terminator. A capacity of 1 or less still asks for
    // one byte.
    int room = buffer->capacity > 1 ? buffer->capacity - 1 : 1;
    std::string bytes(static_cast<size_t>(room) + 1, '\0');
    int count = 0;
    const char* error = receiveData(room, &bytes[0], &count, timeout);
    if (!error) {
        bytes[static_cast<size_t>(count)] = '\0';
        BufCat(buffer, bytes.c_str());
    }
    return error;
}

// Collects exactly length bytes unless the connection fails, so the buffer needs length + 1 bytes
// for the terminator. A length of 10 may be met by 4 and then 6 bytes. After an error, count tells
// how much arrived before it.
const char* IPC::receiveFixedLengthString(char* buffer, int length, int* count, int timeout) {
    int received = 0;
    const char* error = nullptr;
    while (received < length) {
        int n = 0;
        error = receiveData(length - received, buffer + received, &n, timeout);
        received += n;
        // Timed-out and not-ready results keep the loop going; other errors end it and are
        // returned.
        if (error && strcmp(error, Error_IPC_timed_out) != 0 && strcmp(error, Error_Data_not_ready) != 0) break;
        error = nullptr;
        // Later reads wait without limit once the first has been made.
        timeout = -1;
    }
    buffer[received] = '\0';
    if (count) *count = received;
    return error;
}

// Unlike disconnect, this keeps the socket object, so the end point still counts as connected
// afterwards.
bool IPC::shutdownSocket(int how) {
    ISocket* active = activeSocket();
    if (!active || active->getRawSocket() == -1) return false;
    // Through the socket, so that a TLS peer gets its close notification.
    if (active->shutdown(how) != 0) {
        logger().write(Debug::Logger::LogMinimal, "IPC shutdown failed: %s\n", ipcSocketError(errno));
        return false;
    }
    return true;
}

// getsockname fails on a closed descriptor or one that is no socket, which makes it a test without
// side effects on the connection. On the server side either socket may be absent, as a session has
// no listener, and an absent one is skipped.
bool IPC::descriptorsValid() {
    struct sockaddr_storage address;
    socklen_t length = sizeof address;
    if (isClient()) {
        if (getsockname(sd(), reinterpret_cast<struct sockaddr*>(&address), &length) != 0) {
            int fd = sd();
            logger().write(3, "Suspicious sd (%d) on client IPC: %s\n", fd, ipcSocketError(errno));
            return false;
        }
        return true;
    }
    if (sd() != -1 && getsockname(sd(), reinterpret_cast<struct sockaddr*>(&address), &length) != 0) {
        int fd = sd();
        logger().write(3, "Suspicious sd (%d) on server IPC: %s\n", fd, ipcSocketError(errno));
        return false;
    }
    // The first call overwrote the length with the size of the listener's address.
    length = sizeof address;
    if (isAccepted() && getsockname(sd_client(), reinterpret_cast<struct sockaddr*>(&address), &length) != 0) {
        int fd = sd_client();
        logger().write(3, "Suspicious sd_client (%d) on accepted client IPC: %s\n", fd, ipcSocketError(errno));
        return false;
    }
    return true;
}

const char* ipcAccept(IPC* ipc) { return ipc ? ipc->accept() : nullptr; }

IPC* ipcGetServerClient(IPC* ipc) { return ipc ? ipc->getClient() : nullptr; }

// Takes one waiting peer off the queue and closes it, so that it is not left hanging. accept4
// needs a free descriptor itself; if there is none, the result is false and the peer stays queued.
bool ipcRefuseConnection(IPC* listener) {
    if (!listener || !listener->isServer() || listener->sd() == -1) return false;
    // Only a peer that is waiting: the listener must never block here.
    struct pollfd waiting = {listener->sd(), POLLIN, 0};
    if (::poll(&waiting, 1, 0) != 1 || !(waiting.revents & POLLIN)) return false;
    int fd;
    do {
        fd = ::accept4(listener->sd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    logger().writeLn(3, "Closed a connection at once: no descriptor left to serve it");
    ::close(fd);
    return true;
}

const char* ipcSendDataEvenIfEmpty(IPC* ipc, int length, const char* bytes) {
    if (!ipc || !bytes) return Error_No_data_to_send;
    return ipc->sendDataEvenIfEmpty(length, bytes);
}

// An empty send is an error here, whereas ipcSendDataEvenIfEmpty lets it through.
const char* ipcSendData(IPC* ipc, int length, const char* bytes) {
    if (length <= 0) return Error_No_data_to_send;
    return ipcSendDataEvenIfEmpty(ipc, length, bytes);
}

const char* ipcSendString(IPC* ipc, int length, const char* bytes) { return ipcSendData(ipc, length, bytes); }

const char* ipcSendString(IPC* ipc, const char* text) {
    if (isvoid(text)) return Error_No_data_to_send;
    size_t length = strlen(text);
    // The length is checked before the cast, which would otherwise garble it.
    if (length > INT_MAX) return Error_No_data_to_send;
    return ipcSendData(ipc, static_cast<int>(length), text);
}

namespace {
// Time-outs not above 0 wait without limit in the wrappers that take one.
int unlimitedWhenNotPositive(int timeout) { return timeout > 0 ? timeout : -1; }

// The setting is unsigned, so 3000000000 is cut to INT_MAX here and to the limit in seconds by
// receiveData. A setting of 0 stays 0 and does not become an unlimited wait.
int configuredTimeout(const IPC* ipc) {
    return ipc->receiveTimeout > static_cast<uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(ipc->receiveTimeout);
}
}  // namespace

const char* ipcReceiveString(IPC* ipc, int length, char* buffer, int* count) {
    return ipcReceiveData(ipc, length, buffer, count);
}

const char* ipcReceiveData(IPC* ipc, int length, char* buffer, int* count) {
    if (!ipc) return Error_IPC_not_connected;
    return ipc->receiveData(length, buffer, count, configuredTimeout(ipc));
}

const char* ipcReceiveString(IPC* ipc, char** text) {
    if (!ipc) return Error_IPC_not_connected;
    return ipc->receiveString(text, configuredTimeout(ipc));
}

const char* ipcReceiveTimeout(IPC* ipc, char** text, int timeout) {
    if (!ipc) return Error_IPC_not_connected;
    timeout = unlimitedWhenNotPositive(timeout);
    return mapTimeoutReturn(timeout, ipc->receiveString(text, timeout));
}

const char* ipcReceiveTimeout(IPC* ipc, int timeout, char* buffer, int length) {
    if (!ipc) return Error_IPC_not_connected;
    timeout = unlimitedWhenNotPositive(timeout);
    return mapTimeoutReturn(timeout, ipc->receiveData(length, buffer, nullptr, timeout));
}

const char* ipcReceiveBuffer(IPC* ipc, BUF* buffer) {
    if (!ipc) return Error_IPC_not_connected;
    return ipc->receiveBuffer(buffer, configuredTimeout(ipc));
}

const char* ipcReceiveBufferTimeout(IPC* ipc, BUF* buffer, int timeout) {
    if (!ipc) return Error_IPC_not_connected;
    timeout = unlimitedWhenNotPositive(timeout);
    return mapTimeoutReturn(timeout, ipc->receiveBuffer(buffer, timeout));
}

const char* ipcReceiveFixedLengthString(IPC* ipc, char* buffer, int length, int timeout, int* count) {
    if (!ipc) return Error_IPC_not_connected;
    timeout = unlimitedWhenNotPositive(timeout);
    return mapTimeoutReturn(timeout, ipc->receiveFixedLengthString(buffer, length, count, timeout));
}

const char* ipcReceiveFixedLenBuffer(IPC* ipc, std::string& text, int length, int* count) {
    if (!ipc) return Error_IPC_not_connected;
    // A negative length counts as 0, so the size below stays at least 1 and leaves room for the
    // terminator.
    if (length < 0) length = 0;
    std::string temporary(static_cast<size_t>(length) + 1, '\0');
    const char* error = ipc->receiveFixedLengthString(&temporary[0], length, count, configuredTimeout(ipc));
    // The copy ends at the first zero byte, so count can be larger than the size of text.
    text.assign(temporary.c_str());
    return error;
}

void ipcDisconnect(IPC* ipc) {
    if (ipc) ipc->disconnect();
}

void ipcDelete(IPC* ipc) { delete ipc; }

void ipcDeleteAndNull(IPC** ipc) {
    if (!ipc) return;
    delete *ipc;
    *ipc = nullptr;
}

int ipcGetSocket(IPC* ipc, ISocket** socket) {
    ISocket* active = ipc ? ipc->activeSocket() : nullptr;
    if (socket) *socket = active;
    return active ? active->getRawSocket() : -1;
}

bool ipcPollReady(IPC* ipc) {
    if (!ipc) return false;
    // A pipe is reported ready without a test, so a receive after this may still wait.
    if (ipc->isPipe()) return true;
    ISocket* active = ipc->activeSocket();
    return active && active->isDataAvailable(0);
}

// Not ready means that time ran out only when a limit was set: with a time-out of 5 it becomes
// Error_IPC_timed_out, with -1 it is passed on unchanged. The texts are compared by content, not
// by address.
const char* mapTimeoutReturn(int timeout, const char* error) {
    if (timeout > 0 && error && strcmp(error, Error_Data_not_ready) == 0) return Error_IPC_timed_out;
    return error;
}
