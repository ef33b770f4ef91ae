// What the security service has answered, kept so that most checks need no
// new question: per protected resource the rights of each user, and per
// client connection the identified user. A resource entry always holds at
// least one user. Main thread only; nothing here fails.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>

namespace IAccessControl {

// The rights bitmask, asked for and granted.
enum AccessType { None = 0, Read = 1, Modify = 2, Create = 4, Delete = 8, Control = 16, All = 31 };

}  // namespace IAccessControl

namespace ServerSecurity {

enum ResourceType {
    UNKNOWN = 0,
    NODE = 1,
    LOCK = 2,
    CONFIG = 3,
    USERLIST = 4,
    GROUPLIST = 5,
    USERFILE = 6,
    PASSWORD_HISTORY = 7,
    ARCHIVE = 8
};

// The word of a resource type in denial lines; "UNKNOWN" for other values.
const char* resourceTypeText(int type);

// A protected resource; ordered by name (bytes), then type. The display
// name takes no part in the order.
struct Resource {
    std::string name;
    int type = UNKNOWN;
    std::string displayName;

    Resource() = default;
    Resource(std::string name, int type, std::string displayName = std::string())
        : name(std::move(name)), type(type), displayName(std::move(displayName)) {}

    bool operator<(const Resource& other) const {
        const int c = name.compare(other.name);
        return c != 0 ? c < 0 : type < other.type;
    }
    // The same key: name and type equal.
    bool sameKey(const Resource& other) const { return type == other.type && name == other.name; }
};

// Hashing that agrees with sameKey.
struct ResourceKeyHash {
    size_t operator()(const Resource& r) const {
        return std::hash<std::string>()(r.name) ^ (static_cast<size_t>(r.type) * 0x9e3779b97f4a7c15ull);
    }
};
struct ResourceKeyEqual {
    bool operator()(const Resource& a, const Resource& b) const { return a.sameKey(b); }
};

// The identified user of one client connection.
struct User {
    std::string userDn;
    std::string userId;
    int userClass = 0;
    std::string username;
    bool identified = false;
    bool upToDate = false;
    bool passwordNeedsChange = false;
    bool mayManage = false;
    bool mayEditUserList = false;
    bool mayEditGroupList = false;
    bool mayOverrideAccessControls = false;
    bool mayArchive = false;
};

class ServerSecurityCache {
public:
    // True with rights set when the user has rights cached for the resource.
    virtual bool getUserRights(const Resource& resource, const std::string& userId, int& rights);
    // Makes the resource entry (keeping the display name it was made with)
    // and sets the user's rights.
    virtual void addUserRights(const Resource& resource, const std::string& userId, const int& rights);
    // Drops one user's rights; the resource goes with its last user.
    virtual void removeUserRights(const Resource& resource, const std::string& userId);
    virtual void removeResource(const Resource& resource);
    // True with every field copied when the connection has a user.
    virtual bool getUser(int connId, User& user);
    virtual void addUpdateUser(int connId, const User& user);
    virtual void removeUser(int connId);
    // Clears upToDate of every user; nothing else changes.
    virtual void markUsersAsOutDated();

    // The stored key (with the service's display name) when cached, else
    // the argument.
    Resource getUpdatedResource(const Resource& resource) const;

protected:
    // Caches are held by value and never deleted through this class.
    ~ServerSecurityCache() = default;

private:
    // Hashed: the look-up of every check; no operation walks it in order.
    std::unordered_map<Resource, std::map<std::string, int>, ResourceKeyHash, ResourceKeyEqual> rights_;
    std::map<int, User> users_;
};

}  // namespace ServerSecurity
