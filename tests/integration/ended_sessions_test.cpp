// Sessions that have ended on a real orvexd (a disconnect request, a
// session-ending error) while their peer keeps the connection open: their
// locks and files go at once, so waiters are granted, and they no longer
// count as users, so a conversion-pending database admits the next client.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "file_requests.h"

using namespace filetest;
using orvextest::Arg;
using orvextest::PacketPtr;
using orvextest::RawSession;

namespace {

class EndedSessions : public FileServer {
protected:
    // Ends the session the way the case says; the peer keeps its side open.
    static void end(RawSession& s, bool disconnect) {
        if (disconnect) {
            PacketPtr reply = s.request('A', 'D', {});
            ASSERT_TRUE(reply) << s.raw.error();
            EXPECT_EQ(render(reply.get()), "S");
        } else {
            ASSERT_EQ(s.send('Z', 'Z', {}), nullptr);
        }
    }

    // The waiter's held-back request is answered well before a lock wait
    // could time out.
    static void expectGrantedSoon(RawSession& waiter, const std::string& rendered) {
        const auto start = std::chrono::steady_clock::now();
        PacketPtr reply = waiter.reply(8);
        ASSERT_TRUE(reply) << waiter.raw.error();
        EXPECT_EQ(render(reply.get()), rendered);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    }
};

TEST_F(EndedSessions, LocksAndFilesGoAtOnceAndWaitersAreGranted) {
    uint32_t heldBefore = 0;  // by the waiters of the cases before
    for (bool disconnect : {true, false}) {
        SCOPED_TRACE(disconnect ? "disconnect request" : "session-ending error");
        const std::string locked = disconnect ? "/locked1" : "/locked2";
        const std::string written = disconnect ? "/open1" : "/open2";
        RawSession& admin = session("admin");
        RawSession& holder = session("holder");
        RawSession& lockWaiter = session("lockwaiter");
        RawSession& openWaiter = session("openwaiter");
        ASSERT_EQ(render(holder.request('F', 'L', {Arg::S(locked), Arg::I(1)}).get()), "S");
        PacketPtr opened = open(holder, written, "wb");
        ASSERT_TRUE(opened);
        ASSERT_EQ(opened->packetType, 'S');
        ASSERT_EQ(lockWaiter.send('F', 'L', {Arg::S(locked), Arg::I(1)}), nullptr);
        ASSERT_EQ(openWaiter.send('F', 'O', {Arg::S(written), Arg::S("wb"), Arg::I(-1), Arg::I(0)}), nullptr);
        ASSERT_TRUE(orvextest::waitForLockCount(admin, heldBefore + 4));
        heldBefore += 2;

        end(holder, disconnect);
        expectGrantedSoon(lockWaiter, "S");
        PacketPtr reopened = openWaiter.reply(8);
        ASSERT_TRUE(reopened) << openWaiter.raw.error();
        EXPECT_EQ(reopened->packetType, 'S') << render(reopened.get());
        // The ended session is listed neither as a user nor with locks.
        const std::string users = render(admin.request('M', 'U', {}).get());
        EXPECT_EQ(users.find("holder@"), std::string::npos) << users;
        const std::string locks = render(admin.request('M', 'L', {}).get());
        EXPECT_EQ(locks.find(std::to_string(holder.connId) + ":"), std::string::npos) << locks;
        holder.raw.close();
    }
}

TEST(EndedSessionsFresh, AnEndedSessionIsNoUserOfAConversionPendingDatabase) {
    orvextest::OrvexdServer server;
    orvextest::OrvexdServer::Options options;
    options.settings = {};  // no "dataFormatVersion": one client at a time
    ASSERT_TRUE(server.start(options)) << server.error() << server.stderrText();
    for (bool disconnect : {true, false}) {
        SCOPED_TRACE(disconnect ? "disconnect request" : "session-ending error");
        RawSession first;
        ASSERT_EQ(first.open(server.port()), nullptr);
        ASSERT_TRUE(first.connect("first", "desk"));
        RawSession refused;
        ASSERT_EQ(refused.open(server.port()), nullptr);
        EXPECT_FALSE(refused.connect("second", "desk"));
        EXPECT_EQ(orvextest::textArg(refused.connectReply.get(), 0),
                  "Connection refused: Database conversion in progress.");

        if (disconnect) {
            PacketPtr reply = first.request('A', 'D', {});
            ASSERT_TRUE(reply) << first.raw.error();
        } else {
            ASSERT_EQ(first.send('Z', 'Z', {}), nullptr);
            // Ended once its connection's sending side is shut.
            ASSERT_TRUE(first.raw.waitClosed(10));
        }
        RawSession next;
        ASSERT_EQ(next.open(server.port()), nullptr);
        EXPECT_TRUE(next.connect("next", "desk")) << render(next.connectReply.get());
        PacketPtr bye = next.request('A', 'D', {});
        ASSERT_TRUE(bye) << next.raw.error();
    }
}

}  // namespace
