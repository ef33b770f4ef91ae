// Sessions driven over a real loopback connection: what one step of a
// session does with each kind of input, the single reply path, the deferred
// operations after a reply, the reconnect wait, the kill and the lookups.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <sys/stat.h>

#include <poll.h>

#include "database/protocol/packet.h"
#include "database/protocol/reply_cache.h"
#include "database/store/dbfile.h"
#include "database/store/server_locks.h"
#include "general/net/ipc.h"
#include "general/runtime/catalogue.h"
#include "general/runtime/server_time.h"
#include "general/runtime/str.h"
#include "support/temp_dir.h"
#include "server/core/children.h"
#include "server/core/process.h"
#include "server/core/router.h"
#include "support/server_fixture.h"

using namespace OrvexdProtocol;
using orvextest::Arg;
using orvextest::makePacket;

namespace {

// Cast to the signed 32-bit type so it compares directly with values such as reconnectDeadline.
int32_t clockNow() { return static_cast<int32_t>(ServerTime::timestamp()); }

bool waitReadable(int fd, int seconds = 10) {
    struct pollfd p = {fd, POLLIN, 0};
    // A timeout and a poll error both give false. A closed peer also makes the socket readable, so
    // true does not promise that data is there.
    return poll(&p, 1, seconds * 1000) > 0;
}

// A session on the server end of a loopback connection, and the client end.
struct Loopback {
    IPC* listener = nullptr;
    IPC* client = nullptr;
    Process* p = nullptr;

    // Non-fatal checks throughout, since a constructor cannot use the fatal ones. The client
    // connects before the accept, all in one thread, and the system's queue holds the connection
    // meanwhile.
    Loopback() {
        serv_initLockList();
        installLockWaitHooks();
        serv_initFileList();
        EXPECT_EQ(nullptr, ipcServerSocket(nullptr, 0, &listener, 1));
        EXPECT_EQ(nullptr, ipcClientSocket(nullptr, ipcLocalPort(listener), "127.0.0.1", &client));
        EXPECT_EQ(nullptr, ipcAccept(listener));
        p = newProcess(ipcGetServerClient(listener));
        // RunProcess reads a packet only from a session that waits for input, so the session
        // starts out in that state.
        p->state = PROC_WAIT_INPUT;
    }
    ~Loopback() {
        // A test may have killed the session itself, so only one that is still in the global list
        // is killed here. Halting it first keeps KillProcess from holding on to a session that
        // waits for a child.
        if (p && inList(p)) {
            p->state = PROC_HALTED;
            KillProcess(p);
        }
        // Tests that close the client early set this pointer to null, so that the same connection
        // is not deleted twice.
        ipcDelete(client);
        ipcDelete(listener);
    }
    static bool inList(Process* s) {
        for (Process* q = procs.first; q; q = q->next)
            if (q == s) return true;
        return false;
    }
    // The session as a connected client's.
    void connected(int32_t id = 77) { p->connId = id; }

    // Sends the packet from the client and runs the session until it has
    // read it (or failed).
    const char* deliver(dbp_packet* packet) {
        // The packet goes out with the numbers makePacket gave it, which lets a test send wrong
        // ones on purpose. It is destroyed here, so callers must not use it afterwards.
        EXPECT_EQ(nullptr, dbp_sendPacket(packet, client));
        dbp_destroyPacket(packet);
        return runUntilRead();
    }
    // Repeats single steps until one returns an error text, the state leaves PROC_WAIT_INPUT, or
    // about 20 seconds have passed. A packet may arrive in pieces, so one step is not always
    // enough. Input that leaves the state as it was keeps this loop going to the limit.
    const char* runUntilRead() {
        const char* result = nullptr;
        int32_t until = clockNow() + 20;
        do {
            // The wait is cut to one second so that the time limit is still checked, and skipped
            // when the session has lost its connection.
            if (p->stream) waitReadable(ipcGetSocket(p->stream.get()), 1);
            result = RunProcess(p);
        } while (!result && p->state == PROC_WAIT_INPUT && clockNow() < until);
        return result;
    }
    // The next packet the client receives.
    std::unique_ptr<dbp_packet, orvextest::PacketDeleter> reply() {
        dbp_packet* got = nullptr;
        int32_t until = clockNow() + 20;
        while (!got && clockNow() < until) {
            waitReadable(ipcGetSocket(client), 1);
            const char* err = dbp_receivePacket(client, &got);
            // Only "not ready" is worth another try. Any other error ends the loop, and the caller
            // gets null.
            if (err && std::strcmp(err, Error_Data_not_ready) != 0) break;
        }
        return std::unique_ptr<dbp_packet, orvextest::PacketDeleter>(got);
    }
    int cached() const {
        int n = 0;
        for (dbp_packetList* c = p->replyCacheHead; c; c = c->next) ++n;
        return n;
    }
};

bool isHexKey(const char* text) {
    // Exactly 64 characters, each a digit or an upper-case A to F; lower-case letters are refused.
    if (std::strlen(text) != 64) return false;
    for (const char* c = text; *c; ++c)
        if (!std::isxdigit(static_cast<unsigned char>(*c)) || std::islower(static_cast<unsigned char>(*c)))
            return false;
    return true;
}

}  // namespace

