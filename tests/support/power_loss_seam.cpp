// The durable image of a tree as a power loss would leave it.
#include "support/power_loss_seam.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <vector>

namespace orvextest {

namespace {

// A file that cannot be opened reads as an empty string, just as an empty one does.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// An empty side adds no slash, so the root's own relative path "" can stand on either side:
// join(root_, "") is root_ and join("", "a") is "a".
std::string join(const std::string& a, const std::string& b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    return a + "/" + b;
}

// Resolves symlinks in the part of the path that exists and accepts a tail that does not, so two
// spellings of one place compare equal as text. When resolving fails the path is used as given.
std::string canonical(const std::string& path) {
    std::error_code ignored;
    std::filesystem::path p = std::filesystem::weakly_canonical(path, ignored);
    return p.empty() ? path : p.string();
}

}  // namespace

std::string descriptorPath(int fd) {
    char link[4096];
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    // readlink writes no terminating zero, so the string is built from the returned length.
    const ssize_t n = readlink(proc.c_str(), link, sizeof link - 1);
    return n > 0 ? std::string(link, size_t(n)) : std::string();
}

PowerLossSeam::PowerLossSeam(const std::string& root) : root_(canonical(root)) { snapshot(""); }

// Numbers a file on first sight, from 1 upwards, and gives the same number to each further hard
// link, as the key is device and inode. Numbers are not handed out twice, so what listings_ and
// contents_ hold under an old one stays valid after its key has left ids_.
int PowerLossSeam::idOf(dev_t dev, ino_t ino) {
    auto key = std::make_pair(dev, ino);
    auto it = ids_.find(key);
    if (it != ids_.end()) return it->second;
    ids_[key] = nextId_;
    return nextId_++;
}

bool PowerLossSeam::relativeOf(const std::string& path, std::string* relative) const {
    const std::string full = canonical(path);
    if (full == root_) {
        *relative = "";
        return true;
    }
    // The slash is part of the comparison, so that a sibling with the same beginning stays
    // outside: with root_ "/t/a", the path "/t/ab/x" gives "/t/ab" against "/t/a/" and is refused,
    // while "/t/a/b/c" yields "b/c".
    if (full.compare(0, root_.size() + 1, root_ + "/") != 0) return false;
    *relative = full.substr(root_.size() + 1);
    return true;
}

// Every name and byte below relative counts as durable now.
void PowerLossSeam::snapshot(const std::string& relative) {
    const std::string dir = join(root_, relative);
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    Listing listing;
    std::vector<std::string> subdirectories;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st;
        if (lstat(join(dir, name).c_str(), &st) != 0) continue;
        // lstat does not follow links, so a symlink is neither case here and stays out of the
        // image, as do sockets and pipes.
        if (S_ISDIR(st.st_mode)) {
            listing[name] = {true, 0};
            subdirectories.push_back(join(relative, name));
        } else if (S_ISREG(st.st_mode)) {
            const int id = idOf(st.st_dev, st.st_ino);
            listing[name] = {false, id};
            contents_[id] = readAll(join(dir, name));
        }
    }
    closedir(d);
    listings_[relative] = listing;
    // Subdirectories are visited only after closedir, so a deep tree holds one directory handle
    // open at a time.
    for (const std::string& sub : subdirectories) snapshot(sub);
}

// Replaces the durable names of one directory by those it has now, without descending. A new file
// gets its name and id but no bytes: until syncFile has stored some under that id, a restore makes
// it empty. Likewise a new subdirectory that was not synced itself comes back empty.
void PowerLossSeam::syncDirectory(const std::string& path) {
    std::string relative;
    if (!relativeOf(path, &relative)) return;
    DIR* d = opendir(path.c_str());
    if (!d) return;
    Listing listing;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st;
        if (lstat(join(path, name).c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode))
            listing[name] = {true, 0};
        else if (S_ISREG(st.st_mode))
            listing[name] = {false, idOf(st.st_dev, st.st_ino)};  // bytes only once synced
    }
    closedir(d);
    listings_[relative] = listing;
}

// Bytes are stored by id and not by name, so a file may be synced before its directory: the name
// that syncDirectory records later finds them. Until then no listing leads to them and a restore
// leaves the file out.
void PowerLossSeam::syncFile(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        const std::string path = descriptorPath(fd);
        if (!path.empty()) syncDirectory(path);
        return;
    }
    // Opening the descriptor's /proc entry gives a fresh read offset, so the caller's own position
    // in fd does not move, and it reaches the same inode even after a rename.
    if (S_ISREG(st.st_mode)) contents_[idOf(st.st_dev, st.st_ino)] = readAll("/proc/self/fd/" + std::to_string(fd));
}

// The durable state follows only a sync that reported success; after a failure the image keeps
// what the last good sync left.
int PowerLossSeam::fdatasync(int fd) {
    const int rc = WriteSeam::fdatasync(fd);
    if (rc == 0) syncFile(fd);
    return rc;
}

