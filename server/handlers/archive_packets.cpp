// Archive requests (class 'B'). A job's request runs twice: the first run
// starts the helper and holds the reply, the second (once the job is
// complete) sends it. Every client path is joined to the data or archive
// directory with the path check and containment.
#include "server/handlers/archive_packets.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "database/store/archive_front.h"
#include "database/store/data_dir.h"
#include "database/store/dbfile.h"
#include "general/runtime/catalogue.h"
#include "general/runtime/debug_log.h"
#include "general/runtime/server_time.h"
#include "general/runtime/str.h"
#include "general/runtime/sys_file.h"
#include "server/core/process.h"
#include "server/core/router.h"
#include "server/core/server_packets.h"
#include "server/handlers/archive_jobs.h"
#include "server/security/server_security_manager.h"

namespace OrvexdProtocol {

namespace {

const char kFileExists[] = "File exists on server.";
const char kArchiveExists[] = "Archive already exists.";
const char kUnknownServerCommand[] = "Unknown server command";
const char kInvalidDirectoryParameters[] = "Invalid directory parameters";
// Applied by archive() when the client sends an empty exclusion list.
const char kDefaultExclusions[] = "lock.dtc *.lck";
const char kProgressState[] =
    "proc->state == PROC_WAIT_CHILD && NLS_(\"Internal error: progress thread's proc is not in the right state\")";

// Codes of the archive-directory commands.
enum : int32_t {
    kPresent = 1,
    kArchiveAbsent = 2,
    kTmpMade = 3,
    kTmpRemoved = 4,
    kComment = 5,
    kNotSet = 101,
    kSetButAbsent = 102,
    // Command 2 answers this or kArchiveAbsent in place of kPresent, once the archive directory
    // itself is known to be there.
    kArchivePresent = 201,
};

// One request: its arguments by kind and its three endings.
class ArchiveCall {
public:
    // Both pointers are borrowed; the call object lives only for one run of the request.
    ArchiveCall(dbp_packet* request, Process* session) : request(request), session(session) {}

    // Exactly these argument kinds, in order ('S', 'I', 'L').
    bool args(const char* kinds) {
        size_t n = std::strlen(kinds);
        // Both the declared count and the number of arguments really added must match, so no later
        // read goes past the end.
        if (request->numArgs != n || request->argsAdded != n) return false;
        // Both lists get one slot per argument, so text(n) and number(n) use the position in the
        // request. A slot of the other kind stays empty or 0.
        texts_.assign(n, std::string());
        numbers_.assign(n, 0);
        for (size_t i = 0; i < n; ++i) {
            int at = static_cast<int>(i);
            if (kinds[i] == 'S') {
                char* text = nullptr;
                if (!dbp_getStringArgCopy(request, at, &text) || !text) return false;
                texts_[i] = text;
                // The getter hands out a copy, which is released once the string holds the text.
                Str_Delete_Ex(nullptr, text);
            } else if (kinds[i] == 'I') {
                int32_t value = 0;
                if (!dbp_getIntegerArg(request, at, &value)) return false;
                numbers_[i] = value;
            } else if (!dbp_getInteger64Arg(request, at, &numbers_[i])) {
                return false;
            }
        }
        return true;
    }
    // Neither accessor checks its index: call them only after args() succeeded, with a position
    // inside its kinds string.
    const std::string& text(int n) const { return texts_[static_cast<size_t>(n)]; }
    int64_t number(int n) const { return numbers_[static_cast<size_t>(n)]; }

    const char* reply(dbp_packet* packet) {
        return serverReturnPacket(packet, 'B', request->packetType, nullptr, nullptr, 0, session);
    }
    // Passes the text as the error argument, while end() passes it in the slot before. Handlers
    // use this for a refused or failed operation and end() mostly for malformed requests.
    const char* fail(const char* text) {
        return serverReturnPacket(nullptr, 'B', request->packetType, nullptr, text, 1, session);
    }
    const char* end(const char* text) {
        return serverReturnPacket(nullptr, 'B', request->packetType, text, nullptr, 1, session);
    }

