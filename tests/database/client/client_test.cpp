// The client side of the protocol against a stand-in server on loopback:
// connect stages, the challenge answer, numbering, reply checks, reconnects
// that re-send or wait for a repeated reply, disconnect and the builders.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "database/client/client_requests.h"
#include "database/protocol/packet.h"
#include "database/protocol/protocol_version.h"
#include "fake_server.h"
#include "general/net/ipc.h"
#include "general/runtime/catalogue.h"
#include "general/runtime/globals.h"
#include "general/runtime/product_version.h"

using namespace OrvexdProtocol;

namespace {

typedef std::vector<std::string> Lines;

// The fake server records a packet as class and type, sequence number, acknowledged number,
// connection id, then the arguments. A first connect carries 0 0 0 because no session exists yet;
// "AE 2 2 100 a 1" is request 2, acknowledging 2, on connection 100.
const std::string connectLine = "Aa 0 0 0 tester clienthost 10 5";

// Shared by the whole process because the callback is a plain function with no context argument. A
// test that checks it must clear it before connecting, or texts from an earlier test would be
// counted.
std::vector<std::string> unableTexts;
void onUnable(const char* text) { unableTexts.push_back(text ? text : ""); }

// Holds a connection with short waits and at most three reconnect tries, so the failure tests
// finish quickly. Passing -1 as the session id asks for a new session; a real id would make the
// first packet a reconnect.
struct Client {
    ClientConnection c;
    Client() {
        c.timings.receiveTimeout = 5;
        c.timings.reconnectTries = 3;
        c.timings.reconnectPauseMs = 10;
    }
    const char* connect(uint16_t port, UnableToReconnectCB cb = nullptr) {
        return db_client_connect(c, port, "127.0.0.1", "tester", "clienthost", -1, cb);
    }
};

// Requests are counted after the connect packet: the challenge answer is 1, so a fault on 2 hits
// the first request a test makes itself.
FakeScript faultOn(int request, FakeScript::Fault fault) {
    FakeScript s;
    s.faultRequest = request;
    s.fault = fault;
    return s;
}

// Matches at the start of a line and respects case, so "Ar" (reconnect) and "AR" are counted
// apart. A line shorter than the prefix compares unequal.
size_t count(const Lines& lines, const std::string& prefix) {
    return (size_t)std::count_if(lines.begin(), lines.end(),
                                 [&](const std::string& l) { return l.compare(0, prefix.size(), prefix) == 0; });
}

std::string join(const Lines& lines) {
    std::string all;
    for (const std::string& l : lines) all += l + "\n";
    return all;
}

// Builds a write request with two arguments, the handle and the bytes. The bytes are copied into a
// dbp_newData buffer, so the packet does not point into the caller's literal, and length leaves
// out the terminating zero.
dbp_packet* fileWrite(int32_t handle, const char* bytes, int32_t length) {
    dbp_packet* p = dbp_returnPacket('F', 'W', '0', '0', 0, 0, 2);
    dbp_addIntegerArg(p, handle);
    char* data = dbp_newData(length);
    std::copy(bytes, bytes + length, data);
    dbp_addDataArg(p, length, data, 1);
    return p;
}

// Port 0 lets the system pick a free port. The number has to be read before the listener is
// deleted; after that nothing listens there and a connect is refused.
uint16_t unusedPort() {
    IPC* listener = nullptr;
    EXPECT_EQ(nullptr, ipcServerSocket(nullptr, 0, &listener, 1));
    uint16_t port = ipcLocalPort(listener);
    ipcDelete(listener);
    return port;
}

}  // namespace

