// Sequence numbers the client takes from a server, or counts on from, wrap
// at the largest 32-bit value instead of overflowing: a peer playing the
// server resumes a session at 2147483647 or at the smallest number. The
// client runs in a child, so an overflow caught by the checked build shows
// as the child's failure.
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "database/client/client_connection.h"
#include "database/client/client_requests.h"
#include "database/protocol/packet.h"
#include "database/protocol/reply_cache.h"
#include "integration/scripted_peer.h"
#include "support/server_fixture.h"

namespace {

using OrvexdProtocol::dbp_nextSequence;
using OrvexdProtocol::dbp_packet;
using orvextest::Arg;
using orvextest::PacketPtr;
using orvextest::ScriptedPeer;

constexpr int32_t kId = 77;
constexpr int kExchanges = 3;  // the challenge answer and two requests

// Reconnects as session kId with the counters given, then makes the
// exchanges; the exit status tells which step failed.
[[noreturn]] void runClient(uint16_t port, int32_t clientBefore, int32_t serverBefore) {
    OrvexdProtocol::ClientConnection c;
    c.timings.receiveTimeout = 30;
    c.timings.reconnectTries = 1;
    c.serverMajor = 10;
    c.serverMinor = 5;
    c.client_sequenceNumber = clientBefore;
    c.server_sequenceNumber = serverBefore;
    if (OrvexdProtocol::db_client_connect(c, port, "127.0.0.1", "tester", "desk", kId, nullptr)) _exit(10);
    for (int i = 1; i < kExchanges; ++i) {
        dbp_packet* request = OrvexdProtocol::dbp_returnPacket('M', 'U', '0', '0', 0, 0, 0);
        if (OrvexdProtocol::db_client_sendPacket(c, request, 0)) _exit(20 + i);
        OrvexdProtocol::dbp_destroyPacket(request);
        dbp_packet* reply = nullptr;
        if (OrvexdProtocol::db_client_receivePacket(c, &reply) || !reply) _exit(30 + i);
        OrvexdProtocol::dbp_destroyPacket(reply);
    }
    _exit(0);
}

// Kills and reaps the child on every way out of the test.
struct Child {
    pid_t pid = -1;
    ~Child() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    int status() {
        int status = -1;
        if (waitpid(pid, &status, 0) != pid) return -1;
        pid = -1;
        return status;
    }
};

TEST(ClientSequence, NumbersWrapAtTheLargestValue) {
    const struct {
        int32_t clientBefore, serverBefore;  // the client's counters before the reconnect
        int32_t resume, nextReply;  // what the peer resumes the session with
    } cases[] = {
        {INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX},
        {0, 0, INT32_MIN, INT32_MIN},
        {5, 9, INT32_MAX - 1, INT32_MAX},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(std::to_string(t.resume) + " " + std::to_string(t.nextReply));
        ScriptedPeer peer;
        ASSERT_EQ(peer.error, nullptr);
        Child child;
        child.pid = fork();
        ASSERT_GE(child.pid, 0);
        if (child.pid == 0) runClient(peer.port, t.clientBefore, t.serverBefore);

        ASSERT_TRUE(peer.accept());
        PacketPtr reconnect = peer.receive();
        ASSERT_TRUE(reconnect);
        ASSERT_EQ(reconnect->packetType, 'r');
        EXPECT_EQ(orvextest::intArg(reconnect.get(), 4), kId);
        EXPECT_EQ(orvextest::intArg(reconnect.get(), 5), dbp_nextSequence(t.clientBefore));
        EXPECT_EQ(orvextest::intArg(reconnect.get(), 6), dbp_nextSequence(t.serverBefore));
        ASSERT_TRUE(
            peer.answer(reconnect.get(), kId, 0, {Arg::I(kId), Arg::I(t.resume), Arg::I(t.nextReply), Arg::S("CH")}));

        int32_t seq = t.resume, reply = t.nextReply;
        for (int i = 0; i < kExchanges; ++i) {
            PacketPtr request = peer.receive();
            ASSERT_TRUE(request) << "exchange " << i;
            EXPECT_EQ(request->packetType, i == 0 ? 'y' : 'U');
            EXPECT_EQ(request->sequenceNumber, seq);
            EXPECT_EQ(request->ackNumber, reply);
            PacketPtr answer(orvextest::makePacket('A', 'S', {}, kId, reply, dbp_nextSequence(seq)));
            answer->replyClass = request->packetClass;
            answer->replyType = request->packetType;
            ASSERT_TRUE(peer.send(answer.get()));
            seq = dbp_nextSequence(seq);
            reply = dbp_nextSequence(reply);
        }
        const int status = child.status();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
}

}  // namespace
