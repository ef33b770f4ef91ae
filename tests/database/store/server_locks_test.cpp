// The lock and open-file tables: hand-over order of the queues, nesting,
// waits as session states, time-outs, sessions ending while holding or
// waiting, and open files reachable only through their own session.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <memory>
#include <string>
#include <vector>

#include "database/store/dbfile.h"
#include "database/store/queued_resource.h"
#include "database/store/server_locks.h"
#include "general/runtime/server_time.h"
#include "server/core/process.h"
#include "temp_data_dir.h"

using namespace OrvexdProtocol;

namespace {

// ---- queue layer, driven by scripts over owners 'a'..'e' ----

std::string woken;  // owners woken, in order
// Filled by recordWait in the order owners are told to wait. The scripts let it grow unchecked;
// the Queue test clears it before its own claims.
std::string blocked;

// The queue hands back the owner pointer it was given at the claim. Here that pointer addresses a
// char, so the letter itself names the owner in the log.
void recordWait(void* owner) { blocked += *static_cast<char*>(owner); }
void recordWake(void* owner) { woken += *static_cast<char*>(owner); }

// One claim or release and what it must lead to. A script is a list of these, run in order against
// a single resource, so each step depends on the state the earlier ones left.
struct Step {
    char op;  // 'c' claim, 'r' release
    char owner;  // 'a'..'e'
    int type;  // QueuedShared or QueuedExclusive
    // Ignored for 'r' steps, which carry 0 only to fill the column.
    int granted;  // expected claim result (claims only)
    // Compared after claims too, where "" states that a claim wakes nobody.
    const char* wokenAfter;  // owners woken by this step
};

struct Script {
    const char* name;
    std::vector<Step> steps;
};

const int S = QueuedShared;
const int X = QueuedExclusive;

class QueueScript : public ::testing::TestWithParam<Script> {};

// Each letter maps to a fixed address in owners: 'c' - 'a' is 2, so 'c' is &owners[2] in every
// step. The queue sees the same owner again only because that address stays the same.
TEST_P(QueueScript, HandsOverInOrder) {
    char owners[] = "abcde";
    QueuedResource* r = CreateQueuedResource(recordWait, recordWake);
    ASSERT_NE(r, nullptr);
    int i = 0;
    for (const Step& step : GetParam().steps) {
        // Emptied before each step, so the comparison below sees this step's wakes and not those
        // of earlier ones.
        woken.clear();
        void* owner = &owners[step.owner - 'a'];
        if (step.op == 'c')
            EXPECT_EQ(ClaimQueuedResource(r, owner, step.type), step.granted) << "step " << i;
        else
            ReleaseQueuedResource(r, owner, step.type);
        EXPECT_EQ(woken, step.wokenAfter) << "step " << i;
        // Holds after every step, granted or refused: a resource never has an exclusive holder and
        // shared holders together.
        EXPECT_FALSE(r->exclusiveHolder && r->sharedHolders) << "step " << i;
        ++i;
    }
    // Several scripts end with an owner still holding or waiting, so the destroy also runs on a
    // resource in use.
    DestroyQueuedResource(r);
}

// In TieGoesToShared a's release finds two shared waiters (b, d) and two exclusive (c, e): the tie
// wakes b and d together, c follows once both are gone, then e. In ExclusiveMajorityAlone one
// shared waits against two exclusive, so c goes first; that leaves one against one, and the tie
// gives b its turn before d. A woken owner already holds the resource: the scripts release without
// claiming again, and that release wakes the next. The script's name becomes the test's name, so
// it must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Queue, QueueScript,
    ::testing::Values(Script{"SharedTogetherThenExclusive",
                             {{'c', 'a', S, 1, ""},
                              {'c', 'b', S, 1, ""},
                              {'c', 'c', X, 0, ""},
                              {'r', 'a', S, 0, ""},
                              {'r', 'b', S, 0, "c"},
                              {'c', 'c', X, 1, ""}}},
                      Script{"SharedPassesWaitingExclusive",
                             {{'c', 'a', S, 1, ""},
                              {'c', 'b', X, 0, ""},
                              {'c', 'c', S, 1, ""},
                              {'r', 'a', S, 0, ""},
                              {'r', 'c', S, 0, "b"}}},
                      Script{"TieGoesToShared",
                             {{'c', 'a', X, 1, ""},
                              {'c', 'b', S, 0, ""},
                              {'c', 'c', X, 0, ""},
                              {'c', 'd', S, 0, ""},
                              {'c', 'e', X, 0, ""},
                              {'r', 'a', X, 0, "bd"},
                              {'r', 'b', S, 0, ""},
                              {'r', 'd', S, 0, "c"},
                              {'r', 'c', X, 0, "e"}}},
                      Script{"ExclusiveMajorityAlone",
                             {{'c', 'a', X, 1, ""},
                              {'c', 'b', S, 0, ""},
                              {'c', 'c', X, 0, ""},
                              {'c', 'd', X, 0, ""},
                              {'r', 'a', X, 0, "c"},
                              {'r', 'c', X, 0, "b"},
                              {'r', 'b', S, 0, "d"}}},
                      Script{"SharedHolderAskingExclusiveWaits",
                             {{'c', 'a', S, 1, ""}, {'c', 'a', X, 0, ""}, {'c', 'a', X, 0, ""}, {'r', 'a', S, 0, "a"}}},
                      Script{"ForeignReleaseChangesNothing",
                             {{'c', 'a', X, 1, ""},
                              {'c', 'b', S, 0, ""},
                              {'r', 'c', X, 0, ""},
                              {'r', 'c', S, 0, ""},
                              {'r', 'a', X, 0, "b"}}},
                      Script{"ExclusiveHolderAgain",
                             {{'c', 'a', X, 1, ""}, {'c', 'a', X, 1, ""}, {'c', 'b', 7, 0, ""}}}),
    [](const ::testing::TestParamInfo<Script>& info) { return std::string(info.param.name); });

