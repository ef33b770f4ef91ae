// Connection end points on real loopback TCP and local sockets.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "general/net/ipc.h"
#include "general/runtime/buf.h"
#include "general/runtime/catalogue.h"
#include "general/runtime/exception.h"
#include "general/runtime/str.h"

namespace {

// Lets unique_ptr release an end point through ipcDelete, so a test that stops early at an ASSERT
// still gives its end points back.
struct IpcDeleter {
    void operator()(IPC* ipc) const { ipcDelete(ipc); }
};
using Ipc = std::unique_ptr<IPC, IpcDeleter>;

// Error texts are nullptr on success, so the null check has to come before the std::string is
// built. A text shorter than the prefix simply compares unequal.
bool startsWith(const char* text, const std::string& prefix) {
    return text && std::string(text).compare(0, prefix.size(), prefix) == 0;
}

// A listener on a free loopback port, a client connected to it and the
// session taken from the listener.
struct Connection {
    // Members are destroyed in reverse order: session, client, then listener. Tests reset client
    // or session early to play a peer that has gone away.
    Ipc listener, client, session;
    uint16_t port = 0;

    // Port 0 lets the system pick a free port, which ipcLocalPort then reads back for the client.
    // The connect completes in the listen queue before anyone accepts, so one thread can do all
    // the steps. ipcAccept leaves the new connection in the listener and ipcGetServerClient moves
    // it out. The checks are EXPECT because gtest's fatal ASSERT macros cannot be used in a
    // constructor.
    Connection() {
        IPC* l = nullptr;
        EXPECT_EQ(nullptr, ipcServerSocket(nullptr, 0, &l, 1));
        listener.reset(l);
        port = ipcLocalPort(l);
        IPC* c = nullptr;
        EXPECT_EQ(nullptr, ipcClientSocket(nullptr, port, "127.0.0.1", &c));
        client.reset(c);
        EXPECT_EQ(nullptr, ipcAccept(l));
        session.reset(ipcGetServerClient(l));
    }
};

// Gathers input until at least want bytes are there. The first error ends the loop and is not
// reported, so a short result is the caller's only sign of failure. A single receive may take up
// to 65536 bytes, so the result can also be longer than want.
std::string receiveAll(IPC* ipc, size_t want) {
    std::string got;
    char buffer[65536];
    while (got.size() < want) {
        int count = 0;
        const char* error = ipc->receiveData(static_cast<int>(sizeof buffer), buffer, &count, 30);
        if (error) break;
        got.append(buffer, static_cast<size_t>(count));
    }
    return got;
}

// The process id keeps test processes that run at the same time from sharing a path.
std::string tempPath(const char* stem) {
    const char* dir = getenv("TMPDIR");
    return std::string(dir ? dir : "/tmp") + "/" + stem + std::to_string(getpid());
}

TEST(Ipc, ListenConnectAcceptAndExchange) {
    Connection c;
    ASSERT_NE(0, c.port);
    ASSERT_TRUE(c.client && c.session);
    EXPECT_STREQ("127.0.0.1", c.listener->name);
    EXPECT_STREQ("127.0.0.1", c.session->name);
    EXPECT_STREQ("127.0.0.1", c.client->name);
    EXPECT_TRUE(c.session->isServer() && c.session->isSocket() && c.session->isAccepted());
    EXPECT_TRUE(c.client->isClient() && !c.client->isPipe());
    // A session holds its connection in sd_client() and has no sd() of its own. The listener is
    // the other way round once its accepted peer has been taken from it.
    EXPECT_EQ(-1, c.session->sd());
    EXPECT_EQ(-1, c.listener->sd_client());
    EXPECT_NE(nullptr, c.session->bufferStart);
    EXPECT_EQ(IPC_READ_BUFFER_SIZE, static_cast<size_t>(c.session->bufferEnd - c.session->bufferStart));
    EXPECT_GT(c.session->lastActivity, 0);
    EXPECT_EQ("FD: " + std::to_string(c.client->sd()), c.client->getTextualDescription());
    // The accepted connection can be taken once; the fixture already has it, so a second request
    // gets null.
    EXPECT_EQ(nullptr, ipcGetServerClient(c.listener.get()));

    ASSERT_EQ(nullptr, ipcSendString(c.client.get(), "hello"));
    EXPECT_EQ("hello", receiveAll(c.session.get(), 5));
    EXPECT_EQ(5u, c.session->bytesReceived);
    ASSERT_EQ(nullptr, ipcSendData(c.session.get(), 3, "abc"));
    EXPECT_EQ("abc", receiveAll(c.client.get(), 3));
    EXPECT_TRUE(c.session->descriptorsValid());
    EXPECT_TRUE(c.client->descriptorsValid());
    EXPECT_TRUE(c.listener->descriptorsValid());
}

TEST(Ipc, LargeSendArrivesWholeAndInOrder) {
    Connection c;
    std::string data(4 << 20, '\0');
    // The pattern shifts by one every 4096 bytes, so lost or swapped blocks show. Byte 0 is 0, and
    // byte 4096 is 1, because 4096 * 31 is a multiple of 256. The whole repeats only after 1 MiB.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + i / 4096);
    std::string got;
    // The reader must run beside the send: this send waits for room, and with nobody reading it
    // could block once the socket buffers are full.
    std::thread reader([&] { got = receiveAll(c.session.get(), data.size()); });
    EXPECT_EQ(nullptr, ipcSendData(c.client.get(), static_cast<int>(data.size()), data.data()));
    reader.join();
    // A plain comparison inside EXPECT_TRUE keeps a failure from printing megabytes of data.
    EXPECT_TRUE(got == data);
}

// Different seeds give different byte runs, so data from one send cannot pass for that of another.
// With seed 31 byte 1 is 31 and byte 4097 is 32, which also tells the 4096-byte blocks of one send
// apart.
std::string pattern(size_t size, unsigned seed) {
    std::string data(size, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * seed + i / 4096);
    return data;
}

// More than loopback socket buffers hold, so a send that never waits must keep some.
constexpr size_t MoreThanTheSocketsHold = size_t(32) << 20;

// A session end point that never waits in a send: what the socket does not
// take is kept, later sends go behind it, and flushing hands it on in order.
TEST(Ipc, SendsWithoutWaitingKeepTheRestAndSendItInOrder) {
    Connection c;
    IPC* session = c.session.get();
    // Has to be set before the first send. Nothing reads on the other side yet, so a waiting send
    // would block this thread for good.
    session->setSendsWithoutWaiting(true);
    const std::string big = pattern(MoreThanTheSocketsHold, 31);
    const std::string small = "behind the big one";
    const std::string last = pattern(1 << 20, 7);
    // Each returns at once: nothing reads yet.
    ASSERT_EQ(nullptr, ipcSendData(session, static_cast<int>(big.size()), big.data()));
    // The socket takes a part of the big block and the end point keeps the rest, so the amount
    // lies strictly between nothing and all of it.
    const size_t kept = session->pendingOutputBytes();
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, big.size());
    ASSERT_EQ(nullptr, ipcSendString(session, small.c_str()));
    ASSERT_EQ(nullptr, ipcSendData(session, static_cast<int>(last.size()), last.data()));
    // Each later send also hands on what the socket has room for by then.
    EXPECT_GT(session->pendingOutputBytes(), last.size());
    // The upper bound is what was kept before plus both later sends. It is not an equality because
    // the socket may have taken more of the kept bytes in between.
    EXPECT_LE(session->pendingOutputBytes(), kept + small.size() + last.size());