// Both kinds of packet end in an error text here, so the text alone does not tell them apart. The
// incoming counter does: it moves to 1 for a packet that was admitted and then refused by its
// handler, and stays 0 for one turned away beforehand.
TEST(SessionRead, BeforeConnectOnlyConnectsAndHelperReportsAreAdmitted) {
    struct Case {
        char cls, type;
        bool admitted;
    } cases[] = {
        {'F', 'O', false}, {'A', 'M', false}, {'M', 'U', false}, {'Z', 'Z', false}, {'N', 'S', true}, {'N', 'A', true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(1, c.cls) + c.type);
        // A new session for each row, since a refused first packet halts it. connected() is not
        // called, so the session counts as never connected.
        Loopback s;
        const char* result = s.deliver(makePacket(c.cls, c.type, {}));
        ASSERT_NE(nullptr, result);
        if (c.admitted) {
            EXPECT_EQ(1, s.p->inSeq);  // taken in sequence, refused by its handler
        } else {
            EXPECT_STREQ("First packet must be connection", result);
            EXPECT_EQ(PROC_HALTED, s.p->state);
            EXPECT_EQ(0, s.p->inSeq);
        }
        EXPECT_EQ(0, s.p->outSeq);  // no reply
    }
}

TEST(SessionRead, FaultsOfAConnectedSessionKeepItForAReconnect) {
    // The session has id 77 and expects sequence 0. The first row gets only the id wrong, the
    // second only the sequence.
    struct Case {
        const char* name;
        int32_t connId, seq;
    } cases[] = {
        {"wrong connection id", 78, 0},
        {"sequence one too high", 77, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Loopback s;
        s.connected(77);
        // The lock is there to show that the session keeps what it holds while it waits for its
        // client to come back.
        ASSERT_EQ(nullptr, serv_addLock(s.p, "held/by/session", LockExclusive));
        // Null although the packet was faulty: the fault costs the connection, not the session.
        EXPECT_EQ(nullptr, s.deliver(makePacket('F', 'O', {}, c.connId, c.seq)));
        EXPECT_EQ(PROC_WAIT_RECONNECT, s.p->state);
        EXPECT_EQ(nullptr, s.p->stream);
        EXPECT_EQ(0, s.p->inSeq);
        EXPECT_TRUE(serv_heldLock(s.p, "held/by/session"));
    }
}

TEST(SessionRead, OutOfSequenceDuringAStreamIsDiscarded) {
    Loopback s;
    s.connected();
    // The pending stream is what changes the outcome. Sequence 5 where 0 is due would otherwise
    // drop the connection, as the test above shows for 1.
    s.p->deferredOp = DEFERRED_STREAM;
    s.p->deferred.streamRead = 0;
    dbp_packet* ahead = makePacket('F', 'W', {}, 77, 5);
    ASSERT_EQ(nullptr, dbp_sendPacket(ahead, s.client));
    dbp_destroyPacket(ahead);
    // The packet is read and dropped; the session still has its connection.
    int32_t until = clockNow() + 20;
    // deliver() does not fit here: a discarded packet leaves the session in PROC_WAIT_INPUT
    // without an error, so its loop would run to the time limit. The byte counter shows instead
    // that the packet came in.
    while (s.p->stream->bytesReceived == 0 && clockNow() < until) {
        waitReadable(ipcGetSocket(s.p->stream.get()), 1);
        EXPECT_EQ(nullptr, RunProcess(s.p));
    }
    EXPECT_NE(nullptr, s.p->stream);
    EXPECT_EQ(PROC_WAIT_INPUT, s.p->state);
    EXPECT_EQ(0, s.p->inSeq);
    // No real stream stands behind the operation, so it is withdrawn before the destructor kills
    // the session.
    s.p->deferredOp = DEFERRED_NONE;
}

TEST(SessionRead, RepeatedRequestIsNotAnswered) {
    Loopback s;
    s.connected();
    // The next reply would be number 3, so an acknowledgement of 2, one less, marks the request as
    // a repeat.
    s.p->outSeq = 3;
    // Acknowledges only up to reply 2: its own reply went out already.
    EXPECT_EQ(nullptr, s.deliver(makePacket('Z', 'Z', {}, 77, 0, 2)));
    // The repeat is still counted as received, but no reply is sent or cached, and the session
    // moves on to PROC_WAIT_OUTPUT.
    EXPECT_EQ(1, s.p->inSeq);
    EXPECT_EQ(3, s.p->outSeq);
    EXPECT_EQ(0, s.cached());
    EXPECT_EQ(PROC_WAIT_OUTPUT, s.p->state);
}

TEST(SessionRead, UnknownClassEndsTheSessionWithoutReply) {
    Loopback s;
    s.connected();
    // The acknowledgement equals outSeq, both 0, so this is a new request and reaches the router.
    // The unknown class then ends the session with a text, and the client gets no reply.
    EXPECT_STREQ(Error_Database_protocol_error, s.deliver(makePacket('Z', 'A', {}, 77, 0, 0)));
    EXPECT_EQ(0, s.p->outSeq);
    EXPECT_EQ(0, s.cached());
}

TEST(SessionRead, AcknowledgedRepliesLeaveTheCache) {
    Loopback s;
    s.connected();
    // Three replies take the numbers 0, 1 and 2 and leave outSeq at 3. Each stays cached until the
    // client acknowledges it.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(nullptr, serverReturnPacket(dbp_returnPacket('A', 'S', 'F', 'X', 0, 0, 0), 'F', 'X', nullptr, nullptr,
                                              0, s.p));
    ASSERT_EQ(3, s.cached());
    // Back to waiting for input, so that the next step reads the client's packet.
    s.p->state = PROC_WAIT_INPUT;
    EXPECT_EQ(nullptr, s.deliver(makePacket('Z', 'Z', {}, 77, 0, 2)));  // repeat: acks 0 and 1
    EXPECT_EQ(1, s.cached());
    // The reply with the acknowledged number itself stays: acknowledging 2 drops only those below
    // 2.
    EXPECT_EQ(2, s.p->replyCacheHead->packet->sequenceNumber);
}

