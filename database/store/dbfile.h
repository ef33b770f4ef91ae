// Database files: every file of the database is reached through a DBFILE,
// which wraps an open stdio file (or a relational query result) with its mode,
// the text-mode encoding on disk (LF as CR LF, 0x1A as 0x01 0x02, 0x01 as
// 0x01 0x01) and a handle number clients name it by. Paths from outside pass
// validatePath; failures are error texts, null on success.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "database/store/db_names.h"
#include "general/runtime/sys_file.h"  // SRead, SWrite ... (the shared mode texts)

namespace relationaldb {
class Command;
class Query;
}  // namespace relationaldb

namespace OrvexdProtocol {
struct LockHolder;
}  // namespace OrvexdProtocol

// Mode text of a delete through db_fcopen_proc; recognised by identity like the others.
extern const char SDelete[];

// Where a logical file P lives: P + "c" current, P + "n" staged, P + "b" backup.
enum cachePolicy {
    CachePlain = 0,  // the path is used unchanged
    CacheStaged = 1,  // writes go to the staged copy
    CacheStagedBackup = 2,  // as 1; a commit or delete also handles the backup
    CacheQuery = 99  // used by db_open_query
};

// Item tree types, by their catalogue words.
enum treetype { TreeFormal = 0, TreeDescriptive = 1, TreeLink = 2, TreeFolder = 3, TreeProject = 4 };

// Base of every database handle.
class DBFILE {
public:
    explicit DBFILE(const char* fullFilename);
    virtual ~DBFILE();
    // Throw the error text (const char*) when the transfer fails.
    virtual void read(int count, char* buffer, int* done) = 0;
    virtual void write(int count, const char* buffer, int* done) = 0;
    virtual bool getIsFile() const;
    virtual std::string getFilePath() const;
    virtual std::string getFullFilename() const;

    void setEncoding(uint32_t encoding) { encoding_ = encoding; }
    uint32_t getEncoding() const { return encoding_; }

    DBFILE(const DBFILE&) = delete;
    DBFILE& operator=(const DBFILE&) = delete;

protected:
    std::string fullFilename_;
    uint32_t encoding_ = 0;
};

namespace OrvexdProtocol {

class DBFILE : public ::DBFILE {
public:
    enum Flag : uint8_t {
        FlagFile = 0x01,  // something is attached
        FlagRead = 0x02,  // opened with "r" or "rb" (query files: always)
        FlagUntranslated = 0x04,  // "rb", "wb", "ab": no text encoding
        FlagEndPending = 0x08,  // a look-ahead after CR or 0x01 met the end
        FlagAtEnd = 0x10,  // end of input delivered to a reader
        FlagClosedAtEnd = 0x20,  // kept for the flag layout; the file stays open until db_fclose
        FlagKeepOpen = 0x40,  // streamed file, read by seeking
        FlagQuery = 0x80  // the attachment is a relational query
    };

    // A file opened with mode (compared as text here); file may be null.
    DBFILE(const char* mode, FILE* file, const char* fullFilename);
    // The same for a stream without a descriptor of its own: handle is the
    // descriptor it writes to.
    DBFILE(const char* mode, FILE* file, const char* fullFilename, int32_t handle);
    // A query file: takes the command over; when the query cannot be made
    // the command is freed and the factory's exception passes on.
    explicit DBFILE(relationaldb::Command* command);
    ~DBFILE() override;  // releases the strings only; closing is db_fclose

    void read(int count, char* buffer, int* done) override;
    void write(int count, const char* buffer, int* done) override;
    bool getIsFile() const override { return (flags_ & FlagFile) != 0; }
    std::string getFilePath() const override { return filePath_; }
    std::string getFullFilename() const override { return fullFilename_; }

    int32_t getHandle() const { return handle_; }
    uint8_t getFlags() const { return flags_; }
    bool isKeepOpen() const { return (flags_ & FlagKeepOpen) != 0; }
    void setKeepOpen(bool keep);
    FILE* getFile() const { return (flags_ & FlagQuery) ? nullptr : file_; }
    relationaldb::Query* getQuery() const { return (flags_ & FlagQuery) ? query_ : nullptr; }

    // Next handle of a query file; never reused within a run.
    static int32_t nextQueryHandle;

private:
    friend const char* db_fgetchar(DBFILE*, int*);
    friend const char* db_fputchar(DBFILE*, int);
    friend const char* db_fread(DBFILE*, int, char*, int*);
    friend const char* db_fwrite(DBFILE*, int, const char*, int*);
    friend const char* db_fseek(DBFILE*, int64_t);
    friend const char* db_fclose(DBFILE*);

