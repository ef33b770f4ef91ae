// Temporary directories and whole-file helpers for tests and benchmarks. A
// TempDir is a fresh private folder under /tmp, removed with everything
// below it (read-only folders a test left behind too) when it goes; its
// path is empty when none could be made.
#pragma once

#include <string>

namespace orvextest {

class TempDir {
public:
    // /tmp/<prefix>.XXXXXX
    explicit TempDir(const std::string& prefix = "orvex-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    // Writes bytes to the named file and answers its path.
    std::string write(const std::string& name, const std::string& bytes) const;

private:
    std::string path_;
};

// A fresh private folder under /tmp that the caller removes; "" when none
// could be made.
std::string makeTempDir(const std::string& prefix = "orvexd-test");
// Removes a directory tree, read-only folders in it too; nothing happens
// when it is absent.
void removeTree(const std::string& path);
// Whole content of a file, empty when it cannot be read.
std::string readFile(const std::string& path);
// Replaces the file's content.
void writeFile(const std::string& path, const std::string& content);

}  // namespace orvextest
