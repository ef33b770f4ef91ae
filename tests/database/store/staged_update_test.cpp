// Staged updates on real files: levels, commits with their backups and
// version bumps, abandons, claims that wait or would wait for ever, paths
// reserved to the session that staged them, and the staged writes, syncs,
// renames and journal writes that fail.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "database/store/database_cache.h"
#include "scripted_seam.h"
#include "staged_fixture.h"

using namespace OrvexdProtocol;

namespace {

// Stages new contents through sessions, commits or abandons them, and checks the real files, the
// version numbers, the journal and the lock table. A staged file sits in a ".dtn" copy beside the
// live ".dtc" until the roll renames it over; a backup, where asked for, becomes ".dtb".
// db_commit_prepare claims the paths and has the journal record in place when it answers
// CommitReady; only then may db_commit_roll rename, after which the journal is empty. Levels nest
// on the session's stagedLevels, and a ScriptedSeam records or fails the system calls made while
// it lives.
class StagedUpdates : public StagedFixture {};

// The renames of staged copies, in their order (not those of version files).
std::vector<std::string> stagedRenames(const ScriptedSeam& seam) {
    // A recorded call reads "rename from to", so the suffix followed by a space matches the source
    // path alone. A file renamed to a staged name would not be counted.
    std::vector<std::string> renames;
    for (const std::string& call : seam.callsOf("rename"))
        if (call.find(std::string(DB_new_suffix) + " ") != std::string::npos) renames.push_back(call);
    return renames;
}

// Both files exist beforehand, but only a.dt is staged with CacheStagedBackup, so b.dtb must not
// appear even though b had old content to lose.
TEST_F(StagedUpdates, TwoFilesCommittedNewestFirstWithOneBackupAndOneBump) {
    std::filesystem::create_directories(full("t"));
    writeBytes(full("t/a.dtc"), "old a");
    writeBytes(full("t/b.dtc"), "old b");
    Process* s = session();
    db_init_cache_(s, true);
    stage(s, "t/a.dt", "new a", CacheStagedBackup);
    stage(s, "t/b.dt", "new b", CacheStaged);
    // Made after the staging, so the calls looked at below are those of the commit.
    ScriptedSeam seam;
    const char* error = nullptr;
    bool rolled = false;
    ASSERT_EQ(commit(s, true, &error, &rolled), CommitRolled) << error;
    EXPECT_TRUE(rolled);
    EXPECT_EQ(readBytes(full("t/a.dtc")), "new a");
    EXPECT_EQ(readBytes(full("t/a.dtb")), "old a");
    EXPECT_EQ(readBytes(full("t/b.dtc")), "new b");
    for (const char* gone : {"t/a.dtn", "t/b.dtn", "t/b.dtb"}) EXPECT_FALSE(exists(full(gone))) << gone;
    const std::vector<std::string> renames = stagedRenames(seam);
    ASSERT_EQ(renames.size(), 2u);
    // b.dt was staged last and is renamed first.
    EXPECT_NE(renames[0].find("t/b.dtn"), std::string::npos);
    EXPECT_NE(renames[1].find("t/a.dtn"), std::string::npos);
    // The backup is a second link made before the rename: no moment without "c".
    EXPECT_EQ(seam.callsOf("link")[0], "link " + full("t/a.dtc") + " " + full("t/a.dtb"));
    // An untouched directory counts as version 1 here, so 2 means a single bump although two of
    // its files changed.
    EXPECT_EQ(version("t"), 2u);
    EXPECT_EQ(journalText(), "");
    EXPECT_EQ(s->stagedLevels, nullptr);
    // Neither the commit's claims nor the reservations taken by staging may outlive the roll.
    EXPECT_EQ(serv_lockCount(), 0);
}

// Levels work as a stack: abandon and commit both act on the top one. The inner abandon must
// therefore remove inner.dtn alone, and the commit that follows takes the outer level.
TEST_F(StagedUpdates, AbandonedInnerLevelLeavesTheOuterStaged) {
    std::filesystem::create_directories(full("t"));
    Process* s = session();
    db_init_cache_(s, true);
    stage(s, "t/outer.dt", "outer");
    db_init_cache_(s, true);
    stage(s, "t/inner.dt", "inner");
    EXPECT_EQ(count_cache_depth(s->stagedLevels), 2);
    db_abandon_cache_(s, true);
    EXPECT_FALSE(exists(full("t/inner.dtn")));
    EXPECT_TRUE(exists(full("t/outer.dtn")));
    EXPECT_EQ(count_cache_depth(s->stagedLevels), 1);
    // One level with one entry is left, so the session still has something to commit.
    EXPECT_FALSE(db_cache_is_empty(s));
    ASSERT_EQ(commit(s), CommitRolled);
    EXPECT_EQ(readBytes(full("t/outer.dtc")), "outer");
    EXPECT_FALSE(exists(full("t/inner.dtc")));
    // Abandon of everything: no staged copy, no reservation.
    db_init_cache_(s, true);
    stage(s, "t/gone.dt", "gone");
    db_abandon_cache_(s, true);
    EXPECT_FALSE(exists(full("t/gone.dtn")));
    EXPECT_EQ(serv_lockCount(), 0);
    // The first commit raised the version to 2; the abandoned level must not raise it again.
    EXPECT_EQ(version("t"), 2u);
}

// The first content is longer than the second, so bytes left over from it would show in the
// result. The second call also changes the mode, and the single entry must honour it: the backup
// holds "old", the content before the commit, not the first staged text.
TEST_F(StagedUpdates, AFileWrittenTwiceInOneLevelIsOneEntryWithTheLatestContent) {
    std::filesystem::create_directories(full("t"));
    writeBytes(full("t/a.dtc"), "old");
    Process* s = session();
    db_init_cache_(s, true);
    stage(s, "t/a.dt", "first, and longer", CacheStaged);
    stage(s, "t/a.dt", "second", CacheStagedBackup);
    ASSERT_EQ(s->stagedLevels->entries.size(), 1u);
    ScriptedSeam seam;
    ASSERT_EQ(commit(s), CommitRolled);
    EXPECT_EQ(readBytes(full("t/a.dtc")), "second");
    EXPECT_EQ(readBytes(full("t/a.dtb")), "old");
    EXPECT_EQ(stagedRenames(seam).size(), 1u);
}

TEST_F(StagedUpdates, VersionsGoUpForItemDirectoriesOnly) {
    struct Case {
        const char* file;
        const char* bumped;  // null: none
    } cases[] = {
        {"i/data.dt", "i"},
        {"i/lock.dt", nullptr},
        {"i/absno.dt", nullptr},
        {"i/version.dt", nullptr},
        {"i/treedatalock.dt", nullptr},
        {"i/sess.dt", nullptr},
        {"i/s1234567.dt", nullptr},
        {"i/l0000001.dt", nullptr},
        {"i/current.ver/x.dt", "i"},
        {"i/views/v.dt", "i"},
        {"top.dt", ""},
    };
    for (const Case& c : cases) {
        std::filesystem::create_directories(std::filesystem::path(full(c.file)).parent_path());
        // Read anew for each case, because the versions keep rising from one case to the next.
        const uint32_t before = c.bumped ? version(c.bumped) : 0;
        const uint32_t itemBefore = version("i");
        Process* s = session();
        db_init_cache_(s, true);
        stage(s, c.file, "x");
        ASSERT_EQ(commit(s), CommitRolled) << c.file;
        if (c.bumped)
            EXPECT_EQ(version(c.bumped), before + 1) << c.file;
        else
            EXPECT_EQ(version("i"), itemBefore) << c.file;
    }
    // Three files of one directory in one level: one bump.
    Process* s = session();
    db_init_cache_(s, true);
    const uint32_t before = version("i");
    for (const char* f : {"i/1.dt", "i/2.dt", "i/3.dt"}) stage(s, f, f);
    ASSERT_EQ(commit(s), CommitRolled);
    EXPECT_EQ(version("i"), before + 1);
}

// A commit that meets a reader stops in prepare, before anything is recorded or renamed. It does
// not resume by itself: the release only sets the session running, and prepare has to be called
// again.
TEST_F(StagedUpdates, ACommitWaitsForAReaderAndRollsWhenItLeaves) {
    std::filesystem::create_directories(full("t"));
    writeBytes(full("t/a.dtc"), "old");
    Process* s = session();
    Process* reader = session();
    db_init_cache_(s, true);
    stage(s, "t/a.dt", "new");
    bool acquired = false;
    // Locks go by the file's plain name with a leading slash, not by the ".dtc" or ".dtn" file on
    // disk.
    ASSERT_EQ(serv_addLock(reader, "/t/a.dt", LockShared, &acquired), nullptr);
    ASSERT_TRUE(acquired);
    const char* error = nullptr;
    EXPECT_EQ(db_commit_prepare(s, &error), CommitWaiting);
    EXPECT_EQ(s->state, PROC_WAIT_LOCK);
    // The journal stays empty while a claim is still waiting, so a stop at this point would leave
    // no commit to finish.
    EXPECT_EQ(journalText(), "");
    EXPECT_EQ(readBytes(full("t/a.dtc")), "old");
    serv_removeLock(reader, "/t/a.dt", LockShared, 1);
    EXPECT_EQ(s->state, PROC_RUNNING);
    ASSERT_EQ(db_commit_prepare(s, &error), CommitReady);
    EXPECT_NE(journalText(), "");
    EXPECT_EQ(heldLock(s, "/t/a.dt")->count, 1);  // the re-run did not count it twice
    bool rolled = false;
    // Allowed only after CommitReady. The roll moves the copy over the live file and empties the
    // journal.
    ASSERT_EQ(db_commit_roll(s, true, &rolled, &error), CommitRolled);
    EXPECT_EQ(readBytes(full("t/a.dtc")), "new");
    EXPECT_EQ(journalText(), "");
}

// The first commit may wait, as nothing yet waits for it. The second would close the circle: two
// needs b, held by one, which waits for a, held by two. It is refused at once instead of waiting,
// and its level stays so that it can be tried again.
TEST_F(StagedUpdates, CommitsThatNeedEachOthersLocksNeverWaitForEver) {
    std::filesystem::create_directories(full("t"));
    Process* one = session();
    Process* two = session();
    db_init_cache_(one, true);
    stage(one, "t/a.dt", "one");
    db_init_cache_(two, true);
    stage(two, "t/b.dt", "two");
    bool acquired = false;
    // Each holds, as a reader, what the other's commit needs.
    ASSERT_EQ(serv_addLock(one, "/t/b.dt", LockShared, &acquired), nullptr);
    ASSERT_EQ(serv_addLock(two, "/t/a.dt", LockShared, &acquired), nullptr);
    const char* error = nullptr;
    EXPECT_EQ(db_commit_prepare(one, &error), CommitWaiting);
    EXPECT_EQ(db_commit_prepare(two, &error), CommitRefused);
    EXPECT_STREQ(error, "Lock request timed out");
    EXPECT_EQ(two->state, PROC_RUNNING);
    EXPECT_EQ(two->stagedLevels->entries.size(), 1u);  // the level is kept
    EXPECT_TRUE(exists(full("t/b.dtn")));
    // The refused one lets go of its reader's lock: the other commit goes on.
    serv_removeLock(two, "/t/a.dt", LockShared, 1);
    EXPECT_EQ(one->state, PROC_RUNNING);
    // The wait ended without a commit, so this runs prepare again from the start before it rolls.
    ASSERT_EQ(commit(one), CommitRolled);
    // This shared lock was taken outside any level, so it is given back by hand; two's commit
    // needs the path to itself.
    serv_removeLock(one, "/t/b.dt", LockShared, 1);
    ASSERT_EQ(commit(two), CommitRolled);
    EXPECT_EQ(readBytes(full("t/a.dtc")), "one");
    EXPECT_EQ(readBytes(full("t/b.dtc")), "two");
}

// A staged file that has not been finished cannot be committed, and the answer is harsher than a
// refusal: the session must end. Nothing is recorded, and finishing the file afterwards gives no
// error but does not bring the live file into being.
TEST_F(StagedUpdates, ACommitWithAFileStillOpenForWritingEndsTheSession) {
    std::filesystem::create_directories(full("t"));
    Process* s = session();
    db_init_cache_(s, true);
    OrvexdProtocol::DBFILE* open = openStaged(s, "t/a.dt");
    ASSERT_NE(open, nullptr);
    const char* error = nullptr;
    EXPECT_EQ(db_commit_prepare(s, &error), CommitEndsSession);
    EXPECT_STREQ(error, "database protocol error");
    EXPECT_EQ(journalText(), "");
    EXPECT_EQ(finish(s, "t/a.dt", open, "late"), nullptr);
    EXPECT_FALSE(exists(full("t/a.dtc")));
}

// Staging reserves the path against other writers, while readers may still lock it because the
// live file is unchanged. The reservation ends with the level, whether by commit or by throwing it
// away.
TEST_F(StagedUpdates, AStagedPathIsReservedUntilItsLevelEnds) {
    std::filesystem::create_directories(full("t"));
    writeBytes(full("t/a.dtc"), "old");
    Process* owner = session();
    Process* writer = session();
    db_init_cache_(owner, true);
    stage(owner, "t/a.dt", "owner's");
    // Another writer waits, holding nothing; readers are not affected.
    db_init_cache_(writer, true);
    // A null answer here means "wait", not failure: the writer has to repeat the open once it is
    // running again. Its own level stays open meanwhile.
    EXPECT_EQ(openStaged(writer, "t/a.dt"), nullptr);
    EXPECT_EQ(writer->state, PROC_WAIT_LOCK);
    EXPECT_FALSE(serv_heldLock(writer, "/t/a.dt"));
    Process* reader = session();
    bool acquired = false;
    ASSERT_EQ(serv_addLock(reader, "/t/a.dt", LockShared, &acquired), nullptr);
    EXPECT_TRUE(acquired);
    serv_removeLock(reader, "/t/a.dt", LockShared, 1);
    EXPECT_EQ(readBytes(full("t/a.dtn")), "owner's");
    // The commit ends the reservation and wakes the writer, whose open goes on.
    ASSERT_EQ(commit(owner), CommitRolled);
    EXPECT_EQ(writer->state, PROC_RUNNING);
    // Repeats the open that waited, in the level begun before the wait. The live file still shows
    // the owner's text until the writer commits.
    stage(writer, "t/a.dt", "writer's");
    EXPECT_EQ(readBytes(full("t/a.dtc")), "owner's");
    // A level thrown away (the session ended) frees the path too.
    Process* third = session();
    db_init_cache_(third, true);
    EXPECT_EQ(openStaged(third, "t/a.dt"), nullptr);
    // The two calls a session's end needs here: one drops the staged levels, the other the locks.
    // The third session is checked after both.
    db_clear_cache_(writer);
    serv_abandonAllLocks(writer);
    EXPECT_EQ(third->state, PROC_RUNNING);
    stage(third, "t/a.dt", "third's");
    ASSERT_EQ(commit(third), CommitRolled);
    EXPECT_EQ(readBytes(full("t/a.dtc")), "third's");
}

// a.dt was staged with a backup, so the missing a.dtb shows that a skipped entry leaves its live
// file wholly alone. The other entry of the level commits as usual.
TEST_F(StagedUpdates, AMissingStagedCopyIsSkipped) {
    std::filesystem::create_directories(full("t"));
    writeBytes(full("t/a.dtc"), "old a");
    Process* s = session();
    db_init_cache_(s, true);
    stage(s, "t/a.dt", "new a", CacheStagedBackup);
    stage(s, "t/b.dt", "new b");
    std::filesystem::remove(full("t/a.dtn"));
    ASSERT_EQ(commit(s), CommitRolled);
    EXPECT_EQ(readBytes(full("t/a.dtc")), "old a");
    EXPECT_FALSE(exists(full("t/a.dtb")));
    EXPECT_EQ(readBytes(full("t/b.dtc")), "new b");
    EXPECT_EQ(serv_lockCount(), 0);
}

// The first pass fails three renames of a.dtn and then lets one through; the second fails as many
// as kRenameAttempts allows. The commit answers CommitRolling after the first failure, and
// housekeeping makes the later tries until the file is renamed or given up.
TEST_F(StagedUpdates, AFailedRenameIsRetriedByHousekeepingWhileTheSessionWaits) {
    std::filesystem::create_directories(full("t"));
    for (int failures : {3, kRenameAttempts}) {
        writeBytes(full("t/a.dtc"), "old a");
        Process* s = session();
        db_init_cache_(s, true);
        stage(s, "t/a.dt", "new a");
        // Staged last and so renamed first; b is already in place when the rename of a fails.
        stage(s, "t/b.dt", "new b");
        const uint32_t before = version("t");
        ScriptedSeam seam;
        seam.fail({"rename", "t/a.dtn", EIO, failures});
        const char* error = nullptr;
        bool rolled = false;
        ASSERT_EQ(db_commit_prepare(s, &error), CommitReady);
        ASSERT_EQ(db_commit_roll(s, true, &rolled, &error), CommitRolling);
        db_commit_wait(s);
        EXPECT_EQ(s->state, PROC_WAIT_LOCK);
        // The path stays locked and reserved meanwhile.
        Process* other = session();
        // Starts as true so that the false expected below must have been written by the call.
        bool acquired = true;
        ASSERT_EQ(serv_addLock(other, "/t/a.dt", LockShared, &acquired), nullptr);
        EXPECT_FALSE(acquired);
        serv_removeLock(other, "/t/a.dt", LockShared, 0);
        other->state = PROC_RUNNING;
        int rounds = 0;
        // The bound of 20 rounds keeps a roll that never finishes from hanging the test; the count
        // after the loop would then be wrong.
        for (; db_commit_rolling(s) && rounds < 20; ++rounds) db_commit_housekeeping();
        // One try at the commit and one each 25 s: the same attempt numbers.
        EXPECT_EQ(rounds, failures < kRenameAttempts ? failures : failures - 1);
        EXPECT_EQ(s->state, PROC_RUNNING);
        // The roll is called again after the wait to collect the final answer. It is CommitRolled
        // even where a.dt was given up.
        ASSERT_EQ(db_commit_roll(s, true, &rolled, &error), CommitRolled);
        EXPECT_TRUE(rolled);
        EXPECT_EQ(readBytes(full("t/b.dtc")), "new b");
        EXPECT_EQ(journalText(), "");
        EXPECT_EQ(serv_lockCount(), 0);
        if (failures < kRenameAttempts) {
            EXPECT_EQ(readBytes(full("t/a.dtc")), "new a");
            // For three failures: one try at the commit, two failing rounds and one that works
            // make four calls.
            EXPECT_EQ(seam.callsWith("rename " + full("t/a.dtn")).size(), size_t(failures + 1));
        } else {
            // Persistent: the copy is kept for a rename by hand and a later
            // start never rolls it.
            EXPECT_EQ(readBytes(full("t/a.dtc")), "old a");
            EXPECT_EQ(readBytes(full("t/a.dtn")), "new a");
            std::filesystem::remove(full("t/a.dtn"));
        }
        // With three failures both files change, with the full number only b does; either way the
        // directory goes up by one.
        EXPECT_EQ(version("t"), before + 1);  // for b
    }
}

TEST_F(StagedUpdates, AFailedStagedWriteIsTheCommitsAnswerAndChangesNothing) {
    std::filesystem::create_directories(full("t"));
    writeBytes(full("t/a.dtc"), "old");
    struct Case {
        const char* call;
        int error;
    } cases[] = {{"write", ENOSPC}, {"write", EIO}, {"close", EIO}};
    for (const Case& c : cases) {
        Process* s = session();
        db_init_cache_(s, true);
        stage(s, "t/b.dt", "fine");
        const char* failed = nullptr;
        {
            ScriptedSeam seam;
            OrvexdProtocol::DBFILE* file = openStaged(s, "t/a.dt");
            ASSERT_NE(file, nullptr);
            seam.fail({c.call, "t/a.dtn", c.error});
            failed = finish(s, "t/a.dt", file, std::string(100000, 'x'));
        }
        ASSERT_NE(failed, nullptr) << c.call;
        EXPECT_NE(std::string(failed).find(std::strerror(c.error)), std::string::npos) << failed;
        const char* error = nullptr;
        EXPECT_EQ(commit(s, true, &error), CommitRefused) << c.call;
        EXPECT_NE(std::string(error ? error : "").find(std::strerror(c.error)), std::string::npos) << c.call;
        EXPECT_EQ(readBytes(full("t/a.dtc")), "old");
        EXPECT_FALSE(exists(full("t/b.dtc")));
        EXPECT_EQ(journalText(), "");
        // Frees the reserved path. Otherwise the next case's new session would wait in openStaged
        // and get null.
        db_abandon_cache_(s, true);
    }
}

// Each case breaks one call on the way to a recorded commit. Unlike a failed staged write, such an
// error is not remembered by the level, so the commit can simply be repeated.
TEST_F(StagedUpdates, AFailedJournalWriteIsTheCommitsAnswerAndTheLevelIsKept) {
    std::filesystem::create_directories(full("t"));
    writeBytes(full("t/a.dtc"), "old");
    struct Case {
        const char* call;
        const char* path;
        int error;
    } cases[] = {{"write", "commit.journal", ENOSPC},
                 {"fdatasync", "commit.journal", EIO},
                 {"syncfs", "/t", EIO},
                 {"syncfs", "/t", ENOSPC},
                 {"open", "/t", ENOSPC}};
    for (const Case& c : cases) {
        Process* s = session();
        db_init_cache_(s, true);
        stage(s, "t/a.dt", "new");
        const char* error = nullptr;
        {
            // The fault lives as long as this block; the second commit below runs with the real
            // calls.
            ScriptedSeam seam;
            seam.fail({c.call, c.path, c.error});
            EXPECT_EQ(commit(s, true, &error), CommitRefused) << c.call;
        }
        // Compares only the start of the answer, so text after the system's error message is
        // allowed.
        EXPECT_EQ(std::string(error ? error : "").substr(0, std::strlen(std::strerror(c.error))),
                  std::strerror(c.error));
        EXPECT_EQ(readBytes(full("t/a.dtc")), "old");
        EXPECT_EQ(journalText(), "");
        EXPECT_EQ(serv_lockCount(), 1);  // only the reservation stays
        // Nothing lost: the same level commits once the disk is well.
        ASSERT_EQ(commit(s), CommitRolled) << c.call;
        EXPECT_EQ(readBytes(full("t/a.dtc")), "new");
        // Puts the old content back, as the next case expects to find it.
        writeBytes(full("t/a.dtc"), "old");
    }
}

}  // namespace

