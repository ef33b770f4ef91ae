// Server-initiated packets and the session services of the handlers:
// stamping and the message filter over a real loopback connection, the user
// and lock listings, the forced unlock, the deferred-operation setters, the
// session options and the challenge check.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <poll.h>

#include "database/protocol/handshake.h"
#include "database/protocol/packet.h"
#include "database/store/server_locks.h"
#include "general/net/ipc.h"
#include "general/runtime/catalogue.h"
#include "general/runtime/str.h"
#include "server/core/process.h"
#include "server/core/server_packets.h"
#include "support/server_fixture.h"

using namespace OrvexdProtocol;
using orvextest::PacketPtr;

namespace {

// Sessions made for one test and killed at its end.
class Sessions : public ::testing::Test {
protected:
    // The hooks tie the lock list to the session state: without them a refused lock would not put
    // its session into PROC_WAIT_LOCK, nor a release wake it.
    void SetUp() override {
        serv_initLockList();
        installLockWaitHooks();
        serv_initFileList();
    }
    void TearDown() override {
        for (Process* p : made_) {
            // Halted first whatever state the test left behind, because KillProcess keeps a
            // session in the list while it waits for a child.
            p->state = PROC_HALTED;
            KillProcess(p);
        }
        // The client ends are closed after the sessions, and the listener last, if a test opened
        // one at all.
        for (IPC* c : clients_) ipcDelete(c);
        if (listener_) ipcDelete(listener_);
    }
    // A session without a connection.
    Process* session(int32_t connId, int32_t outSeq = 1) {
        // The default outSeq of 1 makes the session look as if it had been answered once, which
        // the user listing asks for. TearDown kills what is recorded in made_, so tests must not
        // kill these sessions themselves.
        Process* p = newProcess(nullptr);
        p->connId = connId;
        p->outSeq = outSeq;
        p->state = PROC_WAIT_INPUT;
        made_.push_back(p);
        return p;
    }
    // A session on the server end of a loopback connection; client is its peer.
    Process* connected(int32_t connId, IPC** client) {
        // One listener serves all connections of a test. Port 0 lets the system pick a free port,
        // which the client then asks for through ipcLocalPort.
        if (!listener_) {
            EXPECT_EQ(ipcServerSocket(nullptr, 0, &listener_, 1), nullptr);
        }
        IPC* peer = nullptr;
        // Connecting before accepting works in a single thread because the system completes the
        // connection in the listener's queue.
        EXPECT_EQ(ipcClientSocket(nullptr, ipcLocalPort(listener_), "127.0.0.1", &peer), nullptr);
        EXPECT_EQ(ipcAccept(listener_), nullptr);
        Process* p = newProcess(ipcGetServerClient(listener_));
        p->connId = connId;
        p->state = PROC_WAIT_INPUT;
        made_.push_back(p);
        clients_.push_back(peer);
        *client = peer;
        return p;
    }
    // The next packet on a client connection within a few seconds, or null.
    static PacketPtr next(IPC* client, int seconds = 5) {
        client->setReceiveTimeout(static_cast<uint32_t>(seconds));
        dbp_packet* got = nullptr;
        // The error text is dropped: after a timeout or a failed read the pointer is still null,
        // and callers test for that.
        dbp_receivePacket(client, &got);
        return PacketPtr(got);
    }

    std::vector<Process*> made_;
    std::vector<IPC*> clients_;
    IPC* listener_ = nullptr;
};

TEST_F(Sessions, SendStampsWithTheSessionsCountersAndAdvancesOnlyWhenAsked) {
    IPC* client = nullptr;
    Process* p = connected(41, &client);
    p->outSeq = 12;
    p->inSeq = 7;
    // Both rounds start from outSeq 12 and must send 12; only the round with advance 1 leaves the
    // counter at 13.
    for (int advance : {1, 0}) {
        dbp_packet* packet = dbp_returnPacket('A', 'S', 'A', 'N', 0, 0, 0);
        ASSERT_EQ(db_server_sendPacket(packet, p, advance), nullptr);
        // Sending does not take the packet over, so the caller destroys it on success as well as
        // after a failure.
        dbp_destroyPacket(packet);
        PacketPtr got = next(client);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->sequenceNumber, 12);
        EXPECT_EQ(got->ackNumber, 7);
        EXPECT_EQ(got->connId, 41);
        EXPECT_EQ(p->outSeq, advance ? 13 : 12) << "advance " << advance;
        // Undoes the step to 13 so that the second round starts from the same number.
        p->outSeq = 12;
    }
    // Without a connection the send fails with a text, and although advance is 1 the counter stays
    // at 1: a number is used up only by a packet that went out.
    Process* gone = session(42);
    dbp_packet* packet = dbp_returnPacket('A', 'S', 'A', 'N', 0, 0, 0);
    EXPECT_STREQ(db_server_sendPacket(packet, gone, 1), "not connected to database server");
    EXPECT_EQ(gone->outSeq, 1);
    dbp_destroyPacket(packet);
}

