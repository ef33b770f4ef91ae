/*
 * Wraps POSIX file calls so that interrupted calls are repeated and failures come back as texts.
 * Composite operations check their arguments, normalise a copy of the path, run the retrying
 * wrappers and turn errno into an error text before any cleanup can change it. Checked opens go
 * through one chain: open without waiting, inspect the descriptor, truncate if asked, restore
 * waiting, then wrap it in a stream. Whichever step of that chain fails also closes the
 * descriptor. Tree deletion, the lock and the name-based counter build on the same pieces.
 */
#include "general/runtime/sys_file.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <fnmatch.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "general/runtime/debug_log.h"
#include "general/runtime/str.h"
#include "general/runtime/sys_process.h"

const char SRead[] = "r";
const char SReadBinary[] = "rb";
const char SWrite[] = "w";
const char SWriteBinary[] = "wb";
const char SAppend[] = "a";
const char SAppendBinary[] = "ab";

namespace {

// The checks for null arguments return these arrays directly; the others serve as fallbacks for
// describe() or as a fixed reason joined to a path.
const char NullFileName[] = "null file name";
const char NullDirectoryName[] = "null directory name";
const char NullFileHandle[] = "null file handle";
const char CloseFileFailed[] = "close file failed";
const char UnlockFileFailed[] = "unlock file failed";
const char RenameFileFailed[] = "Rename file failed to rename";
const char DeleteFileFailed[] = "delete file failed";
const char DeleteDirectoryFailed[] = "delete directory failed";
const char CreateDirectoryFailed[] = "create directory failed";
const char FileAccessFailed[] = "file access failed";
const char LockFileFailed[] = "lock file failed";
const char OpenFileFailed[] = "open file failed";
const char IllegalFileType[] = "illegal file type";
// Copy failures have no fixed text of their own; these stand in when the
// system leaves errno at 0.
const char ReadFileFailed[] = "read file failed";
const char WriteFileFailed[] = "write file failed";

// Five tries have four pauses of 2000 microseconds between them, so a lock held elsewhere is given
// up after roughly 8 milliseconds of sleeping.
const int LockTries = 5;
const useconds_t LockRetryMicroseconds = 2000;
const int FgetcRetryLimit = 10;

Debug::Logger& logger() { return Debug::Logger::getLogger(); }

// Works on a copy, so the caller's text is never changed. The path must not be null; callers check
// that first.
std::string normalised(const char* path) {
    std::string copy(path);
    slasher(copy);
    return copy;
}

// The system's description of error, or the fallback when there is none.
const char* describe(int error, const char* fallback) {
    // Callers set errno to 0 before an operation, so a 0 here means that the system gave no reason
    // and the fallback speaks instead.
    if (error == 0) return fallback;
    const char* text = strerror(error);
    return text && *text ? text : fallback;
}

// "<reason>\n<path>" for the current errno.
const char* failure(const char* fallback, const std::string& path) {
    // Reads errno at once, so it must run before close, fclose or anything else that may overwrite
    // it. Callers therefore build the text first and clean up afterwards.
    return sys_full_error_mess(describe(errno, fallback), path.c_str());
}

// The reason alone, interned, for operations that have no path to name.
const char* failureWithoutPath(const char* fallback) { return Str_Save_Ex(nullptr, describe(errno, fallback)); }

// Splits a normalised path at its last "/": directory and last component.
void splitPath(const std::string& path, std::string& directory, std::string& last) {
    // "logs/a*.txt" gives "logs" and "a*.txt", "/x" gives "/" and "x", and a bare "x" gives "."
    // and "x". The directory can thus be passed to opendir in all three cases.
    std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos) {
        directory = ".";
        last = path;
    } else {
        directory = slash == 0 ? "/" : path.substr(0, slash);
        last = path.substr(slash + 1);
    }
}

#if ORVEX_TOOL_BUILD
// A UserScope object stands at the top of an operation and lasts until its return, so it covers
// each system call made in between.
typedef RealUserScope UserScope;
#else
// The server runs every operation as itself.
struct UserScope {
    explicit UserScope(bool) {}
};
#endif

