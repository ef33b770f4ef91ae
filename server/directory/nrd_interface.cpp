// The directory client over the directory library. Return codes 0 and 4
// (size limit exceeded) of a search or modify are success.
#include "server/directory/nrd_interface.h"

#include <string>

#include "general/runtime/numconv.h"
#include "general/runtime/options.h"
#include "general/runtime/str.h"
#include "general/runtime/sys_file.h"
#include "server/core/persistent_options.h"

namespace OrvexdProtocol {

namespace {

// These texts are returned as results, and success is the empty string, so none of them may ever
// be made empty: initialize, for one, tests only whether the text from connect is empty.
const char Error_Could_not_connect[] = "Could not connect to HVK server";
const char Error_Not_connected[] = "The ORVEX server is not connected to HVK";
const char Error_Could_not_add_facility[] = "Could not add application facility to HVK";
const char Error_Could_not_add_wvk_facility[] = "Could not add web service facility to HVK";
const char Error_Could_not_register[] = "Could not register the application in HVK";
const char kObjectIdFilter[] = "nrdFullyQualifiedObjectId=";

// Code 4 comes with the entries found up to the limit, which the library still hands over, so a
// cut-off search is worked through like a complete one. Other codes end up as a number behind the
// search or modify error prefix.
bool accepted(int rc) { return rc == 0 || rc == 4; }

std::string option(const char* name) {
    std::string value;
    getOptionValue(name, value);
    return value;
}

// A number option: absent or empty is 0; false when it is not a number.
bool numberOption(const char* name, int& value) {
    value = 0;
    return strtoint(option(name).c_str(), &value) != 0;
}

// An interned setting as a string, released at once; empty when unset.
std::string setting(char* value) {
    std::string text = value ? value : "";
    if (value) Str_Delete_Ex(nullptr, value);
    return text;
}

// Asks without a session, which selects the library-wide text. It has to be called directly after
// the failing call, because a later failure replaces that text. The copy received belongs to this
// function and goes back through nrdlib_memfree.
std::string lastLibraryError() {
    char* text = nullptr;
    if (nrdlib_get_last_error(nullptr, &text) != 0 || !text) return Error_Could_not_register;
    std::string error = text;
    nrdlib_memfree(text);
    return error;
}

}  // namespace

// A port that cannot be read or lies outside 0 to 65535 becomes -1 and sets settingsRefused, and
// connect then opens no session. For example 70000 is refused, while 0 passes and is turned by the
// library into 636 with TLS or 389 without.
NRDConfigurationOptions::NRDConfigurationOptions() {
    getOptionValue("nrdEnabled", nrdEnabled);
    getOptionValue("nrdHostName", nrdHostName);
    if (!numberOption("nrdPortNumber", nrdPortNumber) || nrdPortNumber < 0 || nrdPortNumber > 65535) {
        nrdPortNumber = -1;
        settingsRefused = true;
    }
    if (!numberOption("nrdSSLOption", nrdSSLOption)) settingsRefused = true;
    getOptionValue("nrdBindDN", nrdBindDN);
    getOptionValue("nrdBaseDN", nrdBaseDN);
}

// The comparison is exact: "ON" gives true, while "on", "OFF" or an empty text gives false. The
// flag follows the text only because both are set here together.
void NRDAppRegFacilityRecord::setApplicationStatus(const std::string& value) {
    applicationStatus_ = value;
    online_ = value == NRD_FACILITY_STATUS_ONLINE;
}

// Both pointers are borrowed. The library owns the session and the info inside it, and destroys
// them when it is closed. They are static so that the static uninitializeLibrary can clear them.
NRDLibSession* NRDInterface::ldapHandle = nullptr;
NRDLibInfo* NRDInterface::libinfo = nullptr;

NRDInterface* NRDInterface::getInterface() {
    static NRDInterface instance;
    return &instance;
}

bool NRDInterface::isNRDConfigured() {
    std::string value;
    return getOptionValue("nrdEnabled", value);
}

// The order matters: the library must be started before it opens a session, and the certificate
// path, bind identity and base DN must be set before connect, because they are read while the
// session is opened. A true result does not prove a connection, since it is also the answer when
// no directory is configured.
bool NRDInterface::initialize() {
    if (!isNRDConfigured()) return true;
    nrdlib_initialize_lib();
    NRDConfigurationOptions options;
    if (options.nrdSSLOption != 0) {
        std::string path = setting(getCertDBEnvLiteral());
        slasher(path);
        nrdlib_setcertdb_path((path + "/").c_str());
    }
    // The password only ever lives in the environment and the library.
    std::string password = setting(getEnvLiteral("nrdBindPassword", 0));
    // The library stores its own copies of both texts, so the local password can be overwritten
    // right after this call.
    nrdlib_setbind_identity(options.nrdBindDN.c_str(), password.c_str());
    password.assign(password.size(), '\0');
    nrdlib_setbase_dn(options.nrdBaseDN.c_str());
    const std::string error = connect(options);
    if (!error.empty()) {
        logMessage(error);
        return false;
    }
    return true;
}

// The connected flag is cleared even when no directory is configured, so a later
// registerApplication answers the not-connected text instead of going to the library.
bool NRDInterface::uninitialize() {
    if (isNRDConfigured()) uninitializeLibrary();
    connected = false;
    return true;
}

bool NRDInterface::uninitializeLibrary() {
    // The library closes its sessions: the handles are gone either way.
    ldapHandle = nullptr;
    libinfo = nullptr;
    try {
        nrdlib_uninitialize_lib();
    } catch (...) {
        return false;
    }
    return true;
}

// Opens a session only when none is held; otherwise it just reads the status of the one there.
// Each path sets the connected flag, on which registerApplication relies. The status becomes not
// connected once a call on the session has failed with the server-down code.
std::string NRDInterface::connect(NRDConfigurationOptions options) {
    if (!ldapHandle || !libinfo) {
        if (options.settingsRefused) {
            connected = false;
            return Error_Could_not_connect;
        }
        // A failed open is tried once more. Each try can wait for the library's own time limits,
        // so an unreachable server costs that wait twice.
        for (int attempt = 0; attempt < 2 && !ldapHandle; ++attempt)
            ldapHandle = nrdlib_getsession_context(options.nrdHostName.c_str(), options.nrdPortNumber, &libinfo,
                                                   options.nrdSSLOption);
        if (!ldapHandle) {
            connected = false;
            return Error_Could_not_connect;
        }
    }
    connected = nrdlib_get_connection_status(ldapHandle) == NRDLIB_CONNECTED;
    return connected ? std::string() : Error_Could_not_connect;
}

std::string NRDInterface::disconnect() { return std::string(); }

// The entry kept here is the one createClientFacility and createWVKFacility attach to, so this
// call or registerApplication must come before them. When nothing is found the kept entry is
// dropped, but the member repositoryId holds its earlier value.
std::string NRDInterface::isRegistered(const std::string& id, bool& registered) {
    std::string error;
    NRDLibMessage* result = nullptr;
    const int rc = nrdlib_search_ext_s(ldapHandle, id.c_str(), NRDLIB_SEARCH_APPLICATION, &result);
    if (!accepted(rc)) error = NRD_SEARCH_ERROR + std::to_string(rc);
    NRDLibEntry* entry = nullptr;
    registered = nrdlib_first_entry(ldapHandle, &entry, result) != nullptr;
    // The result is freed below: keep a copy of the entry.
    applicationEntry.reset(nrdlib_copy_entry(entry));
    if (registered) repositoryId = id;
    nrdlib_nrdmessage_free(result);
    return error;
}

// The values go by position, database ID first and name second, ended by a null. An empty id is
// passed as null, which makes the library generate one; the id is then read back from the returned
// entry. On failure id is unchanged, but the application entry kept before is gone.
std::string NRDInterface::registerApplication(std::string& id, const std::string& databaseId,
                                              const std::string& databaseName) {
    if (!connected) return Error_Not_connected;
    const char* values[] = {databaseId.c_str(), databaseName.c_str(), nullptr};
    applicationEntry.reset(nrdlib_register_application_server(ldapHandle, NRDLIB_APPLICATION_SERVER,
                                                              id.empty() ? nullptr : id.c_str(), values));
    if (!applicationEntry) return lastLibraryError();
    id = getSingleValuedNRDAttribute(applicationEntry.get(), NRDLIB_ATTR_OBJECT_ID);
    repositoryId = id;
    return std::string();
}

// An id the directory does not know is no error: the search finds no entry, nothing is removed and
// the text stays empty. The entry belongs to the result, so the result is freed only after the
// removal.
std::string NRDInterface::unregisterApplication(const std::string& id) {
    NRDLibMessage* result = nullptr;
    int rc = nrdlib_search_ext_s(ldapHandle, id.c_str(), NRDLIB_SEARCH_APPLICATION, &result);
    std::string error;
    if (!accepted(rc)) {
        error = NRD_SEARCH_ERROR + std::to_string(rc);
    } else {
        NRDLibEntry* entry = nullptr;
        if (nrdlib_first_entry(ldapHandle, &entry, result) && (rc = nrdlib_remove_object_entry(ldapHandle, entry)))
            error = NRD_SEARCH_ERROR + std::to_string(rc);
    }
    nrdlib_nrdmessage_free(result);
    return error;
}

std::string NRDInterface::createClientFacility(std::string baseURL, unsigned long number) {
    if (!applicationEntry) return std::string();
    NRDLibEntry* facility = nrdlib_add_application_facility(ldapHandle, applicationEntry.get(), baseURL.c_str(), number,
                                                            NRDLIB_FACILITY_RICH_CLIENT);
    if (!facility) return Error_Could_not_add_facility;
    clientFacility.reset(facility);
    return std::string();
}

std::string NRDInterface::createWVKFacility(std::string baseURL, unsigned long number) {
    if (!applicationEntry) return std::string();
    NRDLibEntry* facility = nrdlib_add_application_facility(ldapHandle, applicationEntry.get(), baseURL.c_str(), number,
                                                            NRDLIB_FACILITY_WEB_SERVICE);
    if (!facility) return Error_Could_not_add_wvk_facility;
    // No member keeps this entry, unlike the one of the rich-client facility. Only the local copy
    // is freed; the facility itself stays in the directory.
    nrdlib_free_entry(facility);
    return std::string();
}

// The template can be defined here because its uses are all in this source file. The type is
// compared first, so visit sees matching facilities only, and its false ends the walk. The entry
// belongs to the result freed at the end, so a visitor must copy what it wants to keep.
template <typename Visit>
std::string NRDInterface::forEachFacility(const std::string& id, const std::string& facilityType, Visit visit) {
    NRDLibMessage* result = nullptr;
    const std::string filter = kObjectIdFilter + id;
    const int rc = nrdlib_search_ext_s(ldapHandle, filter.c_str(), NRDLIB_SEARCH_FACILITIES, &result);
    std::string error;
    if (!accepted(rc)) error = NRD_SEARCH_ERROR + std::to_string(rc);
    NRDLibEntry* entry = nullptr;
    for (NRDLibEntry* cursor = nrdlib_first_entry(ldapHandle, &entry, result); cursor;
         cursor = nrdlib_next_entry(ldapHandle, &entry, cursor))
        if (getSingleValuedNRDAttribute(entry, NRDLIB_ATTR_FACILITY_TYPE) == facilityType && !visit(entry)) break;
    nrdlib_nrdmessage_free(result);
    return error;
}

std::string NRDInterface::isFacilityRegistered(const std::string& id, bool& registered, std::string facilityType) {
    registered = false;
    return forEachFacility(id, facilityType, [&](const NRDLibEntry*) {
        registered = true;
        // One match settles the answer, so the walk ends here.
        return false;
    });
}

// The record is cleared first, so without a match its texts are empty and its status is offline.
// The visitor goes on after a match and overwrites the record: with two facilities of the type,
// the second one's values are returned.
std::string NRDInterface::getFacilityRecord(const std::string& id, NRDAppRegFacilityRecord& record,
                                            std::string facilityType) {
    record = NRDAppRegFacilityRecord();
    return forEachFacility(id, facilityType, [&](const NRDLibEntry* entry) {
        record.setFacilityType(getSingleValuedNRDAttribute(entry, NRDLIB_ATTR_FACILITY_TYPE));
        record.setBaseURL(getSingleValuedNRDAttribute(entry, NRDLIB_ATTR_BASE_URL));
        record.setApplicationStatus(getSingleValuedNRDAttribute(entry, NRDLIB_ATTR_FACILITY_STATUS));
        record.setFullyQualifiedID(getSingleValuedNRDAttribute(entry, NRDLIB_ATTR_OBJECT_ID));
        record.setFullDN(getSingleValuedNRDAttribute(entry, NRDLIB_ATTR_DN));
        return true;
    });
}

// A failed search leaves baseURL as the caller had it, while a search that finds no facility sets
// it to an empty text without an error.
std::string NRDInterface::getBaseURL(const std::string& id, std::string& baseURL, std::string facilityType) {
    NRDAppRegFacilityRecord record;
    std::string error = getFacilityRecord(id, record, facilityType);
    if (error.empty()) baseURL = record.getBaseURL();
    return error;
}

// The facility is looked up first because the change is addressed by its DN. Without such a
// facility the DN is empty, the library answers code 32 (no such object), and the result is the
// modify error prefix followed by 32.
std::string NRDInterface::setBaseURL(const std::string& id, const std::string& baseURL, std::string facilityType) {
    NRDAppRegFacilityRecord record;
    std::string error = getFacilityRecord(id, record, facilityType);
    if (error.empty()) error = setClientFacilityAttribute(NRDLIB_ATTR_BASE_URL, record.getFullDN(), baseURL);
    return error;
}

// A facility that does not exist counts as offline without an error; only a failed search leaves
// online unchanged.
std::string NRDInterface::getFacilityStatus(const std::string& id, bool& online, std::string facilityType) {
    NRDAppRegFacilityRecord record;
    std::string error = getFacilityRecord(id, record, facilityType);
    if (error.empty()) online = record.facilityOnlineStatus();
    return error;
}

// Goes the same way as setBaseURL, so marking a missing facility online or offline is reported as
// a modify error.
std::string NRDInterface::setFacilityStatus(const std::string& id, bool online, std::string facilityType) {
    NRDAppRegFacilityRecord record;
    std::string error = getFacilityRecord(id, record, facilityType);
    if (error.empty())
        error = setClientFacilityAttribute(NRDLIB_ATTR_FACILITY_STATUS, record.getFullDN(),
                                           online ? NRD_FACILITY_STATUS_ONLINE : NRD_FACILITY_STATUS_OFFLINE);
    return error;
}

// Replaces whatever values the attribute had with this one. The library drops an empty value, and
// a replace without values removes the attribute, so setting an empty base URL deletes it from the
// facility.
std::string NRDInterface::setClientFacilityAttribute(unsigned long attr, const std::string& dn, std::string value) {
    const char* values[] = {value.c_str(), nullptr};
    const int rc = nrdlib_modify_ext_s(ldapHandle, dn.c_str(), NRDLIB_MODIFY_REPLACE, static_cast<int>(attr), values);
    return accepted(rc) ? std::string() : NRD_MODIFY_ERROR + std::to_string(rc);
}

// Takes the first value when there are several. A null entry, a missing attribute and an empty
// value all give an empty text, so callers cannot tell them apart.
std::string NRDInterface::getSingleValuedNRDAttribute(const NRDLibEntry* entry, unsigned long attr) {
    if (!entry) return std::string();
    std::string value;
    if (char** values = nrdlib_get_entry_vals(entry, static_cast<int>(attr))) {
        if (values[0]) value = values[0];
        nrdlib_free_values(values);
    }
    return value;
}

}  // namespace OrvexdProtocol
