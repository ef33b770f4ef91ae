// Timed expiry of cached rights and of request-list entries.
#include "server/security/server_security_cache_timed.h"

namespace ServerSecurity {

ServerSecurityCacheTimed::ServerSecurityCacheTimed(int timeout, SecondsClock clock)
    : ServerSecurityCacheLogged(std::move(clock)), timeout_(timeout) {}

void ServerSecurityCacheTimed::addUserRights(const Resource& resource, const std::string& userId, const int& rights) {
    ServerSecurityCache::addUserRights(resource, userId, rights);
    // Every call queues an entry, also for a resource already queued, and the earliest one drops
    // the whole resource: with time-out 60, rights added at 100 and 150 both go at 161.
    expiry_.emplace(now(), resource);
}

void ServerSecurityCacheTimed::clearExpiredItems() {
    const int64_t clock = now();
    while (!expiry_.empty() && expiry_.top().first + timeout_ < clock) {
        removeResource(expiry_.top().second);
        expiry_.pop();
    }
    // Uses the same clock reading, so rights and requests expire by one boundary.
    dropEntriesOlderThan(clock, timeout_);
}

}  // namespace ServerSecurity
