// Helpers the benchmark programs share: a free loopback port, the open-files
// limit raised to its maximum, and a data directory of the current format.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "database/store/data_dir.h"
#include "general/runtime/str.h"

namespace bench {

// A loopback port free right now, or 0.
inline uint16_t freeLoopbackPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    socklen_t n = sizeof a;
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
              getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0;
    close(fd);
    return ok ? ntohs(a.sin_port) : 0;
}

inline void raiseDescriptorLimit() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

// Settings of the current data format in data, so that many users may
// connect; null or the error text.
inline const char* writeCurrentFormat(const std::string& data) {
    OrvexdProtocol::db_data_dir = Str_Save_Ex(nullptr, data.c_str());
    OrvexdProtocol::settings = {{"dataFormatVersion", "9"}};
    return OrvexdProtocol::db_saveSettings();
}

}  // namespace bench
