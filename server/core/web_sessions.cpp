// The web-access session registry.
#include "server/core/web_sessions.h"

#include <cerrno>
#include <cstdlib>

#include "server/core/persistent_options.h"

namespace OrvexdProtocol {

namespace {

constexpr int64_t kDefaultTimeout = 600;

// Optional sign and digits, nothing else, within 64 bits.
bool decimal(const std::string& text, int64_t& value) {
    // Skips one sign at most; an empty text or a lone "+" or "-" leaves no digits and is refused.
    size_t at = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
    if (at == text.size()) return false;
    for (size_t i = at; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    // strtoll reports overflow only through errno, so an old value must be cleared first;
    // "9223372036854775808" is refused and leaves value untouched.
    errno = 0;
    long long parsed = std::strtoll(text.c_str(), nullptr, 10);
    if (errno == ERANGE) return false;
    value = parsed;
    return true;
}

}  // namespace

WvkSessionsRegistry& WvkSessionsRegistry::getRegistry() {
    static WvkSessionsRegistry registry;
    return registry;
}

int64_t WvkSessionsRegistry::getTimeout() {
    std::string text;
    int64_t value = kDefaultTimeout;
    if (!getOptionValue("tomcatTimeout", text) || !decimal(text, value)) return kDefaultTimeout;
    return value;
}

// The last second still counts: with a stamp of 1000 and a time-out of 600 the list holds at 1600
// and is expired at 1601.
bool WvkSessionsRegistry::expired(const SessionList& list, int64_t timeout, time_t now) {
    // A negative time-out makes every list expired.
    return timeout != 0 && int64_t(list.updated) + timeout < int64_t(now);
}

void WvkSessionsRegistry::registerSession(const std::string& instanceId, const std::string& sessionId) {
    const time_t clock = now();
    const int64_t timeout = getTimeout();
    auto it = lists_.find(instanceId);
    // Here only a positive time-out expires a list.
    if (it == lists_.end() || (timeout > 0 && expired(it->second, timeout, clock))) {
        // Replaces the whole list, so ids from an expired one do not come back to life under the
        // new stamp.
        lists_[instanceId] = SessionList{clock, {sessionId}};
        return;
    }
    // The stamp belongs to the list, so one registration renews every session of the instance.
    it->second.sessions.insert(sessionId);
    it->second.updated = clock;
}

bool WvkSessionsRegistry::sessionIsRegisteredForInstance(const std::string& sessionId, const std::string& instanceId) {
    auto it = lists_.find(instanceId);
    if (it == lists_.end()) return false;
    if (expired(it->second, getTimeout(), now())) {
        lists_.erase(it);
        return false;
    }
    return it->second.sessions.count(sessionId) != 0;
}

// Stops at the first list that holds the session, so expired lists after it stay until a later
// lookup. Going on from the iterator erase returns keeps the walk valid.
bool WvkSessionsRegistry::sessionIsRegistered(const std::string& sessionId) {
    const time_t clock = now();
    const int64_t timeout = getTimeout();
    for (auto it = lists_.begin(); it != lists_.end();) {
        if (expired(it->second, timeout, clock)) {
            it = lists_.erase(it);
            continue;
        }
        if (it->second.sessions.count(sessionId)) return true;
        ++it;
    }
    return false;
}

void WvkSessionsRegistry::replaceSessionsList(const std::string& instanceId, const std::set<std::string>& sessionIds) {
    // An empty set still leaves an entry for the instance, which instanceCount counts.
    lists_[instanceId] = SessionList{now(), sessionIds};
}

void WvkSessionsRegistry::deregisterSession(const std::string& instanceId, const std::string& sessionId) {
    auto it = lists_.find(instanceId);
    if (it != lists_.end()) it->second.sessions.erase(sessionId);
}

void WvkSessionsRegistry::removeSessionsList(const std::string& instanceId) { lists_.erase(instanceId); }

}  // namespace OrvexdProtocol
