// Client sessions of the server: one Process per accepted connection, kept in
// the process-wide list `procs` that the poll loop serves from the head. A
// session owns its connection, kept request, held-back reply, reply cache and
// one deferred operation, and outlives a broken connection until the reconnect
// deadline. Only server/core walks or edits the list. One thread, no locks.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "database/protocol/packet.h"
#include "database/protocol/reply_cache.h"
#include "database/store/server_locks.h"
#include "general/net/ipc.h"

namespace OrvexdProtocol {

class DBFILE;
class Process;

// Defined with the poll loop: a session's state was assigned (the loop looks
// at the session again in its next pass), or the session is being freed.
void sessionStateChanged(Process* p);
void sessionGone(Process* p);

// Session states; the names appear in log lines.
enum ProcState : int32_t {
    PROC_INITIALIZING = 0,
    PROC_WAIT_INPUT = 1,
    PROC_WAIT_OUTPUT = 2,
    PROC_WAIT_CHILD = 3,
    PROC_WAIT_RECONNECT = 4,
    PROC_WAIT_LOCK = 5,
    PROC_RUNNING = 6,
    PROC_HALTED = 7,
    PROC_SHUTDOWN = 8,
    // The TLS handshake of a new connection goes on; no packet is read yet.
    PROC_HANDSHAKE = 9,
};
// "PROC_WAIT_INPUT" ..., "UNKNOWN" for a value outside the table.
const char* procStateName(int32_t state);

// Deferred operations, run by the session core after the reply went out.
enum DeferredOpCode : int32_t {
    DEFERRED_NONE = 0,
    DEFERRED_CLOSE_CACHE = 1,
    DEFERRED_FILE_WRITE = 2,
    DEFERRED_CHILD = 3,
    DEFERRED_STREAM = 5,
    DEFERRED_SECURITY_WAIT = 6,
};

// Child status of DEFERRED_CHILD.
enum ChildStatus : int32_t {
    CHILD_NOT_STARTED = 0,
    CHILD_WAITING = 1,
    CHILD_FINISHED = 2,
    CHILD_END_SESSION = 3,
};

// Arguments of the deferred operation; only the group of the current
// operation is meaningful. Owned pointers are owned by the session.
struct DeferredArgs {
    // 1 close cache
    uint32_t popFlag = 0;
    char* lockFileName = nullptr;  // interned, may be null
    char* notification = nullptr;  // interned token-stream text, may be null
    // 2 file write
    FileNode* writeNode = nullptr;
    int32_t writeCount = 0;
    char* writeBytes = nullptr;  // owned, freed with dbp_disposeData
    // 3 child
    int32_t childStatus = CHILD_NOT_STARTED;
    uint64_t childJob = 0;  // the job of the child started last (children.h)
    // 5 stream
    DBFILE* streamFile = nullptr;
    int32_t streamHandle = 0;
    int64_t streamOffset = 0;  // also the position the reply cache keeps
    int32_t streamRead = 0;  // 1 streamed read, 0 streamed write
    // Set while the kept request of a streamed read still sends pieces.
    bool streamSending = false;
    // Where the reads of a text-mode streamed read stand, in decoded bytes
    // (-1 unknown): decoded offsets are no file positions, so a resend reads
    // forward to its chunk instead of seeking to it.
    int64_t streamTextPosition = -1;
    // 0 again after the peer acknowledged a streamed read's last chunk: the
    // acknowledging request, numbered endedStreamRequest, is answered as the
    // stream's close with endedStreamOffset.
    int32_t endedStreamRequest = -1;
    int64_t endedStreamOffset = 0;
};

// A session's state. It reads as the int32_t it holds, and every assignment
// tells the poll loop, so the loop follows the sessions whose state changed
// instead of reading every session's state on every pass.
class SessionState {
public:
    explicit SessionState(Process* owner) : owner_(owner) {}
    SessionState(const SessionState&) = delete;
    SessionState& operator=(const SessionState& other) { return *this = other.value_; }
    // Also an assignment of the same value: whoever assigns may have changed
    // what goes with the state (the connection, the deferred operation).
    SessionState& operator=(int32_t value) {
        value_ = value;
        sessionStateChanged(owner_);
        return *this;
    }
    operator int32_t() const { return value_; }

private:
    Process* const owner_;
    int32_t value_ = PROC_INITIALIZING;
};

// A session is the store's holder of its locks, open files and staged
// updates (heldLocks, openFiles, lockDeadline, stagedLevels), which the
// store moves through the wait hooks that installLockWaitHooks puts in.
class Process : public LockHolder {
public:
    explicit Process(IPC* accepted);  // takes the connection over
    ~Process();  // tears the session down if the kill did not
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    std::unique_ptr<IPC> stream;  // null after the connection broke
    SessionState state{this};
    int32_t adminState = 0;  // 0 not checked, 1 administrator, 2 refused
    dbp_packet* request = nullptr;  // owned: the kept request
    dbp_packet* heldReply = nullptr;  // owned: reply held back for a child
    dbp_packetList* replyCacheHead = nullptr;
    dbp_packetList* replyCacheTail = nullptr;
    Process* next = nullptr;
    Process* prev = nullptr;
    int32_t connId = -1;
    int32_t clientMajor = 0;
    int32_t clientMinor = 0;
    int32_t deferredOp = DEFERRED_NONE;
    DeferredArgs deferred;
    int32_t outSeq = 0;
    int32_t inSeq = 0;
    char* user = nullptr;  // interned
    char* host = nullptr;  // interned
    int32_t progress = 0;
    int32_t progressTime = 0;
    int32_t reconnectDeadline = 0;
    // Steady-clock milliseconds by which the TLS handshake must be done.
    int64_t handshakeDeadlineMs = 0;
    // The printable name of the peer's certificate once the TLS handshake is
    // done ("" over plain TCP); a reconnect takes the session over only
    // from a peer with the same name.
    std::string peerCertificateName;
    std::set<std::string> tmpDirs;  // byte order
    // On an archive helper's own connection: the session and job its
    // reports are for, bound by its first progress report with the per-run
    // answer (notify packets); -1 and 0 until then.
    int32_t helperFor = -1;
    uint64_t helperJob = 0;
    std::map<std::string, std::string> options;
    uint8_t handshakePending = 1;
    uint8_t handshakeFailed = 0;
    char challenge[1000] = {};
    uint8_t ownChallenge = 0;
    // The service flag of a 'c' connect, -1 otherwise; 1 also marks the
    // session as exempt from server-security checks.
    int32_t serviceFlag = -1;
    // The poll loop's entry of this session in the current pass, -1 none,
    // and what the loop has asked the kernel to watch for it.
    int32_t pollSlot = -1;
    int32_t watchedFd = -1;
    const IPC* watchedStream = nullptr;
    int16_t watchedEvents = 0;
    // Where the loop keeps the session among those it looks at in its next
    // pass (-1 none), and its place in list order: a stamp that grows with
    // every append, so sessions sort into list order without a walk.
    int32_t loopIndex = -1;
    uint64_t listOrder = 0;

