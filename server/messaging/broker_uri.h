// Broker URIs as the settings hold them: "tcp://HOST:PORT?options",
// "ssl://HOST:PORT?options" (STOMP over TLS), or "failover:(u1,u2,...)"
// whose members are tried in turn. Of the options, socket.tcpNoDelay and
// wireFormat.maxInactivityDuration (milliseconds) count; the others are
// accepted and have no effect. The text itself is never rewritten.
#pragma once

#include <string>
#include <vector>

namespace ORVEXMessaging {

struct BrokerEndpoint {
    bool tls = false;
    std::string host;  // without brackets for an IPv6 address
    std::string port;
    bool tcpNoDelay = false;
    long maxInactivityMs = -1;  // -1: not given
};

struct BrokerUri {
    std::vector<BrokerEndpoint> endpoints;  // in the order to try
};

// An empty answer on success, else why the text is no broker URI.
std::string parseBrokerUri(const std::string& text, BrokerUri& out);

// The URI a consumer without one uses: the local broker's usual port.
extern const char kDefaultBrokerUri[];

}  // namespace ORVEXMessaging
