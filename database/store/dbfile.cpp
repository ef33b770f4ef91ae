// Database handles: construction, the open operations with their cache-policy
// suffixes, close, and the C-callable forwarders.
#include "database/store/dbfile.h"

#include <climits>
#include <cstring>

#include "database/relational/command.h"
#include "database/store/dbfile_internal.h"
#include "database/store/staged_update.h"
#include "database/store/write_seam.h"
#include "general/runtime/catalogue.h"
#include "general/runtime/sys_file.h"
#include "database/relational/query.h"

// Opens, names and closes database handles, picking the copy of a file on disk from the mode and
// cache policy. The path-and-mode opens lead to db_fcopen_proc, which deletes copies, opens a
// stream directly or hands a staged write to openStaged. Each successful open yields a
// heap-allocated handle that db_fclose must end, since the destructor closes nothing. Modes there
// are matched by address, so callers pass the shared mode constants.
const char SDelete[] = "d";

namespace {

// b may be null when there is only one spelling to test.
bool isMode(const char* mode, const char* a, const char* b) {
    return std::strcmp(mode, a) == 0 || (b && std::strcmp(mode, b) == 0);
}

// Cuts at the last slash: "/a/b.txt" gives "/a", "/b.txt" gives an empty string, and a name
// without a slash comes back whole.
std::string directoryPart(const char* name) {
    std::string path = name ? name : "";
    slasher(path);
    std::string::size_type slash = path.rfind('/');
    if (slash != std::string::npos) path.erase(slash);
    return path;
}

// A staged copy is written through the write seam; its entry learns whether
// every byte was written (the commit makes them durable).
const char* openStaged(OrvexdProtocol::LockHolder* session, const char* path, const std::string& name, int policy,
                       const char* mode, const char* lockName, OrvexdProtocol::DBFILE** out) {
    using namespace OrvexdProtocol;
    std::shared_ptr<StagedCopy> copy = db_staged_copy_for(session, path);
    FILE* file = nullptr;
    int fd = -1;
    // The callback captures the shared pointer by value, so the entry stays alive as long as the
    // stream can still report to it.
    if (const char* error = ws_open_stream(name.c_str(), &file, &fd, [copy](const char* failed) {
            copy->openWriters -= 1;
            if (failed) copy->error = failed;
        }))
        return error;
    // Counted only once the stream exists; a failed open returns earlier and leaves the count
    // alone.
    copy->openWriters += 1;
    // Clears the failure of an earlier write to this path, so that it is not held against the new
    // one.
    copy->error = nullptr;
    // If the session cannot record the copy, the stream is closed before its file is removed, and
    // *out stays untouched.
    if (const char* error = db_cache_file(session, path, policy, lockName, &copy)) {
        std::fclose(file);
        ws_unlink_if_present(name.c_str());
        return error;
    }
    *out = new OrvexdProtocol::DBFILE(mode, file, path, fd);
    return nullptr;
}

}  // namespace

DBFILE::DBFILE(const char* fullFilename) : fullFilename_(fullFilename ? fullFilename : "") {}

DBFILE::~DBFILE() = default;

bool DBFILE::getIsFile() const { return false; }

std::string DBFILE::getFilePath() const { return std::string(); }

std::string DBFILE::getFullFilename() const { return fullFilename_; }