// Follows one session from connect to disconnect and then compares the whole record. The exact
// comparison is what proves the silent steps: a packet from the second connect or the second
// disconnect would add a line.
TEST(ClientSide, ConnectsAnswersTheChallengeAndNumbersRequests) {
    FakeServer server;
    Client cl;
    ASSERT_EQ(nullptr, cl.connect(server.port()));
    EXPECT_TRUE(db_client_connected(cl.c));
    EXPECT_EQ(100, cl.c.client_connid);
    // The server's version lands in process-wide variables, not in the connection, so the values
    // seen here are those of the latest connect.
    EXPECT_EQ(10, serverproto_major);
    EXPECT_EQ(5, serverproto_minor);
    EXPECT_EQ("9.5.0.7", orvexdVersionID.getString());
    // A second connect on a healthy connection sends nothing.
    EXPECT_EQ(nullptr, cl.connect(server.port()));

    EXPECT_EQ(nullptr, db_setServerOption(cl.c, "urlPrefix", "http://x/"));
    char* value = nullptr;
    EXPECT_EQ(nullptr, db_getServerOption(cl.c, "urlPrefix", &value));
    EXPECT_STREQ("http://x/", value);
    EXPECT_STREQ("No such option", db_getServerOption(cl.c, "missing", &value));
    EXPECT_EQ(nullptr, dba_auth(cl.c, "secret"));
    EXPECT_STREQ("Authorisation failed", dba_auth(cl.c, "wrong"));
    EXPECT_EQ(0, db_client_disconnect(cl.c));
    EXPECT_EQ(0, db_client_disconnect(cl.c));  // nothing more is sent
    EXPECT_FALSE(db_client_connected(cl.c));
    // Disconnect clears the host and port but leaves the connection id readable.
    EXPECT_EQ(nullptr, cl.c.server_host);
    EXPECT_EQ(0, cl.c.server_portno);
    EXPECT_EQ(100, cl.c.client_connid);

    // Both numbers rise by one per answered request. The challenge answer takes 1, the five option
    // and password calls take 2 to 6, and the disconnect takes 7. Requests the server turns down,
    // such as the missing option, use up a number too.
    Lines expected = {connectLine,
                      "Ay 1 1 100",
                      "answer ok",
                      "AE 2 2 100 urlPrefix http://x/",
                      "AG 3 3 100 urlPrefix",
                      "AG 4 4 100 missing",
                      "MA 5 5 100 secret",
                      "MA 6 6 100 wrong",
                      "AD 7 7 100"};
    EXPECT_EQ(expected, server.stop());
}

// Runs the overloads that take no connection and work on the shared default one. The changed pause
// stays in that object after the test.
TEST(ClientSide, ProcessWideConnectionWorksTheSame) {
    FakeServer server;
    ClientConnection& c = db_client_default();
    c.timings.reconnectPauseMs = 10;
    ASSERT_EQ(nullptr, db_client_connect(server.port(), "127.0.0.1", "tester", "clienthost", -1, nullptr));
    EXPECT_TRUE(db_client_connected());
    EXPECT_EQ(nullptr, db_setServerOption("a", "1"));
    // The challenge answer used 1 and the option request 2, so the disconnect below must go out as
    // 3 3.
    EXPECT_EQ(2, db_client_sequence_number());
    EXPECT_EQ(2, db_server_sequence_number());
    // The leading :: selects the function in the global namespace, which takes no connection.
    EXPECT_EQ(0, ::db_client_disconnect());
    EXPECT_FALSE(db_client_connected());
    Lines lines = server.stop();
    EXPECT_EQ(1u, count(lines, "AD 3 3 100"));
}

// When the server does not know the challenge connect, the client tries again with "AA" and the
// same arguments. No challenge answer is sent, so the first request is number 1 here instead of 2.
TEST(ClientSide, OldServerIsReachedWithoutChallenge) {
    FakeScript script;
    script.handshakeKnown = false;
    FakeServer server(script);
    Client cl;
    ASSERT_EQ(nullptr, cl.connect(server.port()));
    EXPECT_EQ(nullptr, db_setServerOption(cl.c, "a", "1"));
    Lines expected = {connectLine, "AA 0 0 0 tester clienthost 10 5", "AE 1 1 100 a 1"};
    EXPECT_EQ(expected, server.stop());
}