int PowerLossSeam::fsync(int fd) {
    const int rc = WriteSeam::fsync(fd);
    if (rc == 0) syncFile(fd);
    return rc;
}

int PowerLossSeam::syncfs(int fd) {
    const int rc = WriteSeam::syncfs(fd);
    if (rc == 0) snapshot("");
    return rc;
}

// An inode whose last name goes may come back under its number as another
// file: it is numbered anew then.
void PowerLossSeam::forgetIfLastLink(const char* path) {
    struct stat st;
    if (lstat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1)
        ids_.erase(std::make_pair(st.st_dev, st.st_ino));
}

// A rename changes no listing: the image keeps the old names until the directories concerned are
// synced, which is how a lost rename shows up.
int PowerLossSeam::rename(const char* from, const char* to) {
    struct stat st;
    // Looked up before the call, since afterwards the replaced inode can no longer be reached by
    // its name.
    const bool replaces = lstat(to, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1;
    const int rc = WriteSeam::rename(from, to);
    if (rc == 0 && replaces) ids_.erase(std::make_pair(st.st_dev, st.st_ino));
    return rc;
}

// Drops only the inode's number. Its durable name and bytes stay in the image, so an unlinked file
// comes back unless its directory was synced afterwards.
int PowerLossSeam::unlink(const char* path) {
    struct stat st;
    const bool last = lstat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1;
    const int rc = WriteSeam::unlink(path);
    if (rc == 0 && last) ids_.erase(std::make_pair(st.st_dev, st.st_ino));
    return rc;
}

// Lines "D <dir>", "E <d|f> <id> <name>" for its names, then "C <id> <n>"
// followed by n bytes and a newline for each file's bytes.
bool PowerLossSeam::writeImage(const std::string& imagePath) const {
    std::ofstream out(imagePath, std::ios::binary | std::ios::trunc);
    for (const auto& dir : listings_) {
        out << "D " << dir.first << "\n";
        for (const auto& e : dir.second)
            out << "E " << (e.second.directory ? 'd' : 'f') << " " << e.second.id << " " << e.first << "\n";
    }
    // The byte count goes ahead of the bytes, so contents that hold newlines or text like "D x"
    // cannot be taken for lines of the image.
    for (const auto& c : contents_) out << "C " << c.first << " " << c.second.size() << "\n" << c.second << "\n";
    out.flush();
    return bool(out);
}

// Works in two passes: the whole image is read into maps first, then the tree is emptied and
// rebuilt from the root's listing downwards. An image that cannot be opened is therefore refused
// before anything is deleted.
bool PowerLossSeam::restoreImage(const std::string& root, const std::string& imagePath) {
    std::ifstream in(imagePath, std::ios::binary);
    if (!in) return false;
    std::map<std::string, Listing> listings;
    std::map<int, std::string> contents;
    std::string current;
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 2, "D ") == 0) {
            current = line.substr(2);
            listings[current];
        } else if (line.compare(0, 2, "E ") == 0) {
            std::istringstream fields(line.substr(2));
            char kind = 0;
            int id = 0;
            fields >> kind >> id;
            std::string name;
            std::getline(fields, name);
            // Reading id stops in front of the separating space. Just that one is removed, so a
            // name that itself begins with a space keeps it.
            if (!name.empty() && name[0] == ' ') name.erase(0, 1);
            listings[current][name] = {kind == 'd', id};
        } else if (line.compare(0, 2, "C ") == 0) {
            std::istringstream fields(line.substr(2));
            int id = 0;
            size_t size = 0;
            fields >> id >> size;
            std::string bytes(size, '\0');
            in.read(&bytes[0], std::streamsize(size));
            // Takes the newline written after the bytes, so that getline starts at the next
            // record.
            in.get();
            contents[id] = bytes;
        }
    }
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(root, ignored))
        std::filesystem::remove_all(entry.path(), ignored);
    std::map<int, std::string> made;  // id -> first path made for it
    std::vector<std::string> pending{""};
    while (!pending.empty()) {
        const std::string relative = pending.back();
        pending.pop_back();
        // A directory that has a name but no recorded listing gets an empty one here and is
        // restored empty.
        for (const auto& e : listings[relative]) {
            const std::string path = join(join(root, relative), e.first);
            if (e.second.directory) {
                std::filesystem::create_directory(path, ignored);
                pending.push_back(join(relative, e.first));
                continue;
            }
            auto first = made.find(e.second.id);
            // A second name for the same id becomes a hard link, so files that shared an inode
            // share one again.
            if (first != made.end()) {
                if (::link(first->second.c_str(), path.c_str()) != 0) return false;
                continue;
            }
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            // An id without stored bytes yields an empty string: the name was durable, the
            // contents were not.
            out << contents[e.second.id];
            if (!out) return false;
            made[e.second.id] = path;
        }
    }
    return true;
}

}  // namespace orvextest
