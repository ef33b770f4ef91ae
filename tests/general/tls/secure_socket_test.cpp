// Secure sockets against real outside peers on loopback: openssl s_client
// against the server role (stepped without waiting, as the poll loop does)
// and openssl s_server against the client role. Each test initialises the
// process-wide factory once, so each runs in its own process (as ctest does).
#include "general/tls/secure_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "general/net/ipc.h"
#include "general/runtime/catalogue.h"
#include "general/runtime/exception.h"
#include "general/tls/ssl_configuration.h"
#include "general/tls/ssl_env_factory.h"
#include "support/server_fixture.h"
#include "support/tls_material.h"

using orvextest::OpensslPeer;
using orvextest::OpensslServer;
using orvextest::TlsMaterial;
using SSL::SecureSocket;
using SSL::SslConfiguration;
using SSL::SslEnvFactory;

namespace {

using Clock = std::chrono::steady_clock;

int millisecondsLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // A passed deadline gives 0, never a negative number, because poll takes a negative timeout as
    // a wait without end.
    return left > 0 ? static_cast<int>(left) : 0;
}

bool waitFor(int fd, short events, int milliseconds) {
    struct pollfd p = {fd, events, 0};
    // A hangup or socket error also makes poll return 1, so true means that the next call on the
    // socket has something to report, not that data is there. A timeout of 0 only looks.
    return poll(&p, 1, milliseconds) == 1;
}

int connectTo(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0) {
        // The descriptor is closed before -1 is returned, so a failed connection leaves the caller
        // nothing to release.
        close(fd);
        return -1;
    }
    return fd;
}

// A listener on a free port and the server's side of each connection.
class TlsListener {
public:
    TlsListener() {
        // Port 0 lets the system choose, and the number is read back afterwards, so test processes
        // running side by side do not compete for a fixed port.
        ipcServerSocket(nullptr, 0, &listener, 1);
        port = ipcLocalPort(listener);
    }
    ~TlsListener() { ipcDelete(listener); }

    // Takes the next connection, within a few seconds; null when none came.
    std::unique_ptr<SecureSocket> take() {
        // Waiting first puts a limit on accept, which would otherwise block the whole test if the
        // client never connected.
        if (!waitFor(listener->sd(), POLLIN, 10000)) return nullptr;
        int fd = ::accept(listener->sd(), nullptr, nullptr);
        if (fd < 0) return nullptr;
        return std::unique_ptr<SecureSocket>(new SecureSocket(
            &SslEnvFactory::getInstance(), std::unique_ptr<PlainSocket>(new PlainSocket(fd)), true, std::string()));
    }

    // Steps the handshake as the poll loop does, for at most milliseconds:
    // true when done, false when it is still waiting; throws its failure.
    static bool handshake(SecureSocket& s, int milliseconds) {
        // One deadline covers all the steps, so a peer that sends a few bytes at a time cannot
        // stretch the limit. At least one step runs even when milliseconds is 0.
        auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
        for (;;) {
            ISocket::HandshakeProgress p = s.handshakeStep();
            if (p == ISocket::HandshakeDone) return true;
            // The direction comes from the last step and may change from one to the next; waiting
            // for the wrong one could use up the time on a handshake that is able to go on.
            short wanted = p == ISocket::HandshakeWantsInput ? POLLIN : POLLOUT;
            if (!waitFor(s.getRawSocket(), wanted, millisecondsLeft(deadline))) return false;
        }
    }

    // The handshake's failure text, "" when it succeeded, "stalled" when it did not end.
    std::string failureOfNext(int milliseconds = 10000) {
        // The socket is owned here and goes away on return, so a refused client sees its
        // connection end before the test waits for it to exit.
        std::unique_ptr<SecureSocket> s = take();
        if (!s) return "no connection";
        try {
            return handshake(*s, milliseconds) ? "" : "stalled";
        } catch (const SecureCommsException& e) {
            return e.what();
        }
    }

    IPC* listener = nullptr;
    uint16_t port = 0;
};

