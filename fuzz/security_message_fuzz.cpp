// Feeds arbitrary bytes to the reader of received security messages, as the
// reply queue's listener hands them on. A message that is read must survive
// every reading the server makes of an answer and the request lists, and
// must come back the same when written and read again (only the local id is
// put in front).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <xercesc/dom/DOMException.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/XMLException.hpp>

#include "general/runtime/debug_log.h"
#include "general/runtime/mess.h"
#include "server/security/server_security_cache_timed.h"
#include "server/security/server_security_message.h"
#include "server/security/server_security_requests.h"

using namespace ServerSecurity;

namespace {

using Params = std::map<std::string, std::vector<std::string>>;

// The parameters as the sender gave them: without the local id in front.
Params sent(const ServerSecurityMessage& message) {
    Params params = message.getParams();
    std::vector<std::string>& ids = params[Param::id];
    if (ids.empty() || ids.front() != std::to_string(message.getId())) abort();
    ids.erase(ids.begin());
    if (ids.empty()) params.erase(Param::id);
    return params;
}

std::unique_ptr<ServerSecurityMessage> read(const std::string& text) {
    return std::unique_ptr<ServerSecurityMessage>(
        readReceivedMessage(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
}

void readAsAnswer(const ServerSecurityMessage& message) {
    AccessCheckAnswer access;
    if (readAccessCheckResponse(message, access)) access.cachedResource();
    readIdentifyUserResponse(message);
    readDirectoryUserResponse(message);

    static int64_t clock = 0;
    ServerSecurityCacheTimed cache(30, [] { return clock; });
    const ServerSecurityMessage request = makeIdentifyUserRequest(MST_IU_USERNAME_PASS, 12, "", "anna", "", 1);
    cache.addToWaitingList(request);
    cache.addToWaitingList(message);
    if (message.looseCompare(message)) abort();
    cache.addToProcessedList(message);
    if (cache.isInProcessedList(request)) cache.getResponse(request);
    if (readAccessCheckResponse(message, access)) {
        cache.addUserRights(access.cachedResource(), access.userId, access.rights);
        cache.removeFromWaitingList(access.responseId);
    }
    clock += 31;
    cache.clearExpiredItems();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    errorLogFile = "/dev/null";
    Debug::Logger::getLogger().start("/dev/null", 0);
    xercesc::XMLPlatformUtils::Initialize();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::unique_ptr<ServerSecurityMessage> message = read(text);
    if (!message) return 0;
    readAsAnswer(*message);

    std::string written;
    try {
        written = message->serialize();
    } catch (const xercesc::XMLException&) {
        return 0;
    } catch (const xercesc::DOMException&) {
        return 0;
    }
    std::unique_ptr<ServerSecurityMessage> again = read(written);
    if (!again || again->getName() != message->getName()) abort();
    Params expected = message->getParams();
    expected[Param::id].insert(expected[Param::id].begin(), std::to_string(again->getId()));
    if (again->getParams() != expected) abort();
    sent(*again);
    return 0;
}
