// Per-session options and the check of a challenge answer.
#include <string>

#include "database/protocol/handshake.h"
#include "general/runtime/catalogue.h"
#include "server/core/process.h"

namespace OrvexdProtocol {

const char* Process::getOptionValue(const char* name, std::string& value) const {
    value.clear();
    auto it = name ? options.find(name) : options.end();
    if (it == options.end()) return Error_No_such_option;
    value = it->second;
    return nullptr;
}

void Process::setOptionValue(const char* name, const char* value) {
    if (name) options[name] = value ? value : "";
}

const char* Process::deleteOptionValue(const char* name) {
    if (!name || options.erase(name) == 0) return Error_No_such_option;
    return nullptr;
}

bool Process::checkHandshakeResponse(const char* challengeText, const char* clientKey, const char* answer) {
    // A service connect ('c' with flag 1) answers under the second key.
    if (checkChallengeAnswer(challengeText, clientKey, serviceFlag == 1, answer)) {
        handshakePending = 0;
        return true;
    }
    handshakeFailed = 1;
    return false;
}

}  // namespace OrvexdProtocol
