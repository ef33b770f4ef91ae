// The file-system calls through which the store makes data durable: the
// staged copies and the commit journal are created, written and synced here,
// and a commit's links, renames and unlinks and its directory syncs go through
// it. The seam in use is the system itself unless a test installs a subclass
// that fails a call (ENOSPC, EIO) or records what was synced so that a power
// loss can be replayed. Calls answer as POSIX does: -1 with errno set. One
// thread; the seam is swapped only while no store call runs.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

#include <sys/types.h>

namespace OrvexdProtocol {

class WriteSeam {
public:
    virtual ~WriteSeam();
    // The system's calls, each repeated while it fails with EINTR.
    virtual int open(const char* path, int flags, mode_t mode);
    // Writes everything or fails; answers length.
    virtual ssize_t write(int fd, const void* bytes, size_t length);
    virtual int fdatasync(int fd);
    virtual int fsync(int fd);
    virtual int syncfs(int fd);
    virtual int ftruncate(int fd, off_t length);
    virtual int close(int fd);
    virtual int rename(const char* from, const char* to);
    virtual int link(const char* from, const char* to);
    virtual int unlink(const char* path);
};

// The seam in use; never null.
WriteSeam& db_write_seam();
// Installs a seam (null: the system again) and answers the one it replaces.
WriteSeam* db_set_write_seam(WriteSeam* seam);

// The directory that holds path: the part before its last "/", "/" for a
// name in the root, "." for a name without "/".
std::string ws_parent_directory(const std::string& path);

// Composite calls over the seam; null or the text "<reason>\n<path>".
// fsync of a file or directory through a descriptor of its own.
const char* ws_sync_path(const char* path, bool directory);
// fsync of the directory that holds path.
const char* ws_sync_parent(const char* path);
const char* ws_rename(const char* from, const char* to);
// A missing file is no error.
const char* ws_unlink_if_present(const char* path);

// syncfs of the file system that holds the directory dir: every file's
// bytes and every name on it reach stable storage.
const char* ws_sync_file_system(const char* dir);

// A new file at path (created or truncated) as a stdio stream whose every
// byte goes through the seam; *fd is its descriptor. Closing the stream
// closes the descriptor; onClose is then told the first failure of a write
// or of the close (null when all went well), and fclose answers EOF with
// errno set when there was one. Nothing is synced here.
const char* ws_open_stream(const char* path, FILE** stream, int* fd, std::function<void(const char* error)> onClose);

}  // namespace OrvexdProtocol