// The refusal text decides what follows. The first two are final and leave one recorded packet;
// the connection limit leads to one more attempt, which leaves two. The caller gets the server's
// text either way.
TEST(ClientSide, ConnectRefusals) {
    struct Case {
        const char* text;
        bool secondStage;  // another attempt without the challenge follows
    } cases[] = {
        {"The database is configured to exclude connections from this client version.", false},
        {"Attempt to reconnect failed: Connection timed out.", false},
        {"Connection refused: Maximum number of connections reached.", true},
    };
    for (const Case& k : cases) {
        FakeScript script;
        script.refuseConnect = k.text;
        FakeServer server(script);
        Client cl;
        EXPECT_STREQ(k.text, cl.connect(server.port()));
        EXPECT_FALSE(db_client_connected(cl.c));
        EXPECT_EQ(nullptr, cl.c.client_IPC);
        EXPECT_EQ(k.secondStage ? 2u : 1u, server.stop().size()) << k.text;
    }
}

// A reply of the wrong shape must leave nothing half set up: the socket is gone and the connection
// id is still -1.
TEST(ClientSide, MisshapenConnectRepliesAreProtocolErrors) {
    for (int fault = 1; fault <= 3; ++fault) {
        FakeScript script;
        script.connectReplyFault = fault;
        FakeServer server(script);
        Client cl;
        EXPECT_STREQ(Error_Database_protocol_error, cl.connect(server.port())) << "fault " << fault;
        EXPECT_EQ(nullptr, cl.c.client_IPC);
        EXPECT_EQ(-1, cl.c.client_connid);
    }
}

TEST(ClientSide, NoServerMeansServerNotFound) {
    Client cl;
    EXPECT_STREQ("Server not found", cl.connect(unusedPort()));
    EXPECT_FALSE(db_client_connected(cl.c));
}

// The second request shows that the replies stay in step. Had the message been taken as the reply
// to the first, the read would have met the leftover reply instead of the value.
TEST(ClientSide, UnsolicitedMessageBeforeTheReplyIsDropped) {
    FakeServer server(faultOn(2, FakeScript::MessageFirst));
    Client cl;
    ASSERT_EQ(nullptr, cl.connect(server.port()));
    EXPECT_EQ(nullptr, db_setServerOption(cl.c, "a", "1"));
    char* value = nullptr;
    EXPECT_EQ(nullptr, db_getServerOption(cl.c, "a", &value));
    EXPECT_STREQ("1", value);
}

// A reply with a wrong number or id is an error of the protocol, not a lost line. The client
// closes the socket itself, server_disconnected stays 0, and no "Ar" may follow.
TEST(ClientSide, BadRepliesCloseTheConnectionWithoutReconnecting) {
    struct Case {
        FakeScript::Fault fault;
        const char* text;
    } cases[] = {{FakeScript::BadAck, "out-of-sequence packet received"},
                 {FakeScript::WrongConnId, "invalid connection id received"}};
    for (const Case& k : cases) {
        FakeServer server(faultOn(2, k.fault));
        Client cl;
        ASSERT_EQ(nullptr, cl.connect(server.port()));
        EXPECT_STREQ(k.text, db_setServerOption(cl.c, "a", "1"));
        EXPECT_EQ(nullptr, cl.c.client_IPC);
        EXPECT_EQ(0, cl.c.server_disconnected);
        EXPECT_EQ(0u, count(server.stop(), "Ar"));
    }
}

TEST(ClientSide, UnansweredRequestEndsTheWaitWithNotReady) {
    FakeServer server(faultOn(2, FakeScript::Ignore));
    Client cl;
    ASSERT_EQ(nullptr, cl.connect(server.port()));
    cl.c.timings.replyWaitRounds = 3;
    // Set only after the connect, which keeps its normal timeout. With 0 here, the three wait
    // rounds pass without a delay of several seconds.
    cl.c.client_IPC->setReceiveTimeout(0);
    EXPECT_STREQ(Error_Data_not_ready, db_setServerOption(cl.c, "a", "1"));
    EXPECT_NE(nullptr, cl.c.client_IPC);  // the connection is kept
    EXPECT_EQ(0u, count(server.stop(), "Ar"));
}

