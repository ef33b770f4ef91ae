/*
 * Carries frames over one non-blocking socket, with OpenSSL on top when the endpoint asks for TLS.
 * open() takes the endpoints in turn, each through connectEndpoint(), which starts TLS if needed,
 * and then the CONNECT exchange. Reads and writes try the socket first and go to waitFor() only
 * when it is not ready; received bytes pass through readSome() into parser_, from which receive()
 * takes whole frames. open() closes what a failed attempt left behind, but after a failed write()
 * or receive() closing is up to the caller.
 */
#include "server/messaging/stomp_connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace ORVEXMessaging {
namespace stomp {

namespace {

SSL* asSsl(void* p) { return static_cast<SSL*>(p); }

// Takes the oldest queued OpenSSL error and empties the queue, because SSL_get_error() also looks
// at that queue and a leftover would distort a later result. The fallback serves when nothing was
// queued.
std::string openSslText(const char* fallback) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (!code) return fallback;
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// Writes through OpenSSL may raise SIGPIPE on a closed peer: keep it off
// this thread for the duration and drop one that came meanwhile.
class SigpipeGuard {
public:
    SigpipeGuard() {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, &old_);
    }
    ~SigpipeGuard() {
        sigset_t pending;
        sigpending(&pending);
        // The pending signal is consumed before the mask is restored; otherwise it would be
        // delivered on unblocking, which by default ends the process. The zero timeout keeps
        // sigtimedwait() from waiting.
        if (sigismember(&pending, SIGPIPE) == 1) {
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            struct timespec none = {0, 0};
            sigtimedwait(&pipe, nullptr, &none);
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }

private:
    sigset_t old_;
};

int remainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    // The cast drops fractions, so 1 is added: 1.7 ms left becomes 1, then 2, and poll() does not
    // time out just short of the deadline. The cap of one hour does not shorten a wait, since
    // waitFor() polls again until the deadline.
    return left > 3600000 ? 3600000 : static_cast<int>(left) + 1;
}

}  // namespace

std::string systemText(int error) {
    char buffer[256];
    // Needs the GNU strerror_r(), which returns the text and may leave buffer unused.
    return strerror_r(error, buffer, sizeof buffer);
}

Connection::~Connection() { close(); }

void Connection::shutdown() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void Connection::close() {
    if (ssl_) {
        // SSL_set_fd() leaves the socket to its owner, so SSL_free() does not close it and fd_ is
        // closed separately below.
        SSL_free(asSsl(ssl_));
        ssl_ = nullptr;
    }
    if (sslContext_) {
        SSL_CTX_free(static_cast<SSL_CTX*>(sslContext_));
        sslContext_ = nullptr;
    }
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    // Drops any half-read frame, so bytes of the old connection cannot run into the first frame of
    // the next.
    parser_ = FrameParser();
}

bool Connection::waitFor(short events, Clock::time_point deadline, int wakeFd, bool* woken, std::string& error) {
    for (;;) {
        struct pollfd fds[2] = {{fd_, events, 0}, {wakeFd, POLLIN, 0}};
        int n = poll(fds, wakeFd >= 0 ? 2 : 1, remainingMs(deadline));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = systemText(errno);
            return false;
        }
        // Checked before the socket, so a wake wins when both are ready. Nothing is read from
        // wakeFd here: while it stays readable, later waits end at once too.
        if (wakeFd >= 0 && (fds[1].revents & POLLIN)) {
            if (woken) *woken = true;
            error = "woken";
            return false;
        }
        if (n > 0) return true;  // ready, or an error the next call reports
        if (Clock::now() >= deadline) {
            error = "timed out waiting for the broker";
            return false;
        }
    }
}

