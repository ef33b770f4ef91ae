// Output to peers that stop reading, against a real orvexd: the server never
// waits in a send. What a connection cannot take is kept and sent when it
// has room, in order; the session waits for it before its next request; an
// unsolicited packet to a connection that keeps too much breaks it. Every
// other session is served meanwhile.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "kept_output.h"
#include "support/server_fixture.h"

namespace {

using namespace orvextest;
using namespace keptoutput;

struct Server {
    OrvexdServer server;
    explicit Server(const ProcessEnv& env = {}) {
        OrvexdServer::Options options;
        options.env = env;
        EXPECT_TRUE(server.start(options)) << server.error() << server.stderrText();
    }
    uint16_t port() const { return server.port(); }
};

// A new client connects and is answered: the loop is not stuck in a send.
void expectServed(uint16_t port) {
    TestClient witness(port, "witness", "elsewhere");
    ASSERT_EQ(witness.connect(), nullptr);
    expectProbeServed(port);
}

// A peer that asked for broadcasts and never reads: every broadcast is still
// answered and a new client is served; once the peer's connection keeps more
// than the bound, the next broadcast breaks it, and the session waits for a
// reconnect.
TEST(LoopOutput, BroadcastsToAPeerThatNeverReadsStallNobody) {
    ProcessEnv env;
    env.set = {{"maxPendingOutputBytes", "1048576"}};
    Server s(env);
    RawSession lazy, sender;
    ASSERT_TRUE(connectForMessages(lazy, s.port(), "lazy"));
    ASSERT_TRUE(connectSender(sender, s.port()));
    broadcast(sender, 250);
    expectServed(s.port());
    // What reached the peer is there to read, then its connection ends.
    EXPECT_TRUE(lazy.raw.waitClosed(30));
    EXPECT_TRUE(s.server.waitForLog("Moving into WAIT_RECONNECT (unsent output over maxPendingOutputBytes)", 10))
        << s.server.logText();
}

// A peer that reads late gets everything in order: the broadcasts kept for
// it, then the error reply of the request that ended its session, and only
// then the close of the connection.
TEST(LoopOutput, KeptOutputArrivesInOrderBeforeTheSessionEnds) {
    Server s;
    RawSession late, sender;
    ASSERT_TRUE(connectForMessages(late, s.port(), "late"));
    ASSERT_TRUE(connectSender(sender, s.port()));
    const int count = 110;  // more than the sockets hold, less than the bound
    broadcast(sender, count);
    expectServed(s.port());
    // A file read without its handle ends the session.
    ASSERT_EQ(late.send('F', 'R', {}), nullptr);
    PacketPtr ending = late.reply(30);
    ASSERT_TRUE(ending) << late.raw.error();
    EXPECT_EQ(ending->packetType, 'F');
    ASSERT_EQ(late.messages.size(), size_t(count));
    for (int i = 0; i < count; ++i) ASSERT_EQ(textArg(late.messages[size_t(i)].get(), 1), numbered(i)) << i;
    EXPECT_TRUE(late.raw.waitClosed(30));
}

// One reply far larger than the socket buffers, to a peer that does not
// read it yet: the others are served meanwhile, the peer's next request waits
// until the reply has gone, and the peer then gets both replies whole.
TEST(LoopOutput, ALongReplyWaitsForItsPeerWithoutStallingOthers) {
    Server s;
    const std::string dir = s.server.dataDir() + "/list";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    const int files = 32000;
    const std::string stem(230, 'n');
    for (int i = 0; i < files; ++i) {
        const std::string path = dir + "/" + stem + std::to_string(100000 + i);
        int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0) << path;
        close(fd);
    }
    RawSession slow;
    ASSERT_EQ(slow.open(s.port()), nullptr);
    ASSERT_TRUE(slow.connect("slow", "desk"));
    ASSERT_EQ(slow.send('F', 'H', {Arg::S("/list")}), nullptr);
    // Sent behind it, acknowledging the listing as a pipelining client does.
    ++slow.nextReply;
    ASSERT_EQ(slow.send('A', 'N', {}), nullptr);
    expectServed(s.port());

    PacketPtr listing = slow.reply(60);
    ASSERT_TRUE(listing) << slow.raw.error();
    EXPECT_EQ(listing->packetType, 'S');
    // With "." and "..".
    ASSERT_EQ(listing->numArgs, uint32_t(files + 2));
    int named = 0;
    for (int i = 0; i < files + 2; ++i) {
        const std::string name = textArg(listing.get(), i);
        if (name.size() == stem.size() + 6 && name.compare(0, stem.size(), stem) == 0) ++named;
    }
    EXPECT_EQ(named, files);
    PacketPtr next = slow.reply(30);
    ASSERT_TRUE(next) << slow.raw.error();
    EXPECT_EQ(next->packetType, 'S');
    EXPECT_EQ(next->replyType, 'N');
}

}  // namespace