// The last three values of "Ar" are the session id, the next request number and the next reply
// number. Request 2 was sent and reply 1 was the last one read, which gives 100 3 2. The server
// then says where to resume: at 2 if it lost the request, so the answer is 2 and the repeat is 3;
// at 3 if it had handled it, so the answer is 3 and the next request is 4.
TEST(ClientSide, ReconnectAfterABrokenConnection) {
    struct Case {
        FakeScript::Fault fault;
        Lines afterTheBreak;
    } cases[] = {
        // The server never saw the request: it goes again, after the answer.
        {FakeScript::LoseRequest,
         {"lost", "Ar 0 0 0 tester clienthost 10 5 100 3 2", "Ay 2 2 100", "answer ok", "AE 3 3 100 a 1",
          "AG 4 4 100 a"}},
        // The server had it: its reply comes again and the request is not repeated.
        {FakeScript::LoseReply,
         {"lost reply", "Ar 0 0 0 tester clienthost 10 5 100 3 2", "Ay 3 3 100", "answer ok", "AG 4 4 100 a"}},
    };
    for (const Case& k : cases) {
        FakeServer server(faultOn(2, k.fault));
        Client cl;
        ASSERT_EQ(nullptr, cl.connect(server.port()));
        EXPECT_EQ(nullptr, db_setServerOption(cl.c, "a", "1"));
        char* value = nullptr;
        EXPECT_EQ(nullptr, db_getServerOption(cl.c, "a", &value));
        EXPECT_STREQ("1", value);
        EXPECT_EQ(100, cl.c.client_connid);
        Lines expected = {connectLine, "Ay 1 1 100", "answer ok", "AE 2 2 100 a 1"};
        expected.insert(expected.end(), k.afterTheBreak.begin(), k.afterTheBreak.end());
        EXPECT_EQ(expected, server.stop());
    }
}

// Three tries are allowed, but a server that no longer has the session ends them after one "Ar".
// The fallback "AR" is not tried, and the callback gets the same text as the caller, once.
TEST(ClientSide, ReconnectToAVanishedSessionStopsAtOnce) {
    FakeScript script = faultOn(2, FakeScript::LoseRequest);
    script.forgetSessionOnBreak = true;
    FakeServer server(script);
    Client cl;
    unableTexts.clear();
    ASSERT_EQ(nullptr, cl.connect(server.port(), onUnable));
    EXPECT_STREQ(Error_Reconnect_failed_timed_out, db_setServerOption(cl.c, "a", "1"));
    EXPECT_EQ(std::vector<std::string>{Error_Reconnect_failed_timed_out}, unableTexts);
    Lines lines = server.stop();
    EXPECT_EQ(1u, count(lines, "Ar")) << join(lines);
    EXPECT_EQ(0u, count(lines, "AR"));
}

// The last argument of db_client_sendPacket says whether a lost connection may be restored. With 0
// the send is refused and the packet stays usable, so the same packet can be sent again with 1.
TEST(ClientSide, ReconnectOnlyWhenAllowed) {
    FakeServer server(faultOn(2, FakeScript::LoseRequest));
    Client cl;
    ASSERT_EQ(nullptr, cl.connect(server.port()));
    EXPECT_NE(nullptr, dba_auth(cl.c, "secret"));  // reads one reply: the broken connection's error
    EXPECT_EQ(nullptr, cl.c.client_IPC);
    dbp_packet* p = dbp_returnPacket('A', 'E', '0', '0', 0, 0, 2);
    dbp_addStringArg(p, "a");
    dbp_addStringArg(p, "1");
    EXPECT_STREQ("not connected to database server", db_client_sendPacket(cl.c, p, 0));
    EXPECT_EQ(nullptr, db_client_sendPacket(cl.c, p, 1));
    dbp_packet* reply = nullptr;
    EXPECT_EQ(nullptr, db_client_receivePacket(cl.c, &reply));
    ASSERT_NE(nullptr, reply);
    EXPECT_EQ('E', reply->replyType);
    dbp_destroyPacket(reply);
    dbp_destroyPacket(p);
    Lines lines = server.stop();
    EXPECT_EQ(1u, count(lines, "Ar 0 0 0 tester clienthost 10 5 100 3 2")) << join(lines);
    // The lost password request had number 2. The server resumes there, the challenge answer takes
    // 2, and this request becomes 3.
    EXPECT_EQ(1u, count(lines, "AE 3 3 100 a 1")) << join(lines);
}