// b claims exclusive twice and shared once while a holds. The repeat adds nothing, but the shared
// claim enters the other list, so b is reported twice and counted once in each list.
TEST(Queue, WaitCallbackOncePerOwnerAndCountsFollowLists) {
    char a = 'a', b = 'b';
    blocked.clear();
    QueuedResource* r = CreateQueuedResource(recordWait, recordWake);
    ASSERT_EQ(ClaimQueuedResource(r, &a, X), 1);
    EXPECT_EQ(ClaimQueuedResource(r, &b, X), 0);
    EXPECT_EQ(ClaimQueuedResource(r, &b, X), 0);
    EXPECT_EQ(ClaimQueuedResource(r, &b, S), 0);
    EXPECT_EQ(blocked, "bb");  // once per list
    EXPECT_EQ(r->exclusiveWaitCount, 1);
    EXPECT_EQ(r->sharedWaitCount, 1);
    // One call takes the owner off both lists, whichever modes it was waiting for.
    RemoveQueuedWaiter(r, &b);
    EXPECT_EQ(r->exclusiveWaitCount, 0);
    EXPECT_EQ(r->sharedWaitCount, 0);
    // A missing resource or owner is refused with 0, the same answer as a claim that must wait,
    // and destroying null is accepted.
    EXPECT_EQ(ClaimQueuedResource(nullptr, &a, X), 0);
    EXPECT_EQ(ClaimQueuedResource(r, nullptr, X), 0);
    DestroyQueuedResource(r);
    DestroyQueuedResource(nullptr);
    // The counter is raised before it is handed out, so from 0 the first id is 1. The new value
    // comes back both as the result and through the pointer.
    lockableInt counter = 0;
    int32_t id = 0;
    EXPECT_EQ(getNextId(&counter, &id), 1);
    EXPECT_EQ(getNextId(&counter, &id), 2);
    EXPECT_EQ(id, 2);
}

