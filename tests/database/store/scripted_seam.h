// A write seam for tests, laid over the seam in use while it lives: it logs
// every call ("rename <from> <to>", "fdatasync <path>" ...), fails the calls a
// rule matches with an error number, runs a hook before each call (where a
// test can end a forked child, as a kill would) and hands the rest on.
#pragma once

#include <cerrno>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "database/store/write_seam.h"
#include "support/power_loss_seam.h"

class ScriptedSeam : public OrvexdProtocol::WriteSeam {
public:
    // Fails `times` calls named call whose path holds pathPart, after letting
    // `skip` such calls through.
    struct Rule {
        std::string call;
        std::string pathPart;
        int error;
        int times = 1;
        int skip = 0;
    };

    ScriptedSeam() : previous_(OrvexdProtocol::db_set_write_seam(this)) {}
    ~ScriptedSeam() override { OrvexdProtocol::db_set_write_seam(previous_); }
    ScriptedSeam(const ScriptedSeam&) = delete;
    ScriptedSeam& operator=(const ScriptedSeam&) = delete;

    void fail(const Rule& rule) { rules_.push_back(rule); }
    void clearRules() { rules_.clear(); }
    std::function<void(const std::string& call, const std::string& path)> before;
    std::vector<std::string> calls;  // "<call> <path>[ <to>]"

    // The calls logged whose text holds part.
    std::vector<std::string> callsWith(const std::string& part, bool atStart = false) const {
        std::vector<std::string> found;
        for (const std::string& c : calls) {
            const size_t at = c.find(part);
            if (at != std::string::npos && (!atStart || at == 0)) found.push_back(c);
        }
        return found;
    }

    // The calls logged of one kind ("link" is not "unlink").
    std::vector<std::string> callsOf(const std::string& call) const { return callsWith(call + " ", true); }

    int open(const char* path, int flags, mode_t mode) override {
        if (failed("open", path)) return -1;
        int fd = previous_->open(path, flags, mode);
        if (fd >= 0) paths_[fd] = path;
        return fd;
    }
    ssize_t write(int fd, const void* bytes, size_t length) override {
        if (failed("write", pathOf(fd))) return -1;
        return previous_->write(fd, bytes, length);
    }
    int fdatasync(int fd) override { return failed("fdatasync", pathOf(fd)) ? -1 : previous_->fdatasync(fd); }
    int fsync(int fd) override { return failed("fsync", pathOf(fd)) ? -1 : previous_->fsync(fd); }
    int syncfs(int fd) override { return failed("syncfs", pathOf(fd)) ? -1 : previous_->syncfs(fd); }
    int ftruncate(int fd, off_t length) override {
        return failed("ftruncate", pathOf(fd)) ? -1 : previous_->ftruncate(fd, length);
    }
    int close(int fd) override {
        const std::string path = pathOf(fd);
        paths_.erase(fd);
        if (failed("close", path)) {
            previous_->close(fd);
            return -1;
        }
        return previous_->close(fd);
    }
    int rename(const char* from, const char* to) override {
        return failed("rename", from, to) ? -1 : previous_->rename(from, to);
    }
    int link(const char* from, const char* to) override {
        return failed("link", from, to) ? -1 : previous_->link(from, to);
    }
    int unlink(const char* path) override { return failed("unlink", path) ? -1 : previous_->unlink(path); }

private:
    // Descriptors opened before the seam was installed are named by the kernel.
    std::string pathOf(int fd) {
        auto it = paths_.find(fd);
        return it != paths_.end() ? it->second : orvextest::descriptorPath(fd);
    }

    bool failed(const char* call, const std::string& path, const std::string& to = std::string()) {
        if (before) before(call, path);
        calls.push_back(std::string(call) + " " + path + (to.empty() ? "" : " " + to));
        for (Rule& r : rules_) {
            if (r.call != call || path.find(r.pathPart) == std::string::npos || r.times <= 0) continue;
            if (r.skip > 0) {
                --r.skip;
                continue;
            }
            --r.times;
            errno = r.error;
            return true;
        }
        return false;
    }

    OrvexdProtocol::WriteSeam* previous_;
    std::vector<Rule> rules_;
    std::map<int, std::string> paths_;
};
