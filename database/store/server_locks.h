// The server's lock table and open-file table. Named locks (a database-relative
// path or a derived name) are taken shared or exclusive, nested per session;
// a claim that cannot be granted parks the session in PROC_WAIT_LOCK, never a
// blocked call. Open files are kept by handle, and each handle is reachable
// only through the session that opened it. One thread, no locking inside.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <string>

#include "general/runtime/globals.h"

namespace OrvexdProtocol {

class Process;
class DBFILE;

enum { LockExclusive = 1, LockShared = 2 };

// One entry of a session's held-lock map.
struct HeldLock {
    zyl_byte* name;  // interned
    bool pending;  // the session waits for the lock
    int32_t mode;  // LockExclusive or LockShared, as first requested
    int32_t count;  // nesting
};

// Process::heldLocks: keyed and ordered by the interned name pointer.
typedef std::map<const zyl_byte*, HeldLock> HeldLockMap;

// Process::openFiles: the session's handles, newest first.
typedef std::list<int32_t> OpenFileList;

// One entry of the open-file table.
struct FileNode {
    zyl_byte* path;  // interned database-relative name it was opened under
    DBFILE* file;  // the open file
    zyl_byte* pendingWriteError;  // interned; left by a deferred write, reported at close
};

// Session callbacks of the lock queues. Block: PROC_WAIT_LOCK, lockDeadline =
// now + 10 s. Unblock: PROC_RUNNING, one more runnable session.
void BlockProcess(void* session);
void UnblockProcess(void* session);

// Lock table. Each answers null or an error text.
const char* serv_initLockList();
const char* serv_disposeLockList();
// Takes one count of a named lock. When the claim must wait the call still
// succeeds: *acquired is false and the session is in PROC_WAIT_LOCK, so the
// caller stops serving the request without a reply; it runs again when woken.
const char* serv_addLock(Process* session, const char* name, int mode, bool* acquired);
const char* serv_addLock(Process* session, const char* name, int mode);
// Held and not waiting.
bool serv_heldLock(Process* session, const char* name);
HeldLock* heldLock(Process* session, const char* name);
// Drops one count; at zero the entry goes and, with release non-zero, the
// lock is released in the mode the entry holds (mode is not used for that).
const char* serv_removeLock(Process* session, const char* name, int mode, int release);
// Releases the session's hold in mode and discards a resource left free.
const char* serv_unlockFile(const char* name, int mode, Process* session);
// At session end: every lock released, every wait left, every open file closed.
const char* serv_abandonAllLocks(Process* session);
// Housekeeping: claims waiting 10 s or more get "Lock request timed out".
const char* serv_ProcessLockTimeouts();
// The one lock name of a client path, whichever way it is spelt: one leading
// "/", no trailing "/" except for the top directory itself ("/"). The
// requests take locks, record open files and release by it.
std::string serv_lockName(const char* path);
// Whether a wait of session for name closes a ring: a holder of name waits,
// itself or through the holders of what it waits for, for a lock that
// session holds.
bool serv_waitClosesRing(Process* session, const char* name);
// Path-checked entry points of the file requests: exclusive non-zero is mode 1.
const char* db_flock_proc(const char* path, int exclusive, Process* session);
const char* db_funlock_proc(const char* path, int exclusive, Process* session);
// Number of named resources in the table, and whether name has one.
int serv_lockCount();
bool serv_lockExists(const char* name);

// Open-file table.
const char* serv_initFileList();
const char* serv_disposeFileList();  // frees the records; closes no file
// Records the file under its handle; "database error" when the handle is taken.
const char* serv_addFile(const char* path, DBFILE* file, Process* session);
// The record of a handle in the session's own list; any other handle:
// *out null and "protocol argument error".
const char* serv_lookupFile(int32_t handle, Process* session, FileNode** out);
// Forgets the record and the session's cell; closes nothing; unknown ignored.
const char* serv_removeFile(int32_t handle, Process* session);
// Stores (interned) or clears the pending write error of a record.
void serv_setFileWriteError(FileNode* node, const char* error);
int serv_fileCount();

}  // namespace OrvexdProtocol