std::vector<std::string> clientArgs(const TlsMaterial& m, uint16_t port, const std::string& name) {
    std::vector<std::string> args = {"s_client",
                                     "-connect",
                                     "127.0.0.1:" + std::to_string(port),
                                     "-tls1_2",
                                     "-CAfile",
                                     m.caFile(),
                                     "-verify_return_error",
                                     "-verify_hostname",
                                     "localhost",
                                     "-ign_eof"};
    // An empty name leaves out both options, which gives a client that has no certificate to
    // present.
    if (!name.empty()) args.insert(args.end(), {"-cert", m.certFile(name), "-key", m.keyFile(name)});
    return args;
}

// Reads exactly length bytes from a server socket, looking without waiting
// and polling in between, as a session does.
std::string readAll(SecureSocket& s, size_t length) {
    std::string got;
    char buffer[65536];
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (got.size() < length && Clock::now() < deadline) {
        int error = 0;
        // The request never exceeds what is still missing, so bytes of a following message stay in
        // the socket for the next read.
        int n = s.recv(buffer, static_cast<int>(std::min(sizeof buffer, length - got.size())), error, 0);
        if (n > 0) {
            got.append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || error != EAGAIN) {
            // A close or a real error returns what has arrived so far; the short string then fails
            // the caller's comparison.
            break;
        } else if (s.bufferedInputBytes() == 0) {
            // Polling is right only when nothing is buffered: bytes already taken off the socket
            // do not wake poll, and the loop would idle for 100 ms with data in hand.
            waitFor(s.getRawSocket(), POLLIN, 100);
        }
    }
    return got;
}

const char ServerLabel[] = "srv";

class ServerRole : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m.ok()) << m.error();
        // srv is the server's own key. Of the client keys, alice is good, mallory is signed by an
        // authority that the database does not hold, and old and early fail on their dates.
        ASSERT_TRUE(m.issue("srv", "localhost", true, TlsMaterial::Current, true) && m.issue("alice", "alice") &&
                    m.issue("mallory", "mallory", false) && m.issue("old", "old", true, TlsMaterial::Expired) &&
                    m.issue("early", "early", true, TlsMaterial::NotYetValid))
            << m.error();
        std::string db = m.keyDatabase("server", {{ServerLabel, "srv"}}, {m.caFile()});
        ASSERT_NE("", db) << m.error();
        // Kept by the factory for the life of the process.
        SslConfiguration* config =
            new SslConfiguration(m.dir().c_str(), "on", db.c_str(), ServerLabel, "1500", nullptr, true);
        ASSERT_TRUE(config->validConfiguration());
        ASSERT_FALSE(SslEnvFactory::getInstance().isInitialised()) << "each test runs in its own process";
        SslEnvFactory::getInstance().initialise(config);
        ASSERT_TRUE(SslEnvFactory::getInstance().isInitialised());
    }

    TlsMaterial m;
    // The listener is built with the fixture, before SetUp initialises the factory; it takes plain
    // connections, and TLS begins only when a taken socket is stepped.
    TlsListener l;
};

}  // namespace

