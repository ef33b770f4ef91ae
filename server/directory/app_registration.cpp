// Registration in the directory through NRDInterface. Every failure is a
// text; start-up writes it to the error log and the server serves anyway,
// except when another server answers at the address registered for this
// repository.
#include "server/directory/app_registration.h"

#include <cstdio>
#include <cstring>

#include "database/store/data_dir.h"
#include "database/store/db_names.h"
#include "general/runtime/buf.h"
#include "general/runtime/date.h"
#include "general/runtime/globals.h"
#include "general/runtime/numconv.h"
#include "general/runtime/server_time.h"
#include "general/runtime/str.h"
#include "general/runtime/sys_file.h"
#include "general/runtime/url.h"
#include "server/core/persistent_options.h"
#include "server/core/startup.h"
#include "server/directory/nrd_interface.h"

using OrvexdProtocol::getOptionValue;
using OrvexdProtocol::NRD_FACILITY_RICH_CLIENT;
using OrvexdProtocol::NRD_FACILITY_WVK;
using OrvexdProtocol::NRDAppRegFacilityRecord;
using OrvexdProtocol::NRDInterface;

namespace {

const char Error_Failed_to_initialise[] = "Failed to initialise HVK library";
const char Error_No_repository_id[] = "Failed to find repository ID in server settings.";
const char Error_Id_not_recognized[] = "Repository ID not recognized by HVK.";
const char Error_No_database_id[] = "The database identifier is not available to use as an alias.";
// The marker texts are only for whoever opens the files; the code tests whether a marker exists
// and never reads it.
const char kRegisteredText[] =
    "Only delete this file to register this database on a new HVK server\n with its current repository ID";
const char kValidIdText[] = "Only delete this file to register this database with a new repository ID";
const char kOwnScheme[] = "orvex://";
const unsigned long kFacilityClass = 36;
const int kUrlVersion = 2;
const int kUrlProductId = 0;

// Releases an interned error text and answers it as a string.
std::string taken(const char* error) {
    std::string text = error ? error : "";
    Str_Delete_Ex(nullptr, error);
    return text;
}

// Host and port of a stored rich-client URL that names an orvexd
// ("orvex://host:port/..."); false for any other URL, which is never probed:
// a web address under "urlPrefix" names a web server, which always answers.
bool serverAddress(const std::string& url, std::string& host, int& port) {
    if (url.compare(0, sizeof kOwnScheme - 1, kOwnScheme) != 0) return false;
    const size_t start = sizeof kOwnScheme - 1;
    const size_t end = url.find('/', start);
    const std::string address = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const size_t colon = address.find(':');
    if (colon == std::string::npos) return false;
    host = address.substr(0, colon);
    const std::string portText = address.substr(colon + 1);
    return !host.empty() && !portText.empty() && strtoint(portText.c_str(), &port) && port >= 1 && port <= 65535;
}

}  // namespace

// Notification settings as startup() last read them; until then notifications count as disabled.
// The broker URI doubles as the base URL of the WVK facility.
bool AppRegistration::currentErnEnabled = false;
DataChangeNotifications::DcnEnableState AppRegistration::currentDcnState = DataChangeNotifications::DcnDisabled;
std::string AppRegistration::currentDcnBrokerUri;
std::string AppRegistration::currentDcnChannelName;

bool AppRegistration::isNRDConfigured() { return NRDInterface::getInterface()->isNRDConfigured(); }

std::string AppRegistration::fullFilename(const char* name) {
    std::string path;
    StringSprl(path, "%s/%s.%s", OrvexdProtocol::db_data_dir ? OrvexdProtocol::db_data_dir : "", name, DB_text_ext);
    return path;
}

std::string AppRegistration::validIdFile() { return fullFilename(DB_nrd_valid_id_file); }
std::string AppRegistration::registeredIdFile() { return fullFilename(DB_nrd_registered_file); }

