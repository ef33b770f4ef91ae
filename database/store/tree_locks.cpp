// Tree locks: annotations, reading lock files and the checks on their holders.
#include "database/store/tree_locks.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "database/store/dbfile.h"
#include "database/store/lock_requests.h"
#include "database/store/lock_sessions.h"
#include "database/store/server_locks.h"
#include "database/store/staged_update.h"
#include "database/store/token_stream.h"
#include "general/runtime/catalogue.h"
#include "general/runtime/date.h"
#include "general/runtime/debug_log.h"
#include "general/runtime/server_time.h"
#include "general/runtime/str.h"
#include "general/runtime/sys_file.h"

// Annotations.

StructuredAnnotation::StructuredAnnotation(const std::string& sessionId, const std::string& tomcatId)
    : sessionId_(sessionId), tomcatId_(tomcatId) {
    // There is no object number to write, so the text holds just the session and tomcat parts that
    // are not empty.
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
    // Takes everything from the prefix to the end of rest as the value, then cuts it off. The
    // calls below must therefore run in the reverse of the order compose() writes; taking the
    // session first would swallow the tomcat part too. A prefix that is not found changes nothing.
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
    // The object part counts only at the very start of what is left. The number ends at the first
    // character that is not a digit.
    if (rest.compare(0, objLength, objPrefix()) == 0)
        objNumber_ = int32_t(std::strtol(rest.c_str() + objLength, nullptr, 10));
}

// The order of the parts is a contract with the parsing constructor, which strips them from the
// end. Empty values are left out together with their prefix, so they come back as empty after
// parsing.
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
    // Stored before the end token is checked, so out may already have changed when the answer is
    // false.
    out = text;
    std::free(text);
    return get_token(T_EndToken);
}

bool readInteger(const char* name, int32_t& out) {
    if (!get_token(name)) return false;
    int value = 0;
    // getInteger answers an error text, so a result that is not null means failure.
    if (getInteger(&value)) return false;
    out = value;
    return get_token(T_EndToken);
}

// A holder whose session has ended, or a server-side holding of a
// web-access session that the registry no longer lists.
bool stale(const treelock& holder) {
    // A connection of -1 marks a server-side holding, which has no session to look up. Such a
    // holding can go stale only if it is shared and annotated as a session lock; others of its
    // kind stay until they are released.
    if (holder.connection != -1) return lock_session_of(holder.connection) == nullptr;
    if (!holder.shared || !holder.hasInfo) return false;
    StructuredAnnotation annotation(holder.info);
    return annotation.isSessionLock() &&
           !lock_web_session_registered(annotation.sessionID().c_str(), annotation.tomcatID().c_str());
}

bool released(const treelock& holder, const char* user, const char* identifier) {
    // The user must match in either case. Without an identifier only holdings that carry none are
    // released, so a shared holding made by db_fgen_tree_lock, which is given an identifier, needs
    // that identifier to be released.
    if (!user || holder.user != user) return false;
    if (identifier) return holder.hasIdentifier && holder.identifier == identifier;
    return !holder.hasIdentifier;
}

const char kStagedNameNotHeld[] = "internal database usage error";
const char kDuplicateAnnotation[] = "Duplicate lock annotation";
const char kHeldByAnotherSession[] = "Lock is held by another session";
const char kUnreadableCounter[] = "counter file holds no number";
const char kBadStep[] = "invalid locked number step";
const char kNumberOutOfRange[] = "locked number out of range";

// The caller's claim on a staged name, given up when nothing is committed.
void dropClaim(LockHolder* session, const char* lockName) {
    if (session && lockName) db_staged_write_unlock(session, lockName);
}

// A level of the session's own with the staged copy of path open for
// writing; the caller holds lockName, so the commit claims nothing new.
const char* openOwnLevel(LockHolder* session, const char* path, const char* lockName, DBFILE** file) {
    // Refused before a cache level is started, so there is nothing to abandon. The claim is left
    // to the caller, which drops it on an error from here.
    if (!session || !lockName || !serv_heldLock(session, lockName)) return kStagedNameNotHeld;
    db_init_cache_(session, true);
    if (const char* e = db_fcopen_proc(path, SWrite, file, session, CacheStagedBackup, false, lockName)) {
        db_abandon_cache_(session, true);
        return e;
    }
    return nullptr;
}

