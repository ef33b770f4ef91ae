/*
 * Turns a broker setting into the list of endpoints to try. parseBrokerUri removes the failover
 * wrapper and splits the list, parseOne takes a single URI apart, and parseOptions fills in the
 * settings after the question mark. Errors travel back as returned texts, where empty means
 * success, and the first one ends the parsing. Endpoints found before a bad list member stay in
 * the result, so it should be used only after an empty answer.
 */
#include "server/messaging/broker_uri.h"

#include <algorithm>
#include <cstdlib>

namespace ORVEXMessaging {

const char kDefaultBrokerUri[] = "tcp://127.0.0.1:61616?socket.tcpNoDelay=true";

namespace {

bool allDigits(const std::string& text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

std::string parseOptions(const std::string& query, BrokerEndpoint& e) {
    size_t at = 0;
    // The bound includes the size itself, so an empty query makes one pass with an empty item,
    // which is skipped. After the last item the position is size + 1 and the loop ends.
    while (at <= query.size()) {
        size_t amp = query.find('&', at);
        if (amp == std::string::npos) amp = query.size();
        const std::string item = query.substr(at, amp - at);
        at = amp + 1;
        if (item.empty()) continue;
        size_t eq = item.find('=');
        // Without an equals sign the whole item becomes the name and the value is empty. When an
        // option is repeated, the last one counts.
        const std::string name = item.substr(0, eq);
        const std::string value = eq == std::string::npos ? std::string() : item.substr(eq + 1);
        if (name == "socket.tcpNoDelay") {
            if (value != "true" && value != "false") return "socket.tcpNoDelay takes true or false";
            e.tcpNoDelay = value == "true";
        } else if (name == "wireFormat.maxInactivityDuration") {
            // Nine digits give at most 999999999, which fits a 32-bit long.
            if (!allDigits(value) || value.size() > 9)
                return "wireFormat.maxInactivityDuration takes a number of milliseconds";
            e.maxInactivityMs = std::strtol(value.c_str(), nullptr, 10);
        }
    }
    return std::string();
}

std::string parseOne(const std::string& text, BrokerEndpoint& e) {
    size_t scheme = text.find("://");
    if (scheme == std::string::npos) return "no scheme in '" + text + "'";
    const std::string name = text.substr(0, scheme);
    if (name == "ssl")
        e.tls = true;
    else if (name != "tcp")
        return "unsupported scheme '" + name + "'";
    std::string rest = text.substr(scheme + 3);
    std::string query;
    size_t q = rest.find('?');
    if (q != std::string::npos) {
        query = rest.substr(q + 1);
        rest.erase(q);
    }
    // One trailing slash is tolerated; a longer path ends up in the port or host text and is
    // refused below.
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    size_t colon;
    // The brackets keep the colons of an IPv6 address apart from the one before the port. In
    // "[::1]:61616" the closing bracket is at 4, so the host is "::1" and the port starts at 6.
    if (!rest.empty() && rest[0] == '[') {
        size_t close = rest.find(']');
        if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':')
            return "bad address in '" + text + "'";
        e.host = rest.substr(1, close - 1);
        colon = close + 1;
    } else {
        colon = rest.rfind(':');
        if (colon == std::string::npos) return "no port in '" + text + "'";
        e.host = rest.substr(0, colon);
        // A second colon means an IPv6 address without brackets, where host and port cannot be
        // told apart.
        if (e.host.find(':') != std::string::npos) return "bad address in '" + text + "'";
    }
    e.port = rest.substr(colon + 1);
    if (e.host.empty() || e.host.find('/') != std::string::npos) return "no host in '" + text + "'";
    // The length is tested before the conversion, so atoi sees at most 99999 and cannot overflow;
    // 0 and 70000 are refused by value.
    if (!allDigits(e.port) || e.port.size() > 5 || std::atoi(e.port.c_str()) == 0 || std::atoi(e.port.c_str()) > 65535)
        return "bad port in '" + text + "'";
    return parseOptions(query, e);
}

}  // namespace

std::string parseBrokerUri(const std::string& text, BrokerUri& out) {
    out.endpoints.clear();
    const std::string failover = "failover:";
    if (text.compare(0, failover.size(), failover) != 0) {
        BrokerEndpoint e;
        std::string error = parseOne(text, e);
        if (error.empty()) out.endpoints.push_back(e);
        return error;
    }
    std::string list = text.substr(failover.size());
    if (list.compare(0, 2, "//") == 0) list.erase(0, 2);
    if (!list.empty() && list[0] == '(') {
        size_t close = list.rfind(')');
        if (close == std::string::npos) return "unbalanced parentheses in '" + text + "'";
        list = list.substr(1, close - 1);  // the failover options after ')' have no effect
    } else {
        // Without parentheses everything from the first question mark on is dropped, including
        // options meant for a member. The minimum covers a list with no question mark, where find
        // returns npos.
        list.erase(std::min(list.find('?'), list.size()));
    }
    size_t at = 0;
    // An empty list still makes one pass, so "failover:()" and a trailing comma fail with a
    // missing scheme instead of giving no endpoint.
    while (at <= list.size()) {
        size_t comma = list.find(',', at);
        if (comma == std::string::npos) comma = list.size();
        BrokerEndpoint e;
        std::string error = parseOne(list.substr(at, comma - at), e);
        if (!error.empty()) return error;
        out.endpoints.push_back(e);
        at = comma + 1;
    }
    return std::string();
}

}  // namespace ORVEXMessaging
