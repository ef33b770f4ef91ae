// Per-session options and the check of a challenge answer.
#include <cstdint>
#include <string>

#include "database/protocol/handshake.h"
#include "general/runtime/catalogue.h"
#include "general/runtime/server_time.h"
#include "server/core/challenge_failures.h"
#include "server/core/process.h"

namespace OrvexdProtocol {

// The value is cleared first, so after an error the caller holds an empty text and not an old one.
const char* Process::getOptionValue(const char* name, std::string& value) const {
    value.clear();
    auto it = name ? options.find(name) : options.end();
    if (it == options.end()) return Error_No_such_option;
    value = it->second;
    return nullptr;
}

// A null value stores an empty text, so the option then exists; removing it takes
// deleteOptionValue.
void Process::setOptionValue(const char* name, const char* value) {
    if (name) options[name] = value ? value : "";
}

const char* Process::deleteOptionValue(const char* name) {
    if (!name || options.erase(name) == 0) return Error_No_such_option;
    return nullptr;
}

// While an address is blocked, even a right answer is refused unread, and that refusal is not
// counted as another failure. A peer without an address is checked but not counted.
bool Process::checkHandshakeResponse(const char* challengeText, const char* clientKey, const char* answer) {
    // Counted per peer address, loopback included.
    const std::string address = stream && stream->name ? stream->name : "";
    const int64_t now = static_cast<int64_t>(ServerTime::timestamp());
    ChallengeFailures& failures = challengeFailures();
    const bool counted = !address.empty();
    if (!counted || !failures.blocked(address, now)) {
        // A service connect ('c' with flag 1) answers under the second key.
        if (checkChallengeAnswer(challengeText, clientKey, serviceFlag == 1, answer)) {
            // Cleared on success only; a failure leaves it as it was and sets handshakeFailed.
            handshakePending = 0;
            return true;
        }
        if (counted) failures.failed(address, now);
    }
    handshakeFailed = 1;
    return false;
}

}  // namespace OrvexdProtocol