    dbp_packet* request;
    Process* session;

private:
    std::vector<std::string> texts_;
    std::vector<int64_t> numbers_;
};

std::string dataDir() {
    std::string dir = db_data_dir ? db_data_dir : "";
    slasher(dir);
    return dir;
}

// The archive directory (data directory + "/" + its setting), or false when not set.
bool archiveDir(std::string& out) {
    // An empty setting counts as not set; otherwise the data directory itself would become the
    // archive directory.
    if (!db_archive_data_dir || !*db_archive_data_dir) return false;
    out = dataDir() + "/" + db_archive_data_dir;
    slasher(out);
    return true;
}

bool join(const std::string& base, const std::string& name, std::string& out) {
    return db_join_data_path(base.c_str(), name.c_str(), out) == nullptr;
}

// A name that the request joins with a "/" between.
std::string below(const std::string& name) { return "/" + name; }

// Uses lstat, so a symbolic link counts as existing even when its target is missing.
bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Uses stat, so a link that leads to a directory is accepted as one.
bool isDirectory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Keeps the leading slash: with data directory "/srv/data", "/srv/data/ar1.zip" becomes
// "/ar1.zip". A path that does not begin with the data directory is returned whole.
std::string relativeToData(const std::string& full) {
    std::string data = dataDir();
    return full.compare(0, data.size(), data) == 0 ? full.substr(data.size()) : full;
}

// The success reply of a job: its first text now, the rest from the job.
dbp_packet* jobReply(const dbp_packet* request, const std::string& first) {
    // Room for three arguments: this text and two 64-bit numbers, which are added at the helper's
    // exit or filled with 0 by sendHeld.
    dbp_packet* reply = dbp_successPacket(request, 3);
    if (reply && !dbp_addStringArg(reply, first.c_str())) {
        dbp_destroyPacket(reply);
        reply = nullptr;
    }
    return reply;
}

// With added at 3 the reply is complete. With another value only the code is set, and the two
// texts are left for the comment job to add.
dbp_packet* commandReply(const dbp_packet* request, int32_t code, const std::string& text, uint32_t added = 3) {
    dbp_packet* reply = dbp_successPacket(request, 3);
    bool ok = reply && dbp_addIntegerArg(reply, code);
    if (ok && added == 3) ok = dbp_addStringArg(reply, text.c_str()) && dbp_addStringArg(reply, "");
    if (!ok) {
        dbp_destroyPacket(reply);
        reply = nullptr;
    }
    return reply;
}

// Server security's say on archiving; false when the call is decided: an
// ending (its text in *result) or a park with nothing sent.
bool archiveAllowed(ArchiveCall& c, const char** result) {
    char* err = nullptr;
    if (ServerSecurity::ServerSecurityManager::getInstance().checkArchive(c.session, err)) return true;
    *result = err ? c.end(err) : nullptr;
    return false;
}

// Has to run before the helper starts, because startHelper takes the job number from
// session->deferred and runOf requires DEFERRED_CHILD.
void beginJob(Process* s) {
    s->clearDeferred();
    s->deferredOp = DEFERRED_CHILD;
    s->deferred.childStatus = CHILD_NOT_STARTED;
}

// The job's start: on success the reply is held and the session waits.
const char* jobStarted(ArchiveCall& c, const char* startError, dbp_packet* reply) {
    Process* s = c.session;
    if (startError) {
        // Without this the session's next archive request would be taken for the second run of a
        // job that never started.
        s->clearDeferred();
        dbp_destroyPacket(reply);
        return c.fail(startError);
    }
    // Releases a reply left from earlier before its pointer is overwritten.
    dbp_destroyPacket(s->heldReply);
    s->heldReply = reply;
    s->deferred.childStatus = CHILD_WAITING;
    // waitingSession accepts the session only in this state, so the helper's results can now reach
    // the held reply.
    s->state = PROC_WAIT_CHILD;
    return nullptr;
}

// The run after the job: the held reply, success or error. A comment
// command's error ends the session.
const char* sendHeld(ArchiveCall& c) {
    Process* s = c.session;
    dbp_packet* reply = s->heldReply;
    // The reply is detached and the deferred state cleared before anything is sent, so it goes out
    // once and the next request starts afresh.
    s->heldReply = nullptr;
    s->clearDeferred();
    if (!reply) return c.reply(nullptr);
    bool command = c.request->packetType == 'C';
    // Class 'A' with type 'F' marks an error reply. Jobs other than comment commands send it on as
    // it is.
    if (reply->packetClass == 'A' && reply->packetType == 'F') {
        if (!command) return c.reply(reply);
        // Static because the text must outlive both the packet destroyed below and this function.
        // The next such error overwrites it.
        static std::string ending;
        ending = dbp_getErrorMessage(reply);
        dbp_destroyPacket(reply);
        return c.end(ending.c_str());
    }
    // A report that carried no values leaves them 0.
    while (reply->argsAdded < reply->numArgs)
        if (!(command ? dbp_addStringArg(reply, "") : dbp_addInteger64Arg(reply, 0))) break;
    // Reached with the arguments filled up, or with fewer when an add failed and ended the loop.
    return c.reply(reply);
}

// Handles four types. The source, comment and exclusions are always sent; 'F' and 'G' put file
// patterns before the exclusions, and 'B' and 'G' end with the archive's name. For 'G' the order
// is source, comment, patterns, exclusions, name.
const char* archive(ArchiveCall& c) {
    const char type = c.request->packetType;
    const bool named = type == 'B' || type == 'G';
    const bool partial = type == 'F' || type == 'G';
    if (!c.args(type == 'A' ? "SSS" : type == 'G' ? "SSSSS" : "SSSS")) return c.end(Error_Protocol_argument_error);
    // For the other types this binds to an empty temporary, which the reference keeps alive to the
    // end of the function.
    const std::string& patterns = partial ? c.text(2) : std::string();
    const std::string& exclusions = c.text(partial ? 3 : 2);
    const std::string data = dataDir();
    std::string source, target;
    if (!join(data, c.text(0), source)) return c.end(Error_Protocol_argument_error);
    if (named) {
        if (!join(data, below(c.text(partial ? 4 : 3)), target)) return c.end(Error_Protocol_argument_error);
    } else {
        char buffer[4096];
        // Without a client name the archive gets a generated one in the data directory, with
        // ".zip" added.
        if (const char* e = TempFileNameSafe(data.c_str(), "ar", buffer, sizeof buffer, false)) return c.fail(e);
        target = std::string(buffer) + ".zip";
        slasher(target);
    }
    const char* result = nullptr;
    // Asked after the paths are checked but before any existing file is deleted.
    if (!archiveAllowed(c, &result)) return result;
    // A name chosen by the client must not replace a file, whereas a leftover under a generated
    // name is removed.
    if (exists(target)) {
        if (named) return c.fail(kFileExists);
        if (const char* e = sys_unix_delete_file(target.c_str(), 0)) return c.fail(e);
    }
    // Built before the job starts, so running out of memory here leaves no helper running without
    // a reply.
    dbp_packet* reply = jobReply(c.request, relativeToData(target));
    if (!reply) return c.reply(nullptr);
    beginJob(c.session);
    // Null patterns become "*" in db_unixZip, which archives the whole directory.
    const char* e =
        db_do_archive(target.c_str(), source.c_str(), partial ? patterns.c_str() : nullptr,
                      exclusions.empty() ? kDefaultExclusions : exclusions.c_str(), c.text(1).c_str(), c.session);
    return jobStarted(c, e, reply);
}

// Serves 'R', 'L', 'S' and 'T' with the same arguments: archive, target directory and size. Types
// 'L' and 'T' select the old archive format.
const char* restore(ArchiveCall& c) {
    const char type = c.request->packetType;
    if (!c.args("SSL")) return c.end(Error_Protocol_argument_error);
    const std::string data = dataDir();
    std::string archive, target;
    if (!join(data, c.text(0), archive) || !join(data, c.text(1), target)) return c.end(Error_Protocol_argument_error);
    const char* result = nullptr;
    if (!archiveAllowed(c, &result)) return result;
    // The first text echoes the archive name just as the client sent it.
    dbp_packet* reply = jobReply(c.request, c.text(0));
    if (!reply) return c.reply(nullptr);
    beginJob(c.session);
    const char* e = db_do_restore(archive.c_str(), target.c_str(), c.number(2), c.session, type == 'L' || type == 'T');
    return jobStarted(c, e, reply);
}

// Differs from restore() in taking the archive from the archive directory and in accepting an
// entry pattern. The last integer, when not 0, selects the old format.
const char* unzip(ArchiveCall& c) {
    if (!c.args("SSSLI")) return c.end(Error_Protocol_argument_error);
    std::string archives, archive, target;
    if (!archiveDir(archives)) return c.fail(kInvalidDirectoryParameters);
    if (!join(archives, below(c.text(0)), archive) || !join(dataDir(), c.text(1), target))
        return c.end(Error_Protocol_argument_error);
    const char* result = nullptr;
    if (!archiveAllowed(c, &result)) return result;
    dbp_packet* reply = jobReply(c.request, std::string());
    if (!reply) return c.reply(nullptr);
    beginJob(c.session);
    const std::string& pattern = c.text(2);
    // An empty pattern is passed as null, and db_unixUnzip then asks the helper for "all".
    const char* e = db_restore_files(archive.c_str(), target.c_str(), pattern.empty() ? nullptr : pattern.c_str(),
                                     c.number(3), c.session, c.number(4) != 0);
    return jobStarted(c, e, reply);
}

const char* zip(ArchiveCall& c) {
    if (!c.args("SSII")) return c.end(Error_Protocol_argument_error);
    std::string archives, target, source;
    if (!archiveDir(archives)) return c.fail(kInvalidDirectoryParameters);
    const char* result = nullptr;
    if (!archiveAllowed(c, &result)) return result;
    if (!join(archives, below(c.text(0)), target) || !join(dataDir(), c.text(1), source))
        return c.end(Error_Protocol_argument_error);
    // Needed before the start because db_unixZip unlinks whatever already has the target's name.
    if (exists(target)) return c.fail(kArchiveExists);
    dbp_packet* reply = jobReply(c.request, target);
    if (!reply) return c.reply(nullptr);
    beginJob(c.session);
    // The empty pattern selects "*". The default exclusions of archive() are not applied here.
    const char* e = db_archive_files(target.c_str(), source.c_str(), "", "", "", c.session);
    return jobStarted(c, e, reply);
}

// Also fills archives when the directory is configured but absent; only kNotSet leaves it
// untouched.
int32_t archiveDirCode(std::string& archives) {
    if (!archiveDir(archives)) return kNotSet;
    return isDirectory(archives) ? kPresent : kSetButAbsent;
}

const char* makeTmpDir(ArchiveCall& c) {
    std::string archives;
    if (!archiveDir(archives)) return c.fail(kInvalidDirectoryParameters);
    const std::string tmp = archives + "/TMP";
    // The common TMP parent is made on first use and shared by later requests.
    if (!isDirectory(tmp))
        if (const char* e = sys_unix_create_directory(tmp.c_str(), "0755", 0)) return c.fail(e);
    char buffer[4096];
    if (const char* e = TempFileNameSafe(tmp.c_str(), "sa", buffer, sizeof buffer, false)) return c.fail(e);
    if (const char* e = sys_unix_create_directory(buffer, "0755", 0)) return c.fail(e);
    // The session remembers the directory, so that command 4 can remove it by the path this reply
    // returns.
    c.session->addTmpDir(buffer);
    return c.reply(commandReply(c.request, kTmpMade, relativeToData(buffer)));
}

// The first argument is the command number and the second a name, which commands 2, 4, 5 and 6
// use.
const char* command(ArchiveCall& c) {
    if (!c.args("ISS")) return c.end(Error_Protocol_argument_error);
    const char* result = nullptr;
    if (!archiveAllowed(c, &result)) return result;
    const std::string& name = c.text(1);
    std::string archives, path;
    switch (c.number(0)) {
    case 1: return c.reply(commandReply(c.request, archiveDirCode(archives), std::string()));
    case 2: {
        int32_t code = archiveDirCode(archives);
        if (code == kPresent) {
            // The name is joined only when the directory is there; otherwise the code 101 or 102
            // goes back unchanged.
            if (!join(archives, below(name), path)) return c.end(Error_Protocol_argument_error);
            code = exists(path) ? kArchivePresent : kArchiveAbsent;
        }
        return c.reply(commandReply(c.request, code, std::string()));
    }
    case 3: return makeTmpDir(c);
    case 4:
        // Joined to the data directory, not the archive directory, because makeTmpDir returned the
        // path relative to the data directory.
        if (!join(dataDir(), name, path)) return c.end(Error_Protocol_argument_error);
        if (const char* e = c.session->removeTmpDir(path.c_str())) return c.end(e);
        return c.reply(commandReply(c.request, kTmpRemoved, std::string()));
    case 5:
    case 6: {
        if (!archiveDir(archives)) return c.end(kInvalidDirectoryParameters);
        if (!join(archives, below(name), path)) return c.end(Error_Protocol_argument_error);
        // Command 6 answers an empty comment at once, while command 5 starts a helper to read it.
        if (c.number(0) == 6) return c.reply(commandReply(c.request, kComment, std::string()));
        // Only the code is added now; unix_zip_process appends the comment line and an empty text.
        dbp_packet* reply = commandReply(c.request, kComment, std::string(), 1);
        if (!reply) return c.reply(nullptr);
        beginJob(c.session);
        bool started = false;
        const char* e = db_get_comment(path.c_str(), c.session, false, &started);
        // Handled here because jobStarted would answer through fail(), whereas a comment command's
        // error goes through end().
        if (e) {
            c.session->clearDeferred();
            dbp_destroyPacket(reply);
            return c.end(e);
        }
        // Without the new-format flag db_get_comment has either failed or started a job, so
        // started needs no test.
        return jobStarted(c, nullptr, reply);
    }
    default: return c.end(kUnknownServerCommand);
    }
}

}  // namespace

// Rejects unknown types first, then tells a first run from a second by the session's deferred
// state.
const char* serverProcessArchivePacket(dbp_packet* request, Process* session) {
    ArchiveCall c(request, session);
    switch (request->packetType) {
    case 'A':
    case 'B':
    case 'F':
    case 'G':
    case 'R':
    case 'L':
    case 'S':
    case 'T':
    case 'U':
    case 'Z':
    case 'C': break;
    default: return Error_Database_protocol_error;
    }
    // Has to come before the dispatch; otherwise the request's second run would start the same job
    // again.
    if (session->deferredOp == DEFERRED_CHILD) return sendHeld(c);
    switch (request->packetType) {
    case 'R':
    case 'L':
    case 'S':
    case 'T': return restore(c);
    case 'U': return unzip(c);
    case 'Z': return zip(c);
    case 'C': return command(c);
    // Only 'A', 'B', 'F' and 'G' get here, as the first switch turned the unknown types away.
    default: return archive(c);
    }
}

void zipProgress(Process* session) {
    int32_t now = static_cast<int32_t>(ServerTime::timestamp());
    // Limits progress packets to one per second and session, however often this is called.
    if (now == session->progressTime) return;
    session->progressTime = now;
    if (session->state != PROC_WAIT_CHILD) zyl_assert_fn(kProgressState, __FILE__, __LINE__);
    // The packet names the class and type of the request it belongs to, or '0' for both when none
    // is kept.
    const dbp_packet* kept = session->request;
    dbp_packet* packet =
        dbp_returnPacket('B', 'P', kept ? kept->packetClass : '0', kept ? kept->packetType : '0', 0, 0, 1);
    if (!packet || !dbp_addIntegerArg(packet, session->progress)) {
        dbp_destroyPacket(packet);
        return;
    }
    const char* e = db_server_sendPacket(packet, session, 1);
    dbp_destroyPacket(packet);
    // After a failed send the kept request's acknowledge number stays as it was.
    if (e) return;
    // The held reply must still pass the repeat filter when the request runs again.
    if (session->request)
        session->request->ackNumber = session->outSeq;
    else
        Debug::Logger::getLogger().writeLn(1, "ERROR: No lastPacket for A/R progress thread\n");
}

}  // namespace OrvexdProtocol