// Tries the host's addresses until one connects, all under the same deadline. error starts out
// filled and is cleared only on success, so an empty text is what lets TLS start.
std::string Connection::connectEndpoint(const BrokerEndpoint& e, Clock::time_point deadline) {
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* found = nullptr;
    int rc = getaddrinfo(e.host.c_str(), e.port.c_str(), &hints, &found);
    if (rc != 0) return gai_strerror(rc);
    std::string error = "no address";
    for (struct addrinfo* a = found; a; a = a->ai_next) {
        int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            error = systemText(errno);
            continue;
        }
        // Stored before connecting, because waitFor() polls fd_ and close() releases it on
        // failure.
        fd_ = fd;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            if (errno != EINPROGRESS) {
                error = systemText(errno);
                close();
                continue;
            }
            if (!waitFor(POLLOUT, deadline, -1, nullptr, error)) {
                close();
                continue;
            }
            // The socket also turns writable when the connect failed; SO_ERROR tells the two
            // apart.
            int soError = 0;
            socklen_t len = sizeof soError;
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len);
            if (soError) {
                error = systemText(soError);
                close();
                continue;
            }
        }
        if (e.tcpNoDelay) {
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
        error.clear();
        break;
    }
    freeaddrinfo(found);
    if (error.empty() && e.tls) error = startTls(e, deadline);
    return error;
}

std::string Connection::startTls(const BrokerEndpoint& e, Clock::time_point deadline) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) return openSslText("cannot make a TLS context");
    // Stored at once, so that close() frees it whichever return below is taken; the same goes for
    // ssl_.
    sslContext_ = ctx;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) return openSslText("cannot read the system trust store");
    SSL* ssl = SSL_new(ctx);
    if (!ssl) return openSslText("cannot make a TLS session");
    ssl_ = ssl;
    // With partial writes SSL_write() may return after part of the data, and write() goes on from
    // there by advancing done.
    SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    unsigned char address[16];
    const bool literal =
        inet_pton(AF_INET, e.host.c_str(), address) == 1 || inet_pton(AF_INET6, e.host.c_str(), address) == 1;
    // An IP literal is matched against the certificate's IP addresses and sends no server name,
    // since SNI carries host names only.
    if (literal) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), e.host.c_str());
    } else {
        SSL_set_tlsext_host_name(ssl, e.host.c_str());
        SSL_set1_host(ssl, e.host.c_str());
    }
    SSL_set_fd(ssl, fd_);
    SigpipeGuard guard;
    for (;;) {
        int rc = SSL_connect(ssl);
        if (rc == 1) return std::string();
        int why = SSL_get_error(ssl, rc);
        std::string error;
        if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) {
            if (!waitFor(why == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, -1, nullptr, error)) return error;
            continue;
        }
        // A rejected certificate also fails the handshake with a general TLS error; the verify
        // result names the actual reason, so it is looked at first.
        long verify = SSL_get_verify_result(ssl);
        if (verify != X509_V_OK) {
            ERR_clear_error();
            return X509_verify_cert_error_string(verify);
        }
        if (why == SSL_ERROR_SYSCALL && errno) return systemText(errno);
        return openSslText("the TLS handshake failed");
    }
}

std::string Connection::open(const BrokerUri& uri, const std::string& heartBeat, const std::string& login,
                             const std::string& passcode, Frame& connected) {
    std::string error = "no broker address";
    for (const BrokerEndpoint& e : uri.endpoints) {
        close();
        endpoint_ = e;
        Clock::time_point deadline = Clock::now() + kBrokerWait;
        error = connectEndpoint(e, deadline);
        if (!error.empty()) {
            close();
            continue;
        }
        Frame connect("CONNECT");
        connect.add("accept-version", "1.2");
        connect.add("host", e.host);
        connect.add("heart-beat", heartBeat);
        if (!login.empty()) {
            connect.add("login", login);
            connect.add("passcode", passcode);
        }
        // The CONNECT exchange gets a fresh kBrokerWait, so time spent on TCP and TLS is not taken
        // from it.
        deadline = Clock::now() + kBrokerWait;
        error = write(encode(connect, false), deadline);
        Frame answer;
        // Frames other than CONNECTED and ERROR are skipped. receive() fills error whenever it
        // brings no frame, so a failed attempt does not leave this loop with an empty text.
        while (error.empty()) {
            Wait w = receive(answer, deadline, -1, error);
            if (w != GotFrame) break;
            if (answer.command == "CONNECTED") {
                connected = std::move(answer);
                return std::string();
            }
            if (answer.command == "ERROR") error = errorFrameText(answer);
        }
        close();
    }
    return error;
}

