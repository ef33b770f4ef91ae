// Lock-availability requests and their notices.
#include "database/store/lock_requests.h"

#include "database/store/lock_sessions.h"
#include "database/store/tree_locks.h"

namespace OrvexdProtocol {

// Remembers which connections wait for a lock and tells them when its state changes. Two
// process-wide maps keyed by LockIndex carry the state: one holds waiting requests, the other
// notices not yet delivered. process_tree_lock_request answers at once or records a request;
// flagLockAvailable queues a notice if a request is recorded, and sendAllLockAvailableMessages
// later delivers the queue and removes the answered requests.
std::map<LockIndex, LockIndex::Availability>& LockIndex::getAvailableRequestedLocks() {
    static std::map<LockIndex, Availability> notices;
    return notices;
}

std::map<LockIndex, std::set<LockRequest>>& LockRequest::getRequests() {
    static std::map<LockIndex, std::set<LockRequest>> requests;
    return requests;
}

void LockRequest::addLockRequest(const LockIndex& lock) const { getRequests()[lock].insert(*this); }

// A lock has one pending notice at a time, so a second call before delivery replaces the first
// one's state and connection.
void LockIndex::flagLockAvailable(bool available, int32_t connection) const {
    auto& requests = LockRequest::getRequests();
    auto it = requests.find(*this);
    if (it == requests.end()) return;
    // Under the request entry's index, which keeps the name its requests were made with.
    getAvailableRequestedLocks()[it->first] = Availability{available, connection};
}

void LockIndex::flagLockUnavailable() const { getAvailableRequestedLocks().erase(*this); }

// A connection of 0 addresses all waiters, another value just that one. Requests with a non-zero
// id wait on through an "unavailable" notice, while those with id 0 are told of it. The result
// comes from the last send made.
const char* LockIndex::sendLockAvailableMessages(const LockIndex& lock, bool available, int32_t connection) {
    auto& requests = LockRequest::getRequests();
    auto entry = requests.find(lock);
    if (entry == requests.end()) return nullptr;
    const char* result = nullptr;
    std::set<LockRequest>& waiting = entry->second;
    for (auto it = waiting.begin(); it != waiting.end();) {
        if (!available && it->requestId != 0) {
            ++it;
            continue;
        }
        LockHolder* session = lock_session_of(it->connection);
        // The waiter's session is gone, so its request is dropped even when the notice is meant
        // for another connection.
        if (!session) {
            it = waiting.erase(it);
            continue;
        }
        if (connection != 0 && connection != it->connection) {
            ++it;
            continue;
        }
        // A failed send still answers the request.
        result = lock_send_available(session, entry->first.name.c_str(), entry->first.kind, it->requestId);
        it = waiting.erase(it);
    }
    // An empty entry must not stay, since flagLockAvailable takes its presence to mean that
    // someone is waiting.
    if (waiting.empty()) requests.erase(entry);
    return result;
}

const char* LockIndex::sendAllLockAvailableMessages() {
    auto& notices = getAvailableRequestedLocks();
    for (const auto& [lock, notice] : notices)
        if (const char* e = sendLockAvailableMessages(lock, notice.available, notice.connection)) return e;
    notices.clear();
    return nullptr;
}

const char* process_tree_lock_request(const char* path, const char* user, const char* requesterName, int32_t kind,
                                      uint32_t requestId, LockHolder* session, const char* itemName,
                                      const char* message, bool record) {
    TreeLockList holders;
    if (const char* e = db_load_locks(path, user, nullptr, nullptr, nullptr, nullptr, false, holders)) return e;
    const char* item = itemName ? itemName : "";
    // With no holders there is nothing to wait for: the requester is answered now and no request
    // is recorded.
    if (holders.empty()) return lock_send_available(session, item, kind, requestId);
    if (record) LockRequest{requestId, lock_connection_of(session)}.addLockRequest(LockIndex{path, kind, item});
    if (!message || !*message) return nullptr;
    const std::string header = std::string("Lock request message from ") + (requesterName ? requesterName : "") + "@" +
                               lock_host_of(session) + ":";
    for (const treelock& h : holders) {
        // Server-side holders have no session of their own.
        LockHolder* holder = h.connection == -1 ? nullptr : lock_session_of(h.connection);
        if (!holder) continue;
        if (const char* e = lock_send_message(session, holder, header.c_str(), message)) return e;
    }
    return nullptr;
}

}  // namespace OrvexdProtocol