// After the staged copy was written: with no error, the journal record is
// written and the level rolled now, or (rollNow false) left prepared for the
// caller to roll; any failure abandons the level and drops the claim.
const char* finishOwnLevel(LockHolder* session, const char* lockName, const char* writeError, bool rollNow) {
    const char* error = writeError;
    if (!error) {
        bool rolled = false;
        const CommitStep step =
            rollNow ? db_commit_roll(session, true, &rolled, &error) : db_commit_prepare(session, &error);
        // On these results the claim is left in place: the commit has been made or is under way,
        // or the prepared level still needs it.
        if (step == CommitRolled || step == CommitRolling || step == CommitReady) return nullptr;
        // A failed step without a text must not answer null, which callers read as success.
        if (!error) error = Error_Database_error;
    }
    db_abandon_cache_(session, true);
    dropClaim(session, lockName);
    return error;
}

std::string timeStampNow() {
    char text[DATE_TEXT_SIZE];
    return timestamp_str(text, ServerTime::timestamp());
}

// The refusal of a take that names the first holder: its date, user and host.
const char* refusedBy(const treelock& first, std::string& holderUser, std::string& holderHost) {
    holderUser = first.user;
    holderHost = first.host;
    return Str_Save_Ex(nullptr, first.date.c_str());
}

// "<count>,<user>,<host>..." and the shared-holder text.
const char* refusedByShared(const TreeLockList& holders, const char* itemName, std::string& holderUser) {
    // Two holders, ann on h1 and bob on h2, give "2,ann,h1,bob,h2". The host output stays empty,
    // as the hosts are already in this text.
    holderUser = std::to_string(holders.size());
    for (const treelock& h : holders) holderUser += "," + h.user + "," + h.host;
    const int count = int(holders.size());
    return count == 1 ? Str_Spr("Item %s locked (shared) by %d user", itemName ? itemName : "", count)
                      : Str_Spr("Item %s locked (shared) by %d users", itemName ? itemName : "", count);
}

bool identifierTaken(const TreeLockList& holders, const std::string& identifier) {
    for (const treelock& h : holders)
        if (h.hasIdentifier && h.identifier == identifier) return true;
    return false;
}

const char* releaseTreeLock(const char* path, const char* lockName, const char* user, const char* word1,
                            const char* word2, const char* word3, const std::string& identifier, int32_t kind,
                            LockHolder* session) {
    TreeLockList holders;
    // An empty identifier is passed as null, which released() takes as a request for holdings
    // without one.
    const char* wanted = identifier.empty() ? nullptr : identifier.c_str();
    if (const char* e = db_load_locks(path, user, word1, word2, word3, wanted, true, holders)) {
        dropClaim(session, lockName);
        return e;
    }
    // The list now lacks the caller's holding and any stale ones, and saving it is what releases
    // them. db_save_locks deals with the claim on its own failures, so it is not dropped here.
    if (const char* e = db_save_locks(path, lockName, word1, word2, word3, holders, session)) return e;
    const LockIndex lock{path, kind, word2 ? word2 : ""};
    // Availability is flagged only after the save has succeeded. With no holder left the
    // connection passed is 0; with a single shared holder left and kind 0 it is that holder's
    // connection. Otherwise nothing is flagged.
    if (holders.empty())
        lock.flagLockAvailable(true, 0);
    else if (holders.size() == 1 && holders.front().shared && kind == 0)
        lock.flagLockAvailable(true, holders.front().connection);
    return nullptr;
}

}  // namespace