TEST(SessionRead, BrokenConnectionMovesIntoTheReconnectWaitWithAFreshChallenge) {
    // Run once without and once with ownChallenge. The reconnect wait makes a new challenge either
    // way, but the session owes an answer only when ownChallenge is set.
    for (int own = 0; own <= 1; ++own) {
        SCOPED_TRACE(own);
        Loopback s;
        s.connected();
        s.p->ownChallenge = static_cast<uint8_t>(own);
        s.p->handshakePending = 0;
        // A value that is no valid key, so the check below passes only if the challenge was really
        // replaced.
        std::strcpy(s.p->challenge, "old");
        ipcDelete(s.client);
        // Set to null because the destructor deletes the client as well.
        s.client = nullptr;
        // The clock may tick while the session runs, so the deadline is checked between two
        // readings, one from before the run and one from after it.
        int32_t before = clockNow();
        EXPECT_EQ(nullptr, s.runUntilRead());
        EXPECT_EQ(PROC_WAIT_RECONNECT, s.p->state);
        EXPECT_EQ(nullptr, s.p->stream);
        EXPECT_TRUE(isHexKey(s.p->challenge)) << s.p->challenge;
        EXPECT_EQ(own, s.p->handshakePending);
        EXPECT_GE(s.p->reconnectDeadline, before + reconnect_timeout);
        EXPECT_LE(s.p->reconnectDeadline, clockNow() + reconnect_timeout);
    }
}

