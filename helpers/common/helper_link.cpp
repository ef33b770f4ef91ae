/*
 * Carries a helper's progress and outcome to the server over one client connection. parse and
 * readAnswer store what open needs; open starts TLS if a key database was named, connects and
 * sends the first report, after which progress and finish send theirs through send. A non-null
 * client_IPC is the one sign of being connected, and the reporting methods test it before they do
 * anything. Errors come back as text the caller does not free.
 */
#include "helpers/common/helper_link.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include "database/client/client_requests.h"
#include "database/protocol/packet.h"
#include "general/net/ipc.h"
#include "general/runtime/exception.h"
#include "general/tls/ssl_configuration.h"
#include "general/tls/ssl_env_factory.h"
#include "general/tls/ssl_environment.h"

namespace orvexhelper {

using namespace OrvexdProtocol;

namespace {

const char kNoConnection[] = "not connected to the server";
const int kCloseWaitSeconds = 60;

// The limit of five digits keeps the sum small before the range test: "65535" passes and "65536"
// does not. Zero passes here, so parse refuses it itself. port is left alone on failure.
bool decimalPort(const std::string& text, uint16_t& port) {
    if (text.empty() || text.size() > 5) return false;
    unsigned long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    if (value > 65535) return false;
    port = static_cast<uint16_t>(value);
    return true;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// "2F61" gives "/a". An empty text is valid and gives an empty string, which is how parse accepts
// a missing stash file or label. On a bad digit out may hold the part already decoded.
bool unhex(const std::string& text, std::string& out) {
    if (text.size() % 2) return false;
    out.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        int high = hexDigit(text[i]), low = hexDigit(text[i + 1]);
        if (high < 0 || low < 0) return false;
        out += static_cast<char>(high * 16 + low);
    }
    return true;
}

// With the process TLS started every connect is TLS: one attempt.
ClientTlsPlan tlsReady(const char** refusal) {
    *refusal = nullptr;
    return TlsReady;
}

const char* tlsAttempt(ClientConnection& c, uint16_t port, const char* host, const char* user, const char* clientHost,
                       int32_t takeOver, UnableToReconnectCB cb, std::string& challenge) {
    return db_client_connect(c, port, host, user, clientHost, takeOver, true, cb, challenge);
}

std::string tlsText;  // the last TLS failure, valid until the next

// Gives one part more than there are separators and keeps empty ones, so "a,,b" has three parts.
// parse relies on this to count its fields.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t at = text.find(separator, start);
        parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

}  // namespace

bool parseConnectionId(const char* text, int32_t& id) {
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    long value = std::strtol(text, &end, 10);
    if (errno != 0 || !*text || *end || value < INT32_MIN || value > INT32_MAX) return false;
    id = static_cast<int32_t>(value);
    return true;
}

// Rounds down, so 199 of 200 gives 99 and 100 appears only when done has reached total. A total of
// 0 is answered first, which also keeps the division defined.
int32_t percentOf(uint64_t done, uint64_t total) {
    if (total == 0) return 0;
    if (done >= total) return 100;
    return static_cast<int32_t>(done * 100 / total);
}

HelperLink::~HelperLink() { std::fill(answer_.begin(), answer_.end(), '\0'); }

bool HelperLink::parse(const std::string& argument) {
    if (argument == "0") {
        port_ = 0;
        return true;
    }
    std::vector<std::string> parts = split(argument, ',');
    // A single part is a plain port, and keyring_ stays empty, which makes open skip TLS. "0" was
    // taken above, so another spelling of zero such as "00" is refused here.
    if (parts.size() == 1) return decimalPort(parts[0], port_) && port_ != 0;
    if (parts.size() != 5) return false;
    // "2F6B,,,,5000" gives the key database "/k", no stash file, no label and port 5000.
    return unhex(parts[0], keyring_) && unhex(parts[1], stash_) && unhex(parts[2], label_) &&
           decimalPort(parts[4], port_) && port_ != 0;
}

void HelperLink::readAnswer() {
    // New descriptors take the lowest free number, so this must run before the process opens a
    // file of its own; that file could become 3 and would be drained and closed here.
    if (fcntl(3, F_GETFD) < 0) return;
    char chunk[256];
    for (;;) {
        ssize_t n = ::read(3, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        // The size is tested before a chunk is added, so the answer can reach 4096 + 256 = 4352
        // bytes before reading stops.
        if (n <= 0 || answer_.size() > 4096) break;
        answer_.append(chunk, static_cast<size_t>(n));
    }
    ::close(3);
}

const char* HelperLink::startTls() {
    SSL::SslEnvFactory& factory = SSL::SslEnvFactory::getInstance();
    try {
        const size_t slash = keyring_.rfind('/');
        // "/a/k.p12" gives "/a"; a file directly under the root, or a name without "/", gives "/".
        const std::string directory = slash == std::string::npos || slash == 0 ? "/" : keyring_.substr(0, slash);
        // Owned here until initialise has returned, so an exception before that frees it.
        std::unique_ptr<SSL::SslConfiguration> configuration(
            new SSL::SslConfiguration(directory.c_str(), nullptr, keyring_.c_str(),
                                      label_.empty() ? nullptr : label_.c_str(), nullptr, nullptr, false));
        if (!stash_.empty()) configuration->setStashFileName(stash_);
        configuration->validConfiguration();
        factory.initialise(configuration.get());
        // Kept by the factory for the life of the process.
        SSL::SslConfiguration* kept = configuration.release();
        // The server presents the certificate of this very label.
        kept->setExpectedServerName(factory.getClientEnvironment()->getCertificateSubjectName());
    } catch (const OrvexException& e) {
        // Copied because the exception, and the text it owns, end with this handler.
        tlsText = std::string("TLS: ") + e.what();
        return tlsText.c_str();
    }
    const ClientTlsSeam seam = {&factory, tlsReady, tlsAttempt};
    db_client_setTlsSeam(&seam);
    return nullptr;
}

const char* HelperLink::open(int32_t connId, const char* user) {
    connId_ = connId;
    // Leaves client_IPC null, so the helper goes on without reports and this is no error.
    if (port_ == 0) return nullptr;
    if (!keyring_.empty())
        if (const char* e = startTls()) return e;
    connection_.timings.receiveTimeout = 20;
    connection_.timings.reconnectTries = 1;
    const char* e = nullptr;
    try {
        e = db_client_connect(connection_, port_, "127.0.0.1", user, "localhost", -1, nullptr);
    } catch (const OrvexException& x) {
        // Shares the static text with startTls, so the message outlives the exception.
        tlsText = x.what();
        e = tlsText.c_str();
    }
    if (e) {
        // Makes connected() false, so later calls to progress and finish do not use the failed
        // connection.
        ipcDeleteAndNull(&connection_.client_IPC);
        return e;
    }
    dbp_packet* packet = dbp_returnPacket('N', 'P', '0', '0', 0, 0, 3);
    if (packet) {
        dbp_addIntegerArg(packet, connId_);
        dbp_addIntegerArg(packet, 0);
        dbp_addStringArg(packet, answer_.c_str());
    }
    // Matches the 0 put into the packet above, so progress(0) does not send it a second time.
    lastProgress_ = 0;
    lastSent_ = std::chrono::steady_clock::now();
    return send(packet);
}

bool HelperLink::connected() const { return connection_.client_IPC != nullptr; }

// Takes over the packet and destroys it whether or not it was sent; callers must not touch it
// afterwards. A null packet is accepted, so callers need not check what they built.
const char* HelperLink::send(dbp_packet* packet) {
    if (!packet) return "cannot build the report";
    const char* e = connected() ? db_client_sendNotify(connection_, packet) : kNoConnection;
    dbp_destroyPacket(packet);
    return e;
}

void HelperLink::progress(int32_t value) {
    if (!connected() || value == lastProgress_) return;
    auto now = std::chrono::steady_clock::now();
    // A value skipped here is not remembered, so it can still go out later. After 41 was sent, 42
    // coming 100 ms later is dropped and 43 at 260 ms is sent.
    if (value != 100 && now - lastSent_ < std::chrono::milliseconds(250)) return;
    dbp_packet* packet = dbp_returnPacket('N', 'P', '0', '0', 0, 0, 3);
    if (packet) {
        dbp_addIntegerArg(packet, connId_);
        dbp_addIntegerArg(packet, value);
        dbp_addStringArg(packet, answer_.c_str());
    }
    // A lost progress report costs only the display; the end still reports.
    send(packet);
    // Recorded even when the send failed, so the same value is not tried again.
    lastProgress_ = value;
    lastSent_ = now;
}

// The connection is given up once the report went out and the wait ended, so a second call answers
// kNoConnection. If the send fails it returns at once without waiting.
const char* HelperLink::finish(bool ok, const std::string& message, int64_t first, int64_t second) {
    if (!connected()) return kNoConnection;
    dbp_packet* packet = dbp_returnPacket('N', 'A', '0', '0', 0, 0, 5);
    if (packet) {
        dbp_addIntegerArg(packet, ok ? 1 : 0);
        dbp_addIntegerArg(packet, connId_);
        dbp_addStringArg(packet, message.c_str());
        dbp_addInteger64Arg(packet, first);
        dbp_addInteger64Arg(packet, second);
    }
    if (const char* e = send(packet)) return e;
    // The server ends our session once it has taken the report; our exit
    // must not come before it, or the exit would end the job instead.
    int fd = connection_.client_IPC ? connection_.client_IPC->sd() : -1;
    // One fixed deadline for the whole loop; incoming data or interrupted calls do not extend the
    // wait.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(kCloseWaitSeconds);
    while (fd >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p = {fd, POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        // Whatever the server still sends is thrown away, because the close shows only after the
        // pending data was read.
        char sink[4096];
        ssize_t n = ::recv(fd, sink, sizeof sink, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
    }
    ipcDeleteAndNull(&connection_.client_IPC);
    return nullptr;
}

}  // namespace orvexhelper