    // Drops the connection and waits for a reconnect; a fresh challenge is
    // made and must be answered again when the session opened with one.
    void setReconnectState(const char* reason);
    // The connection broke under a send (or its kept output cannot go): a
    // session waiting for input or output waits for a reconnect (halts when
    // it never connected), one shutting down halts, and one that runs or
    // waits for a lock or a child loses only its socket, which its next
    // send or receive finds gone.
    void connectionBroken(const char* reason);

    // Whether a reconnect from newcomer, which gave user and host, may take
    // this session over: another session, connected as the same user from
    // the same host (over TLS with the same certificate), waiting for input,
    // output or its reconnect, or streaming.
    bool mayBeTakenOverBy(const Process* newcomer, const std::string& newUser, const std::string& newHost) const;
    // A reconnect takes this session over from newcomer, the session its
    // connection opened: the connection, its sequence numbers (for the reply
    // to the reconnect) and the user and host it gave move here, and the
    // newcomer halts without a connection id. A connection this session
    // still holds is given up as a broken one is, so the new peer answers a
    // fresh challenge too. Answers the request number this session expected.
    int32_t takeOver(Process* newcomer, const char* newUser, const char* newHost);
    // After the reply to the reconnect: the peer's next reply number and the
    // request number the session expected before the take-over.
    void resumeNumbering(int32_t nextReply, int32_t expectedRequest);

