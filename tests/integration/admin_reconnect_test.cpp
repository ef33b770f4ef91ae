// Reconnect onto a broken session: the take-over, the unacknowledged replies
// sent again with fresh numbers, nothing run twice, refusals, and the end of
// a session at the reconnect deadline; against a real orvexd.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "database/client/client_requests.h"
#include "support/server_fixture.h"

namespace {

using namespace orvextest;
using OrvexdProtocol::dbp_packet;

// The same text answers a wrong user, a wrong host, an unknown id and a session past its deadline,
// so the client is not told which of them applied.
const char kTimedOut[] = "Attempt to reconnect failed: Connection timed out.";

struct Server {
    OrvexdServer server;
    explicit Server(std::vector<std::string> extra = {}) {
        OrvexdServer::Options options;
        // The arguments are appended to the server's command line; the time-out test uses this to
        // pass "-r" with a short limit.
        options.extraArgs = std::move(extra);
        EXPECT_TRUE(server.start(options)) << server.error() << server.stderrText();
    }
    uint16_t port() const { return server.port(); }
};

std::vector<Arg> reconnectArgs(const std::string& user, const std::string& host, int32_t oldId, int32_t nextRequest,
                               int32_t nextReply, bool withChallenge) {
    // The order is fixed: user, host, protocol version, a further number, the old connection id,
    // the next request number the client would send and the next reply number it expects.
    std::vector<Arg> args = {Arg::S(user),  Arg::S(host),        Arg::I(10),       Arg::I(5),
                             Arg::I(oldId), Arg::I(nextRequest), Arg::I(nextReply)};
    // The eighth argument exists only in the challenge form, and reconnect() picks the request
    // letter by that count.
    if (withChallenge) args.push_back(Arg::S("unused"));
    return args;
}

// Sends the reconnect on a fresh connection and reads its answer.
PacketPtr reconnect(RawSession& fresh, uint16_t port, const std::vector<Arg>& args) {
    // The function returns a value, so only EXPECT can be used here; callers check the returned
    // packet with ASSERT before they use it.
    EXPECT_EQ(fresh.open(port), nullptr);
    // Eight arguments go out as 'r', any other count as 'R'. The six-argument case of the last
    // test is therefore sent as a malformed 'R'.
    PacketPtr request(makePacket('A', args.size() == 8 ? 'r' : 'R', args));
    // Both directions go through raw, because the new session has no id or counters of its own
    // yet; the caller sets them once the answer is known.
    EXPECT_EQ(fresh.raw.send(request.get()), nullptr);
    return PacketPtr(fresh.raw.receive());
}

// The reply to a request that deletes an option is read and lost with the
// connection; after the take-over it comes again, renumbered from the
// number the client expects, and the delete is not run a second time.
TEST(AdminReconnect, UnacknowledgedReplyComesAgainAndNothingRunsTwice) {
    Server s;
    // Both login forms run against the same server, since the take-over answer and the reply
    // numbers after it differ between them.
    for (bool withChallenge : {false, true}) {
        RawSession old;
        ASSERT_EQ(old.open(s.port()), nullptr);
        ASSERT_TRUE(old.connect("carol", "deskC", withChallenge ? 'a' : 'A',
                                withChallenge ? std::vector<Arg>{Arg::S("k")} : std::vector<Arg>{}));
        const std::string firstChallenge = old.challenge;
        if (withChallenge) {
            ASSERT_EQ(old.answerChallenge(), nullptr);
        }
        PacketPtr set = old.request('A', 'Y', {Arg::S("draft"), Arg::S("kept")});
        ASSERT_TRUE(set);
        // This is the number the delete's reply will carry, noted before the request goes out. No
        // further request follows on the old connection, so the server gets no acknowledgement of
        // that reply and has to keep it.
        const int32_t lostNumber = old.nextReply;
        ASSERT_EQ(old.send('A', 'Z', {Arg::S("draft")}), nullptr);
        // Reading the reply proves that the delete has already run. Without this step the
        // take-over might be what makes it run for the first time, and the test would show nothing
        // about a second run.
        PacketPtr lost(old.raw.receive());
        ASSERT_TRUE(lost);
        ASSERT_EQ(lost->sequenceNumber, lostNumber);
        old.raw.close();

        RawSession fresh;
        // nextSeq already counts the delete as sent, while lostNumber declares its reply as not
        // received. This pair of numbers makes the server repeat the reply and not wait for the
        // request.
        PacketPtr answer = reconnect(
            fresh, s.port(), reconnectArgs("carol", "deskC", old.connId, old.nextSeq, lostNumber, withChallenge));
        ASSERT_TRUE(answer) << fresh.raw.error();
        ASSERT_EQ(answer->packetType, 'S') << textArg(answer.get(), 0);
        EXPECT_EQ(answer->replyType, withChallenge ? 'r' : 'R');
        // The answer has number 0 and takes none of the session's reply numbers, so the repeated
        // reply can still carry lostNumber.
        EXPECT_EQ(answer->sequenceNumber, 0);
        EXPECT_EQ(answer->connId, old.connId);
        ASSERT_EQ(answer->numArgs, withChallenge ? 4u : 3u);
        EXPECT_EQ(intArg(answer.get(), 0), old.connId);
        EXPECT_EQ(intArg(answer.get(), 1), old.nextSeq);
        EXPECT_EQ(intArg(answer.get(), 2), lostNumber);

        // Nothing was sent in between: the server repeats the kept reply by itself, right after
        // its answer.
        PacketPtr again(fresh.raw.receive());
        ASSERT_TRUE(again) << fresh.raw.error();
        EXPECT_EQ(again->packetType, 'S');
        EXPECT_EQ(again->replyType, 'Z') << "the delete's success, not a second run's failure";
        EXPECT_EQ(again->sequenceNumber, lostNumber);
        EXPECT_EQ(again->ackNumber, old.nextSeq);

        // The new connection takes on the id and counters by hand, so that its next packets
        // continue the old session. The repeated reply has used up lostNumber, hence the one after
        // it is expected.
        fresh.connId = old.connId;
        fresh.nextSeq = old.nextSeq;
        fresh.nextReply = lostNumber + 1;
        if (withChallenge) {
            fresh.challenge = textArg(answer.get(), 3);
            EXPECT_EQ(fresh.challenge.size(), 64u);
            EXPECT_NE(fresh.challenge, firstChallenge) << "a fresh challenge for the new peer";
            ASSERT_EQ(fresh.answerChallenge(), nullptr);
        }
        // The delete did take effect, so the option must be missing now.
        PacketPtr check = fresh.request('A', 'X', {Arg::S("draft")});
        ASSERT_TRUE(check) << fresh.raw.error();
        // In the challenge form the exchange for the challenge uses one reply number itself. If
        // the lost reply had number 3, this reply has 4 without a challenge and 5 with one.
        EXPECT_EQ(check->sequenceNumber, lostNumber + (withChallenge ? 2 : 1));
        EXPECT_EQ(check->packetType, 'F');
        EXPECT_EQ(textArg(check.get(), 0), "No such option");
    }
    EXPECT_TRUE(s.server.waitForLog("recovered (carol@deskC)"));
}

// The client library reconnects by itself after a broken connection and the
// session, with its options, goes on under the same id.
TEST(AdminReconnect, ClientLibraryResumesItsSession) {
    Server s;
    TestClient client(s.port(), "dave", "deskD");
    ASSERT_EQ(client.connect(), nullptr);
    // The id is noted before the first break; a client that silently logged in anew would show
    // another one.
    const int32_t id = client.connId();
    ASSERT_EQ(OrvexdProtocol::db_setClientOption(client.conn(), "ReceiveBroadcastMessages", true), nullptr);
    // Three rounds show that a session that was resumed can be resumed again.
    for (int round = 0; round < 3; ++round) {
        client.breakConnection();
        // The exchange runs into the broken connection, so it has to reconnect and still deliver
        // this request and its reply. The option lives only in the session, so reading "True"
        // shows that the old one goes on.
        dbp_packet* get = makePacket('A', 'X', {Arg::S("ReceiveBroadcastMessages")});
        ASSERT_EQ(client.exchange(&get), nullptr) << round;
        PacketPtr reply(get);
        EXPECT_EQ(reply->packetType, 'S');
        EXPECT_EQ(textArg(reply.get(), 0), "True");
        EXPECT_EQ(client.connId(), id);
    }
}

TEST(AdminReconnect, ResumeNumberIsTheOneTheServerExpects) {
    Server s;
    RawSession old;
    ASSERT_EQ(old.open(s.port()), nullptr);
    ASSERT_TRUE(old.connect("erin", "deskE"));
    ASSERT_TRUE(old.request('A', 'N', {}));
    old.raw.close();
    RawSession fresh;
    // The client claims to be at request 40, but after the single 'N' request the server expects
    // number 2. The answer gives min(40, 2) = 2, and the client has to go on from there.
    PacketPtr answer = reconnect(fresh, s.port(), reconnectArgs("erin", "deskE", old.connId, 40, old.nextReply, false));
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->packetType, 'S');
    EXPECT_EQ(intArg(answer.get(), 1), 2) << "the smaller of the client's number and the server's";
}

