// Validated path operations on database files: the path check, the join of a
// client path to the data directory and the client-path check, copy, rename, delete, mkdir, exists, and
// the directory copy and delete walks, which never follow a symbolic link.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "database/store/data_dir.h"
#include "database/store/dbfile.h"
#include "database/store/dbfile_internal.h"
#include "database/store/name_index.h"
#include "database/store/reserved_names.h"
#include "general/runtime/catalogue.h"
#include "general/runtime/str.h"
#include "general/runtime/sys_file.h"

namespace OrvexdProtocol {

namespace {

const char kNullDirectoryName[] = "null directory name";
const char kIllegalFileType[] = "illegal file type";
const char kSameFile[] = "source and target are the same file";

// The system's text for errno with the path, or fallback when errno is 0.
const char* systemError(const char* fallback, const std::string& path) {
    const char* description = errno ? std::strerror(errno) : fallback;
    return sys_full_error_mess(description, path.c_str());
}

// Path buffers of the request are 4096 bytes with their terminator.
const size_t kPathBufferSize = 4096;

// The data directory as the joined paths spell it.
std::string normalisedDataDir() {
    std::string base = db_data_dir ? db_data_dir : "";
    slasher(base);
    return base;
}

// No component below the data directory may be a symbolic link; the walk
// stops at the first component that does not exist.
bool noLinkBelow(const std::string& base, const std::string& full) {
    size_t at = base.size();
    while (at < full.size()) {
        size_t next = full.find('/', at + 1);
        std::string prefix = full.substr(0, next);
        struct stat st;
        if (lstat(prefix.c_str(), &st) != 0) return true;
        if (S_ISLNK(st.st_mode)) return false;
        if (next == std::string::npos) break;
        at = next;
    }
    return true;
}

bool isInside(std::string dir, std::string path) {
    slasher(dir);
    slasher(path);
    if (path == dir) return true;
    return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

// Copies one regular file. The source is opened before the target is created
// or truncated, so a missing source never empties the target; the target is
// reached through a symbolic link only when follow is set; every write and
// both closes count.
const char* copyFile(const std::string& from, const std::string& to, bool follow) {
    const int noFollow = follow ? 0 : O_NOFOLLOW;
    // Neither open waits (a FIFO in either place is refused, not waited on).
    int in = -1;
    if (const char* error = sys_unix_open_regular(from.c_str(), O_RDONLY | noFollow | O_CLOEXEC, 0, &in)) return error;
    struct stat st;
    if (fstat(in, &st) != 0) {
        const char* error = systemError("file access failed", from);
        ::close(in);
        return error;
    }
    // Truncating the target would empty the source too.
    struct stat target;
    if ((follow ? stat(to.c_str(), &target) : lstat(to.c_str(), &target)) == 0 && target.st_dev == st.st_dev &&
        target.st_ino == st.st_ino) {
        ::close(in);
        const char* error = sys_full_error_mess(kSameFile, to.c_str());
        errno = EINVAL;
        return error;
    }
    int out = -1;
    if (const char* error =
            sys_unix_open_regular(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | noFollow | O_CLOEXEC, 0666, &out)) {
        ::close(in);
        return error;
    }
    const char* error = nullptr;
    char block[65536];
    for (;;) {
        ssize_t n = ::read(in, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = systemError("file access failed", from);
            break;
        }
        if (n == 0) break;
        if (sys_unix_write(out, block, size_t(n)) != n) {
            error = systemError("write failed", to);
            break;
        }
    }
    ::close(in);
    if (::close(out) != 0 && !error) error = systemError("close file failed", to);
    return error;
}

const char* copyTree(const std::string& from, const std::string& to);

const char* copyEntry(const std::string& from, const std::string& to) {
    struct stat st;
    errno = 0;
    if (lstat(from.c_str(), &st) != 0) return systemError("file access failed", from);
    if (S_ISDIR(st.st_mode)) return copyTree(from, to);
    if (S_ISREG(st.st_mode)) return copyFile(from, to, false);
    return nullptr;  // links, devices, sockets: passed over
}

const char* copyTree(const std::string& from, const std::string& to) {
    errno = 0;
    DIR* dir = sys_unix_opendir(from.c_str());
    if (!dir) return systemError("open file failed", from);
    struct stat st;
    const char* error = nullptr;
    if (lstat(to.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) error = sys_full_error_mess(kIllegalFileType, to.c_str());
    } else {
        error = sys_unix_create_directory(to.c_str(), nullptr, 0);
    }
    while (!error) {
        errno = 0;
        struct dirent* entry = sys_unix_readdir(dir);
        if (!entry) {
            if (errno) error = systemError("file access failed", from);
            break;
        }
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        error = copyEntry(from + "/" + entry->d_name, to + "/" + entry->d_name);
    }
    sys_unix_closedir(dir);
    if (!error) errno = 0;  // the child's exit status reports success
    return error;
}

}  // namespace

bool validatePath(const char* path) {
    if (!path) return false;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(path); *p; ++p) {
        if (*p < 0x20 || *p > 0xB0) return false;
    }
    return std::strstr(path, "..") == nullptr;
}

const char* db_join_data_path(const char* dataDir, const char* clientPath, std::string& out) {
    if (!dataDir || !clientPath || !validatePath(clientPath)) return Error_Invalid_path;
    std::string joined = std::string(dataDir) + clientPath;
    slasher(joined);
    if (!isInside(dataDir, joined)) return Error_Invalid_path;
    out = joined;
    return nullptr;
}

const char* db_join_data_path(const char* clientPath, std::string& out) {
    return db_join_data_path(db_data_dir, clientPath, out);
}

bool canonicalClientText(const char* path) {
    if (!path) return false;
    if (std::strchr(path, '\\') || std::strstr(path, "//")) return false;
    // "." as a whole component.
    for (const char* p = path; (p = std::strchr(p, '.')) != nullptr; ++p) {
        bool starts = p == path || p[-1] == '/';
        bool ends = p[1] == '\0' || p[1] == '/';
        if (starts && ends) return false;
    }
    return true;
}

namespace {

// The use's refusals of a joined client path, on its part below the data directory.
bool refusedForUse(const std::string& full, PathUse use, int cachePolicy) {
    const std::string base = normalisedDataDir();
    std::string relative = full.size() > base.size() ? full.substr(base.size()) : std::string();
    if (!relative.empty() && relative[0] == '/') relative.erase(0, 1);
    if (use == UseFile && relative.empty()) return true;
    return db_reserved_path(relative, use == UseTree ? ReservedAsTree : ReservedAsEntry, cachePolicy);
}

}  // namespace

const char* clientPathLinksUnchecked(const char* path, std::string& full, PathUse use, int cachePolicy) {
    if (!path || !db_data_dir || !validatePath(path) || !canonicalClientText(path)) return Error_Invalid_path;
    size_t dirLength = std::strlen(db_data_dir);
    // Joined with nothing between: the separator must come from one side.
    if (*path && *path != '/' && (dirLength == 0 || db_data_dir[dirLength - 1] != '/')) return Error_Invalid_path;
    if (dirLength + std::strlen(path) >= kPathBufferSize) return Error_Invalid_path;
    std::string joined;
    if (db_join_data_path(path, joined)) return Error_Invalid_path;
    if (refusedForUse(joined, use, cachePolicy)) return Error_Invalid_path;
    full.swap(joined);
    return nullptr;
}

bool noLinkBelowDataDir(const std::string& full) { return noLinkBelow(normalisedDataDir(), full); }

const char* clientPath(const char* path, std::string& full, PathUse use, int cachePolicy) {
    std::string joined;
    if (const char* e = clientPathLinksUnchecked(path, joined, use, cachePolicy)) return e;
    if (!noLinkBelowDataDir(joined)) return Error_Invalid_path;
    full.swap(joined);
    return nullptr;
}

bool db_inside_data_dir(const char* fullPath) { return db_data_dir && fullPath && isInside(db_data_dir, fullPath); }

const char* db_fcopy(const char* from, const char* to) {
    if (!validatePath(from) || !validatePath(to)) return Error_Invalid_path;
    std::string source = from, target = to;
    slasher(source);
    slasher(target);
    return copyFile(source, target, true);
}

const char* db_frename(const char* from, const char* to) {
    if (!validatePath(from) || !validatePath(to)) return Error_Invalid_path;
    return sys_unix_rename_file(from, to, 0);
}

const char* db_delete_copies(const char* path, int cachePolicy) {
    std::string name = path;
    if (cachePolicy != CachePlain) name += DB_current_suffix;
    const char* error = sys_unix_delete_file(name.c_str(), 0);
    if (!error && cachePolicy == CacheStagedBackup) {
        std::string backup = std::string(path) + DB_backup_suffix;
        if (db_fexists(backup.c_str(), false)) error = sys_unix_delete_file(backup.c_str(), 0);
    }
    return error;
}

const char* db_fcdelete(const char* path, int cachePolicy) {
    if (!validatePath(path)) return Error_Invalid_path;
    return db_delete_copies(path, cachePolicy);
}

const char* db_fmkdir(const char* path) {
    if (!validatePath(path)) return Error_Invalid_path;
    return sys_unix_create_directory(path, nullptr, 0);
}

const char* db_fexists(const char* path, bool directory, bool* exists) {
    if (exists) *exists = false;
    if (!validatePath(path)) return Error_Invalid_path;
    std::string name = path;
    if (directory) name += (!name.empty() && name.back() == '/') ? "." : "/.";
    unsigned found = 0;
    const char* error = sys_unix_file_exists(name.c_str(), 0, found);
    if (exists) *exists = found != 0;
    return error;
}

bool db_fexists(const char* path, bool directory) {
    bool exists = false;
    return db_fexists(path, directory, &exists) == nullptr && exists;
}

namespace {

DirJobStarter dirJobStarter = nullptr;

// A failing walk leaves errno non-zero: in a child it is the exit status.
const char* withOutcome(const char* error) {
    if (!error)
        errno = 0;
    else if (errno == 0)
        errno = EINVAL;
    return error;
}

// A directory copied into itself (or onto itself) would copy its own copy
// again and again: the target may be neither the source nor below it.
const char* copyIntoItself(std::string source, std::string target) {
    slasher(source);
    slasher(target);
    while (source.size() > 1 && source.back() == '/') source.pop_back();
    struct stat from, to;
    if (stat(source.c_str(), &from) != 0) return nullptr;  // the walk reports a missing source itself
    bool same = stat(target.c_str(), &to) == 0 && from.st_dev == to.st_dev && from.st_ino == to.st_ino;
    if (!same && !(S_ISDIR(from.st_mode) && isInside(source, target))) return nullptr;
    const char* error =
        sys_full_error_mess(same && !S_ISDIR(from.st_mode) ? kSameFile : Error_Copy_into_itself, target.c_str());
    errno = EINVAL;
    return error;
}

}  // namespace

void db_set_dir_job_starter(DirJobStarter starter) { dirJobStarter = starter; }

void db_index_copied_into(const char* to) {
    std::string prefix = to ? to : "";
    slasher(prefix);
    if (!prefix.empty()) db_index_set_dirty(prefix.c_str());
}

const char* db_fcopy_dir(const char* from, const char* to, LockHolder* session) {
    if (isvoid(from) || isvoid(to)) return kNullDirectoryName;
    if (!validatePath(from) || !validatePath(to)) return Error_Invalid_path;
    if (const char* error = copyIntoItself(from, to)) return error;
    DirCopyJob job{from, to};
    const char* error =
        dirJobStarter ? dirJobStarter(session, db_ffcopy_dir_contents, &job) : db_fcopy_dir_contents(from, to);
    // A copy in a child finishes later: its completion marks them again.
    if (!error) db_index_copied_into(to);
    return error;
}

const char* db_fcopy_dir_contents(const char* from, const char* to) {
    if (!validatePath(from) || !validatePath(to)) return withOutcome(Error_Invalid_path);
    std::string source = from, target = to;
    slasher(source);
    slasher(target);
    struct stat st;
    errno = 0;
    if (lstat(source.c_str(), &st) != 0) return withOutcome(systemError("file access failed", source));
    if (S_ISREG(st.st_mode)) return withOutcome(copyFile(source, target, false));
    if (!S_ISDIR(st.st_mode)) return withOutcome(sys_full_error_mess(kIllegalFileType, source.c_str()));
    if (const char* error = copyIntoItself(source, target)) return withOutcome(error);
    return withOutcome(copyTree(source, target));
}

void db_ffcopy_dir_contents(void* job) {
    const DirCopyJob* paths = static_cast<const DirCopyJob*>(job);
    db_fcopy_dir_contents(paths->from.c_str(), paths->to.c_str());
}

const char* db_fdeletedir_proc(const char* path, LockHolder* session) {
    if (!validatePath(path)) return Error_Invalid_path;
    std::string job = path;
    return dirJobStarter ? dirJobStarter(session, db_ffdeletedir, &job) : db_fdelete_dir_contents(path);
}

const char* db_fdelete_dir_contents(const char* path) {
    if (!validatePath(path)) return withOutcome(Error_Invalid_path);
    errno = 0;
    return withOutcome(sys_unix_dir_delete(path));
}

void db_ffdeletedir(void* path) { db_fdelete_dir_contents(static_cast<const std::string*>(path)->c_str()); }

}  // namespace OrvexdProtocol
