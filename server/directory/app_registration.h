// Registration in the directory: the database is an application with a
// rich-client facility (how clients reach this server) and a web-access one
// (the notification broker). Start-up registers or reconnects, refusing a
// repository another server serves; shutdown marks both offline. Also owns
// the error log and the marker files of the data directory. Main thread only.
#pragma once

#include <string>

#include "server/messaging/data_change_notifications.h"

namespace OrvexdProtocol {
class NRDInterface;
}

class AppRegistration {
public:
    // True on success or when no directory is used. False with
    // otherServerOnline set: another server already serves this repository and
    // this one must not serve. False with the flag untouched: a registration
    // failure the server survives (callers set the flag false beforehand).
    static bool startup(bool& otherServerOnline);

    // Marks the facilities offline; called at shutdown when startup succeeded.
    static void shutdown();

    // Writes the current base address into the registration; called after the
    // stored option "urlPrefix" changed. Errors are ignored.
    static void updateBaseURL();

    // Appends "<server time>: <text>\n" to the error log; a log that cannot be
    // opened loses the line without a report.
    static void logMessage(const std::string& text);

    // The rich-client facility's base URL of this server, and the web-access
    // facility's (the notification broker URI).
    static std::string getBaseURL();
    static std::string getWVKURL();

private:
    using NRD = OrvexdProtocol::NRDInterface;

    static std::string registerApplication(std::string repositoryId);
    static std::string reconnectApplication();
    static std::string reconnectRichClient(const std::string& repositoryId, NRD& nrd);
    static std::string reconnectWVK(const std::string& repositoryId, NRD& nrd);
    static std::string registerWVK(NRD& nrd);
    static std::string getDatabaseId(std::string& id);
    static std::string getDatabaseName(std::string& name);
    static std::string validRepositoryId(bool& valid);
    static std::string registeredOnCurrentNRD(bool& registered);
    static std::string createValidIdFile();
    static std::string createIdRegisteredFile();
    static std::string createRegistrationFile(const std::string& path, const std::string& text);
    static std::string registryFileFound(const std::string& path, bool& found);
    static std::string validIdFile();
    static std::string registeredIdFile();
    static std::string fullFilename(const char* name);
    static bool isNRDConfigured();

    static bool currentErnEnabled;
    static DataChangeNotifications::DcnEnableState currentDcnState;
    static std::string currentDcnBrokerUri;
    static std::string currentDcnChannelName;
};