// The next reply number comes from the client; at the largest number the
// replies go on from the smallest instead of ending the server.
TEST(AdminReconnect, ReplyNumbersWrapAtTheLargestNumber) {
    Server s;
    RawSession old;
    ASSERT_EQ(old.open(s.port()), nullptr);
    ASSERT_TRUE(old.connect("wanda", "deskW"));
    ASSERT_TRUE(old.request('A', 'N', {}));
    old.raw.close();
    RawSession fresh;
    PacketPtr answer =
        reconnect(fresh, s.port(), reconnectArgs("wanda", "deskW", old.connId, old.nextSeq, INT32_MAX, false));
    ASSERT_TRUE(answer) << fresh.raw.error();
    ASSERT_EQ(answer->packetType, 'S') << textArg(answer.get(), 0);
    // Stamped by hand: the fixture's counters would overflow themselves.
    int32_t seq = old.nextSeq;
    // Each request states the reply number it expects, and the server must stamp exactly that one:
    // first the largest, then the smallest, then the one after it. The request numbers go on as
    // usual from the old session.
    for (int32_t expected : {INT32_MAX, INT32_MIN, INT32_MIN + 1}) {
        PacketPtr request(makePacket('A', 'X', {Arg::S("none")}, old.connId, seq++, expected));
        ASSERT_EQ(fresh.raw.send(request.get()), nullptr);
        PacketPtr reply(fresh.raw.receive());
        ASSERT_TRUE(reply) << fresh.raw.error() << s.server.stderrText();
        EXPECT_EQ(reply->sequenceNumber, expected);
        EXPECT_EQ(textArg(reply.get(), 0), "No such option");
    }
    EXPECT_TRUE(s.server.running()) << s.server.stderrText();
}

