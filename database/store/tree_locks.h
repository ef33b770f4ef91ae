// Tree locks: locks of items of the database tree (and of objects or
// attributes inside an item) that outlive a request, kept on disk as one
// lock file per locked thing listing its holders (a token stream of "Lock"
// records, read and written under cache policy 2: path + "c", backup path +
// "b"). A holder whose session has ended, or a server-side holder of a
// web-access session that its registry no longer lists, is stale and is
// dropped at the next load. An annotation (StructuredAnnotation) names the
// object, attribute and web-access session a lock is for.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A lock annotation: "Obj:<number>" then, each only when not empty,
// " Attr:<attribute>", " Session:<session id>" and " Tomcat:<instance id>";
// the three values escape backslash and colon with a backslash. An
// annotation of a session alone has no "Obj:" part.
class StructuredAnnotation {
public:
    StructuredAnnotation() = default;
    StructuredAnnotation(const std::string& sessionId, const std::string& tomcatId);
    StructuredAnnotation(int32_t objNumber, const std::string& attrName, const std::string& sessionId,
                         const std::string& tomcatId);
    explicit StructuredAnnotation(const std::string& text);

    const std::string& getString() const { return text_; }
    int32_t objNumber() const { return objNumber_; }
    const std::string& attrName() const { return attrName_; }
    const std::string& sessionID() const { return sessionId_; }
    const std::string& tomcatID() const { return tomcatId_; }
    bool isObjectLock() const { return objNumber_ > 0; }
    bool isAttributeLock() const { return !attrName_.empty(); }
    bool isSessionLock() const { return !sessionId_.empty(); }

    static const char* objPrefix() { return "Obj:"; }
    static const char* attrPrefix() { return " Attr:"; }
    static const char* sessionPrefix() { return " Session:"; }
    static const char* tomcatPrefix() { return " Tomcat:"; }
    static const char* escapeChars() { return "\\:"; }

private:
    void compose(bool withObject);

    std::string text_;
    int32_t objNumber_ = 0;
    std::string attrName_;
    std::string sessionId_;
    std::string tomcatId_;
};

namespace OrvexdProtocol {

struct LockHolder;

// One holder of a tree lock.
struct treelock {
    std::string user;
    std::string date;  // server time stamp text of the take
    std::string host;
    bool hasIdentifier = false;  // always set for shared holders
    std::string identifier;
    bool hasInfo = false;
    std::string info;  // the annotation text
    int32_t shared = 0;  // 1 shared, 0 exclusive
    int32_t connection = -1;  // -1: taken on behalf of the server
};
typedef std::vector<treelock> TreeLockList;  // file order, newest first

// Reads one "Lock" record of the current token stream (its start token
// already read) through its end token; false when it is damaged.
bool db_read_lock_info(treelock& holder);

// Writes the holders as "Lock" records into the current output stream: the
// user, date, host and shared flag, then the identifier, the annotation and
// the connection id when present (the connection when not -1); false once
// the stream has failed.
bool db_write_lock_records(const TreeLockList& list);

// Loads the holders of the lock file path (no suffix), stale ones dropped;
// with remove, also the holding being released: the same user and the same
// identifier, or without identifier when none is given. A missing file is
// an empty list. Null or an error text.
const char* db_load_locks(const char* path, const char* user, const char* word1, const char* word2, const char* word3,
                          const char* identifier, bool remove, TreeLockList& list);

// Writes the holders of the lock file path (no suffix) through a staged
// level of the session's own, committed (its journal record written and
// synced) before the call returns; an empty list deletes the file with its
// backup instead. The session must hold the name the file is staged under
// (lockName, a db_staged_write_lock claim): the commit then never waits.
// The call takes that claim over: the commit drops it as the file rolls,
// every other ending drops it here. Null or an error text (nothing written).
const char* db_save_locks(const char* path, const char* lockName, const char* word1, const char* word2,
                          const char* word3, const TreeLockList& list, LockHolder* session);

// Takes (release false) or releases a tree lock. mode & 3 == 2 asks for a
// shared lock, anything else for an exclusive one; identifier (empty: none)
// is read and, for a shared take, set to the new holding's. Null on
// success; otherwise, with holderUser set, a refusal that names a holder
// (its date, or the shared count) and is answered as such, a text of the
// caller's own to release with Str_Delete_Ex, or else an error. Takes the
// caller's claim on lockName over as db_save_locks does.
const char* db_fgen_tree_lock(const char* path, const char* lockName, const char* user, const char* host,
                              const char* annotation, const char* word1, const char* word2, const char* word3,
                              std::string& identifier, std::string& holderUser, std::string& holderHost, int32_t kind,
                              int32_t mode, bool release, LockHolder* session, bool serverSide);

// Hands out the number of the counter file path + ".dt" (one integer token
// under tokenName, or altTokenName when given, in a token stream): value
// gets the stored number and the file goes up by step; step 0 only reads;
// step -1 stores value, never below the stored number. With a change the
// counter is written in a staged level of the session's own whose journal
// record is written before the call returns, and *deferred is set: the
// caller has the level rolled after its reply (pop set). lockName is the
// staged name of the counter file, claimed and taken over as for
// db_save_locks. Null or an error text.
const char* db_fget_next_locked_number(const char* path, const char* lockName, const char* word1, const char* word2,
                                       int32_t step, const char* streamName, const char* tokenName,
                                       const char* altTokenName, int32_t& value, LockHolder* session, bool* deferred);

// Whether two annotations lock the same thing: object locks on one object
// whose attributes are the same, or of which one names no attribute.
bool objectAttrLockConflict(const char* held, const char* wanted);

// Whether a holder matches: with an identifier, a holder with that
// identifier; else a holder whose annotation is this text, or one without
// annotation that the session holds. Null or the load's error.
const char* db_fgen_lock_exists(const char* path, const char* identifier, const char* annotation, LockHolder* session,
                                bool* exists);

}  // namespace OrvexdProtocol