// The same loss of connection as above, but this session has no connection id a client could come
// back to. It is halted with an error text instead of waiting.
TEST(SessionRead, NeverConnectedPeerThatGoesIsHalted) {
    Loopback s;
    ipcDelete(s.client);
    s.client = nullptr;
    EXPECT_NE(nullptr, s.runUntilRead());
    EXPECT_EQ(PROC_HALTED, s.p->state);
}

TEST(ServerReturnPacket, EachOutcomeSendsAndCachesOneNumberedReply) {
    // An error text with its flag turns a finished reply into a failure, and the session goes on.
    // A session-ending text wins over the error text, hence "ignored". With neither a reply nor a
    // text, "protocol reply error" is sent and ends the session.
    struct Case {
        const char* name;
        bool withReply;
        const char* ending;
        const char* error;
        int errorFlag;
        const char* returned;  // null: the session goes on
        char replyType;  // 'S' success, 'F' failure
        const char* replyText;
    } cases[] = {
        {"success", true, nullptr, nullptr, 0, nullptr, 'S', nullptr},
        {"error text only", true, nullptr, "No such option", 1, nullptr, 'F', "No such option"},
        {"session-ending text", false, "protocol argument error", "ignored", 1, "protocol argument error", 'F',
         "protocol argument error"},
        {"reply not built", false, nullptr, nullptr, 0, "protocol reply error", 'F', "protocol reply error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Loopback s;
        s.connected(41);
        // Two different counters, so that swapped fields would show: the reply must carry sequence
        // 6 and acknowledge 9, and outSeq then moves to 7.
        s.p->outSeq = 6;
        s.p->inSeq = 9;
        dbp_packet* reply = c.withReply ? dbp_returnPacket('A', 'S', 'G', 'x', 0, 0, 0) : nullptr;
        const char* got = serverReturnPacket(reply, 'G', 'x', c.ending, c.error, c.errorFlag, s.p);
        if (c.returned) {
            EXPECT_STREQ(c.returned, got);
        } else {
            EXPECT_EQ(nullptr, got);
        }
        auto sent = s.reply();
        ASSERT_TRUE(sent);
        EXPECT_EQ(c.replyType, sent->packetType);
        EXPECT_EQ('G', sent->replyClass);
        EXPECT_EQ('x', sent->replyType);
        EXPECT_EQ(6, sent->sequenceNumber);
        EXPECT_EQ(9, sent->ackNumber);
        EXPECT_EQ(41, sent->connId);
        if (c.replyText) {
            EXPECT_EQ(c.replyText, orvextest::textArg(sent.get(), 0));
        }
        EXPECT_EQ(7, s.p->outSeq);
        // Failure replies are cached just like successes, including those that end the session.
        EXPECT_EQ(1, s.cached());
    }
}

TEST(ServerReturnPacket, FailedSendWaitsForAReconnectWithTheReplyCached) {
    // The cast gives both list elements one type; a bare nullptr next to a string would not
    // compile.
    for (const char* ending : {static_cast<const char*>(nullptr), "protocol argument error"}) {
        Loopback s;
        s.connected();
        // Dropping the session's end makes the send fail. The result is null even with a
        // session-ending text, because the reconnect wait takes precedence, and the cached reply
        // is there for the client's return.
        s.p->stream.reset();
        dbp_packet* reply = ending ? nullptr : dbp_returnPacket('A', 'S', 'F', 'R', 0, 0, 0);
        EXPECT_EQ(nullptr, serverReturnPacket(reply, 'F', 'R', ending, nullptr, ending ? 1 : 0, s.p));
        EXPECT_EQ(PROC_WAIT_RECONNECT, s.p->state);
        EXPECT_EQ(1, s.cached());
    }
}

TEST(ServerReturnPacket, StreamedReadKeepsTheKeptRequestOneAhead) {
    Loopback s;
    s.connected();
    s.p->deferredOp = DEFERRED_STREAM;
    s.p->deferred.streamRead = 1;
    s.p->outSeq = 4;
    // The kept request acknowledges 4, the same as outSeq. The reply raises outSeq to 5, and the
    // request must follow to 5.
    s.p->request = makePacket('F', 'S', {}, 77, 0, 4);
    EXPECT_EQ(nullptr,
              serverReturnPacket(dbp_returnPacket('A', 'S', 'F', 'S', 0, 0, 0), 'F', 'S', nullptr, nullptr, 0, s.p));
    EXPECT_EQ(5, s.p->request->ackNumber);
    // The request stood at 5, so 9 is out of step, and the call returns its text instead of null.
    s.p->request->ackNumber = 9;
    EXPECT_STREQ("BAD lastPacket->ackNumber!",
                 serverReturnPacket(dbp_returnPacket('A', 'S', 'F', 'S', 0, 0, 0), 'F', 'S', nullptr, nullptr, 0, s.p));
    s.p->deferredOp = DEFERRED_NONE;
}

TEST(RouterChallenge, OnlyTheChallengeExchangePassesWhileAnAnswerIsOwed) {
    struct Case {
        char cls, type;
        bool failed;
        bool refused;
    } cases[] = {
        {'F', 'O', false, true}, {'A', 'C', false, true}, {'A', 'A', false, true}, {'A', 'R', false, true},
        {'M', 'K', false, true}, {'N', 'S', true, true},  {'N', 'X', false, true},
    };
    Loopback s;
    s.connected();
    s.p->ownChallenge = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(1, c.cls) + c.type);
        // Set again for each row, so that no row depends on what the one before left behind.
        s.p->handshakePending = 1;
        // Set only for the 'N', 'S' row: once an answer has failed, that request is refused as
        // well.
        s.p->handshakeFailed = c.failed;
        dbp_packet* packet = makePacket(c.cls, c.type, {}, 77);
        EXPECT_STREQ(Error_Database_protocol_error, serverProcessPacket(packet, s.p));
        // The router does not take the packet over; the caller still destroys it.
        dbp_destroyPacket(packet);
        EXPECT_EQ(0, s.p->outSeq);
    }
    // No packet at all gets the same error text.
    EXPECT_STREQ(Error_Database_protocol_error, serverProcessPacket(nullptr, s.p));
}