// Descriptor-relative walk, so that nothing is followed out of the tree even
// when an entry is replaced while the walk runs.
const char* deleteTree(int parent, const char* name, const std::string& path) {
    // Empties the directory but leaves it in place; whoever called removes it, the recursion with
    // unlinkat and the outermost caller with rmdir. The path serves error texts alone, while the
    // work is done with parent and name.
    int fd;
    do {
        // The open fails if name is a link or no directory, which also covers an entry swapped
        // after the fstatat that classified it.
        fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return failure(DeleteDirectoryFailed, path);
    // From here the stream owns fd: closedir closes it, and a separate close is right only when
    // fdopendir fails. The raw number stays usable for the *at calls until then.
    DIR* dir = fdopendir(fd);
    if (!dir) {
        int saved = errno;
        close(fd);
        errno = saved;
        return failure(DeleteDirectoryFailed, path);
    }

    const char* error = nullptr;
    for (;;) {
        errno = 0;
        struct dirent* entry = sys_unix_readdir(dir);
        if (!entry) break;
        const char* entryName = entry->d_name;
        if (strcmp(entryName, ".") == 0 || strcmp(entryName, "..") == 0) continue;
        std::string entryPath = path + "/" + entryName;
        struct stat status;
        int rc;
        do {
            // Examines the entry itself, so a link to a directory is not reported as a directory
            // and goes to the plain unlink below.
            rc = fstatat(fd, entryName, &status, AT_SYMLINK_NOFOLLOW);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            error = failure(FileAccessFailed, entryPath);
            break;
        }
        if (S_ISDIR(status.st_mode)) {
            // The parent's stream stays open during the recursion, so the walk uses one descriptor
            // for each level of depth.
            error = deleteTree(fd, entryName, entryPath);
            if (error) break;
            do {
                rc = unlinkat(fd, entryName, AT_REMOVEDIR);
            } while (rc != 0 && errno == EINTR);
            if (rc != 0) {
                error = failure(DeleteDirectoryFailed, entryPath);
                break;
            }
        } else {
            do {
                rc = unlinkat(fd, entryName, 0);
            } while (rc != 0 && errno == EINTR);
            if (rc != 0) {
                error = failure(DeleteFileFailed, entryPath);
                break;
            }
        }
    }
    // Reached after success and after an error alike; the error text was built earlier, so closing
    // cannot alter its reason.
    sys_unix_closedir(dir);
    return error;
}

}  // namespace

// ---- path helpers -------------------------------------------------------

namespace {

// Nothing for slasher to change: no backslash, no doubled or trailing slash.
bool alreadySlashed(const char* path, size_t length) {
    // A trailing separator needs work even when it is the only character, as "/" is reduced to the
    // empty text.
    if (length > 0 && (path[length - 1] == '/' || path[length - 1] == '\\')) return false;
    // Jumps from slash to slash instead of looking at each character. The remaining length is
    // counted from the character after the slash just found: in "a/bc" the slash is at index 1, so
    // the next search covers 4 - 2 = 2 characters.
    for (const char* at = static_cast<const char*>(memchr(path, '/', length)); at;
         at = static_cast<const char*>(memchr(at + 1, '/', length - size_t(at + 1 - path)))) {
        if (at + 1 < path + length && at[1] == '/') return false;
    }
    return memchr(path, '\\', length) == nullptr;
}

}  // namespace

// Leaves a clean path untouched, without allocating. Otherwise "a\\b//c/" is rebuilt as "a/b/c".
void slasher(std::string& path) {
    if (alreadySlashed(path.data(), path.size())) return;
    std::string out;
    out.reserve(path.size());
    for (char c : path) {
        if (c == '\\') c = '/';
        // The test comes after the conversion, so a mixed pair such as "\/" also collapses to one
        // slash.
        if (c == '/' && !out.empty() && out.back() == '/') continue;
        out += c;
    }
    while (!out.empty() && out.back() == '/') out.pop_back();
    path.swap(out);
}

// Rewrites the caller's buffer in place and returns the same pointer. The result is never longer
// than the input, so the writing position cannot overtake the reading one.
char* slasher(char* path) {
    if (!path || alreadySlashed(path, strlen(path))) return path;
    char* to = path;
    for (const char* from = path; *from; ++from) {
        char c = *from == '\\' ? '/' : *from;
        if (c == '/' && to > path && to[-1] == '/') continue;
        *to++ = c;
    }
    while (to > path && to[-1] == '/') --to;
    *to = '\0';
    return path;
}

