// The poll loop of a real orvexd acts on what one session's request does to
// another session in its next pass, not at the housekeeping: a lock handed
// to a waiter is answered, a killed session's connection is closed, before
// the loop serves the next request of the session that caused it. The
// order is the loop's own, so nothing here depends on timing.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <vector>

#include "file_requests.h"
#include "general/net/ipc.h"

using namespace filetest;
using orvextest::Arg;
using orvextest::PacketPtr;
using orvextest::RawSession;

namespace {

class LoopStateChanges : public FileServer {
protected:
    // Idle sessions around the ones under test: the loop must find the
    // changed session among them.
    void addIdle(int count) {
        for (int i = 0; i < count; ++i) session("idle" + std::to_string(i));
    }
    // The peer has seen the server close the connection (or reset it),
    // without waiting.
    static bool closedNow(RawSession& s) {
        ISocket* socket = s.raw.ipc() ? s.raw.ipc()->activeSocket() : nullptr;
        if (!socket) return true;
        char byte;
        ssize_t got = recv(socket->getRawSocket(), &byte, 1, MSG_DONTWAIT);
        return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }
};

}  // namespace

TEST_F(LoopStateChanges, LockHandedToAWaiterIsAnsweredBeforeTheHoldersNextRequest) {
    addIdle(20);
    RawSession& holder = session("holder");
    RawSession& waiter = session("waiter");
    for (bool exclusive : {true, false}) {
        const std::string name = exclusive ? "/handed" : "/shared";
        EXPECT_EQ(render(holder.request('F', 'L', {Arg::S(name), Arg::I(1)}).get()), "S");
        ASSERT_EQ(waiter.send('F', 'L', {Arg::S(name), Arg::I(exclusive ? 1 : 0)}), nullptr);
        ASSERT_TRUE(orvextest::waitForLockCount(holder, 2)) << name;
        EXPECT_EQ(render(holder.request('F', 'U', {Arg::S(name), Arg::I(1)}).get()), "S");
        // The waiter runs in the pass after the unlock; this request is served
        // in that pass after it, or later.
        EXPECT_EQ(render(holder.request('F', 'E', {Arg::S(name), Arg::I(0)}).get()), "S I0");
        PacketPtr granted = waiter.reply(0);
        EXPECT_EQ(render(granted.get()), "S") << name << ": " << waiter.raw.error();
        if (!granted) granted = waiter.reply();  // keep the numbering for the next round
        EXPECT_EQ(render(waiter.request('F', 'U', {Arg::S(name), Arg::I(exclusive ? 1 : 0)}).get()), "S");
    }
}

TEST_F(LoopStateChanges, KilledSessionIsClosedBeforeTheKillersNextRequest) {
    addIdle(20);
    RawSession& killer = session("killer");
    std::vector<RawSession*> victims = {&session("victim1"), &session("victim2")};
    for (RawSession* victim : victims) {
        EXPECT_EQ(render(killer.request('M', 'T', {Arg::I(victim->connId)}).get()), "S");
        EXPECT_EQ(render(killer.request('F', 'E', {Arg::S("/none"), Arg::I(0)}).get()), "S I0");
        EXPECT_TRUE(closedNow(*victim)) << victim->connId;
        victim->raw.close();
    }
    // The others are still served.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(render(sessions[size_t(i)]->request('F', 'E', {Arg::S("/none"), Arg::I(0)}).get()), "S I0");
    }
}