TEST(DeferredOperations, BufferedWriteRunsAfterTheReply) {
    orvextest::TempDir dir;
    for (bool readOnly : {false, true}) {
        SCOPED_TRACE(readOnly);
        Loopback s;
        s.connected();
        std::string path = dir / (readOnly ? "ro" : "rw");
        // A file opened for reading has to exist beforehand. Its read-only handle is what makes
        // the later write fail.
        if (readOnly) dir.write("ro", "x");
        OrvexdProtocol::DBFILE* file = nullptr;
        ASSERT_EQ(nullptr, db_fcopen_proc(path.c_str(), readOnly ? SRead : SWrite, &file, nullptr, CachePlain, false));
        ASSERT_EQ(nullptr, serv_addFile("f", file, s.p));
        FileNode* node = nullptr;
        // The deferred write works on the session's file node, so the file is registered first and
        // its node then looked up by handle.
        ASSERT_EQ(nullptr, serv_lookupFile(file->getHandle(), s.p, &node));
        char* bytes = dbp_newData(5);
        std::memcpy(bytes, "hello", 5);
        s.p->deferredOp = DEFERRED_FILE_WRITE;
        s.p->deferred.writeNode = node;
        s.p->deferred.writeCount = 5;
        s.p->deferred.writeBytes = bytes;
        // Any request that passes without a session-ending text runs it.
        const char* result = s.deliver(makePacket('Z', 'Z', {}, 77, 0, -1));
        // The operation is cleared and its buffer pointer reset whether or not the write worked,
        // so it cannot run a second time.
        EXPECT_EQ(DEFERRED_NONE, s.p->deferredOp);
        EXPECT_EQ(nullptr, s.p->deferred.writeBytes);
        // A failed write keeps the session; its error, with the path, waits
        // for the next write or the close.
        EXPECT_EQ(nullptr, result);
        if (readOnly) {
            ASSERT_NE(nullptr, node->pendingWriteError);
            EXPECT_EQ(std::string(Error_Database_error) + "\n" + path, node->pendingWriteError);
        } else {
            EXPECT_EQ(nullptr, result);
            EXPECT_EQ(nullptr, node->pendingWriteError);
            // Taken off the session first, so that the destructor does not find a file already
            // closed. It is closed before the content is read back, so that buffered bytes have
            // reached the disk.
            serv_removeFile(file->getHandle(), s.p);
            EXPECT_EQ(nullptr, db_fclose(file));
            EXPECT_EQ("hello", orvextest::readFile(path));
        }
    }
}