// Differs from splitPath at the edges: "/x" gives the empty text and "x" gives "x" itself. The
// path is expected to be normalised already, since a trailing slash would count as the last one.
std::string dirname(const std::string& path) {
    std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(0, slash);
}

const char* sys_full_error_mess(const char* description, const char* path) {
    if (!description) return Str_Save_Ex(nullptr, path);
    if (!path) return description;
    std::string joined(description);
    joined += '\n';
    joined += path;
    return Str_Save_Ex(nullptr, joined.c_str());
}

const char* sys_unix_err_mess() { return Str_Save_Ex(nullptr, strerror(errno)); }

const char* sys_unix_get_wd() {
    char buffer[4096];
    if (!getcwd(buffer, sizeof buffer)) return nullptr;
    return Str_Save_Ex(nullptr, buffer);
}

const char* sys_unix_get_entry_name(const struct dirent* entry) {
    return entry ? Str_Save_Ex(nullptr, entry->d_name) : nullptr;
}

// ---- retrying wrappers --------------------------------------------------

int sys_unix_mkdir(const char* path, mode_t mode) {
    int rc;
    do rc = mkdir(path, mode);
    while (rc != 0 && errno == EINTR);
    return rc;
}

int sys_unix_rmdir(const char* path) {
    int rc;
    do rc = rmdir(path);
    while (rc != 0 && errno == EINTR);
    return rc;
}

// The log call sits in the loop body, so it runs only before another try, and the errno of a final
// failure reaches the caller unchanged.
int sys_unix_unlink(const char* path) {
    int rc;
    while ((rc = unlink(path)) != 0 && errno == EINTR) logger().writeLn(20, "sys_unix_unlink: Interrupted");
    return rc;
}

int sys_unix_rename(const char* from, const char* to) {
    int rc;
    while ((rc = rename(from, to)) != 0 && errno == EINTR) logger().writeLn(20, "sys_unix_rename: Interrupted");
    return rc;
}

int sys_unix_stat(const char* path, struct stat* status) {
    int rc;
    while ((rc = stat(path, status)) != 0 && errno == EINTR) logger().writeLn(20, "sys_unix_stat: Interrupted");
    return rc;
}

DIR* sys_unix_opendir(const char* path) {
    DIR* dir;
    do dir = opendir(path);
    while (!dir && errno == EINTR);
    return dir;
}

struct dirent* sys_unix_readdir(DIR* dir) {
    struct dirent* entry;
    do {
        // readdir answers null both at the end and on failure. Clearing errno first makes the two
        // distinguishable, 0 meaning the end, and keeps an old EINTR from causing endless retries.
        errno = 0;
        entry = readdir(dir);
    } while (!entry && errno == EINTR);
    return entry;
}

int sys_unix_closedir(DIR* dir) {
    // Retrying closedir after EINTR would free the stream twice.
    return closedir(dir);
}

int sys_unix_open_mode(const char* path, int flags, mode_t mode) {
    int fd;
    while ((fd = open(path, flags, mode)) < 0 && errno == EINTR)
        logger().writeLn(20, "sys_unix_open_mode: Interrupted");
    return fd;
}

int sys_unix_close(int fd) {
    // The descriptor is gone after an interrupted close on Linux.
    return close(fd);
}

FILE* sys_unix_fopen64(const char* path, const char* mode) {
    FILE* file;
    while (!(file = fopen64(path, mode)) && errno == EINTR) logger().writeLn(20, "sys_unix_fopen64: Interrupted");
    return file;
}

int sys_unix_fclose(FILE* file) {
    // The stream is freed even when fclose fails; never retry it.
    return fclose(file);
}

// Clears errno before each try, so that only an interruption of this very write leads to a repeat.
// The stream's error flag is reset before the retry, otherwise a later ferror would report a fault
// that was overcome.
int sys_unix_fputc(int c, FILE* file) {
    int rc;
    do {
        errno = 0;
        rc = fputc(c, file);
        if (rc == EOF && errno == EINTR) clearerr(file);
    } while (rc == EOF && errno == EINTR);
    return rc;
}

