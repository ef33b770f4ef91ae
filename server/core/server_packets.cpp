/*
 * Stamps and sends packets to client sessions, lists the sessions and their locks, and stores work
 * that is put off until after a reply. The unsolicited senders build a packet, skip sessions that
 * are ending and pass it to db_server_sendPacket without advance, so the reply numbering stays as
 * it was. The broadcast, the listings and the forced unlock all walk the shared session list
 * procs. The lock store reaches the senders through the table that installLockSessionHooks
 * registers, so that call has to come before the store needs to notify a session. Errors come back
 * as text; null means sent or deliberately skipped.
 */
#include "server/core/server_packets.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "database/protocol/reply_cache.h"
#include "database/store/lock_sessions.h"
#include "database/store/server_locks.h"
#include "general/net/ipc.h"
#include "general/runtime/buf.h"
#include "general/runtime/catalogue.h"
#include "general/runtime/debug_log.h"
#include "general/runtime/options.h"
#include "general/runtime/server_time.h"
#include "general/runtime/str.h"
#include "server/core/process.h"
#include "server/core/web_sessions.h"

namespace OrvexdProtocol {

namespace {

using Debug::Logger;

Logger& log() { return Logger::getLogger(); }

int32_t serverClock() { return static_cast<int32_t>(ServerTime::timestamp()); }

// Lock notices share class 'A' but have type 'K', so they fall outside this test and a client's
// message option cannot hold them back.
bool isMessagePacket(const dbp_packet* packet) {
    return packet->packetClass == 'A' && (packet->packetType == 'M' || packet->packetType == 'O');
}

// Newer clients get messages only when they asked for them.
bool wantsMessages(const Process* p) {
    // Both numbers must be low: a 9.3 client gets messages without asking, while 9.4 and 10.0 go
    // on to the option test.
    if (p->clientMajor < 10 && p->clientMinor < 4) return true;
    auto it = p->options.find("ReceiveBroadcastMessages");
    return it != p->options.end() && it->second == String_True;
}

// A session that is ending got its ending reply as its last packet: an
// unsolicited one would go behind it, or fail on the shut sending side and
// stop a broadcast for everyone after it.
bool reachable(const Process* p) {
    // The null test comes first, so the single-target senders accept a null session and return
    // without building a packet.
    return p && p->connection() && p->connId != -1 && p->state != PROC_SHUTDOWN && p->state != PROC_HALTED;
}

// Takes over the packet and destroys it whether or not the send worked, so the caller must not
// touch it afterwards. The broadcast does not come through here because it sends one packet many
// times.
const char* sendUnsolicited(dbp_packet* packet, Process* target) {
    packet->timeStamp = serverClock();
    const char* error = db_server_sendPacket(packet, target, 0);
    dbp_destroyPacket(packet);
    return error;
}

// A session that has ended is none, even while its peer keeps the connection.
bool countsAsUser(const Process* p) {
    // Unlike reachable, this asks for no connection: a session that has lost its connection but
    // keeps its id still counts.
    return p->outSeq > 0 && p->connId != -1 && p->state != PROC_SHUTDOWN && p->state != PROC_HALTED;
}

const char* orUnknown(const char* text) { return text ? text : "Unknown"; }

}  // namespace

// The packet stays the caller's. Only its stamp is changed here, which lets a broadcast send the
// same packet again under another session's numbers.
const char* db_server_sendPacket(dbp_packet* packet, Process* p, int advance) {
    if (!packet || !p) return Error_Database_protocol_error;
    // Tested before the connection, so an unwanted message to a session without one gives null and
    // not an error.
    if (isMessagePacket(packet) && !wantsMessages(p)) return nullptr;
    IPC* connection = p->connection();
    if (!connection) return Error_Not_connected_to_database_server;
    // Unsolicited packets are never cached and may be lost with a broken
    // connection: a peer that stops reading loses its connection instead of
    // piling up the server's memory.
    if (!advance && connection->pendingOutputBytes() > serv_maxPendingOutputBytes()) {
        // The test looks at what already waits, not at this packet: with the default bound,
        // exactly 8388608 waiting bytes still let it through. Returning null lets a broadcast go
        // on to the sessions after this one.
        p->connectionBroken("unsent output over maxPendingOutputBytes");
        return nullptr;
    }
    // Read before outSeq moves on: with outSeq at 7, a reply and an unsolicited packet both carry
    // 7, but only the reply moves the counter.
    packet->sequenceNumber = p->outSeq;
    if (advance) p->outSeq = dbp_nextSequence(p->outSeq);
    packet->ackNumber = p->inSeq;
    packet->connId = p->connId;
    const char* error = dbp_sendPacket(packet, connection);
    // Kept output: the loop must watch the connection for room.
    if (connection->hasPendingOutput()) sessionStateChanged(p);
    return error;
}

// The static keeps the first result for the whole run, so a later change of the setting has no
// effect. Zero marks the bound as not yet read, which is one reason a setting of 0 is not
// accepted.
size_t serv_maxPendingOutputBytes() {
    static size_t bound = 0;
    if (bound == 0) {
        bound = size_t(8) << 20;
        if (char* setting = getEnvLiteral("maxPendingOutputBytes", 0)) {
            char* end = nullptr;
            // An overflowing number shows only in errno, and strtoll does not clear it, so an
            // older error would otherwise refuse a good value.
            errno = 0;
            long long value = strtoll(setting, &end, 10);
            // The whole text: "8MB" is no count of bytes.
            if (end != setting && *end == '\0' && errno == 0 && value > 0) bound = static_cast<size_t>(value);
            // Freed last, because end points into this text.
            Str_Delete_Ex(nullptr, setting);
        }
    }
    return bound;
}

// A null sender is allowed and goes out as connection id -1. Null texts become empty ones, so the
// three arguments keep their places.
const char* db_server_sendMessageFrom(const char* message, const char* senderHeader, Process* from, Process* target) {
    if (!reachable(target)) return nullptr;
    dbp_packet* packet = dbp_returnPacket('A', 'O', '0', '0', 0, 0, 3);
    if (!packet || !dbp_addStringArg(packet, senderHeader ? senderHeader : "") ||
        !dbp_addStringArg(packet, message ? message : "") || !dbp_addIntegerArg(packet, from ? from->connId : -1)) {
        dbp_destroyPacket(packet);
        return Error_Protocol_argument_error;
    }
    return sendUnsolicited(packet, target);
}

// The request id travels as a signed argument with the same 32 bits: 4294967295 goes out as -1.
const char* db_server_sendLockAvailableMessage(const char* lockName, int32_t lockKind, uint32_t requestId, Process* p) {
    if (!reachable(p)) return nullptr;
    dbp_packet* packet = dbp_returnPacket('A', 'K', '0', '0', 0, 0, 3);
    if (!packet || !dbp_addStringArg(packet, lockName ? lockName : "") || !dbp_addIntegerArg(packet, lockKind) ||
        !dbp_addIntegerArg(packet, static_cast<int32_t>(requestId))) {
        dbp_destroyPacket(packet);
        return Error_Protocol_argument_error;
    }
    return sendUnsolicited(packet, p);
}

const char* db_server_broadcastPacket(dbp_packet* request, Process* sender) {
    char* first = nullptr;
    char* second = nullptr;
    if (!dbp_getStringArgCopy(request, 0, &first) || !dbp_getStringArgCopy(request, 1, &second)) {
        // The first text may already be copied when reading the second fails.
        Str_Delete_Ex(nullptr, first);
        return Error_Protocol_argument_error;
    }
    dbp_packet* packet = dbp_returnPacket('A', 'M', '0', '0', 0, 0, 2);
    // The outcome is kept in a flag so that both texts are freed on either path before it is
    // tested.
    const bool built = packet && dbp_addStringArg(packet, first) && dbp_addStringArg(packet, second);
    Str_Delete_Ex(nullptr, first);
    Str_Delete_Ex(nullptr, second);
    if (!built) {
        dbp_destroyPacket(packet);
        return Error_Protocol_argument_error;
    }
    packet->timeStamp = serverClock();
    const char* error = nullptr;
    // p->next is read after the send, so a send must leave p in place even when it breaks the
    // connection. A session that does not want messages yields null and the walk goes on.
    for (Process* p = procs.first; p && !error; p = p->next) {
        if (p != sender && reachable(p)) error = db_server_sendPacket(packet, p, 0);
    }
    dbp_destroyPacket(packet);
    return error;
}

// The dump numbers every session, while the count takes only those that pass countsAsUser: three
// sessions with one halted can give three dump lines and a count of 2. Without lines nothing is
// logged.
const char* serv_Users(int* count, std::vector<std::string>* lines) {
    int users = 0;
    if (lines) log().write(Logger::LogMinimal, "Dumping procs\n");
    int position = 0;
    for (Process* p = procs.first; p; p = p->next) {
        ++position;
        if (lines) log().writeLn(Logger::LogMinimal, "%2d: %s", position, p->getLogDescription().c_str());
        if (!countsAsUser(p)) continue;
        ++users;
        if (lines) {
            std::string line;
            // An administrator on connection 12 with no user name and host "h" is listed as
            // "12*Unknown@h".
            StringSprl(line, "%d%c%s@%s", p->connId, p->adminState == 1 ? '*' : ':', orUnknown(p->user),
                       orUnknown(p->host));
            lines->push_back(line);
        }
    }
    if (lines) log().write(Logger::LogMinimal, "Dumped procs\n");
    if (count) *count = users;
    return nullptr;
}

const char* serv_LockedFiles(int* count, std::vector<std::string>* lines) {
    int entries = 0;
    std::vector<const HeldLock*> held;
    for (Process* p = procs.first; p; p = p->next) {
        // Counts map entries, not lock counts: a lock held three times under one entry adds 1.
        entries += static_cast<int>(p->heldLocks.size());
        if (!lines) continue;
        // The map is ordered by the interned name's address: listed by name.
        held.clear();
        // The pointers lead into the map itself, so heldLocks must not change until the lines are
        // made.
        for (const auto& entry : p->heldLocks) held.push_back(&entry.second);
        std::sort(held.begin(), held.end(), [](const HeldLock* a, const HeldLock* b) {
            return std::strcmp(a->name ? a->name : "", b->name ? b->name : "") < 0;
        });
        for (const HeldLock* entry : held) {
            const HeldLock& lock = *entry;
            std::string line;
            StringSprl(line, "%d:%s:%d:%d:%s", p->connId, lock.name ? lock.name : "", lock.mode, lock.count,
                       lock.pending ? "pending" : "acquired");
            lines->push_back(line);
        }
    }
    if (count) *count = entries;
    return nullptr;
}

const char* serv_forceUnlockFile(int32_t connId, const char* lockName) {
    if (!lockName) return nullptr;
    for (Process* p = procs.first; p; p = p->next) {
        if (p->connId != connId) continue;
        for (const auto& entry : p->heldLocks) {
            const HeldLock& lock = entry.second;
            // Compared by text, since the caller's name need not be the interned one.
            if (!lock.name || std::strcmp(lock.name, lockName) != 0) continue;
            // The entry and its name may go with the last count.
            char* name = Str_Save_Ex(nullptr, lock.name);
            const int32_t mode = lock.mode;
            serv_removeLock(p, name, mode, 1);
            Str_Delete_Ex(nullptr, name);
            // The walk must end here: the removal may have erased the entry that the loop stands
            // on.
            return nullptr;
        }
    }
    return nullptr;
}

// Call this before SetDeferredCacheLockfile, because it sets the lock-file name back to null.
void SetDeferredCloseCache(Process* p, uint32_t popFlag, char* notification) {
    if (p->deferredOp == DEFERRED_CLOSE_CACHE) {
        if (p->deferred.lockFileName) {
            log().write(Logger::LogMinimal, "Lock name discarded (%s): Connection %d\n", p->deferred.lockFileName,
                        p->connId);
            Str_Delete_Ex(nullptr, p->deferred.lockFileName);
            p->deferred.lockFileName = nullptr;
        }
        // The same text may be handed in again; freeing it would leave the session with a dead
        // pointer.
        if (p->deferred.notification != notification) Str_Delete_Ex(nullptr, p->deferred.notification);
    }
    p->deferredOp = DEFERRED_CLOSE_CACHE;
    p->deferred.popFlag = popFlag;
    p->deferred.lockFileName = nullptr;
    p->deferred.notification = notification;
}

// The copy is made before the old name is freed, so passing the stored name itself works. The
// operation code is left alone.
void SetDeferredCacheLockfile(Process* p, const char* lockFileName) {
    char* copy = Str_Save_Ex(nullptr, lockFileName);
    Str_Delete_Ex(nullptr, p->deferred.lockFileName);
    p->deferred.lockFileName = copy;
}

// Handing in the buffer already stored keeps it; a different one still waiting is disposed of
// first.
void SetDeferredFileWrite(Process* p, FileNode* node, int32_t count, char* bytes) {
    if (p->deferredOp == DEFERRED_FILE_WRITE && p->deferred.writeBytes && p->deferred.writeBytes != bytes)
        dbp_disposeData(p->deferred.writeBytes);
    p->deferredOp = DEFERRED_FILE_WRITE;
    p->deferred.writeNode = node;
    p->deferred.writeCount = count;
    p->deferred.writeBytes = bytes;
}

void installLockSessionHooks() {
    // The store knows a session as its LockHolder; every session is a Process.
    static const LockSessionHooks hooks = {
        [](int32_t connId) -> LockHolder* { return db_proc_from_procid(connId); },
        [](const LockHolder* h) { return static_cast<const Process*>(h)->connId; },
        [](const LockHolder* h) -> const char* {
            const Process* p = static_cast<const Process*>(h);
            return p->host ? p->host : "";
        },
        [](LockHolder* h, const char* item, int32_t kind, uint32_t requestId) {
            return db_server_sendLockAvailableMessage(item, kind, requestId, static_cast<Process*>(h));
        },
        [](LockHolder* from, LockHolder* to, const char* header, const char* message) {
            // The hook gets the header before the message, the sender takes them the other way
            // round. Both are plain texts, so a mix-up would compile.
            return db_server_sendMessageFrom(message, header, static_cast<Process*>(from), static_cast<Process*>(to));
        },
        [](const char* instanceId, const char* sessionId) {
            WvkSessionsRegistry::getRegistry().registerSession(instanceId, sessionId);
        },
        [](const char* sessionId, const char* instanceId) {
            // The ids come in the opposite order to the registration hook above.
            return WvkSessionsRegistry::getRegistry().sessionIsRegisteredForInstance(sessionId, instanceId);
        },
    };
    // The store receives the table's address, so the table is static and outlives this call.
    db_set_lock_session_hooks(&hooks);
}

}  // namespace OrvexdProtocol