// Only the session's own user and host take it over; a refused take-over
// leaves the old session as it was.
TEST(AdminReconnect, RefusedTakeOversLeaveTheSessionAlone) {
    Server s;
    RawSession old;
    ASSERT_EQ(old.open(s.port()), nullptr);
    ASSERT_TRUE(old.connect("frank", "deskF"));
    ASSERT_TRUE(old.request('A', 'Y', {Arg::S("mark"), Arg::S("1")}));
    // Each row differs from the real session in one point. "Frank" shows that the case of the user
    // name counts.
    const struct {
        const char* user;
        const char* host;
        int32_t id;
    } refused[] = {
        {"mallory", "deskF", old.connId},      {"frank", "deskX", old.connId}, {"Frank", "deskF", old.connId},
        {"frank", "deskF", old.connId + 1000}, {"frank", "deskF", -1},
    };
    // The old connection stays open throughout, so each refusal must leave both the session and
    // its live connection alone.
    for (const auto& c : refused) {
        RawSession fresh;
        PacketPtr answer = reconnect(fresh, s.port(), reconnectArgs(c.user, c.host, c.id, 2, 2, false));
        ASSERT_TRUE(answer) << c.user << c.host;
        EXPECT_EQ(answer->packetType, 'F');
        EXPECT_EQ(textArg(answer.get(), 0), kTimedOut) << c.user << c.host << c.id;
        EXPECT_TRUE(fresh.raw.waitClosed());
    }
    PacketPtr still = old.request('A', 'X', {Arg::S("mark")});
    ASSERT_TRUE(still) << "the old connection was not touched";
    EXPECT_EQ(textArg(still.get(), 0), "1");

    // A connect-less session (id -1) is never a target either.
    RawSession nobody;
    PacketPtr answer = reconnect(nobody, s.port(), reconnectArgs("", "", -1, 1, 1, false));
    ASSERT_TRUE(answer);
    EXPECT_EQ(textArg(answer.get(), 0), kTimedOut);
}

TEST(AdminReconnect, SessionIsGoneAfterTheReconnectTimeOut) {
    Server s({"-r", "1"});
    RawSession old;
    ASSERT_EQ(old.open(s.port()), nullptr);
    ASSERT_TRUE(old.connect("gina", "deskG"));
    old.raw.close();
    // The wait is needed: until this line is logged the session still exists, and a reconnect with
    // the right user, host and id would be accepted.
    ASSERT_TRUE(s.server.waitForLog("process " + std::to_string(old.connId) + " exiting, connection timed out"));
    RawSession fresh;
    PacketPtr answer = reconnect(fresh, s.port(), reconnectArgs("gina", "deskG", old.connId, 1, 1, false));
    ASSERT_TRUE(answer);
    EXPECT_EQ(textArg(answer.get(), 0), kTimedOut);
}

TEST(AdminReconnect, MalformedReconnectsAreRefused) {
    Server s;
    // The rows have too few arguments, a text in place of a number, and a version of 9 where
    // reconnectArgs() sends 10. No session was set up for any of them, yet the text is not
    // kTimedOut, so the form of the request is judged without regard to the session.
    const struct {
        std::vector<Arg> args;
        const char* text;
    } cases[] = {
        {{Arg::S("u"), Arg::S("h"), Arg::I(10), Arg::I(5), Arg::I(1), Arg::I(1)}, "protocol argument error"},
        {{Arg::S("u"), Arg::S("h"), Arg::I(10), Arg::I(5), Arg::S("1"), Arg::I(1), Arg::I(1)},
         "protocol argument error"},
        {{Arg::S("u"), Arg::S("h"), Arg::I(9), Arg::I(5), Arg::I(1), Arg::I(1), Arg::I(1)},
         "Database protocol version mismatch: check that\nyour server and client are the same version."},
    };
    for (const auto& c : cases) {
        RawSession fresh;
        PacketPtr answer = reconnect(fresh, s.port(), c.args);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->packetType, 'F');
        EXPECT_EQ(textArg(answer.get(), 0), c.text);
        EXPECT_TRUE(fresh.raw.waitClosed());
    }
}

}  // namespace
