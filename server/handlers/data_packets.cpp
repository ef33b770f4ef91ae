// Data requests (class 'D'): data-change notifications, lock queries and
// requests to be told when a tree lock is free. Wrong arguments end the
// session with "protocol argument error", as do the errors of a lock query
// or request (a lock file that cannot be read, a path refused).
#include <cstdint>
#include <string>
#include <vector>

#include "database/store/dbfile.h"
#include "database/store/lock_requests.h"
#include "database/store/tree_locks.h"
#include "general/runtime/catalogue.h"
#include "general/runtime/str.h"
#include "server/core/router.h"
#include "server/messaging/data_change_notifications.h"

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
    case 'Q': return lockQuery(c);
    case 'R': return lockRequest(c);
    default: return c.end(Error_Database_protocol_error);
    }
}

}  // namespace OrvexdProtocol