bool db_read_lock_info(treelock& holder) {
    // Starts from a fresh record, so optional fields that are absent keep their defaults and
    // nothing leaks in from an earlier holder.
    holder = treelock();
    if (!readString("Username", holder.user) || !readString("Date", holder.date) ||
        !readString("Hostname", holder.host) || !readInteger("Shared", holder.shared))
        return false;
    // Optional fields are recognised by peeking, so they must come in the order
    // db_write_lock_records writes them: Identifier, Info, ConnId. One out of place is met where
    // the record's end token is expected, and the record fails.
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
        // Presence follows the flag and not the text, so an empty identifier that was set is still
        // written as a field.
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
    // No current file means that nobody holds the lock: success with an empty list.
    if (!db_fexists(current.c_str(), false)) return nullptr;
    DBFILE* file = nullptr;
    if (const char* e = db_fcopen_proc(path, SRead, &file, nullptr, CacheStagedBackup, false)) return e;
    db_ftoken_init(word1, word2, word3, file, 1, 0);
    bool damaged = false;
    while (!damaged && is_token(kLockToken)) {
        treelock holder;
        damaged = !get_token(kLockToken) || !db_read_lock_info(holder);
        // Stale holders are left out of the list but stay in the file until the next save rewrites
        // it. After damage, continue goes to the loop condition, which then ends the loop.
        if (damaged || stale(holder) || (remove && released(holder, user, identifier))) continue;
        list.push_back(std::move(holder));
    }
    // The stream must be closed even after damage, as this also releases the file and resumes a
    // suspended stream. Its own error takes precedence over the general one for damaged data.
    const char* e = token_close();
    if (!e && damaged) e = sys_full_error_mess(Error_Unable_to_read_token_data, current.c_str());
    // A partial list could pass for the whole and hide a holder, so nothing is answered with an
    // error.
    if (e) list.clear();
    return e;
}

const char* db_save_locks(const char* path, const char* lockName, const char* word1, const char* word2,
                          const char* word3, const TreeLockList& list, LockHolder* session) {
    if (!path) {
        dropClaim(session, lockName);
        return Error_Invalid_path;
    }
    if (list.empty()) {
        // No file left to delete is no holder left, as wanted.
        const std::string current = std::string(path) + DB_current_suffix;
        const char* e = db_fexists(current.c_str(), false) ? db_fcdelete(path, CacheStagedBackup) : nullptr;
        // Deleting the file does not go through a level of the session's own, so no commit follows
        // and the claim is given up here on success as well.
        dropClaim(session, lockName);
        return e;
    }
    DBFILE* file = nullptr;
    if (const char* e = openOwnLevel(session, path, lockName, &file)) {
        dropClaim(session, lockName);
        return e;
    }
    db_ftoken_init(word1, word2, word3, file, 0, 0);
    // The answer can be ignored: a failed write freezes the stream, and token_close below hands
    // its error to finishOwnLevel, which abandons the level.
    db_write_lock_records(list);
    return finishOwnLevel(session, lockName, token_close(), true);
}

