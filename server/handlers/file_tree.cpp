// File requests on directories: listing, copy and delete in a child of the
// session, module listings in batches, and the code-page conversion.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "database/store/data_dir.h"
#include "database/store/dbfile.h"
#include "general/runtime/catalogue.h"
#include "general/runtime/server_time.h"
#include "general/runtime/str.h"
#include "general/runtime/sys_file.h"
#include "server/core/children.h"
#include "server/core/persistent_options.h"
#include "server/core/process.h"
#include "server/core/router.h"
#include "server/core/server_packets.h"
#include "server/handlers/file_internal.h"
#include "server/handlers/file_packets.h"

namespace OrvexdProtocol {

namespace {

// Serves a session's requests on directories. A plain listing goes out in one reply and a module
// listing in a loop of replies, while copy or delete may run its handler twice: once to start a
// child and park, once to send the held reply. The code-page conversion spans two requests that
// share cpNames and dirList: an empty one fills both and sends the names found, the next brings
// new names in the same order and renames directory by directory. That second request depends on
// the listing left by the first.
const char kCodepageDirectory[] = "/conf/";
const char kDataFormatOption[] = "dataFormatVersion";

// Code-page conversion state, kept until the server exits. The renames'
// progress is the renaming session's own (progress, progressTime).
CodepageNames cpNames;
std::vector<DirectoryContents> dirList;

bool isDot(const char* name) { return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0; }

// A directory of its own, not a link to one.
bool realDirectory(const std::string& path) {
    // lstat looks at the link itself, so a link to a directory fails S_ISDIR. findDataDirectories
    // counts on that to recurse without following links.
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Entry names of a directory in directory order; false when it cannot be opened.
bool readEntries(const std::string& directory, std::vector<std::string>& names, bool withDots) {
    DIR* dir = sys_unix_opendir(directory.c_str());
    if (!dir) return false;
    while (struct dirent* entry = sys_unix_readdir(dir))
        if (withDots || !isDot(entry->d_name)) names.emplace_back(entry->d_name);
    sys_unix_closedir(dir);
    return true;
}

// Data directory + relative path, normalised.
std::string dataPath(const std::string& relative) {
    std::string path = std::string(db_data_dir ? db_data_dir : "") + relative;
    slasher(path);
    return path;
}

// Compares text only, so both paths have to be normalised alike and dir has to come without a
// closing slash. The check for '/' after the prefix keeps siblings apart: with dir /a/b, /a/b/c is
// inside and /a/bc is not.
bool insideOrEqual(const std::string& dir, const std::string& path) {
    return path == dir ||
           (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/');
}

// names is looked up by the bare entry name, so the same name in two directories gets the same new
// name, while counter rises for both. relative has to end in a slash, since entry names are joined
// straight onto it.
void listCodepageDirectory(CodepageNames& names, std::vector<DirectoryContents>& dirs, const std::string& relative,
                           int& counter) {
    // Links are refused as in every client path: none is listed or walked.
    std::string full;
    if (clientPath(relative.c_str(), full, UseEntry)) return;
    std::vector<std::string> entries, listed;
    if (!readEntries(full, entries, false)) return;
    // Deeper directories first, so their files are renamed before they are.
    for (const std::string& entry : entries) {
        struct stat st;
        if (lstat((full + "/" + entry).c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
        // For /conf/a/x, dirs receives /conf/a/ with x before /conf/ with a. The other way round,
        // a would already have its new name and the stored path /conf/a/ would lead nowhere.
        if (S_ISDIR(st.st_mode)) listCodepageDirectory(names, dirs, relative + entry + "/", counter);
        listed.push_back(entry);
    }
    for (const std::string& entry : listed) {
        names.emplace(entry, std::string());
        ++counter;
    }
    if (!listed.empty()) dirs.push_back(DirectoryContents{relative, listed});
}

// Both names pass the client-path check again, so nothing is renamed through
// a link that took a name's place since the listing.
const char* renameEntry(const std::string& from, const std::string& to) {
    std::string source, target;
    if (const char* e = clientPath(from.c_str(), source, UseTree)) return e;
    if (const char* e = clientPath(to.c_str(), target, UseTree)) return e;
    return sys_unix_rename_file(source.c_str(), target.c_str(), 0);
}

void sendRenameProgress(Process* session) {
    const int32_t now = int32_t(ServerTime::timestamp());
    // At most one progress packet goes out per timestamp value, however many files are renamed
    // meanwhile.
    if (now == session->progressTime) return;
    session->progressTime = now;
    dbp_packet* packet = dbp_returnPacket('A', 'S', 'F', 'P', 0, 0, 1);
    if (!packet) return;
    dbp_addIntegerArg(packet, session->progress);
    // A broken connection shows in the final reply.
    db_server_sendPacket(packet, session, 1);
    dbp_destroyPacket(packet);
}

// A name for f in its directory that nothing uses or waits for.
std::string temporaryName(const std::string& directory, const std::deque<std::string>& waiting,
                          const std::map<std::string, std::string>& targets) {
    // Counts upward until a candidate is free: if cp_rename_0.tmp is some file's new name,
    // cp_rename_1.tmp is tried next. Nothing is created here; the name is taken only once the
    // caller renames a file to it.
    for (unsigned n = 0;; ++n) {
        std::string name = "cp_rename_" + std::to_string(n) + ".tmp";
        if (std::find(waiting.begin(), waiting.end(), name) != waiting.end()) continue;
        if (targets.count(name)) continue;
        bool taken = false;
        for (const auto& target : targets) taken = taken || target.second == name;
        if (taken) continue;
        struct stat st;
        if (lstat(dataPath(directory + name).c_str(), &st) == 0) continue;
        return name;
    }
}

// Works through a queue, putting a file back while its new name still belongs to a waiting one. To
// swap a and b, a goes back, then b; deferred is now 2, the queue's length, so b moves to
// cp_rename_0.tmp. That frees b for a, and the temporary file then becomes a. An error returns at
// once and leaves earlier renames in place.
const char* renameDirectory(const CodepageNames& names, const DirectoryContents& dir, Process* session) {
    std::map<std::string, std::string> targets;
    for (const std::string& file : dir.files) {
        auto it = names.find(file);
        targets[file] = it == names.end() ? file : it->second;
    }
    std::deque<std::string> waiting(dir.files.begin(), dir.files.end());
    size_t deferred = 0;  // files sent back in a row
    while (!waiting.empty()) {
        std::string file = waiting.front();
        waiting.pop_front();
        const std::string target = targets[file];
        if (target == file) {
            ++session->progress;
            deferred = 0;
            continue;
        }
        if (std::find(waiting.begin(), waiting.end(), target) != waiting.end()) {
            waiting.push_back(file);
            // The file is already back in the queue, so waiting.size() includes it. deferred gets
            // that high only after a full round in which no file could be finished.
            if (++deferred < waiting.size()) continue;
            // Every waiting file waits for another: a cycle, broken through a
            // fresh name in the same directory.
            std::string temporary = temporaryName(dir.directory, waiting, targets);
            // Takes out the entry just pushed; the temporary name replaces it and inherits its
            // target. progress stays as it is, so a file renamed twice still counts once.
            waiting.pop_back();
            if (const char* e = renameEntry(dir.directory + file, dir.directory + temporary)) return e;
            targets[temporary] = target;
            waiting.push_back(temporary);
            deferred = 0;
            continue;
        }
        std::string to = dataPath(dir.directory + target);
        struct stat st;
        // The new name is on disk but not in the queue, for example because two files were given
        // the same one. A plain POSIX rename would replace that file, so the run stops with
        // EEXIST.
        if (lstat(to.c_str(), &st) == 0) return sys_full_error_mess(std::strerror(EEXIST), to.c_str());
        if (const char* e = renameEntry(dir.directory + file, dir.directory + target)) return e;
        ++session->progress;
        deferred = 0;
        sendRenameProgress(session);
    }
    return nullptr;
}

}  // namespace

// Takes the names in directory itself first, then with recurse those in its subdirectories 00, 10
// and so on up to f0. Names come back without the subdirectory they were found in, and the count
// covers all levels.
int findDataDirectories(const std::string& directory, std::vector<std::string>& names, bool recurse) {
    int found = 0;
    std::vector<std::string> entries;
    if (!readEntries(directory, entries, false)) return 0;
    // "m*.mod" by hand, so pattern characters in names match only themselves.
    for (const std::string& entry : entries) {
        // The length test comes first because size() - 4 and size() - 5 would wrap on shorter
        // names. mabc.mod has 8 characters and gives substr(1, 3), abc; m.mod just passes and
        // gives an empty name.
        if (entry.size() < 5 || entry[0] != 'm' || entry.compare(entry.size() - 4, 4, ".mod") != 0) continue;
        names.push_back(entry.substr(1, entry.size() - 5));
        ++found;
    }
    if (recurse) {
        static const char digits[] = "0123456789abcdef";
        for (int i = 0; i < 16; ++i) {
            std::string sub = directory + "/" + digits[i] + "0";
            if (realDirectory(sub)) found += findDataDirectories(sub, names, true);
        }
    }
    return found;
}

int listCodepageNames(CodepageNames& names, std::vector<DirectoryContents>& dirs, const char* directory) {
    int counter = 0;
    listCodepageDirectory(names, dirs, directory ? directory : "", counter);
    return counter;
}

// dirs has to keep the deepest-first order of the listing. The first error stops the run, so later
// directories are not touched.
const char* renameFiles(CodepageNames& names, std::vector<DirectoryContents>& dirs, Process* session) {
    session->progress = 0;
    for (const DirectoryContents& dir : dirs)
        if (const char* e = renameDirectory(names, dir, session)) return e;
    return nullptr;
}

const char* fileDirList(FileCall& c) {
    std::string full;
    if (!c.onlyPath(full, UseEntry)) return c.finish();
    std::vector<std::string> entries;
    readEntries(full, entries, true);  // unreadable: an empty listing
    if (dbp_packet* reply = c.success(uint32_t(entries.size())))
        for (const std::string& entry : entries) dbp_addStringArg(reply, entry.c_str());
    return c.finish();
}

// deferredOp tells the two runs apart. The first checks the paths, starts the child and parks; the
// second finds DEFERRED_CHILD and sends the reply. Work finished without a child is answered in
// the first run.
const char* fileDirJob(FileCall& c, bool copy) {
    Process* s = c.session;
    if (s->deferredOp == DEFERRED_CHILD) {
        // The run after the child ended: its held reply, success or error.
        std::string to;
        if (copy && c.text(1) && !clientPath(c.text(1), to, UseTree)) db_index_copied_into(to.c_str());
        c.ending = nullptr;
        c.reply = s->heldReply;
        s->heldReply = nullptr;
        s->clearDeferred();
        if (!c.reply) c.success(0);
        return c.finish();
    }
    if (!c.args(copy ? 2 : 1)) return c.finish();
    char*& first = c.text(0);
    char* second = copy ? c.text(1) : nullptr;
    if (!first || (copy && !second)) return c.finish();
    c.ending = nullptr;
    std::string from, to;
    const char* e = clientPath(first, from, UseTree);
    if (!e && copy) e = clientPath(second, to, UseTree);
    if (!e && copy && insideOrEqual(from, to)) e = sys_full_error_mess(Error_Copy_into_itself, to.c_str());
    if (e) {
        c.replyText = e;
        return c.finish();
    }
    s->clearDeferred();
    s->deferredOp = DEFERRED_CHILD;
    s->deferred.childStatus = CHILD_NOT_STARTED;
    e = copy ? db_fcopy_dir(from.c_str(), to.c_str(), s) : db_fdeletedir_proc(from.c_str(), s);
    if (e || !childStartedFor(s)) {
        // Failed to start, or done here already.
        s->clearDeferred();
        if (e)
            c.replyText = e;
        else
            c.success(0);
        return c.finish();
    }
    // A success reply is prepared before the outcome is known; the second run sends whatever
    // heldReply holds by then.
    dbp_destroyPacket(s->heldReply);
    s->heldReply = dbp_successPacket(c.request, 0);
    s->deferred.childStatus = CHILD_WAITING;
    s->state = PROC_WAIT_CHILD;
    return c.parked();
}

// Each reply opens with a flag that is 1 on the last. If three names need two replies, the first
// may carry 0 and two names, the second 1 and one name. No names at all still gives one reply
// holding just the 1.
const char* fileIndexList(FileCall& c) {
    if (!c.args(2)) return c.finish();
    char*& path = c.text(0);
    int32_t recurse = 0;
    if (!path || !c.integer(1, &recurse)) return c.finish();
    c.ending = nullptr;
    std::string full;
    if (const char* e = clientPath(path, full, UseEntry)) {
        c.replyText = e;
        return c.finish();
    }
    std::vector<std::string> names;
    findDataDirectories(full, names, recurse != 0);
    const size_t budget = size_t(FILE_CHUNK_SIZE);
    size_t next = 0;
    for (;;) {
        size_t size = size_t(dbp_integerArgSize(0));
        size_t end = next;
        while (end < names.size() && size + size_t(dbp_stringArgSize(int(names[end].size()))) <= budget)
            size += size_t(dbp_stringArgSize(int(names[end++].size())));
        // Without this step next would stay put and the loop would send empty batches without end.
        if (end == next && end < names.size()) ++end;  // a name over the budget goes alone
        bool last = end >= names.size();
        if (dbp_packet* reply = c.success(uint32_t(1 + end - next))) {
            dbp_addIntegerArg(reply, last ? 1 : 0);
            for (size_t i = next; i < end; ++i) dbp_addStringArg(reply, names[i].c_str());
        }
        // Every batch is numbered and cached, so a reconnect sends them all again.
        const char* result = c.finish();
        if (last || result || c.session->state == PROC_WAIT_RECONNECT) return result;
        next = end;
    }
}

// The argument count has to equal cpNames.size(), so an empty request starts a listing only while
// no names are held. Once names are listed, a request must bring exactly one new name for each.
const char* fileCodepages(FileCall& c) {
    uint32_t n = c.request->numArgs;
    if (n != c.request->argsAdded || n != cpNames.size()) return c.finish();
    std::vector<std::string> newNames;
    for (uint32_t i = 0; i < n; ++i) {
        dbp_arg* arg = dbp_getArg(c.request, int(i));
        if (!arg || arg->kind != 'S') return c.finish();
        newNames.emplace_back(arg->text ? arg->text : "");
    }
    c.ending = nullptr;
    if (n == 0) {
        cpNames.clear();
        dirList.clear();
        std::string top;
        if (const char* e = clientPath(kCodepageDirectory, top, UseEntry)) {
            c.replyText = e;
            return c.finish();
        }
        int counter = listCodepageNames(cpNames, dirList, kCodepageDirectory);
        if (counter == 0) {
            if (const char* e = setOptionValue(kDataFormatOption, "9"))
                c.replyText = e;
            else
                c.success(0);
            return c.finish();
        }
        // Two integers come before the names. counter is the number of entries in dirList, which
        // is also where session->progress ends when all renames succeed.
        if (dbp_packet* reply = c.success(uint32_t(2 + cpNames.size()))) {
            dbp_addIntegerArg(reply, 0);
            dbp_addIntegerArg(reply, counter);
            for (const auto& entry : cpNames) dbp_addStringArg(reply, entry.first.c_str());
        }
        return c.finish();
    }
    // New names stay in their directory.
    for (const std::string& name : newNames) {
        if (name.find_first_of("/\\") != std::string::npos || !validatePath(name.c_str())) {
            c.replyText = Error_Invalid_path;
            return c.finish();
        }
    }
    size_t i = 0;
    // New names are matched by position: the loop visits cpNames in the order the listing reply
    // used, and the count check above keeps i in range.
    for (auto& entry : cpNames) entry.second = newNames[i++];
    if (const char* e = renameFiles(cpNames, dirList, c.session)) {
        c.replyText = e;
        return c.finish();
    }
    // The option changes only after the last rename, so a failed run leaves the old value.
    if (const char* e = setOptionValue(kDataFormatOption, "8"))
        c.replyText = e;
    else
        c.success(0);
    return c.finish();
}

}  // namespace OrvexdProtocol