// ---- the lock table with sessions ----

class LockTable : public ::testing::Test {
protected:
    void SetUp() override {
        serv_initLockList();
        installLockWaitHooks();
        serv_initFileList();
    }
    // The sessions are destroyed with the fixture, after this runs, so their locks and files must
    // be given up here while the Process objects still exist.
    void TearDown() override {
        for (auto& s : sessions) serv_abandonAllLocks(s.get());
        // Nothing may survive its sessions.
        EXPECT_EQ(serv_lockCount(), 0);
        EXPECT_EQ(serv_fileCount(), 0);
    }
    // Sessions start as running, so a claim that has to wait shows as a change of state. The
    // returned pointer stays valid when the vector grows, because only the unique_ptr moves.
    Process* session() {
        sessions.emplace_back(new Process(nullptr));
        sessions.back()->state = PROC_RUNNING;
        return sessions.back().get();
    }
    // Having to wait is no error: serv_addLock still returns null and only acquired stays false. A
    // false result here therefore means queued, not refused.
    static bool take(Process* p, const char* name, int mode) {
        bool acquired = false;
        EXPECT_EQ(serv_addLock(p, name, mode, &acquired), nullptr);
        return acquired;
    }
    std::vector<std::unique_ptr<Process>> sessions;
};

// Three takes raise the count to 3. The first two drops bring it to 1 and must leave b waiting;
// only the third, reaching 0, hands the lock over.
TEST_F(LockTable, NestedTakesNeedAsManyDrops) {
    Process* a = session();
    Process* b = session();
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(take(a, "/m/x", LockExclusive));
    EXPECT_EQ(heldLock(a, "/m/x")->count, 3);
    EXPECT_FALSE(take(b, "/m/x", LockShared));
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(serv_removeLock(a, "/m/x", LockExclusive, 1), nullptr);
        EXPECT_EQ(b->state, PROC_WAIT_LOCK);
    }
    // The counter is shared by all sessions, so the test compares it with its value just before
    // the last drop instead of with a fixed number.
    int32_t runnable = runnable_procs;
    EXPECT_EQ(serv_removeLock(a, "/m/x", LockExclusive, 1), nullptr);
    EXPECT_EQ(b->state, PROC_RUNNING);
    EXPECT_EQ(runnable_procs, runnable + 1);
    EXPECT_EQ(heldLock(a, "/m/x"), nullptr);
    // The woken session's repeated claim is granted without a second count.
    EXPECT_FALSE(serv_heldLock(b, "/m/x"));
    EXPECT_TRUE(take(b, "/m/x", LockShared));
    EXPECT_TRUE(serv_heldLock(b, "/m/x"));
    EXPECT_EQ(heldLock(b, "/m/x")->count, 1);
}

TEST_F(LockTable, WaitIsASessionStateWithADeadline) {
    Process* a = session();
    Process* b = session();
    ASSERT_TRUE(take(a, "n", LockShared));
    // Read before the claim and again after it, so the ten-second deadline is bracketed even when
    // the clock ticks over between the two.
    time_t before = ServerTime::timestamp();
    EXPECT_FALSE(take(b, "n", LockExclusive));
    EXPECT_EQ(b->state, PROC_WAIT_LOCK);
    EXPECT_GE(b->lockDeadline, before + 10);
    EXPECT_LE(b->lockDeadline, ServerTime::timestamp() + 10);
    // heldLock also finds an entry whose claim is still queued; pending tells such an entry from a
    // real hold.
    HeldLock* held = heldLock(b, "n");
    ASSERT_NE(held, nullptr);
    EXPECT_TRUE(held->pending);
    // Run again while still queued: waiting again, same deadline, one count.
    b->state = PROC_RUNNING;
    // Moved back three seconds so that a deadline set anew by the second claim would differ, even
    // when both claims fall in the same second.
    b->lockDeadline -= 3;
    int32_t deadline = b->lockDeadline;
    EXPECT_FALSE(take(b, "n", LockExclusive));
    EXPECT_EQ(b->state, PROC_WAIT_LOCK);
    EXPECT_EQ(b->lockDeadline, deadline);
    EXPECT_EQ(heldLock(b, "n")->count, 1);
}

