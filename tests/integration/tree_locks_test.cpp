// Tree locks and locked numbers through a real orvexd: a lock and its file,
// a second session refused and told when the lock is free, and locked
// numbers that are never handed out twice, across kill -9 as well.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "general/net/ipc.h"
#include "tests/integration/file_requests.h"

namespace {

using namespace filetest;

class TreeLocks : public FileServer {
protected:
    // 'D','T': lock name, lock-file path, header words, identifier,
    // annotation, user, kind, mode, release, server side.
    static PacketPtr treeLock(RawSession& s, const std::string& user, int32_t mode, bool release = false,
                              const std::string& identifier = "", const std::string& annotation = "",
                              int32_t kind = 0) {
        return s.request('D', 'T',
                         {Arg::S("/proj/m1"), Arg::S("/proj/m1.lck"), Arg::S("Module"), Arg::S("Item 1"),
                          Arg::S("lock"), Arg::S(identifier), Arg::S(annotation), Arg::S(user), Arg::I(kind),
                          Arg::I(mode), Arg::I(release ? 1 : 0), Arg::I(0)});
    }
    // 'D','L': counter path, value, step, token names, header words, stream name.
    static std::vector<Arg> lockedNumberArgs(int32_t value, int32_t step, const std::string& counter) {
        return {Arg::S(counter), Arg::I(value), Arg::I(step), Arg::S("Next"),
                Arg::S(""),      Arg::S("w1"),  Arg::S("w2"), Arg::S("absno")};
    }
    static PacketPtr lockedNumber(RawSession& s, int32_t value, int32_t step, const std::string& counter = "/absno") {
        return s.request('D', 'L', lockedNumberArgs(value, step, counter));
    }
    // The client library's string table is one per process and unlocked:
    // threads use it one at a time (under packets) and wait for their
    // replies outside it, so their requests still meet at the server.
    static PacketPtr lockedNumberFromThread(RawSession& s, std::mutex& packets) {
        const std::vector<Arg> args = lockedNumberArgs(0, 1, "/absno");
        {
            std::lock_guard<std::mutex> hold(packets);
            if (s.send('D', 'L', args)) return PacketPtr();
        }
        ISocket* socket = s.raw.ipc() ? s.raw.ipc()->activeSocket() : nullptr;
        if (socket) {
            pollfd ready{socket->getRawSocket(), POLLIN, 0};
            ::poll(&ready, 1, 10000);
        }
        std::lock_guard<std::mutex> hold(packets);
        return s.reply();
    }
    // 'D','T' of kind 0 on a lock named stem with the file stem + ".lck".
    static PacketPtr take(RawSession& s, const std::string& stem, const std::string& item, const std::string& user,
                          int32_t mode, bool release = false, const std::string& identifier = "") {
        return s.request('D', 'T',
                         {Arg::S(stem), Arg::S(stem + ".lck"), Arg::S("Module"), Arg::S(item), Arg::S("lock"),
                          Arg::S(identifier), Arg::S(""), Arg::S(user), Arg::I(0), Arg::I(mode),
                          Arg::I(release ? 1 : 0), Arg::I(0)});
    }
    // 'D','R' recorded, without a message.
    static std::string ask(RawSession& s, const std::string& stem, const std::string& item, uint32_t id) {
        return render(s.request('D', 'R',
                                {Arg::S(stem + ".lck"), Arg::S("asker"), Arg::S(item), Arg::S("Asker"), Arg::I(0),
                                 Arg::I(int32_t(id)), Arg::S(""), Arg::I(1)})
                          .get());
    }
    // The notices s has been sent, in order, up to and including wanted (which
    // fails the test when it never comes).
    static std::vector<std::string> noticesUntil(RawSession& s, const std::string& wanted) {
        std::vector<std::string> seen;
        for (const PacketPtr& p : s.messages) seen.push_back(render(p.get()));
        s.messages.clear();
        while (std::find(seen.begin(), seen.end(), wanted) == seen.end()) {
            PacketPtr p(s.raw.receive(12));
            if (!p) {
                ADD_FAILURE() << "no " << wanted << " after " << ::testing::PrintToString(seen);
                break;
            }
            seen.push_back(render(p.get()));
        }
        return seen;
    }
    void SetUp() override {
        FileServer::SetUp();
        put("/proj/keep", "");
    }
};

TEST_F(TreeLocks, ASecondSessionIsRefusedAndToldWhenTheLockIsFree) {
    RawSession& ann = session("ann");
    ASSERT_EQ(render(ann.request('A', 'Y', {Arg::S("ReceiveBroadcastMessages"), Arg::S("True")}).get()), "S");
    RawSession& bob = session("bob");
    EXPECT_EQ(render(treeLock(ann, "ann", 1).get()), "S S'' S'' S'' S''");
    EXPECT_TRUE(present(data("/proj/m1.lckc")));
    EXPECT_EQ(render(ann.request('D', 'Q', {Arg::S("/proj/m1.lck"), Arg::S(""), Arg::S("")}).get()), "S I1")
        << "ann's holding is in the lock file";

    PacketPtr refused = treeLock(bob, "bob", 1);
    ASSERT_TRUE(refused);
    ASSERT_EQ(refused->numArgs, 4u) << render(refused.get());
    EXPECT_EQ(orvextest::textArg(refused.get(), 1), "ann");
    EXPECT_EQ(orvextest::textArg(refused.get(), 2), "filehost");
    EXPECT_FALSE(orvextest::textArg(refused.get(), 3).empty()) << "the holder's date";

    EXPECT_EQ(render(bob.request('D', 'R',
                                 {Arg::S("/proj/m1.lck"), Arg::S("bob"), Arg::S("Item 1"), Arg::S("Bob"), Arg::I(0),
                                  Arg::I(9), Arg::S("may I?"), Arg::I(1)})
                         .get()),
              "S");
    PacketPtr asked(ann.raw.receive(10));
    ASSERT_TRUE(asked) << ann.raw.error();
    EXPECT_EQ(render(asked.get()),
              "O S'Lock request message from Bob@filehost:' S'may I?' I" + std::to_string(bob.connId));

    EXPECT_EQ(render(treeLock(ann, "ann", 1, true).get()), "S S'' S'' S'' S''");
    EXPECT_FALSE(present(data("/proj/m1.lckc")));
    // Housekeeping tells bob within its next pass.
    PacketPtr free(bob.raw.receive(12));
    ASSERT_TRUE(free) << bob.raw.error();
    EXPECT_EQ(render(free.get()), "K S'Item 1' I0 I9");
    EXPECT_EQ(render(treeLock(bob, "bob", 1).get()), "S S'' S'' S'' S''");
}

// Housekeeping answers what each change covers. A notice on "/zz", whose
// key sorts after every other lock, closes each look: a notice for another
// lock in the same pass or an earlier one would have come before it.
TEST_F(TreeLocks, HousekeepingTellsEachRequestOnlyWhatItAskedFor) {
    RawSession& ann = session("ann");
    RawSession& bob = session("bob");
    RawSession& carl = session("carl");
    RawSession& dave = session("dave");
    ASSERT_EQ(take(dave, "/zz", "Z", "dave", 2)->packetType, 'S');
    const std::string closing = "K S'Z' I0 I0";
    auto close = [&](RawSession& s) {
        EXPECT_EQ(ask(s, "/zz", "Z", 0), "S");
        EXPECT_EQ(take(dave, "/zz", "Z", "dave", 2)->packetType, 'S') << "a shared take flags a change";
        return noticesUntil(s, closing);
    };

    PacketPtr annShared = take(ann, "/proj/m1", "Item 1", "ann", 2);
    ASSERT_EQ(annShared->packetType, 'S');
    const std::string annId = orvextest::textArg(annShared.get(), 0);
    EXPECT_EQ(ask(bob, "/proj/m1", "Item 1", 9), "S");
    EXPECT_EQ(ask(bob, "/proj/m1", "Item 1", 10), "S") << "one waiting id per connection: 9 stays";
    EXPECT_EQ(ask(bob, "/proj/m1", "Item 1", 0), "S");
    PacketPtr carlShared = take(carl, "/proj/m1", "Item 1", "carl", 2);
    ASSERT_EQ(carlShared->packetType, 'S');
    const std::string carlId = orvextest::textArg(carlShared.get(), 0);
    EXPECT_EQ(close(bob), (std::vector<std::string>{"K S'Item 1' I0 I0", closing}))
        << "a shared take tells only the request of every change";

    // carl leaves ann alone on a kind-0 lock: only ann's connection hears.
    EXPECT_EQ(ask(ann, "/proj/m1", "Item 1", 3), "S");
    EXPECT_EQ(render(take(carl, "/proj/m1", "Item 1", "carl", 2, true, carlId).get()),
              "S S'" + carlId + "' S'' S'' S''");
    EXPECT_EQ(close(ann), (std::vector<std::string>{"K S'Item 1' I0 I3", closing}));
    EXPECT_EQ(close(bob), (std::vector<std::string>{closing})) << "bob waits on";

    // The last holder goes: the waiting id is told, once.
    EXPECT_EQ(render(take(ann, "/proj/m1", "Item 1", "ann", 2, true, annId).get()), "S S'" + annId + "' S'' S'' S''");
    EXPECT_FALSE(present(data("/proj/m1.lckc")));
    EXPECT_EQ(close(bob), (std::vector<std::string>{"K S'Item 1' I0 I9", closing}));
    EXPECT_EQ(close(bob), (std::vector<std::string>{closing})) << "id 10 was never recorded";
}

TEST_F(TreeLocks, SharedHoldersGetIdentifiersAndTheLockOutlivesTheirSessionOnlyWhileItLives) {
    RawSession& ann = session("ann");
    PacketPtr shared = treeLock(ann, "ann", 2);
    ASSERT_TRUE(shared);
    const std::string identifier = orvextest::textArg(shared.get(), 0);
    EXPECT_EQ(identifier.compare(0, 13, "ann-filehost-"), 0) << identifier;
    RawSession& bob = session("bob");
    EXPECT_EQ(render(treeLock(bob, "bob", 0).get()),
              "S S'' S'1,ann,filehost' S'' S'Item Item 1 locked (shared) by 1 user'");
    // ann's session ends: her holding is stale at the next look.
    EXPECT_EQ(render(ann.request('A', 'D', {}).get()), "S");
    EXPECT_TRUE(ann.raw.waitClosed(10));
    ann.raw.close();  // the server frees the session once the client has closed
    std::string taken;
    for (int i = 0; i < 50 && taken != "S S'' S'' S'' S''"; ++i) {
        if (i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        taken = render(treeLock(bob, "bob", 0).get());
    }
    EXPECT_EQ(taken, "S S'' S'' S'' S''");
}

TEST_F(TreeLocks, AServerSideLockOfAWebSessionLastsWhileTheSessionIsRegistered) {
    RawSession& web = session("webaccess");
    PacketPtr taken = web.request('D', 'T',
                                  {Arg::S("/proj/m1"), Arg::S("/proj/m1.lck"), Arg::S("Module"), Arg::S("Item 1"),
                                   Arg::S("lock"), Arg::S(""), Arg::S("Obj:4 Session:ws-9 Tomcat:tc1"),
                                   Arg::S("webuser"), Arg::I(1), Arg::I(2), Arg::I(0), Arg::I(1)});
    ASSERT_TRUE(taken);
    ASSERT_EQ(taken->packetType, 'S') << render(taken.get());
    const std::string identifier = orvextest::textArg(taken.get(), 0);
    auto held = [&] {
        return render(web.request('D', 'Q', {Arg::S("/proj/m1.lck"), Arg::S(""), Arg::S(identifier)}).get());
    };
    EXPECT_EQ(held(), "S I1") << "the take registered ws-9 for tc1";
    EXPECT_EQ(render(web.request('A', 'T', {Arg::S("tc1"), Arg::S("ws-1")}).get()), "S");
    EXPECT_EQ(held(), "S I0") << "tc1 no longer lists ws-9";
}

TEST_F(TreeLocks, BadNamesAndArguments) {
    RawSession& s = session();
    EXPECT_EQ(render(s.request('D', 'T',
                               {Arg::S("/proj/m1"), Arg::S("/../m1.lck"), Arg::S("M"), Arg::S("I"), Arg::S("l"),
                                Arg::S(""), Arg::S(""), Arg::S("u"), Arg::I(0), Arg::I(1), Arg::I(0), Arg::I(0)})
                         .get()),
              "F S'Invalid path'");
    EXPECT_EQ(render(lockedNumber(s, 0, 1, "/../absno").get()), "F S'Invalid path'");
    EXPECT_EQ(render(lockedNumber(s, 0, 1, "/servdata").get()), "F S'Invalid path'") << "a server file";
    EXPECT_EQ(lockedNumber(s, 0, 1)->packetType, 'F') << "no counter yet";
    RawSession& other = session();
    expectEnded(other,
                other.request('D', 'T',
                              {Arg::S("/proj//m1"), Arg::S("/proj/m1.lck"), Arg::S("M"), Arg::S("I"), Arg::S("l"),
                               Arg::S(""), Arg::S(""), Arg::S("u"), Arg::I(0), Arg::I(1), Arg::I(0), Arg::I(0)}),
                "Invalid path");
    RawSession& third = session();
    expectEnded(third, third.request('D', 'L', {Arg::S("/absno"), Arg::I(0)}), "protocol argument error");
}

TEST_F(TreeLocks, LockedNumbersStepAndSet) {
    RawSession& s = session();
    EXPECT_EQ(render(lockedNumber(s, 7, -1).get()), "S I7");
    EXPECT_EQ(render(lockedNumber(s, 0, 3).get()), "S I7");
    EXPECT_EQ(render(lockedNumber(s, 0, 0).get()), "S I10");
    EXPECT_EQ(render(lockedNumber(s, 5, -1).get()), "S I10") << "a counter never goes down";
    EXPECT_EQ(render(lockedNumber(s, 0, 0).get()), "S I10") << "served after the roll of the last one";
    EXPECT_TRUE(present(data("/absno.dtb")));
    EXPECT_FALSE(present(data("/absno.dtn")));
    EXPECT_EQ(get("/commit.journal"), "") << "every record done";
}

// Four clients take numbers from one counter while the server is killed at
// a random moment, then restarted on the same data; every number is handed
// out once, and after a restart only numbers above all earlier ones come.
TEST_F(TreeLocks, LockedNumbersAreHandedOutOnceAcrossKills) {
    const char* setting = std::getenv("ORVEX_LOCKED_NUMBER_ROUNDS");
    const int rounds = setting ? std::atoi(setting) : 10;
    const int clients = 4;
    std::mt19937 random(20261227);
    {
        RawSession& s = session();
        ASSERT_EQ(render(lockedNumber(s, 1, -1).get()), "S I1");
    }
    std::vector<int32_t> all;
    int32_t highest = 0;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<RawSession*> takers;
        for (int i = 0; i < clients; ++i) takers.push_back(&session("taker" + std::to_string(i)));
        std::vector<std::vector<int32_t>> got(clients);
        std::vector<std::string> failures(clients);
        std::vector<std::thread> threads;
        std::mutex packets;
        for (int i = 0; i < clients; ++i)
            threads.emplace_back([&, i] {
                for (;;) {
                    PacketPtr reply = lockedNumberFromThread(*takers[size_t(i)], packets);
                    std::lock_guard<std::mutex> hold(packets);
                    if (!reply) return;  // the server is gone
                    if (reply->packetType != 'S') {
                        failures[size_t(i)] = render(reply.get());
                        reply.reset();
                        return;
                    }
                    got[size_t(i)].push_back(orvextest::intArg(reply.get(), 0));
                    reply.reset();
                }
            });
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + int(random() % 300)));
        server.kill();
        for (std::thread& t : threads) t.join();
        int32_t roundHighest = highest;
        for (int i = 0; i < clients; ++i) {
            EXPECT_EQ(failures[size_t(i)], "");
            for (int32_t value : got[size_t(i)]) {
                EXPECT_GT(value, highest) << "handed out before the restart";
                roundHighest = std::max(roundHighest, value);
                all.push_back(value);
            }
        }
        highest = roundHighest;
        sessions.clear();
        ::unlink(data("/servdata.dtc").c_str());  // the claim the kill left
        startServer({});
    }
    RawSession& s = session();
    PacketPtr next = lockedNumber(s, 0, 1);
    ASSERT_TRUE(next);
    EXPECT_GT(orvextest::intArg(next.get(), 0), highest);
    EXPECT_EQ(std::set<int32_t>(all.begin(), all.end()).size(), all.size()) << "a number handed out twice";
    EXPECT_GT(all.size(), size_t(rounds)) << "numbers were handed out";
}

}  // namespace
