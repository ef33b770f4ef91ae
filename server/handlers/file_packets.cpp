// File requests: dispatch by type letter and the requests that take one path
// operation (lock, unlock, delete, exists, copy, rename, mkdir, new index,
// item version).
#include "server/handlers/file_packets.h"

#include <sys/stat.h>

#include <cstring>
#include <string>

#include "database/store/data_dir.h"
#include "database/store/dbfile.h"
#include "database/store/item_version.h"
#include "database/store/server_locks.h"
#include "database/store/staged_update.h"
#include "database/store/token_writer.h"
#include "general/runtime/catalogue.h"
#include "general/runtime/str.h"
#include "general/runtime/sys_file.h"
#include "server/core/process.h"
#include "server/core/router.h"
#include "server/handlers/file_internal.h"
#include "server/security/server_security_manager.h"

namespace OrvexdProtocol {

namespace {

const char Error_New_index_failed[] = "Database server failed to allocate a new data file index";
const char Error_Same_file[] = "source and target are the same file";

ServerSecurity::ServerSecurityManager& security() { return ServerSecurity::ServerSecurityManager::getInstance(); }

// Lock and unlock ('L', 'U').
const char* fileLock(FileCall& c, bool unlock) {
    // Until the arguments are read, ending still holds the protocol argument error set by the
    // constructor, so an early finish() reports that. It is cleared only once both arguments are
    // good.
    if (!c.args(2)) return c.finish();
    // A reference to the slot in FileCall, so a pointer replaced through it is the one the
    // destructor frees.
    char*& path = c.text(0);
    int32_t exclusive = 0;
    if (!path || !c.integer(1, &exclusive)) return c.finish();
    c.ending = nullptr;
    Process* s = c.session;
    if (!unlock) {
        char* err = nullptr;
        // A refusal has two forms: with err set the request ends with that text, and with err
        // still null it is parked and nothing is answered now.
        if (!security().checkFileLockRequest(s, path, err)) {
            if (err) {
                c.ending = err;
                return c.finish();
            }
            return c.parked();
        }
    }
    security().updateFileLockNamesWithBackups(s, unlock, path, exclusive);
    // A name with two spellings would be two locks on one file.
    if (!canonicalClientText(path)) {
        c.ending = Error_Invalid_path;
        return c.finish();
    }
    // Lock and unlock must both derive the name this way from the canonical path, or an unlock
    // would not find the lock taken earlier.
    const std::string name = serv_lockName(path);
    if (unlock) {
        if (const char* e = db_funlock_proc(name.c_str(), exclusive, s)) {
            // Having nothing to unlock goes into replyText, other unlock errors into ending.
            // finish() flags both as failed.
            if (std::strcmp(e, Error_No_locks_to_remove) == 0)
                c.replyText = e;
            else
                c.ending = e;
            return c.finish();
        }
    } else {
        if (!validatePath(path)) {
            c.ending = Error_Invalid_path;
            return c.finish();
        }
        bool acquired = false;
        if (const char* e = serv_addLock(s, name.c_str(), exclusive ? LockExclusive : LockShared, &acquired)) {
            c.ending = e;
            return c.finish();
        }
        // No error but not acquired means the lock is still held elsewhere. Returning here skips
        // the notification and the success reply, which belong to a lock really obtained.
        if (!acquired) return c.parked();
    }
    security().notifyFileLock(s, unlock, path, exclusive);
    c.success(0);
    return c.finish();
}

// Requests of one path and one integer: delete ('D') and exists ('E').
const char* filePathAndFlag(FileCall& c, char type) {
    if (!c.args(2)) return c.finish();
    char*& path = c.text(0);
    int32_t flag = 0;
    // For a delete the flag is the policy handed to both the path check and the delete; for exists
    // it is reduced to zero or nonzero.
    if (!path || !c.integer(1, &flag)) return c.finish();
    c.ending = nullptr;
    std::string full;
    // A delete names a file (with the copies its policy reaches); exists may
    // ask about a directory.
    const char* e = type == 'D' ? clientPath(path, full, UseFile, flag) : clientPath(path, full, UseEntry);
    if (type == 'D') {
        if (!e) e = db_fcdelete(full.c_str(), flag);
        if (e)
            c.replyText = e;
        else
            c.success(0);
        return c.finish();
    }
    bool exists = false;
    if (!e) e = db_fexists(full.c_str(), flag != 0, &exists);
    if (e) {
        // The message is built in a local string, so hold() keeps a copy that outlives this block
        // until finish() has used it.
        std::string text = std::string(e) + ": " + path;
        c.replyText = c.hold(text.c_str());
    } else if (dbp_packet* reply = c.success(1)) {
        dbp_addIntegerArg(reply, exists ? 1 : 0);
    }
    return c.finish();
}

// Requests of two paths: copy ('K') and rename ('N').
const char* fileTwoPaths(FileCall& c, char type) {
    if (!c.args(2)) return c.finish();
    char*& from = c.text(0);
    char*& to = c.text(1);
    if (!from || !to) return c.finish();
    c.ending = nullptr;
    std::string source, target;
    // A rename may move a directory with all it holds.
    const PathUse use = type == 'K' ? UseFile : UseTree;
    // Each step runs only while e is null, so the first error is the one reported and no file is
    // touched unless both paths passed.
    const char* e = clientPath(from, source, use);
    if (!e) e = clientPath(to, target, use);
    if (!e && type == 'K' && source == target)
        e = sys_full_error_mess(Error_Same_file, target.c_str());  // the copy would empty it
    if (!e) e = type == 'K' ? db_fcopy(source.c_str(), target.c_str()) : db_frename(source.c_str(), target.c_str());
    if (e)
        c.replyText = e;
    else
        c.success(0);
    return c.finish();
}

// Requests of one path: mkdir ('M'), new index ('I'), item version ('V').
const char* fileOnePath(FileCall& c, char type) {
    std::string full;
    // A counter is added to the name of its base.
    if (!c.onlyPath(full, type == 'I' ? UseFile : UseEntry)) return c.finish();
    const char* path = c.text(0);
    if (type == 'M') {
        if (const char* e = db_fmkdir(full.c_str()))
            c.replyText = e;
        else
            c.success(0);
    } else if (type == 'I') {
        // Index 0 is the failure value, so it is never sent to the client as a number.
        int index = sys_unix_get_newIndex(full.c_str());
        if (index == 0)
            c.ending = Error_New_index_failed;
        else if (dbp_packet* reply = c.success(1))
            dbp_addIntegerArg(reply, index);
    } else {
        // Unlike the other two requests, this one passes on the client's own text, not the full
        // path; onlyPath() has checked it by then.
        ItemVersion version(path);
        std::string tokens;
        TokenWriter writer(tokens, nullptr);
        const char* e = version.save(writer);
        // The writer is closed even when save() failed, and the tokens are used only after that.
        // The save error wins over one from the close.
        const char* closed = writer.close();
        if (!e) e = closed;
        // The error text is copied because version and writer are destroyed before finish() runs.
        if (e)
            c.ending = c.hold(e);
        else if (dbp_packet* reply = c.success(1))
            dbp_addStringArg(reply, tokens.c_str());
    }
    return c.finish();
}

}  // namespace

FileCall::FileCall(dbp_packet* request, Process* session)
    : request(request), session(session), ending(Error_Protocol_argument_error), replyText(nullptr) {}

// Frees the argument copies and a reply that was never handed over, as when success() was followed
// by an early return.
FileCall::~FileCall() {
    for (char* text : texts_)
        if (text) Str_Delete_Ex(nullptr, text);
    dbp_destroyPacket(reply);
}

// Both the announced count and the count of arguments actually added must equal n.
bool FileCall::args(uint32_t n) const { return request->numArgs == n && request->argsAdded == n; }

// Fetches argument n once and caches it in one of two slots. With both unused, text(0) takes slot
// 0 and text(1) slot 1; a later text(0) matches slot 0 and returns the same pointer. A call can
// therefore work with two different text arguments at most.
char*& FileCall::text(int n) {
    int slot = textIndex_[0] == n || textIndex_[0] < 0 ? 0 : 1;
    if (textIndex_[slot] != n) {
        // The index is recorded before the fetch, so a failed fetch is remembered as null and not
        // tried again.
        textIndex_[slot] = n;
        texts_[slot] = nullptr;
        if (!dbp_getStringArgCopy(request, n, &texts_[slot])) texts_[slot] = nullptr;
    }
    return texts_[slot];
}

bool FileCall::integer(int n, int32_t* value) const { return dbp_getIntegerArg(request, n, value) == 1; }

// On a wrong argument count or missing text, ending keeps the argument error; a rejected path goes
// to replyText instead. Either way the caller only has to call finish().
bool FileCall::onlyPath(std::string& full, PathUse use) {
    if (!args(1) || !text(0)) return false;
    ending = nullptr;
    replyText = clientPath(text(0), full, use);
    return replyText == nullptr;
}

const char* FileCall::finish() {
    dbp_packet* answer = reply;
    // The reply is given up before it is passed on, so the destructor does not destroy it a second
    // time.
    reply = nullptr;
    bool failed = ending || replyText;
    return serverReturnPacket(answer, request->packetClass, request->packetType, ending, replyText, failed ? 1 : 0,
                              session);
}

// Null tells the caller there is no answer yet, in contrast to finish(), which sends one.
const char* FileCall::parked() { return nullptr; }

const char* FileCall::hold(const char* text) {
    held_.emplace_back(text ? text : "");
    return held_.back().c_str();
}

dbp_packet* FileCall::success(uint32_t n) {
    // A second call replaces the earlier reply. The result can be null, so callers test it before
    // adding arguments.
    dbp_destroyPacket(reply);
    reply = dbp_successPacket(request, n);
    return reply;
}

// The mode must match exactly: "wb" gives the exclusive lock and direction 0, while "r+" returns
// false and leaves the outputs untouched. Each output pointer may be null.
bool do_access_modes(const char* mode, int* lockMode, const char** modeConstant, int* streamDirection) {
    static const struct {
        const char* text;
        const char* constant;
        int lockMode;
    } modes[] = {{"r", SRead, LockShared},      {"rb", SReadBinary, LockShared},
                 {"w", SWrite, LockExclusive},  {"wb", SWriteBinary, LockExclusive},
                 {"a", SAppend, LockExclusive}, {"ab", SAppendBinary, LockExclusive}};
    if (!mode) return false;
    for (const auto& m : modes) {
        if (std::strcmp(mode, m.text) != 0) continue;
        if (lockMode) *lockMode = m.lockMode;
        if (modeConstant) *modeConstant = m.constant;
        if (streamDirection) *streamDirection = m.lockMode == LockShared ? 1 : 0;
        return true;
    }
    return false;
}

const char* do_cache_policy(Process* session, int count, int kind) {
    if (kind == CachePlain || count < 0) return nullptr;
    // 0 makes sure a level exists and keeps what it holds: the files staged
    // in it so far must still be committed with it.
    if (count == 0 && !session->stagedLevels) db_save_cache(&session->stagedLevels);
    // A count of 2 starts two new levels; a count of 0 skips this loop.
    for (int i = 0; i < count; ++i) db_init_cache_(session, true);
    return nullptr;
}

const char* serverProcessFilePacket(dbp_packet* request, Process* session) {
    // Without both a request and a session no FileCall can answer, so the error text is returned
    // directly.
    if (!request || !session) return Error_Database_protocol_error;
    // Lives only for this dispatch: argument copies and held texts are gone once the handler
    // returns, so a parked request cannot rely on them.
    FileCall call(request, session);
    switch (request->packetType) {
    case 'O': return fileOpen(call);
    case 'R': return fileRead(call);
    case 'S': return fileStream(call);
    case 'W': return fileWrite(call);
    case 'C': return fileClose(call);
    case 'L': return fileLock(call, false);
    case 'U': return fileLock(call, true);
    case 'D':
    case 'E': return filePathAndFlag(call, request->packetType);
    case 'K':
    case 'N': return fileTwoPaths(call, request->packetType);
    case 'M':
    case 'I':
    case 'V': return fileOnePath(call, request->packetType);
    case 'H': return fileDirList(call);
    case 'G': return fileDirJob(call, true);
    case 'X': return fileDirJob(call, false);
    case 'Y': return fileIndexList(call);
    case 'P': return fileCodepages(call);
    default: call.ending = Error_Database_protocol_error; return call.finish();
    }
}

}  // namespace OrvexdProtocol