// The packet is checked before anything is sent, so a missing argument neither uses up a sequence
// number nor sets off a reconnect, although reconnecting is allowed.
TEST(ClientSide, MalformedRequestLeavesTheConnectionAlone) {
    FakeServer server;
    Client cl;
    ASSERT_EQ(nullptr, cl.connect(server.port()));
    dbp_packet* p = dbp_returnPacket('A', 'E', '0', '0', 0, 0, 2);
    dbp_addStringArg(p, "only one");
    EXPECT_STREQ(Error_Database_protocol_error, db_client_sendPacket(cl.c, p, 1));
    dbp_destroyPacket(p);
    EXPECT_NE(nullptr, cl.c.client_IPC);
    EXPECT_EQ(1, cl.c.client_sequenceNumber);
    EXPECT_EQ(nullptr, db_setServerOption(cl.c, "a", "1"));
    EXPECT_EQ(0u, count(server.stop(), "Ar"));
}

TEST(ClientSide, CachedWritesAreReadAgainFromTheFileAfterAReconnect) {
    FakeServer server(faultOn(3, FakeScript::LoseRequest));  // 1 is the answer, 2 and 3 the writes
    Client cl;
    ASSERT_EQ(nullptr, cl.connect(server.port()));
    FILE* file = tmpfile();
    ASSERT_NE(nullptr, file);
    fputs("0123456789", file);
    // Moves the bytes out of the stdio buffer, so the file itself holds them before a reconnect
    // reads them back.
    fflush(file);
    cl.c.streamedFile = file;

    dbp_packet* w1 = fileWrite(5, "01234", 5);
    ASSERT_EQ(nullptr, db_client_sendPacket(cl.c, w1, 1));
    // The last argument is the file position just past the packet's bytes: 5 after "01234", 10
    // after "56789". With the length of 5, a repeat of the second write reads positions 5 to 9
    // from streamedFile.
    ASSERT_TRUE(db_clientCachePacket(cl.c, w1, 5));
    dbp_packet* w2 = fileWrite(5, "56789", 5);
    ASSERT_EQ(nullptr, db_client_sendPacket(cl.c, w2, 1));
    ASSERT_TRUE(db_clientCachePacket(cl.c, w2, 10));
    EXPECT_EQ(nullptr, dbp_getArg(w2, 1)->data);  // only the position is kept

    dbp_packet* close = dbp_returnPacket('F', 'C', '0', '0', 0, 0, 2);
    dbp_addIntegerArg(close, 5);
    dbp_addDataArg(close, 0, nullptr, 0);
    // The call replaces the request pointer with the reply, so the one destroy below is for the
    // reply.
    EXPECT_EQ(nullptr, db_client_getResponse(cl.c, &close));
    ASSERT_NE(nullptr, close);
    EXPECT_EQ('C', close->replyType);
    dbp_destroyPacket(close);
    fclose(file);
    // The file is closed, so the connection must not keep a pointer to it.
    cl.c.streamedFile = nullptr;

    // Both writes acknowledge 2 because no reply is read between them. The close took number 4
    // before the break was noticed, hence "5 2" in the reconnect. The server resumes at 3, having
    // kept the first write, so only the second is repeated, as 4, and the close follows as 5.
    Lines expected = {connectLine,
                      "Ay 1 1 100",
                      "answer ok",
                      "FW 2 2 100 5 D:01234",
                      "FW 3 2 100 5 D:56789",
                      "lost",
                      "Ar 0 0 0 tester clienthost 10 5 100 5 2",
                      "Ay 3 2 100",
                      "answer ok",
                      "FW 4 3 100 5 D:56789",
                      "FC 5 3 100 5 D:"};
    EXPECT_EQ(expected, server.stop());
}