int sys_unix_fgetc(FILE* file) {
    for (int retries = 0;; ++retries) {
        // A stale EINTR must not turn a true end of file into a retry.
        errno = 0;
        int c = fgetc(file);
        if (c != EOF || errno != EINTR) return c;
        // retries counts from 0, so the tenth interrupted read, with retries at 9, ends the loop.
        if (retries + 1 >= FgetcRetryLimit) {
            errno = 0;
            char link[64];
            char target[4096];
            snprintf(link, sizeof link, "/proc/self/fd/%d", fileno(file));
            // readlink adds no terminator, so one byte is held back for it. If the link cannot be
            // read, the log shows an empty name.
            ssize_t length = readlink(link, target, sizeof target - 1);
            target[length > 0 ? length : 0] = '\0';
            logger().writeLn(Debug::Logger::LogAlways, "dbg sys_unix_fgetc: {%s} Interrupted %d - setting errno to 0.",
                             target, retries + 1);
            // The stream's error flag stays set, so callers see ferror.
            return EOF;
        }
        // Drops the error flag of the interrupted read so that the next try starts afresh.
        clearerr(file);
    }
}

// Continues after short writes: if 600 of 1000 bytes go out, the next call starts at byte 600 with
// 400 left. A failure after partial progress returns the negative result without telling how much
// was written. A length of 0 makes no system call.
ssize_t sys_unix_write(int fd, const void* bytes, size_t length) {
    const char* at = static_cast<const char*>(bytes);
    size_t left = length;
    while (left > 0) {
        ssize_t written = write(fd, at, left);
        if (written < 0) {
            if (errno == EINTR) {
                logger().writeLn(20, "sys_unix_write: Interrupted");
                continue;
            }
            return written;
        }
        at += written;
        left -= static_cast<size_t>(written);
    }
    return static_cast<ssize_t>(length);
}

size_t sys_unix_fwrite(const void* bytes, size_t size, size_t count, FILE* file) {
    return fwrite(bytes, size, count, file);
}

int sys_fseek(FILE* file, int64_t offset) { return fseeko64(file, offset, SEEK_SET); }

// Takes a descriptor and releases it again to learn its number: with 0, 1, 2 and 5 open the answer
// is 3. Nothing is reserved, so the number holds only until something else opens a descriptor.
int sys_unix_lowest_free_descriptor() {
    // A duplicate takes the lowest free number; standard error may be closed.
    int fd = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    if (fd < 0 && errno == EBADF) fd = sys_unix_open_mode("/dev/null", O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return -1;
    sys_unix_close(fd);
    return fd;
}

// ---- composite operations -----------------------------------------------

namespace {

// The open(2) flags of a stdio mode text: "r", "w" or "a", then "+", "x"
// and "e" count and other letters ("b") are ignored, as stdio does; false
// when the text starts otherwise.
bool openFlags(const char* mode, int* flags) {
    int f = 0;
    // A null mode is treated like an empty one and ends in the default case, so the loop below
    // always starts inside a text with at least one letter.
    switch (mode ? mode[0] : '\0') {
    case 'r': f = O_RDONLY; break;
    case 'w': f = O_WRONLY | O_CREAT | O_TRUNC; break;
    case 'a': f = O_WRONLY | O_CREAT | O_APPEND; break;
    default: return false;
    }
    // A comma ends the flag letters, as in glibc's "r,ccs=UTF-8". For "w+b" the access mode
    // becomes O_RDWR, while O_CREAT and O_TRUNC stay set.
    for (const char* m = mode + 1; *m && *m != ','; ++m) {
        if (*m == '+')
            f = (f & ~O_ACCMODE) | O_RDWR;
        else if (*m == 'x')
            f |= O_EXCL;
        else if (*m == 'e')
            f |= O_CLOEXEC;
    }
    *flags = f;
    return true;
}

// A descriptor opened without waiting (O_NONBLOCK) is kept only for a
// regular file, refused before a byte moves; a truncating open truncates
// only then (and only a file that is not empty: ext4 starts the write-back
// of a file truncated to nothing at its close), and reads and writes wait as
// usual afterwards. Closed on failure.
const char* keepRegular(int fd, const std::string& name, bool truncate) {
    struct stat status;
    // Asks the descriptor rather than the path, so the file that is checked is the very file that
    // will be used, even if the name is replaced meanwhile.
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        sys_unix_close(fd);
        return sys_full_error_mess(IllegalFileType, name.c_str());
    }
    errno = 0;
    const int flags = fcntl(fd, F_GETFL);
    // The conditions run in order: truncation first, then the test that F_GETFL succeeded, and
    // only then F_SETFL, which must not be given flags derived from -1.
    if ((truncate && status.st_size != 0 && ftruncate(fd, 0) != 0) || flags < 0 ||
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const char* error = failure(OpenFileFailed, name);
        sys_unix_close(fd);
        return error;
    }
    return nullptr;
}

// A failed open that did not wait: a FIFO or socket without a reader
// (ENXIO) or a directory opened for writing is no regular file either.
const char* openFailure(const std::string& name) {
    if (errno == ENXIO || errno == EISDIR) return sys_full_error_mess(IllegalFileType, name.c_str());
    return failure(OpenFileFailed, name);
}

// The stream of a kept descriptor; the descriptor is closed on failure.
const char* streamOf(int fd, const std::string& name, const char* mode, FILE** file) {
    // fdopen does not truncate, even with "w", so the decision made in keepRegular stands. The
    // mode must agree with the access the descriptor was opened with.
    FILE* opened = fdopen(fd, mode);
    if (!opened) {
        const char* error = failure(OpenFileFailed, name);
        sys_unix_close(fd);
        return error;
    }
    *file = opened;
    return nullptr;
}

}  // namespace