    const std::string want = big + small + last;
    std::string got;
    char buffer[65536];
    // One thread plays both sides: each receive frees room in the socket, and the flush of the
    // next round fills it again. The flush comes first so that kept bytes are moving before the
    // receive waits for them.
    while (got.size() < want.size()) {
        ASSERT_EQ(nullptr, session->flushOutput());
        int count = 0;
        // Something is always on its way here, so this does not wait long.
        ASSERT_EQ(nullptr, c.client->receiveData(static_cast<int>(sizeof buffer), buffer, &count, 30));
        got.append(buffer, static_cast<size_t>(count));
    }
    EXPECT_FALSE(session->hasPendingOutput());
    EXPECT_TRUE(got == want);
    EXPECT_EQ(nullptr, session->flushOutput());
    // With nothing kept a send goes straight out again.
    ASSERT_EQ(nullptr, ipcSendString(session, "x"));
    EXPECT_FALSE(session->hasPendingOutput());
    EXPECT_STREQ(nullptr, ipcReceiveTimeout(c.client.get(), 30, buffer, 1));
    EXPECT_EQ('x', buffer[0]);
    // Keeping output is not an error, so the reset flag is still clear after the whole exchange.
    EXPECT_EQ(0u, session->resetFlag);
}

// Kept output to a peer that has gone: the flush answers the send error and
// sets the reset flag as a send does; nothing stays kept. A disconnect drops
// kept output too.
TEST(Ipc, KeptOutputGoesWithTheConnection) {
    const std::string big = pattern(MoreThanTheSocketsHold, 13);
    {
        Connection c;
        c.session->setSendsWithoutWaiting(true);
        ASSERT_EQ(nullptr, ipcSendData(c.session.get(), static_cast<int>(big.size()), big.data()));
        ASSERT_TRUE(c.session->hasPendingOutput());
        c.client.reset();
        const char* error = nullptr;
        // The first flushes may still succeed, because the system needs a moment to report that
        // the peer is gone. The bound of 1000 turns a missing error into a failed test instead of
        // an endless loop.
        for (int i = 0; i < 1000 && !error; ++i) error = c.session->flushOutput();
        ASSERT_NE(nullptr, error);
        // Which of the two errors arrives depends on timing: ECONNRESET when the reset itself is
        // reported, EPIPE when the send comes after it.
        EXPECT_TRUE(strcmp(error, strerror(EPIPE)) == 0 || strcmp(error, strerror(ECONNRESET)) == 0) << error;
        EXPECT_EQ(1u, c.session->resetFlag);
        EXPECT_FALSE(c.session->hasPendingOutput());
    }
    {
        Connection c;
        c.session->setSendsWithoutWaiting(true);
        ASSERT_EQ(nullptr, ipcSendData(c.session.get(), static_cast<int>(big.size()), big.data()));
        ASSERT_TRUE(c.session->hasPendingOutput());
        ipcDisconnect(c.session.get());
        EXPECT_FALSE(c.session->hasPendingOutput());
        // After a disconnect nothing is kept, so the flush has no work and succeeds, while a new
        // send is told that there is no connection.
        EXPECT_EQ(nullptr, c.session->flushOutput());
        EXPECT_STREQ(Error_IPC_not_connected, ipcSendData(c.session.get(), 1, "x"));
    }
}