// Protocol 10 clients get message packets only with the option "True"; the
// filter answers success without sending, even with no connection.
TEST_F(Sessions, MessageFilterNeedsTheOptionExactly) {
    IPC* client = nullptr;
    Process* p = connected(5, &client);
    p->clientMajor = 10;
    p->clientMinor = 5;
    const struct {
        const char* option;  // null: not set
        bool sent;
    } cases[] = {{nullptr, false}, {"true", false}, {"True ", false}, {"True", true}};
    // Four option values by two packet types. "true" and "True " with a trailing blank show that
    // neither case nor spaces are forgiven.
    for (const auto& c : cases) {
        p->options.clear();
        if (c.option) p->setOptionValue("ReceiveBroadcastMessages", c.option);
        for (char type : {'M', 'O'}) {
            dbp_packet* message = dbp_returnPacket('A', type, '0', '0', 0, 0, 0);
            ASSERT_EQ(db_server_sendPacket(message, p, 0), nullptr);
            dbp_destroyPacket(message);
            // The marker is of a type the filter lets through. If the message was held back, the
            // marker arrives first, which proves the absence at once instead of by waiting for a
            // timeout.
            dbp_packet* marker = dbp_returnPacket('A', 'S', 'A', 'X', 0, 0, 0);
            ASSERT_EQ(db_server_sendPacket(marker, p, 0), nullptr);
            dbp_destroyPacket(marker);
            PacketPtr first = next(client);
            ASSERT_TRUE(first);
            EXPECT_EQ(first->packetType, c.sent ? type : 'S') << (c.option ? c.option : "unset") << type;
            // When the message got through, the marker is still queued and has to be read, or the
            // next round would take it for its own first packet.
            if (c.sent) {
                EXPECT_TRUE(next(client));
            }
        }
    }
    // A plain send on this session would return the "not connected" text, so null shows that the
    // filter decides before the connection is looked at.
    Process* silent = session(6);
    silent->clientMinor = 5;
    dbp_packet* message = dbp_returnPacket('A', 'M', '0', '0', 0, 0, 0);
    EXPECT_EQ(db_server_sendPacket(message, silent, 0), nullptr);
    dbp_destroyPacket(message);
}

// Lock-available notices and messages go to connected sessions only, carry
// the server clock and take no reply number.
TEST_F(Sessions, UnsolicitedPacketsAndTheirTargets) {
    IPC* client = nullptr;
    Process* p = connected(50, &client);
    p->outSeq = 3;
    ASSERT_EQ(db_server_sendLockAvailableMessage("docs/spec", 2, 4000000000u, p), nullptr);
    PacketPtr notice = next(client);
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->packetType, 'K');
    EXPECT_EQ(notice->sequenceNumber, 3);
    EXPECT_NE(notice->timeStamp, 0);
    EXPECT_EQ(orvextest::textArg(notice.get(), 0), "docs/spec");
    EXPECT_EQ(orvextest::intArg(notice.get(), 1), 2);
    // 4000000000 does not fit a signed 32-bit argument: it travels as -294967296, and the cast
    // back to unsigned restores it.
    EXPECT_EQ(static_cast<uint32_t>(orvextest::intArg(notice.get(), 2)), 4000000000u);
    EXPECT_EQ(p->outSeq, 3);

    // Two ways to have no target: an id of -1, and a valid id without a connection. Both calls
    // return null, so a notice that could not be delivered is not an error for the sender.
    Process* neverConnected = session(-1);
    Process* broken = session(51);
    for (Process* target : {neverConnected, broken}) {
        EXPECT_EQ(db_server_sendLockAvailableMessage("x", 1, 1, target), nullptr);
        EXPECT_EQ(db_server_sendMessageFrom("text", "header", p, target), nullptr);
    }
    // With the option set, the message filter cannot be what decides whether this packet arrives.
    p->setOptionValue("ReceiveBroadcastMessages", "True");
    // Here the session without a connection is the sender, which is allowed: only its id 51 is
    // needed and arrives as the third argument. The header travels before the text, the reverse of
    // the call's order.
    ASSERT_EQ(db_server_sendMessageFrom("the text", "Message from x@y:", broken, p), nullptr);
    PacketPtr message = next(client);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->packetType, 'O');
    EXPECT_EQ(orvextest::textArg(message.get(), 0), "Message from x@y:");
    EXPECT_EQ(orvextest::textArg(message.get(), 1), "the text");
    EXPECT_EQ(orvextest::intArg(message.get(), 2), 51);
}

