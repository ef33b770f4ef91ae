// A write seam driven by a plan text, for running a real orvexd on a failing
// disk (orvexd_faults reads the plan from ORVEXD_FAULT_PLAN). The plan is
// lines of words:
//   fail <call> <path part> <errno> [skip [times]]  fail `times` calls (1) named
//        call whose path holds the part, after letting `skip` (0) through
//   power <root> <image>  keep what a power loss would leave of root
//   cut <call> <path part> [skip]  at that call, write the image and die by
//        SIGKILL, as the machine would stop
// Calls: open write fdatasync fsync syncfs ftruncate close rename link unlink.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "database/store/write_seam.h"
#include "support/power_loss_seam.h"

namespace orvextest {

class FaultPlanSeam : public OrvexdProtocol::WriteSeam {
public:
    // False with *error when the plan cannot be read.
    bool load(const std::string& plan, std::string* error);

    int open(const char* path, int flags, mode_t mode) override;
    ssize_t write(int fd, const void* bytes, size_t length) override;
    int fdatasync(int fd) override;
    int fsync(int fd) override;
    int syncfs(int fd) override;
    int ftruncate(int fd, off_t length) override;
    int close(int fd) override;
    int rename(const char* from, const char* to) override;
    int link(const char* from, const char* to) override;
    int unlink(const char* path) override;

private:
    struct Rule {
        std::string call;
        std::string pathPart;
        int error;  // 0: the power cut
        int skip;
        int times;
    };

    // True when the call is to fail (errno set); dies at a cut.
    bool strikes(const char* call, const std::string& path);
    std::string pathOf(int fd) const;
    OrvexdProtocol::WriteSeam& inner();

    std::vector<Rule> rules_;
    std::unique_ptr<PowerLossSeam> power_;
    std::string image_;
    std::map<int, std::string> paths_;
    OrvexdProtocol::WriteSeam system_;
};

}  // namespace orvextest
