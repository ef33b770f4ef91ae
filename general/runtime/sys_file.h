// File-system wrappers of the C layer. Every wrapper that takes a path works
// on a normalised copy of it (see slasher); system calls are retried while
// they fail with EINTR. Composite operations answer null on success or one
// text, "<reason>\n<path>" (interned), that callers hand on unchanged.
// Single-threaded; cross-process exclusion rests on sys_unix_lock_file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

// Shared open-mode texts; the file layer recognises them by identity.
extern const char SRead[];  // "r"
extern const char SReadBinary[];  // "rb"
extern const char SWrite[];  // "w"
extern const char SWriteBinary[];  // "wb"
extern const char SAppend[];  // "a"
extern const char SAppendBinary[];  // "ab"

// Path helpers. slasher turns "\" into "/", collapses runs of "/" and drops
// trailing ones; "/" alone becomes "".
void slasher(std::string& path);
char* slasher(char* path);
// The part before the last "/", or the whole text when there is none.
std::string dirname(const std::string& path);

// "%s\n%s" of description and path, interned. A null description gives the
// path interned; a null path gives the description itself (not copied).
const char* sys_full_error_mess(const char* description, const char* path);
// strerror(errno), interned.
const char* sys_unix_err_mess();
// The current directory (at most 4096 bytes), interned; null on failure.
const char* sys_unix_get_wd();
// The name of a directory entry, interned.
const char* sys_unix_get_entry_name(const struct dirent* entry);

// Thin wrappers that repeat the call while it fails with EINTR and answer
// the call's own result.
int sys_unix_mkdir(const char* path, mode_t mode);
int sys_unix_rmdir(const char* path);
int sys_unix_unlink(const char* path);
int sys_unix_rename(const char* from, const char* to);
int sys_unix_stat(const char* path, struct stat* status);
DIR* sys_unix_opendir(const char* path);
struct dirent* sys_unix_readdir(DIR* dir);
int sys_unix_closedir(DIR* dir);
int sys_unix_open_mode(const char* path, int flags, mode_t mode);
int sys_unix_close(int fd);
FILE* sys_unix_fopen64(const char* path, const char* mode);
int sys_unix_fclose(FILE* file);
int sys_unix_fputc(int c, FILE* file);
// Gives up after 10 interrupted reads and answers EOF with errno 0.
int sys_unix_fgetc(FILE* file);
// Writes all bytes; answers length, or the negative result of a failure.
ssize_t sys_unix_write(int fd, const void* bytes, size_t length);
size_t sys_unix_fwrite(const void* bytes, size_t size, size_t count, FILE* file);
// The descriptor number the next open would get (the lowest free one), or
// -1 when none is free.
int sys_unix_lowest_free_descriptor();
// Seeks to an absolute offset; 0 on success.
int sys_fseek(FILE* file, int64_t offset);

// Composite operations: null on success, else an error text. The int flags
// are ignored by the server; the tool runs the operation as the real user
// when the flag is set (see sys_process.h).

// open(2) of a regular file that never waits (O_NONBLOCK, cleared once the
// descriptor is checked): anything else is refused with "illegal file type"
// before a byte is read or written, and O_TRUNC applies only then. *fd is
// the descriptor, -1 on failure.
const char* sys_unix_open_regular(const char* path, int flags, mode_t mode, int* fd);
// Gives a file of this process's own user exactly mode, whatever the umask
// made of it or an older run left.
void sys_unix_own_mode(int fd, mode_t mode);
// check: the open does not wait (O_NONBLOCK, so a FIFO cannot hold it up)
// and refuses anything but a regular file with "illegal file type" before a
// byte is read or written; a truncating mode truncates only then.
const char* sys_unix_open_file(const char* path, const char* mode, FILE** file, int check);
// The same for a read mode (SRead, SReadBinary), in one look-up that follows
// no symbolic link anywhere on the path. Answers false, with nothing opened,
// when it cannot tell: the path holds a link, the mode is not a read mode,
// or the kernel has no such look-up; the caller then goes the usual way.
// Otherwise true, with the open's answer (null or the error text) in *error.
bool sys_unix_open_file_without_links(const char* path, const char* mode, FILE** file, int check, const char** error);
const char* sys_unix_close_file(FILE* file);
const char* sys_unix_rename_file(const char* from, const char* to, int asRealUser);
const char* sys_unix_delete_file(const char* path, int asRealUser);
// mode is octal text ("0755"); none, unparsable or 0 means 0700.
const char* sys_unix_create_directory(const char* path, const char* mode, int asRealUser);
// exists := stat succeeds; an error only when stat fails for another reason
// than a missing file.
const char* sys_unix_file_exists(const char* path, int asRealUser, unsigned& exists);
bool sys_unix_file_exists(const char* path, int asRealUser);
bool is_unix_directory(const char* path);
bool normal_unix_file(const char* path);
// Size in bytes; -1 when stat fails, 0 for a null path.
int64_t sys_unix_file_length(const char* path);
// Creates or truncates to, then copies from; every read and write is checked.
const char* sys_unix_copy_file(const char* from, const char* to, int unused, int asRealUser);
// Deletes a tree; symbolic links are removed, never followed.
const char* sys_unix_dir_delete(const char* path);
// The last component of pattern is an fnmatch pattern: appends the matching
// entry names of the directory in directory order and answers their number.
int sys_unix_file_count(const char* pattern, std::vector<std::string>& names);
// Exclusive lockf lock on the whole file, created with mode 0600 when
// absent. Never waits for another holder: a few tries a few milliseconds
// apart, then the system's text. *fd holds the descriptor to keep open, -1
// on failure.
const char* sys_unix_lock_file(const char* path, int* fd);
const char* sys_unix_unlock_file(int fd);
// The counter kept in the name of an empty file "<base><n>.0": answers the
// next value (1, 2, 3 ...), 0 on failure.
int sys_unix_get_newIndex(const char* base);
