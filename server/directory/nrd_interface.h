// The server's client of the directory server, in which the database is an
// application with facilities. One process-wide object (getInterface) over
// the directory library; every operation answers an error text, empty on
// success, and never throws. It keeps its own copies of the application and
// rich-client facility entries. Main thread only.
#pragma once

#include <memory>
#include <string>

#include "server/directory/nrd_lib.h"

namespace OrvexdProtocol {

inline constexpr char NRD_FACILITY_RICH_CLIENT[] = "FACILITY_RICH_CLIENT";
inline constexpr char NRD_FACILITY_WVK[] = "FACILITY_APPLICATION_INTERNAL_1";
inline constexpr char NRD_FACILITY_STATUS_ONLINE[] = "ON";
inline constexpr char NRD_FACILITY_STATUS_OFFLINE[] = "OFF";
inline constexpr char NRD_SEARCH_ERROR[] = "HVK search function returned error code: ";
inline constexpr char NRD_MODIFY_ERROR[] = "HVK modify function returned error code: ";

// The directory settings among the persistent server options, read when
// constructed.
struct NRDConfigurationOptions {
    NRDConfigurationOptions();

    std::string nrdEnabled;
    std::string nrdHostName;
    int nrdPortNumber = 0;  // 0: the default port; -1: refused
    int nrdSSLOption = 0;  // non-zero: TLS
    bool settingsRefused = false;  // a number that is not one: no session
    std::string nrdBindDN;  // empty: anonymous
    std::string nrdBaseDN;  // empty: the directory's first naming context
};

// One facility as read from the directory.
class NRDAppRegFacilityRecord {
public:
    std::string getFacilityType() const { return facilityType_; }
    std::string getBaseURL() const { return baseURL_; }
    std::string getApplicationStatus() const { return applicationStatus_; }
    std::string getFullyQualifiedID() const { return fullyQualifiedID_; }
    std::string getFullDN() const { return fullDN_; }
    void setFacilityType(const std::string& value) { facilityType_ = value; }
    void setBaseURL(const std::string& value) { baseURL_ = value; }
    // Also sets the online flag: whether the status is "ON".
    void setApplicationStatus(const std::string& value);
    void setFullyQualifiedID(const std::string& value) { fullyQualifiedID_ = value; }
    void setFullDN(const std::string& value) { fullDN_ = value; }
    bool facilityOnlineStatus() const { return online_; }

private:
    std::string facilityType_, baseURL_, applicationStatus_, fullyQualifiedID_, fullDN_;
    bool online_ = false;
};

class NRDInterface {
public:
    static NRDInterface* getInterface();

    // The option "nrdEnabled" is present (any value).
    bool isNRDConfigured();
    // Starts the library and connects; true when not configured.
    bool initialize();
    // Releases the library when configured; always true.
    bool uninitialize();
    static bool uninitializeLibrary();

    std::string connect(NRDConfigurationOptions options);
    std::string disconnect();

    std::string isRegistered(const std::string& repositoryId, bool& registered);
    // An empty repositoryId registers under a new id; it receives the id.
    std::string registerApplication(std::string& repositoryId, const std::string& databaseId,
                                    const std::string& databaseName);
    std::string unregisterApplication(const std::string& repositoryId);

    std::string createClientFacility(std::string baseURL, unsigned long number);
    std::string createWVKFacility(std::string baseURL, unsigned long number);
    std::string isFacilityRegistered(const std::string& repositoryId, bool& registered, std::string facilityType);
    // The last facility of the type; an empty record when none.
    std::string getFacilityRecord(const std::string& repositoryId, NRDAppRegFacilityRecord& record,
                                  std::string facilityType);
    std::string getBaseURL(const std::string& repositoryId, std::string& baseURL, std::string facilityType);
    std::string setBaseURL(const std::string& repositoryId, const std::string& baseURL, std::string facilityType);
    std::string getFacilityStatus(const std::string& repositoryId, bool& online, std::string facilityType);
    std::string setFacilityStatus(const std::string& repositoryId, bool online, std::string facilityType);
    std::string setClientFacilityAttribute(unsigned long attr, const std::string& dn, std::string value);
    std::string getSingleValuedNRDAttribute(const NRDLibEntry* entry, unsigned long attr);

    std::string getRepositoryId() { return repositoryId; }
    void setOtherServerOnlineWithThisRepositoryId(bool value) { otherServerOnlineWithThisRepositoryId = value; }
    bool isOtherServerOnlineWithThisRepositoryId() { return otherServerOnlineWithThisRepositoryId; }
    void logMessage(const std::string&) {}

    NRDInterface(const NRDInterface&) = delete;
    NRDInterface& operator=(const NRDInterface&) = delete;

private:
    NRDInterface() = default;

    struct EntryFree {
        void operator()(NRDLibEntry* entry) const { nrdlib_free_entry(entry); }
    };
    using EntryPtr = std::unique_ptr<NRDLibEntry, EntryFree>;

    // Walks the facilities of the repository; visit gets each of the type
    // and answers whether to go on.
    template <typename Visit>
    std::string forEachFacility(const std::string& repositoryId, const std::string& facilityType, Visit visit);

    bool connected = false;
    bool otherServerOnlineWithThisRepositoryId = false;
    std::string repositoryId;
    EntryPtr applicationEntry;
    EntryPtr clientFacility;

    static NRDLibSession* ldapHandle;
    static NRDLibInfo* libinfo;
};

}  // namespace OrvexdProtocol