namespace OrvexdProtocol {

int32_t DBFILE::nextQueryHandle = INT32_MIN;

DBFILE::DBFILE(const char* mode, FILE* file, const char* fullFilename)
    : ::DBFILE(fullFilename), filePath_(directoryPart(fullFilename)) {
    // Without a stream the handle stays -1 and FlagFile stays clear, so getIsFile answers false.
    if (file) {
        flags_ |= FlagFile;
        file_ = file;
        handle_ = fileno(file);
    }
    // Compared as text, so any pointer to "rb" works here: with a stream it gives 0x01 + 0x02 +
    // 0x04 = 0x07, while "w" gives just 0x01.
    if (mode && isMode(mode, "r", "rb")) flags_ |= FlagRead;
    if (mode && (isMode(mode, "rb", "wb") || std::strcmp(mode, "ab") == 0)) flags_ |= FlagUntranslated;
}

DBFILE::DBFILE(const char* mode, FILE* file, const char* fullFilename, int32_t handle)
    : DBFILE(mode, file, fullFilename) {
    // Replaces the fileno result that the delegated constructor has just stored.
    if (file) handle_ = handle;
}

DBFILE::DBFILE(relationaldb::Command* command) : ::DBFILE("") {
    // The command belongs to the query from this call on, also when it throws.
    query_ = relationaldb::QueryFactory::createQuery(command);
    // FlagFile is set although file_ is null, so getIsFile answers true for a query as well.
    flags_ = FlagQuery | FlagRead | FlagFile;
    // Numbers climb from -2147483648, apart from the non-negative descriptors of files. One is
    // taken only after the query was made, so a throw uses none up.
    handle_ = nextQueryHandle++;
}

DBFILE::~DBFILE() = default;

void DBFILE::setKeepOpen(bool keep) {
    if (keep)
        flags_ |= FlagKeepOpen;
    else
        flags_ &= uint8_t(~FlagKeepOpen);
}

void DBFILE::read(int count, char* buffer, int* done) {
    if (const char* error = db_fread(this, count, buffer, done)) throw error;
}

void DBFILE::write(int count, const char* buffer, int* done) {
    if (const char* error = db_fwrite(this, count, buffer, done)) throw error;
}

const char* db_fcopen_proc(const char* path, const char* mode, DBFILE** out, LockHolder* session, int cachePolicy) {
    return db_fcopen_proc(path, mode, out, session, cachePolicy, true);
}

const char* db_fcopen_proc(const char* path, const char* mode, DBFILE** out, LockHolder* session, int cachePolicy,
                           bool checkPath, const char* lockName) {
    if (checkPath && !validatePath(path)) return Error_Invalid_path;
    // Pointer comparison: a caller's own "r" literal need not match SRead, and an unmatched mode
    // is refused below.
    const bool read = mode == SRead || mode == SReadBinary;
    const bool append = mode == SAppend || mode == SAppendBinary;
    const bool write = mode == SWrite || mode == SWriteBinary;
    const bool remove = mode == SDelete;
    if (!(read || append || write || remove) || !path) return Error_Database_error;

    // Returns before session and out are looked at, so a delete may pass null for both.
    if (remove) return db_delete_copies(path, cachePolicy);

    std::string name = path;
    // With policy 2, "/d/f" becomes "/d/fn" for a write and "/d/fc" for a read. An append also
    // takes "/d/fc", so it changes the current copy directly without staging.
    if (cachePolicy != CachePlain) name += write ? DB_new_suffix : DB_current_suffix;

    const bool staged = write && cachePolicy != CachePlain;
    // The staged copy is recorded under a session, so a cached write without one is refused before
    // anything is opened.
    if (staged && !session) return Error_Database_error;
    if (!out) return Error_Database_error;

    if (staged) return openStaged(session, path, name, cachePolicy, mode, lockName, out);
    FILE* file = nullptr;
    if (const char* error = sys_unix_open_file(name.c_str(), mode, &file, 1)) return error;
    *out = new DBFILE(mode, file, path);
    return nullptr;
}

// A false result leaves *error unset by the argument checks; on true, *error must be tested before
// *out is used.
bool db_fopen_read_without_links(const char* path, const char* mode, DBFILE** out, const char** error) {
    if (!path || !out || !error || !validatePath(path)) return false;
    FILE* file = nullptr;
    if (!sys_unix_open_file_without_links(path, mode, &file, 1, error)) return false;
    if (!*error) *out = new DBFILE(mode, file, path);
    return true;
}

// The mode is passed on as text and no suffix is added, so "r+" is accepted here though
// db_fcopen_proc would refuse it.
const char* db_sys_file_open(const char* path, const char* mode, DBFILE** out) {
    if (!validatePath(path)) return Error_Invalid_path;
    if (!mode || !out) return Error_Database_error;
    FILE* file = nullptr;
    if (const char* error = sys_unix_open_file(path, mode, &file, 1)) return error;
    *out = new DBFILE(mode, file, path);
    return nullptr;
}

// CacheQuery is non-zero, which is what selects the current copy: "/d/q" opens "/d/qc". A read
// never uses the session, so it may be null.
const char* db_open_query(const char* path, DBFILE** out, LockHolder* session) {
    return db_fcopen_proc(path, SRead, out, session, CacheQuery, false);
}

// The handle is deleted even when closing reports an error, so the caller must neither use it
// again nor retry.
const char* db_fclose(DBFILE* file) {
    if (!file) return Error_Database_error;
    const char* error = nullptr;
    if (file->flags_ & DBFILE::FlagQuery) {
        delete file->query_;  // takes its tokeniser, command and result text along
        file->query_ = nullptr;
    } else if (file->file_ && !(file->flags_ & DBFILE::FlagClosedAtEnd)) {
        error = sys_unix_close_file(file->file_);
    }
    file->file_ = nullptr;
    delete file;
    return error;
}

// The position in words is the treetype value, so both orders must stay equal: "Link" gives 2.
// Matching is case-sensitive, and *type is unchanged on false.
bool db_get_treetype(const char* word, int* type) {
    static const char* const words[] = {"Formal", "Descriptive", "Link", "Folder", "Project"};
    if (!word || !type) return false;
    for (int i = 0; i < int(sizeof words / sizeof words[0]); ++i) {
        if (std::strcmp(word, words[i]) == 0) {
            *type = i;
            return true;
        }
    }
    return false;
}

const char* db_terminate() { return nullptr; }

int readFile(const char* path, char** data, int* size) {
    (void)path;
    (void)data;
    (void)size;
    return 0;
}

}  // namespace OrvexdProtocol

bool isSessionFile(const char* name) {
    if (!name) return false;
    if (std::strcmp(name, "sess.dt") == 0) return true;
    // The length is tested first, so name[0] and name[1] exist when read. "s1000000.dt" counts 1 +
    // 7 + 3 = 11.
    return std::strlen(name) == 11 && name[0] == 's' && name[1] >= '0' && name[1] <= '9';
}

void WriteUTF8Header(FILE* file) {
    // These three bytes are the UTF-8 byte order mark, so the call belongs before any other
    // output. They go straight to stdio, past the handle's text encoding.
    if (file) std::fwrite("\xEF\xBB\xBF", 1, 3, file);
}

// These forwarders take the base type and rely on virtual dispatch; a null handle gives false or
// an empty string.
bool DBFILE_isFile(::DBFILE* file) { return file && file->getIsFile(); }

std::string DBFILE_filePath(::DBFILE* file) { return file ? file->getFilePath() : std::string(); }

std::string DBFILE_fullFilename(::DBFILE* file) { return file ? file->getFullFilename() : std::string(); }

const char* db_fopen(const char* path, const char* mode, OrvexdProtocol::DBFILE** out) {
    // Having no session, SWrite ends in Error_Database_error here, while reads and appends reach
    // the current copy.
    return OrvexdProtocol::db_fcopen_proc(path, mode, out, nullptr, CacheStagedBackup);
}