TEST_F(LockTable, HeldModeDecidesTheRelease) {
    Process* a = session();
    Process* b = session();
    // Shared first, then exclusive: only a count, the mode stays shared.
    ASSERT_TRUE(take(a, "m", LockShared));
    ASSERT_TRUE(take(a, "m", LockExclusive));
    EXPECT_EQ(heldLock(a, "m")->mode, LockShared);
    EXPECT_EQ(heldLock(a, "m")->count, 2);
    // Drops in the other mode still release the shared hold.
    EXPECT_EQ(serv_removeLock(a, "m", LockExclusive, 1), nullptr);
    // The second drop brings the count from 2 to 0 in all, and with no holder or waiter left the
    // name itself disappears from the table.
    EXPECT_EQ(serv_removeLock(a, "m", LockExclusive, 1), nullptr);
    EXPECT_FALSE(serv_lockExists("m"));
    // And the reverse: exclusive dropped as shared.
    ASSERT_TRUE(take(a, "m", LockExclusive));
    EXPECT_FALSE(take(b, "m", LockExclusive));
    EXPECT_EQ(db_funlock_proc("m", 0, a), nullptr);
    EXPECT_EQ(b->state, PROC_RUNNING);
    EXPECT_TRUE(take(b, "m", LockExclusive));
}

TEST_F(LockTable, ErrorsAndUnknownNames) {
    Process* a = session();
    EXPECT_STREQ(serv_addLock(nullptr, "x", LockShared), "Invalid parameter");
    EXPECT_STREQ(serv_addLock(a, nullptr, LockShared), "Invalid parameter");
    EXPECT_STREQ(serv_addLock(a, "x", 3), "Invalid parameter");
    EXPECT_EQ(heldLock(a, "x"), nullptr);  // a refused claim leaves no entry
    // With nothing held at all, a drop is an error. Further down, where a holds another lock,
    // dropping a name it does not hold returns null.
    EXPECT_STREQ(serv_removeLock(a, "x", LockShared, 1), "There are no locks to remove");
    EXPECT_STREQ(serv_removeLock(nullptr, "x", LockShared, 1), "Invalid parameter");
    ASSERT_TRUE(take(a, "held", LockShared));
    EXPECT_EQ(serv_removeLock(a, "other", LockShared, 1), nullptr);  // logged, not an error
    EXPECT_TRUE(serv_heldLock(a, "held"));
    // The path check covers both a step to the parent directory and a control character, for
    // locking and unlocking alike.
    EXPECT_STREQ(db_flock_proc("../x", 1, a), "Invalid path");
    EXPECT_STREQ(db_funlock_proc("a\x01", 1, a), "Invalid path");
    EXPECT_STREQ(serv_abandonAllLocks(nullptr), "Invalid parameter");
    EXPECT_EQ(serv_unlockFile("never", LockShared, a), nullptr);
}

