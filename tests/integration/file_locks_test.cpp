// Server locks between sessions of a real orvexd: shared and exclusive
// claims, the hand-over order, nesting, waits that end in "Lock request
// timed out", opens that wait for a lock, and sessions that end while they
// hold or wait. The lock listing of the management requests shows what each
// session holds, so every wait is observed, never guessed from timing.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "file_requests.h"
#include "general/net/ipc.h"

using namespace filetest;
using orvextest::Arg;
using orvextest::PacketPtr;
using orvextest::RawSession;

namespace {

class FileLocks : public FileServer {
protected:
    void SetUp() override {
        FileServer::SetUp();
        observer = &session("observer");
    }

    // The lock lines "connId:name:mode:count:state" of every session.
    std::set<std::string> locks() {
        PacketPtr reply = observer->request('M', 'L', {});
        std::set<std::string> lines;
        if (!reply || reply->packetType != 'S') {
            ADD_FAILURE() << "lock listing: " << render(reply.get());
            return lines;
        }
        for (int i = 0; i < int(reply->numArgs); ++i) lines.insert(orvextest::textArg(reply.get(), i));
        return lines;
    }
    static std::string line(const RawSession& s, const std::string& name, int mode, int count, bool pending) {
        return std::to_string(s.connId) + ":" + name + ":" + std::to_string(mode) + ":" + std::to_string(count) +
               (pending ? ":pending" : ":acquired");
    }
    // Sends a lock request that must wait, and waits until the server has queued it.
    void queue(RawSession& s, const std::string& name, bool exclusive) {
        ASSERT_EQ(s.send('F', 'L', {Arg::S(name), Arg::I(exclusive)}), nullptr);
        waitForLine(line(s, name, exclusive ? 1 : 2, 1, true));
    }
    static void granted(RawSession& s) {
        PacketPtr reply = s.reply(10);
        EXPECT_EQ(render(reply.get()), "S") << s.raw.error();
    }
    // No reply has come: the request still waits (the listing says so).
    void waiting(RawSession& s, const std::string& name, bool exclusive) {
        EXPECT_TRUE(locks().count(line(s, name, exclusive ? 1 : 2, 1, true))) << s.connId;
    }
    static PacketPtr lock(RawSession& s, const std::string& name, bool exclusive) {
        return s.request('F', 'L', {Arg::S(name), Arg::I(exclusive)});
    }
    static PacketPtr unlock(RawSession& s, const std::string& name, bool exclusive) {
        return s.request('F', 'U', {Arg::S(name), Arg::I(exclusive)});
    }

