// The session record as the poll loop relies on it: the order stamps follow
// the list through appends and moves to the tail, and every writer of a
// session's state, in whatever module, tells the loop; and which session a
// reconnect may take over.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "database/store/server_locks.h"
#include "general/runtime/str.h"
#include "server/core/process.h"

using namespace OrvexdProtocol;

namespace {

// The stamps grow along the list: the loop sorts its work into list order
// by them instead of walking the list.
void expectStampsInListOrder(const ProcList& list, const std::vector<Process*>& order) {
    // The links are copied into a vector first, so a wrong link shows as a different sequence
    // before the stamps are looked at.
    std::vector<Process*> walked;
    for (Process* p = list.first; p; p = p->next) walked.push_back(p);
    // A fatal assertion here leaves only this helper; the calling test goes on with its next step.
    ASSERT_EQ(order, walked);
    // Starting at 1 gives an empty or one-element list no pair to compare. The comparison is
    // strict, so two equal stamps fail, but gaps between stamps are allowed.
    for (size_t i = 1; i < walked.size(); ++i) EXPECT_LT(walked[i - 1]->listOrder, walked[i]->listOrder) << i;
}

}  // namespace

TEST(ProcessList, OrderStampsFollowAppendsAndMovesToTheTail) {
    std::vector<std::unique_ptr<Process>> owned;
    // The list only links these sessions. They belong to the vector, which is declared before the
    // list and so outlives it.
    for (int i = 0; i < 4; ++i) owned.emplace_back(new Process(nullptr));
    Process* a = owned[0].get();
    Process* b = owned[1].get();
    Process* c = owned[2].get();
    Process* d = owned[3].get();
    ProcList list;
    list.append(a);
    list.append(b);
    list.append(c);
    expectStampsInListOrder(list, {a, b, c});
    list.moveToTail(a);
    expectStampsInListOrder(list, {b, c, a});
    list.moveToTail(a);  // already last: nothing moves
    expectStampsInListOrder(list, {b, c, a});
    // From b, c, a the middle one leaves, d joins at the end to give b, a, d, and moving the head
    // b to the tail gives a, d, b.
    list.unlink(c);
    list.append(d);
    list.moveToTail(b);
    expectStampsInListOrder(list, {a, d, b});
    // c must get a new stamp here: its old one was already below a's, and would sort it to the
    // front instead of behind b.
    list.append(c);
    expectStampsInListOrder(list, {a, d, b, c});
    for (Process* p : {a, b, c, d}) list.unlink(p);
    EXPECT_EQ(0, list.count());
}

// Each row starts with a fresh session the loop has not heard of, makes one write, and expects the
// loop to have been told, even when the row writes the same value again.
TEST(ProcessState, EveryWriterTellsTheLoopAndReadsStayPlainNumbers) {
    serv_initLockList();
    installLockWaitHooks();
    struct Case {
        const char* name;
        std::function<void(Process*)> write;
        int32_t expected;
    };
    const Case cases[] = {
        {"assignment", [](Process* p) { p->state = PROC_WAIT_OUTPUT; }, PROC_WAIT_OUTPUT},
        {"same value", [](Process* p) { p->state = PROC_INITIALIZING; }, PROC_INITIALIZING},
        {"copy of another state",
         [](Process* p) {
             // The second session reports its own write too, but the checks look only at p, so
             // copying a state must report the session written to.
             Process other(nullptr);
             other.state = PROC_SHUTDOWN;
             p->state = other.state;
         },
         PROC_SHUTDOWN},
        {"lock wait", [](Process* p) { BlockProcess(p); }, PROC_WAIT_LOCK},
        {"lock granted", [](Process* p) { UnblockProcess(p); }, PROC_RUNNING},
        {"reconnect wait", [](Process* p) { p->setReconnectState("test"); }, PROC_WAIT_RECONNECT},
        {"shutdown by id",
         [](Process* p) {
             p->connId = 424242;
             // The shutdown finds its session by id in the global list, so p has to be linked
             // first. It is unlinked again because p is a local object and the list would
             // otherwise keep a dangling pointer.
             procs.append(p);
             serv_shutdownProcess(424242);
             procs.unlink(p);
         },
         PROC_HALTED},
    };
    for (const Case& c : cases) {
        Process p(nullptr);
        // -1 means the loop has not been told of the session; any index from 0 up means it has.
        EXPECT_EQ(-1, p.loopIndex) << c.name;
        c.write(&p);
        EXPECT_GE(p.loopIndex, 0) << c.name;
        EXPECT_EQ(c.expected, p.state) << c.name;
        // Reading into a plain integer, and the switch below, compile only while the state
        // converts to a number by itself.
        int32_t read = p.state;
        EXPECT_EQ(c.expected, read) << c.name;
        switch (p.state) {
        case PROC_HALTED:
        case PROC_WAIT_LOCK:
        case PROC_RUNNING:
        case PROC_WAIT_OUTPUT:
        case PROC_WAIT_RECONNECT:
        case PROC_SHUTDOWN:
        case PROC_INITIALIZING: break;
        default: ADD_FAILURE() << c.name << ": " << procStateName(p.state);
        }
    }
    // The counter is global, so it is put back for the tests that run after this one.
    runnable_procs = 0;  // raised by the granted lock
}