TEST(DeferredOperations, CommitReleasesItsLockFileAndDropsTheNotificationOnce) {
    Loopback s;
    s.connected();
    // The session must really hold the lock, or the check at the end would prove nothing.
    ASSERT_EQ(nullptr, serv_addLock(s.p, "module.lck", LockExclusive));
    s.p->deferredOp = DEFERRED_CLOSE_CACHE;
    s.p->deferred.popFlag = 1;
    s.p->deferred.lockFileName = Str_Save_Ex(nullptr, "module.lck");
    s.p->deferred.notification = Str_Save_Ex(nullptr, "DcnMessages { }");
    // Acknowledging -1, one less than outSeq 0, makes this a repeat. It passes without an error or
    // a reply, which is enough to start the deferred work.
    EXPECT_EQ(nullptr, s.deliver(makePacket('Z', 'Z', {}, 77, 0, -1)));
    EXPECT_EQ(DEFERRED_NONE, s.p->deferredOp);
    // Both strings are gone and their pointers null, so a later request cannot release the lock or
    // use the notification again.
    EXPECT_EQ(nullptr, s.p->deferred.lockFileName);
    EXPECT_EQ(nullptr, s.p->deferred.notification);
    EXPECT_FALSE(serv_lockExists("module.lck"));
}

TEST(KillProcess, ReleasesLocksWakesWaitersAndDeletesTemporaryDirectories) {
    orvextest::TempDir dir;
    // Both sessions are made before any lock is taken, because each constructor initialises the
    // lock list.
    Loopback holder, waiter;
    holder.connected(1);
    waiter.connected(2);
    ASSERT_EQ(nullptr, serv_addLock(holder.p, "shared/name", LockExclusive));
    bool acquired = true;
    // The holder has the name exclusively, so this request is queued and the hook puts the waiter
    // into PROC_WAIT_LOCK.
    ASSERT_EQ(nullptr, serv_addLock(waiter.p, "shared/name", LockExclusive, &acquired));
    ASSERT_FALSE(acquired);
    ASSERT_EQ(PROC_WAIT_LOCK, waiter.p->state);
    std::string tmp = dir / "sa0001";
    ASSERT_EQ(0, mkdir(tmp.c_str(), 0700));
    // With a file inside, removing the directory works only if its contents are deleted too.
    dir.write("sa0001/inside", "x");
    EXPECT_TRUE(holder.p->addTmpDir(tmp.c_str()));
    holder.p->setOptionValue("ReceiveBroadcastMessages", "True");

    KillProcess(holder.p);
    EXPECT_FALSE(Loopback::inList(holder.p));
    // Null tells the destructor that there is no session left to kill.
    holder.p = nullptr;
    // Releasing the holder's lock grants it to the waiter, and the hook sets that session running.
    EXPECT_EQ(PROC_RUNNING, waiter.p->state);
    struct stat st;
    EXPECT_NE(0, stat(tmp.c_str(), &st));
}

TEST(KillProcess, SessionWaitingForAChildStaysUntilTheChildEnds) {
    Loopback s;
    s.connected();
    s.p->state = PROC_WAIT_CHILD;
    s.p->deferredOp = DEFERRED_CHILD;
    s.p->deferred.childStatus = CHILD_WAITING;
    // Both packets are set so that the null checks after the kill show they were dropped, not
    // merely absent.
    s.p->heldReply = dbp_returnPacket('A', 'S', 'B', 'Z', 0, 0, 0);
    s.p->request = makePacket('B', 'Z', {});
    KillProcess(s.p);
    // The record has to outlive the kill until its child is dealt with; the connection and the
    // packets go at once.
    ASSERT_TRUE(Loopback::inList(s.p));
    EXPECT_EQ(nullptr, s.p->stream);
    EXPECT_EQ(nullptr, s.p->heldReply);
    EXPECT_EQ(nullptr, s.p->request);
    // Once the child has been dealt with, the session can go for good.
    s.p->state = PROC_HALTED;
}

