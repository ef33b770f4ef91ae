// Tree locks: annotations, reading lock files and the checks on their holders.
#include "database/store/tree_locks.h"

#include <cstdlib>
#include <cstring>

#include "database/store/dbfile.h"
#include "database/store/lock_sessions.h"
#include "database/store/token_stream.h"
#include "general/runtime/catalogue.h"
#include "general/runtime/str.h"
#include "general/runtime/sys_file.h"

// Annotations.

StructuredAnnotation::StructuredAnnotation(const std::string& sessionId, const std::string& tomcatId)
    : sessionId_(sessionId), tomcatId_(tomcatId) {
    compose(false);
}

StructuredAnnotation::StructuredAnnotation(int32_t objNumber, const std::string& attrName, const std::string& sessionId,
                                           const std::string& tomcatId)
    : objNumber_(objNumber), attrName_(attrName), sessionId_(sessionId), tomcatId_(tomcatId) {
    compose(true);
}

StructuredAnnotation::StructuredAnnotation(const std::string& text) : text_(text) {
    // From the end: a value escapes every colon, so it never holds a prefix.
    std::string rest = text;
    auto take = [&rest](const char* prefix, std::string& value) {
        size_t at = rest.find(prefix);
        if (at == std::string::npos) return;
        value = Str_Unescaped(rest.substr(at + std::strlen(prefix)), escapeChars()[0]);
        rest.erase(at);
    };
    take(tomcatPrefix(), tomcatId_);
    take(sessionPrefix(), sessionId_);
    take(attrPrefix(), attrName_);
    const size_t objLength = std::strlen(objPrefix());
    if (rest.compare(0, objLength, objPrefix()) == 0)
        objNumber_ = int32_t(std::strtol(rest.c_str() + objLength, nullptr, 10));
}

void StructuredAnnotation::compose(bool withObject) {
    text_.clear();
    if (withObject) text_ = objPrefix() + std::to_string(objNumber_);
    const std::pair<const char*, const std::string*> parts[] = {
        {attrPrefix(), &attrName_}, {sessionPrefix(), &sessionId_}, {tomcatPrefix(), &tomcatId_}};
    for (const auto& [prefix, value] : parts)
        if (!value->empty()) text_ += prefix + Str_Escaped(*value, escapeChars());
}

namespace OrvexdProtocol {

namespace {

const char kLockToken[] = "Lock";

// A string field and its end token.
bool readString(const char* name, std::string& out) {
    if (!get_token(name)) return false;
    char* text = get_string_no_string_table();
    if (!text) return false;
    out = text;
    std::free(text);
    return get_token(T_EndToken);
}

bool readInteger(const char* name, int32_t& out) {
    if (!get_token(name)) return false;
    int value = 0;
    if (getInteger(&value)) return false;
    out = value;
    return get_token(T_EndToken);
}

// A holder whose session has ended, or a server-side holding of a
// web-access session that the registry no longer lists.
bool stale(const treelock& holder) {
    if (holder.connection != -1) return lock_session_of(holder.connection) == nullptr;
    if (!holder.shared || !holder.hasInfo) return false;
    StructuredAnnotation annotation(holder.info);
    return annotation.isSessionLock() &&
           !lock_web_session_registered(annotation.sessionID().c_str(), annotation.tomcatID().c_str());
}

bool released(const treelock& holder, const char* user, const char* identifier) {
    if (!user || holder.user != user) return false;
    if (identifier) return holder.hasIdentifier && holder.identifier == identifier;
    return !holder.hasIdentifier;
}

}  // namespace

bool db_read_lock_info(treelock& holder) {
    holder = treelock();
    if (!readString("Username", holder.user) || !readString("Date", holder.date) ||
        !readString("Hostname", holder.host) || !readInteger("Shared", holder.shared))
        return false;
    if (is_token("Identifier")) {
        if (!readString("Identifier", holder.identifier)) return false;
        holder.hasIdentifier = true;
    }
    if (is_token("Info")) {
        if (!readString("Info", holder.info)) return false;
        holder.hasInfo = true;
    }
    if (is_token("ConnId") && !readInteger("ConnId", holder.connection)) return false;
    return get_token(T_EndToken);
}

bool db_write_lock_records(const TreeLockList& list) {
    for (const treelock& h : list) {
        bool ok = put_token(0, kLockToken) && end_line() && put_token_string(1, "Username", h.user.c_str()) &&
                  end_line() && put_token_string(1, "Date", h.date.c_str()) && end_line() &&
                  put_token_string(1, "Hostname", h.host.c_str()) && end_line() &&
                  put_token_integer(1, "Shared", h.shared) && end_line();
        if (ok && h.hasIdentifier) ok = put_token_string(1, "Identifier", h.identifier.c_str()) && end_line();
        if (ok && h.hasInfo) ok = put_token_string(1, "Info", h.info.c_str()) && end_line();
        if (ok && h.connection != -1) ok = put_token_integer(1, "ConnId", h.connection) && end_line();
        if (!ok || !end_token(0)) return false;
    }
    return true;
}

const char* db_load_locks(const char* path, const char* user, const char* word1, const char* word2, const char* word3,
                          const char* identifier, bool remove, TreeLockList& list) {
    list.clear();
    if (!path) return Error_Invalid_path;
    const std::string current = std::string(path) + DB_current_suffix;
    if (!db_fexists(current.c_str(), false)) return nullptr;
    DBFILE* file = nullptr;
    if (const char* e = db_fcopen_proc(path, SRead, &file, nullptr, CacheStagedBackup, false)) return e;
    db_ftoken_init(word1, word2, word3, file, 1, 0);
    bool damaged = false;
    while (!damaged && is_token(kLockToken)) {
        treelock holder;
        damaged = !get_token(kLockToken) || !db_read_lock_info(holder);
        if (damaged || stale(holder) || (remove && released(holder, user, identifier))) continue;
        list.push_back(std::move(holder));
    }
    const char* e = token_close();
    if (!e && damaged) e = sys_full_error_mess(Error_Unable_to_read_token_data, current.c_str());
    if (e) list.clear();
    return e;
}

bool objectAttrLockConflict(const char* held, const char* wanted) {
    const StructuredAnnotation a(held ? held : ""), b(wanted ? wanted : "");
    if (!a.isObjectLock() || !b.isObjectLock() || a.objNumber() != b.objNumber()) return false;
    return !a.isAttributeLock() || !b.isAttributeLock() || a.attrName() == b.attrName();
}

const char* db_fgen_lock_exists(const char* path, const char* identifier, const char* annotation, Process* session,
                                bool* exists) {
    if (exists) *exists = false;
    TreeLockList holders;
    if (const char* e = db_load_locks(path, nullptr, nullptr, nullptr, nullptr, nullptr, false, holders)) return e;
    const int32_t connection = lock_connection_of(session);
    for (const treelock& h : holders) {
        bool match;
        if (identifier)
            match = h.hasIdentifier && h.identifier == identifier;
        else if (h.hasInfo)
            match = annotation && h.info == annotation;
        else
            match = h.connection == connection;
        if (match) {
            if (exists) *exists = true;
            break;
        }
    }
    return nullptr;
}

}  // namespace OrvexdProtocol