namespace {

class ScopedUpdates : public StagedFixture {};

// Records its run into a shared text.
struct Note : DatabaseCache::Command {
    // Keeps a reference to the text, which must therefore outlive the scope the note is attached
    // to. The notes are made with new and handed to attach(); the tests do not delete them.
    Note(std::string& log, char mark) : log(log), mark(mark) {}
    void run() override { log += mark; }
    std::string& log;
    char mark;
};

// Leaving a scope commits its level after success() or close(), and abandons it when neither was
// called. The attached commands follow the same rule: they run with a commit and are dropped with
// an abandon.
TEST_F(ScopedUpdates, AScopeCommitsOnSuccessAndAbandonsOtherwise) {
    std::filesystem::create_directories(full("t"));
    Process* s = session();
    std::string ran;
    {
        DatabaseCache cache("counter", __FILE__, __LINE__, true, s);
        EXPECT_EQ(DatabaseCache::getDBCache(), &cache);
        stage(s, "t/kept.dt", "kept");
        cache.attach(new Note(ran, '1'));
        cache.attach(new Note(ran, '2'));
        cache.success();
    }
    EXPECT_EQ(readBytes(full("t/kept.dtc")), "kept");
    EXPECT_EQ(ran, "21");  // newest first
    EXPECT_EQ(s->stagedLevels, nullptr);
    {
        DatabaseCache outer("outer", __FILE__, __LINE__, true, s);
        {
            DatabaseCache inner("inner", __FILE__, __LINE__, true, s);
            // The innermost open scope is the current one; when it ends, the scope around it takes
            // over again.
            EXPECT_EQ(DatabaseCache::getDBCache(), &inner);
            stage(s, "t/dropped.dt", "dropped");
            inner.attach(new Note(ran, 'x'));
        }
        EXPECT_EQ(DatabaseCache::getDBCache(), &outer);
        EXPECT_FALSE(exists(full("t/dropped.dtn")));
        stage(s, "t/outer.dt", "outer");
        outer.close();
    }
    // The inner scope's note would have added an 'x'.
    EXPECT_EQ(ran, "21");
    EXPECT_EQ(readBytes(full("t/outer.dtc")), "outer");
    EXPECT_EQ(DatabaseCache::getDBCache(), nullptr);
    EXPECT_EQ(serv_lockCount(), 0);
}

// defer() is the third way out of a scope: the level is neither committed nor abandoned, and the
// recorder is told which session still has it to do.
TEST_F(ScopedUpdates, ADeferredScopeLeavesItsLevelToTheSessionCore) {
    std::filesystem::create_directories(full("t"));
    Process* s = session();
    Process* recorded = nullptr;
    // The recorder is a lambda without captures, so it reaches the local variable through a
    // static. The static is set again on the next line because its initialiser runs only once.
    static Process** seen = nullptr;
    seen = &recorded;
    DatabaseCache::setDeferredCommitRecorder([](LockHolder* holder, bool pop) {
        Process* p = static_cast<Process*>(holder);
        *seen = p;
        p->deferredOp = pop ? DEFERRED_CLOSE_CACHE : DEFERRED_NONE;
    });
    {
        DatabaseCache cache("deferred", __FILE__, __LINE__, true, s);
        stage(s, "t/later.dt", "later");
        cache.defer();
    }
    // Taken out before the test returns, since a later call would write through seen into a local
    // that is gone.
    DatabaseCache::setDeferredCommitRecorder(nullptr);
    EXPECT_EQ(recorded, s);
    EXPECT_EQ(s->deferredOp, DEFERRED_CLOSE_CACHE);
    // The staged copy outlives the scope, ready for the roll.
    EXPECT_TRUE(exists(full("t/later.dtn")));
    // What the session core runs after the reply: claims and record, then the roll.
    const char* error = nullptr;
    bool rolled = false;
    EXPECT_EQ(db_commit_roll(s, true, &rolled, &error), CommitRolled);
    EXPECT_TRUE(rolled);
    EXPECT_EQ(readBytes(full("t/later.dtc")), "later");
    s->deferredOp = DEFERRED_NONE;
}

}  // namespace
