// The web-access session registry: for each web-server instance, the ids of
// the web-access sessions it last reported alive, with the time of that
// report. An instance's list expires when the server option "tomcatTimeout"
// (seconds, read at every use; 600 when missing or not a decimal integer, 0
// never) has passed since its report; a lookup that meets an expired list
// removes it, nothing removes lists in the background. Tree locks taken for
// web-access sessions count as stale once their session is not listed.
// One process-wide object, used by the poll loop's thread only.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <set>
#include <string>

namespace OrvexdProtocol {

class WvkSessionsRegistry {
public:
    static WvkSessionsRegistry& getRegistry();

    // Seconds: "tomcatTimeout" as a decimal integer, else 600.
    static int64_t getTimeout();

    // Adds the session to the instance's list, stamped now; an instance
    // without a list, or whose list has expired, starts a fresh one.
    void registerSession(const std::string& instanceId, const std::string& sessionId);
    // Whether the instance's list holds the session (an expired list is removed).
    bool sessionIsRegisteredForInstance(const std::string& sessionId, const std::string& instanceId);
    // Whether any instance lists the session; expired lists met on the way are removed.
    bool sessionIsRegistered(const std::string& sessionId);
    // The instance's list becomes exactly these sessions, stamped now.
    void replaceSessionsList(const std::string& instanceId, const std::set<std::string>& sessionIds);
    // Takes the session off the instance's list; the stamp stays.
    void deregisterSession(const std::string& instanceId, const std::string& sessionId);
    void removeSessionsList(const std::string& instanceId);

    // The wall clock in seconds; tests put their own in its place (null: time()).
    typedef time_t (*Clock)();
    void setClock(Clock clock) { clock_ = clock; }
    size_t instanceCount() const { return lists_.size(); }

private:
    struct SessionList {
        time_t updated = 0;
        std::set<std::string> sessions;
    };

    time_t now() const { return clock_ ? clock_() : ::time(nullptr); }
    static bool expired(const SessionList& list, int64_t timeout, time_t now);

    std::map<std::string, SessionList> lists_;
    Clock clock_ = nullptr;
};

}  // namespace OrvexdProtocol
