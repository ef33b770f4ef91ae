/*
 * Makes and deletes scratch folders and reads or writes whole files. A TempDir takes its path from
 * makeTempDir and hands it to removeTree on destruction, which returns at once for an empty path.
 */
#include "support/temp_dir.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <ftw.h>
#include <sys/stat.h>

namespace orvextest {

TempDir::TempDir(const std::string& prefix) : path_(makeTempDir(prefix)) {}

TempDir::~TempDir() { removeTree(path_); }

std::string TempDir::write(const std::string& name, const std::string& bytes) const {
    std::string file = *this / name;
    writeFile(file, bytes);
    return file;
}

std::string makeTempDir(const std::string& prefix) {
    std::string pattern = "/tmp/" + prefix + ".XXXXXX";
    // mkdtemp overwrites the X characters in place, so it needs a writable buffer that ends in a
    // null.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    return mkdtemp(name.data()) ? std::string(name.data()) : std::string();
}

void removeTree(const std::string& path) {
    if (path.empty()) return;
    // A folder a test made read-only would keep its entries.
    nftw(
        path.c_str(),
        [](const char* p, const struct stat*, int type, struct FTW*) {
            // Deleting an entry needs write and search permission on its folder. FTW_PHYS keeps
            // the walk from following symbolic links out of the tree.
            if (type == FTW_D || type == FTW_DNR) chmod(p, 0700);
            return 0;
        },
        16, FTW_PHYS);
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

}  // namespace orvextest
