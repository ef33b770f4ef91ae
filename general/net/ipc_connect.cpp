// Making connection end points: TCP listeners and connections, local-socket
// servers and clients. Failures inside are IPCExceptions, answered as texts.
#include "general/net/ipc.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "general/net/ipc_exception.h"
#include "general/net/ipc_internal.h"
#include "general/runtime/debug_log.h"
#include "general/runtime/runtime_info.h"
#include "general/runtime/str.h"

// Exceptions here carry a step text plus the errno of the call that failed, and each
// connection-making function catches them and answers an interned text. With an inner exception
// errno is not read, since by then it may belong to some later call.
IPCException::IPCException(const char* file, int line, const ArgsDef& def, const OrvexException* inner)
    : OrvexException(file, line, def, inner) {
    if (!inner) osError = errno;
}

IPCException::~IPCException() {}

// Copies the whole exception, so code that holds it only as an OrvexException keeps its real type.
OrvexException* IPCException::cloneSelf() const { return new IPCException(*this); }

void ipcThrow(const char* file, int line, const char* text) {
    // Building the argument definition may itself change errno, so the value is put aside first
    // and restored just before the constructor reads it.
    int failure = errno;
    OrvexException::ArgsDef def(nullptr, text);
    errno = failure;
    throw IPCException(file, line, def);
}

namespace {

Debug::Logger& logger() { return Debug::Logger::getLogger(); }

// Connects a blocking socket; an interrupted connect goes on in the
// background, so wait for it instead of calling connect again.
int connectRetrying(int fd, const struct sockaddr* address, socklen_t length) {
    // Answers 0, or -1 with errno set, like connect itself, so callers can throw right after it in
    // either case.
    if (::connect(fd, address, length) == 0) return 0;
    if (errno != EINTR) return -1;
    struct pollfd pfd;
    pfd.fd = fd;
    // A pending connect makes the socket writable when it ends, whether it succeeded or failed, so
    // writability alone proves nothing and SO_ERROR must be asked afterwards.
    pfd.events = POLLOUT;
    int n;
    do {
        pfd.revents = 0;
        n = poll(&pfd, 1, -1);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return -1;
    int error = 0;
    socklen_t errorLength = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &errorLength) != 0) return -1;
    // A refused connection, for example, gets here with poll answering 1 and error holding
    // ECONNREFUSED; moving it to errno lets IPC_THROW record the true reason.
    if (error != 0) {
        errno = error;
        return -1;
    }
    return 0;
}

// Takes both values in host order and stores them in network order: port 8080 (0x1F90) is laid
// down as the bytes 1F 90.
struct sockaddr_in inetAddress(in_addr_t hostOrderAddress, uint16_t port) {
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(hostOrderAddress);
    return address;
}

// The host as a dotted address, else the first IPv4 address a lookup gives.
bool resolveHost(const char* host, struct in_addr* address) {
    // A dotted address needs no lookup. A null host skips inet_aton and is turned down by
    // ipcLookupIPv4.
    if (host && inet_aton(host, address) != 0) return true;
    return ipcLookupIPv4(host, address);
}

// Fills a local-socket address; the path must fit with its NUL.
bool localAddress(const char* path, struct sockaddr_un* address) {
    memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    // With the 108-byte sun_path of Linux, 107 characters are the longest path taken. A null path
    // gets the same errno, which the caller's IPC_THROW then picks up.
    if (!path || strlen(path) >= sizeof address->sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    memcpy(address->sun_path, path, strlen(path) + 1);
    return true;
}

// For the catch blocks: -1 means that no descriptor was opened or that a PlainSocket has taken it
// over.
void closeUnowned(int fd) {
    if (fd != -1) ::close(fd);
}

}  // namespace

const char* ipcServerSocket(SSL::SslEnvFactory* factory, uint16_t port, IPC** out, int reuse) {
    *out = nullptr;
    IPC* ipc = new IPC(factory, IPC_SOCKET_SERVER);
    int fd = -1;
    // Used for the log only; it becomes the real port once the system has chosen one.
    int shownPort = port;
    try {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) IPC_THROW("socket() failed");
        struct sockaddr_in address = inetAddress(INADDR_ANY, port);
        // SO_REUSEADDR counts only if set before bind. Its result is ignored, so a failure here
        // shows up, if at all, as a failed bind.
        if (reuse) {
            int one = 1;
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        }
        if (bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) IPC_THROW("bind() failed");
        // Port 0 lets the system pick a free port at bind, so the address is read back to learn
        // which one.
        if (port == 0) {
            socklen_t length = sizeof address;
            if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&address), &length) != 0)
                IPC_THROW("getsockname() failed");
            shownPort = ntohs(address.sin_port);
        }
        if (listen(fd, runAsOrvexnet ? 1 : 5) != 0) IPC_THROW("listen() failed");
        ipc->sock = new PlainSocket(fd);
        // The PlainSocket now holds the descriptor. Without this reset, a failure further down
        // would close it here as well as through the socket object.
        fd = -1;
        ipc->sock->initialize();
        ipc->name = Str_Save_Ex(nullptr, "");
        ipc->allocateReadBuffer();
    } catch (const OrvexException& e) {
        logger().writeLn(Debug::Logger::LogAlways, "IPC failure: ipcServerSocket(%d): %s", shownPort, e.what());
        closeUnowned(fd);
        delete ipc;
        // The text is interned because e, and the string it owns, end with this block.
        return Str_Save_Ex(nullptr, e.what());
    }
    *out = ipc;
    return nullptr;
}

