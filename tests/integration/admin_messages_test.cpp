// Messages between sessions, broadcasts and the per-session option that
// lets newer clients receive them, against a real orvexd.
#include <string>

#include <gtest/gtest.h>

#include "database/client/client_requests.h"
#include "support/server_fixture.h"

namespace {

using namespace orvextest;
using OrvexdProtocol::dbp_packet;

// Runs several sessions against one server and checks who gets a message sent by another session.
// Library clients exchange a personal message and a broadcast; raw sessions, opened by connectAs,
// show the reply numbers and the protocol minor. A session receives only after it has set its
// option, which acceptMessages does, and drain collects what has arrived before a test looks at
// the session's messages.
struct Server {
    OrvexdServer server;
    Server() { EXPECT_TRUE(server.start()) << server.error() << server.stderrText(); }
    uint16_t port() const { return server.port(); }
};

// A raw session of the given protocol minor number.
bool connectAs(RawSession& s, uint16_t port, const std::string& user, const std::string& host, int32_t minor = 5) {
    // open and send return null on success, so a non-null result means failure.
    if (s.open(port)) return false;
    PacketPtr request(makePacket('A', 'A', {Arg::S(user), Arg::S(host), Arg::I(10), Arg::I(minor)}));
    if (s.raw.send(request.get())) return false;
    s.connectReply.reset(s.raw.receive());
    if (!s.connectReply || s.connectReply->packetType != 'S') return false;
    s.connId = intArg(s.connectReply.get(), 0);
    // The connect reply used number 0. Without this step the session's count would not match the
    // number of the next reply.
    s.nextReply = 1;
    return true;
}

bool acceptMessages(RawSession& s) {
    // The value must be exactly "True"; other spellings are answered but do not turn messages on.
    PacketPtr reply = s.request('A', 'Y', {Arg::S("ReceiveBroadcastMessages"), Arg::S("True")});
    return reply && reply->packetType == 'S';
}

// Everything the server sent the session up to the answer of one more request.
void drain(RawSession& s) {
    // Packets on one connection arrive in order, so once this request is answered, whatever the
    // server had sent earlier has been read and put into s.messages.
    PacketPtr reply = s.request('A', 'N', {});
    ASSERT_TRUE(reply) << s.raw.error();
    EXPECT_EQ(reply->packetType, 'S');
}

TEST(AdminMessages, PersonToPersonMessageAndBroadcastBetweenTwoClients) {
    Server s;
    TestClient alice(s.port(), "alice", "deskA");
    TestClient bob(s.port(), "bob", "deskB");
    ASSERT_EQ(alice.connect(), nullptr);
    ASSERT_EQ(bob.connect(), nullptr);
    ASSERT_EQ(OrvexdProtocol::db_setClientOption(alice.conn(), "ReceiveBroadcastMessages", true), nullptr);
    ASSERT_EQ(OrvexdProtocol::db_setClientOption(bob.conn(), "ReceiveBroadcastMessages", true), nullptr);

    // The arguments are the text, the sender's name and the id of the receiving session.
    dbp_packet* unicast = makePacket('A', 'U', {Arg::S("lunch at noon?"), Arg::S("Bob Smith"), Arg::I(alice.connId())});
    ASSERT_EQ(bob.exchange(&unicast), nullptr);
    PacketPtr unicastReply(unicast);
    EXPECT_EQ(unicastReply->packetType, 'S');

    PacketPtr message(alice.nextMessage());
    ASSERT_TRUE(message);
    EXPECT_EQ(message->packetType, 'O');
    ASSERT_EQ(message->numArgs, 3u);
    // The name is the one given in the request, while the host is the one bob connected with; his
    // user name "bob" does not appear.
    EXPECT_EQ(textArg(message.get(), 0), "Message from Bob Smith@deskB:");
    EXPECT_EQ(textArg(message.get(), 1), "lunch at noon?");
    // The third argument is the sender's id, which the receiver can use as the target of an
    // answer.
    EXPECT_EQ(intArg(message.get(), 2), bob.connId());

    ASSERT_EQ(OrvexdProtocol::db_sendBroadcastMsg(alice.conn(), "server goes down at six"), nullptr);
    PacketPtr broadcast(bob.nextMessage());
    ASSERT_TRUE(broadcast);
    EXPECT_EQ(broadcast->packetType, 'M');
    ASSERT_EQ(broadcast->numArgs, 2u);
    EXPECT_EQ(textArg(broadcast.get(), 0), "Broadcast Message from alice@deskA:\n");
    EXPECT_EQ(textArg(broadcast.get(), 1), "server goes down at six");
    // The sender does not get its own broadcast.
    EXPECT_FALSE(PacketPtr(alice.nextMessage(1)));
}

// Unsolicited packets carry the next reply number without taking it.
TEST(AdminMessages, MessagesTakeNoReplyNumber) {
    Server s;
    RawSession target, sender;
    ASSERT_TRUE(connectAs(target, s.port(), "t", "th"));
    ASSERT_TRUE(connectAs(sender, s.port(), "s", "sh"));
    ASSERT_TRUE(acceptMessages(target));
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(target.request('A', 'N', {}));
    // The connect reply took 0, the option reply 1 and the ten requests 2 to 11, so 12 comes next.
    ASSERT_EQ(target.nextReply, 12);
    PacketPtr sent = sender.request('A', 'U', {Arg::S("hi"), Arg::S("s"), Arg::I(target.connId)});
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->packetType, 'S');
    // Read from the raw connection, so the unsolicited packet itself can be examined before
    // another request is made.
    PacketPtr message(target.raw.receive());
    ASSERT_TRUE(message) << target.raw.error();
    EXPECT_EQ(message->packetType, 'O');
    EXPECT_EQ(message->sequenceNumber, 12);
    PacketPtr next = target.request('A', 'N', {});
    ASSERT_TRUE(next);
    // The same number as the message had: if messages used numbers up, this reply would be 13.
    EXPECT_EQ(next->sequenceNumber, 12);
}