    // Temporary directories deleted when the session ends.
    bool addTmpDir(const char* path);  // false when already recorded
    // Deletes a directory recorded with addTmpDir; any other path is refused
    // with "Invalid path" and nothing is deleted. The entry stays on failure.
    const char* removeTmpDir(const char* path);
    const char* deleteDirectory(const char* path);
    void deleteTmpDirs();

    bool descriptorsValid();
    std::string getLogDescription() const;

    // Session options (session_options.cpp).
    const char* getOptionValue(const char* name, std::string& value) const;
    void setOptionValue(const char* name, const char* value);
    const char* deleteOptionValue(const char* name);

    // Whether answer is the right one for the challenge and the client key;
    // clears handshakePending or sets handshakeFailed.
    bool checkHandshakeResponse(const char* challengeText, const char* clientKey, const char* answer);

    void clearDeferred();  // op 0 and every argument reset (owned ones freed)
    // The session has ended: its locks go (waiters are granted) and its
    // files are closed, with the deferred operation on one of them.
    void releaseHoldings();
    // Gives up, once, everything the session holds: its locks, waits and
    // files, the security manager's records of it, its connection, staged
    // updates, kept packets, cached replies and names. The kill and the
    // destructor both end a session through it.
    void tearDown();
    IPC* connection() const { return stream.get(); }

private:
    bool tornDown_ = false;
};

// The session list, served from the head; a served session moves to the tail.
// Only append links a session in, so listOrder stamps follow the list.
struct ProcList {
    Process* first = nullptr;
    Process* last = nullptr;
    void append(Process* p);
    void unlink(Process* p);
    void moveToTail(Process* p);
    int count() const;
};
extern ProcList procs;

// Work items of the current loop pass; raised when a lock is handed to a
// waiter and by a child's completion (defined with the poll loop).
extern int32_t runnable_procs;

// Settings of the session core, set by start-up.
extern int32_t reconnect_timeout;  // seconds, 60
extern int32_t inactiveClientPollInterval;  // seconds, 120
extern int32_t receive_delay_ms;  // seconds despite the name, 0
extern int32_t handshakeTimeoutMs;  // the whole TLS handshake of a connection, 5000

// Builds a session on an accepted connection and appends it to the list.
Process* newProcess(IPC* accepted);

// One step of the session; null, or a session-ending text.
const char* RunProcess(Process* p);

// Ends the session and frees it; a session waiting for a child stays in the
// list, without connection, until the child's completion.
void KillProcess(Process* p);

// The first session in list order with that connection id, or null.
Process* db_proc_from_procid(int32_t connId);

// Writes the open files (handle and path) of every connected session to the
// debug log, whatever its level.
void logOpenFilesOfSessions();

// Ends the first session with that id (at its child's end when it waits for
// one). Always null.
const char* serv_shutdownProcess(int32_t connId);

// Installs the reply cache's hooks into the sessions (start-up).
void installReplyCacheSessionHooks();
// Installs the lock table's wait hooks (start-up): a waiter waits in
// PROC_WAIT_LOCK, a woken one runs, and a timed-out one is answered "Lock
// request timed out" unless its wait belongs to a staged-update commit.
void installLockWaitHooks();

}  // namespace OrvexdProtocol