    // Every spelling in names (the canonical one first) is one lock name:
    // locks and write opens under two spellings conflict, and the listing
    // and every later use show and take the canonical one.
    void expectOneName(RawSession& a, RawSession& b, const std::vector<std::string>& names) {
        const std::string canonical = names[0];
        for (const std::string& first : names) {
            for (const std::string& second : names) {
                SCOPED_TRACE(first + " then " + second);
                EXPECT_EQ(render(lock(a, first, true).get()), "S");
                ASSERT_EQ(b.send('F', 'L', {Arg::S(second), Arg::I(1)}), nullptr);
                waitForLine(line(b, canonical, 1, 1, true));
                EXPECT_EQ(render(unlock(a, second, true).get()), "S");
                granted(b);
                EXPECT_EQ(locks(), (std::set<std::string>{line(b, canonical, 1, 1, false)}));
                EXPECT_EQ(render(unlock(b, first, true).get()), "S");
            }
        }
        PacketPtr opened = open(a, names.back(), "wb");
        ASSERT_EQ(opened->packetType, 'S') << render(opened.get());
        EXPECT_TRUE(locks().count(line(a, canonical, 1, 1, false)));
        ASSERT_EQ(b.send('F', 'O', {Arg::S(names[0]), Arg::S("wb"), Arg::I(-1), Arg::I(0)}), nullptr);
        waitForLine(line(b, canonical, 1, 1, true));
        PacketPtr closed = a.request('F', 'C', {Arg::I(orvextest::intArg(opened.get(), 0)), Arg::D("first")});
        EXPECT_EQ(render(closed.get()), "S I5");
        PacketPtr second = b.reply(10);
        ASSERT_TRUE(second && second->packetType == 'S') << render(second.get());
        closed = b.request('F', 'C', {Arg::I(orvextest::intArg(second.get(), 0)), Arg::D("2nd")});
        EXPECT_EQ(render(closed.get()), "S I3");
        EXPECT_EQ(get(canonical), "2nd");
        EXPECT_TRUE(locks().empty());
    }
    void waitForLine(const std::string& wanted) {
        for (int i = 0; i < 200 && !locks().count(wanted); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(locks().count(wanted)) << wanted;
    }

    RawSession* observer = nullptr;
};

TEST_F(FileLocks, SharedTogetherExclusiveAfterBoth) {
    RawSession& a = session("a");
    RawSession& b = session("b");
    RawSession& c = session("c");
    EXPECT_EQ(render(lock(a, "/x", false).get()), "S");
    EXPECT_EQ(render(lock(b, "/x", false).get()), "S");
    queue(c, "/x", true);
    // Shared claims pass a waiting exclusive one.
    RawSession& d = session("d");
    EXPECT_EQ(render(lock(d, "/x", false).get()), "S");
    EXPECT_EQ(render(unlock(a, "/x", false).get()), "S");
    EXPECT_EQ(render(unlock(b, "/x", false).get()), "S");
    waiting(c, "/x", true);
    EXPECT_EQ(render(unlock(d, "/x", false).get()), "S");
    granted(c);
    EXPECT_EQ(locks(), (std::set<std::string>{line(c, "/x", 1, 1, false)}));
}

struct Round {
    std::vector<int> releasing;  // waiter indexes; -1 the first holder
    std::vector<int> granted;  // waiters granted by these releases
};
struct HandOver {
    const char* name;
    std::vector<bool> exclusive;  // the waiters, in arrival order
    std::vector<Round> rounds;
};

class FileLockHandOver : public FileLocks, public ::testing::WithParamInterface<HandOver> {};

TEST_P(FileLockHandOver, GrantsInOrder) {
    const HandOver& h = GetParam();
    RawSession& holder = session("holder");
    EXPECT_EQ(render(lock(holder, "/h", true).get()), "S");
    std::vector<RawSession*> waiters;
    for (size_t i = 0; i < h.exclusive.size(); ++i) {
        waiters.push_back(&session("w" + std::to_string(i)));
        queue(*waiters.back(), "/h", h.exclusive[i]);
    }
    std::set<int> open;
    for (size_t i = 0; i < h.exclusive.size(); ++i) open.insert(int(i));
    for (const Round& round : h.rounds) {
        for (int r : round.releasing) {
            RawSession& s = r < 0 ? holder : *waiters[size_t(r)];
            bool exclusive = r < 0 ? true : h.exclusive[size_t(r)];
            EXPECT_EQ(render(unlock(s, "/h", exclusive).get()), "S");
        }
        for (int g : round.granted) {
            granted(*waiters[size_t(g)]);
            open.erase(g);
        }
        for (int w : open) waiting(*waiters[size_t(w)], "/h", h.exclusive[size_t(w)]);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, FileLockHandOver,
    ::testing::Values(
        // Two shared and two exclusive waiting: a tie goes to the shared side.
        HandOver{"TieGoesToShared", {false, true, false, true}, {{{-1}, {0, 2}}, {{0, 2}, {1}}, {{1}, {3}}}},
        // One shared, two exclusive: the first exclusive alone.
        HandOver{"ExclusiveMajority", {false, true, true}, {{{-1}, {1}}, {{1}, {0}}, {{0}, {2}}}},
        HandOver{"ExclusivesInArrivalOrder", {true, true, true}, {{{-1}, {0}}, {{0}, {1}}, {{1}, {2}}}}),
    [](const ::testing::TestParamInfo<HandOver>& info) { return std::string(info.param.name); });

TEST_F(FileLocks, NestedTakesNeedAsManyReleases) {
    RawSession& a = session("a");
    RawSession& b = session("b");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(render(lock(a, "/n", true).get()), "S");
    EXPECT_TRUE(locks().count(line(a, "/n", 1, 3, false)));
    queue(b, "/n", false);
    // Dropped naming the other mode: released in the mode held.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(render(unlock(a, "/n", false).get()), "S");
        waiting(b, "/n", false);
    }
    EXPECT_EQ(render(unlock(a, "/n", false).get()), "S");
    granted(b);
    EXPECT_EQ(render(unlock(a, "/n", true).get()), "F S'There are no locks to remove'");
}

TEST_F(FileLocks, OpenWaitsForTheLockThenReads) {
    put("/f", "bytes of f");
    RawSession& writer = session("writer");
    RawSession& reader = session("reader");
    PacketPtr reply = open(writer, "/f", "ab");
    ASSERT_EQ(reply->packetType, 'S') << render(reply.get());
    int32_t h = orvextest::intArg(reply.get(), 0);
    ASSERT_EQ(reader.send('F', 'O', {Arg::S("/f"), Arg::S("rb"), Arg::I(-1), Arg::I(0)}), nullptr);
    std::string wanted = line(reader, "/f", 2, 1, true);
    for (int i = 0; i < 200 && !locks().count(wanted); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(locks().count(wanted));
    // The waiting session blocks nobody: the writer goes on.
    EXPECT_EQ(render(writer.request('F', 'E', {Arg::S("/f"), Arg::I(0)}).get()), "S I1");
    EXPECT_EQ(render(writer.request('F', 'C', {Arg::I(h), Arg::D("+more")}).get()), "S I5");
    reply = reader.reply(10);
    ASSERT_TRUE(reply);
    EXPECT_EQ(bytesArg(reply.get(), 1), "bytes of f+more");
    EXPECT_TRUE(locks().empty());
}

TEST_F(FileLocks, WaitsTimeOutAfterTenToFifteenSeconds) {
    put("/t", "t");
    RawSession& holder = session("holder");
    RawSession& locker = session("locker");
    RawSession& opener = session("opener");
    EXPECT_EQ(render(lock(holder, "/t", true).get()), "S");
    auto start = std::chrono::steady_clock::now();
    queue(locker, "/t", true);
    ASSERT_EQ(opener.send('F', 'O', {Arg::S("/t"), Arg::S("r"), Arg::I(-1), Arg::I(0)}), nullptr);
    for (RawSession* s : {&locker, &opener}) {
        PacketPtr reply = s->reply(30);
        EXPECT_EQ(render(reply.get()), "F S'Lock request timed out'");
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(seconds, 9.0);
    EXPECT_LE(seconds, 20.0);
    // Both sessions go on, holding no count of the name.
    EXPECT_EQ(locks(), (std::set<std::string>{line(holder, "/t", 1, 1, false)}));
    EXPECT_EQ(render(unlock(locker, "/t", true).get()), "F S'There are no locks to remove'");
    EXPECT_EQ(render(holder.request('F', 'U', {Arg::S("/t"), Arg::I(1)}).get()), "S");
    EXPECT_EQ(bytesArg(open(opener, "/t", "r").get(), 1), "t");
}

TEST_F(FileLocks, SessionsEndingLeaveNoLockBehind) {
    put("/k", "k");
    RawSession& holder = session("holder");
    RawSession& doomed = session("doomed");
    RawSession& next = session("next");
    EXPECT_EQ(render(lock(holder, "/k", true).get()), "S");
    EXPECT_EQ(render(lock(holder, "/k", true).get()), "S");
    PacketPtr reply = open(holder, "/other", "w");
    ASSERT_EQ(reply->packetType, 'S');
    queue(doomed, "/k", true);
    queue(next, "/k", true);
    // Killed while waiting: gone from the queue.
    EXPECT_EQ(render(observer->request('M', 'T', {Arg::I(doomed.connId)}).get()), "S");
    EXPECT_TRUE(doomed.raw.waitClosed(10));
    for (int i = 0; i < 200 && locks().count(line(doomed, "/k", 1, 1, true)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(locks().count(line(doomed, "/k", 1, 1, true)));
    // Killed while holding (two counts and an open file): the next waiter gets it.
    EXPECT_EQ(render(holder.request('A', 'D', {}).get()), "S");
    holder.raw.close();  // the session ends once the client has closed
    granted(next);
    EXPECT_EQ(locks(), (std::set<std::string>{line(next, "/k", 1, 1, false)}));
    RawSession& later = session("later");
    PacketPtr opened = open(later, "/other", "w");
    EXPECT_EQ(render(opened.get()).substr(0, 1), "S");
}

// A session that got its session-ending reply keeps nothing for a reconnect:
// when its peer then resets the connection it ends at once, and the next
// session gets its lock without waiting for a reconnect deadline.
TEST_F(FileLocks, ShutDownSessionWhosePeerResetsFreesItsLocks) {
    RawSession& holder = session("holder");
    RawSession& next = session("next");
    EXPECT_EQ(render(lock(holder, "/z", true).get()), "S");
    ASSERT_EQ(holder.send('F', 'Z', {}), nullptr);
    ASSERT_TRUE(holder.raw.waitClosed(10));  // the server shut its side
    struct linger reset = {1, 0};
    ASSERT_EQ(setsockopt(ipcGetSocket(holder.raw.ipc()), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
    holder.raw.close();
    EXPECT_TRUE(server.waitForLog("process " + std::to_string(holder.connId) + " exiting on exception"));
    PacketPtr reply = next.request('F', 'L', {Arg::S("/z"), Arg::I(1)}, 30);
    EXPECT_EQ(render(reply.get()), "S");
    EXPECT_EQ(locks(), (std::set<std::string>{line(next, "/z", 1, 1, false)}));
}

TEST_F(FileLocks, EverySpellingOfAFileIsOneLock) {
    put("/t/keep", "");
    RawSession& a = session("a");
    RawSession& b = session("b");
    expectOneName(a, b, {"/t/x", "/t/x/"});
    // The administrator's forced release takes any spelling too.
    EXPECT_EQ(render(lock(a, "/t/x/", true).get()), "S");
    EXPECT_EQ(render(observer->request('M', 'X', {Arg::I(a.connId), Arg::S("/t/x/")}).get()), "S");
    EXPECT_TRUE(locks().empty());
}

class FileLocksDataDirWithSlash : public FileLocks {
protected:
    void SetUp() override {
        startServer({"-s", server.dataDir() + "/"});
        observer = &session("observer");
    }
};

TEST_F(FileLocksDataDirWithSlash, PathsWithAndWithoutTheLeadingSlashAreOneLock) {
    put("/t/keep", "");
    RawSession& a = session("a");
    RawSession& b = session("b");
    expectOneName(a, b, {"/t/z", "t/z", "t/z/"});
}

}  // namespace
