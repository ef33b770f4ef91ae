// The poll loop of a real orvexd with requests that reach its read-ahead
// buffer together: each is answered in turn without any further word from
// the socket, and the other sessions are served meanwhile.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "database/protocol/packet.h"
#include "general/net/ipc.h"
#include "support/server_fixture.h"

using namespace orvextest;
using OrvexdProtocol::dbp_packet;

namespace {

using Packet = std::unique_ptr<dbp_packet, PacketDeleter>;

// Management connect without version checks: the session gets an id.
int32_t connectRaw(RawConnection& raw, const std::string& user) {
    Packet connect(makePacket('A', 'A', {Arg::S(user), Arg::S("loophost"), Arg::I(10), Arg::I(5)}));
    if (raw.send(connect.get())) return -1;
    Packet reply(raw.receive());
    if (!reply || reply->packetType != 'S') return -1;
    return intArg(reply.get(), 0);
}

}  // namespace

TEST(LoopBufferedInput, RequestsThatArriveTogetherAreEachAnswered) {
    OrvexdServer server;
    ASSERT_TRUE(server.start(OrvexdServer::Options())) << server.error() << server.stderrText();
    RawConnection raw, other;
    ASSERT_EQ(nullptr, raw.open(server.port()));
    int32_t id = connectRaw(raw, "together");
    ASSERT_GT(id, 0);
    // Three requests in one write: the server reads them at once, and the
    // two behind the first wait in its buffer, not in the socket. Each
    // acknowledges the replies before its own (an older acknowledgement
    // would mark it as sent again).
    Packet set(makePacket('A', 'Y', {Arg::S("Together"), Arg::S("yes")}, id, 1, 1));
    Packet get(makePacket('A', 'X', {Arg::S("Together")}, id, 2, 2));
    Packet again(makePacket('A', 'X', {Arg::S("Together")}, id, 3, 3));
    ASSERT_EQ(nullptr, raw.sendBytes(packetBytes(set.get()) + packetBytes(get.get()) + packetBytes(again.get())));
    for (int i = 0; i < 3; ++i) {
        Packet reply(raw.receive());
        ASSERT_TRUE(reply) << i << ": " << raw.error();
        EXPECT_EQ('S', reply->packetType) << i;
        EXPECT_EQ(i + 1, reply->sequenceNumber);
        if (i > 0) {
            EXPECT_EQ("yes", textArg(reply.get(), 0)) << i;
        }
    }
    // Others are served as before, and the session goes on.
    ASSERT_EQ(nullptr, other.open(server.port()));
    EXPECT_GT(connectRaw(other, "other"), 0);
    Packet last(makePacket('A', 'X', {Arg::S("Together")}, id, 4, 4));
    ASSERT_EQ(nullptr, raw.send(last.get()));
    Packet reply(raw.receive());
    ASSERT_TRUE(reply) << raw.error();
    EXPECT_EQ("yes", textArg(reply.get(), 0));
}

TEST(LoopBufferedInput, SessionsSendingManyAtOnceAmongIdleOnesAreAllAnswered) {
    OrvexdServer server;
    ASSERT_TRUE(server.start(OrvexdServer::Options())) << server.error() << server.stderrText();
    std::vector<std::unique_ptr<RawConnection>> idle;
    std::vector<int32_t> idleIds;
    for (int i = 0; i < 5; ++i) {
        idle.emplace_back(new RawConnection);
        ASSERT_EQ(nullptr, idle.back()->open(server.port()));
        idleIds.push_back(connectRaw(*idle.back(), "idle" + std::to_string(i)));
        ASSERT_GT(idleIds.back(), 0);
    }
    constexpr int kRequests = 40;
    RawConnection busy[2];
    for (int c = 0; c < 2; ++c) {
        ASSERT_EQ(nullptr, busy[c].open(server.port()));
        int32_t id = connectRaw(busy[c], "busy" + std::to_string(c));
        ASSERT_GT(id, 0);
        std::string bytes;
        for (int i = 1; i <= kRequests; ++i) {
            Packet p(makePacket('A', 'X', {Arg::S("Unset")}, id, i, i));
            bytes += packetBytes(p.get());
        }
        ASSERT_EQ(nullptr, busy[c].sendBytes(bytes));
    }
    for (int c = 0; c < 2; ++c) {
        for (int i = 1; i <= kRequests; ++i) {
            Packet reply(busy[c].receive());
            ASSERT_TRUE(reply) << c << "/" << i << ": " << busy[c].error();
            EXPECT_EQ(i, reply->sequenceNumber);
        }
    }
    // The idle sessions were left alone and still answer.
    for (size_t i = 0; i < idle.size(); ++i) {
        Packet p(makePacket('A', 'X', {Arg::S("Unset")}, idleIds[i], 1, 1));
        ASSERT_EQ(nullptr, idle[i]->send(p.get()));
        Packet reply(idle[i]->receive());
        ASSERT_TRUE(reply) << i << ": " << idle[i]->error();
        EXPECT_EQ(1, reply->sequenceNumber);
    }
}
