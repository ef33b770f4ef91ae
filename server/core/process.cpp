// Sessions: the record, the list, one step of a session (RunProcess), the
// deferred operations after a reply, the reconnect wait and the kill.
#include "server/core/process.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "database/protocol/handshake.h"
#include "database/protocol/reply_cache.h"
#include "database/store/dbfile.h"
#include "database/store/staged_update.h"
#include "database/store/token_reader.h"
#include "general/runtime/catalogue.h"
#include "general/runtime/debug_log.h"
#include "general/runtime/server_time.h"
#include "general/runtime/str.h"
#include "general/runtime/sys_file.h"
#include "server/core/children.h"
#include "server/core/router.h"
#include "server/handlers/file_packets.h"
#include "server/messaging/data_change_notifications.h"
#include "server/security/server_security_manager.h"

namespace OrvexdProtocol {

ProcList procs;
int32_t reconnect_timeout = 60;
int32_t inactiveClientPollInterval = 120;
int32_t receive_delay_ms = 0;
int32_t handshakeTimeoutMs = 5000;

namespace {

using Debug::Logger;

uint64_t lastListOrder = 0;  // stamp of the last append

const char Error_Internal_receive_failure[] = "Internal error: failure in receive packet";
const char Error_Invalid_connection_id[] = "invalid connection id received";
const char Error_First_packet_must_be_connection[] = "First packet must be connection";
const char Error_Out_of_sequence[] = "out-of-sequence packet received";
const char Error_No_directory[] = "No directory";

Logger& log() { return Logger::getLogger(); }

int32_t now() { return static_cast<int32_t>(ServerTime::timestamp()); }

// Lock-available notices and connects are the only packets a session without
// a connection id may send.
bool admittedBeforeConnect(const dbp_packet* packet) {
    if (packet->packetClass == 'N') return true;
    if (packet->packetClass != 'A') return false;
    return std::strchr("CcRrAa", packet->packetType) != nullptr && packet->packetType != '\0';
}

// Where a committed update is told on: its change notification goes once
// its files have rolled, never for a commit that changed nothing.
void notifyCommitted(const char* text) {
    if (!*text || !DataChangeNotifications::areDcnsEnabled()) return;
    std::string copy(text);
    TokenReader reader(copy, nullptr);
    char* sendError = DataChangeNotifications::sendDcn(reader);
    if (sendError) Str_Delete_Ex(nullptr, sendError);
}

// Deferred operation 1 after the reply: the roll of the committed level (its
// locks and journal record were taken before the reply by the cache
// request; a commit deferred from inside the server takes them here).
const char* runCloseCache(Process* p) {
    bool rolled = false;
    const char* commitError = nullptr;
    const CommitStep step = db_commit_roll(p, p->deferred.popFlag != 0, &rolled, &commitError);
    if (step == CommitWaiting) return nullptr;  // run again when woken
    if (step == CommitRolling) {
        // A rename is retried by housekeeping; the session sleeps until then
        // (one waiting for its reconnect waits for that first).
        if (p->state != PROC_WAIT_RECONNECT) db_commit_wait(p);
        return nullptr;
    }
    const char* result = nullptr;
    if (step == CommitRefused || step == CommitEndsSession) {
        log().writeLn(Logger::LogAlways, "Commit of staged updates failed: %s; %s", commitError,
                      p->getLogDescription().c_str());
        if (step == CommitEndsSession) result = commitError;
    }
    if (char* text = p->deferred.notification) {
        p->deferred.notification = nullptr;
        if (rolled) notifyCommitted(text);
        Str_Delete_Ex(nullptr, text);
    }
    if (char* lockName = p->deferred.lockFileName) {
        p->deferred.lockFileName = nullptr;
        const char* removeError = serv_removeLock(p, lockName, LockExclusive, 1);
        if (!result) result = removeError;
        Str_Delete_Ex(nullptr, lockName);
    }
    p->deferredOp = DEFERRED_NONE;
    p->deferred.popFlag = 0;
    return result;
}

// The session goes on after a failed write: the error (with the file's path)
// waits in the file's record for the next write or the close of the handle.
const char* runFileWrite(Process* p) {
    FileNode* node = p->deferred.writeNode;
    if (node && node->file) {
        int done = 0;
        if (const char* err = db_fwrite(node->file, p->deferred.writeCount, p->deferred.writeBytes, &done)) {
            const std::string path = node->file->getFullFilename();
            log().writeLn(Logger::LogAlways, "Deferred write to %s failed: %s; %s", path.c_str(), err,
                          p->getLogDescription().c_str());
            const char* full = sys_full_error_mess(err, path.c_str());
            serv_setFileWriteError(node, full);
            Str_Delete_Ex(nullptr, full);
            Str_Delete_Ex(nullptr, err);
        }
    }
    dbp_disposeData(p->deferred.writeBytes);
    p->deferred.writeBytes = nullptr;
    p->deferred.writeNode = nullptr;
    p->deferred.writeCount = 0;
    p->deferredOp = DEFERRED_NONE;
    return nullptr;
}

const char* runDeferredOperation(Process* p) {
    switch (p->deferredOp) {
    case DEFERRED_CLOSE_CACHE: return runCloseCache(p);
    case DEFERRED_FILE_WRITE: return runFileWrite(p);
    default: return nullptr;
    }
}

void lastChunkAcknowledged(int32_t connId) {
    if (Process* p = db_proc_from_procid(connId)) file_lastChunkAcknowledged(p);
}

// The packet becomes the kept request; a stale one left by a finished
// stream goes.
void keepRequest(Process* p, dbp_packet* packet) {
    if (p->request && p->request != packet) dbp_destroyPacket(p->request);
    p->request = packet;
}

// A request the repeat filter drops. When it was the kept one, whatever
// would run it again (the passes of a streamed read, a security wait) ends
// with it.
void dropRepeatedRequest(Process* p, dbp_packet* packet, bool kept) {
    if (kept && p->request == packet) {
        p->request = nullptr;
        p->deferred.streamSending = false;
        if (p->deferredOp == DEFERRED_SECURITY_WAIT) p->deferredOp = DEFERRED_NONE;
    }
    dbp_destroyPacket(packet);
}

DBFILE* streamedFile(Process* p) { return p && p->deferredOp == DEFERRED_STREAM ? p->deferred.streamFile : nullptr; }

}  // namespace

const char* procStateName(int32_t state) {
    static const char* const names[] = {
        "PROC_INITIALIZING", "PROC_WAIT_INPUT", "PROC_WAIT_OUTPUT", "PROC_WAIT_CHILD", "PROC_WAIT_RECONNECT",
        "PROC_WAIT_LOCK",    "PROC_RUNNING",    "PROC_HALTED",      "PROC_SHUTDOWN",   "PROC_HANDSHAKE",
    };
    if (state < 0 || state > PROC_HANDSHAKE) return "UNKNOWN";
    return names[state];
}

Process::Process(IPC* accepted) : stream(accepted) {}

Process::~Process() {
    sessionGone(this);
    tearDown();
    clearDeferred();
}

void Process::clearDeferred() {
    if (deferred.lockFileName) Str_Delete_Ex(nullptr, deferred.lockFileName);
    if (deferred.notification) Str_Delete_Ex(nullptr, deferred.notification);
    dbp_disposeData(deferred.writeBytes);
    deferred = DeferredArgs();
    deferredOp = DEFERRED_NONE;
}

void Process::setReconnectState(const char* reason) {
    log().writeLn(Logger::LogMinimal, "Moving into WAIT_RECONNECT (%s): %s", reason ? reason : "",
                  getLogDescription().c_str());
    if (stream) {
        log().writeLn(Logger::LogMinimal, "  Deleting stream on this proc");
        stream.reset();
    }
    state = PROC_WAIT_RECONNECT;
    reconnectDeadline = now() + reconnect_timeout;
    // Whoever takes the session over must answer a new challenge when the
    // session was opened with one.
    createHandshakeKey(challenge, sizeof challenge);
    handshakePending = ownChallenge;
}

bool Process::mayBeTakenOverBy(const Process* newcomer, const std::string& newUser, const std::string& newHost) const {
    if (this == newcomer || !user || !host) return false;
    const int32_t s = state;
    const bool waiting = s == PROC_WAIT_INPUT || s == PROC_WAIT_OUTPUT || s == PROC_WAIT_RECONNECT ||
                         (s == PROC_RUNNING && deferredOp == DEFERRED_STREAM);
    return waiting && newUser == user && newHost == host && peerCertificateName == newcomer->peerCertificateName;
}

int32_t Process::takeOver(Process* newcomer, const char* newUser, const char* newHost) {
    const bool keepsStreamingWait = deferredOp == DEFERRED_STREAM && state == PROC_WAIT_INPUT;
    if (stream) setReconnectState("ADMIN_RECONNECT, connection taken over");
    stream = std::move(newcomer->stream);
    state = keepsStreamingWait ? PROC_WAIT_INPUT : PROC_RUNNING;
    newcomer->state = PROC_HALTED;
    newcomer->connId = -1;
    const int32_t expected = inSeq;
    outSeq = newcomer->outSeq;
    inSeq = newcomer->inSeq;
    Str_Delete_Ex(nullptr, user);
    Str_Delete_Ex(nullptr, host);
    user = Str_Save_Ex(nullptr, newUser);
    host = Str_Save_Ex(nullptr, newHost);
    log().writeLn(1, "process %d recovered (%s@%s)", connId, user, host);
    return expected;
}

void Process::resumeNumbering(int32_t nextReply, int32_t expectedRequest) {
    outSeq = nextReply;
    inSeq = expectedRequest;
}

void Process::connectionBroken(const char* reason) {
    switch (state) {
    case PROC_INITIALIZING:
    case PROC_WAIT_INPUT:
    case PROC_WAIT_OUTPUT:
        if (connId != -1) {
            setReconnectState(reason);
            return;
        }
        log().writeLn(Logger::LogMinimal, "Connection lost (%s): %s", reason ? reason : "",
                      getLogDescription().c_str());
        state = PROC_HALTED;
        return;
    case PROC_SHUTDOWN:
        // Its session-ending reply is what could not go: nothing to keep.
        log().writeLn(Logger::LogMinimal, "Connection lost (%s): %s", reason ? reason : "",
                      getLogDescription().c_str());
        state = PROC_HALTED;
        return;
    default:
        // The wait (or the run) goes on: locks, a child and the kept request
        // stay as they are.
        if (!stream || !stream->activeSocket()) return;
        log().writeLn(Logger::LogMinimal, "Connection lost (%s): %s", reason ? reason : "",
                      getLogDescription().c_str());
        stream->disconnect();
        stream->resetFlag = 1;
        // The loop stops watching the descriptor.
        sessionStateChanged(this);
        return;
    }
}

bool Process::addTmpDir(const char* path) {
    if (!path) return false;
    return tmpDirs.insert(path).second;
}

const char* Process::removeTmpDir(const char* path) {
    if (!path || tmpDirs.count(path) == 0) return Error_Invalid_path;
    const char* err = deleteDirectory(path);
    if (!err) tmpDirs.erase(path);
    return err;
}

const char* Process::deleteDirectory(const char* path) {
    if (!path) return Str_Save_Ex(nullptr, Error_No_directory);
    struct stat st;
    if (lstat(path, &st) != 0) return nullptr;
    return sys_unix_dir_delete(path);
}

void Process::deleteTmpDirs() {
    for (const std::string& dir : tmpDirs) deleteDirectory(dir.c_str());
    tmpDirs.clear();
}

bool Process::descriptorsValid() {
    if (!stream || stream->descriptorsValid()) return true;
    std::string text = "Invalid IPC: " + getLogDescription();
    if (log4cxx::LoggerPtr external = Debug::getLogger()) LOG4CXX_ERROR(external, text);
    return false;
}

std::string Process::getLogDescription() const {
    const char* u = user ? user : "void";
    const char* h = host ? host : "void";
    int32_t clock = now();
    int exp = state == PROC_WAIT_RECONNECT ? reconnectDeadline - clock : -1;
    char line[2048];
    if (stream) {
        std::string desc = stream->getTextualDescription();
        std::snprintf(line, sizeof line, "%s@%s[%s:%d->%d], %s, connId:%d, %s, exp:%d, idle:%d, bytesRx:%lld", u, h,
                      stream->name ? stream->name : "void", stream->sd(), stream->sd_client(), desc.c_str(), connId,
                      procStateName(state), exp, clock - stream->lastActivity,
                      static_cast<long long>(stream->bytesReceived));
    } else {
        std::snprintf(line, sizeof line, "%s@%s, %s, connId:%d, %s, exp:%d, no stream info.", u, h, "void", connId,
                      procStateName(state), exp);
    }
    return line;
}

void ProcList::append(Process* p) {
    p->next = nullptr;
    p->prev = last;
    if (last)
        last->next = p;
    else
        first = p;
    last = p;
    p->listOrder = ++lastListOrder;
    // A new session, or one served and moved on: the loop looks at it next.
    sessionStateChanged(p);
}

void ProcList::unlink(Process* p) {
    if (p->prev)
        p->prev->next = p->next;
    else if (first == p)
        first = p->next;
    if (p->next)
        p->next->prev = p->prev;
    else if (last == p)
        last = p->prev;
    p->next = p->prev = nullptr;
}

void ProcList::moveToTail(Process* p) {
    if (last == p) return;
    unlink(p);
    append(p);
}

int ProcList::count() const {
    int n = 0;
    for (Process* p = first; p; p = p->next) ++n;
    return n;
}

Process* newProcess(IPC* accepted) {
    Process* p = new Process(accepted);
    procs.append(p);
    return p;
}

const char* RunProcess(Process* p) {
    dbp_packet* packet = nullptr;
    bool kept = false;  // packet is the kept request, not a fresh one
    bool readOne = false;
    const char* err = nullptr;

    if (p->deferredOp == DEFERRED_STREAM && p->deferred.streamRead && p->state == PROC_RUNNING) {
        if (p->request && p->deferred.streamSending) {
            packet = p->request;
            kept = true;
        } else {
            p->state = PROC_WAIT_INPUT;
            readOne = true;
        }
    } else if (p->state != PROC_WAIT_INPUT) {
        packet = p->request;
        kept = true;
    } else {
        readOne = true;
    }

    bool dispatch = kept;
    if (readOne) {
        if (!p->stream) {
            err = Error_Not_connected_to_database_server;
        } else {
            err = dbp_receivePacket(p->stream.get(), &packet);
            if (!err && !packet) err = Error_Internal_receive_failure;
        }
        if (!err) {
            if (receive_delay_ms > 0 && packet->connId > 0) sleep(receive_delay_ms);
            // The time stamp is the peer's: any 32-bit value, so the
            // difference wraps rather than overflows.
            if (packet->timeStamp != 0)
                packet->clockDelta =
                    static_cast<int32_t>(static_cast<uint32_t>(now()) - static_cast<uint32_t>(packet->timeStamp));
            if (packet->connId != p->connId && p->connId != -1)
                err = Error_Invalid_connection_id;
            else if (p->connId == -1 && !admittedBeforeConnect(packet))
                err = Error_First_packet_must_be_connection;
        }
        if (!err) {
            if (packet->sequenceNumber == p->inSeq) {
                p->inSeq = dbp_nextSequence(p->inSeq);
                dbp_uncachePackets(packet->ackNumber, &p->replyCacheHead, &p->replyCacheTail);
                p->state = PROC_RUNNING;
                dispatch = true;
            } else {
                err = Error_Out_of_sequence;
                log().writeLn(Logger::LogAlways, "ERROR: Out of sequence packet received.  Expected %d, got %d.  %s",
                              p->inSeq, packet->sequenceNumber, p->getLogDescription().c_str());
            }
        }
        if (!dispatch) {
            dbp_destroyPacket(packet);
            packet = nullptr;
        }
    }

    if (err) {
        if (err == Error_Out_of_sequence && p->deferredOp == DEFERRED_STREAM) {
            log().writeLn(1, "Packet Discarded.");
            return nullptr;
        }
        if (std::strcmp(err, Error_Data_not_ready) == 0) return nullptr;
        if (p->connId == -1) {
            p->state = PROC_HALTED;
            return err;
        }
        if (!p->stream || p->stream->resetFlag) {
            p->setReconnectState("Stream disconnected, connection exists");
            return nullptr;
        }
        log().writeLn(Logger::LogAlways, "invalid packet received - exiting process \"%s\": %s", err,
                      p->getLogDescription().c_str());
        p->setReconnectState("Receive error - Stream still connected");
        return nullptr;
    }

    if (packet && serverIsRepeatedRequest(packet, p)) {
        // Answered already: dropped once, and never kept to be run again.
        dropRepeatedRequest(p, packet, kept);
        packet = nullptr;
        kept = false;
    }
    const char* result = packet ? serverProcessPacket(packet, p) : nullptr;

    if (p->state == PROC_WAIT_RECONNECT) {
        // A commit answered (its record written) rolls whatever became of
        // the reply; the session still waits for its reconnect.
        const bool answeredCommit =
            !result && packet && packet->packetClass == 'C' && p->deferredOp == DEFERRED_CLOSE_CACHE;
        if (!kept) dbp_destroyPacket(packet);
        if (answeredCommit) runCloseCache(p);
        return result;
    }
    if (p->state == PROC_WAIT_LOCK || p->state == PROC_WAIT_CHILD) {
        keepRequest(p, packet);
        return result;
    }
    if ((p->deferredOp == DEFERRED_STREAM && p->deferred.streamRead) ||
        (p->state == PROC_WAIT_OUTPUT && p->deferredOp == DEFERRED_SECURITY_WAIT)) {
        keepRequest(p, packet);
        return result;
    }
    keepRequest(p, nullptr);
    if (!kept) dbp_destroyPacket(packet);
    if (!result) result = runDeferredOperation(p);
    switch (p->state) {
    case PROC_WAIT_LOCK:
    case PROC_HALTED:
    case PROC_WAIT_RECONNECT: break;
    case PROC_RUNNING:
        if (p->deferredOp == DEFERRED_STREAM && !p->deferred.streamRead) {
            p->state = PROC_WAIT_INPUT;
            break;
        }
        p->state = PROC_WAIT_OUTPUT;
        break;
    default: p->state = PROC_WAIT_OUTPUT; break;
    }
    return result;
}

void Process::releaseHoldings() {
    // A commit that still rolls needs its locks until the roll ends; the
    // session is ended, and releases them, then.
    if (db_commit_rolling(this)) return;
    serv_abandonAllLocks(this);
    // The streamed file, or the file of a write still deferred, went with
    // the session's open files.
    if (deferredOp == DEFERRED_STREAM || deferredOp == DEFERRED_FILE_WRITE) clearDeferred();
}

void Process::tearDown() {
    if (tornDown_) return;
    tornDown_ = true;
    releaseHoldings();
    ServerSecurity::ServerSecurityManager::getInstance().notifyKillProcess(this);
    stream.reset();
    db_clear_cache_(this);
    if (user) Str_Delete_Ex(nullptr, user);
    if (host) Str_Delete_Ex(nullptr, host);
    user = host = nullptr;
    dbp_destroyPacket(request);
    dbp_destroyPacket(heldReply);
    request = heldReply = nullptr;
    dbp_uncachePackets(-1, &replyCacheHead, &replyCacheTail);
}

void KillProcess(Process* p) {
    if (!p) return;
    if (db_commit_rolling(p)) {
        // Its commit still retries a rename: the session keeps its locks,
        // and so its paths, until the roll ends; then it is halted and ended.
        log().writeLn(Logger::LogMinimal, "Process ending once its commit has rolled %s",
                      p->getLogDescription().c_str());
        p->stream.reset();
        db_commit_end_session_when_rolled(p);
        return;
    }
    p->releaseHoldings();  // its waiters are granted before the exit is logged
    log().writeLn(Logger::LogMinimal, "Process exiting %s", p->getLogDescription().c_str());
    p->tearDown();
    if (p->state == PROC_WAIT_CHILD) return;
    procs.unlink(p);
    p->deleteTmpDirs();
    p->options.clear();
    p->heldLocks.clear();
    serverForgetChildSession(p);
    delete p;
}

Process* db_proc_from_procid(int32_t connId) {
    for (Process* p = procs.first; p; p = p->next)
        if (p->connId == connId) return p;
    return nullptr;
}

void logOpenFilesOfSessions() {
    const unsigned all = Logger::LogAlways;
    for (Process* p = procs.first; p; p = p->next) {
        if (p->connId == -1) continue;
        log().writeContinued(all, "Process %d:\n", p->connId);
        for (int32_t h : p->openFiles) {
            FileNode* node = nullptr;
            if (serv_lookupFile(h, p, &node) || !node) {
                log().writeContinued(all, "<unknown file>\n");
                continue;
            }
            const char* path = node->path && *node->path ? node->path : "<unknown filename>";
            log().writeContinued(all, "%d: %s\n", h, path);
        }
    }
}

const char* serv_shutdownProcess(int32_t connId) {
    Process* p = db_proc_from_procid(connId);
    if (!p) return nullptr;
    if (p->state == PROC_WAIT_CHILD)
        p->deferred.childStatus = CHILD_END_SESSION;
    else
        p->state = PROC_HALTED;
    return nullptr;
}

void installReplyCacheSessionHooks() {
    static const ReplyCacheSessionHooks hooks = {lastChunkAcknowledged, streamedFile};
    dbp_setReplyCacheSessionHooks(&hooks);
}

namespace {

Process* sessionOf(LockHolder* holder) { return static_cast<Process*>(holder); }

void waitForLock(LockHolder* holder) {
    Process* session = sessionOf(holder);
    if (session->state != PROC_WAIT_LOCK) session->state = PROC_WAIT_LOCK;
}

void lockGranted(LockHolder* holder) {
    sessionOf(holder)->state = PROC_RUNNING;
    runnable_procs += 1;
}

bool lockWaitMayTimeOut(const LockHolder* holder) {
    return static_cast<const Process*>(holder)->deferredOp != DEFERRED_CLOSE_CACHE;
}

void lockWaitGivenUp(LockHolder* holder) { sessionOf(holder)->state = PROC_RUNNING; }

void endAfterCommit(LockHolder* holder) { sessionOf(holder)->state = PROC_HALTED; }

void lockWaitTimedOut(LockHolder* holder) {
    Process* session = sessionOf(holder);
    if (session->request) {
        dbp_packet* request = session->request;
        session->request = nullptr;
        serverReturnPacket(nullptr, request->packetClass, request->packetType, nullptr, Error_Lock_request_timed_out, 1,
                           session);
        dbp_destroyPacket(request);
    }
    if (session->stream && session->state != PROC_WAIT_RECONNECT) session->state = PROC_WAIT_OUTPUT;
}

}  // namespace

void installLockWaitHooks() {
    static const LockWaitHooks hooks = {waitForLock,      lockGranted,     lockWaitMayTimeOut,
                                        lockWaitTimedOut, lockWaitGivenUp, endAfterCommit};
    serv_setLockWaitHooks(&hooks);
}

}  // namespace OrvexdProtocol