TEST_F(ServerRole, OpensslClientWithCertificateExchangesData) {
    OpensslPeer client;
    ASSERT_TRUE(client.start(clientArgs(m, l.port, "alice"), m.dir() + "/client.out"));
    std::unique_ptr<SecureSocket> s = l.take();
    ASSERT_NE(nullptr, s);
    EXPECT_EQ("Uninitialised", s->getDN());
    int error = 0;
    char buffer[16];
    // Reading before the handshake throws and does not report through error, unlike an empty
    // socket after it.
    EXPECT_THROW(s->recv(buffer, sizeof buffer, error, 0), SecureCommsException);
    ASSERT_TRUE(TlsListener::handshake(*s, 10000)) << client.output();
    EXPECT_EQ("CN=alice,O=orvex tests", s->getDN());
    EXPECT_EQ("FD: " + std::to_string(s->getRawSocket()) + " [TLS: CERT_DN_PRINTABLE: CN=alice,O=orvex tests]",
              s->getTextualDescription());
    try {
        s->initialize();
        FAIL() << "a second handshake was started";
    } catch (const SecureCommsException& e) {
        EXPECT_STREQ("Usage: already initialized.", e.what());
    }

    // One record holds the whole line: what the first read leaves stays
    // inside TLS, where poll cannot see it.
    ASSERT_TRUE(client.send("0123456789\n"));
    ASSERT_TRUE(waitFor(s->getRawSocket(), POLLIN, 10000));
    // The line is 11 bytes, so reading 4 leaves 7 decrypted bytes behind, and isDataAvailable must
    // count them although poll reports nothing.
    int n = s->recv(buffer, 4, error, 0);
    ASSERT_EQ(4, n) << error;
    EXPECT_EQ(7, s->bufferedInputBytes());
    EXPECT_FALSE(waitFor(s->getRawSocket(), POLLIN, 0));
    EXPECT_TRUE(s->isDataAvailable(0));
    EXPECT_EQ("456789\n", readAll(*s, 7));
    EXPECT_EQ(0, s->bufferedInputBytes());
    // An open connection with nothing to read gives -1 and EAGAIN; 0 is kept for the peer's close,
    // and readAll relies on the difference.
    EXPECT_EQ(-1, s->recv(buffer, sizeof buffer, error, 0));
    EXPECT_EQ(EAGAIN, error);

    // Two records that came together: the second waits whole in the bytes
    // read ahead of TLS, where poll cannot see it either.
    ASSERT_TRUE(client.send("first\n"));
    // The pauses keep the two lines in separate records and let both arrive before the first read.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(client.send("second\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ("first\n", readAll(*s, 6));
    // Only a count above zero is asked for, since bytes still waiting ahead of TLS need not number
    // the 7 of the plain text.
    EXPECT_GT(s->bufferedInputBytes(), 0);
    EXPECT_FALSE(waitFor(s->getRawSocket(), POLLIN, 0));
    EXPECT_EQ("second\n", readAll(*s, 7));
    EXPECT_EQ(0, s->bufferedInputBytes());

    const std::string reply = "answered over TLS\n";
    EXPECT_EQ(static_cast<int>(reply.size()),
              s->sendWithoutWaiting(reply.data(), static_cast<int>(reply.size()), error));
    EXPECT_TRUE(client.waitOutput(reply)) << client.output();
    // The close notification ends the client as a plain close would.
    EXPECT_EQ(0, s->shutdown(SHUT_WR));
    EXPECT_EQ(0, client.wait());
    EXPECT_NE(std::string::npos, client.output().find("Verify return code: 0 (ok)")) << client.output();
}

TEST_F(ServerRole, RefusedPeersEndTheirHandshake) {
    struct Case {
        const char* name;
        const char* key;  // client key, "" for none
        const char* expected;
    } cases[] = {
        {"no certificate", "", "QMXit SocInit failed: The peer sent no certificate"},
        {"untrusted", "mallory", "QMXit SocInit failed: The peer certificate is not trusted or not valid"},
        {"expired", "old", "QMXit SocInit failed: The peer certificate is expired or not yet valid"},
        {"not yet valid", "early", "QMXit SocInit failed: The peer certificate is expired or not yet valid"},
    };
    for (const Case& c : cases) {
        OpensslPeer client;
        ASSERT_TRUE(client.start(clientArgs(m, l.port, c.key), m.dir() + "/client.out"));
        EXPECT_EQ(c.expected, l.failureOfNext()) << c.name;
        // The client must fail as well: an exit code of 0 would mean that it had taken the refused
        // handshake for a working connection.
        EXPECT_NE(0, client.wait()) << c.name;
    }

    int plain = connectTo(l.port);
    ASSERT_GE(plain, 0);
    const char text[] = "A 0 0 0 1 plain text to a TLS port\n";
    // The text is sent before the listener takes the connection, which works because the system
    // completes connections in the backlog. The terminating zero is left out.
    ASSERT_EQ(static_cast<ssize_t>(sizeof text - 1), ::send(plain, text, sizeof text - 1, 0));
    EXPECT_EQ("QMXit SocInit failed: The peer sent a message that is not TLS", l.failureOfNext());
    close(plain);
}

