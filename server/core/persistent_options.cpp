// Persistent server options over the settings map, and their start-up
// reconciliation with the command line.
#include "server/core/persistent_options.h"

#include "database/store/data_dir.h"
#include "general/runtime/debug_log.h"
#include "server/messaging/data_change_notifications.h"

namespace OrvexdProtocol {

std::string dcnEnabled;
std::string dcnBrokerUri;
std::string dcnChannelName;
std::string ernEnabled;
std::string serverSecurityEnabled;
std::string serverSecurityBrokerHost;
std::string serverSecurityBrokerPort;

namespace {

const char kNoSuchOption[] = "No such option";

// Set while the map holds what a failed write left out of the file: the next
// change is written even when it changes nothing, so that a repeated request
// does not answer success over a file that lacks it.
bool unsaved = false;

const char* saveSettings() {
    const char* error = db_saveSettings();
    unsaved = error != nullptr;
    return error;
}

// A command-line value that was given and differs from the stored one is
// stored; otherwise the stored value becomes the effective one.
void reconcile(const char* name, std::string& commandLine) {
    std::string stored;
    getOptionValue(name, stored);
    if (!commandLine.empty() && commandLine != stored) {
        if (const char* error = setOptionValue(name, commandLine))
            Debug::Logger::getLogger().writeLn(Debug::Logger::LogAlways, "Failed to store server option %s: %s", name,
                                               error);
    } else {
        commandLine = stored;
    }
}

}  // namespace

bool getOptionValue(const char* name, std::string& value) {
    auto it = name ? settings.find(name) : settings.end();
    if (it == settings.end()) {
        value.clear();
        return false;
    }
    value = it->second;
    return true;
}

const char* setOptionValue(const char* name, std::string value) {
    if (!name) return kNoSuchOption;
    auto it = settings.find(name);
    if (it == settings.end()) {
        // A new name is written even when empty, or it would be lost at restart.
        settings.emplace(name, std::move(value));
        return saveSettings();
    }
    if (it->second == value && !unsaved) return nullptr;
    it->second = std::move(value);
    return saveSettings();
}

const char* deleteOptionValue(const char* name) {
    auto it = name ? settings.find(name) : settings.end();
    if (it == settings.end()) return kNoSuchOption;
    settings.erase(it);
    return saveSettings();
}

void post_CL_init_notifications() {
    reconcile("ernEnabled", ernEnabled);
    reconcile("dcnEnabled", dcnEnabled);
    reconcile("dcnBrokerUri", dcnBrokerUri);
    reconcile("dcnChannelName", dcnChannelName);
    reconcile("serverSecurityEnable", serverSecurityEnabled);
    std::string authentication;
    getOptionValue("serverSecurityAuthentication", authentication);
    if (authentication.empty()) {
        if (const char* error = setOptionValue("serverSecurityAuthentication", "UsernamePassword"))
            Debug::Logger::getLogger().writeLn(Debug::Logger::LogAlways, "Failed to store server option %s: %s",
                                               "serverSecurityAuthentication", error);
    }
    reconcile("serverSecurityBrokerHost", serverSecurityBrokerHost);
    reconcile("serverSecurityBrokerPort", serverSecurityBrokerPort);

    if (dcnEnabled == "True" && !dcnBrokerUri.empty() && !dcnChannelName.empty())
        DataChangeNotifications::createDcnProducer(dcnBrokerUri, dcnChannelName);
    if (ernEnabled == "True") DataChangeNotifications::enableErns();
}

}  // namespace OrvexdProtocol