void AppRegistration::logMessage(const std::string& text) {
    // Without a data directory fullFilename would give a path directly under the root, so the
    // message is dropped instead.
    if (!OrvexdProtocol::db_data_dir || !*OrvexdProtocol::db_data_dir) return;
    FILE* file = nullptr;
    // Append mode keeps the earlier messages. A log that cannot be opened is given up quietly,
    // since a failure to log must not stop start-up; only the error text is released.
    const char* err = sys_unix_open_file(fullFilename(DB_error_log_file).c_str(), "a", &file, 1);
    if (err || !file) {
        Str_Delete_Ex(nullptr, err);
        return;
    }
    char when[DATE_TEXT_SIZE];
    timestamp_str(when, ServerTime::timestamp());
    std::string line = std::string(when) + ": " + text + "\n";
    sys_unix_fwrite(line.data(), 1, line.size(), file);
    Str_Delete_Ex(nullptr, sys_unix_close_file(file));
}

std::string AppRegistration::getBaseURL() {
    std::string prefix, url;
    if (getOptionValue("urlPrefix", prefix) && !prefix.empty())
        StringSprl(url, "%s/?version=%d&prodID=%d&urn=", URL::normalizeDomainAndScheme(prefix).c_str(), kUrlVersion,
                   kUrlProductId);
    else
        StringSprl(url, "orvex://%s:%d/?version=%d&prodID=%d&urn=", sys_hostname ? sys_hostname : "",
                   static_cast<int>(OrvexdProtocol::portno), kUrlVersion, kUrlProductId);
    return url;
}

std::string AppRegistration::getWVKURL() { return currentDcnBrokerUri; }

// Replaces any file already at the path. The file is closed even after a short write, and the
// write error then wins over the close error; a failed close alone also counts as a failure.
std::string AppRegistration::createRegistrationFile(const std::string& path, const std::string& text) {
    FILE* file = nullptr;
    if (const char* error = sys_unix_open_file(path.c_str(), "w", &file, 1)) return taken(error);
    std::string error;
    if (sys_unix_fwrite(text.data(), 1, text.size(), file) != text.size()) error = "Could not write " + path;
    const std::string closed = taken(sys_unix_close_file(file));
    return error.empty() ? closed : error;
}

// An empty answer means the check itself worked, whether or not the file is there; callers look at
// the error before they trust found.
std::string AppRegistration::registryFileFound(const std::string& path, bool& found) {
    unsigned exists = 0;
    std::string error = taken(sys_unix_file_exists(path.c_str(), 0, exists));
    found = exists != 0;
    return error;
}

std::string AppRegistration::createValidIdFile() { return createRegistrationFile(validIdFile(), kValidIdText); }

std::string AppRegistration::createIdRegisteredFile() {
    return createRegistrationFile(registeredIdFile(), kRegisteredText);
}

std::string AppRegistration::validRepositoryId(bool& valid) { return registryFileFound(validIdFile(), valid); }

std::string AppRegistration::registeredOnCurrentNRD(bool& registered) {
    return registryFileFound(registeredIdFile(), registered);
}

std::string AppRegistration::getDatabaseId(std::string& id) {
    return getOptionValue("databaseId", id) ? std::string() : Error_No_database_id;
}

// Never fails, so a database without a name can still be registered, whereas a missing
// "databaseId" stops registerApplication.
std::string AppRegistration::getDatabaseName(std::string& name) {
    getOptionValue("databaseName", name);  // a missing name is empty
    return std::string();
}

bool AppRegistration::startup(bool& otherServerOnline) {
    otherServerOnline = false;
    // Read before the directory check, so the settings are filled in even when no directory is
    // configured, and before reconnecting or registering, which both choose by currentDcnState.
    DataChangeNotifications::getNotificationSettings(currentErnEnabled, currentDcnState, currentDcnBrokerUri,
                                                     currentDcnChannelName);
    if (!isNRDConfigured()) return true;
    NRDInterface& nrd = *NRDInterface::getInterface();
    if (!nrd.initialize()) {
        logMessage(Error_Failed_to_initialise);
        return false;
    }
    bool valid = false;
    std::string error = validRepositoryId(valid);
    if (!error.empty()) {
        logMessage(error);
        return false;
    }
    // The valid-id marker decides the route: with it the stored "repositoryId" is kept and
    // reconnected, without it the database registers with an empty id and is given a new one.
    if (valid) {
        error = reconnectApplication();
        if (!error.empty()) {
            // Separates the refusal raised in reconnectRichClient from other failures, which are
            // logged but do not report another server.
            otherServerOnline = nrd.isOtherServerOnlineWithThisRepositoryId();
            logMessage(error);
        }
    } else {
        error = registerApplication(std::string());
        if (!error.empty()) logMessage(error);
    }
    return error.empty();
}