// Refusing takes a waiting peer off the listener and closes it; with none
// waiting it answers false at once instead of waiting in accept.
TEST(Ipc, RefusingAWaitingConnection) {
    Connection c;
    // The fixture's own connection has already been accepted, so no peer waits here. A client end
    // point and null also answer false.
    EXPECT_FALSE(ipcRefuseConnection(c.listener.get()));
    EXPECT_FALSE(ipcRefuseConnection(c.client.get()));
    EXPECT_FALSE(ipcRefuseConnection(nullptr));
    IPC* second = nullptr;
    // The connect succeeds although nobody has accepted, since the system completes it in the
    // listen queue. That makes this the waiting peer which the next refusal takes off.
    ASSERT_EQ(nullptr, ipcClientSocket(nullptr, c.port, "127.0.0.1", &second));
    Ipc refused(second);
    EXPECT_TRUE(ipcRefuseConnection(c.listener.get()));
    char buffer[4];
    // The refused client learns of it only when it receives; the closed connection is reported as
    // ECONNRESET.
    EXPECT_STREQ(strerror(ECONNRESET), ipcReceiveTimeout(refused.get(), 30, buffer, 4));
    EXPECT_FALSE(ipcRefuseConnection(c.listener.get()));
    EXPECT_EQ(0, c.listener->acceptError);
}

TEST(Ipc, NothingWaitingIsNotReadyOrTimedOut) {
    Connection c;
    char buffer[10];
    // Starts at -1 so that the 0 checked below must have been written by the receive.
    int count = -1;
    EXPECT_STREQ(Error_Data_not_ready, ipcReceiveData(c.session.get(), 10, buffer, &count));
    EXPECT_EQ(0, count);
    EXPECT_FALSE(ipcPollReady(c.session.get()));
    // The same silence has two names: a receive without a time-out answers at once that data is
    // not ready, one with a time-out reports that it timed out.
    EXPECT_STREQ(Error_IPC_timed_out, ipcReceiveTimeout(c.session.get(), 1, buffer, 10));
    ipcSendString(c.client.get(), "x");
    EXPECT_TRUE(ipcPollReady(c.session.get()));
    EXPECT_EQ(0u, c.session->resetFlag);
}