TEST_F(Sessions, UsersAreSessionsThatWereAnsweredAndHaveAnId) {
    // The second argument is outSeq: a value of 0 means no reply was ever sent, and such a session
    // is not listed.
    Process* a = session(10, 3);
    a->user = Str_Save_Ex(nullptr, "ann");
    a->host = Str_Save_Ex(nullptr, "desk");
    a->adminState = 1;
    session(11, 0);  // connected, never answered
    session(-1, 1);  // refused connect: answered, no id
    Process* b = session(12, 1);
    b->user = Str_Save_Ex(nullptr, "bo");
    session(13, 2)->state = PROC_SHUTDOWN;  // ended, its peer still connected
    session(14, 2)->state = PROC_HALTED;
    // Starting at -1 shows that the call writes the count. A null list asks for the count alone.
    int count = -1;
    ASSERT_EQ(serv_Users(&count, nullptr), nullptr);
    EXPECT_EQ(count, 2);
    std::vector<std::string> lines;
    ASSERT_EQ(serv_Users(&count, &lines), nullptr);
    // The separator is '*' for a session with adminState 1 and ':' for others. Session 12 has no
    // host, so "Unknown" stands in for it.
    EXPECT_EQ(lines, (std::vector<std::string>{"10*ann@desk", "12:bo@Unknown"}));
}

TEST_F(Sessions, LockListingAndForcedUnlockOneCountAtATime) {
    Process* a = session(20);
    Process* b = session(21);
    // The second request by the same session raises the count of its lock to 2 instead of adding
    // an entry.
    ASSERT_EQ(serv_addLock(a, "docs/spec", LockExclusive), nullptr);
    ASSERT_EQ(serv_addLock(a, "docs/spec", LockExclusive), nullptr);
    // Preset to true, so that false can only come from the call. A lock that has to wait is still
    // a success: the return value is null and only the flag tells.
    bool acquired = true;
    ASSERT_EQ(serv_addLock(b, "docs/spec", LockShared, &acquired), nullptr);
    EXPECT_FALSE(acquired);
    int count = 0;
    std::vector<std::string> lines;
    ASSERT_EQ(serv_LockedFiles(&count, &lines), nullptr);
    // Two entries for three requests: the number before the status is the lock count, 2 for the
    // holder and 1 for the waiter.
    EXPECT_EQ(count, 2);
    EXPECT_EQ(lines, (std::vector<std::string>{"20:docs/spec:1:2:acquired", "21:docs/spec:2:1:pending"}));

    // A name that is not locked and a session that does not exist both return null and change
    // nothing: the holder still has both counts.
    EXPECT_EQ(serv_forceUnlockFile(20, "docs/other"), nullptr);
    EXPECT_EQ(serv_forceUnlockFile(99, "docs/spec"), nullptr);
    // This takes the holder from 2 to 1, so the waiter stays blocked. The next call takes it from
    // 1 to 0, which releases the lock and lets the hook set the waiter to PROC_RUNNING.
    EXPECT_EQ(serv_forceUnlockFile(20, "docs/spec"), nullptr);
    EXPECT_TRUE(serv_heldLock(a, "docs/spec")) << "one count left";
    EXPECT_EQ(b->state, PROC_WAIT_LOCK);
    EXPECT_EQ(serv_forceUnlockFile(20, "docs/spec"), nullptr);
    EXPECT_FALSE(serv_heldLock(a, "docs/spec"));
    EXPECT_EQ(b->state, PROC_RUNNING) << "the waiter is woken";
    // Emptied so that the size below counts only this call's lines. The one entry left is the
    // former waiter's.
    lines.clear();
    serv_LockedFiles(&count, &lines);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(lines.size(), 1u);
}

