// The waiting and processed request lists.
#include "server/security/server_security_cache_logged.h"

#include <chrono>

#include "server/security/server_security_log.h"

namespace ServerSecurity {

namespace {

constexpr char NoRequest[] = "Corresponding request couldn't be find for response.";

// The request an answer of this name answers; empty for other names.
const std::string& requestNameFor(const std::string& answer) {
    // Static because the function returns a reference; a local string would be gone by the time
    // the caller reads it.
    static const std::string none;
    if (answer == MT_IDENTIFY_USER_RESPONSE) return MT_IDENTIFY_USER_REQUEST;
    if (answer == MT_SAVE_NRD_USER_RESPONSE) return MT_SAVE_NRD_USER_REQUEST;
    if (answer == MT_SIGN_NRD_USERS_RESPONSE) return MT_SIGN_NRD_USERS_REQUEST;
    if (answer == MT_ACCESS_CHECK_RESPONSE) return MT_ACCESS_CHECK_REQUEST;
    return none;
}

bool sameInt(const ServerSecurityMessage& a, const ServerSecurityMessage& b, const char* name) {
    std::string textA, textB;
    int valueA = 0, valueB = 0;
    // A parameter that is absent or unreadable on either side counts as different, even when both
    // lack it.
    return a.getParamValue(name, textA) && b.getParamValue(name, textB) && readIntValue(textA, valueA) &&
           readIntValue(textB, valueB) && valueA == valueB;
}

bool sameText(const ServerSecurityMessage& a, const ServerSecurityMessage& b, const char* name) {
    std::string textA, textB;
    return a.getParamValue(name, textA) && b.getParamValue(name, textB) && textA == textB;
}

// Whether the answer may stand for the request: the same kind, and an
// identification for the same connection and sub-type.
bool answers(const ServerSecurityMessage& response, const ServerSecurityMessage& request) {
    if (request.getName() != requestNameFor(response.getName())) return false;
    // For the other kinds the name here and the responseId in addToProcessedList are the whole
    // match.
    if (request.getName() != MT_IDENTIFY_USER_REQUEST) return true;
    return sameInt(response, request, Param::procConnId) && sameText(response, request, Param::type);
}

}  // namespace

int64_t steadySeconds() {
    // Truncated to whole seconds since the clock's own start, so only differences between two
    // readings mean anything.
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

ServerSecurityCacheLogged::ServerSecurityCacheLogged(SecondsClock clock) : clock_(std::move(clock)) {}

void ServerSecurityCacheLogged::addToWaitingList(const ServerSecurityMessage& request) {
    const int64_t time = now();
    // emplace leaves an equivalent entry and its time alone, so asking again neither extends the
    // deadline nor adds a stamp.
    if (waiting_.emplace(request, time).second) stamps_.push_back(Stamp{time, false, request});
}

bool ServerSecurityCacheLogged::isInWaitingList(const ServerSecurityMessage& request) const {
    return waiting_.count(request) != 0;
}

bool ServerSecurityCacheLogged::removeFromWaitingList(int id) {
    // The map is ordered by looseCompare, not by id, so this has to walk it. The request's stamp
    // stays in stamps_ until its time comes.
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
        if (it->first.getId() == id) {
            waiting_.erase(it);
            return true;
        }
    }
    return false;
}

void ServerSecurityCacheLogged::addToProcessedList(const ServerSecurityMessage& response) {
    int responseId = 0;
    if (response.getParamValueInt(Param::responseId, responseId)) {
        for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
            if (it->first.getId() != responseId) continue;
            // A request with the right id that the answer does not fit ends the search; it keeps
            // waiting and the answer is logged as unmatched.
            if (!answers(response, it->first)) break;
            const int64_t time = now();
            // This and the new stamp read it->first, so the erase has to come last. An older
            // answer to an equivalent request is replaced along with its time.
            processed_.insert_or_assign(it->first, std::make_pair(response, time));
            stamps_.push_back(Stamp{time, true, it->first});
            waiting_.erase(it);
            return;
        }
    }
    logSecurityLine(NoRequest);
}

bool ServerSecurityCacheLogged::isInProcessedList(const ServerSecurityMessage& request) const {
    return processed_.count(request) != 0;
}

ServerSecurityMessage ServerSecurityCacheLogged::getResponse(const ServerSecurityMessage& request) const {
    auto found = processed_.find(request);
    return found == processed_.end() ? ServerSecurityMessage() : found->second.first;
}

void ServerSecurityCacheLogged::removeFromProcessedList(const ServerSecurityMessage& request) {
    processed_.erase(request);
}

void ServerSecurityCacheLogged::dropEntriesOlderThan(int64_t now, int seconds) {
    // With seconds 30, an entry stamped 100 stays at 130 and goes at 131. Both lists append to one
    // queue from a clock that never goes back, so the first stamp still young enough ends the
    // loop.
    while (!stamps_.empty() && stamps_.front().time + seconds < now) {
        const Stamp& oldest = stamps_.front();
        if (oldest.processed) {
            auto found = processed_.find(oldest.request);
            if (found != processed_.end() && found->second.second == oldest.time) processed_.erase(found);
        } else {
            auto found = waiting_.find(oldest.request);
            // If a request was added at 100, removed and added again at 120, the stamp of 100
            // finds 120 here and leaves the entry to its own stamp.
            if (found != waiting_.end() && found->second == oldest.time) waiting_.erase(found);
        }
        stamps_.pop_front();
    }
}

}  // namespace ServerSecurity