TEST_F(ServerRole, StalledPeerNeverHoldsTheStep) {
    int silent = connectTo(l.port);
    ASSERT_GE(silent, 0);
    std::unique_ptr<SecureSocket> s = l.take();
    ASSERT_NE(nullptr, s);
    auto before = Clock::now();
    // One step with no input must return at once and name what it waits for; blocking here would
    // hold up every other connection of a poll loop.
    EXPECT_EQ(ISocket::HandshakeWantsInput, s->handshakeStep());
    EXPECT_FALSE(TlsListener::handshake(*s, 300));
    EXPECT_LT(Clock::now() - before, std::chrono::seconds(2));
    // Half a hello, then gone.
    const unsigned char partial[] = {0x16, 0x03, 0x01, 0x00, 0x40, 0x01};
    // An unfinished message is no error: the step keeps its state and goes on asking for input, so
    // the outcome is again false and not an exception.
    ASSERT_EQ(6, ::send(silent, partial, sizeof partial, 0));
    EXPECT_FALSE(TlsListener::handshake(*s, 300));
    close(silent);
    try {
        // Now the end of the stream is waiting on the socket, so the step throws well before the 5
        // seconds are over.
        TlsListener::handshake(*s, 5000);
        FAIL() << "the handshake went on without its peer";
    } catch (const SecureCommsException& e) {
        EXPECT_STREQ("QMXit SocInit failed: The peer closed the connection", e.what());
    }
}

namespace {

// The client side of this process, which presents the server's own
// certificate (the client environment of a server configuration uses its
// label), connected to the listener while its server side is stepped here.
struct OwnConnection {
    IPC* client = nullptr;
    std::unique_ptr<SecureSocket> server;
    std::string error;

    explicit OwnConnection(TlsListener& l) {
        // The client's connect call blocks until its handshake ends, and that needs the server's
        // answers, so the two sides must run at the same time. On one thread the client would wait
        // for a server that is never stepped.
        std::thread connecting([&] {
            // An exception that left the thread function would end the process, so the failure is
            // turned into text here.
            try {
                const char* e = ipcClientSocketNative(&SslEnvFactory::getInstance(), l.port, "localhost", &client);
                error = e ? e : "";
            } catch (const SecureCommsException& e) {
                error = e.what();
            }
        });
        server = l.take();
        bool done = server && TlsListener::handshake(*server, 10000);
        // The thread writes client and error, so neither may be touched before the join. A server
        // side that did not finish is then added to error, and one comparison with "" covers both
        // ends.
        connecting.join();
        if (!done) error += " (server side did not finish)";
    }
    ~OwnConnection() { ipcDelete(client); }
};

}  // namespace