// Handles three cases: the directory knows the id and its facilities are brought up to date; it
// does not know the id and the registered marker exists, which is an error; or neither holds, and
// the database registers under its present id.
std::string AppRegistration::reconnectApplication() {
    NRDInterface& nrd = *NRDInterface::getInterface();
    std::string id;
    if (!getOptionValue("repositoryId", id)) return Error_No_repository_id;
    bool registered = false;
    std::string error = nrd.isRegistered(id, registered);
    if (!error.empty()) return error;
    if (registered) {
        // The rich client goes first because it can find another server at work; its error then
        // skips every WVK step, so that server's entry is left alone.
        error = reconnectRichClient(id, nrd);
        bool wvk = false;
        if (error.empty()) error = nrd.isFacilityRegistered(id, wvk, NRD_FACILITY_WVK);
        if (error.empty()) {
            // A missing WVK facility is created if notifications are enabled, an existing one is
            // updated, and with notifications disabled it is set offline. A failed creation does
            // not make the reconnection fail.
            if (!wvk)
                registerWVK(nrd);
            else if (currentDcnState != DataChangeNotifications::DcnDisabled)
                error = reconnectWVK(id, nrd);
            else
                error = nrd.setFacilityStatus(id, false, NRD_FACILITY_WVK);
        }
        if (!error.empty()) logMessage(error);
        return error;
    }
    bool marked = false;
    error = registeredOnCurrentNRD(marked);
    if (!error.empty()) return error;
    // The directory this database was registered on no longer knows the id:
    // an administrator decides, by deleting the marker.
    if (marked) return Error_Id_not_recognized;
    return registerApplication(id);
}

std::string AppRegistration::reconnectRichClient(const std::string& id, NRD& nrd) {
    bool online = false;
    std::string error = nrd.getFacilityStatus(id, online, NRD_FACILITY_RICH_CLIENT);
    if (!error.empty()) return error;
    const std::string own = getBaseURL();
    // Only an entry marked online at a different address raises the question of a second server.
    // An offline entry is simply taken over, and so is an online one with this server's own URL,
    // as a run that ended without shutdown() leaves it.
    if (online) {
        std::string stored;
        error = nrd.getBaseURL(id, stored, NRD_FACILITY_RICH_CLIENT);
        if (!error.empty()) return error;
        if (!URL::compareUrls(stored, own)) {
            std::string host;
            int port = 0;
            if (!serverAddress(stored, host, port)) {
                // No orvexd address can be read from the stored URL, so there is nothing to probe
                // and the entry is taken over.
                logMessage("Switching rich client URL from " + stored + " to " + own);
            } else if (OrvexdProtocol::anotherServerRunningAt(host.c_str(), port)) {
                // startup() reads this flag to report the other server, and shutdown() reads it to
                // avoid setting that server's facilities offline.
                nrd.setOtherServerOnlineWithThisRepositoryId(true);
                std::string refusal;
                StringSprl(refusal, "This database is already served at %s:%d.", host.c_str(), port);
                return refusal;
            }
        }
    }
    // The URL is stored before the status goes online, so a failed update never advertises a stale
    // address as online. This is also reached when the probe of the stored address finds no
    // server.
    error = nrd.setBaseURL(id, own, NRD_FACILITY_RICH_CLIENT);
    if (error.empty()) error = nrd.setFacilityStatus(id, true, NRD_FACILITY_RICH_CLIENT);
    bool marked = false;
    if (error.empty()) error = registeredOnCurrentNRD(marked);
    // Restores a missing marker, so that a later start notices if the directory has lost this id.
    if (error.empty() && !marked) error = createIdRegisteredFile();
    return error;
}