TEST(Ipc, ReceiveWithATimeOutTakesWhatWaitsAndWhatArrivesInTime) {
    Connection c;
    char buffer[10];
    int count = 0;
    ipcSendString(c.client.get(), "ab");
    // A time-out does not mean waiting for a full buffer: the two waiting bytes are handed over
    // although ten were asked for.
    ASSERT_EQ(nullptr, c.session->receiveData(10, buffer, &count, 30));
    EXPECT_EQ("ab", std::string(buffer, static_cast<size_t>(count)));
    // Sends 50 ms later, so that the next receive normally starts with nothing there and has to
    // wait.
    std::thread late([&] {
        usleep(50000);
        ipcSendString(c.client.get(), "cde");
    });
    ASSERT_EQ(nullptr, c.session->receiveData(10, buffer, &count, 30));
    late.join();
    EXPECT_EQ("cde", std::string(buffer, static_cast<size_t>(count)));
    // The counter runs over the whole session: 2 bytes from the first receive and 3 from the
    // second.
    EXPECT_EQ(5u, c.session->bytesReceived);
}

// The observer is a plain function that is given only the end point, so what it saw is kept in
// globals. Tests have to reset drops before counting.
IPC* droppedFrom = nullptr;
int drops = 0;
void noteDrop(IPC* ipc) {
    droppedFrom = ipc;
    ++drops;
}

TEST(Ipc, LosingTheActiveSocketIsReportedOnce) {
    Connection c;
    drops = 0;
    ipcSetDisconnectObserver(noteDrop);
    c.client.reset();
    char buffer[10];
    EXPECT_STREQ(strerror(ECONNRESET), ipcReceiveData(c.session.get(), 10, buffer, nullptr));
    EXPECT_EQ(1, drops);
    EXPECT_EQ(c.session.get(), droppedFrom);
    // The receive error above has already dropped the socket and called the observer, so an
    // explicit disconnect afterwards must not count again.
    ipcDisconnect(c.session.get());
    EXPECT_EQ(1, drops);

    Connection other;
    // error_rate is a global that makes the send fail without a real network fault. It goes back
    // to 0 right after the send, so that nothing else in the process is hit.
    error_rate = 1000;
    EXPECT_STREQ(Error_IPC_injected_socket_error, ipcSendData(other.client.get(), 1, "x"));
    error_rate = 0;
    EXPECT_EQ(2, drops);
    EXPECT_EQ(other.client.get(), droppedFrom);
    // Once the observer is removed, dropping the live session no longer counts. It also keeps
    // later tests from calling noteDrop.
    ipcSetDisconnectObserver(nullptr);
    ipcDisconnect(other.session.get());
    EXPECT_EQ(2, drops);
}

TEST(Ipc, PeerCloseSetsTheResetFlagAndDisconnects) {
    Connection c;
    c.client.reset();
    char buffer[10];
    // The peer's orderly close is reported as ECONNRESET too, so callers have one error for a peer
    // that has gone.
    EXPECT_STREQ(strerror(ECONNRESET), ipcReceiveData(c.session.get(), 10, buffer, nullptr));
    EXPECT_EQ(1u, c.session->resetFlag);
    EXPECT_FALSE(c.session->isAccepted());
    EXPECT_EQ("void", c.session->getTextualDescription());
    // The first error has already disconnected the end point. Later calls therefore report a
    // missing connection, not the reset again.
    EXPECT_STREQ(Error_IPC_not_connected, ipcReceiveData(c.session.get(), 10, buffer, nullptr));
    EXPECT_STREQ(Error_IPC_not_connected, ipcSendData(c.session.get(), 1, "x"));
    EXPECT_EQ(-1, ipcGetSocket(c.session.get()));
}

TEST(Ipc, SendingToAGonePeerSetsTheResetFlag) {
    Connection c;
    c.session.reset();
    const char* error = nullptr;
    std::string chunk(65536, 'x');
    // The first chunks can still be taken by the local socket buffer before the peer's reset comes
    // back, so the error may need several sends. At most 100 chunks of 65536 bytes are tried.
    for (int i = 0; i < 100 && !error; ++i)
        error = ipcSendData(c.client.get(), static_cast<int>(chunk.size()), chunk.data());
    ASSERT_NE(nullptr, error);
    EXPECT_TRUE(strcmp(error, strerror(EPIPE)) == 0 || strcmp(error, strerror(ECONNRESET)) == 0) << error;
    EXPECT_EQ(1u, c.client->resetFlag);
}