const char* sys_unix_open_regular(const char* path, int flags, mode_t mode, int* fd) {
    // Set before the argument checks, so that a caller who looks at *fd after any failure finds
    // -1.
    if (fd) *fd = -1;
    if (!path || !fd) return NullFileName;
    std::string name = normalised(path);
    errno = 0;
    // O_TRUNC is withheld from the kernel and passed to keepRegular instead; otherwise the content
    // would be lost before the file's type is known.
    int opened = sys_unix_open_mode(name.c_str(), (flags & ~O_TRUNC) | O_NONBLOCK, mode);
    if (opened < 0) return openFailure(name);
    if (const char* error = keepRegular(opened, name, (flags & O_TRUNC) != 0)) return error;
    *fd = opened;
    return nullptr;
}

// Calls fchmod only when the permission bits differ and the effective user owns the file. With
// mode 0600, a file found as 0644 is narrowed and one already at 0600 is left alone. Failures are
// not reported.
void sys_unix_own_mode(int fd, mode_t mode) {
    struct stat status;
    if (fstat(fd, &status) == 0 && (status.st_mode & 07777) != mode && status.st_uid == geteuid()) fchmod(fd, mode);
}

const char* sys_unix_open_file(const char* path, const char* mode, FILE** file, int check) {
    if (!file) return NullFileHandle;
    *file = nullptr;
    if (!path) return NullFileName;
    UserScope user(check != 0);
    std::string name = normalised(path);
    // Without check this is a plain fopen: it may wait on a FIFO and accepts whatever fopen
    // accepts.
    if (!check) {
        FILE* opened = sys_unix_fopen64(name.c_str(), mode);
        if (!opened) return failure(OpenFileFailed, name);
        *file = opened;
        return nullptr;
    }
    int flags = 0;
    // openFlags sets no errno of its own, so the value is put in place beforehand to give a
    // malformed mode a system reason in the error text.
    errno = EINVAL;
    if (!openFlags(mode, &flags)) return failure(OpenFileFailed, name);
    int fd = -1;
    // 0666 is what fopen itself uses for a new file; the umask narrows it.
    if (const char* error = sys_unix_open_regular(name.c_str(), flags, 0666, &fd)) return error;
    return streamOf(fd, name, mode, file);
}

