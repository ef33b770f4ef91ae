// The directory library over libldap: applications and facilities are entries
// of our schema (orvex_directory.schema) below one base DN. Entries, results
// and value lists are its own copies, never pointers into a libldap result;
// every filter and DN is built here with its values escaped. Return codes are
// LDAP result codes. Main thread only.
#pragma once

struct NRDLibSession;  // one open, bound connection
struct NRDLibMessage;  // the entries of one search
struct NRDLibEntry;  // one entry: its DN and attribute values

// What the session call found out: the server and the base DN in use.
struct NRDLibInfo {
    const char* serverURL;
    const char* baseDN;
};

// Codes beyond LDAP's own.
enum {
    NRDLIB_CONNECTED = 3040,  // nrdlib_get_connection_status: open and bound
    NRDLIB_NOT_CONNECTED = 3041,  // the connection was lost since
};

// Attribute numbers.
enum {
    NRDLIB_ATTR_DN = 0,
    NRDLIB_ATTR_OBJECT_ID = 22,  // nrdFullyQualifiedObjectId
    NRDLIB_ATTR_BASE_URL = 30,  // nrdBaseURL
    NRDLIB_ATTR_FACILITY_TYPE = 31,  // nrdFacilityType
    NRDLIB_ATTR_FACILITY_STATUS = 32,  // nrdFacilityStatus
};

// Search kinds, the application type, facility kinds and the modify operation.
enum {
    NRDLIB_SEARCH_APPLICATION = 5006,  // the filter text is the repository id
    NRDLIB_SEARCH_FACILITIES = 5007,  // the repository id follows the first "="
    NRDLIB_APPLICATION_SERVER = 24,
    NRDLIB_FACILITY_RICH_CLIENT = 33,
    NRDLIB_FACILITY_WEB_SERVICE = 39,
    NRDLIB_MODIFY_REPLACE = 1,  // replace the attribute's values with the list
};

// Network and operation time-out of every call, in seconds.
inline constexpr int NRDLIB_TIMEOUT_SECONDS = 2;

// Starts the library (idempotent); 0.
int nrdlib_initialize_lib();
// Closes every session and forgets the settings below; 0.
int nrdlib_uninitialize_lib();

// Settings for the sessions opened afterwards. The CA certificates that a
// TLS session trusts are the files in the directory path names.
void nrdlib_setcertdb_path(const char* path);
// The identity of the simple bind; an empty or null DN binds anonymously.
// The password is kept only in the library's memory and wiped on change.
void nrdlib_setbind_identity(const char* dn, const char* password);
// The container of applications; null or empty: the directory's first
// naming context.
void nrdlib_setbase_dn(const char* dn);

// Connects and binds to host:port (0: 389, or 636 with TLS; outside 0..65535
// opens nothing), over ldaps:// with a demanded, host-checked certificate
// when tls is non-zero. The session (null on failure, with the last error
// set) stays the library's until nrdlib_uninitialize_lib; *info describes it.
NRDLibSession* nrdlib_getsession_context(const char* host, int port, NRDLibInfo** info, int tls);
// NRDLIB_CONNECTED, NRDLIB_NOT_CONNECTED, or -1 for a null session.
int nrdlib_get_connection_status(NRDLibSession* session);

// Searches; *result receives the entries found (also with code 4, size limit
// exceeded), null when there are none. An unknown application gives 0.
int nrdlib_search_ext_s(NRDLibSession* session, const char* filter, int kind, NRDLibMessage** result);
// Cursor walk over a result: each call sets *entry and answers the cursor of
// that entry, 0 at the end (and for a null result or cursor).
NRDLibEntry* nrdlib_first_entry(NRDLibSession* session, NRDLibEntry** entry, NRDLibMessage* result);
NRDLibEntry* nrdlib_next_entry(NRDLibSession* session, NRDLibEntry** entry, NRDLibEntry* cursor);
void nrdlib_nrdmessage_free(NRDLibMessage* result);

// A null-terminated copy of an attribute's values, null when there are none
// (also for a null entry or an unknown number); release with nrdlib_free_values.
char** nrdlib_get_entry_vals(const NRDLibEntry* entry, int attr);
void nrdlib_free_values(char** values);

// An entry that outlives its result; release with nrdlib_free_entry.
NRDLibEntry* nrdlib_copy_entry(const NRDLibEntry* entry);
void nrdlib_free_entry(NRDLibEntry* entry);

// Adds an application of the given type under the repository id (a new UUID
// when id is null or empty) with values {database id, database name, null};
// empty values are left out. The new entry, or null with the last error set
// (also when the id exists already).
NRDLibEntry* nrdlib_register_application_server(NRDLibSession* session, int type, const char* id,
                                                const char* const* values);
// Adds a facility of the given kind with status "ON" below the application.
// The new entry, or null with the last error set.
NRDLibEntry* nrdlib_add_application_facility(NRDLibSession* session, const NRDLibEntry* application,
                                             const char* baseURL, unsigned long facilityClass, int kind);
// Replaces an attribute's values of the entry named by dn (operation
// NRDLIB_MODIFY_REPLACE only). An empty DN gives 32 (noSuchObject) and sends
// nothing; another operation or an attribute that cannot change gives -9.
int nrdlib_modify_ext_s(NRDLibSession* session, const char* dn, int operation, int attr, const char* const* values);
// Deletes the entry and every entry below it.
int nrdlib_remove_object_entry(NRDLibSession* session, const NRDLibEntry* entry);

// A copy of the last error text of the session (null: of any session);
// 0, or -1 when there is none. Release the text with nrdlib_memfree.
int nrdlib_get_last_error(NRDLibSession* session, char** text);
void nrdlib_memfree(void* memory);
