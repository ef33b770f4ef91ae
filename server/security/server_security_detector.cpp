// Classification of client paths and lock names into protected resources.
#include "server/security/server_security_detector.h"

#include <string_view>

#include "database/store/db_names.h"
#include "general/runtime/sys_file.h"
#include "server/security/server_security_requests.h"

namespace ServerSecurity {

namespace {

constexpr char HexDigits[] = "0123456789abcdef";

// The patterns, composed once from the store's names.
struct Patterns {
    // Two path parts, which is why isConfigFile compares the last two.
    std::string configFile = std::string(DB_v6data_file) + "/" + DB_config_file + "." + DB_data_ext;
    std::string settingsFile = std::string(DB_settings_file) + "." + DB_data_ext;
    std::string moduleDt = std::string(DB_module_file) + "." + DB_data_ext;
    std::string moduleIx = std::string(DB_module_file) + "." + DB_index_ext;
    std::string usersDir = std::string("/") + DB_v6data_file + "/" + DB_users_file;
    std::string userList = usersDir + "/" + DB_userlist_file + "." + DB_data_ext;
    std::string groupList = usersDir + "/" + DB_grouplist_file + "." + DB_data_ext;
    std::string dataExt = std::string(".") + DB_data_ext;
    std::string modulePrefix = DB_module_prefix;
    std::string moduleExt = std::string(".") + DB_module_ext;
    std::string userModLock = std::string(".") + DB_lock_file + "." + DB_lock_ext;
};

const Patterns& patterns() {
    // Built on the first call and shared from then on.
    static const Patterns built;
    return built;
}

// substr stops at the end of text, so a text shorter than the prefix simply compares unequal.
bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Capital digits fail and an empty text passes, so a caller that needs a certain length checks it
// itself.
bool lowerHex(std::string_view text) { return text.find_first_not_of(HexDigits) == std::string_view::npos; }

// The last count parts as split gives them, joined by "/", when the path
// has more parts than count.
bool lastParts(std::string_view path, int count, std::string_view& parts) {
    if (count <= 0 || path.empty()) return false;
    // One closing slash is dropped, as split yields no part after it.
    if (path.back() == '/') path.remove_suffix(1);
    size_t from = path.size();
    for (int i = 0; i < count; ++i) {
        // At 0, from - 1 would wrap to npos and search the whole path again. For "/a/b/c" and
        // count 2, from goes 6, 4, 2 and parts is "b/c"; "a/b" with count 2 fails because no slash
        // stands before "a".
        from = from == 0 ? std::string_view::npos : path.rfind('/', from - 1);
        if (from == std::string_view::npos) return false;
    }
    parts = path.substr(from + 1);
    return true;
}

bool lastPartIs(std::string_view path, int count, std::string_view wanted) {
    std::string_view parts;
    return lastParts(path, count, parts) && parts == wanted;
}

bool lastPartStartsWith(std::string_view path, std::string_view prefix) {
    std::string_view part;
    return lastParts(path, 1, part) && startsWith(part, prefix);
}

// The first occurrence of suffix in text stands at its end.
bool firstOccurrenceEnds(std::string_view text, std::string_view suffix) {
    // With suffix ".x", "a.x" passes but "a.x.x" fails: the first match is at 1 and ends at 3, not
    // at 5.
    const size_t at = text.find(suffix);
    return at != std::string_view::npos && at + suffix.size() == text.size();
}

}  // namespace

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t from = 0;
    // "/a//b/" gives "", "a", "" and "b": leading and doubled separators yield empty parts, a
    // closing one yields none. An empty text gives no parts.
    while (from < text.size()) {
        const size_t at = text.find(separator, from);
        if (at == std::string::npos) {
            parts.push_back(text.substr(from));
            break;
        }
        parts.push_back(text.substr(from, at - from));
        from = at + 1;
    }
    return parts;
}

std::string filter(const std::string& text, const std::string& set) {
    std::string kept;
    for (char c : text)
        if (set.find(c) == std::string::npos) kept += c;
    return kept;
}

// Works on a copy, so path is unchanged on false. The detector compares text exactly, so "a//./b/"
// has to become "/a/b" before it is classified.
bool normaliseClientPath(std::string& path) {
    std::string text = path;
    slasher(text);
    std::string normal;
    normal.reserve(text.size() + 1);
    std::string_view rest(text);
    while (!rest.empty()) {
        const size_t at = rest.find('/');
        const std::string_view part = rest.substr(0, at);
        rest = at == std::string_view::npos ? std::string_view() : rest.substr(at + 1);
        if (part.empty() || part == ".") continue;
        // Refused rather than resolved, even where the result would stay below the root.
        if (part == "..") return false;
        normal += '/';
        normal += part;
    }
    // No part was left, as with an empty path or ".", which stands for the root.
    if (normal.empty()) normal = "/";
    path = std::move(normal);
    return true;
}

std::string ServerSecurityDetector::getLastPartOfPath(const std::string& path, int count, bool leadingSlash) const {
    std::string_view parts;
    if (!lastParts(path, count, parts)) return std::string();
    return leadingSlash ? "/" + std::string(parts) : std::string(parts);
}