TEST(Ipc, SendArgumentsThatCarryNothing) {
    Connection c;
    IPC* client = c.client.get();
    EXPECT_STREQ(Error_No_data_to_send, ipcSendDataEvenIfEmpty(nullptr, 1, "x"));
    EXPECT_STREQ(Error_No_data_to_send, ipcSendDataEvenIfEmpty(client, 1, nullptr));
    // A length of 0 with a non-null pointer is accepted by this variant alone; ipcSendData refuses
    // the same length below.
    EXPECT_EQ(nullptr, ipcSendDataEvenIfEmpty(client, 0, ""));
    EXPECT_STREQ(Error_No_data_to_send, ipcSendData(client, 0, "x"));
    EXPECT_STREQ(Error_No_data_to_send, ipcSendString(client, -1, "x"));
    EXPECT_STREQ(Error_No_data_to_send, ipcSendString(client, static_cast<const char*>(nullptr)));
    // Text made up only of white space counts as nothing to send.
    EXPECT_STREQ(Error_No_data_to_send, ipcSendString(client, " \t\r\n"));
    EXPECT_STREQ(Error_Data_not_ready, ipcReceiveData(c.session.get(), 1, nullptr, nullptr));
}

// Null is a valid argument throughout: receives answer that there is no connection, the poll
// answers false, accept and taking a session give nullptr, and disconnecting or deleting does
// nothing.
TEST(Ipc, ReceiveWrappersOnANullEndPoint) {
    char buffer[4];
    char* text = nullptr;
    std::string s;
    EXPECT_STREQ(Error_IPC_not_connected, ipcReceiveData(nullptr, 4, buffer, nullptr));
    EXPECT_STREQ(Error_IPC_not_connected, ipcReceiveString(nullptr, &text));
    EXPECT_STREQ(Error_IPC_not_connected, ipcReceiveTimeout(nullptr, &text, 1));
    EXPECT_STREQ(Error_IPC_not_connected, ipcReceiveFixedLengthString(nullptr, buffer, 3, 1, nullptr));
    EXPECT_STREQ(Error_IPC_not_connected, ipcReceiveFixedLenBuffer(nullptr, s, 3, nullptr));
    EXPECT_FALSE(ipcPollReady(nullptr));
    EXPECT_EQ(nullptr, ipcAccept(nullptr));
    EXPECT_EQ(nullptr, ipcGetServerClient(nullptr));
    ipcDisconnect(nullptr);
    ipcDelete(nullptr);
    IPC* none = nullptr;
    ipcDeleteAndNull(&none);
}

TEST(Ipc, FixedLengthReceivesGatherSeveralSends) {
    Connection c;
    std::thread sender([&] {
        ipcSendString(c.client.get(), "abc");
        // The pause splits the seven bytes into two arrivals, so the receive has to go on after
        // the first three.
        usleep(20000);
        ipcSendData(c.client.get(), 4, "d\0ef");
    });
    char buffer[8];
    int count = 0;
    EXPECT_EQ(nullptr, ipcReceiveFixedLengthString(c.session.get(), buffer, 7, 5, &count));
    sender.join();
    EXPECT_EQ(7, count);
    // Eight bytes are compared for seven received: the last is the terminator written behind the
    // data, which is why the buffer has one byte to spare. memcmp is needed because the data
    // itself contains a zero.
    EXPECT_EQ(0, memcmp(buffer, "abcd\0ef\0", 8));

    ipcSendData(c.client.get(), 5, "gh\0ij");
    std::string text;
    // The next receive has no time-out parameter, so the limit is set on the end point beforehand.
    c.session->setReceiveTimeout(5);
    EXPECT_EQ(nullptr, ipcReceiveFixedLenBuffer(c.session.get(), text, 5, &count));
    // The string ends at the zero inside the data, while the count still reports all five bytes as
    // received.
    EXPECT_EQ("gh", text);
    EXPECT_EQ(5, count);
}

