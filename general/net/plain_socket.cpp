// Plain descriptor sockets and the registry of the TLS layer's socket maker.
#include "general/net/socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "general/runtime/debug_log.h"

namespace {
// Holds a borrowed pointer: setting another maker or null deletes nothing, so whoever installs a
// maker keeps owning it.
SecureSocketMaker* secureSocketMaker = nullptr;

bool tracing() { return Debug::Logger::getLogger().getLevel() >= 20; }
}  // namespace

void ipcSetSecureSocketMaker(SecureSocketMaker* maker) { secureSocketMaker = maker; }

SecureSocketMaker* ipcGetSecureSocketMaker() { return secureSocketMaker; }

int ISocket::shutdown(int how) { return ::shutdown(getRawSocket(), how); }

// During destruction the call resolves to PlainSocket's own close, which does nothing further if
// the descriptor was already closed.
PlainSocket::~PlainSocket() { close(); }

// The descriptor is forgotten even when the system call reports an error, because its number may
// by then belong to another open file. A second call therefore answers -1 without a system call.
int PlainSocket::close() {
    if (rawSocket == -1) return -1;
    int result = ::close(rawSocket);
    rawSocket = -1;
    return result;
}

int PlainSocket::send(const char* bytes, int length, int& error) { return sendLoop(bytes, length, error, 0); }

// The flag applies to this one call, so the descriptor's own blocking mode stays as it is.
int PlainSocket::sendWithoutWaiting(const char* bytes, int length, int& error) {
    return sendLoop(bytes, length, error, MSG_DONTWAIT);
}

// Repeats partial sends until everything has gone. For 1000 bytes where the first call takes 600,
// the next offers the remaining 400; if the socket is then full, the non-waiting form answers 600
// with EAGAIN. Any other failure gives -1, and the bytes already sent are not reported.
int PlainSocket::sendLoop(const char* bytes, int length, int& error, int flags) {
    error = 0;
    if (length <= 0) return 0;
    Debug::Logger& log = Debug::Logger::getLogger();
    int sent = 0;
    while (sent < length) {
        // MSG_NOSIGNAL: a peer that has gone answers EPIPE even where SIGPIPE is not ignored.
        ssize_t n = ::send(rawSocket, bytes + sent, static_cast<size_t>(length - sent), MSG_NOSIGNAL | flags);
        if (n < 0) {
            error = errno;
            if (error == EINTR) {
                if (tracing()) log.writeLn(20, "send() returned ERR_INTERRUPT on %d (continuing)", rawSocket);
                continue;
            }
#if EWOULDBLOCK != EAGAIN
            if (error == EWOULDBLOCK) error = EAGAIN;
#endif
            // Full: what went is the count; the caller keeps the rest.
            if (error == EAGAIN && (flags & MSG_DONTWAIT)) return sent;
            if (error == EPIPE && tracing()) log.writeLn(20, "send() generated EPIPE on %d", rawSocket);
            return -1;
        }
        if (tracing()) log.writeLn(20, "send() sent %d bytes", static_cast<int>(n));
        if (n > length - sent) {
            log.writeLn(Debug::Logger::LogAlways, "Unexpected: send() sent more than requested: %d bytes",
                        static_cast<int>(n));
            break;
        }
        sent += static_cast<int>(n);
    }
    // An interrupted call may have left EINTR here although a later one succeeded.
    error = 0;
    return length;
}

int PlainSocket::recv(char* buffer, int size, int& error, int timeoutMs) {
    // A time-out looks without waiting first: a socket that holds data costs
    // one call, and only one that has none waits (at most the time-out).
    int flags = timeoutMs < 0 ? 0 : MSG_DONTWAIT;
    ssize_t n = receiveOnce(buffer, size, flags, error);
    // The second read does not wait either, so if the data is gone after the poll it gives EAGAIN
    // instead of blocking. When the poll finds nothing, the -1 and EAGAIN of the first read stand.
    if (n < 0 && error == EAGAIN && timeoutMs > 0 && isDataAvailable(timeoutMs))
        n = receiveOnce(buffer, size, flags, error);
    int count = static_cast<int>(n);
    if (tracing())
        Debug::Logger::getLogger().writeLn(20, "PlainSocket::recv() read %d bytes, errcode=%i", count, error);
    return count;
}

ssize_t PlainSocket::receiveOnce(char* buffer, int size, int flags, int& error) {
    ssize_t n;
    do {
        n = ::recv(rawSocket, buffer, static_cast<size_t>(size), flags);
    } while (n < 0 && errno == EINTR);
    // Taken at once, before another library call can change errno.
    error = n < 0 ? errno : 0;
#if EWOULDBLOCK != EAGAIN
    if (error == EWOULDBLOCK) error = EAGAIN;
#endif
    return n;
}

// A negative time-out answers true without polling, since a blocking recv does the waiting itself.
// A hang-up or socket error also counts as available, so that the following recv can report it.
bool PlainSocket::isDataAvailable(int timeoutMs) {
    if (timeoutMs < 0) return true;
    struct pollfd pfd;
    pfd.fd = rawSocket;
    pfd.events = POLLIN | POLLPRI | POLLRDNORM | POLLRDBAND;
    pfd.revents = 0;
    int n;
    do {
        n = ::poll(&pfd, 1, timeoutMs);
    } while (n < 0 && errno == EINTR);
    return n > 0;
}

std::string PlainSocket::getTextualDescription() const { return "FD: " + std::to_string(rawSocket); }
