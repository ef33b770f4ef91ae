// Whole-file replacement: write "<path>.tmp", sync it, rename it over the
// path, sync the directory, so a crash leaves the old content or the new.
#include "database/store/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "general/runtime/sys_file.h"

namespace OrvexdProtocol {

namespace {

const char* systemError(const char* fallback, const std::string& path) {
    return sys_full_error_mess(errno ? std::strerror(errno) : fallback, path.c_str());
}

// fsync through a descriptor of our own: it syncs the file's data whichever
// descriptor wrote it. The open never waits, whatever took the name.
const char* syncPath(const std::string& path, int flags) {
    errno = 0;
    int fd;
    do fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return systemError("open file failed", path);
    const char* error = nullptr;
    int rc;
    do rc = ::fsync(fd);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) error = systemError("sync failed", path);
    ::close(fd);
    return error;
}

std::string directoryOf(const std::string& path) {
    std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

const char* db_replace_file(const char* path, const std::function<const char*(const char* tmpPath)>& writeAll) {
    if (!path || !*path) return "null file name";
    const std::string target = path;
    const std::string tmp = target + DB_replace_suffix;
    const char* error = writeAll(tmp.c_str());
    if (!error) error = syncPath(tmp, O_RDONLY);
    if (!error) error = sys_unix_rename_file(tmp.c_str(), target.c_str(), 0);
    if (error) {
        sys_unix_unlink(tmp.c_str());
        return error;
    }
    return syncPath(directoryOf(target), O_RDONLY | O_DIRECTORY);
}

}  // namespace OrvexdProtocol
