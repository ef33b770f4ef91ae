// The cache the security manager holds: rights are trusted for a fixed
// number of seconds after they were added, then dropped for the whole
// resource, so the next check asks the service again; entries of the
// request lists older than that are dropped as well. Kept at exactly the
// time-out, dropped one second later. Main thread only.
#pragma once

#include <cstdint>
#include <queue>
#include <utility>
#include <vector>

#include "server/security/server_security_cache_logged.h"

namespace ServerSecurity {

class ServerSecurityCacheTimed : public ServerSecurityCacheLogged {
public:
    explicit ServerSecurityCacheTimed(int timeout, SecondsClock clock = steadySeconds);
    ~ServerSecurityCacheTimed() = default;

    // The cache's rights, then the resource queued for expiry.
    void addUserRights(const Resource& resource, const std::string& userId, const int& rights) override;
    // Called once per poll-loop pass: looks only at the oldest entries and
    // stops at the first that has not expired.
    void clearExpiredItems();

private:
    using Entry = std::pair<int64_t, Resource>;
    struct Later {
        bool operator()(const Entry& a, const Entry& b) const { return b < a; }
    };

    std::priority_queue<Entry, std::vector<Entry>, Later> expiry_;
    int timeout_;
};

}  // namespace ServerSecurity
