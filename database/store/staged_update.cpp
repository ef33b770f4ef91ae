// Staged updates: levels, reservations, and commits from their claims to
// their done line.
#include "database/store/staged_update.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <utility>

#include "database/store/commit_journal.h"
#include "database/store/data_dir.h"
#include "database/store/db_names.h"
#include "database/store/dbfile.h"
#include "database/store/item_version.h"
#include "database/store/server_locks.h"
#include "database/store/staged_roll.h"
#include "database/store/write_seam.h"
#include "general/runtime/catalogue.h"
#include "general/runtime/debug_log.h"
#include "general/runtime/server_time.h"
#include "general/runtime/str.h"
#include "general/runtime/sys_file.h"

namespace OrvexdProtocol {

// Keeps the files a session has staged in a stack of levels and commits the top level in two
// phases. db_commit_prepare claims the file locks, syncs the staged copies and appends a journal
// record; db_commit_roll then turns the entries into a CommitJob, which advance takes through
// renames, version bumps, directory syncs and the done line. A job that meets an error stays in
// the shared job list, and db_commit_housekeeping tries it again later. Reservations, which are
// locks with a prefixed name, keep a staged path from other sessions for as long as a level or an
// unfinished job of the session uses it.
int cacheLevel = 0;
// Added to the current time after a failed rename, directory sync or done line; a failure at 1000
// makes the job due again at 1025.
int32_t db_rename_retry_seconds = 25;

namespace {

using Debug::Logger;

Logger& log() { return Logger::getLogger(); }

CacheRollNotice rollNotice = nullptr;

// Put before a lock name to form its reservation: "/a/x.dt" is reserved as "..staged:/a/x.dt".
// settleReservations finds reservations by this prefix and cuts it off to get the lock name back.
const char kReservationPrefix[] = "..staged:";
const char Error_not_below_data_dir[] = "Invalid path";

// One file of a commit being rolled.
struct RollItem {
    std::string path;  // full, without suffix
    std::string lockName;
    bool backup;
    // Failed renames of this item over all tries of the job; at kRenameAttempts the item is given
    // up and the job moves on.
    int failures;
};

// A commit from the start of its roll to its done line.
struct CommitJob {
    LockHolder* session;
    uint64_t record;  // 0: nothing was recorded
    int depth;  // for the log lines
    std::vector<RollItem> items;  // list order, newest first
    // Kept between calls of advance, so a retry resumes at the item that failed. Items before it
    // no longer count as using their reservation.
    size_t next = 0;  // first item not rolled yet
    std::set<std::string> directories;  // synced once after their renames
    std::set<std::string> bumps;  // item directories whose versions go up
    // Stops a retry from bumping the versions a second time when a directory sync or the done line
    // failed after the bump.
    bool bumped = false;
    bool rolledAny = false;
    bool finished = false;
    bool sessionWaits = false;  // the session sleeps until the roll ends
    bool sessionEnded = false;  // the session is halted when the roll ends
    // Zero makes the job due at once.
    time_t nextTry = 0;
};

// Owns its jobs, which are freed by deleteJob or at shutdown. A session has at most one here,
// because db_commit_roll collects an existing job before it makes another.
std::list<CommitJob*> jobs;

// Frees the strings but leaves the entry in its list, so callers must clear the list afterwards.
void freeEntry(StagedEntry& e) {
    Str_Delete_Ex(nullptr, e.path);
    Str_Delete_Ex(nullptr, e.lockName);
}

CommitJob* jobOf(const LockHolder* session) {
    for (CommitJob* job : jobs)
        if (job->session == session) return job;
    return nullptr;
}

// Looks in the given level only, so the same path may be staged once in each level.
StagedEntry* findEntry(cache_list* level, const char* path) {
    if (!level || !path) return nullptr;
    for (StagedEntry& e : level->entries)
        if (!(e.flags & StagedDirectory) && std::strcmp(e.path, path) == 0) return &e;
    return nullptr;
}

// The Part's rule for server-composed paths: the data directory cut off.
std::string derivedLockName(const char* path) {
    const char* dataDir = db_data_dir ? db_data_dir : "";
    const size_t n = std::strlen(dataDir);
    // With the data directory "/srv/db", the path "/srv/db/a/x.dt" gets the lock name "/a/x.dt"; a
    // path that does not start with the directory is its own lock name.
    if (std::strncmp(path, dataDir, n) == 0) return path + n;
    return path;
}

// The path relative to the data directory without a leading "/", as the
// journal keeps it; false when the path is not below the data directory.
bool relativePath(const char* path, std::string* out) {
    std::string dir = db_data_dir ? db_data_dir : "";
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    const std::string full = path;
    if (dir.empty() || full.compare(0, dir.size(), dir) != 0) return false;
    // A matching prefix must end at a path boundary: "/srv/db2/x" is not below "/srv/db". The root
    // directory is exempt because its own name is that slash.
    if (full.size() > dir.size() && full[dir.size()] != '/' && dir != "/") return false;
    size_t at = dir.size();
    while (at < full.size() && full[at] == '/') ++at;
    *out = full.substr(at);
    // Empty when the path is the data directory itself, which is no file to roll.
    return !out->empty();
}

// Whether the session still needs the reservation of lockName: an entry of
// one of its levels, or a file of its commit being rolled.
bool sessionUsesName(LockHolder* session, const std::string& lockName) {
    for (cache_list* level = session->stagedLevels; level; level = level->next)
        for (const StagedEntry& e : level->entries)
            if (e.lockName && lockName == e.lockName) return true;
    for (const CommitJob* job : jobs) {
        if (job->session != session || job->finished) continue;
        for (size_t i = job->next; i < job->items.size(); ++i)
            if (job->items[i].lockName == lockName) return true;
    }
    return false;
}

// Ends every reservation the session holds and no longer needs.
void settleReservations(LockHolder* session) {
    const size_t prefix = std::strlen(kReservationPrefix);
    // Names are collected first, so that removing locks cannot disturb the walk over the held
    // locks.
    std::vector<std::string> unused;
    for (const auto& entry : session->heldLocks) {
        const HeldLock& held = entry.second;
        // A reservation still being waited for is left alone, since db_staged_write_lock comes
        // back for it.
        if (held.pending || std::strncmp(held.name, kReservationPrefix, prefix) != 0) continue;
        if (!sessionUsesName(session, held.name + prefix)) unused.push_back(held.name);
    }
    for (const std::string& name : unused) serv_removeLock(session, name.c_str(), LockExclusive, 1);
}

// Gives back just the locks that db_commit_prepare asked for; locks the session held before are
// not in the list and stay held.
void releaseClaims(LockHolder* session, cache_list* level) {
    for (zyl_byte* name : level->claimed) {
        serv_removeLock(session, name, LockExclusive, 1);
        Str_Delete_Ex(nullptr, name);
    }
    level->claimed.clear();
}

// Frees the names without touching the locks. db_commit_roll needs this, because the job drops
// those locks itself, item by item.
void forgetClaims(cache_list* level) {
    for (zyl_byte* name : level->claimed) Str_Delete_Ex(nullptr, name);
    level->claimed.clear();
}

// The item directory whose version a commit of lockName bumps; false for the
// files that carry no item data of their own.
bool versionDirectory(const std::string& lockName, std::string* dir) {
    const std::string::size_type slash = lockName.rfind('/');
    const std::string base = slash == std::string::npos ? lockName : lockName.substr(slash + 1);
    static const char* const exempt[] = {"lock.dt", "absno.dt", "version.dt", "treedatalock.dt"};
    for (const char* name : exempt)
        if (base == name) return false;
    if (isSessionFile(base.c_str()) || isSectionLockFile(base.c_str())) return false;
    std::string directory = slash == std::string::npos ? std::string() : lockName.substr(0, slash);
    const std::string::size_type last = directory.rfind('/');
    const std::string lastName = last == std::string::npos ? directory : directory.substr(last + 1);
    // Files in these two subdirectories belong to the item above them: "/a/b/views/x.dt" gives
    // "/a/b", while "/a/b/x.dt" gives "/a/b" directly.
    if (lastName == "current.ver" || lastName == "views")
        directory = last == std::string::npos ? std::string() : directory.substr(0, last);
    *dir = directory;
    return true;
}

// The journal's form of an item directory, and back.
std::string journalDirectory(const std::string& dir) {
    size_t at = 0;
    while (at < dir.size() && dir[at] == '/') ++at;
    // "/a/b" is stored as "a/b", and the start-up roll puts one slash back in front.
    return dir.substr(at);
}

// An error is only logged, because by now the item is rolled or given up and the job has to go on.
void dropItemLock(CommitJob& job, const RollItem& item) {
    if (const char* error = serv_removeLock(job.session, item.lockName.c_str(), LockExclusive, 1))
        log().writeLn(Logger::LogMinimal, "Cache remove lock error: %s", error);
}

// Ending outranks waking when both flags are set. With neither set nobody sleeps on the job and
// nothing is called.
void wakeSession(CommitJob& job) {
    if (job.sessionEnded) {
        serv_holderEnds(job.session);
    } else if (job.sessionWaits) {
        UnblockProcess(job.session);
    }
}

// Renames, then directory syncs, version bumps and the done line. Stops at a
// failure, to go on at the job's next try.
void advance(CommitJob& job) {
    // Can be called again after any early return: next, bumped and the shrinking directory set
    // record what is already done.
    const time_t now = ServerTime::timestamp();
    while (job.next < job.items.size()) {
        RollItem& item = job.items[job.next];
        const char* error = nullptr;
        const char* warning = nullptr;
        const RollOutcome outcome = db_roll_staged_copy(item.path, item.backup, &error, &warning);
        if (warning) log().writeLn(Logger::LogMinimal, "Cache backup rename warning: %s", warning);
        if (outcome == RollFailed) {
            item.failures += 1;
            log().writeLn(Logger::LogMinimal, "Cache rename error (attempt %d of %d):\n%s", item.failures,
                          kRenameAttempts, error);
            if (item.failures < kRenameAttempts) {
                // The items behind this one wait as well, so the list order holds across retries.
                job.nextTry = now + db_rename_retry_seconds;
                return;
            }
            // Counted as rolled: the copy stays for a rename by hand, and
            // nothing tells of a change that did not happen.
            log().writeLn(Logger::LogAlways, "Cache rename persistent error: %s\nPlease rename manually", error);
            dropItemLock(job, item);
        } else if (outcome == RollRenamed) {
            if (item.failures) log().writeLn(Logger::LogMinimal, "Cache rename success");
            log().writeLn(5, "%d: rolling %s%s", job.depth, item.path.c_str(), DB_current_suffix);
            job.rolledAny = true;
            job.directories.insert(ws_parent_directory(item.path));
            // Told while the file's lock is still held, before any other session can get it.
            if (rollNotice) rollNotice(item.lockName.c_str());
            dropItemLock(job, item);
            std::string dir;
            if (versionDirectory(item.lockName, &dir)) job.bumps.insert(dir);
        } else {
            // Nothing was staged, so there is no notice, sync or version bump, but the lock still
            // has to be given up.
            dropItemLock(job, item);
        }
        job.next += 1;
    }
    // The versions first: one sync of each directory then covers its renamed
    // copies and its version file alike.
    if (!job.bumped) {
        for (const std::string& dir : job.bumps) {
            ItemVersion version(dir.c_str());
            ++version;
            if (const char* error = version.saveLeavingDirectorySync())
                log().writeLn(Logger::LogMinimal, "Cache version error: %s: %s", dir.c_str(), error);
            else
                job.directories.insert(ws_parent_directory(version.getPath()));
        }
        // Set even if a save failed: a version error is logged and not tried again.
        job.bumped = true;
    }
    // Each directory leaves the set only after its sync succeeded, so a retry starts with the one
    // that failed.
    while (!job.directories.empty()) {
        const std::string dir = *job.directories.begin();
        if (const char* error = ws_sync_path(dir.c_str(), true)) {
            log().writeLn(Logger::LogAlways, "Cache directory sync error: %s", error);
            job.nextTry = now + db_rename_retry_seconds;
            return;
        }
        job.directories.erase(job.directories.begin());
    }
    // The done line comes after the syncs. Written earlier, it could survive a crash that lost a
    // rename, and the next start would then skip the record.
    if (job.record) {
        if (const char* error = journal_done(job.record)) {
            // The paths stay reserved until the record is complete.
            log().writeLn(Logger::LogAlways, "Commit journal error: %s", error);
            job.nextTry = now + db_rename_retry_seconds;
            return;
        }
    }
    // Set before the wake, so that a session calling db_commit_roll again collects its result
    // instead of hearing CommitRolling.
    job.finished = true;
    settleReservations(job.session);
    wakeSession(job);
}

void deleteJob(CommitJob* job) {
    jobs.remove(job);
    delete job;
}

// A job nobody collects goes when it ends.
void dropIfUncollected(CommitJob* job) {
    // A finished job with a sleeping session is kept, because that session still has to read
    // rolledAny through db_commit_roll.
    if (job->finished && (!job->sessionWaits || job->sessionEnded)) deleteJob(job);
}

// Forgets the entries but leaves the staged files on disk; db_abandon_cache_ is the one that
// deletes them.
void destroyEntries(cache_list* level, int depth) {
    for (StagedEntry& e : level->entries) {
        log().writeLn(5, "ERROR: %d: destroying file %s in cache", depth, e.path);
        freeEntry(e);
    }
    level->entries.clear();
}

// A prepared level that goes unrolled must not be rolled by a later start.
void completeRecord(cache_list* level) {
    if (!level->record) return;
    if (const char* error = journal_done(level->record))
        log().writeLn(Logger::LogAlways, "Commit journal error: %s", error);
    // Cleared even when the done line could not be written, so the level no longer counts as
    // prepared.
    level->record = 0;
}

}  // namespace

// Counts from the given level down, so the bottom level is 1 and null is 0. It also sets the
// global cacheLevel, even when called just for a log line.
int count_cache_depth(const cache_list* level) {
    int depth = 0;
    for (; level; level = level->next) ++depth;
    cacheLevel = depth;
    return depth;
}

void db_save_cache(cache_list** levels) {
    log().writeLn(5, "%d: cache save", count_cache_depth(*levels));
    cache_list* level = new cache_list();
    level->next = *levels;
    *levels = level;
}

// Drops the top level and makes the one below current. The claimed locks are not released here, so
// callers that want them back must call releaseClaims first.
void db_restore_cache(cache_list** levels) {
    if (!*levels) return;
    log().writeLn(5, "%d: cache restore", count_cache_depth(*levels));
    cache_list* level = *levels;
    destroyEntries(level, count_cache_depth(level));
    forgetClaims(level);
    completeRecord(level);
    *levels = level->next;
    delete level;
}

// With a level, empties just that level and leaves its claims and record; with null, tears down
// the whole stack.
void db_destroy_cache(cache_list** levels, cache_list* level) {
    if (level) {
        destroyEntries(level, count_cache_depth(level));
        return;
    }
    while (*levels) {
        cache_list* top = *levels;
        destroyEntries(top, count_cache_depth(top));
        forgetClaims(top);
        completeRecord(top);
        *levels = top->next;
        delete top;
    }
}

void db_init_cache_(LockHolder* session, bool push) {
    if (!session) return;
    if (push)
        db_save_cache(&session->stagedLevels);
    else
        zyl_assert_fn("DatabaseCache: Protocol error - init_cache, false", __FILE__, __LINE__);
    // db_cache_file uses the top level right after this call, so one has to exist.
    if (!session->stagedLevels) session->stagedLevels = new cache_list();
    db_destroy_cache(&session->stagedLevels, session->stagedLevels);
}

// Opening a path again in the same level shares one StagedCopy, and with it the writer count and
// the error that prepare checks. Otherwise the caller gets a new one, which is not attached to an
// entry until db_cache_file is given it.
std::shared_ptr<StagedCopy> db_staged_copy_for(LockHolder* session, const char* path) {
    if (session)
        if (StagedEntry* e = findEntry(session->stagedLevels, path))
            if (e->copy) return e->copy;
    return std::make_shared<StagedCopy>();
}

const char* db_cache_file(LockHolder* session, const char* path, int policy, const char* lockName,
                          std::shared_ptr<StagedCopy>* copy) {
    if (!session || !path) return Error_Database_error;
    if (!session->stagedLevels) db_init_cache_(session, false);
    cache_list* level = session->stagedLevels;
    const uint8_t backup = policy == CacheStagedBackup ? StagedBackup : 0;
    if (StagedEntry* e = findEntry(level, path)) {
        // One entry per path: the latest content, the backup if any open asked.
        e->flags |= backup;
        if (copy) e->copy = *copy;
    } else {
        const std::string name = lockName ? std::string(lockName) : derivedLockName(path);
        // Added at the front, which makes the roll run newest first. Both strings are duplicates
        // owned by the entry until freeEntry.
        level->entries.push_front(StagedEntry{Str_Save_Ex(nullptr, path), Str_Save_Ex(nullptr, name.c_str()), backup,
                                              copy ? *copy : nullptr});
    }
    log().writeLn(5, "%d: caching file %s", count_cache_depth(level), path);
    return nullptr;
}

// A directory entry is neither journaled nor rolled; its use is that db_abandon_cache_ deletes the
// directory. Unlike db_cache_file, this does not create a missing level.
void db_cache_dir(LockHolder* session, const char* path) {
    if (!session || !path || !session->stagedLevels) return;
    session->stagedLevels->entries.push_front(
        StagedEntry{Str_Save_Ex(nullptr, path), Str_Save_Ex(nullptr, path), StagedDirectory, nullptr});
}

bool db_cache_is_empty(LockHolder* session) {
    bool empty = true;
    for (cache_list* level = session ? session->stagedLevels : nullptr; level && empty; level = level->next)
        empty = level->entries.empty();
    const int depth = count_cache_depth(session ? session->stagedLevels : nullptr);
    log().writeLn(5, empty ? "%d: cache is empty" : "%d: cache not empty", depth);
    return empty;
}

void db_clear_cache_(LockHolder* session) {
    if (!session) return;
    // Must come before the levels are destroyed, since that frees the claim names without
    // releasing the locks.
    for (cache_list* level = session->stagedLevels; level; level = level->next) releaseClaims(session, level);
    db_destroy_cache(&session->stagedLevels, nullptr);
    for (auto it = jobs.begin(); it != jobs.end();) {
        // The iterator moves on before the job is deleted, as the deletion removes its list node.
        // Unfinished jobs stay and roll on without the session's levels.
        CommitJob* job = *it++;
        if (job->session == session && job->finished) deleteJob(job);
    }
    settleReservations(session);
}

void db_abandon_cache_(LockHolder* session, bool pop) {
    cache_list* level = session ? session->stagedLevels : nullptr;
    if (!level) return;
    const int depth = count_cache_depth(level);
    for (StagedEntry& e : level->entries) {
        log().writeLn(5, "%d: abandoning %s", depth, e.path);
        if (e.flags & StagedDirectory) {
            sys_unix_dir_delete(e.path);
        } else {
            const std::string staged = std::string(e.path) + DB_new_suffix;
            ws_unlink_if_present(staged.c_str());
        }
        freeEntry(e);
    }
    level->entries.clear();
    // Locks go back after the staged files are gone, so the next holder does not meet them.
    releaseClaims(session, level);
    completeRecord(level);
    if (pop) db_restore_cache(&session->stagedLevels);
    // Runs last, because a name counts as unused only once no entry mentions it.
    settleReservations(session);
}

// Built to be called again after CommitWaiting: the claims gained so far stay listed in the level,
// and the next call carries on from them. A refusal after claiming has begun gives them back.
CommitStep db_commit_prepare(LockHolder* session, const char** error) {
    *error = nullptr;
    cache_list* level = session ? session->stagedLevels : nullptr;
    // A record number marks the level as prepared, so a second call does not journal it twice.
    if (!level || level->record) return CommitReady;
    std::vector<const StagedEntry*> files;
    for (const StagedEntry& e : level->entries)
        if (!(e.flags & StagedDirectory)) files.push_back(&e);
    if (files.empty()) return CommitReady;
    for (const StagedEntry* e : files) {
        if (e->copy && e->copy->openWriters > 0) {
            *error = Error_Database_protocol_error;
            return CommitEndsSession;
        }
    }
    // One failed write refuses the whole level before anything is renamed. Claims may exist here
    // from an earlier call that had to wait.
    for (const StagedEntry* e : files) {
        if (e->copy && e->copy->error) {
            releaseClaims(session, level);
            *error = e->copy->error;
            return CommitRefused;
        }
    }

    // Claims in ascending name order; the first that must wait ends the run.
    std::set<std::string> names;
    // A common order keeps two commits from each holding what the other wants next, and the set
    // merges entries that share a lock name.
    for (const StagedEntry* e : files) names.insert(e->lockName);
    for (const std::string& name : names) {
        if (serv_heldLock(session, name.c_str())) continue;
        bool acquired = false;
        if (const char* failed = serv_addLock(session, name.c_str(), LockExclusive, &acquired)) {
            releaseClaims(session, level);
            *error = failed;
            return CommitRefused;
        }
        // A name that waited in an earlier call is already listed; listing it twice would remove
        // its lock twice.
        const bool known =
            std::any_of(level->claimed.begin(), level->claimed.end(), [&](const zyl_byte* n) { return name == n; });
        // Listed before the result is looked at, so that a request still in the queue is withdrawn
        // too when the claims are released.
        if (!known) level->claimed.push_back(Str_Save_Ex(nullptr, name.c_str()));
        if (acquired) continue;
        // Locks held from before the commit can still form a ring: this session holds "/b" and
        // wants "/a", while the holder of "/a" waits for "/b".
        if (!serv_waitClosesRing(session, name.c_str())) return CommitWaiting;
        // Waiting would be for ever: give the claims up and refuse.
        serv_removeLock(session, name.c_str(), LockExclusive, 0);
        // The waiting request was just withdrawn, so its name leaves the list before releaseClaims
        // goes over the rest.
        for (auto it = level->claimed.begin(); it != level->claimed.end(); ++it) {
            if (name == *it) {
                Str_Delete_Ex(nullptr, *it);
                level->claimed.erase(it);
                break;
            }
        }
        releaseClaims(session, level);
        serv_holderResumes(session);
        *error = Error_Lock_request_timed_out;
        return CommitRefused;
    }

    // Every staged copy and its name on stable storage before the record:
    // one syncfs per file system the copies are on.
    JournalRecord record;
    // Keyed by device number: copies in three directories on two file systems lead to two syncs.
    std::map<dev_t, std::string> fileSystems;
    std::set<std::string> directories;  // each looked at once
    std::set<std::string> bumps;
    for (const StagedEntry* e : files) {
        std::string relative;
        // The journal keeps relative paths and the start-up roll joins them to the data directory,
        // so a file elsewhere could not be rolled forward.
        if (!relativePath(e->path, &relative)) {
            releaseClaims(session, level);
            *error = Error_not_below_data_dir;
            return CommitRefused;
        }
        const std::string dir = ws_parent_directory(e->path);
        struct stat st;
        if (directories.insert(dir).second && stat(dir.c_str(), &st) == 0) fileSystems.emplace(st.st_dev, dir);
        record.entries.push_back({relative, (e->flags & StagedBackup) != 0});
        std::string item;
        if (versionDirectory(e->lockName, &item)) bumps.insert(journalDirectory(item));
    }
    for (const auto& fs : fileSystems) {
        if (const char* failed = ws_sync_file_system(fs.second.c_str())) {
            releaseClaims(session, level);
            *error = failed;
            return CommitRefused;
        }
    }
    record.bumps.assign(bumps.begin(), bumps.end());
    // This is the point of commitment. A stop before it leaves no record to roll; a stop after it
    // lets the next start finish the renames.
    if (const char* failed = journal_append(record)) {
        releaseClaims(session, level);
        *error = failed;
        return CommitRefused;
    }
    level->record = record.id;
    return CommitReady;
}

// Starts a roll, or collects one started earlier. CommitRolling means the job goes on in
// housekeeping and the caller has to ask again; *rolled is true once at least one file was
// renamed.
CommitStep db_commit_roll(LockHolder* session, bool pop, bool* rolled, const char** error) {
    *rolled = false;
    *error = nullptr;
    if (!session) return CommitRolled;
    // Looked at before the levels, so a woken session gets the result of its old commit and does
    // not begin a new one.
    if (CommitJob* job = jobOf(session)) {
        if (!job->finished) return CommitRolling;
        *rolled = job->rolledAny;
        deleteJob(job);
        return CommitRolled;
    }
    cache_list* level = session->stagedLevels;
    if (!level) return CommitRolled;
    // Callers may skip the prepare call. Its waiting or refusal is passed on unchanged, with the
    // entries still in the level for another try.
    if (!level->record) {
        const CommitStep step = db_commit_prepare(session, error);
        if (step != CommitReady) return step;
    }
    CommitJob* job = new CommitJob();
    job->session = session;
    job->record = level->record;
    job->depth = count_cache_depth(level);
    for (StagedEntry& e : level->entries) {
        if (!(e.flags & StagedDirectory))
            job->items.push_back(RollItem{e.path, e.lockName, (e.flags & StagedBackup) != 0, 0});
        freeEntry(e);
    }
    level->entries.clear();
    // The record belongs to the job from here. Left in the level, it would be marked done by
    // db_restore_cache below, before any file was renamed.
    level->record = 0;
    // The claims are the items' locks now, dropped one by one as they roll.
    forgetClaims(level);
    if (pop) db_restore_cache(&session->stagedLevels);
    jobs.push_back(job);
    advance(*job);
    if (!job->finished) return CommitRolling;
    *rolled = job->rolledAny;
    deleteJob(job);
    return CommitRolled;
}

// The step is not passed on: null means that no error was set, not that the roll is complete.
// db_commit_rolling tells whether it still runs.
const char* db_close_cache_(LockHolder* session, bool pop, const char* name) {
    (void)name;
    bool rolled = false;
    const char* error = nullptr;
    db_commit_roll(session, pop, &rolled, &error);
    return error;
}

bool db_commit_rolling(LockHolder* session) {
    CommitJob* job = jobOf(session);
    return job && !job->finished;
}

void db_commit_wait(LockHolder* session) {
    CommitJob* job = jobOf(session);
    // Without an unfinished job nothing would wake the session again, so it must not be put to
    // sleep.
    if (!job || job->finished) return;
    job->sessionWaits = true;
    serv_holderWaits(session);
}

void db_commit_end_session_when_rolled(LockHolder* session) {
    CommitJob* job = jobOf(session);
    if (!job || job->finished) return;
    // Makes the job end the session when it finishes, and also lets housekeeping delete the job,
    // since nobody will collect it.
    job->sessionEnded = true;
    serv_holderWaits(session);
}

void db_commit_housekeeping() {
    const time_t now = ServerTime::timestamp();
    // Gathered first, because dropping a finished job changes the list being walked.
    std::vector<CommitJob*> due;
    for (CommitJob* job : jobs)
        if (!job->finished && now >= job->nextTry) due.push_back(job);
    for (CommitJob* job : due) {
        advance(*job);
        dropIfUncollected(job);
    }
}

// Frees the jobs without waking their sessions. Unfinished records keep no done line, which is
// what makes the start-up roll pick them up.
void db_commit_shutdown() {
    for (CommitJob* job : jobs) {
        if (!job->finished)
            log().writeLn(Logger::LogAlways, "Commit journal record %llu is left for the next start to roll",
                          static_cast<unsigned long long>(job->record));
        delete job;
    }
    jobs.clear();
}

void db_set_cache_roll_notice(CacheRollNotice notice) { rollNotice = notice; }

std::string db_staged_reservation_name(const char* lockName) {
    return std::string(kReservationPrefix) + (lockName ? lockName : "");
}

// Null with *acquired false means the session is queued and has to call again once woken. On
// success it holds both the file lock and the reservation, and the reservation is what outlasts
// the file lock while the path is staged.
const char* db_staged_write_lock(LockHolder* session, const char* lockName, bool* acquired) {
    *acquired = false;
    if (!session || !lockName) return Error_Invalid_parameter;
    const std::string reservation = db_staged_reservation_name(lockName);
    bool reserved = false;
    if (HeldLock* held = heldLock(session, reservation.c_str())) {
        if (held->pending) {
            // Woken for the reservation, or still queued for it.
            bool granted = false;
            if (const char* e = serv_addLock(session, reservation.c_str(), LockExclusive, &granted)) return e;
            if (!granted) return nullptr;
        }
        reserved = true;
    }
    bool granted = false;
    if (const char* e = serv_addLock(session, lockName, LockExclusive, &granted)) {
        // Drops the reservation only if no level or running job uses the path, so one that covers
        // a staged file survives this failure.
        if (reserved) settleReservations(session);
        return e;
    }
    if (!granted) {
        // Never wait for the file while holding a reservation nothing uses.
        if (reserved) settleReservations(session);
        return nullptr;
    }
    // Checked with the file lock in hand: the file may be free while another session still has an
    // uncommitted copy of it staged.
    if (!reserved && serv_lockExists(reservation.c_str())) {
        // Another session's level holds the path: wait for it with nothing held.
        serv_removeLock(session, lockName, LockExclusive, 1);
        bool got = false;
        if (const char* e = serv_addLock(session, reservation.c_str(), LockExclusive, &got)) return e;
        if (!got) return nullptr;
        if (const char* e = serv_addLock(session, lockName, LockExclusive, &granted)) return e;
        if (!granted) {
            settleReservations(session);
            return nullptr;
        }
        *acquired = true;
        return nullptr;
    }
    if (!reserved) {
        bool got = false;
        if (const char* e = serv_addLock(session, reservation.c_str(), LockExclusive, &got)) {
            // Gives the file lock back, so a failure leaves the caller with neither of the two.
            serv_removeLock(session, lockName, LockExclusive, 1);
            return e;
        }
    }
    *acquired = true;
    return nullptr;
}

void db_staged_write_unlock(LockHolder* session, const char* lockName) {
    if (!session || !lockName) return;
    serv_removeLock(session, lockName, LockExclusive, 1);
    // Keeps the reservation if the path was staged in the meantime, so other sessions stay out
    // until the commit or the abandon.
    settleReservations(session);
}

// Tests the length, the first letter and one digit, and no more: "l0000001.dt" has 11 characters
// and passes, "lock.dt" has 7 and fails, and null is false.
bool isSectionLockFile(const char* name) {
    return name && std::strlen(name) == 11 && name[0] == 'l' && name[1] >= '0' && name[1] <= '9';
}

}  // namespace OrvexdProtocol
