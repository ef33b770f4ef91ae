// Failed challenge answers by peer address. An address that fails more than
// kChallengeFailuresAllowed times within one minute (counted from its first
// failure) is refused at once for the rest of that minute, without an answer
// being checked, so answers cannot be guessed at the speed of connects.
// Owned by the poll loop's thread; entries of past minutes are dropped as
// the table grows.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace OrvexdProtocol {

inline constexpr int kChallengeFailuresAllowed = 10;
inline constexpr int64_t kChallengeFailureWindowSeconds = 60;

class ChallengeFailures {
public:
    // Whether answers from address are refused unchecked at time now (seconds).
    bool blocked(const std::string& address, int64_t now) const;
    // A wrong answer from address at time now.
    void failed(const std::string& address, int64_t now);
    size_t size() const { return windows_.size(); }

private:
    struct Window {
        int64_t start;
        int failures;
    };
    static bool current(const Window& w, int64_t now) { return now - w.start < kChallengeFailureWindowSeconds; }
    std::map<std::string, Window> windows_;
};

// The server's table.
ChallengeFailures& challengeFailures();

}  // namespace OrvexdProtocol