    uint8_t flags_ = 0;
    FILE* file_ = nullptr;
    relationaldb::Query* query_ = nullptr;  // owned
    std::string filePath_;
    int32_t handle_ = -1;
};

// Opening. The out pointer is set only on success.
const char* db_fcopen_proc(const char* path, const char* mode, DBFILE** out, LockHolder* session, int cachePolicy);
// Internal form: checkPath false skips validatePath (paths the server composed
// itself); lockName is the name the caller locked for a staged write (null:
// the path with the data directory cut off).
const char* db_fcopen_proc(const char* path, const char* mode, DBFILE** out, LockHolder* session, int cachePolicy,
                           bool checkPath, const char* lockName = nullptr);
// A read open of a plain data file (policy none) in one look-up that follows
// no symbolic link on its path. False, with nothing opened, when that cannot
// be told (a link on the path, a kernel without the look-up): the caller
// checks the path itself and opens with db_fcopen_proc. Otherwise true with
// the open's answer in *error and, on success, the file in *out.
bool db_fopen_read_without_links(const char* path, const char* mode, DBFILE** out, const char** error);
// The path itself, any stdio mode, after the path check.
const char* db_sys_file_open(const char* path, const char* mode, DBFILE** out);
// The current copy (path + "c") for reading, without the path check.
const char* db_open_query(const char* path, DBFILE** out, LockHolder* session);

// Reading and writing; null or an error text.
const char* db_fread(DBFILE* file, int count, char* buffer, int* done);
const char* db_fwrite(DBFILE* file, int count, const char* buffer, int* done);
const char* db_fgetchar(DBFILE* file, int* byte);  // byte is -1 at the end
const char* db_fputchar(DBFILE* file, int byte);
const char* db_fseek(DBFILE* file, int64_t offset);
bool db_feof(DBFILE* file);
bool db_fisread(DBFILE* file);
bool db_fisquery(DBFILE* file);
const char* db_fclose(DBFILE* file);  // closes and deletes the object

// Path operations; each answers "Invalid path" for a path that fails the check.
bool validatePath(const char* path);
const char* db_fcopy(const char* from, const char* to);
const char* db_frename(const char* from, const char* to);
const char* db_fcdelete(const char* path, int cachePolicy);
const char* db_fmkdir(const char* path);
const char* db_fexists(const char* path, bool directory, bool* exists);
bool db_fexists(const char* path, bool directory);

// Directory copy and delete run in a child process of the session once the
// server core has installed its starter (serverFork without a completion
// callback): they then answer null when the child started, and the child's
// exit status is its errno, 0 for success. Without a starter the work runs
// at once and the answer is its outcome.
const char* db_fcopy_dir(const char* from, const char* to, LockHolder* session);
// Cached name indexes below a copy's target are read again on their next use.
void db_index_copied_into(const char* to);
const char* db_fdeletedir_proc(const char* path, LockHolder* session);

typedef void (*DirJobFunction)(void* job);
typedef const char* (*DirJobStarter)(LockHolder* session, DirJobFunction function, void* job);
void db_set_dir_job_starter(DirJobStarter starter);

// The bodies: tree walks that never follow a symbolic link. On failure errno
// is left non-zero (the child's exit status), on success 0.
const char* db_fcopy_dir_contents(const char* from, const char* to);
const char* db_fdelete_dir_contents(const char* path);
// The child functions, over a DirCopyJob or a std::string path.
struct DirCopyJob {
    std::string from;
    std::string to;
};
void db_ffcopy_dir_contents(void* job);
void db_ffdeletedir(void* path);

// A client path inside a data directory: validatePath, appended with nothing
// between, normalised; the result must be the directory or below it.
const char* db_join_data_path(const char* dataDir, const char* clientPath, std::string& out);
const char* db_join_data_path(const char* clientPath, std::string& out);  // under db_data_dir
// What a request does with a client path: the names the server keeps for
// itself (reserved_names.h) are refused for each use, the data directory
// itself wherever a file is meant or a tree is moved, copied or removed.
enum PathUse {
    UseEntry,  // looked at, listed or made: the data directory passes
    UseFile,  // a file, or a name a suffix or counter is added to
    UseTree,  // the entry with everything below it
};
// A client path: checked and joined to the data directory. Refused with
// "Invalid path": bytes the path check refuses, "..", backslashes, doubled
// slashes, "." components, a path not starting with "/" when the data
// directory does not end with one, a composed path of 4096 bytes or more,
// anything outside the data directory, symbolic links below it, and what the
// use refuses (with a non-zero cache policy, for the copies it reaches too).
const char* clientPath(const char* path, std::string& full, PathUse use = UseEntry, int cachePolicy = 0);
// The same without the look for links, for a caller whose open refuses
// them itself (noLinkBelowDataDir when it cannot).
const char* clientPathLinksUnchecked(const char* path, std::string& full, PathUse use = UseEntry, int cachePolicy = 0);
// No component of the joined path full below the data directory is a
// symbolic link.
bool noLinkBelowDataDir(const std::string& full);
// The text rules alone (names of locks): one spelling per file.
bool canonicalClientText(const char* path);
// True when fullPath (normalised) is the data directory or lies below it.
bool db_inside_data_dir(const char* fullPath);

bool db_get_treetype(const char* word, int* type);
const char* db_terminate();
int readFile(const char* path, char** data, int* size);

}  // namespace OrvexdProtocol

// "sess.dt" or an 11-character name "s<digit>..." such as "s1000000.dt".
bool isSessionFile(const char* name);
void WriteUTF8Header(FILE* file);

bool DBFILE_isFile(::DBFILE* file);
std::string DBFILE_filePath(::DBFILE* file);
std::string DBFILE_fullFilename(::DBFILE* file);

// The C-callable names: the same functions, also visible outside the namespace.
using OrvexdProtocol::db_fclose;
using OrvexdProtocol::db_fcopen_proc;
using OrvexdProtocol::db_fcopy;
using OrvexdProtocol::db_fexists;
using OrvexdProtocol::db_fmkdir;
using OrvexdProtocol::db_fread;
using OrvexdProtocol::db_fwrite;
using OrvexdProtocol::db_open_query;
using OrvexdProtocol::db_sys_file_open;
// Policy 2, no session: for reading.
const char* db_fopen(const char* path, const char* mode, OrvexdProtocol::DBFILE** out);
