// The plan-driven write seam of orvexd_faults.
#include "support/fault_plan_seam.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

namespace orvextest {

// Appends one rule for each fail or cut line, in plan order, which is the order strikes() tries
// them. With "fail fsync index 5 2 3", two matching fsync calls go through and the next three fail
// with errno 5.
bool FaultPlanSeam::load(const std::string& plan, std::string* error) {
    std::istringstream lines(plan);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string verb;
        if (!(words >> verb)) continue;
        if (verb == "power") {
            std::string root;
            if (!(words >> root >> image_)) {
                *error = "power wants a root and an image: " + line;
                return false;
            }
            power_.reset(new PowerLossSeam(root));
            continue;
        }
        // A cut line leaves error at 0, which is how strikes() knows it. Skip 0 and times 1 hold
        // when the line ends early, as reading at the end of the stream leaves the target
        // unchanged.
        Rule rule{"", "", 0, 0, 1};
        if (verb == "fail") {
            if (!(words >> rule.call >> rule.pathPart >> rule.error)) {
                *error = "fail wants a call, a path part and an error number: " + line;
                return false;
            }
            words >> rule.skip >> rule.times;
        } else if (verb == "cut") {
            if (!(words >> rule.call >> rule.pathPart)) {
                *error = "cut wants a call and a path part: " + line;
                return false;
            }
            words >> rule.skip;
        } else {
            *error = "unknown plan line: " + line;
            return false;
        }
        rules_.push_back(rule);
    }
    return true;
}

// Calls let through go to the power loss seam once a power line is loaded, otherwise to the plain
// WriteSeam.
OrvexdProtocol::WriteSeam& FaultPlanSeam::inner() {
    if (power_) return *power_;
    return system_;
}

std::string FaultPlanSeam::pathOf(int fd) const {
    auto it = paths_.find(fd);
    return it != paths_.end() ? it->second : descriptorPath(fd);
}

// The first rule that strikes ends the search, so later rules do not count that call. A rule still
// skipping uses up one skip and the search goes on, so one call can lower the skips of several
// rules.
bool FaultPlanSeam::strikes(const char* call, const std::string& path) {
    for (Rule& r : rules_) {
        if (r.call != call || path.find(r.pathPart) == std::string::npos || r.times <= 0) continue;
        if (r.skip > 0) {
            --r.skip;
            continue;
        }
        if (r.error == 0) {
            // The power goes: only what was synced is left.
            if (power_) power_->writeImage(image_);
            // SIGKILL cannot be caught, so no destructor or exit handler runs; the image has to be
            // written before it.
            raise(SIGKILL);
        }
        --r.times;
        errno = r.error;
        return true;
    }
    return false;
}

int FaultPlanSeam::open(const char* path, int flags, mode_t mode) {
    if (strikes("open", path)) return -1;
    const int fd = inner().open(path, flags, mode);
    if (fd >= 0) paths_[fd] = path;
    return fd;
}

ssize_t FaultPlanSeam::write(int fd, const void* bytes, size_t length) {
    return strikes("write", pathOf(fd)) ? -1 : inner().write(fd, bytes, length);
}

int FaultPlanSeam::fdatasync(int fd) { return strikes("fdatasync", pathOf(fd)) ? -1 : inner().fdatasync(fd); }

int FaultPlanSeam::fsync(int fd) { return strikes("fsync", pathOf(fd)) ? -1 : inner().fsync(fd); }

int FaultPlanSeam::syncfs(int fd) { return strikes("syncfs", pathOf(fd)) ? -1 : inner().syncfs(fd); }

int FaultPlanSeam::ftruncate(int fd, off_t length) {
    return strikes("ftruncate", pathOf(fd)) ? -1 : inner().ftruncate(fd, length);
}

int FaultPlanSeam::close(int fd) {
    // Looked up before the entry is erased. The entry goes even when the close is to fail, because
    // the descriptor is really closed in both cases and the kernel may hand its number out again.
    const std::string path = pathOf(fd);
    paths_.erase(fd);
    if (strikes("close", path)) {
        inner().close(fd);
        return -1;
    }
    return inner().close(fd);
}

// Rules are matched against the source path only, not the target.
int FaultPlanSeam::rename(const char* from, const char* to) {
    return strikes("rename", from) ? -1 : inner().rename(from, to);
}

int FaultPlanSeam::link(const char* from, const char* to) {
    return strikes("link", from) ? -1 : inner().link(from, to);
}

int FaultPlanSeam::unlink(const char* path) { return strikes("unlink", path) ? -1 : inner().unlink(path); }

}  // namespace orvextest
