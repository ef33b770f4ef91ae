// The server's lock table and open-file table. Named locks (a database-relative
// path or a derived name) are taken shared or exclusive, nested per lock
// holder (a session of the server); a claim that cannot be granted parks the
// holder through the server's wait hooks, never a blocked call. Open files
// are kept by handle, and each handle is reachable only through the holder
// that opened it. One thread, no locking inside.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <string>

#include "general/runtime/globals.h"

namespace OrvexdProtocol {

class DBFILE;
struct cache_list;

enum { LockExclusive = 1, LockShared = 2 };

// One entry of a session's held-lock map.
struct HeldLock {
    zyl_byte* name;  // interned
    bool pending;  // the session waits for the lock
    int32_t mode;  // LockExclusive or LockShared, as first requested
    int32_t count;  // nesting
};

// Keyed and ordered by the interned name pointer.
typedef std::map<const zyl_byte*, HeldLock> HeldLockMap;

// Handles, newest first.
typedef std::list<int32_t> OpenFileList;

// What the store keeps for one holder of locks and files: a session of the
// server, which is one (Process derives from it). The store knows nothing
// else of a session and moves it only through the LockWaitHooks.
struct LockHolder {
    HeldLockMap heldLocks;
    OpenFileList openFiles;
    int32_t lockDeadline = 0;  // server clock: when the claim it waits for times out
    cache_list* stagedLevels = nullptr;  // its staged updates, innermost level first
};

// How waits move a holder; the server installs them at start-up. Without
// them a wait changes nothing but the store's own tables.
struct LockWaitHooks {
    // Its claim must wait: it stops until woken (once per wait).
    void (*wait)(LockHolder* waiter);
    // The lock was handed to it: it runs again.
    void (*wake)(LockHolder* waiter);
    // Its deadline passed: false keeps it waiting (a staged-update commit is
    // never given up); else its claim is dropped and timedOut answers it.
    bool (*mayTimeOut)(const LockHolder* waiter);
    void (*timedOut)(LockHolder* waiter);
    // A wait it began was given up at once: it goes on running.
    void (*resume)(LockHolder* holder);
    // It must end now (a commit it waited for rolled after its end was asked).
    void (*end)(LockHolder* holder);
};
void serv_setLockWaitHooks(const LockWaitHooks* hooks);
// The hooks for the store's other modules (staged updates); each does
// nothing without them.
void serv_holderWaits(LockHolder* holder);
void serv_holderResumes(LockHolder* holder);
void serv_holderEnds(LockHolder* holder);

// One entry of the open-file table.
struct FileNode {
    zyl_byte* path;  // interned database-relative name it was opened under
    DBFILE* file;  // the open file
    zyl_byte* pendingWriteError;  // interned; left by a deferred write, reported at close
};

// Callbacks of the lock queues, over a LockHolder. Block: lockDeadline = now
// + 10 s and the wait hook. Unblock: the wake hook.
void BlockProcess(void* holder);
void UnblockProcess(void* holder);

// Lock table. Each answers null or an error text.
const char* serv_initLockList();
const char* serv_disposeLockList();
// Takes one count of a named lock. When the claim must wait the call still
// succeeds: *acquired is false and the holder was told to wait, so the
// caller stops serving the request without a reply; it runs again when woken.
const char* serv_addLock(LockHolder* session, const char* name, int mode, bool* acquired);
const char* serv_addLock(LockHolder* session, const char* name, int mode);
// Held and not waiting.
bool serv_heldLock(LockHolder* session, const char* name);
HeldLock* heldLock(LockHolder* session, const char* name);
// Drops one count; at zero the entry goes and, with release non-zero, the
// lock is released in the mode the entry holds (mode is not used for that).
const char* serv_removeLock(LockHolder* session, const char* name, int mode, int release);
// Releases the holder's hold in mode and discards a resource left free.
const char* serv_unlockFile(const char* name, int mode, LockHolder* session);
// At session end: every lock released, every wait left, every open file closed.
const char* serv_abandonAllLocks(LockHolder* session);
// Housekeeping: claims waiting 10 s or more get "Lock request timed out".
const char* serv_ProcessLockTimeouts();
// The one lock name of a client path, whichever way it is spelt: one leading
// "/", no trailing "/" except for the top directory itself ("/"). The
// requests take locks, record open files and release by it.
std::string serv_lockName(const char* path);
// Whether a wait of session for name closes a ring: a holder of name waits,
// itself or through the holders of what it waits for, for a lock that
// session holds.
bool serv_waitClosesRing(LockHolder* session, const char* name);
// Path-checked entry points of the file requests: exclusive non-zero is mode 1.
const char* db_flock_proc(const char* path, int exclusive, LockHolder* session);
const char* db_funlock_proc(const char* path, int exclusive, LockHolder* session);
// Number of named resources in the table, and whether name has one.
int serv_lockCount();
bool serv_lockExists(const char* name);

// Open-file table.
const char* serv_initFileList();
const char* serv_disposeFileList();  // frees the records; closes no file
// Records the file under its handle; "database error" when the handle is taken.
const char* serv_addFile(const char* path, DBFILE* file, LockHolder* session);
// The record of a handle in the holder's own list; any other handle:
// *out null and "protocol argument error".
const char* serv_lookupFile(int32_t handle, LockHolder* session, FileNode** out);
// Forgets the record and the holder's cell; closes nothing; unknown ignored.
const char* serv_removeFile(int32_t handle, LockHolder* session);
// Stores (interned) or clears the pending write error of a record.
void serv_setFileWriteError(FileNode* node, const char* error);
int serv_fileCount();

}  // namespace OrvexdProtocol
