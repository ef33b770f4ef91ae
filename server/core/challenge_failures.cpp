/*
 * Keeps one counting window per address: failed() starts or advances it, blocked() only reads it,
 * and an expired window counts as none.
 */
#include "server/core/challenge_failures.h"

#include <iterator>

namespace OrvexdProtocol {

namespace {

// Past minutes are swept out when the table reaches this many addresses.
const size_t kSweepAt = 1024;

}  // namespace

bool ChallengeFailures::blocked(const std::string& address, int64_t now) const {
    auto it = windows_.find(address);
    return it != windows_.end() && current(it->second, now) && it->second.failures > kChallengeFailuresAllowed;
}

void ChallengeFailures::failed(const std::string& address, int64_t now) {
    auto it = windows_.find(address);
    if (it != windows_.end() && current(it->second, now)) {
        // Counting stops at 11, the first value above the 10 allowed and so the first that
        // blocked() refuses; the count cannot overflow.
        if (it->second.failures <= kChallengeFailuresAllowed) ++it->second.failures;
        return;
    }
    if (it == windows_.end() && windows_.size() >= kSweepAt) {
        for (auto w = windows_.begin(); w != windows_.end();)
            w = current(w->second, now) ? std::next(w) : windows_.erase(w);
    }
    // Also replaces this address's own expired window.
    windows_[address] = Window{now, 1};
}

ChallengeFailures& challengeFailures() {
    static ChallengeFailures table;
    return table;
}

}  // namespace OrvexdProtocol
