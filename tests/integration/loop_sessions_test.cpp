// The poll loop of a real orvexd: sessions that send nothing, half a packet
// or garbage never stall the others; idle sessions are swept (kept from the
// loopback address, halted from elsewhere, sent keep-alives when connected);
// session-ending errors shut the connection; broken sessions end at the
// reconnect deadline.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "database/protocol/packet.h"
#include "support/server_fixture.h"

using namespace orvextest;
using OrvexdProtocol::dbp_packet;

namespace {

using Packet = std::unique_ptr<dbp_packet, PacketDeleter>;

// A plain TCP connection from a chosen local address, for what the server
// decides by the peer's address.
class PlainSocket {
public:
    // Binding before connecting fixes the source address the server sees. The local port stays
    // zero from the value-initialisation, so the kernel picks a free one. If either call fails the
    // descriptor is closed and set to -1, so check ok() before relying on the socket.
    PlainSocket(const char* from, uint16_t port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, from, &local.sin_addr);
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(port);
        inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            connect(fd_, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~PlainSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    // True when the server closed its side within the time.
    bool closedWithin(int seconds) {
        // With zero seconds poll returns at once, so the call becomes a check of the present state
        // instead of a wait. A timeout or a poll error counts as not closed.
        struct pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, seconds * 1000) <= 0) return false;
        char c;
        // Readable can mean data or end of stream, and recv tells them apart: 0 is an orderly
        // close and -1 an error such as a reset, both taken as closed. A byte of data means still
        // open, and that byte is consumed.
        return recv(fd_, &c, 1, 0) <= 0;
    }

private:
    int fd_ = -1;
};

// Management connect without version checks: the session gets an id.
int32_t connectRaw(RawConnection& raw, const std::string& user = "loop") {
    Packet connect(makePacket('A', 'A', {Arg::S(user), Arg::S("loophost"), Arg::I(10), Arg::I(5)}));
    // A failed send, a missing reply and a reply of a type other than 'S' all give -1, so callers
    // test for an id above zero.
    if (raw.send(connect.get())) return -1;
    Packet reply(raw.receive());
    if (!reply || reply->packetType != 'S') return -1;
    return intArg(reply.get(), 0);
}

struct Started {
    OrvexdServer server;
    explicit Started(std::vector<std::string> extra = {}) {
        OrvexdServer::Options options;
        options.extraArgs = std::move(extra);
        // A fatal ASSERT cannot be used in a constructor, since it returns from the function. A
        // failed start is therefore recorded and the test body still runs.
        EXPECT_TRUE(server.start(options)) << server.error() << server.stderrText();
    }
};

}  // namespace

TEST(LoopService, StalledAndHostilePeersDoNotHoldOthersUp) {
    Started s;
    // All three are opened before the loop below and stay in scope through it, so the five
    // connects are made with the bad peers already there.
    RawConnection silent, half, garbage;
    ASSERT_EQ(nullptr, silent.open(s.server.port()));
    ASSERT_EQ(nullptr, half.open(s.server.port()));
    ASSERT_EQ(nullptr, half.sendBytes("P1,0,0,AAAA,0,0,"));
    ASSERT_EQ(nullptr, garbage.open(s.server.port()));
    ASSERT_EQ(nullptr, garbage.sendBytes(std::string(4000, '\x7f') + "\n\n\n"));

    // Others are served meanwhile, one after another.
    for (int i = 0; i < 5; ++i) {
        RawConnection other;
        ASSERT_EQ(nullptr, other.open(s.server.port()));
        EXPECT_GT(connectRaw(other), 0) << i;
    }
    EXPECT_TRUE(garbage.waitClosed());  // never connected: halted and shut
    EXPECT_TRUE(s.server.running());
}

TEST(LoopService, FirstPacketThatIsNotAConnectGetsNoReplyAndTheConnectionIsShut) {
    Started s;
    RawConnection raw;
    ASSERT_EQ(nullptr, raw.open(s.server.port()));
    // The packet is properly built but comes before any connect, so its place in the conversation
    // is what gets the connection shut.
    Packet open(makePacket('F', 'O', {Arg::S("x"), Arg::S("r"), Arg::I(0), Arg::I(0)}));
    ASSERT_EQ(nullptr, raw.send(open.get()));
    EXPECT_TRUE(raw.waitClosed());
    // The session goes once the client closes too.
    raw.close();
    EXPECT_TRUE(s.server.waitForLog("Process exiting"));
}

TEST(LoopService, SessionEndingErrorsReplyWhenTheyShouldThenShutTheConnection) {
    struct Case {
        const char* name;
        char cls, type;
        std::vector<Arg> args;
        // Whether an 'F' packet must arrive before the close; without it the test only waits for
        // the close.
        bool reply;
    } cases[] = {
        {"unknown class", 'Z', 'Z', {}, false},
        {"wrong arguments with a reply", 'A', 'G', {Arg::I(1)}, true},
    };
    // One server serves both cases, so the second also shows that ending the first session left
    // the server able to accept connections.
    Started s;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawConnection raw;
        ASSERT_EQ(nullptr, raw.open(s.server.port()));
        int32_t id = connectRaw(raw);
        ASSERT_GT(id, 0);
        // The request carries the id from the connect and the numbers 1, 1; a second request on
        // the same session uses 2, 2, as in the keep-alive test.
        Packet request(makePacket(c.cls, c.type, c.args, id, 1, 1));
        ASSERT_EQ(nullptr, raw.send(request.get()));
        if (c.reply) {
            Packet reply(raw.receive());
            ASSERT_TRUE(reply) << raw.error();
            EXPECT_EQ('F', reply->packetType);
            EXPECT_EQ("protocol argument error", textArg(reply.get(), 0));
        }
        EXPECT_TRUE(raw.waitClosed());
    }
    EXPECT_TRUE(s.server.running());
}