TEST(Ipc, TextAndBufferReceives) {
    Connection c;
    ipcSendString(c.client.get(), "one");
    char* text = nullptr;
    EXPECT_EQ(nullptr, ipcReceiveTimeout(c.session.get(), &text, 5));
    EXPECT_STREQ("one", text);
    // The received text belongs to the caller, who has to release it.
    Str_Delete_Ex(nullptr, text);

    ipcSendString(c.client.get(), "two three");
    // A buffer made for 5 takes 4 bytes a time, and each receive replaces the old content. Of the
    // nine bytes sent, "two " comes first, then "thre", and the last "e" is left unread.
    BUF* buffer = MkBuf(5);
    BufCat(buffer, "old");
    EXPECT_EQ(nullptr, ipcReceiveBufferTimeout(c.session.get(), buffer, 5));
    EXPECT_STREQ("two ", buffer->getContent());
    EXPECT_EQ(nullptr, ipcReceiveBufferTimeout(c.session.get(), buffer, 5));
    EXPECT_STREQ("thre", buffer->getContent());
    BufDelete(buffer);
}

TEST(Ipc, ListeningOnAPortInUseFails) {
    IPC* first = nullptr;
    ASSERT_EQ(nullptr, ipcServerSocket(nullptr, 0, &first, 0));
    Ipc keep(first);
    // A non-null start value, never dereferenced, proves that a failed call clears the output
    // pointer.
    IPC* second = reinterpret_cast<IPC*>(1);
    const char* error = ipcServerSocket(nullptr, ipcLocalPort(first), &second, 0);
    EXPECT_EQ(nullptr, second);
    EXPECT_STREQ((std::string("bind() failed; ") + strerror(EADDRINUSE)).c_str(), error);
}

TEST(Ipc, ConnectFailures) {
    IPC* out = reinterpret_cast<IPC*>(1);
    // The .invalid domain is reserved and never resolves, so the failure does not depend on the
    // network.
    const char* error = ipcClientSocket(nullptr, 1, "no-such-host.invalid", &out);
    EXPECT_EQ(nullptr, out);
    EXPECT_TRUE(startsWith(error, "connect() failed")) << error;

    // A closed port of this machine refuses.
    IPC* probe = nullptr;
    // Opening and closing a listener yields a port number that was free a moment ago, so nothing
    // should be listening there.
    ASSERT_EQ(nullptr, ipcServerSocket(nullptr, 0, &probe, 0));
    uint16_t port = ipcLocalPort(probe);
    ipcDelete(probe);
    error = ipcClientSocketNative(nullptr, port, "127.0.0.1", &out);
    EXPECT_STREQ((std::string("connect() failed; ") + strerror(ECONNREFUSED)).c_str(), error);
    EXPECT_EQ(nullptr, out);
}

TEST(Ipc, AcceptMisuse) {
    Connection c;
    EXPECT_STREQ("IPC is not a client", ipcAccept(c.client.get()));
    ipcSendString(c.client.get(), "x");
    IPC* second = nullptr;
    ASSERT_EQ(nullptr, ipcClientSocket(nullptr, c.port, "127.0.0.1", &second));
    Ipc keep(second);
    EXPECT_EQ(nullptr, ipcAccept(c.listener.get()));
    // A listener holds one accepted peer at a time. The next accept is refused until
    // ipcGetServerClient has taken that peer away.
    EXPECT_STREQ("IPC already accepted", ipcAccept(c.listener.get()));
    Ipc taken(ipcGetServerClient(c.listener.get()));
    ASSERT_TRUE(taken);
    // A session has no listener to accept from.
    taken->disconnect();
    char buffer[1];
    EXPECT_STREQ(Error_IPC_not_connected, ipcReceiveData(taken.get(), 1, buffer, nullptr));
}

TEST(Ipc, DescriptorsThatAreNoLongerSocketsAreFound) {
    Connection c;
    int devNull = open("/dev/null", O_RDONLY);
    ASSERT_NE(-1, devNull);
    // dup2 closes the socket and puts /dev/null under the same number. The descriptors stay open
    // but are no longer sockets, so a check for open descriptors alone would not notice.
    ASSERT_NE(-1, dup2(devNull, c.session->sd_client()));
    ASSERT_NE(-1, dup2(devNull, c.client->sd()));
    close(devNull);
    EXPECT_FALSE(c.session->descriptorsValid());
    EXPECT_FALSE(c.client->descriptorsValid());
    EXPECT_TRUE(c.listener->descriptorsValid());
}

TEST(Ipc, ShutdownOfTheSendingSide) {
    Connection c;
    EXPECT_TRUE(c.session->shutdownSocket(SHUT_WR));
    char buffer[4];
    EXPECT_STREQ(strerror(ECONNRESET), ipcReceiveTimeout(c.client.get(), 5, buffer, 4));
    EXPECT_EQ(1u, c.client->resetFlag);
    // Reporting the reset has already disconnected the client, so there is no socket left to shut
    // down.
    EXPECT_FALSE(c.client->shutdownSocket(SHUT_WR));
}