const char* ipcClientSocketNative(SSL::SslEnvFactory* factory, uint16_t port, const char* host, IPC** out) {
    *out = nullptr;
    IPC* ipc = new IPC(factory, IPC_SOCKET_CLIENT);
    ipc->name = Str_Save_Ex(nullptr, host);
    int fd = -1;
    // Shared by both catch clauses. It captures by reference, so it sees fd as it stood at the
    // failure, and it deletes ipc, which must not be touched afterwards.
    auto fail = [&](const OrvexException& e) {
        // After the hand-over fd is -1, so the number for the log comes from the end point; both
        // must be read before anything is closed or deleted.
        int shown = fd != -1 ? fd : ipc->sd();
        logger().writeLn(Debug::Logger::LogMinimal, "IPC failure: ipcClientSocket(%s:%d.%i): %s", host ? host : "",
                         port, shown, e.what());
        closeUnowned(fd);
        delete ipc;
    };
    try {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) IPC_THROW("socket() failed");
        struct sockaddr_in local = inetAddress(INADDR_ANY, 0);
        if (bind(fd, reinterpret_cast<struct sockaddr*>(&local), sizeof local) != 0) IPC_THROW("bind");
        struct sockaddr_in destination = inetAddress(INADDR_ANY, port);
        // An unknown host must not fall back to a zeroed address, which is this machine.
        if (!resolveHost(host, &destination.sin_addr)) {
            // A failed lookup reports through its own result code and need not set errno, so a
            // fitting value is given for the exception to record.
            errno = EHOSTUNREACH;
            IPC_THROW("connect() failed");
        }
        if (connectRetrying(fd, reinterpret_cast<struct sockaddr*>(&destination), sizeof destination) != 0)
            IPC_THROW("connect() failed");
        PlainSocket* plain = new PlainSocket(fd);
        // From here the socket object answers for the descriptor, also while the TLS wrapping
        // below may still throw.
        fd = -1;
        if (ipc->useSecure())
            ipc->sock = ipcGetSecureSocketMaker()->wrap(factory, plain, false, host ? host : "");
        else
            ipc->sock = plain;
        ipc->sock->initialize();
        ipc->allocateReadBuffer();
    } catch (const SecureCommsException& e) {
        // This clause must stand before the OrvexException one, which would also match and turn
        // the TLS failure into a text. The bare throw keeps the exception's type, and *out is
        // still null.
        fail(e);
        throw;
    } catch (const OrvexException& e) {
        fail(e);
        return Str_Save_Ex(nullptr, e.what());
    }
    *out = ipc;
    return nullptr;
}

const char* ipcClientSocket(SSL::SslEnvFactory* factory, uint16_t port, const char* host, IPC** out) {
    try {
        return ipcClientSocketNative(factory, port, host, out);
    } catch (const SecureCommsException& e) {
        // The native function has already logged the failure and deleted the end point, so only
        // the text is left to make.
        return Str_Save_Ex(nullptr, e.what());
    }
}

const char* ipcServer(const char* path, IPC** out) {
    *out = nullptr;
    IPC* ipc = new IPC(nullptr, IPC_PIPE_SERVER);
    ipc->name = Str_Save_Ex(nullptr, path);
    try {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0) IPC_THROW("socket() failed");
        // The descriptor is handed over at once, so the catch block has nothing to close itself;
        // fd stays in use below merely as a number for bind and listen.
        ipc->sock = new PlainSocket(fd);
        ipc->sock->initialize();
        struct sockaddr_un address;
        if (!localAddress(path, &address)) IPC_THROW("bind() failed");
        if (bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) IPC_THROW("bind() failed");
        // bind creates the socket file with permissions cut by the process's umask; widening them
        // lets processes of other users connect.
        chmod(path, 0777);
        if (listen(fd, 5) != 0) IPC_THROW("listen() failed");
    } catch (const OrvexException& e) {
        logger().write(Debug::Logger::LogAlways, "IPC failure: ipcServer(%s) %s error: %s\n", path ? path : "",
                       "AF_UNIX", e.what());
        delete ipc;
        return Str_Save_Ex(nullptr, e.what());
    }
    *out = ipc;
    return nullptr;
}

const char* ipcClient(const char* path, IPC** out) {
    *out = nullptr;
    IPC* ipc = new IPC(nullptr, IPC_PIPE_CLIENT);
    int fd = -1;
    try {
        fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0) IPC_THROW("socket() failed");
        struct sockaddr_un address;
        // localAddress sets errno when it refuses a path, so the throw reports that reason
        // although no system call failed.
        if (!localAddress(path, &address)) IPC_THROW("connect failed");
        if (connectRetrying(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0)
            IPC_THROW("connect failed");
        ipc->sock = new PlainSocket(fd);
        fd = -1;
        ipc->sock->initialize();
    } catch (const OrvexException& e) {
        logger().write(Debug::Logger::LogMinimal, "IPC failure: ipcClient(%s) %s\n", path ? path : "", e.what());
        closeUnowned(fd);
        delete ipc;
        return Str_Save_Ex(nullptr, e.what());
    }
    *out = ipc;
    return nullptr;
}

uint16_t ipcLocalPort(const IPC* ipc) {
    if (!ipc || ipc->sd() == -1) return 0;
    struct sockaddr_in address;
    socklen_t length = sizeof address;
    // A local socket's longer address is cut to fit, but the family field still arrives, so such
    // an end point is recognised and answers 0.
    if (getsockname(ipc->sd(), reinterpret_cast<struct sockaddr*>(&address), &length) != 0 ||
        address.sin_family != AF_INET)
        return 0;
    return ntohs(address.sin_port);
}
