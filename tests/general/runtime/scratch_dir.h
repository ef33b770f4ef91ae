// A fresh directory under /tmp for one test, removed with everything in it
// when the test ends (without the code under test).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <ftw.h>
#include <sys/stat.h>

class ScratchDir {
public:
    ScratchDir() {
        char pattern[] = "/tmp/orvex-r3-XXXXXX";
        const char* made = mkdtemp(pattern);
        path_ = made ? made : "";
    }
    ~ScratchDir() {
        if (path_.empty()) return;
        // Open up read-only directories a test left behind, then remove.
        nftw(
            path_.c_str(),
            [](const char* p, const struct stat*, int type, struct FTW*) {
                if (type == FTW_D || type == FTW_DNR) chmod(p, 0700);
                return 0;
            },
            16, FTW_PHYS);
        nftw(
            path_.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
            FTW_DEPTH | FTW_PHYS);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

    // Writes bytes to the named file and answers its path.
    std::string write(const std::string& name, const std::string& bytes) const {
        std::string file = *this / name;
        std::ofstream(file, std::ios::binary) << bytes;
        return file;
    }

private:
    std::string path_;
};

inline std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