TEST(SessionLookups, ByConnectionIdAndShutdownRequests) {
    Loopback a, b, c;
    a.connected(10);
    b.connected(11);
    // Two sessions share id 11 on purpose. Lookup and shutdown both take the first in list order,
    // and the second stays as it was.
    c.connected(11);
    EXPECT_EQ(a.p, db_proc_from_procid(10));
    EXPECT_EQ(b.p, db_proc_from_procid(11));  // first in list order
    EXPECT_EQ(nullptr, db_proc_from_procid(12));

    // An unknown id is not an error, and it touches no session.
    EXPECT_EQ(nullptr, serv_shutdownProcess(12));
    EXPECT_EQ(PROC_WAIT_INPUT, a.p->state);
    EXPECT_EQ(nullptr, serv_shutdownProcess(11));
    EXPECT_EQ(PROC_HALTED, b.p->state);
    EXPECT_EQ(PROC_WAIT_INPUT, c.p->state);

    // A session waiting for its child is not halted by a shutdown. Its state stays, and
    // childStatus changes from CHILD_WAITING to CHILD_END_SESSION, so that the session ends when
    // the child does.
    a.p->state = PROC_WAIT_CHILD;
    a.p->deferredOp = DEFERRED_CHILD;
    a.p->deferred.childStatus = CHILD_WAITING;
    EXPECT_EQ(nullptr, serv_shutdownProcess(10));
    EXPECT_EQ(PROC_WAIT_CHILD, a.p->state);
    EXPECT_EQ(CHILD_END_SESSION, a.p->deferred.childStatus);
    a.p->state = PROC_HALTED;
}

TEST(SessionDescription, WithAndWithoutConnection) {
    Loopback s;
    s.connected(5);
    s.p->user = Str_Save_Ex(nullptr, "ann");
    std::string with = s.p->getLogDescription();
    // An unset host reads "void". The connection details in brackets and the idle time vary from
    // run to run, so only the fixed parts are searched for. exp:-1 stands for no deadline.
    EXPECT_EQ(0u, with.find("ann@void[")) << with;
    EXPECT_NE(std::string::npos, with.find(", connId:5, PROC_WAIT_INPUT, exp:-1, idle:")) << with;
    EXPECT_NE(std::string::npos, with.find(", bytesRx:0")) << with;

    s.p->setReconnectState("test");
    // Replaces the deadline the reconnect wait has set, so that the seconds left are known. With
    // the connection gone, the text has no variable part but those seconds and can be compared
    // whole.
    s.p->reconnectDeadline = clockNow() + 30;
    std::string without = s.p->getLogDescription();
    // A clock tick between the two lines may take one second off.
    EXPECT_TRUE(without == "ann@void, void, connId:5, PROC_WAIT_RECONNECT, exp:30, no stream info." ||
                without == "ann@void, void, connId:5, PROC_WAIT_RECONNECT, exp:29, no stream info.")
        << without;
    EXPECT_STREQ("PROC_HANDSHAKE", procStateName(PROC_HANDSHAKE));
    // A number without a state name gives "UNKNOWN" instead of null.
    EXPECT_STREQ("UNKNOWN", procStateName(10));
    EXPECT_STREQ("PROC_SHUTDOWN", procStateName(PROC_SHUTDOWN));
}

TEST(TemporaryDirectories, DeleteAndForget) {
    orvextest::TempDir dir;
    Loopback s;
    // Null is refused with a text, but a directory that does not exist counts as deleted.
    EXPECT_STREQ("No directory", s.p->deleteDirectory(nullptr));
    EXPECT_EQ(nullptr, s.p->deleteDirectory((dir / "absent").c_str()));

    std::string a = dir / "a", b = dir / "b";
    ASSERT_EQ(0, mkdir(a.c_str(), 0700));
    ASSERT_EQ(0, mkdir(b.c_str(), 0700));
    dir.write("a/f", "1");
    EXPECT_TRUE(s.p->addTmpDir(a.c_str()));
    // Adding the same path again returns false and makes no second entry, so the size of 1 further
    // down is right after one removal.
    EXPECT_FALSE(s.p->addTmpDir(a.c_str()));
    EXPECT_TRUE(s.p->addTmpDir(b.c_str()));
    // Deletes the directory with the file in it and forgets the path; b stays registered.
    EXPECT_EQ(nullptr, s.p->removeTmpDir(a.c_str()));
    EXPECT_EQ(1u, s.p->tmpDirs.size());
    struct stat st;
    EXPECT_NE(0, stat(a.c_str(), &st));
    // Deletes whatever is still registered and empties the list, so no path is left to be deleted
    // again when the session is killed.
    s.p->deleteTmpDirs();
    EXPECT_TRUE(s.p->tmpDirs.empty());
    EXPECT_NE(0, stat(b.c_str(), &st));
}
