// The request lists over the cache of users and rights: the waiting list of
// requests sent to the security service and not yet answered, and the
// processed list of requests with their answers. Requests are the same entry
// when they differ only in their ids and directory-update times, so a parked
// client request asked again finds the request already sent. Every entry is
// stamped with a monotonic clock when it is added, so that one lost answer
// costs one deadline (dropEntriesOlderThan). Main thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <utility>

#include "server/security/server_security_cache.h"
#include "server/security/server_security_message.h"

namespace ServerSecurity {

// Whole seconds of a clock that never goes back.
using SecondsClock = std::function<int64_t()>;
int64_t steadySeconds();

class ServerSecurityCacheLogged : public ServerSecurityCache {
public:
    struct Compare {
        bool operator()(const ServerSecurityMessage& a, const ServerSecurityMessage& b) const {
            return a.looseCompare(b);
        }
    };

    explicit ServerSecurityCacheLogged(SecondsClock clock = steadySeconds);

    // Keeps a copy; an equivalent waiting request stays as it was.
    void addToWaitingList(const ServerSecurityMessage& request);
    bool isInWaitingList(const ServerSecurityMessage& request) const;
    // Erases the first waiting request with that message id.
    bool removeFromWaitingList(int id);
    // Files a copy of the answer under the waiting request of its kind that
    // its "responseId" names (for an identification also the same
    // "procConnId" and "type"), which leaves the waiting list; otherwise
    // logs and changes nothing.
    void addToProcessedList(const ServerSecurityMessage& response);
    bool isInProcessedList(const ServerSecurityMessage& request) const;
    // A copy of the filed answer; an empty message when there is none.
    ServerSecurityMessage getResponse(const ServerSecurityMessage& request) const;
    void removeFromProcessedList(const ServerSecurityMessage& request);

    size_t waitingCount() const { return waiting_.size(); }
    size_t processedCount() const { return processed_.size(); }

protected:
    ~ServerSecurityCacheLogged() = default;

    int64_t now() const { return clock_(); }
    // Drops the entries of both lists added more than seconds before now.
    void dropEntriesOlderThan(int64_t now, int seconds);

private:
    struct Stamp {
        int64_t time;
        bool processed;
        ServerSecurityMessage request;
    };

    std::map<ServerSecurityMessage, int64_t, Compare> waiting_;
    std::map<ServerSecurityMessage, std::pair<ServerSecurityMessage, int64_t>, Compare> processed_;
    // One per addition, oldest first; an entry whose list entry has since
    // been replaced or removed no longer matches its time.
    std::deque<Stamp> stamps_;
    SecondsClock clock_;
};

}  // namespace ServerSecurity