std::string AppRegistration::reconnectWVK(const std::string& id, NRD& nrd) {
    std::string stored;
    nrd.getBaseURL(id, stored, NRD_FACILITY_WVK);  // a failed read leaves it empty
    std::string error;
    // After a failed read stored is empty and differs from any broker URI that is set, so the
    // address is written again.
    if (stored != currentDcnBrokerUri) {
        logMessage("Switching WVK broker from " + stored + " to " + currentDcnBrokerUri);
        error = nrd.setBaseURL(id, currentDcnBrokerUri, NRD_FACILITY_WVK);
    }
    if (error.empty()) error = nrd.setFacilityStatus(id, true, NRD_FACILITY_WVK);
    return error;
}

std::string AppRegistration::registerWVK(NRD& nrd) {
    // Disabled notifications count as success with nothing created.
    if (currentDcnState == DataChangeNotifications::DcnDisabled) return std::string();
    return nrd.createWVKFacility(currentDcnBrokerUri, kFacilityClass);
}

// The id is a copy because it may be cleared here and is saved after registering. Each step runs
// only if those before it succeeded, except the WVK facility at the end, whose result is not part
// of the answer.
std::string AppRegistration::registerApplication(std::string id) {
    NRDInterface& nrd = *NRDInterface::getInterface();
    std::string databaseId, databaseName;
    std::string error = getDatabaseId(databaseId);
    if (error.empty()) error = getDatabaseName(databaseName);
    // Must be noted before the directory call: afterwards id is the value to save, and only a new
    // one needs storing along with its marker.
    bool fresh = id.empty();
    std::string stored;
    if (error.empty() && getOptionValue("repositoryId", stored)) {
        // A copy of a database whose valid-id marker was deleted must not
        // take the entry of the server that still serves the original.
        NRDAppRegFacilityRecord client;
        const std::string own = getBaseURL();
        // All three must hold to leave the old entry alone: its record can be read, it is online,
        // and its URL is not this server's. Otherwise the old entry is removed before registering
        // again.
        if (nrd.getFacilityRecord(stored, client, NRD_FACILITY_RICH_CLIENT).empty() && client.facilityOnlineStatus() &&
            !URL::compareUrls(client.getBaseURL(), own)) {
            logMessage("Kept the registration of repository ID " + stored + ": it is online at " + client.getBaseURL() +
                       ".");
            // With the id emptied this copy registers as a new application, and fresh makes sure
            // the new id replaces the copied "repositoryId".
            id.clear();
            fresh = true;
        } else {
            nrd.unregisterApplication(stored);  // the registration's result decides
        }
    }
    if (error.empty()) error = nrd.registerApplication(id, databaseId, databaseName);
    if (error.empty()) error = nrd.createClientFacility(getBaseURL(), kFacilityClass);
    if (error.empty() && fresh) {
        // The option is stored before the marker is made. If storing fails there is no valid-id
        // marker, so the next start registers again instead of reconnecting with an id that was
        // never saved.
        if (const char* failed = OrvexdProtocol::setOptionValue("repositoryId", id)) error = failed;
        if (error.empty()) error = createValidIdFile();
    }
    if (error.empty()) error = createIdRegisteredFile();
    registerWVK(nrd);
    return error;
}

void AppRegistration::shutdown() {
    if (!isNRDConfigured()) return;
    NRDInterface& nrd = *NRDInterface::getInterface();
    // The entry then belongs to the other server, which would appear offline if the calls below
    // ran.
    if (nrd.isOtherServerOnlineWithThisRepositoryId()) return;
    const std::string id = nrd.getRepositoryId();
    nrd.setFacilityStatus(id, false, NRD_FACILITY_RICH_CLIENT);
    nrd.setFacilityStatus(id, false, NRD_FACILITY_WVK);
    nrd.uninitialize();
}

void AppRegistration::updateBaseURL() {
    if (!isNRDConfigured()) return;
    std::string id;
    if (!getOptionValue("repositoryId", id) || id.empty()) return;
    NRDInterface& nrd = *NRDInterface::getInterface();
    bool online = false;
    // Changes the URL only while the entry is online; an offline one gets its current URL from
    // reconnectRichClient at the next start. Failures are ignored, leaving the stored URL in
    // place.
    if (nrd.getFacilityStatus(id, online, NRD_FACILITY_RICH_CLIENT).empty() && online)
        nrd.setBaseURL(id, getBaseURL(), NRD_FACILITY_RICH_CLIENT);
}