const char* db_fgen_tree_lock(const char* path, const char* lockName, const char* user, const char* host,
                              const char* annotation, const char* word1, const char* word2, const char* word3,
                              std::string& identifier, std::string& holderUser, std::string& holderHost, int32_t kind,
                              int32_t mode, bool release, LockHolder* session, bool serverSide) {
    holderUser.clear();
    holderHost.clear();
    if (!path || !user) {
        dropClaim(session, lockName);
        return Error_Invalid_path;
    }
    if (release) return releaseTreeLock(path, lockName, user, word1, word2, word3, identifier, kind, session);

    TreeLockList holders;
    // Nothing is removed for the user here, so the user's own earlier holdings count as holders in
    // the checks below.
    if (const char* e = db_load_locks(path, user, word1, word2, word3, nullptr, false, holders)) {
        dropClaim(session, lockName);
        return e;
    }
    // Only the two low bits of mode matter here: 2 asks for a shared lock, so a mode of 6 is
    // shared as well. With 0, existing shared holders refuse the take; with 1 or 3 they do not,
    // and an unshared record is added in front of them.
    const bool shared = (mode & 3) == 2;
    const char* refusal = nullptr;
    // Looking at the front record is enough: new holders go in at the front, and an unshared one
    // there refuses further takes, so none can end up behind a shared one.
    if (!holders.empty() && !holders.front().shared)
        refusal = refusedBy(holders.front(), holderUser, holderHost);
    else if (!holders.empty() && (mode & 3) == 0)
        refusal = refusedByShared(holders, word2, holderUser);
    const bool annotated = annotation && *annotation;
    if (!refusal && kind != 0 && shared && annotated) {
        const StructuredAnnotation wanted{std::string(annotation)};
        if (wanted.isSessionLock() && !wanted.tomcatID().empty())
            lock_register_web_session(wanted.tomcatID().c_str(), wanted.sessionID().c_str());
        for (const treelock& h : holders) {
            // Holders without an annotation cannot conflict at this level. The first conflict
            // found decides the refusal.
            if (!h.hasInfo || !objectAttrLockConflict(h.info.c_str(), annotation)) continue;
            if (serverSide)
                refusal = refusedBy(holders.front(), holderUser, holderHost);
            else
                refusal = h.connection == lock_connection_of(session) ? kDuplicateAnnotation : kHeldByAnotherSession;
            break;
        }
    }
    if (refusal) {
        dropClaim(session, lockName);
        return refusal;
    }

    treelock holder;
    holder.user = user;
    holder.date = timeStampNow();
    holder.host = host ? host : "";
    holder.hasInfo = annotated;
    holder.info = annotated ? annotation : "";
    holder.shared = shared ? 1 : 0;
    // The -1 makes stale() judge a server-side holding by the web session registry instead of by a
    // connection.
    holder.connection = serverSide ? -1 : lock_connection_of(session);
    if (shared) {
        // Two shared takes by the same user and host can carry the same time stamp, so dots are
        // added until the identifier is unique: "ann-h1-T" is followed by "ann-h1-T.". It replaces
        // the caller's identifier, which must be kept for the release.
        std::string id = holder.user + "-" + holder.host + "-" + holder.date;
        while (identifierTaken(holders, id)) id += ".";
        identifier = id;
    }
    // An unshared holding keeps an identifier supplied by the caller only when kind is not 0. For
    // kind 0 it is stored without one and is released by user alone.
    if (shared || (kind != 0 && !identifier.empty())) {
        holder.hasIdentifier = !identifier.empty();
        holder.identifier = identifier;
    }
    // The front position matters: the checks above and the refusal texts look at the first holder.
    holders.insert(holders.begin(), holder);
    if (const char* e = db_save_locks(path, lockName, word1, word2, word3, holders, session)) return e;
    const LockIndex lock{path, kind, word2 ? word2 : ""};
    if (shared)
        lock.flagLockAvailable(false, 0);
    else
        lock.flagLockUnavailable();
    return nullptr;
}

