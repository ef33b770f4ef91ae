// The requests the server sends to the security service and the answers it
// reads back, with exactly the parameters of the catalogue. Answers are read
// field by field in a fixed order and stop at the first missing or
// non-numeric field, so nothing unchecked is ever used.
#pragma once

#include <string>

#include "server/security/server_security_cache.h"
#include "server/security/server_security_message.h"

namespace ServerSecurity {

// The resource type an access-check sub-type caches rights for: NODE for
// "FileOpen", LOCK for "FileLock", UNKNOWN for any other text.
int resourceTypeForSubType(const std::string& subType);

// Requests; each message takes the next id. lastDirUpdateTime is whole
// seconds of the server clock.
ServerSecurityMessage makeAccessCheckRequest(const std::string& subType, const std::string& resource,
                                             const std::string& userId, int lastDirUpdateTime);
ServerSecurityMessage makeIdentifyUserRequest(const std::string& subType, int procConnId, const std::string& userDn,
                                              const std::string& username, const std::string& password,
                                              int lastDirUpdateTime);
ServerSecurityMessage makeSignNrdUsersRequest(int lastDirUpdateTime);
ServerSecurityMessage makeSaveNrdUserRequest(const std::string& username, const std::string& userId,
                                             const std::string& encodedAttributes, int lastDirUpdateTime);

struct AccessCheckAnswer {
    int id = 0;
    int responseId = 0;
    std::string resource;
    std::string type;
    std::string userId;
    int rights = 0;
    std::string name;

    // The resource the rights are cached under, with the display name.
    Resource cachedResource() const { return Resource(resource, resourceTypeForSubType(type), name); }
};
// True when every field was there; false at the first that was not.
bool readAccessCheckResponse(const ServerSecurityMessage& message, AccessCheckAnswer& answer);

struct IdentifyUserAnswer {
    // Every field this answer needs was there: the five common ones and,
    // when identified is 1, the ten of the user.
    bool complete = false;
    std::string type;  // "" when not read
    int procConnId = 0;
    int identified = 0;  // 0 when not read
    User user;  // filled, identified and up to date, only when complete and identified is 1
};
IdentifyUserAnswer readIdentifyUserResponse(const ServerSecurityMessage& message);

// A sign-users or save-user answer.
struct DirectoryUserAnswer {
    bool complete = false;
    int successful = 0;  // 0 when not read
    std::string logMessage;  // "" when not read
};
DirectoryUserAnswer readDirectoryUserResponse(const ServerSecurityMessage& message);

}  // namespace ServerSecurity