TEST(LoopIdle, ConnectionlessPeerIsKeptFromLoopbackAndHaltedFromElsewhere) {
    Started s({"-inactiveClientPoll", "1"});
    PlainSocket local("127.0.0.1", s.server.port());
    PlainSocket remote("127.0.0.2", s.server.port());
    ASSERT_TRUE(local.ok());
    ASSERT_TRUE(remote.ok());
    EXPECT_TRUE(remote.closedWithin(30));
    EXPECT_TRUE(s.server.waitForLog("Halting a lethargic non-localhost connectionless process"));
    EXPECT_TRUE(s.server.waitForLog("Ignoring LOCALHOST lethargic connectionless process"));
    // Order matters: the log line above shows the sweep has already passed over the local peer, so
    // a check without waiting is enough here.
    EXPECT_FALSE(local.closedWithin(0));
}

TEST(LoopIdle, IdleConnectedClientGetsKeepAlivesThatTakeNoReplyNumber) {
    Started s({"-inactiveClientPoll", "1"});
    RawConnection raw;
    ASSERT_EQ(nullptr, raw.open(s.server.port()));
    int32_t id = connectRaw(raw);
    ASSERT_GT(id, 0);
    Packet set(makePacket('A', 'Y', {Arg::S("ReceiveBroadcastMessages"), Arg::S("True")}, id, 1, 1));
    ASSERT_EQ(nullptr, raw.send(set.get()));
    // This reply must be read first: it takes number 1, which makes 2 the next number for the
    // checks below.
    Packet setReply(raw.receive());
    ASSERT_TRUE(setReply);
    EXPECT_EQ(1, setReply->sequenceNumber);

    for (int i = 0; i < 2; ++i) {
        Packet keepAlive(raw.receive(30));
        ASSERT_TRUE(keepAlive) << raw.error();
        EXPECT_EQ('A', keepAlive->packetClass);
        EXPECT_EQ('M', keepAlive->packetType);
        EXPECT_EQ(0u, keepAlive->numArgs);
        // Both keep-alives carry 2, the number the next real reply will also carry; had they used
        // numbers up, the second would show 3.
        EXPECT_EQ(2, keepAlive->sequenceNumber);
    }
    Packet get(makePacket('A', 'X', {Arg::S("ReceiveBroadcastMessages")}, id, 2, 2));
    ASSERT_EQ(nullptr, raw.send(get.get()));
    // More keep-alives may arrive before the answer, so packets of type 'M' are skipped until
    // another type comes or receiving fails.
    Packet reply(raw.receive());
    while (reply && reply->packetType == 'M') reply.reset(raw.receive());
    ASSERT_TRUE(reply);
    EXPECT_EQ(2, reply->sequenceNumber);
    EXPECT_EQ("True", textArg(reply.get(), 0));
}

TEST(LoopIdle, ShutDownSessionThatStaysOpenIsEndedAfterTheIdleInterval) {
    Started s({"-inactiveClientPoll", "1"});
    RawConnection raw;
    ASSERT_EQ(nullptr, raw.open(s.server.port()));
    int32_t id = connectRaw(raw);
    ASSERT_GT(id, 0);
    // An unknown class ends the session without a reply, so there is nothing to read here.
    Packet bad(makePacket('Z', 'Z', {}, id, 1, 1));
    ASSERT_EQ(nullptr, raw.send(bad.get()));
    // The client keeps its side open; the sweep ends the session.
    EXPECT_TRUE(s.server.waitForLog("Process timed out whilst in SHUTDOWN state"));
    EXPECT_TRUE(s.server.waitForLog("Process exiting"));
}

TEST(LoopReconnect, BrokenSessionEndsAtTheReconnectDeadline) {
    Started s({"-r", "1"});
    {
        // The inner scope drops the connection with no farewell packet, so the server sees the
        // stream break while the session still exists.
        RawConnection raw;
        ASSERT_EQ(nullptr, raw.open(s.server.port()));
        ASSERT_GT(connectRaw(raw, "gone"), 0);
    }
    EXPECT_TRUE(s.server.waitForLog("Moving into WAIT_RECONNECT (Stream disconnected, connection exists)"));
    EXPECT_TRUE(s.server.waitForLog("exiting, connection timed out"));
    // The name joins the user given to connectRaw with the host it always sends, "loophost".
    EXPECT_TRUE(s.server.waitForLog("Process exiting gone@loophost"));
}

TEST(LoopHousekeeping, EverySessionIsListedAtLevel20) {
    // Started passes on extra arguments only, so the server is set up by hand here to raise the
    // log level.
    OrvexdServer server;
    OrvexdServer::Options options;
    options.logLevel = 20;
    ASSERT_TRUE(server.start(options)) << server.error();
    RawConnection raw;
    ASSERT_EQ(nullptr, raw.open(server.port()));
    ASSERT_GT(connectRaw(raw, "listed"), 0);
    EXPECT_TRUE(server.waitForLog(" 1: listed@loophost["));
    EXPECT_TRUE(server.waitForLog("Dumped procs"));
}