const char* db_fget_next_locked_number(const char* path, const char* lockName, const char* word1, const char* word2,
                                       int32_t step, const char* streamName, const char* tokenName,
                                       const char* altTokenName, int32_t& value, LockHolder* session, bool* deferred) {
    if (deferred) *deferred = false;
    // A step of -1 stores the caller's value; 0 reads the counter; a positive step reads it and
    // moves it on.
    const bool set = step == -1;
    const char* refusal = nullptr;
    if (!path || !validatePath(path))
        refusal = Error_Invalid_path;
    else if (!tokenName || !*tokenName)
        refusal = kStagedNameNotHeld;
    // A step below -1 would hand numbers out again.
    else if (step < -1)
        refusal = kBadStep;
    if (refusal) {
        dropClaim(session, lockName);
        return refusal;
    }
    const std::string counter = std::string(path) + "." + DB_data_ext;
    const bool hasAlternative = altTokenName && *altTokenName;
    int64_t stored = 0;
    bool exists = false;
    DBFILE* file = nullptr;
    const char* openError = db_fcopen_proc(counter.c_str(), SRead, &file, session, CacheStagedBackup, false);
    // Setting brings its own number and can do without an existing counter, but the other steps
    // have nothing to answer without one.
    if (openError && !set) {
        dropClaim(session, lockName);
        return openError;
    }
    if (!openError) {
        exists = true;
        db_ftoken_init(word1, word2, streamName, file, 1, 0);
        const char* name = is_token(tokenName)                        ? tokenName
                           : hasAlternative && is_token(altTokenName) ? altTokenName
                                                                      : nullptr;
        int number = 0;
        // A file without the number must not hand out the caller's own value as one.
        const bool read = name && get_token(name) && !getInteger(&number) && get_token(T_EndToken);
        const char* e = token_close();
        if (!e && !read) e = sys_full_error_mess(kUnreadableCounter, (counter + DB_current_suffix).c_str());
        if (e) {
            dropClaim(session, lockName);
            return e;
        }
        stored = number;
    }
    // 64 bits wide so that the sum below cannot overflow before its range is checked: 2147483647
    // plus 1 becomes 2147483648 and is refused.
    int64_t written;
    if (set) {
        // Setting does not lower a counter, as that would hand out numbers again. With 50 stored
        // and 40 asked for, the attempt is logged, the caller's value becomes 50 and 50 is
        // written.
        if (exists && value < stored) {
            Debug::Logger::getLogger().writeLn(
                Debug::Logger::LogAlways,
                "ERROR: Invalid locked number command - attempting to overwrite %d with %d in %s", int(stored),
                int(value), path);
            value = int32_t(stored);
        }
        written = value;
    } else {
        // The caller gets the number from before the step. With 100 stored and a step of 5 the
        // answer is 100 and the file gets 105, which reserves 100 to 104.
        value = int32_t(stored);
        // A plain read writes nothing, so no commit will use the claim and it is dropped.
        if (step == 0) {
            dropClaim(session, lockName);
            return nullptr;
        }
        written = stored + step;
        if (written > INT32_MAX) {
            dropClaim(session, lockName);
            return kNumberOutOfRange;
        }
    }
    if (const char* e = openOwnLevel(session, counter.c_str(), lockName, &file)) {
        dropClaim(session, lockName);
        return e;
    }
    db_ftoken_init(word2, word1, streamName, file, 0, 0);
    // Written under tokenName even if the number was read under altTokenName, so the first write
    // moves such a counter to tokenName.
    put_token_integer(0, tokenName, int(written));
    end_line();
    const char* e = finishOwnLevel(session, lockName, token_close(), false);
    // The new number is prepared but not yet rolled. This flag tells the caller that the level is
    // still open and has to be rolled.
    if (!e && deferred) *deferred = true;
    return e;
}

bool objectAttrLockConflict(const char* held, const char* wanted) {
    const StructuredAnnotation a(held ? held : ""), b(wanted ? wanted : "");
    // Annotations without an object part, such as plain session locks, conflict with nothing here.
    if (!a.isObjectLock() || !b.isObjectLock() || a.objNumber() != b.objNumber()) return false;
    // A lock on the whole object conflicts with a lock on one of its attributes. For object 7,
    // "name" against "title" is no conflict, while "name" against "name" or against the whole
    // object is one.
    return !a.isAttributeLock() || !b.isAttributeLock() || a.attrName() == b.attrName();
}

const char* db_fgen_lock_exists(const char* path, const char* identifier, const char* annotation, LockHolder* session,
                                bool* exists) {
    if (exists) *exists = false;
    TreeLockList holders;
    // Stale holders are already filtered out, so they do not count as existing. The file is only
    // read.
    if (const char* e = db_load_locks(path, nullptr, nullptr, nullptr, nullptr, nullptr, false, holders)) return e;
    const int32_t connection = lock_connection_of(session);
    for (const treelock& h : holders) {
        bool match;
        // An identifier, when given, decides alone. Without one, an annotated holder is compared
        // by its exact annotation text, and a null annotation matches none of these; a holder
        // without an annotation is compared by connection.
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