TEST(ClientSide, HoldSlotKeepsARepliesForALaterRead) {
    FakeServer server(faultOn(2, FakeScript::MessageFirst));
    Client cl;
    ASSERT_EQ(nullptr, cl.connect(server.port()));
    dbp_packet* p = dbp_returnPacket('A', 'E', '0', '0', 0, 0, 2);
    dbp_addStringArg(p, "a");
    dbp_addStringArg(p, "1");
    ASSERT_EQ(nullptr, db_client_sendPacket(cl.c, p, 1));
    dbp_destroyPacket(p);
    dbp_packet* got = nullptr;
    ASSERT_EQ(nullptr, dbp_receivePacket(cl.c, &got, true));
    ASSERT_NE(nullptr, got);
    EXPECT_TRUE(isAdminMessagePacket(got));
    dbp_destroyPacket(got);
    // With true as the last argument, this call hands out messages only. A reply that arrives goes
    // into heldPacket, and the caller sees no error and a null packet.
    ASSERT_EQ(nullptr, dbp_receivePacket(cl.c, &got, true));
    EXPECT_EQ(nullptr, got);  // the reply is held
    EXPECT_NE(nullptr, cl.c.heldPacket);
    uint32_t timeout = cl.c.client_IPC->getReceiveTimeout();
    EXPECT_EQ(nullptr, db_client_receivePacket(cl.c, &got, 7));  // the held reply, checked
    ASSERT_NE(nullptr, got);
    EXPECT_EQ('E', got->replyType);
    // The wait of 7 applies to that one call; the connection's own timeout must be unchanged
    // afterwards.
    EXPECT_EQ(timeout, cl.c.client_IPC->getReceiveTimeout());
    dbp_destroyPacket(got);
}

TEST(ClientSide, RequestBuilders) {
    FakeScript script;
    script.password = nullptr;  // a server without an administrator password
    FakeServer server(script);
    Client cl;
    ASSERT_EQ(nullptr, cl.connect(server.port()));
    bool ern = false, dcn = false, active = false;
    char* uri = nullptr;
    char* channel = nullptr;
    EXPECT_EQ(nullptr, db_getNotificationSettings(cl.c, &ern, &dcn, &active, &uri, &channel));
    EXPECT_TRUE(ern);
    EXPECT_TRUE(dcn);
    EXPECT_FALSE(active);  // state 2: enabled but not sending
    EXPECT_STREQ("tcp://broker:61616", uri);
    EXPECT_STREQ("changes", channel);
    EXPECT_EQ(nullptr, db_serverLogin(cl.c, "alice", "pass word"));
    EXPECT_EQ(nullptr, db_serverLogin(cl.c, "bob", nullptr));
    // With no administrator password on the server, an empty one is accepted and any other text is
    // refused.
    EXPECT_STREQ("Incorrect password", dba_fullauth(cl.c, "anything"));
    EXPECT_EQ(nullptr, dba_fullauth(cl.c, ""));
    EXPECT_EQ(nullptr, db_sendBroadcastMsg(cl.c, "hello"));
    EXPECT_EQ(nullptr, db_setClientOption(cl.c, "flag", true));
    EXPECT_EQ(nullptr, db_signNrdUsers(cl.c));
    EXPECT_EQ(nullptr, db_saveNrdUser(cl.c, "u", "id", "attrs"));
    EXPECT_EQ(nullptr, db_send_lock_request(cl.c, "a", "b", "c", 1, 2, "f", 3));
    Lines lines = server.stop();
    std::string all = join(lines);
    EXPECT_EQ(1u, count(lines, "login alice pass word")) << all;
    EXPECT_EQ(1u, count(lines, "login bob ")) << all;
    // The server records a line break as a backslash and an n, which keeps each packet on one
    // line. From this request on, each call takes one number: 10 for the option, 11 and 12 for the
    // two user calls, 13 for the lock.
    EXPECT_EQ(1u, count(lines, "AB 9 9 100 Broadcast Message from tester@clienthost:\\n hello")) << all;
    EXPECT_EQ(1u, count(lines, "AY 10 10 100 flag True")) << all;
    // The client puts its own user name in third place; the caller passes only the other values.
    EXPECT_EQ(1u, count(lines, "DR 13 13 100 a b tester c 1 2 f 3")) << all;
}