bool sys_unix_open_file_without_links(const char* path, const char* mode, FILE** file, int check, const char** error) {
    // Set once the kernel (or a filter in front of it) refuses the call.
    static bool unavailable = false;
    // The mode is compared by address, so a separate "r" literal need not match and the call then
    // answers false. On this path neither *file nor *error is written.
    if (unavailable || !file || !path || !error || (mode != SRead && mode != SReadBinary)) return false;
    *file = nullptr;
    UserScope user(check != 0);
    std::string name = normalised(path);
    // Zeroed as a whole because openat2 rejects a structure with unknown or unused fields set.
    open_how how{};
    how.flags = O_RDONLY | (check ? O_NONBLOCK : 0);
    how.resolve = RESOLVE_NO_SYMLINKS;
    long fd;
    do fd = syscall(SYS_openat2, AT_FDCWD, name.c_str(), &how, sizeof how);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // A link on the path rules out this look-up for this path alone, so unavailable stays
        // false and the next call tries again.
        if (errno == ELOOP) return false;
        // These answers are taken as applying to the call itself, not to the path. They switch the
        // look-up off for the rest of the process, and later calls return false before doing any
        // work.
        if (errno == ENOSYS || errno == EPERM || errno == EINVAL || errno == E2BIG) {
            unavailable = true;
            return false;
        }
        *error = openFailure(name);
        return true;
    }
    *error = check ? keepRegular(int(fd), name, false) : nullptr;
    // keepRegular has already closed the descriptor when it reports an error, so a stream is made
    // only from one that is still open.
    if (!*error) *error = streamOf(int(fd), name, mode, file);
    return true;
}

const char* sys_unix_close_file(FILE* file) {
    if (!file) return NullFileHandle;
    errno = 0;
    // The stream is gone even when an error comes back, so the caller must not use or close it
    // again.
    if (sys_unix_fclose(file) != 0) return failureWithoutPath(CloseFileFailed);
    return nullptr;
}

const char* sys_unix_rename_file(const char* from, const char* to, int asRealUser) {
    if (!from || !to) return NullFileName;
    UserScope user(asRealUser != 0);
    std::string source = normalised(from);
    std::string target = normalised(to);
    errno = 0;
    // The error text names the source, also when the target is what caused the failure.
    if (sys_unix_rename(source.c_str(), target.c_str()) != 0) return failure(RenameFileFailed, source);
    return nullptr;
}

const char* sys_unix_delete_file(const char* path, int asRealUser) {
    if (!path) return NullFileName;
    UserScope user(asRealUser != 0);
    std::string name = normalised(path);
    errno = 0;
    if (sys_unix_unlink(name.c_str()) != 0) return failure(DeleteFileFailed, name);
    return nullptr;
}

const char* sys_unix_create_directory(const char* path, const char* mode, int asRealUser) {
    if (!path) return NullDirectoryName;
    // The default that stays in force unless the text passes every test below.
    mode_t bits = 0700;
    if (mode) {
        while (*mode == '0') ++mode;
        char* end = nullptr;
        errno = 0;
        // Leading zeros are already gone, so "0755" is parsed as "755" and yields octal 0755,
        // while "0" has become empty and yields 0.
        unsigned long parsed = *mode ? strtoul(mode, &end, 8) : 0;
        // Digits only (strtoul would also take a sign or blanks).
        bool digits = *mode && strspn(mode, "01234567") == strlen(mode);
        // "10000" exceeds 07777 and "789" is not octal, so both leave 0700 in place. mkdir still
        // applies the umask to the result.
        if (digits && errno == 0 && parsed != 0 && parsed <= 07777) bits = static_cast<mode_t>(parsed);
    }
    UserScope user(asRealUser != 0);
    std::string name = normalised(path);
    errno = 0;
    if (sys_unix_mkdir(name.c_str(), bits) != 0) return failure(CreateDirectoryFailed, name);
    return nullptr;
}

const char* sys_unix_file_exists(const char* path, int asRealUser, unsigned& exists) {
    exists = 0;
    if (!path) return nullptr;
    UserScope user(asRealUser != 0);
    std::string name = normalised(path);
    struct stat status;
    errno = 0;
    if (sys_unix_stat(name.c_str(), &status) == 0) {
        exists = 1;
        return nullptr;
    }
    // Only ENOENT counts as a plain absence. A path that runs through a regular file fails with
    // ENOTDIR and is reported as an error, with exists still 0.
    if (errno == ENOENT) return nullptr;
    return failure(FileAccessFailed, name);
}