TEST_F(Sessions, DeferredSettersKeepOneOperation) {
    Process* p = session(30);
    SetDeferredCloseCache(p, 1, Str_Save_Ex(nullptr, "<first/>"));
    // Adds a name to the close already pending instead of replacing it. It has to follow
    // SetDeferredCloseCache, since a new close resets the name.
    SetDeferredCacheLockfile(p, "mod.lck");
    EXPECT_EQ(p->deferredOp, DEFERRED_CLOSE_CACHE);
    EXPECT_STREQ(p->deferred.lockFileName, "mod.lck");
    SetDeferredCloseCache(p, 0, Str_Save_Ex(nullptr, "<second/>"));
    EXPECT_EQ(p->deferred.lockFileName, nullptr) << "the first lock-file name is dropped";
    EXPECT_STREQ(p->deferred.notification, "<second/>");
    EXPECT_EQ(p->deferred.popFlag, 0u);

    char* bytes = dbp_newData(4);
    std::memcpy(bytes, "abcd", 4);
    p->clearDeferred();
    // The session keeps the buffer pointer itself, not a copy, so the test does not free it. The
    // node may be null here because the write is never run.
    SetDeferredFileWrite(p, nullptr, 4, bytes);
    EXPECT_EQ(p->deferredOp, DEFERRED_FILE_WRITE);
    EXPECT_EQ(p->deferred.writeCount, 4);
    EXPECT_EQ(p->deferred.writeBytes, bytes);
}

TEST_F(Sessions, SessionOptions) {
    Process* p = session(31);
    // The old content shows that a failed lookup empties the output string instead of leaving it
    // untouched.
    std::string value = "stale";
    EXPECT_STREQ(p->getOptionValue("a", value), "No such option");
    EXPECT_EQ(value, "");
    p->setOptionValue("a", "1");
    // Setting a name again replaces its value. Names are case-sensitive, and deleting one twice
    // gives an error text the second time.
    p->setOptionValue("a", "2");
    EXPECT_EQ(p->getOptionValue("a", value), nullptr);
    EXPECT_EQ(value, "2");
    EXPECT_STREQ(p->getOptionValue("A", value), "No such option");
    EXPECT_EQ(p->deleteOptionValue("a"), nullptr);
    EXPECT_STREQ(p->deleteOptionValue("a"), "No such option");
}

// The answer is checked under the second key for a service session only; a
// wrong answer marks the session.
TEST_F(Sessions, ChallengeAnswerUsesTheSessionsKey) {
    const char challenge[] = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";
    // Only 1 selects the second key; -1 is in the list to catch a test for merely non-zero.
    for (int32_t flag : {-1, 0, 1}) {
        Process* p = session(40);
        p->serviceFlag = flag;
        char key[1000], answer[1000];
        createKeyWithFullAnswer(challenge, flag == 1, key, sizeof key, answer, sizeof answer);
        EXPECT_TRUE(p->checkHandshakeResponse(challenge, key, answer)) << flag;
        EXPECT_EQ(p->handshakePending, 0);
        EXPECT_EQ(p->handshakeFailed, 0);
        char other[1000];
        // The opposite key choice gives an answer this session must refuse. The call fills key
        // again, so the check gets the key and answer of one and the same call.
        createKeyWithFullAnswer(challenge, flag != 1, key, sizeof key, other, sizeof other);
        EXPECT_FALSE(p->checkHandshakeResponse(challenge, key, other)) << flag;
        EXPECT_EQ(p->handshakeFailed, 1);
        // A session of its own, because the one above is already marked as failed. An empty answer
        // is refused too.
        Process* empty = session(41);
        EXPECT_FALSE(empty->checkHandshakeResponse(challenge, key, ""));
    }
}

}  // namespace