// Clients of protocol 10 (the only major number a connect accepts) get
// messages only with the option set to exactly "True"; never-connected
// sessions and the sender never.
TEST(AdminMessages, WhoReceivesBroadcasts) {
    Server s;
    RawSession newSilent, newLower, newOn, oldClient, sender;
    ASSERT_TRUE(connectAs(newSilent, s.port(), "a", "h", 5));
    ASSERT_TRUE(connectAs(newLower, s.port(), "b", "h", 5));
    ASSERT_TRUE(connectAs(newOn, s.port(), "c", "h", 4));
    ASSERT_TRUE(connectAs(oldClient, s.port(), "d", "h", 3));
    ASSERT_TRUE(connectAs(sender, s.port(), "e", "h", 5));
    // The sender turns the option on for itself, so that its empty message list below is due to
    // its being the sender and not to a missing option.
    ASSERT_TRUE(sender.request('A', 'Y', {Arg::S("ReceiveBroadcastMessages"), Arg::S("True")}));
    ASSERT_TRUE(newLower.request('A', 'Y', {Arg::S("ReceiveBroadcastMessages"), Arg::S("true")}));
    ASSERT_TRUE(acceptMessages(newOn));
    // Open but without a connect packet, so the server has no user for it.
    RawConnection notConnected;
    ASSERT_EQ(notConnected.open(s.port()), nullptr);

    PacketPtr sent = sender.request('A', 'B', {Arg::S("head"), Arg::S("body")});
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->packetType, 'S');
    // Each session is drained first, since an empty list proves nothing while a packet may still
    // be on its way.
    for (RawSession* r : {&newSilent, &newLower, &newOn, &oldClient, &sender}) drain(*r);
    EXPECT_TRUE(newSilent.messages.empty());
    EXPECT_TRUE(newLower.messages.empty()) << "\"true\" is not enough";
    EXPECT_EQ(newOn.messages.size(), 1u);
    EXPECT_TRUE(oldClient.messages.empty()) << "10.3 needs the option too";
    EXPECT_TRUE(sender.messages.empty());
    // This connection has made no connect and cannot be drained, so a short wait has to do.
    EXPECT_FALSE(PacketPtr(notConnected.receive(1)));

    // A message to one session follows the same rule.
    ASSERT_TRUE(sender.request('A', 'U', {Arg::S("one"), Arg::S("e"), Arg::I(newSilent.connId)}));
    drain(newSilent);
    EXPECT_TRUE(newSilent.messages.empty());
}

TEST(AdminMessages, ArgumentErrorsAndUnknownTargets) {
    Server s;
    {
        RawSession r;
        ASSERT_TRUE(connectAs(r, s.port(), "u", "h"));
        // No session has the id 12345, yet the sender is told of success and not that the message
        // reached nobody.
        PacketPtr reply = r.request('A', 'U', {Arg::S("to nobody"), Arg::S("u"), Arg::I(12345)});
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->packetType, 'S');
        // Two arguments with the second of the wrong type give an error reply, and the session
        // stays open, unlike the cases below.
        reply = r.request('A', 'B', {Arg::S("head"), Arg::I(7)});
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->packetType, 'F');
        EXPECT_EQ(textArg(reply.get(), 0), "protocol argument error");
        EXPECT_TRUE(r.request('A', 'N', {})) << "the session goes on";
    }
    // A broadcast with one argument, and a message whose target is missing or is a string, even
    // one holding a number, end the session without a reply.
    const struct {
        char type;
        std::vector<Arg> args;
    } ending[] = {
        {'B', {Arg::S("only one")}},
        {'U', {Arg::S("x"), Arg::S("y")}},
        {'U', {Arg::S("x"), Arg::S("y"), Arg::S("3")}},
    };
    for (const auto& c : ending) {
        // Each case ends its session, so the next one needs a new one.
        RawSession r;
        ASSERT_TRUE(connectAs(r, s.port(), "u", "h"));
        EXPECT_FALSE(r.request('A', c.type, c.args, 5)) << c.type << " gets no reply";
        EXPECT_TRUE(r.raw.waitClosed()) << c.type;
    }
}

}  // namespace
