// The write seam: the system's calls by default, and the stdio stream whose
// bytes and close pass through the seam in use.
#include "database/store/write_seam.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "general/runtime/sys_file.h"

namespace OrvexdProtocol {

namespace {

WriteSeam systemSeam;
WriteSeam* current = &systemSeam;

template <typename Call> int retried(Call call) {
    int rc;
    do rc = call();
    while (rc < 0 && errno == EINTR);
    return rc;
}

const char* failure(const char* fallback, const char* path) {
    return sys_full_error_mess(errno ? std::strerror(errno) : fallback, path);
}

// The state of one stream over the seam.
struct SeamStream {
    SeamStream(int descriptor, std::string name, std::function<void(const char*)> closed)
        : fd(descriptor), path(std::move(name)), onClose(std::move(closed)) {}

    int fd;
    std::string path;
    const char* error = nullptr;  // the first failure, interned
    int error_number = 0;
    std::function<void(const char*)> onClose;
    char buffer[16 * 1024];  // stdio's, kept here: no allocation of its own per file

    void fail(const char* fallback) {
        if (error) return;
        error_number = errno ? errno : EIO;
        error = failure(fallback, path.c_str());
    }
};

ssize_t streamWrite(void* cookie, const char* bytes, size_t length) {
    SeamStream* s = static_cast<SeamStream*>(cookie);
    if (s->error) {
        // Nothing after a failure: the copy is damaged already.
        errno = s->error_number;
        return 0;
    }
    errno = 0;
    if (db_write_seam().write(s->fd, bytes, length) != ssize_t(length)) {
        // 0, never -1: stdio then marks the stream failed.
        s->fail("write file failed");
        errno = s->error_number;
        return 0;
    }
    return ssize_t(length);
}

int streamClose(void* cookie) {
    SeamStream* s = static_cast<SeamStream*>(cookie);
    errno = 0;
    if (db_write_seam().close(s->fd) != 0) s->fail("close file failed");
    const char* error = s->error;
    const int number = s->error_number;
    if (s->onClose) s->onClose(error);
    delete s;
    if (!error) return 0;
    errno = number;
    return -1;
}

// A sync through a descriptor of our own: it syncs the data whichever
// descriptor wrote it. The open never waits, whatever took the name.
const char* syncThrough(const char* path, bool directory, int (*sync)(WriteSeam&, int)) {
    WriteSeam& seam = db_write_seam();
    errno = 0;
    int fd = seam.open(path, (directory ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC | O_NONBLOCK, 0);
    if (fd < 0) return failure("open file failed", path);
    const char* error = nullptr;
    errno = 0;
    if (sync(seam, fd) != 0) error = failure("sync failed", path);
    seam.close(fd);
    return error;
}

}  // namespace

WriteSeam::~WriteSeam() = default;

int WriteSeam::open(const char* path, int flags, mode_t mode) {
    return retried([&] { return ::open(path, flags, mode); });
}

ssize_t WriteSeam::write(int fd, const void* bytes, size_t length) { return sys_unix_write(fd, bytes, length); }

int WriteSeam::fdatasync(int fd) {
    return retried([&] { return ::fdatasync(fd); });
}

int WriteSeam::fsync(int fd) {
    return retried([&] { return ::fsync(fd); });
}

int WriteSeam::syncfs(int fd) {
    return retried([&] { return ::syncfs(fd); });
}

int WriteSeam::ftruncate(int fd, off_t length) {
    return retried([&] { return ::ftruncate(fd, length); });
}

// Not repeated: after EINTR the descriptor is already gone on Linux.
int WriteSeam::close(int fd) { return ::close(fd); }

int WriteSeam::rename(const char* from, const char* to) {
    return retried([&] { return ::rename(from, to); });
}

int WriteSeam::link(const char* from, const char* to) {
    return retried([&] { return ::link(from, to); });
}

int WriteSeam::unlink(const char* path) {
    return retried([&] { return ::unlink(path); });
}

WriteSeam& db_write_seam() { return *current; }

std::string ws_parent_directory(const std::string& path) {
    std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

WriteSeam* db_set_write_seam(WriteSeam* seam) {
    WriteSeam* previous = current;
    current = seam ? seam : &systemSeam;
    return previous;
}

const char* ws_sync_path(const char* path, bool directory) {
    return syncThrough(path, directory, [](WriteSeam& seam, int fd) { return seam.fsync(fd); });
}

const char* ws_sync_parent(const char* path) {
    return ws_sync_path(ws_parent_directory(path ? path : "").c_str(), true);
}

const char* ws_rename(const char* from, const char* to) {
    errno = 0;
    if (db_write_seam().rename(from, to) != 0) return failure("Rename file failed to rename", from);
    return nullptr;
}

const char* ws_unlink_if_present(const char* path) {
    errno = 0;
    if (db_write_seam().unlink(path) != 0 && errno != ENOENT) return failure("delete file failed", path);
    return nullptr;
}

const char* ws_sync_file_system(const char* dir) {
    return syncThrough(dir, true, [](WriteSeam& seam, int fd) { return seam.syncfs(fd); });
}

const char* ws_open_stream(const char* path, FILE** stream, int* fd, std::function<void(const char* error)> onClose) {
    if (!path || !stream) return "null file name";
    *stream = nullptr;
    std::string name = path;
    slasher(name);
    // Opened without waiting and kept only for a regular file, truncated
    // only then: a FIFO in the place of a staged copy never holds the loop.
    // An empty file is not truncated: on ext4 that would make its close start
    // the write-back of each copy that the commit's one syncfs batches.
    WriteSeam& seam = db_write_seam();
    errno = 0;
    int opened = seam.open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666);
    if (opened < 0) {
        if (errno == ENXIO || errno == EISDIR) return sys_full_error_mess("illegal file type", name.c_str());
        return failure("open file failed", name.c_str());
    }
    struct stat st;
    if (fstat(opened, &st) != 0 || !S_ISREG(st.st_mode)) {
        seam.close(opened);
        return sys_full_error_mess("illegal file type", name.c_str());
    }
    errno = 0;
    const int flags = fcntl(opened, F_GETFL);
    if (flags < 0 || fcntl(opened, F_SETFL, flags & ~O_NONBLOCK) != 0 ||
        (st.st_size != 0 && seam.ftruncate(opened, 0) != 0)) {
        const char* error = failure("open file failed", name.c_str());
        seam.close(opened);
        return error;
    }
    SeamStream* s = new SeamStream(opened, name, std::move(onClose));
    cookie_io_functions_t calls = {nullptr, streamWrite, nullptr, streamClose};
    FILE* file = fopencookie(s, "w", calls);
    if (!file) {
        const char* error = failure("open file failed", name.c_str());
        db_write_seam().close(opened);
        delete s;
        return error;
    }
    // Whole blocks to the seam: one write for the usual small file.
    setvbuf(file, s->buffer, _IOFBF, sizeof s->buffer);
    *stream = file;
    if (fd) *fd = opened;
    return nullptr;
}

}  // namespace OrvexdProtocol
