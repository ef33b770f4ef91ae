/*
 * Answers questions about loopback ports without connecting to them. freeLoopbackPort() lets the
 * kernel pick one; isListening() and listensOn() both start from the inodes of listening sockets
 * under /proc/net, and listensOn() then looks for one of them among a process's descriptors.
 * PortClaim works apart from these: it reserves a number among programs that use the same lock
 * files and binds nothing.
 */
#include "support/ports.h"

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orvextest {

uint16_t freeLoopbackPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    struct sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    uint16_t port = 0;
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<struct sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

namespace {

// The inodes of the sockets that listen on the port.
std::set<std::string> listeningInodes(uint16_t port) {
    std::set<std::string> inodes;
    char wanted[8];
    // The tables show a port as four upper-case hex digits after the address, so 8080 is matched
    // as ":1F90".
    snprintf(wanted, sizeof wanted, ":%04X", port);
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeouts, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeouts >> inode;
            // 0A is the kernel's TCP_LISTEN, so connections that merely use the port are passed
            // over.
            if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, wanted) == 0)
                inodes.insert(inode);
        }
    }
    return inodes;
}

}  // namespace

bool isListening(uint16_t port) { return !listeningInodes(port).empty(); }

bool listensOn(pid_t pid, uint16_t port) {
    const std::set<std::string> inodes = listeningInodes(port);
    if (inodes.empty()) return false;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = opendir(fds.c_str());
    if (!dir) return false;
    bool found = false;
    char target[64];
    while (struct dirent* entry = readdir(dir)) {
        const ssize_t n = readlinkat(dirfd(dir), entry->d_name, target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        // For "socket:[4711]", 13 characters less 9 leaves the 4 digits that follow the
        // 8-character prefix.
        const std::string link = target;
        // "socket:[INODE]"
        if (link.compare(0, 8, "socket:[") == 0 && link.back() == ']' &&
            inodes.count(link.substr(8, link.size() - 9))) {
            found = true;
            break;
        }
    }
    closedir(dir);
    return found;
}

bool PortClaim::take(uint16_t port) {
    release();
    const char folder[] = "/tmp/orvextest-ports";
    mkdir(folder, 0777);
    chmod(folder, 01777);
    const std::string path = std::string(folder) + "/" + std::to_string(port);
    // O_CLOEXEC keeps programs started later from inheriting the descriptor, which would hold the
    // lock beyond release().
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    // The lock belongs to this opening of the file, not to the process, so a second claim in the
    // same process fails too. LOCK_NB reports a held port at once instead of waiting.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    fd_ = fd;
    port_ = port;
    return true;
}

void PortClaim::release() {
    // Closing drops the lock; the file stays, so later claims lock the same one.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    port_ = 0;
}

}  // namespace orvextest
