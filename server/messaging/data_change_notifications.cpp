// No broker client is built into this server yet, so no producer is ever
// made: notifications stay disabled, nothing is sent and nothing is counted.
// The summaries read the stored options so an administrator still learns
// that a restart would be needed for a configured value to matter.
#include "server/messaging/data_change_notifications.h"

#include "general/runtime/catalogue.h"
#include "server/core/persistent_options.h"

bool DataChangeNotifications::ernEnabled = false;

namespace {

const char RestartPending[] = "\nThere is a server restart pending.";

std::string storedOption(const char* name) {
    std::string value;
    OrvexdProtocol::getOptionValue(name, value);
    return value;
}

}  // namespace

void DataChangeNotifications::createDcnProducer(const std::string&, const std::string&) {}

void DataChangeNotifications::initialiseDcnProducer() {}

DataChangeNotifications::DcnEnableState DataChangeNotifications::getDcnEnableState() { return DcnDisabled; }

bool DataChangeNotifications::areDcnsEnabled() { return getDcnEnableState() != DcnDisabled; }

char* DataChangeNotifications::sendDcn(TokenReader&) { return nullptr; }

char* DataChangeNotifications::sendDcn(const std::string&) { return nullptr; }

char* DataChangeNotifications::sendDcn(const char*) { return nullptr; }

void DataChangeNotifications::enableErns() { ernEnabled = true; }

bool DataChangeNotifications::areErnsEnabled() { return ernEnabled; }

void DataChangeNotifications::getNotificationSettings(bool& ern, DcnEnableState& state, std::string& brokerUri,
                                                      std::string& channelName) {
    ern = areErnsEnabled();
    state = getDcnEnableState();
    brokerUri.clear();
    channelName.clear();
}

std::string DataChangeNotifications::getDcnSettingsSummary() {
    std::string enabled = storedOption("dcnEnabled");
    std::string summary = "Data Change Notifications are currently disabled.";
    bool pending = (!enabled.empty() && enabled != String_False) || !storedOption("dcnBrokerUri").empty() ||
                   !storedOption("dcnChannelName").empty();
    if (pending) summary += RestartPending;
    return summary;
}

std::string DataChangeNotifications::getErnSettingsSummary() {
    std::string stored = storedOption("ernEnabled");
    std::string summary;
    bool pending;
    if (areErnsEnabled()) {
        summary = "External Relationship Notifications are currently enabled.";
        pending = stored != String_True;
    } else {
        summary = "External Relationship Notifications are currently disabled.";
        pending = !stored.empty() && stored != String_False;
    }
    if (pending) summary += RestartPending;
    return summary;
}
