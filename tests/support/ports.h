// Loopback ports for servers that tests and benchmarks start: a port
// nothing is bound to, whether something listens on one, and whether that
// listener is a given process's own (read from the kernel's tables, so no
// connection is made to the server). A port found free may be taken by
// someone else before the server binds it: a server is ready only once its
// own socket listens.
#pragma once

#include <cstdint>

#include <sys/types.h>

namespace orvextest {

// A port on 127.0.0.1 that nothing was bound to a moment ago; 0 when none.
uint16_t freeLoopbackPort();
// Whether some socket listens on the port (IPv4 or IPv6, any address).
bool isListening(uint16_t port);
// Whether a socket that listens on the port is open in process pid.
bool listensOn(pid_t pid, uint16_t port);

// A claim on a port among the test programs of this machine, for a server
// that keeps one port across restarts: while it is held (a lock on a file
// of its own under /tmp), no other claim on that port succeeds, in this
// process or another.
class PortClaim {
public:
    PortClaim() = default;
    ~PortClaim() { release(); }
    PortClaim(const PortClaim&) = delete;
    PortClaim& operator=(const PortClaim&) = delete;

    // False when someone else holds it (or the lock file cannot be made).
    bool take(uint16_t port);
    void release();
    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

}  // namespace orvextest
