// Data requests (class 'D'): data-change notifications, locked numbers,
// tree locks, lock queries and requests to be told when a tree lock is
// free. Wrong arguments end the session with "protocol argument error", as
// do server-lock errors and the errors of a lock query or request (a lock
// file that cannot be read, a path refused); errors of locked numbers and
// tree locks are error replies. A tree lock or locked number claims its
// server lock and the staged name of its file before it writes, so its
// commit never waits; its journal record is written before the reply (the
// locked number's roll follows the reply).
#include <cstdint>
#include <string>
#include <vector>

#include "database/store/dbfile.h"
#include "database/store/lock_requests.h"
#include "database/store/server_locks.h"
#include "database/store/staged_update.h"
#include "database/store/tree_locks.h"
#include "general/runtime/catalogue.h"
#include "general/runtime/str.h"
#include "server/core/process.h"
#include "server/core/router.h"
#include "server/core/server_packets.h"
#include "server/messaging/data_change_notifications.h"
#include "server/security/server_security_manager.h"

namespace OrvexdProtocol {

namespace {

// One request: its arguments by kind, and its endings.
struct DataCall {
    dbp_packet* request;
    Process* session;

    // The arguments by kind ('S' or 'I'), exactly as many as kinds names.
    bool arguments(const char* kinds, std::vector<std::string>& texts, std::vector<int32_t>& integers) const {
        if (request->numArgs != std::char_traits<char>::length(kinds)) return false;
        for (int n = 0; kinds[n]; ++n) {
            if (kinds[n] == 'I') {
                int32_t value = 0;
                if (!dbp_getIntegerArg(request, n, &value)) return false;
                integers.push_back(value);
                continue;
            }
            char* text = nullptr;
            if (!dbp_getStringArgCopy(request, n, &text) || !text) return false;
            texts.push_back(text);
            Str_Delete_Ex(nullptr, text);
        }
        return true;
    }
    const char* fail(const char* text) const {
        return serverReturnPacket(nullptr, 'D', request->packetType, nullptr, text, 1, session);
    }
    const char* end(const char* text) const {
        return serverReturnPacket(nullptr, 'D', request->packetType, text, nullptr, 1, session);
    }
    const char* success(uint32_t count, int32_t value = 0) const {
        dbp_packet* reply = dbp_successPacket(request, count);
        if (reply && count && !dbp_addIntegerArg(reply, value)) {
            dbp_destroyPacket(reply);
            reply = nullptr;
        }
        return serverReturnPacket(reply, 'D', request->packetType, nullptr, nullptr, 0, session);
    }
};

const char* emptyAsNull(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

// The lock file a client names, checked as a file with its copies.
const char* lockFilePath(const std::string& path, std::string& full) {
    return clientPath(path.c_str(), full, UseFile, CacheStagedBackup);
}

enum class Claim { Held, Waiting, Failed };

// The staged name of a file, then a plain server lock, both exclusive. When
// one must wait the other is given up, so the session waits holding only
// that queued claim (and the request runs again from the start when woken).
Claim claimBoth(Process* s, const std::string& staged, const std::string& plain, const char** error) {
    bool acquired = false;
    if ((*error = db_staged_write_lock(s, staged.c_str(), &acquired))) return Claim::Failed;
    if (!acquired) {
        // A claim of the plain name still queued from an earlier run.
        if (HeldLock* held = heldLock(s, plain.c_str()); held && held->pending)
            serv_removeLock(s, plain.c_str(), LockExclusive, 1);
        return Claim::Waiting;
    }
    if ((*error = serv_addLock(s, plain.c_str(), LockExclusive, &acquired))) {
        db_staged_write_unlock(s, staged.c_str());
        return Claim::Failed;
    }
    if (acquired) return Claim::Held;
    db_staged_write_unlock(s, staged.c_str());
    return Claim::Waiting;
}

// Locked numbers: counter path, value, step, token name, alternative token
// name, header words 1 and 2, stream name.
const char* lockedNumber(const DataCall& c) {
    std::vector<std::string> t;
    std::vector<int32_t> i;
    if (!c.arguments("SIISSSSS", t, i)) return c.end(Error_Protocol_argument_error);
    const std::string& counter = t[0];
    std::string full;
    if (const char* e = clientPath((counter + "." + DB_data_ext).c_str(), full, UseFile, CacheStagedBackup))
        return c.fail(e);
    full.resize(full.size() - std::char_traits<char>::length(DB_data_ext) - 1);
    const std::string stagedName = serv_lockName((counter + "." + DB_data_ext).c_str());
    const std::string lockName = serv_lockName(counter.c_str()) + DB_lock_ext;
    const char* error = nullptr;
    switch (claimBoth(c.session, stagedName, lockName, &error)) {
    case Claim::Failed: return c.end(error);
    case Claim::Waiting: return nullptr;
    case Claim::Held: break;
    }
    int32_t value = i[0];
    bool deferred = false;
    error = db_fget_next_locked_number(full.c_str(), stagedName.c_str(), t[3].c_str(), t[4].c_str(), i[1], t[5].c_str(),
                                       t[1].c_str(), t[2].c_str(), value, c.session, &deferred);
    if (deferred) {
        // The counter's level rolls after the reply; its lock goes with the roll.
        SetDeferredCloseCache(c.session, 1, nullptr);
        SetDeferredCacheLockfile(c.session, lockName.c_str());
    } else if (const char* e = serv_removeLock(c.session, lockName.c_str(), LockExclusive, 1)) {
        return c.end(e);
    }
    if (error) return c.fail(error);
    return c.success(1, value);
}

// Tree locks: lock name, lock-file path, header words 1 to 3, identifier,
// annotation, user, kind, mode, release flag, server-side flag.
const char* treeLock(const DataCall& c) {
    std::vector<std::string> t;
    std::vector<int32_t> i;
    if (!c.arguments("SSSSSSSSIIII", t, i)) return c.end(Error_Protocol_argument_error);
    const int32_t kind = i[0], mode = i[1];
    const bool release = i[2] != 0, serverSide = i[3] != 0;
    ServerSecurity::ServerSecurityManager& security = ServerSecurity::ServerSecurityManager::getInstance();
    char* lockName = Str_Save_Ex(nullptr, t[0].c_str());
    char* lockFile = Str_Save_Ex(nullptr, t[1].c_str());
    security.updateModLockNamesWithBackups(c.session, release, lockName, lockFile, mode);
    const std::string requestedName = lockName ? lockName : "", requestedFile = lockFile ? lockFile : "";
    Str_Delete_Ex(nullptr, lockName);
    Str_Delete_Ex(nullptr, lockFile);
    // One name for one lock, however it is spelt.
    if (!canonicalClientText(requestedName.c_str())) return c.end(Error_Invalid_path);
    std::string full;
    if (const char* e = clientPath(requestedFile.c_str(), full, UseFile, CacheStagedBackup)) return c.fail(e);
    const std::string serverLock = serv_lockName(requestedName.c_str());
    const std::string stagedName = serv_lockName(requestedFile.c_str());
    const char* error = nullptr;
    switch (claimBoth(c.session, stagedName, serverLock, &error)) {
    case Claim::Failed: return c.end(error);
    case Claim::Waiting: return nullptr;
    case Claim::Held: break;
    }
    std::string identifier = t[5], holderUser, holderHost;
    const char* text =
        db_fgen_tree_lock(full.c_str(), stagedName.c_str(), t[7].c_str(), c.session->host ? c.session->host : "",
                          t[6].c_str(), t[2].c_str(), t[3].c_str(), t[4].c_str(), identifier, holderUser, holderHost,
                          kind, mode, release, c.session, serverSide);
    char* notified = Str_Save_Ex(nullptr, serverLock.c_str());
    security.notifyModLock(c.session, release, notified);
    Str_Delete_Ex(nullptr, notified);
    if (const char* e = serv_removeLock(c.session, serverLock.c_str(), LockExclusive, 1)) return c.end(e);
    if (holderUser.empty() && text) return c.fail(text);
    const std::string answer = text ? text : "";
    Str_Delete_Ex(nullptr, text);  // a refusal naming a holder is ours
    dbp_packet* reply = dbp_successPacket(c.request, 4);
    for (const std::string& value : {identifier, holderUser, holderHost, answer})
        if (reply && !dbp_addStringArg(reply, value.c_str())) {
            dbp_destroyPacket(reply);
            reply = nullptr;
        }
    return serverReturnPacket(reply, 'D', c.request->packetType, nullptr, nullptr, 0, c.session);
}

const char* sendNotification(const DataCall& c) {
    std::vector<std::string> t;
    std::vector<int32_t> i;
    if (!c.arguments("S", t, i)) return c.end(Error_Protocol_argument_error);
    // Its outcome is the notification service's own business.
    if (char* error = DataChangeNotifications::sendDcn(t[0])) Str_Delete_Ex(nullptr, error);
    return c.success(0);
}

const char* lockQuery(const DataCall& c) {
    std::vector<std::string> t;
    std::vector<int32_t> i;
    if (!c.arguments("SSS", t, i)) return c.end(Error_Protocol_argument_error);
    std::string full;
    bool exists = false;
    const char* e = lockFilePath(t[0], full);
    if (!e) e = db_fgen_lock_exists(full.c_str(), emptyAsNull(t[2]), emptyAsNull(t[1]), c.session, &exists);
    if (e) return c.end(e);
    return c.success(1, exists ? 1 : 0);
}

const char* lockRequest(const DataCall& c) {
    std::vector<std::string> t;
    std::vector<int32_t> i;
    // Lock-file path, user, item name, requester, kind, request id, message, record.
    if (!c.arguments("SSSSIISI", t, i)) return c.end(Error_Protocol_argument_error);
    std::string full;
    const char* e = lockFilePath(t[0], full);
    if (!e)
        e = process_tree_lock_request(full.c_str(), t[1].c_str(), t[3].c_str(), i[0], uint32_t(i[1]), c.session,
                                      t[2].c_str(), t[4].c_str(), i[2] != 0);
    if (e) return c.end(e);
    return c.success(0);
}

}  // namespace

const char* serverProcessDataPacket(dbp_packet* request, Process* session) {
    if (!request || !session) return Error_Database_protocol_error;
    const DataCall c{request, session};
    switch (request->packetType) {
    case 'D': return sendNotification(c);
    case 'L': return lockedNumber(c);
    case 'Q': return lockQuery(c);
    case 'R': return lockRequest(c);
    case 'T': return treeLock(c);
    default: return c.end(Error_Database_protocol_error);
    }
}

}  // namespace OrvexdProtocol