// Folds failure into absence: a path that may not be examined answers false just like a missing
// one. The error text is released here, since nobody receives it.
bool sys_unix_file_exists(const char* path, int asRealUser) {
    unsigned exists = 0;
    const char* error = sys_unix_file_exists(path, asRealUser, exists);
    Str_Delete_Ex(nullptr, error);
    return exists != 0;
}

bool is_unix_directory(const char* path) {
    if (!path) return false;
    struct stat status;
    // stat follows links, so a link to a directory counts as a directory; normal_unix_file treats
    // links to regular files the same way.
    return sys_unix_stat(normalised(path).c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool normal_unix_file(const char* path) {
    if (!path) return false;
    struct stat status;
    return sys_unix_stat(normalised(path).c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// An empty file also gives 0, so that answer does not tell it from a null path.
int64_t sys_unix_file_length(const char* path) {
    if (!path) return 0;
    struct stat status;
    if (sys_unix_stat(normalised(path).c_str(), &status) != 0) return -1;
    return static_cast<int64_t>(status.st_size);
}

// Copies one character at a time through the retrying wrappers, relying on stdio's buffers. The
// third argument is ignored. After a failure the target keeps whatever was written up to then.
const char* sys_unix_copy_file(const char* from, const char* to, int, int asRealUser) {
    if (!from || !to) return NullFileName;
    UserScope user(asRealUser != 0);
    std::string source = normalised(from);
    std::string target = normalised(to);

    // The source is opened first: a copy that cannot start leaves the target
    // as it was.
    FILE* in = sys_unix_fopen64(source.c_str(), SReadBinary);
    if (!in) return failure(OpenFileFailed, source);
    FILE* out = sys_unix_fopen64(target.c_str(), SWriteBinary);
    if (!out) {
        // The text is built before the source is closed, as fclose may change errno.
        const char* error = failure(OpenFileFailed, target);
        sys_unix_fclose(in);
        return error;
    }

    const char* error = nullptr;
    int c;
    while ((c = sys_unix_fgetc(in)) != EOF) {
        if (sys_unix_fputc(c, out) == EOF) {
            error = failure(WriteFileFailed, target);
            break;
        }
    }
    // EOF alone does not tell the end from a failure; ferror does, also after sys_unix_fgetc has
    // given up on interruptions. A write error found earlier takes precedence.
    if (!error && ferror(in)) error = failure(ReadFileFailed, source);
    sys_unix_fclose(in);
    errno = 0;
    // fclose writes out what is still buffered, so a full disk may show up only here. The first
    // error is kept if there already was one.
    if (sys_unix_fclose(out) != 0 && !error) error = failure(WriteFileFailed, target);
    return error;
}

const char* sys_unix_dir_delete(const char* path) {
    if (!path) return NullFileName;
    std::string name = normalised(path);
    errno = 0;
    // Empties the tree first, because the rmdir below succeeds only on an empty directory.
    // Deletion stops at the first error, with the entries handled before it already gone.
    const char* error = deleteTree(AT_FDCWD, name.c_str(), name);
    if (error) return error;
    errno = 0;
    if (sys_unix_rmdir(name.c_str()) != 0) return failure(DeleteDirectoryFailed, name);
    return nullptr;
}

// Adds to names without clearing it, while the answer counts just the entries added by this call.
// A directory that cannot be opened gives 0, the same as no match.
int sys_unix_file_count(const char* pattern, std::vector<std::string>& names) {
    if (!pattern) return 0;
    std::string directory, match;
    splitPath(normalised(pattern), directory, match);
    DIR* dir = sys_unix_opendir(directory.c_str());
    if (!dir) return 0;
    int count = 0;
    while (struct dirent* entry = sys_unix_readdir(dir)) {
        // With flags 0 a leading dot is nothing special, so "*" also matches hidden entries and
        // "." and "..".
        if (fnmatch(match.c_str(), entry->d_name, 0) == 0) {
            names.emplace_back(entry->d_name);
            ++count;
        }
    }
    sys_unix_closedir(dir);
    return count;
}

// The lock belongs to the process and lasts while the descriptor stays open. As with all POSIX
// record locks, closing another descriptor of the same file in this process also drops it, and a
// second lock attempt from the same process is not refused.
const char* sys_unix_lock_file(const char* path, int* fd) {
    if (fd) *fd = -1;
    if (!path || !fd) return NullFileName;
    std::string name = normalised(path);
    errno = 0;
    int opened = -1;
    // lockf needs a descriptor open for writing, hence O_RDWR although nothing is written.
    if (const char* error = sys_unix_open_regular(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600, &opened))
        return error;
    // Also a guard an older server made wider: whoever can write a guard can hold it.
    sys_unix_own_mode(opened, 0600);
    // Never waits for another process: a few tries a few milliseconds apart,
    // then the system's answer.
    for (int attempt = 1;; ++attempt) {
        errno = 0;
        // The offset is still 0 after the open, so a length of 0 covers the file from its start to
        // any future end.
        if (lockf(opened, F_TLOCK, 0) == 0) break;
        if (errno == EINTR) continue;
        // POSIX lets the system report a lock held elsewhere with either value. Other errors are
        // not worth waiting for and end the attempt at once.
        const bool held = errno == EACCES || errno == EAGAIN;
        if (!held || attempt == LockTries) {
            const char* error = failure(LockFileFailed, name);
            sys_unix_close(opened);
            return error;
        }
        usleep(LockRetryMicroseconds);
    }
    *fd = opened;
    return nullptr;
}

// Closing the descriptor is what releases the lock; there is no separate unlock call.
const char* sys_unix_unlock_file(int fd) {
    errno = 0;
    if (sys_unix_close(fd) != 0) return failureWithoutPath(UnlockFileFailed);
    return nullptr;
}

// The number in the file name is the value to hand out next. With base "log/run", the first call
// creates "log/run2.0" and answers 1; the second finds 2, renames the file to "log/run3.0" and
// answers 2.
int sys_unix_get_newIndex(const char* base) {
    if (!base) return 0;
    std::string directory, stem;
    splitPath(normalised(base), directory, stem);

    DIR* dir = sys_unix_opendir(directory.c_str());
    if (!dir) return 0;
    long found = 0;
    while (struct dirent* entry = sys_unix_readdir(dir)) {
        // Only "<stem><n>.0" with n >= 1 written without leading zeros: the
        // exact name of the file to rename.
        const char* name = entry->d_name;
        // The stem is compared literally, so characters such as "*" in the base have no special
        // meaning.
        if (strncmp(name, stem.c_str(), stem.size()) != 0) continue;
        const char* digits = name + stem.size();
        size_t count = strspn(digits, "0123456789");
        // INT_MAX has ten digits, so longer numbers are out of range anyway and are dropped before
        // strtol sees them.
        if (count == 0 || count > 10 || digits[0] == '0' || strcmp(digits + count, ".0") != 0) continue;
        long value = strtol(std::string(digits, count).c_str(), nullptr, 10);
        // Excluding INT_MAX itself keeps both the answer and its successor within an int.
        if (value < 1 || value >= INT_MAX) continue;
        found = value;
        // The first match in directory order decides, so the scheme counts on a single counter
        // file for each base.
        break;
    }
    sys_unix_closedir(dir);

    // The file names are formed from the whole base, as "<base><n>.0".
    std::string prefix = normalised(base);
    if (found != 0) {
        std::string current = prefix + std::to_string(found) + ".0";
        std::string next = prefix + std::to_string(found + 1) + ".0";
        // The rename claims the number: if another process has moved the file since the scan, the
        // old name is missing, the rename fails and the answer is 0 instead of a number given out
        // twice.
        const char* error = sys_unix_rename_file(current.c_str(), next.c_str(), 0);
        if (error) {
            Str_Delete_Ex(nullptr, error);
            return 0;
        }
        return static_cast<int>(found);
    }
    // O_EXCL: of two callers that both found no file, only one hands out 1.
    std::string first = prefix + "2.0";
    int fd = sys_unix_open_mode(first.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    // Also taken when the file appeared after the scan; the caller gets 0 and may call again.
    if (fd < 0) return 0;
    sys_unix_close(fd);
    return 1;
}
