// Which protected resource a database path touches, decided by the path's
// text alone (client paths: "/" separators, a leading "/", inside the data
// directory; the disk is never looked at), and the protected content of
// user files and of the access-control lists in module index files, read
// with the token reader. Paths and lock names are normalised once where they
// enter server security (normaliseClientPath) and classified in that form.
// Main thread only; the only state is the table of default attributes.
#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "server/security/server_security_cache.h"

class TokenReader;

namespace ServerSecurity {

// The parts of text between separators: a leading separator gives an empty
// first part, the text after the last separator is a part only when not
// empty, an empty text gives none.
std::vector<std::string> split(const std::string& text, char separator);
// text without the characters that occur in set.
std::string filter(const std::string& text, const std::string& set);

// The one spelling of a client path or lock name: backslashes as "/", no
// doubled or trailing "/", no "." parts, one leading "/". False (path left
// as it was) for a path with a ".." part, which could leave the data
// directory and is never opened.
bool normaliseClientPath(std::string& path);

// The protected fields of a user file, in file order, as (token, value).
using ProtectedData = std::vector<std::pair<std::string, std::string>>;
// Identifier to rights.
using AccessControlList = std::map<std::string, int>;

class ServerSecurityDetector {
public:
    // Attribute name to the value a user file without it counts as.
    static std::map<std::string, std::string> defaultAttrValues;

    ServerSecurityDetector();

    // The last count parts joined with "/" when the path has more parts
    // than that, else "".
    std::string getLastPartOfPath(const std::string& path, int count, bool leadingSlash) const;

    bool isConfigFile(const std::string& path) const;
    bool isDatabaseSettingsFile(const std::string& path) const;
    bool isModuleDtFile(const std::string& path) const;
    bool isModuleIndexFile(const std::string& path) const;
    bool isUserRelated(const std::string& path) const;
    bool isUserListFile(const std::string& path) const;
    bool isGroupListFile(const std::string& path) const;
    // A file under the users folder named prefix, sixteen lowercase
    // hexadecimal digits, anything, ".dt"; userId gets the digits.
    bool isUserFile(const std::string& path, const std::string& prefix, std::string& userId) const;
    bool isUserUFile(const std::string& path) const;
    bool isUserUFile(const std::string& path, std::string& userId) const;
    bool isUserWFile(const std::string& path, std::string& userId) const;

    // Each fills resource only when it answers true.
    // The outermost module directory of the path: NODE for "FileOpen", LOCK
    // for "FileLock", UNKNOWN for other sub-types.
    bool investigateRegularFileOpen(const std::string& path, const std::string& subType, Resource& resource) const;
    bool investigateConfigFileOpen(const std::string& path, Resource& resource) const;
    bool investigateUserGroupListFileOpen(const std::string& path, Resource& resource) const;
    bool investigateUserFileOpen(const std::string& path, Resource& resource) const;
    // A lock name ending in the one ".lock.lck" it holds, of a user file.
    bool investigateUserModLock(const std::string& lockName, Resource& resource) const;

    // Token reader failures are thrown on as its Message; nothing partial
    // is answered.
    ProtectedData readProtectedDataFromUserFile(const std::string& file) const;
    AccessControlList readUserAcls(TokenReader& reader) const;
    // Entry index to its access-control list; entries without one are left out.
    std::map<std::string, AccessControlList> readAclsFromIndexFile(const std::string& file) const;
    // A NODE resource per entry of the old file whose list is not the same
    // in the new one.
    std::set<Resource> getUpdatedResourcesFromIxFiles(const std::string& oldFile, const std::string& newFile) const;
};

}  // namespace ServerSecurity