// The first four rows differ in state and may be taken over; the rest each break one condition.
// PROC_RUNNING appears on both sides: it passes with DEFERRED_STREAM and is refused with
// DEFERRED_NONE.
TEST(ProcessTakeOver, OnlyAWaitingSessionOfTheSameUserHostAndCertificate) {
    struct Case {
        const char* name;
        int32_t state;
        int32_t deferredOp;
        const char* user;
        const char* host;
        const char* certificate;  // the newcomer's; the session's is "cn=alice"
        bool expected;
    };
    const Case cases[] = {
        {"waiting for input", PROC_WAIT_INPUT, DEFERRED_NONE, "alice", "h1", "cn=alice", true},
        {"waiting for output", PROC_WAIT_OUTPUT, DEFERRED_NONE, "alice", "h1", "cn=alice", true},
        {"waiting for its reconnect", PROC_WAIT_RECONNECT, DEFERRED_NONE, "alice", "h1", "cn=alice", true},
        {"streaming", PROC_RUNNING, DEFERRED_STREAM, "alice", "h1", "cn=alice", true},
        {"running a request", PROC_RUNNING, DEFERRED_NONE, "alice", "h1", "cn=alice", false},
        {"waiting for a lock", PROC_WAIT_LOCK, DEFERRED_NONE, "alice", "h1", "cn=alice", false},
        {"shutting down", PROC_SHUTDOWN, DEFERRED_NONE, "alice", "h1", "cn=alice", false},
        {"halted", PROC_HALTED, DEFERRED_NONE, "alice", "h1", "cn=alice", false},
        {"another user", PROC_WAIT_INPUT, DEFERRED_NONE, "bob", "h1", "cn=alice", false},
        {"another host", PROC_WAIT_INPUT, DEFERRED_NONE, "alice", "h2", "cn=alice", false},
        {"another certificate", PROC_WAIT_INPUT, DEFERRED_NONE, "alice", "h1", "cn=mallory", false},
        {"no certificate", PROC_WAIT_INPUT, DEFERRED_NONE, "alice", "h1", "", false},
    };
    for (const Case& c : cases) {
        // The newcomer supplies only its certificate; its user and host are passed as arguments,
        // not read from its record.
        Process old(nullptr), newcomer(nullptr);
        old.user = Str_Save_Ex(nullptr, "alice");
        old.host = Str_Save_Ex(nullptr, "h1");
        old.peerCertificateName = "cn=alice";
        old.state = c.state;
        old.deferredOp = c.deferredOp;
        newcomer.peerCertificateName = c.certificate;
        EXPECT_EQ(c.expected, old.mayBeTakenOverBy(&newcomer, c.user, c.host)) << c.name;
        // A session may not take over itself, even in the rows where user, host, certificate and
        // state all fit.
        EXPECT_FALSE(old.mayBeTakenOverBy(&old, c.user, c.host)) << c.name;
        old.deferredOp = DEFERRED_NONE;
    }
}

// PROC_WAIT_INPUT alone would allow a takeover, as the table above shows. The session's user and
// host were not set, so empty arguments must not count as a match.
TEST(ProcessTakeOver, NeverASessionThatNeverConnected) {
    Process old(nullptr), newcomer(nullptr);
    old.state = PROC_WAIT_INPUT;
    EXPECT_FALSE(old.mayBeTakenOverBy(&newcomer, "", ""));
}