TEST(Ipc, LocalSockets) {
    std::string path = tempPath("orvex_ipc_");
    // bind fails on a path that already exists, so a file left by an earlier process with the same
    // id is removed first.
    unlink(path.c_str());
    IPC* server = nullptr;
    ASSERT_EQ(nullptr, ipcServer(path.c_str(), &server));
    Ipc keepServer(server);
    EXPECT_TRUE(server->isPipe() && server->isServer());
    EXPECT_STREQ(path.c_str(), server->name);
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0777u, st.st_mode & 0777u);

    IPC* client = nullptr;
    ASSERT_EQ(nullptr, ipcClient(path.c_str(), &client));
    Ipc keepClient(client);
    EXPECT_EQ(nullptr, client->name);
    // True although the server has sent nothing, so on a local client this answer does not mean
    // that data is waiting.
    EXPECT_TRUE(ipcPollReady(client));
    ASSERT_EQ(nullptr, ipcSendString(client, "over a pipe"));
    // The first receive accepts the peer.
    EXPECT_EQ("over a pipe", receiveAll(server, 11));
    EXPECT_TRUE(server->isAccepted());
    EXPECT_STREQ(path.c_str(), server->name);
    unlink(path.c_str());
}

TEST(Ipc, LocalSocketFailures) {
    // Longer than the path field of a local socket address, which holds about a hundred
    // characters.
    std::string tooLong(200, 'p');
    IPC* out = nullptr;
    EXPECT_STREQ((std::string("bind() failed; ") + strerror(ENAMETOOLONG)).c_str(), ipcServer(tooLong.c_str(), &out));
    EXPECT_EQ(nullptr, out);
    EXPECT_STREQ((std::string("connect failed; ") + strerror(ENAMETOOLONG)).c_str(), ipcClient(tooLong.c_str(), &out));
    std::string missing = tempPath("orvex_missing_");
    EXPECT_STREQ((std::string("connect failed; ") + strerror(ENOENT)).c_str(), ipcClient(missing.c_str(), &out));
    EXPECT_EQ(nullptr, out);
}

TEST(Ipc, SocketErrorTextsAndTheResetFlag) {
    // Only a reset and a broken pipe set the flag. The EBADF row starts with 1 to show that other
    // errors leave a set flag alone instead of clearing it.
    const struct {
        int error;
        uint32_t before, after;
    } cases[] = {
        {ECONNRESET, 0, 1}, {EPIPE, 0, 1}, {EAGAIN, 0, 0}, {EBADF, 1, 1}, {ETIMEDOUT, 0, 0},
    };
    for (const auto& c : cases) {
        uint32_t flag = c.before;
        EXPECT_STREQ(strerror(c.error), ipcSocketError(c.error, &flag));
        EXPECT_EQ(c.error, errno);
        EXPECT_EQ(c.after, flag) << c.error;
    }
    // The flag argument is optional.
    EXPECT_STREQ(strerror(EINVAL), ipcSocketError(EINVAL));
}

// "Not ready" becomes "timed out" only when a positive time-out was given: 2 maps it, 0 and -1 do
// not. Other errors and success pass through unchanged.
TEST(Ipc, TimeoutMapping) {
    EXPECT_STREQ(Error_IPC_timed_out, mapTimeoutReturn(2, Error_Data_not_ready));
    EXPECT_STREQ(Error_Data_not_ready, mapTimeoutReturn(0, Error_Data_not_ready));
    EXPECT_STREQ(Error_Data_not_ready, mapTimeoutReturn(-1, Error_Data_not_ready));
    EXPECT_STREQ("other", mapTimeoutReturn(2, "other"));
    EXPECT_EQ(nullptr, mapTimeoutReturn(2, nullptr));
}

TEST(Ipc, HostNames) {
    EXPECT_STREQ("127.0.0.1", ipcAddr("127.0.0.1"));
    EXPECT_STREQ("127.0.0.1", ipcAddr("localhost"));
    EXPECT_EQ(nullptr, ipcAddr("no-such-host.invalid"));
    EXPECT_EQ(nullptr, ipcAddr(nullptr));
    EXPECT_EQ(nullptr, ipcHostName(nullptr));
    // Failed lookups are answered with null, not with an error text.
    EXPECT_EQ(nullptr, ipcHostName("not an address"));
}

