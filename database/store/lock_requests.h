// Lock-availability requests: a session that finds a tree lock taken asks
// to be told when it is free. Requests wait in memory, keyed by the lock;
// a take or release of the lock flags a notice, and housekeeping answers the
// requests the notice covers with lock-available packets ('A','K'), never
// the request that changed the lock. A connection has at most one waiting
// request with id 0 (told of every change) and one with another id (told
// when the lock is free) per lock. Process-wide tables, one thread, not saved.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace OrvexdProtocol {

struct LockHolder;

// A lock: its lock-file path and kind; the item name is what a notice
// carries and takes no part in order or equality.
struct LockIndex {
    std::string path;
    int32_t kind = 0;
    std::string name;

    bool operator<(const LockIndex& other) const { return path != other.path ? path < other.path : kind < other.kind; }

    // Marks the lock for a notice when requests wait for it: available
    // answers every request, else only those with id 0; connection 0 any
    // connection's, else only that one's. Replaces an earlier notice.
    void flagLockAvailable(bool available, int32_t connection) const;
    // Withdraws a pending notice.
    void flagLockUnavailable() const;
    // Answers the requests of one lock that the notice covers (those of
    // ended sessions are dropped); the last send's result, null when none.
    static const char* sendLockAvailableMessages(const LockIndex& lock, bool available, int32_t connection);
    // Every pending notice in key order; the first lock whose last send
    // failed ends the pass and keeps the notices for the next one.
    static const char* sendAllLockAvailableMessages();

    // The pending notices.
    struct Availability {
        bool available;
        int32_t connection;
    };
    static std::map<LockIndex, Availability>& getAvailableRequestedLocks();
};

// One waiting requester of a lock.
struct LockRequest {
    uint32_t requestId = 0;
    int32_t connection = 0;

    // By connection; within one, id 0 first and any two other ids equivalent.
    bool operator<(const LockRequest& other) const {
        if (connection != other.connection) return connection < other.connection;
        return (requestId != 0) < (other.requestId != 0);
    }

    // Records the request under the lock (the first equivalent one stays).
    void addLockRequest(const LockIndex& lock) const;
    static std::map<LockIndex, std::set<LockRequest>>& getRequests();
};

// A client's request about a tree lock: with no holder left it is told at
// once; else, with record, it waits for a notice, and a message (when not
// empty) goes to each holder's live session as "Lock request message from
// <requester>@<host>:". Null or an error text.
const char* process_tree_lock_request(const char* path, const char* user, const char* requesterName, int32_t kind,
                                      uint32_t requestId, LockHolder* session, const char* itemName,
                                      const char* message, bool record);

}  // namespace OrvexdProtocol