// On failure part of a frame may already be on the wire, so the stream cannot be continued; the
// callers in open() and the producer's writer then close the connection.
std::string Connection::write(const std::string& bytes, Clock::time_point deadline) {
    if (fd_ < 0) return "not connected";
    size_t done = 0;
    std::string error;
    if (ssl_) {
        SigpipeGuard guard;
        while (done < bytes.size()) {
            int rc = SSL_write(asSsl(ssl_), bytes.data() + done, static_cast<int>(bytes.size() - done));
            if (rc > 0) {
                done += static_cast<size_t>(rc);
                continue;
            }
            int why = SSL_get_error(asSsl(ssl_), rc);
            // OpenSSL may have to read before it can write, so its answer picks the direction to
            // poll; SSL_write() is then repeated with the same bytes.
            if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) {
                if (!waitFor(why == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, -1, nullptr, error)) return error;
                continue;
            }
            if (why == SSL_ERROR_SYSCALL && errno) return systemText(errno);
            return openSslText("the TLS connection failed");
        }
        return std::string();
    }
    while (done < bytes.size()) {
        // MSG_NOSIGNAL does for the plain socket what SigpipeGuard does for writes made inside
        // OpenSSL.
        ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitFor(POLLOUT, deadline, -1, nullptr, error)) return error;
            continue;
        }
        return systemText(errno);
    }
    return std::string();
}

// GotFrame means here only that bytes reached parser_, perhaps less than a frame. Reading comes
// before polling because OpenSSL may hold decrypted bytes that poll() on the socket would not
// show.
Connection::Wait Connection::readSome(Clock::time_point deadline, int wakeFd, std::string& error) {
    char buffer[65536];
    for (;;) {
        bool woken = false;
        if (ssl_) {
            int rc = SSL_read(asSsl(ssl_), buffer, sizeof buffer);
            if (rc > 0) {
                parser_.feed(buffer, static_cast<size_t>(rc));
                lastReceived_ = Clock::now();
                return GotFrame;
            }
            int why = SSL_get_error(asSsl(ssl_), rc);
            if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) {
                if (!waitFor(why == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, wakeFd, &woken, error))
                    return woken ? Woken : TimedOut;
                continue;
            }
            // ZERO_RETURN is the peer's orderly TLS close; SYSCALL with errno 0 is taken as an end
            // of file without one.
            if (why == SSL_ERROR_ZERO_RETURN || (why == SSL_ERROR_SYSCALL && errno == 0))
                error = "the broker closed the connection";
            else if (why == SSL_ERROR_SYSCALL)
                error = systemText(errno);
            else
                error = openSslText("the TLS connection failed");
            return Failed;
        }
        ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n > 0) {
            parser_.feed(buffer, static_cast<size_t>(n));
            lastReceived_ = Clock::now();
            return GotFrame;
        }
        if (n == 0) {
            error = "the broker closed the connection";
            return Failed;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            error = systemText(errno);
            return Failed;
        }
        if (!waitFor(POLLIN, deadline, wakeFd, &woken, error)) return woken ? Woken : TimedOut;
    }
}

Connection::Wait Connection::receive(Frame& out, Clock::time_point deadline, int wakeFd, std::string& error) {
    if (fd_ < 0) {
        error = "not connected";
        return Failed;
    }
    // The parser is asked before the socket, since one read may bring several frames: if two
    // receipts arrive together, the second call gets its frame from parser_ without reading or
    // waiting.
    for (;;) {
        switch (parser_.next(out, error)) {
        case FrameParser::Complete: return GotFrame;
        case FrameParser::Malformed: error = "protocol error: " + error; return Failed;
        case FrameParser::NeedMore: break;
        }
        Wait w = readSome(deadline, wakeFd, error);
        if (w != GotFrame) return w;
    }
}

}  // namespace stomp
}  // namespace ORVEXMessaging