TEST_F(ServerRole, PartialWritesKeepTheirBytesInOrder) {
    OwnConnection c(l);
    ASSERT_EQ("", c.error);
    ASSERT_NE(nullptr, c.client);
    EXPECT_EQ("CN=localhost,O=orvex tests", c.server->getDN());

    int small = 4096;
    // A small send buffer, with a reader that starts late, makes the socket fill up so that writes
    // come back short.
    setsockopt(c.server->getRawSocket(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::string payload(1024 * 1024, '\0');
    // Neighbouring bytes differ (a, h, o, v, c, ...) and the pattern repeats after 26, so bytes
    // that are lost, doubled or swapped show up unless they shift the text by a multiple of 26.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + (i * 7) % 26);
    std::string received;
    std::thread reading([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the sender fill up first
        std::vector<char> buffer(70000);
        while (received.size() < payload.size()) {
            int count = 0;
            // A timeout or error ends the reader early; the comparison after the join then fails
            // and shows how much arrived.
            if (c.client->receiveData(static_cast<int>(buffer.size()), buffer.data(), &count, 10)) break;
            received.append(buffer.data(), static_cast<size_t>(count));
        }
    });
    // What the socket did not take comes again, each time from a new place.
    size_t sent = 0;
    int partial = 0;
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (sent < payload.size() && Clock::now() < deadline) {
        size_t window = std::min<size_t>(payload.size() - sent, 256 * 1024);
        // Each attempt copies its window into new memory. If 16384 of 262144 bytes are taken, the
        // next window starts at 16384 and is again 262144 long, so a retry has another address and
        // holds bytes not offered before.
        std::vector<char> fresh(payload.begin() + static_cast<std::ptrdiff_t>(sent),
                                payload.begin() + static_cast<std::ptrdiff_t>(sent + window));
        int error = 0;
        int n = c.server->sendWithoutWaiting(fresh.data(), static_cast<int>(fresh.size()), error);
        if (n < 0) {
            ADD_FAILURE() << "send failed with " << error;
            break;
        }
        sent += static_cast<size_t>(n);
        // A short count is not a failure: the bytes counted are gone and must not be sent again,
        // while error says EAGAIN for the rest.
        if (static_cast<size_t>(n) < window) {
            ++partial;
            EXPECT_EQ(EAGAIN, error);
            waitFor(c.server->getRawSocket(), POLLOUT, 1000);
        }
    }
    // The reader appends to received without a lock, so the string may be looked at only after
    // this join.
    reading.join();
    // Without a short write the test would pass without having tried the case it is for.
    EXPECT_GT(partial, 0);
    // Comparing inside EXPECT_TRUE prints two sizes on failure in place of a megabyte of text.
    EXPECT_TRUE(received == payload) << received.size() << " of " << payload.size();

    // The close notification reads as the peer's close: the plain path.
    EXPECT_EQ(0, c.server->shutdown(SHUT_WR));
    char buffer[64];
    int count = 0;
    EXPECT_STREQ(strerror(ECONNRESET), c.client->receiveData(sizeof buffer, buffer, &count, 5));
    EXPECT_EQ(1u, c.client->resetFlag);
    // Once the close has been read, the IPC no longer holds a descriptor, though the object itself
    // still has to be deleted.
    EXPECT_EQ(-1, c.client->sd());
}

TEST_F(ServerRole, WriteToAClosedPeerGivesTheSocketError) {
    OwnConnection c(l);
    ASSERT_EQ("", c.error);
    c.server.reset();
    const char* error = nullptr;
    // The first sends may succeed, since the system accepts bytes before it learns that the peer
    // has gone. Up to 100 tries with 10 ms between them allow about a second for the error to
    // appear.
    for (int i = 0; i < 100 && !error; ++i) {
        error = ipcSendData(c.client, 5, "hello");
        if (!error) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(nullptr, error);
    // Either text is right: which one comes depends on whether the write meets the reset itself or
    // a connection already marked as broken.
    EXPECT_TRUE(std::string(error) == strerror(EPIPE) || std::string(error) == strerror(ECONNRESET)) << error;
}

TEST_F(ServerRole, ClientHandshakeReadTimesOut) {
    IPC* silent = nullptr;
    // This listener never accepts, yet the connection succeeds through the backlog, so the wait
    // falls in the handshake and not in connect.
    ASSERT_EQ(nullptr, ipcServerSocket(nullptr, 0, &silent, 1));
    IPC* client = nullptr;
    auto before = Clock::now();
    try {
        ipcClientSocketNative(&SslEnvFactory::getInstance(), ipcLocalPort(silent), "localhost", &client);
        ADD_FAILURE() << "a silent server completed a handshake";
    } catch (const SecureCommsException& e) {
        EXPECT_STREQ("QMXit SocInit failed: The connection attempt failed.\n\nThe connection could not be established.",
                     e.what());
    }
    // SetUp configures 1500, which acts here as milliseconds; the bound of 1400 leaves a little
    // room for timing and shows that the client really waited and was not refused at once.
    EXPECT_GE(Clock::now() - before, std::chrono::milliseconds(1400));
    EXPECT_EQ(nullptr, client);
    ipcDelete(silent);
}
