// Kept output meeting the other roads of a real orvexd: a session whose
// connection keeps unsent output is taken over by a reconnect, disconnected
// by the administrator, shut down with the server, granted or refused a lock
// it waits for, reset by its peer, swept while idle, or one of many peers
// that never read a broadcast. Every reply arrives once and in order or the
// session waits for a reconnect; locks are freed; the server ends cleanly.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "file_requests.h"
#include "held_child.h"
#include "kept_output.h"
#include "general/net/ipc.h"
#include "support/server_fixture.h"

namespace {

using namespace orvextest;
using namespace keptoutput;
using filetest::bytesArg;
using filetest::render;

struct Server {
    OrvexdServer server;
    explicit Server(const std::vector<std::string>& extra = {}, const std::string& bound = "67108864") {
        OrvexdServer::Options options;
        options.extraArgs = extra;
        options.env.set = {{"maxPendingOutputBytes", bound}};
        EXPECT_TRUE(server.start(options)) << server.error() << server.stderrText();
    }
    uint16_t port() const { return server.port(); }
    std::string data(const std::string& relative) const { return server.dataDir() + relative; }
};

// 150 broadcasts of 60 KB are about 9 MB: far more than the sockets of a
// peer that does not read hold, so the rest is kept by the server.
constexpr int kFill = 150;

void expectNoSanitizerReport(const OrvexdServer& server) {
    const std::string err = server.stderrText();
    for (const char* report : {"ERROR: AddressSanitizer", "runtime error:", "LeakSanitizer"})
        EXPECT_EQ(err.find(report), std::string::npos) << report << "\n" << err;
}

// A management shutdown from a fresh session ends the server with status 0
// and no sanitizer report (leaks are reported at exit).
void shutDown(OrvexdServer& server) {
    RawSession admin;
    ASSERT_EQ(admin.open(server.port()), nullptr);
    ASSERT_TRUE(admin.connect("admin", "console"));
    PacketPtr down = admin.request('M', 'K', {});
    ASSERT_TRUE(down) << admin.raw.error();
    EXPECT_EQ(down->packetType, 'S');
    const ExitInfo exit = server.waitExit(60);
    EXPECT_TRUE(exit.exited) << server.stderrText();
    EXPECT_EQ(exit.status, 0) << server.stderrText();
    expectNoSanitizerReport(server);
}

// The lock lines "connId:name:mode:count:state" of every session.
std::vector<std::string> lockLines(RawSession& observer) {
    PacketPtr reply = observer.request('M', 'L', {});
    std::vector<std::string> lines;
    if (!reply || reply->packetType != 'S') return lines;
    for (int i = 0; i < int(reply->numArgs); ++i) lines.push_back(textArg(reply.get(), i));
    return lines;
}

bool holdsLock(RawSession& observer, int32_t connId, const std::string& name) {
    for (const std::string& line : lockLines(observer))
        if (line.rfind(std::to_string(connId) + ":" + name + ":", 0) == 0) return true;
    return false;
}

// Until the listing shows (or no longer shows) the session's claim, a few
// seconds at most: a claim that waits gets no reply to wait for.
bool waitForLock(RawSession& observer, int32_t connId, const std::string& name, bool present) {
    for (int i = 0; i < 500; ++i) {
        if (holdsLock(observer, connId, name) == present) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Resets the connection (SO_LINGER 0) instead of closing it in order.
void resetConnection(RawSession& s) {
    struct linger reset = {1, 0};
    ASSERT_EQ(setsockopt(ipcGetSocket(s.raw.ipc()), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
    s.raw.close();
}

PacketPtr reconnect(RawSession& fresh, uint16_t port, const std::string& user, const RawSession& old) {
    EXPECT_EQ(fresh.open(port), nullptr);
    PacketPtr request(makePacket('A', 'R',
                                 {Arg::S(user), Arg::S("desk"), Arg::I(10), Arg::I(5), Arg::I(old.connId),
                                  Arg::I(old.nextSeq), Arg::I(old.nextReply)}));
    EXPECT_EQ(fresh.raw.send(request.get()), nullptr);
    PacketPtr answer(fresh.raw.receive(30));
    fresh.connId = old.connId;
    fresh.nextSeq = old.nextSeq;
    fresh.nextReply = old.nextReply;
    return answer;
}

std::string pattern(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += char('0' + i % 75);
    return s;
}

void makeListing(const Server& s, const std::string& dir, int files) {
    ASSERT_EQ(mkdir(s.data(dir).c_str(), 0755), 0);
    for (int i = 0; i < files; ++i) {
        const std::string path = s.data(dir) + "/entry" + std::to_string(10000 + i);
        int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0) << path;
        close(fd);
    }
}

// A peer that stops reading while its reply is kept behind broadcasts it
// never read reconnects on a new connection: the session is taken over in
// its output wait, the kept bytes go with the old connection, and every
// reply the client never had arrives once, in order, numbered as it
// expects; the session then goes on.
TEST(LoopOutputFaults, ReconnectTakesOverASessionWhoseReplyIsKept) {
    Server s;
    makeListing(s, "/list", 2000);
    const std::string content = pattern(1000000);
    writeFile(s.data("/big"), content);
    RawSession sender;
    ASSERT_TRUE(connectSender(sender, s.port()));

    struct Case {
        const char* name;
        char type;
        std::vector<Arg> args;
    } cases[] = {
        {"listing", 'H', {Arg::S("/list")}},
        {"streamed read", 'S', {Arg::S("/big"), Arg::S("rb"), Arg::I(-1), Arg::I(0)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string user = std::string("lazy-") + c.type;
        RawSession lazy;
        ASSERT_TRUE(connectForMessages(lazy, s.port(), user));
        broadcast(sender, kFill);
        ASSERT_EQ(lazy.send('F', c.type, c.args), nullptr);
        expectProbeServed(s.port());

        RawSession fresh;
        PacketPtr answer = reconnect(fresh, s.port(), user, lazy);
        ASSERT_TRUE(answer) << fresh.raw.error();
        ASSERT_EQ(answer->packetType, 'S') << render(answer.get());
        EXPECT_TRUE(s.server.waitForLog("(ADMIN_RECONNECT, connection taken over): " + user, 10));
        // The session waited for its output when it was taken over.
        const std::string log = s.server.logText();
        const size_t at = log.find("(ADMIN_RECONNECT, connection taken over): " + user);
        ASSERT_NE(at, std::string::npos);
        EXPECT_NE(log.substr(at, log.find('\n', at) - at).find("PROC_WAIT_OUTPUT"), std::string::npos)
            << log.substr(at, 300);

        if (c.type == 'H') {
            PacketPtr listing = fresh.reply(30);
            ASSERT_TRUE(listing) << fresh.raw.error();
            EXPECT_EQ(listing->packetType, 'S');
            EXPECT_EQ(listing->numArgs, 2002u);
        } else {
            std::string got;
            for (;;) {
                PacketPtr chunk = fresh.reply(30);
                ASSERT_TRUE(chunk) << fresh.raw.error() << " after " << got.size();
                ASSERT_EQ(chunk->packetType, 'S') << render(chunk.get());
                const std::string piece = bytesArg(chunk.get(), 0);
                got += piece;
                if (piece.size() < 6144) break;
            }
            EXPECT_TRUE(got == content) << got.size() << " bytes of " << content.size();
            EXPECT_EQ(render(fresh.request('F', 'C', {Arg::I(0), Arg::D("")}).get()),
                      "S I" + std::to_string(content.size()));
        }
        // Nothing doubled: the next reply is the next request's.
        PacketPtr next = fresh.request('A', 'N', {});
        ASSERT_TRUE(next) << fresh.raw.error();
        EXPECT_EQ(next->packetType, 'S');
        EXPECT_EQ(next->replyType, 'N');
        EXPECT_TRUE(fresh.messages.empty());
        EXPECT_TRUE(lazy.raw.waitClosed(30));
    }
    shutDown(s.server);
}

// How a session comes to keep output in a state: all of them first get
// broadcasts they never read.
enum class KeptIn { Input, Output, Lock, Stream, Shutdown };
struct StateCase {
    const char* name;
    KeptIn state;
};
const StateCase kStates[] = {
    {"waiting for input", KeptIn::Input}, {"waiting for its output", KeptIn::Output},
    {"waiting for a lock", KeptIn::Lock}, {"streaming a read", KeptIn::Stream},
    {"shutting down", KeptIn::Shutdown},
};

// What the states need: the listing "/list" and the file "/big".
const std::string kStreamed = pattern(300000);
void prepareFiles(const Server& s) {
    makeListing(s, "/list", 2000);
    writeFile(s.data("/big"), kStreamed);
}

// The peer holds the lock "/held-<user>" and keeps output in the state; a
// session "blocker" holds "/wanted" for the lock wait.
void keepOutputIn(KeptIn state, RawSession& lazy, RawSession& sender, RawSession& observer, const Server& s,
                  const std::string& user) {
    PacketPtr held = lazy.request('F', 'L', {Arg::S("/held-" + user), Arg::I(1)});
    ASSERT_EQ(render(held.get()), "S");
    broadcast(sender, kFill);
    switch (state) {
    case KeptIn::Input: break;
    case KeptIn::Output: ASSERT_EQ(lazy.send('F', 'H', {Arg::S("/list")}), nullptr); break;
    case KeptIn::Lock:
        ASSERT_EQ(lazy.send('F', 'L', {Arg::S("/wanted"), Arg::I(1)}), nullptr);
        ASSERT_TRUE(waitForLock(observer, lazy.connId, "/wanted", true));
        break;
    case KeptIn::Stream:
        ASSERT_EQ(lazy.send('F', 'S', {Arg::S("/big"), Arg::S("rb"), Arg::I(-1), Arg::I(0)}), nullptr);
        break;
    case KeptIn::Shutdown:
        // A read without its handle ends the session.
        ASSERT_EQ(lazy.send('F', 'R', {}), nullptr);
        break;
    }
    (void)s;
    expectProbeServed(s.port());
}

// The administrator disconnects a session whose connection keeps output, in
// every state: the connection closes, its locks and its claim are freed at
// once (another session gets them), and nobody else is held up.
TEST(LoopOutputFaults, AdministratorDisconnectFreesASessionWithKeptOutput) {
    Server s;
    prepareFiles(s);
    RawSession sender, observer, blocker, taker;
    for (RawSession* r : {&sender, &observer, &blocker, &taker}) {
        ASSERT_EQ(r->open(s.port()), nullptr);
        ASSERT_TRUE(r->connect("other", "desk"));
    }
    ASSERT_EQ(render(blocker.request('F', 'L', {Arg::S("/wanted"), Arg::I(1)}).get()), "S");
    for (const StateCase& c : kStates) {
        SCOPED_TRACE(c.name);
        const std::string user = std::string("lazy") + std::to_string(int(c.state));
        RawSession lazy;
        ASSERT_TRUE(connectForMessages(lazy, s.port(), user));
        keepOutputIn(c.state, lazy, sender, observer, s, user);
        if (c.state == KeptIn::Shutdown) {
            // Ended already: its claims went when it ended.
            EXPECT_FALSE(holdsLock(observer, lazy.connId, "/held-" + user));
        }
        PacketPtr done = observer.request('M', 'T', {Arg::I(lazy.connId)});
        ASSERT_EQ(render(done.get()), "S");
        EXPECT_TRUE(lazy.raw.waitClosed(30));
        EXPECT_TRUE(waitForLock(observer, lazy.connId, "/held-" + user, false));
        EXPECT_FALSE(holdsLock(observer, lazy.connId, "/wanted"));
        EXPECT_EQ(render(taker.request('F', 'L', {Arg::S("/held-" + user), Arg::I(1)}).get()), "S");
    }
    // The blocker's release wakes nobody that is gone.
    EXPECT_EQ(render(blocker.request('F', 'U', {Arg::S("/wanted"), Arg::I(1)}).get()), "S");
    EXPECT_EQ(render(taker.request('F', 'L', {Arg::S("/wanted"), Arg::I(1)}).get()), "S");
    expectProbeServed(s.port());
    shutDown(s.server);
}

// A management shutdown while sessions keep output in every state at once:
// the shutdown is answered and the server ends cleanly.
TEST(LoopOutputFaults, ShutdownWithOutputKeptInEveryState) {
    Server s;
    prepareFiles(s);
    RawSession sender, observer, blocker;
    for (RawSession* r : {&sender, &observer, &blocker}) {
        ASSERT_EQ(r->open(s.port()), nullptr);
        ASSERT_TRUE(r->connect("other", "desk"));
    }
    ASSERT_EQ(render(blocker.request('F', 'L', {Arg::S("/wanted"), Arg::I(1)}).get()), "S");
    std::vector<std::unique_ptr<RawSession>> lazy;
    for (const StateCase& c : kStates) {
        SCOPED_TRACE(c.name);
        const std::string user = std::string("lazy") + std::to_string(int(c.state));
        lazy.emplace_back(new RawSession);
        ASSERT_TRUE(connectForMessages(*lazy.back(), s.port(), user));
    }
    // Each gets every later fill too; the bound is far off.
    for (size_t i = 0; i < lazy.size(); ++i)
        keepOutputIn(kStates[i].state, *lazy[i], sender, observer, s, "lazy" + std::to_string(i));
    shutDown(s.server);
}

// The broadcasts a peer gets, in order: numbers first to first + count - 1.
void expectBroadcasts(const RawSession& s, int count) {
    ASSERT_EQ(s.messages.size(), size_t(count));
    for (int i = 0; i < count; ++i) ASSERT_EQ(textArg(s.messages[size_t(i)].get(), 1), numbered(i)) << i;
}

// A session waits for a lock while its connection keeps broadcasts: the
// grant and the time-out each reach it behind them, once, and the session
// goes on.
TEST(LoopOutputFaults, LockWaitEndsBehindKeptOutput) {
    Server s;
    RawSession sender, observer, blocker;
    for (RawSession* r : {&sender, &observer, &blocker}) {
        ASSERT_EQ(r->open(s.port()), nullptr);
        ASSERT_TRUE(r->connect("other", "desk"));
    }
    for (bool grant : {true, false}) {
        SCOPED_TRACE(grant ? "granted" : "timed out");
        ASSERT_EQ(render(blocker.request('F', 'L', {Arg::S("/wanted"), Arg::I(1)}).get()), "S");
        RawSession lazy;
        ASSERT_TRUE(connectForMessages(lazy, s.port(), grant ? "granted" : "refused"));
        broadcast(sender, kFill);
        ASSERT_EQ(lazy.send('F', 'L', {Arg::S("/wanted"), Arg::I(1)}), nullptr);
        ASSERT_TRUE(waitForLock(observer, lazy.connId, "/wanted", true));
        expectProbeServed(s.port());
        if (grant) {
            EXPECT_EQ(render(blocker.request('F', 'U', {Arg::S("/wanted"), Arg::I(1)}).get()), "S");
        }
        PacketPtr reply = lazy.reply(40);
        EXPECT_EQ(render(reply.get()), grant ? "S" : "F S'Lock request timed out'") << lazy.raw.error();
        expectBroadcasts(lazy, kFill);
        EXPECT_EQ(render(lazy.request('F', 'U', {Arg::S("/wanted"), Arg::I(1)}).get()),
                  grant ? "S" : "F S'There are no locks to remove'");
        EXPECT_FALSE(holdsLock(observer, lazy.connId, "/wanted"));
        if (!grant) {
            EXPECT_EQ(render(blocker.request('F', 'U', {Arg::S("/wanted"), Arg::I(1)}).get()), "S");
        }
        lazy.raw.close();
    }
    shutDown(s.server);
}

// The peer resets its connection while output is kept, in every state. A
// session waiting for input, its output or a lock waits for a reconnect,
// which takes it over with its locks and gets every reply it never had (the
// listing, the lock grant); a session shutting down ends at once and its
// lock is free.
TEST(LoopOutputFaults, PeerResetWhileOutputIsKept) {
    Server s;
    prepareFiles(s);
    RawSession sender, observer, blocker;
    for (RawSession* r : {&sender, &observer, &blocker}) {
        ASSERT_EQ(r->open(s.port()), nullptr);
        ASSERT_TRUE(r->connect("other", "desk"));
    }
    for (const StateCase& c : kStates) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(render(blocker.request('F', 'L', {Arg::S("/wanted"), Arg::I(1)}).get()), "S");
        const std::string user = std::string("lazy") + std::to_string(int(c.state));
        RawSession lazy;
        ASSERT_TRUE(connectForMessages(lazy, s.port(), user));
        keepOutputIn(c.state, lazy, sender, observer, s, user);
        resetConnection(lazy);
        expectProbeServed(s.port());
        EXPECT_EQ(render(blocker.request('F', 'U', {Arg::S("/wanted"), Arg::I(1)}).get()), "S");
        if (c.state == KeptIn::Lock) {
            // The grant finds the connection gone: the session waits for a
            // reconnect holding both locks.
            EXPECT_TRUE(waitForLock(observer, lazy.connId, "/wanted", true));
        }
        if (c.state == KeptIn::Shutdown) {
            EXPECT_TRUE(waitForLock(observer, lazy.connId, "/held-" + user, false));
            continue;
        }
        ASSERT_TRUE(s.server.waitForLog("Moving into WAIT_RECONNECT", 10));
        RawSession fresh;
        PacketPtr answer;
        // The reset may be seen only after the reconnect came.
        for (int i = 0; i < 100; ++i) {
            answer = reconnect(fresh, s.port(), user, lazy);
            if (answer && answer->packetType == 'S') break;
            fresh.raw.close();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_TRUE(answer) << fresh.raw.error();
        ASSERT_EQ(answer->packetType, 'S') << render(answer.get());
        if (c.state == KeptIn::Output) {
            PacketPtr listing = fresh.reply(30);
            ASSERT_TRUE(listing) << fresh.raw.error();
            EXPECT_EQ(listing->numArgs, 2002u);
        } else if (c.state == KeptIn::Lock) {
            EXPECT_EQ(render(fresh.reply(30).get()), "S") << fresh.raw.error();
            EXPECT_EQ(render(fresh.request('F', 'U', {Arg::S("/wanted"), Arg::I(1)}).get()), "S");
        } else if (c.state == KeptIn::Stream) {
            std::string got;
            for (;;) {
                PacketPtr chunk = fresh.reply(30);
                ASSERT_TRUE(chunk) << fresh.raw.error() << " after " << got.size();
                ASSERT_EQ(chunk->packetType, 'S') << render(chunk.get());
                const std::string piece = bytesArg(chunk.get(), 0);
                got += piece;
                if (piece.size() < 6144) break;
            }
            EXPECT_TRUE(got == kStreamed) << got.size();
            EXPECT_EQ(render(fresh.request('F', 'C', {Arg::I(0), Arg::D("")}).get()),
                      "S I" + std::to_string(kStreamed.size()));
        }
        EXPECT_TRUE(holdsLock(observer, lazy.connId, "/held-" + user));
        EXPECT_EQ(render(fresh.request('F', 'U', {Arg::S("/held-" + user), Arg::I(1)}).get()), "S");
        PacketPtr next = fresh.request('A', 'N', {});
        ASSERT_TRUE(next) << fresh.raw.error();
        EXPECT_EQ(next->replyType, 'N');
    }
    shutDown(s.server);
}

// Many peers that never read their broadcasts: every broadcast is answered,
// each peer's connection breaks at the bound and its session ends at the
// reconnect deadline, idle sweeps run meanwhile, and a new client is served.
TEST(LoopOutputFaults, ManyPeersThatNeverReadBreakAtTheBound) {
    Server s({"-r", "1", "-inactiveClientPoll", "1"}, "1048576");
    const int peers = 12;
    std::vector<std::unique_ptr<RawSession>> lazy;
    for (int i = 0; i < peers; ++i) {
        lazy.emplace_back(new RawSession);
        ASSERT_TRUE(connectForMessages(*lazy.back(), s.port(), "lazy" + std::to_string(i)));
    }
    RawSession sender;
    ASSERT_TRUE(connectSender(sender, s.port()));
    broadcast(sender, 120);
    expectProbeServed(s.port());
    for (auto& peer : lazy) EXPECT_TRUE(peer->raw.waitClosed(30));
    for (auto& peer : lazy) {
        const std::string ended = "process " + std::to_string(peer->connId) + " exiting, connection timed out";
        EXPECT_TRUE(s.server.waitForLog(ended, 30)) << ended;
    }
    PacketPtr next = sender.request('A', 'N', {});
    ASSERT_TRUE(next) << sender.raw.error();
    EXPECT_EQ(next->packetType, 'S');
    shutDown(s.server);
}

// The session that asks for the shutdown keeps broadcasts it has not read:
// its answer goes behind them, and the server ends only once both are out.
TEST(LoopOutputFaults, ShutdownIsAnsweredBehindKeptOutput) {
    Server s;
    RawSession lazy, sender;
    ASSERT_TRUE(connectForMessages(lazy, s.port(), "lazy"));
    ASSERT_TRUE(connectSender(sender, s.port()));
    broadcast(sender, kFill);
    ASSERT_EQ(lazy.send('M', 'K', {}), nullptr);
    PacketPtr down = lazy.reply(30);
    ASSERT_TRUE(down) << lazy.raw.error();
    EXPECT_EQ(down->packetType, 'S');
    EXPECT_EQ(down->replyClass, 'M');
    expectBroadcasts(lazy, kFill);
    const ExitInfo exit = s.server.waitExit(60);
    EXPECT_TRUE(exit.exited) << s.server.stderrText();
    EXPECT_EQ(exit.status, 0) << s.server.stderrText();
    expectNoSanitizerReport(s.server);
}

// Until the session listing that s asks for (its lines go to the debug
// log) shows user's session in state, a few seconds at most.
bool waitForState(RawSession& s, const OrvexdServer& server, const std::string& user, const std::string& state) {
    for (int i = 0; i < 300; ++i) {
        PacketPtr users = s.request('M', 'U', {});
        if (!users) return false;
        const std::string log = server.logText();
        const size_t dump = log.rfind("Dumping procs");
        const size_t end = log.find("Dumped procs", dump);
        for (size_t at = log.find(" " + user + "@", dump); at < end; at = log.find(" " + user + "@", at + 1)) {
            if (log.substr(at, log.find('\n', at) - at).find(state) != std::string::npos) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A session that got its ending reply gets nothing after it: a broadcast
// meanwhile reaches every other session and is answered with success,
// whether the ending reply went out or is still kept.
TEST(LoopOutputFaults, AnEndingSessionGetsNoBroadcastAfterItsEndingReply) {
    Server s;
    RawSession sender;
    ASSERT_TRUE(connectSender(sender, s.port()));
    for (bool kept : {false, true}) {
        SCOPED_TRACE(kept ? "ending reply kept" : "ending reply sent");
        const std::string user = kept ? "ending1" : "ending0";
        RawSession ending, listener;
        ASSERT_TRUE(connectForMessages(ending, s.port(), user));
        ASSERT_TRUE(connectForMessages(listener, s.port(), "listener"));
        const int before = kept ? kFill : 0;
        broadcast(sender, before);
        // A read without its handle ends the session.
        ASSERT_EQ(ending.send('F', 'R', {}), nullptr);
        if (!kept) {
            PacketPtr reply = ending.reply(30);
            ASSERT_TRUE(reply) << ending.raw.error();
            EXPECT_EQ(reply->packetType, 'F');
        }
        // Until the server has taken the ending request, a broadcast could
        // still go before the ending reply.
        ASSERT_TRUE(waitForState(sender, s.server, user, "PROC_SHUTDOWN"));
        PacketPtr reply = sender.request('A', 'B', {Arg::S("header"), Arg::S(numbered(before))});
        ASSERT_TRUE(reply) << sender.raw.error();
        EXPECT_EQ(reply->packetType, 'S') << render(reply.get());
        PacketPtr probe = listener.request('A', 'N', {});
        ASSERT_TRUE(probe) << listener.raw.error();
        expectBroadcasts(listener, before + 1);
        if (kept) {
            PacketPtr last = ending.reply(30);
            ASSERT_TRUE(last) << ending.raw.error();
            EXPECT_EQ(last->packetType, 'F');
            expectBroadcasts(ending, before);
        }
        // Nothing after the ending reply but the close.
        PacketPtr after(ending.raw.receive(30));
        EXPECT_FALSE(after) << render(after.get());
    }
    shutDown(s.server);
}

// A pipelining peer sends its next request right behind the one that ends
// its session while broadcasts are kept for it: the bytes it sent do not
// end the session before the ending reply is out; it reads every broadcast,
// then the ending reply, then the close.
TEST(LoopOutputFaults, InputBehindAnEndingRequestWaitsForTheKeptReply) {
    Server s;
    RawSession late, sender;
    ASSERT_TRUE(connectForMessages(late, s.port(), "late"));
    ASSERT_TRUE(connectSender(sender, s.port()));
    broadcast(sender, kFill);
    ASSERT_EQ(late.send('F', 'R', {}), nullptr);
    ASSERT_EQ(late.send('A', 'N', {}), nullptr);
    ASSERT_TRUE(waitForState(sender, s.server, "late", "PROC_SHUTDOWN"));
    expectProbeServed(s.port());
    PacketPtr ending = late.reply(30);
    ASSERT_TRUE(ending) << late.raw.error();
    EXPECT_EQ(ending->packetType, 'F');
    expectBroadcasts(late, kFill);
    PacketPtr after(late.raw.receive(30));
    EXPECT_FALSE(after) << render(after.get());
    shutDown(s.server);
}

// A session whose connection keeps broadcasts waits for a directory copy in
// a child (held up by the test): the child's end answers it
// behind the broadcasts; a reset meanwhile leaves the session to a
// reconnect, which gets the answer; a disconnect by the administrator ends
// it once the child has ended.
TEST(LoopOutputFaults, ChildWaitEndsBehindKeptOutput) {
    Server s;
    heldchild::makeLargeTree(s.data("/tree"));
    RawSession sender;
    ASSERT_TRUE(connectSender(sender, s.port()));
    enum class End { Completes, PeerResets, Disconnected };
    const struct {
        const char* name;
        End end;
    } cases[] = {{"completes", End::Completes}, {"peer resets", End::PeerResets}, {"disconnected", End::Disconnected}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string user = std::string("copier") + std::to_string(int(c.end));
        removeTree(s.data("/copy"));
        RawSession copier;
        ASSERT_TRUE(connectForMessages(copier, s.port(), user));
        broadcast(sender, kFill);
        ASSERT_EQ(copier.send('F', 'G', {Arg::S("/tree"), Arg::S("/copy")}), nullptr);
        const pid_t child = heldchild::stopChild(s.server.pid());
        ASSERT_GT(child, 0);
        expectProbeServed(s.port());
        switch (c.end) {
        case End::Completes: {
            heldchild::resumeChild(child);
            EXPECT_EQ(render(copier.reply(30).get()), "S") << copier.raw.error();
            expectBroadcasts(copier, kFill);
            PacketPtr next = copier.request('A', 'N', {});
            ASSERT_TRUE(next) << copier.raw.error();
            EXPECT_EQ(next->replyType, 'N');
            break;
        }
        case End::PeerResets: {
            resetConnection(copier);
            EXPECT_TRUE(s.server.waitForLog("(socket exception): " + user, 10)) << s.server.logText();
            heldchild::resumeChild(child);
            ASSERT_TRUE(s.server.waitForLog("(serverReturnPacket(): ", 10)) << s.server.logText();
            RawSession fresh;
            PacketPtr answer = reconnect(fresh, s.port(), user, copier);
            ASSERT_TRUE(answer) << fresh.raw.error();
            ASSERT_EQ(answer->packetType, 'S') << render(answer.get());
            EXPECT_EQ(render(fresh.reply(30).get()), "S") << fresh.raw.error();
            PacketPtr next = fresh.request('A', 'N', {});
            ASSERT_TRUE(next) << fresh.raw.error();
            EXPECT_EQ(next->replyType, 'N');
            break;
        }
        case End::Disconnected:
            EXPECT_EQ(render(sender.request('M', 'T', {Arg::I(copier.connId)}).get()), "S");
            heldchild::resumeChild(child);
            EXPECT_TRUE(copier.raw.waitClosed(30));
            break;
        }
        EXPECT_TRUE(heldchild::childRunning(s.server.pid(), false));
        EXPECT_EQ(readFile(s.data("/copy/a")), "payload");
    }
    shutDown(s.server);
}

// A bound that is not a whole positive count of bytes keeps the default
// (8 MiB): a peer that reads late gets about 6.6 MB of broadcasts whole.
TEST(LoopOutputFaults, ABoundThatIsNoCountKeepsTheDefault) {
    for (const char* bound : {"1x", "8MB", "0", "-1"}) {
        SCOPED_TRACE(bound);
        Server s({}, bound);
        RawSession late, sender;
        ASSERT_TRUE(connectForMessages(late, s.port(), "late"));
        ASSERT_TRUE(connectSender(sender, s.port()));
        broadcast(sender, 110);
        PacketPtr reply = late.request('A', 'N', {}, 30);
        ASSERT_TRUE(reply) << late.raw.error();
        EXPECT_EQ(reply->replyType, 'N');
        expectBroadcasts(late, 110);
    }
}

// An idle peer that has not read its broadcasts is swept several times: the
// sweep neither ends it nor puts anything in between; when it reads, every
// broadcast comes in order (keep-alives, without arguments, only after
// them) and the session goes on.
TEST(LoopOutputFaults, IdleSweepOfAPeerThatDoesNotRead) {
    Server s({"-r", "1", "-inactiveClientPoll", "1"});
    RawSession lazy, sender;
    ASSERT_TRUE(connectForMessages(lazy, s.port(), "lazy"));
    ASSERT_TRUE(connectSender(sender, s.port()));
    broadcast(sender, kFill);
    // Sessions that break and end at the reconnect deadline show that the
    // housekeeping, and with it the sweep, has run since.
    for (int i = 0; i < 2; ++i) {
        RawSession gone;
        ASSERT_EQ(gone.open(s.port()), nullptr);
        ASSERT_TRUE(gone.connect("gone" + std::to_string(i), "desk"));
        gone.raw.close();
        const std::string ended = "process " + std::to_string(gone.connId) + " exiting, connection timed out";
        ASSERT_TRUE(s.server.waitForLog(ended, 30)) << ended;
    }
    PacketPtr reply = lazy.request('A', 'N', {}, 30);
    ASSERT_TRUE(reply) << lazy.raw.error();
    EXPECT_EQ(reply->replyType, 'N');
    size_t broadcasts = 0;
    bool keepAliveSeen = false;
    for (const PacketPtr& m : lazy.messages) {
        if (m->numArgs == 0) {
            keepAliveSeen = true;
            continue;
        }
        ASSERT_FALSE(keepAliveSeen) << "a keep-alive before broadcast " << broadcasts;
        ASSERT_EQ(textArg(m.get(), 1), numbered(int(broadcasts)));
        ++broadcasts;
    }
    EXPECT_EQ(broadcasts, size_t(kFill));
    shutDown(s.server);
}

}  // namespace
