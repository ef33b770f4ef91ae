/*
 * Opens directories and regular files below a root descriptor without following symbolic links.
 * openFileBelow first tries one openat2 look-up; where the kernel does not offer it,
 * openDirectoryBelow walks to the parent and the last component is opened there. Returned
 * descriptors belong to the caller, and root stays open.
 */
#include "helpers/common/safe_tree.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace orvexhelper {

int openDirectoryBelow(int root, const std::string& path, bool create) {
    // A fresh descriptor for root, so the loop can close each step without closing the caller's.
    // An empty path returns this one.
    int fd = ::openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    size_t start = 0;
    while (fd >= 0 && start < path.size()) {
        size_t slash = path.find('/', start);
        std::string name = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        start = slash == std::string::npos ? path.size() : slash + 1;
        if (name.empty()) continue;
        // EEXIST is accepted for anything of that name; the openat below then fails if it is not a
        // real directory.
        if (create && ::mkdirat(fd, name.c_str(), 0755) != 0 && errno != EEXIST) {
            int err = errno;
            ::close(fd);
            errno = err;
            return -1;
        }
        // O_NOFOLLOW guards only the last component of a path, hence one name per call.
        int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // close may change errno, and the caller needs the reason of the openat.
        int err = errno;
        ::close(fd);
        errno = err;
        fd = next;
    }
    return fd;
}

namespace {

// One look-up that follows no link and stays below root; false when the
// kernel has none (the caller walks the components itself).
bool openWithoutLinks(int root, const std::string& path, int flags, int& fd) {
    static bool missing = false;
    if (missing) return false;
    struct open_how how = {};
    how.flags = static_cast<uint64_t>(flags);
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long got;
    do got = ::syscall(SYS_openat2, root, path.c_str(), &how, sizeof how);
    while (got < 0 && errno == EINTR);
    // System-call filters may answer EPERM for a call they do not know, so it counts as missing
    // too. The answer is kept for the rest of the process.
    if (got < 0 && (errno == ENOSYS || errno == EPERM)) {
        missing = true;
        return false;
    }
    // Other failures, such as ELOOP for a link, are final: fd becomes -1 and no walk is tried.
    fd = static_cast<int>(got);
    return true;
}

}  // namespace

int openFileBelow(int root, const std::string& path) {
    // Non-blocking, so a FIFO in the file's place cannot hold the open up;
    // reads of a regular file never wait whatever the flag says.
    const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = -1;
    if (!openWithoutLinks(root, path, flags, fd)) {
        int dir = openDirectoryBelow(root, parentOf(path), false);
        if (dir < 0) return -1;
        fd = ::openat(dir, baseOf(path).c_str(), flags);
        int err = errno;
        ::close(dir);
        errno = err;
    }
    if (fd < 0) return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

std::string parentOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace orvexhelper