TEST(Ipc, InjectedSendErrors) {
    Connection c;
    error_rate = 1000;
    EXPECT_STREQ(Error_IPC_injected_socket_error, ipcSendData(c.client.get(), 1, "x"));
    error_rate = 0;
    EXPECT_EQ(1u, c.client->resetFlag);
    EXPECT_EQ(-1, c.client->sd());
}

// A stand-in TLS layer whose handshake always fails.
class FailingSecureSocket : public ISocket {
public:
    // Takes ownership of the plain socket and deletes it in the destructor.
    explicit FailingSecureSocket(PlainSocket* plain) : plain_(plain) {}
    ~FailingSecureSocket() override { delete plain_; }
    void initialize() override {
        throw SecureCommsException(__FILE__, __LINE__, OrvexException::ArgsDef(nullptr, "handshake refused"), nullptr);
    }
    int send(const char* bytes, int length, int& error) override { return plain_->send(bytes, length, error); }
    int recv(char* buffer, int size, int& error, int timeoutMs) override {
        return plain_->recv(buffer, size, error, timeoutMs);
    }
    int getRawSocket() const override { return plain_->getRawSocket(); }
    int close() override { return plain_->close(); }
    bool isDataAvailable(int timeoutMs) override { return plain_->isDataAvailable(timeoutMs); }
    std::string getTextualDescription() const override { return "failing"; }

private:
    PlainSocket* plain_;
};

class FailingMaker : public SecureSocketMaker {
public:
    // A non-null factory is all it asks for, which lets the test pass a made-up pointer.
    bool isInitialised(SSL::SslEnvFactory* factory) override { return factory != nullptr; }
    // Records the role and peer name it was called with, so the test can tell the client's call
    // from the listener's. The returned wrapper owns the plain socket.
    ISocket* wrap(SSL::SslEnvFactory*, PlainSocket* plain, bool isServer, const std::string& peer) override {
        lastServerRole = isServer;
        lastPeer = peer;
        return new FailingSecureSocket(plain);
    }
    bool lastServerRole = false;
    std::string lastPeer;
};

TEST(Ipc, SecureSocketSeam) {
    FailingMaker maker;
    ipcSetSecureSocketMaker(&maker);
    // Serves only as a non-null mark for "secure"; FailingMaker never looks behind the pointer.
    SSL::SslEnvFactory* factory = reinterpret_cast<SSL::SslEnvFactory*>(&maker);

    IPC* listener = nullptr;
    ASSERT_EQ(nullptr, ipcServerSocket(factory, 0, &listener, 1));
    Ipc keepListener(listener);
    EXPECT_TRUE(listener->useSecure());
    uint16_t port = ipcLocalPort(listener);

    IPC* client = nullptr;
    // The native call lets the handshake exception out, while ipcClientSocket further down turns
    // the same failure into an error text.
    EXPECT_THROW(ipcClientSocketNative(factory, port, "127.0.0.1", &client), SecureCommsException);
    EXPECT_EQ(nullptr, client);
    EXPECT_FALSE(maker.lastServerRole);
    EXPECT_EQ("127.0.0.1", maker.lastPeer);

    // The failed client had already connected at TCP level, so its connection waits in the listen
    // queue and accept has something to wrap.
    const char* error = ipcAccept(listener);
    EXPECT_TRUE(startsWith(error, "handshake refused")) << error;
    EXPECT_TRUE(maker.lastServerRole);
    // On the accepting side no peer name is passed to the maker.
    EXPECT_EQ("", maker.lastPeer);
    EXPECT_EQ(1u, listener->resetFlag);
    EXPECT_FALSE(listener->isAccepted());

    EXPECT_STREQ("handshake refused", ipcClientSocket(factory, port, "127.0.0.1", &client));
    EXPECT_EQ(nullptr, client);

    // The listener stays usable: a plain peer is accepted once TLS is off.
    ipcSetSecureSocketMaker(nullptr);
    // The peer accepted here is the connection left in the queue by the second failed client call
    // above.
    EXPECT_EQ(nullptr, ipcAccept(listener));
    EXPECT_TRUE(listener->isAccepted());
    ipcDelete(ipcGetServerClient(listener));
}

}  // namespace
