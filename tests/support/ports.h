// Loopback ports for servers that tests and benchmarks start: a port
// nothing is bound to, and whether something listens on one (read from the
// kernel's tables, so no connection is made to the server).
#pragma once

#include <cstdint>

namespace orvextest {

// A port on 127.0.0.1 that nothing was bound to a moment ago; 0 when none.
uint16_t freeLoopbackPort();
// Whether some socket listens on the port (IPv4 or IPv6, any address).
bool isListening(uint16_t port);

}  // namespace orvextest