// Both waiters pass their deadline, but only plain loses its entry. The one with a deferred
// operation set keeps its place in the queue and gets the lock when the holder drops it.
TEST_F(LockTable, TimeOutLeavesNoCountAndSparesCommits) {
    Process* holder = session();
    Process* commit = session();
    Process* plain = session();
    ASSERT_TRUE(take(holder, "t", LockExclusive));
    EXPECT_FALSE(take(commit, "t", LockExclusive));
    EXPECT_FALSE(take(plain, "t", LockShared));
    commit->deferredOp = DEFERRED_CLOSE_CACHE;
    // Not yet due: nothing changes.
    EXPECT_EQ(serv_ProcessLockTimeouts(), nullptr);
    EXPECT_NE(heldLock(plain, "t"), nullptr);
    // Puts both deadlines one second in the past, so the test need not sleep through the ten
    // seconds.
    commit->lockDeadline = plain->lockDeadline = int32_t(ServerTime::timestamp() - 1);
    EXPECT_EQ(serv_ProcessLockTimeouts(), nullptr);
    EXPECT_EQ(heldLock(plain, "t"), nullptr);
    ASSERT_NE(heldLock(commit, "t"), nullptr);
    EXPECT_TRUE(heldLock(commit, "t")->pending);
    // The timed-out session is never woken later; the commit is.
    plain->state = PROC_WAIT_INPUT;
    // plain was put in another state just above, so a stray wake would show as PROC_RUNNING.
    EXPECT_EQ(serv_removeLock(holder, "t", LockExclusive, 1), nullptr);
    EXPECT_EQ(plain->state, PROC_WAIT_INPUT);
    EXPECT_EQ(commit->state, PROC_RUNNING);
    commit->deferredOp = DEFERRED_NONE;
}

TEST_F(LockTable, EndedSessionsLeaveNoTrace) {
    Process* holder = session();
    Process* waiter = session();
    Process* next = session();
    ASSERT_TRUE(take(holder, "k", LockExclusive));
    ASSERT_TRUE(take(holder, "k", LockExclusive));
    // A second name under the other mode, to show that ending the session gives up everything it
    // holds and not just the contested lock.
    ASSERT_TRUE(take(holder, "other", LockShared));
    EXPECT_FALSE(take(waiter, "k", LockExclusive));
    EXPECT_FALSE(take(next, "k", LockExclusive));
    // Killed while waiting: off the queue, never woken.
    EXPECT_EQ(serv_abandonAllLocks(waiter), nullptr);
    EXPECT_TRUE(waiter->heldLocks.empty());
    waiter->state = PROC_HALTED;
    // Killed while holding (count 2): the next waiter gets it.
    EXPECT_EQ(serv_abandonAllLocks(holder), nullptr);
    // The halted state works as a marker: had the dead waiter still been queued ahead of next,
    // this release would have set it running.
    EXPECT_EQ(waiter->state, PROC_HALTED);
    EXPECT_EQ(next->state, PROC_RUNNING);
    EXPECT_TRUE(take(next, "k", LockExclusive));
    EXPECT_FALSE(serv_lockExists("other"));
}

TEST_F(LockTable, DroppingAWaitLeavesTheQueue) {
    Process* holder = session();
    Process* waiter = session();
    ASSERT_TRUE(take(holder, "f", LockExclusive));
    EXPECT_FALSE(take(waiter, "f", LockExclusive));
    // A forced drop of a claim still waiting.
    EXPECT_EQ(serv_removeLock(waiter, "f", LockExclusive, 1), nullptr);
    waiter->state = PROC_WAIT_INPUT;
    // With the waiter gone from the queue, this drop has nobody to hand over to, so the entry goes
    // too.
    EXPECT_EQ(serv_removeLock(holder, "f", LockExclusive, 1), nullptr);
    EXPECT_EQ(waiter->state, PROC_WAIT_INPUT);
    EXPECT_FALSE(serv_lockExists("f"));
}

// ---- the open-file table ----