// The challenge is answered from 10.3 on. 11.0 shows that the major number is compared first,
// since its minor 0 is below 3. Calls a server is too old for fail in the client, before a packet
// is sent.
TEST(ClientSide, OlderServersAreSpared) {
    struct Case {
        int32_t major, minor;
        bool answered;  // the challenge answer is sent
    } cases[] = {{10, 2, false}, {10, 3, true}, {11, 0, true}, {9, 1, false}};
    for (const Case& k : cases) {
        FakeScript script;
        script.major = k.major;
        script.minor = k.minor;
        FakeServer server(script);
        Client cl;
        ASSERT_EQ(nullptr, cl.connect(server.port()));
        if (k.major == 9) {
            EXPECT_STREQ("request is not supported by this database server", db_sendBroadcastMsg(cl.c, "x"));
            EXPECT_STREQ("request is not supported by this database server",
                         db_send_lock_request(cl.c, "a", "b", "c", 1, 2, "f", 3));
            EXPECT_STREQ("request is not supported by this database server", db_setClientOption(cl.c, "f", false));
        }
        Lines lines = server.stop();
        EXPECT_EQ(k.answered ? 1u : 0u, count(lines, "Ay")) << k.major << "." << k.minor;
        EXPECT_EQ(0u, count(lines, "AB"));
    }
    FakeScript script;
    script.major = 4;
    script.minor = 2;
    FakeServer server(script);
    Client cl;
    ASSERT_EQ(nullptr, cl.connect(server.port()));
    char* value = nullptr;
    EXPECT_STREQ("request is not supported by this database server", db_getServerOption(cl.c, "x", &value));
    EXPECT_EQ(0u, count(server.stop(), "AG"));
}

// The path is a process-wide setting, so it is put back before the last check. The checks up to
// there do not end the test on failure, so the setting cannot leak into later tests.
TEST(ClientSide, KeyDatabaseSettingAllowsOnlyTls) {
    FakeServer server;
    Client cl;
    const char* saved = secureModeFilePath;
    secureModeFilePath = "client.p12";
    EXPECT_STREQ("secure connection is not available in this program", cl.connect(server.port()));
    secureModeFilePath = saved;
    EXPECT_TRUE(server.stop().empty());  // the plain stages never ran
}

TEST(ClientSide, ServerGoneForGoodEndsAfterTheTries) {
    // Held by pointer so that the server can be ended in the middle of the test while the client
    // still believes it is connected.
    auto server = std::make_unique<FakeServer>();
    Client cl;
    unableTexts.clear();
    ASSERT_EQ(nullptr, cl.connect(server->port(), onUnable));
    server.reset();  // the process ends and its port closes
    EXPECT_STREQ("Server not found", db_setServerOption(cl.c, "a", "1"));
    // The callback runs once, after the last try has failed, not once per try.
    EXPECT_EQ(std::vector<std::string>{"Server not found"}, unableTexts);
    EXPECT_FALSE(db_client_connected(cl.c));
    EXPECT_EQ("tester", std::string(cl.c.server_username));  // kept for a later reconnect
}