bool ServerSecurityDetector::isConfigFile(const std::string& path) const {
    return lastPartIs(path, 2, patterns().configFile);
}

bool ServerSecurityDetector::isDatabaseSettingsFile(const std::string& path) const {
    return lastPartIs(path, 1, patterns().settingsFile);
}

bool ServerSecurityDetector::isModuleDtFile(const std::string& path) const {
    // Only the start is compared, so a name with more text after the extension also matches,
    // unlike the exact tests for the config and settings files.
    return lastPartStartsWith(path, patterns().moduleDt);
}

bool ServerSecurityDetector::isModuleIndexFile(const std::string& path) const {
    return lastPartStartsWith(path, patterns().moduleIx);
}

bool ServerSecurityDetector::isUserRelated(const std::string& path) const {
    return startsWith(path, patterns().usersDir);
}

bool ServerSecurityDetector::isUserListFile(const std::string& path) const {
    return isUserRelated(path) && path == patterns().userList;
}

bool ServerSecurityDetector::isGroupListFile(const std::string& path) const {
    return isUserRelated(path) && path == patterns().groupList;
}

bool ServerSecurityDetector::isUserFile(const std::string& path, const std::string& prefix, std::string& userId) const {
    std::string_view last;
    if (!isUserRelated(path) || !lastParts(path, 1, last)) return false;
    // One prefix character, 16 digits and at least one more character make 18; checking the size
    // first keeps the substr below in range.
    if (!startsWith(last, prefix) || last.size() < 18) return false;
    // Taken from index 1 whatever the prefix, so prefix has to be one character long.
    const std::string_view digits = last.substr(1, 16);
    if (!lowerHex(digits) || !firstOccurrenceEnds(last, patterns().dataExt)) return false;
    userId.assign(digits);
    return true;
}

bool ServerSecurityDetector::isUserUFile(const std::string& path) const {
    std::string userId;
    return isUserUFile(path, userId);
}

bool ServerSecurityDetector::isUserUFile(const std::string& path, std::string& userId) const {
    return isUserFile(path, DB_user_prefix, userId);
}

bool ServerSecurityDetector::isUserWFile(const std::string& path, std::string& userId) const {
    return isUserFile(path, DB_user_password_history_prefix, userId);
}

bool ServerSecurityDetector::investigateRegularFileOpen(const std::string& path, const std::string& subType,
                                                        Resource& resource) const {
    const Patterns& p = patterns();
    std::string_view rest(path);
    // Goes through the parts from the left, folders included, and the first that fits decides.
    // Files below one such folder therefore share its id as their resource name, and with it one
    // entry of cached rights per type.
    while (true) {
        const size_t at = rest.find('/');
        const std::string_view part = rest.substr(0, at);
        if (startsWith(part, p.modulePrefix) && firstOccurrenceEnds(part, p.moduleExt)) {
            // With prefix "p" and extension ".x", the part "p0a1.x" has 6 characters, so 6 - 1 - 2
            // = 3 are kept: "0a1".
            const std::string_view id =
                part.substr(p.modulePrefix.size(), part.size() - p.modulePrefix.size() - p.moduleExt.size());
            if (lowerHex(id)) {
                resource = Resource(std::string(id), resourceTypeForSubType(subType));
                return true;
            }
        }
        // A part with no slash after it was the last.
        if (at == std::string_view::npos) return false;
        rest.remove_prefix(at + 1);
    }
}

bool ServerSecurityDetector::investigateConfigFileOpen(const std::string& path, Resource& resource) const {
    if (!isDatabaseSettingsFile(path) && !isConfigFile(path)) return false;
    // The whole path is the name, so equally named files in different folders are separate
    // resources.
    resource = Resource(path, CONFIG);
    return true;
}

bool ServerSecurityDetector::investigateUserGroupListFileOpen(const std::string& path, Resource& resource) const {
    if (!isUserRelated(path)) return false;
    if (isUserListFile(path)) {
        resource = Resource(path, USERLIST);
        return true;
    }
    if (isGroupListFile(path)) {
        resource = Resource(path, GROUPLIST);
        return true;
    }
    return false;
}

bool ServerSecurityDetector::investigateUserFileOpen(const std::string& path, Resource& resource) const {
    if (!isUserRelated(path)) return false;
    std::string userId;
    if (isUserUFile(path, userId)) {
        // The name is the user id, not the path; the type keeps this key apart from the same
        // user's PASSWORD_HISTORY.
        resource = Resource(userId, USERFILE);
        return true;
    }
    if (isUserWFile(path, userId)) {
        resource = Resource(userId, PASSWORD_HISTORY);
        return true;
    }
    return false;
}

bool ServerSecurityDetector::investigateUserModLock(const std::string& lockName, Resource& resource) const {
    const std::string& suffix = patterns().userModLock;
    if (!firstOccurrenceEnds(lockName, suffix)) return false;
    // What stands before the suffix must be the full path of a user file. The resource gets that
    // file's type, not LOCK, so the lock and the file share one entry of cached rights.
    return investigateUserFileOpen(lockName.substr(0, lockName.size() - suffix.size()), resource);
}

}  // namespace ServerSecurity
