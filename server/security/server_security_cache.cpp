// The cache of users and rights.
#include "server/security/server_security_cache.h"

namespace ServerSecurity {

const char* resourceTypeText(int type) {
    switch (type) {
    case NODE: return "NODE";
    case LOCK: return "LOCK";
    case CONFIG: return "CONFIG";
    case USERLIST: return "USERLIST";
    case GROUPLIST: return "GROUPLIST";
    case USERFILE: return "USERFILE";
    case PASSWORD_HISTORY: return "PASSWORD_HISTORY";
    case ARCHIVE: return "ARCHIVE";
    default: return "UNKNOWN";
    }
}

bool ServerSecurityCache::getUserRights(const Resource& resource, const std::string& userId, int& rights) {
    auto entry = rights_.find(resource);
    // Looked up with find, as operator[] would leave an empty resource entry behind; rights keeps
    // its old value on false.
    if (entry == rights_.end()) return false;
    auto user = entry->second.find(userId);
    if (user == entry->second.end()) return false;
    rights = user->second;
    return true;
}

void ServerSecurityCache::addUserRights(const Resource& resource, const std::string& userId, const int& rights) {
    // An existing key stays as stored, so a later displayName is ignored; an existing user's
    // rights are overwritten, not merged with the new bits.
    rights_[resource][userId] = rights;
}

void ServerSecurityCache::removeUserRights(const Resource& resource, const std::string& userId) {
    auto entry = rights_.find(resource);
    if (entry == rights_.end()) return;
    entry->second.erase(userId);
    // getUpdatedResource takes any stored key as cached, so an entry without users must not
    // remain.
    if (entry->second.empty()) rights_.erase(entry);
}

// Only name and type are compared, so the copy queued for expiry finds its entry whatever its
// display name; an absent resource is no error.
void ServerSecurityCache::removeResource(const Resource& resource) { rights_.erase(resource); }

bool ServerSecurityCache::getUser(int connId, User& user) {
    auto found = users_.find(connId);
    if (found == users_.end()) return false;
    user = found->second;
    return true;
}

void ServerSecurityCache::addUpdateUser(int connId, const User& user) { users_[connId] = user; }

void ServerSecurityCache::removeUser(int connId) { users_.erase(connId); }

void ServerSecurityCache::markUsersAsOutDated() {
    // The users stay and getUser still returns true for them, so callers must look at upToDate
    // themselves.
    for (auto& entry : users_) entry.second.upToDate = false;
}

Resource ServerSecurityCache::getUpdatedResource(const Resource& resource) const {
    auto entry = rights_.find(resource);
    return entry == rights_.end() ? resource : entry->first;
}

}  // namespace ServerSecurity
