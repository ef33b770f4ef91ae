// Staged updates: a session's stack of levels, each listing the files written
// under a staged cache policy (path + "n" beside the current path + "c"),
// committed or abandoned as a whole. A commit holds every lock it needs, then
// writes its journal record and has it on stable storage before it is
// answered; the roll that follows renames the staged copies over the current
// ones (a current copy exists at every moment), syncs each directory, bumps
// the item versions and completes the record. A path stays reserved to the
// session whose level holds it: another session's write open waits for it as
// for an exclusive lock. One thread; no call sleeps or waits.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "general/runtime/globals.h"

namespace OrvexdProtocol {

struct LockHolder;

// Write state of one staged copy, shared by its entry and its open handles.
struct StagedCopy {
    int openWriters = 0;  // handles open for writing
    const char* error = nullptr;  // interned: a write or the close failed
};

enum StagedFlags : uint8_t { StagedDirectory = 1, StagedBackup = 2 };

struct StagedEntry {
    zyl_byte* path;  // interned full path without suffix (or a staged directory)
    zyl_byte* lockName;  // interned: the name the opener locked
    uint8_t flags;
    std::shared_ptr<StagedCopy> copy;  // null when not written through a staged open
};

// One staging level.
struct cache_list {
    std::list<StagedEntry> entries;  // newest first; one per path
    cache_list* next = nullptr;  // the enclosing level
    std::vector<zyl_byte*> claimed;  // interned names the pending commit claimed
    uint64_t record = 0;  // the commit's journal record once written
};

extern int cacheLevel;  // the depth last counted

int count_cache_depth(const cache_list* level);
void db_save_cache(cache_list** levels);
void db_restore_cache(cache_list** levels);
// The entries of level (it stays, empty), or with null every level and its
// entries. Files are not touched.
void db_destroy_cache(cache_list** levels, cache_list* level);
void db_init_cache_(LockHolder* session, bool push);
// Registers path (full, no suffix) in the innermost level, opening one when
// there is none. lockName is the name the opener locked; null derives it from
// the path by cutting the data directory off. A path already in the level
// keeps its entry and gains the backup flag of policy 2. copy, when given,
// becomes the entry's write state (a new entry) or is replaced by it.
const char* db_cache_file(LockHolder* session, const char* path, int policy, const char* lockName = nullptr,
                          std::shared_ptr<StagedCopy>* copy = nullptr);
void db_cache_dir(LockHolder* session, const char* path);
bool db_cache_is_empty(LockHolder* session);
// Session end: every level discarded, no file touched, reservations ended.
void db_clear_cache_(LockHolder* session);
void db_abandon_cache_(LockHolder* session, bool pop);
// Commit of the innermost level: db_commit_prepare, then db_commit_roll.
// Null or an error text; a commit that must wait leaves the session in
// PROC_WAIT_LOCK. name is descriptive only.
const char* db_close_cache_(LockHolder* session, bool pop, const char* name);
bool isSectionLockFile(const char* name);

// The write state an open of path in the innermost level writes into: the
// entry's own when the path is there, else a fresh one.
std::shared_ptr<StagedCopy> db_staged_copy_for(LockHolder* session, const char* path);

// Reservations. For a staged write open of lockName, in place of the plain
// exclusive claim: claims the lock and keeps the path reserved to the
// session. When another session's level holds the path, or a claim must
// wait, *acquired is false, nothing is held but a queued claim and the
// session is in PROC_WAIT_LOCK. Null or the lock table's error text.
const char* db_staged_write_lock(LockHolder* session, const char* lockName, bool* acquired);
// Undoes db_staged_write_lock after an open that failed.
void db_staged_write_unlock(LockHolder* session, const char* lockName);
// The lock name that stands for the reservation of lockName.
std::string db_staged_reservation_name(const char* lockName);

// Commits, in the steps a request takes.
enum CommitStep {
    CommitReady,  // prepared: the record is on stable storage (or nothing to record)
    CommitWaiting,  // a claim waits: the session is in PROC_WAIT_LOCK, run again when woken
    CommitRefused,  // error reply, nothing changed, the level kept
    CommitEndsSession,  // a file of the level is open for writing
    CommitRolled,  // rolled to the end
    CommitRolling,  // a rename failed and is retried by housekeeping
};
// Claims every lock of the innermost level's files (ascending names, stopping
// at the first that must wait), checks their staged copies, puts them (one
// syncfs per file system) and then the journal record on stable storage. *error is the reply text of
// CommitRefused and CommitEndsSession. A level already prepared is ready.
CommitStep db_commit_prepare(LockHolder* session, const char** error);
// Rolls the innermost level, preparing it first when that was not done;
// *rolled tells whether any file rolled. With a rename that failed the
// commit goes on in housekeeping (CommitRolling); calling again answers
// CommitRolling until it has ended, then CommitRolled once.
CommitStep db_commit_roll(LockHolder* session, bool pop, bool* rolled, const char** error);
// The session has a commit whose roll has not ended.
bool db_commit_rolling(LockHolder* session);
// The session waits for its rolling commit: it is woken when the roll ends.
void db_commit_wait(LockHolder* session);
// The session has ended but its commit still rolls: it keeps its locks,
// waits, and is halted when the roll ends.
void db_commit_end_session_when_rolled(LockHolder* session);
// Housekeeping: retries the renames that failed 25 s ago or more.
void db_commit_housekeeping();
// Server end: the rolls still retrying are dropped; their records stay in
// the journal for the next start to roll.
void db_commit_shutdown();

// Told of each rolled file (its lock name) before its lock is dropped.
typedef void (*CacheRollNotice)(const char* lockName);
void db_set_cache_roll_notice(CacheRollNotice notice);

// Seconds between the attempts of a failed rename, and attempts in all.
extern int32_t db_rename_retry_seconds;  // 25
inline constexpr int kRenameAttempts = 10;

}  // namespace OrvexdProtocol