class FileTable : public TempDataDir {
protected:
    void SetUp() override {
        TempDataDir::SetUp();
        serv_initLockList();
        installLockWaitHooks();
        serv_initFileList();
    }
    // Ending the sessions closes the files they have open, so it comes before the base class takes
    // down the data directory.
    void TearDown() override {
        for (auto& s : sessions) serv_abandonAllLocks(s.get());
        EXPECT_EQ(serv_fileCount(), 0);
        TempDataDir::TearDown();
    }
    Process* session() {
        sessions.emplace_back(new Process(nullptr));
        return sessions.back().get();
    }
    // Writes the file first, since it is opened for reading. It belongs to no session until
    // serv_addFile records it; a failed open is reported here and callers must still check for
    // null.
    OrvexdProtocol::DBFILE* open(const std::string& name) {
        writeBytes(path(name), "content");
        OrvexdProtocol::DBFILE* file = nullptr;
        EXPECT_EQ(db_fcopen_proc(path(name).c_str(), SRead, &file, nullptr, 0), nullptr);
        return file;
    }
    std::vector<std::unique_ptr<Process>> sessions;
};

TEST_F(FileTable, HandlesBelongToTheirSession) {
    Process* a = session();
    Process* b = session();
    OrvexdProtocol::DBFILE* file = open("one");
    ASSERT_NE(file, nullptr);
    int32_t h = file->getHandle();
    ASSERT_EQ(serv_addFile("/one", file, a), nullptr);
    FileNode* node = nullptr;
    ASSERT_EQ(serv_lookupFile(h, a, &node), nullptr);
    EXPECT_STREQ(node->path, "/one");
    EXPECT_EQ(node->file, file);
    EXPECT_EQ(node->pendingWriteError, nullptr);
    // Another session naming the handle does not reach it.
    EXPECT_STREQ(serv_lookupFile(h, b, &node), "protocol argument error");
    // The refused lookup also clears the node a's lookup had filled in, so no stale pointer to
    // another session's file is left behind.
    EXPECT_EQ(node, nullptr);
    // Removing through the wrong session returns null as a real removal does; only the count below
    // shows that the record stayed.
    EXPECT_EQ(serv_removeFile(h, b), nullptr);
    EXPECT_EQ(serv_fileCount(), 1);
    EXPECT_STREQ(serv_lookupFile(h + 1000, a, &node), "protocol argument error");
    // A handle already recorded is refused, the first record kept.
    EXPECT_STREQ(serv_addFile("/again", file, b), "database error");
    ASSERT_EQ(serv_lookupFile(h, a, &node), nullptr);
    EXPECT_STREQ(node->path, "/one");
    // The error text stays on the node until it is set to null again.
    serv_setFileWriteError(node, "disk full");
    EXPECT_STREQ(node->pendingWriteError, "disk full");
    serv_setFileWriteError(node, nullptr);
    EXPECT_EQ(node->pendingWriteError, nullptr);
    EXPECT_EQ(serv_removeFile(h, a), nullptr);
    EXPECT_TRUE(a->openFiles.empty());
    EXPECT_STREQ(serv_lookupFile(h, a, &node), "protocol argument error");
    // serv_removeFile only forgets the record, so the file is still open and has to be closed
    // here.
    db_fclose(file);
}

TEST_F(FileTable, EndingASessionClosesItsFiles) {
    Process* a = session();
    OrvexdProtocol::DBFILE* one = open("one");
    OrvexdProtocol::DBFILE* two = open("two");
    ASSERT_EQ(serv_addFile("/one", one, a), nullptr);
    ASSERT_EQ(serv_addFile("/two", two, a), nullptr);
    EXPECT_EQ(a->openFiles.front(), two->getHandle());  // newest first
    // The descriptor numbers are copied before the session ends, because the DBFILE objects must
    // not be used once it has closed them.
    int32_t fds[] = {one->getHandle(), two->getHandle()};
    EXPECT_EQ(serv_abandonAllLocks(a), nullptr);
    EXPECT_TRUE(a->openFiles.empty());
    EXPECT_EQ(serv_fileCount(), 0);
    // F_GETFD fails with -1 on a closed descriptor. Nothing may be opened between the session's
    // end and this check, or a reused number would look like a leak.
    for (int32_t fd : fds) EXPECT_EQ(fcntl(fd, F_GETFD), -1) << fd;
}

}  // namespace
