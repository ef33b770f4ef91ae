// A write seam that keeps, beside the real files, what a power loss would
// leave of a directory tree: a file's bytes count once they were synced, a
// directory's names once the directory was synced (a whole file system sync
// counts for everything), and nothing else. The durable image can be written
// out at any moment and laid over the tree again, as the machine would find
// it after the loss. Everything under the root when the seam was made counts
// as durable. One thread.
#pragma once

#include <map>
#include <string>
#include <utility>

#include <sys/types.h>

#include "database/store/write_seam.h"

namespace orvextest {

// The path a descriptor was opened under, as the kernel names it ("" when
// it cannot tell).
std::string descriptorPath(int fd);

class PowerLossSeam : public OrvexdProtocol::WriteSeam {
public:
    explicit PowerLossSeam(const std::string& root);

    int fdatasync(int fd) override;
    int fsync(int fd) override;
    int syncfs(int fd) override;
    int rename(const char* from, const char* to) override;
    int unlink(const char* path) override;

    // Writes the durable image to a file; false when it cannot.
    bool writeImage(const std::string& imagePath) const;
    // Replaces everything below root with the image read from imagePath;
    // false when the image cannot be read.
    static bool restoreImage(const std::string& root, const std::string& imagePath);

private:
    struct Entry {
        bool directory;
        int id;  // the file's inode, as numbered here
    };
    typedef std::map<std::string, Entry> Listing;

    void snapshot(const std::string& relative);
    void syncDirectory(const std::string& path);
    void syncFile(int fd);
    int idOf(dev_t dev, ino_t ino);
    void forgetIfLastLink(const char* path);
    bool relativeOf(const std::string& path, std::string* relative) const;

    std::string root_;
    std::map<std::string, Listing> listings_;  // durable names per directory
    std::map<int, std::string> contents_;  // durable bytes per inode
    std::map<std::pair<dev_t, ino_t>, int> ids_;
    int nextId_ = 1;
};

}  // namespace orvextest
