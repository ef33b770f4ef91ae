// No security service is reachable from this server yet, so server security
// is off: every check allows without touching err or the session, and no
// name is redirected to a backup. A stored "serverSecurityEnable" of "True"
// is reported once by init, as a manager that could not be initialised.
#include "server/security/server_security_manager.h"

#include "general/runtime/catalogue.h"
#include "general/runtime/debug_log.h"
#include "server/core/persistent_options.h"

namespace ServerSecurity {

namespace {

// Seconds that rights received from the security service are trusted.
constexpr int rightsTimeout = 30;

}  // namespace

// Returns at once, as the class holds no queue to empty.
void ServerSecurityProcessor::processAllMessages() {}

// The manager owns messageProcessor through a raw pointer. Nothing in this code sets initialised
// to true, so init and isInitialised answer false.
ServerSecurityManager::ServerSecurityManager()
    : messageProcessor(new ServerSecurityProcessor), cache(rightsTimeout), initialised(false) {}

ServerSecurityManager::~ServerSecurityManager() {
    // dispose only clears the flag, so calling it earlier, or more than once, does no harm to this
    // step.
    dispose();
    delete messageProcessor;
}

ServerSecurityManager& ServerSecurityManager::getInstance() {
    static ServerSecurityManager manager;
    return manager;
}

// Answers without reading the stored option; init reads the option itself.
bool ServerSecurityManager::isServerSecurityEnabled() { return false; }

bool ServerSecurityManager::init() {
    std::string wanted;
    // wanted is compared only when the option was found. The line is a notice: the answer is false
    // with or without it.
    if (OrvexdProtocol::getOptionValue("serverSecurityEnable", wanted) && wanted == String_True)
        Debug::Logger::getLogger().writeLn(Debug::Logger::LogAlways, "%s",
                                           "ServerSecurityManager couldn't be initialized.");
    return initialised;
}

void ServerSecurityManager::dispose() { initialised = false; }

bool ServerSecurityManager::isInitialised() const { return initialised; }

// The manager keeps ownership, so callers must not delete the processor.
ServerSecurityProcessor* ServerSecurityManager::getMessageProcessor() { return messageProcessor; }

ServerSecurityCacheTimed& ServerSecurityManager::getCache() { return cache; }

void ServerSecurityManager::notifyKillProcess(Process*) {}

// Compares with CheckAllowed instead of converting to bool, because CheckPending is 2 and would
// convert to true.
bool ServerSecurityManager::afterAccessCheck(Process*, const CheckResult& result) { return result == CheckAllowed; }

// True here means only that server security does not object; the name and password are not looked
// at.
bool ServerSecurityManager::identifyUser(Process*, std::string, std::string, bool) { return true; }

bool ServerSecurityManager::signNrdUsers(Process*, char*&) { return true; }

bool ServerSecurityManager::saveNrdUser(Process*, std::string, std::string, std::string, char*&) { return true; }

bool ServerSecurityManager::checkFileOpenRequest(Process*, std::string, std::string, const cachePolicy&, char*&) {
    return true;
}

bool ServerSecurityManager::checkFileLockRequest(Process*, std::string, char*&) { return true; }

bool ServerSecurityManager::verifyCommand(Process*, relationaldb::Command*, char*&) { return true; }

bool ServerSecurityManager::checkArchive(Process*, char*&) { return true; }

// The handle is not remembered, so Finalize does not depend on an earlier Begin.
bool ServerSecurityManager::checkModuleIxModifyBegin(Process*, std::string, std::string, int, cachePolicy) {
    return true;
}

bool ServerSecurityManager::checkUserFileModifyBegin(Process*, std::string, std::string, int, cachePolicy) {
    return true;
}

bool ServerSecurityManager::checkModuleIxModifyFinalize(Process*, int, char*&) { return true; }

bool ServerSecurityManager::checkUserFileModifyFinalize(Process*, int, char*&) { return true; }

// False tells the caller that path still points to the same text: nothing was released or
// replaced, and cacheFlag is unchanged.
bool ServerSecurityManager::updatePathWithBackupFilename(Process*, std::string, int&, char*&) { return false; }

// As above, the caller's lock name stays valid and stays its own.
bool ServerSecurityManager::updateFileLockNamesWithBackups(Process*, bool, char*&, int) { return false; }

bool ServerSecurityManager::updateModLockNamesWithBackups(Process*, int, char*&, char*&, int) { return false; }

// Keeps neither the name nor the pointer, so the caller may release lockName right after the call.
void ServerSecurityManager::notifyFileLock(Process*, bool, char*, int) {}

void ServerSecurityManager::notifyModLock(Process*, int, char*) {}

void ServerSecurityManager::notifyCacheFileRoll(const std::string&) {}

}  // namespace ServerSecurity
