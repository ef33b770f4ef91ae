// The directory library against a real slapd: sessions, binds, TLS, the
// entries it adds, finds, changes and removes, hostile ids, and the calls it
// refuses without reaching the directory.
#include "server/directory/nrd_lib.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "support/server_fixture.h"
#include "support/slapd_fixture.h"

namespace {

using orvextest::LdapEntry;
using orvextest::SlapdServer;
using Clock = std::chrono::steady_clock;

// Asks without a session, so it also works after an open that returned none. The library hands
// over an allocated text, which is copied and then released with the library's own function. If
// the call fails the text is not touched and the result is empty.
std::string lastError() {
    char* text = nullptr;
    if (nrdlib_get_last_error(nullptr, &text) != 0) return std::string();
    std::string copy = text;
    nrdlib_memfree(text);
    return copy;
}

// Gives an empty string when the attribute is absent or has no values, so callers that must tell
// absent from empty read slapd instead. The value is copied before the array is released.
std::string firstValue(const NRDLibEntry* entry, int attr) {
    char** values = nrdlib_get_entry_vals(entry, attr);
    std::string value = values && values[0] ? values[0] : "";
    nrdlib_free_values(values);
    return value;
}

// Built on the steady clock, so a change of the system time cannot distort a measured limit.
double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Sets the library up and takes it down around each test, because the bind identity, the base DN
// and the certificate path are handed to the library and not to a session. Tests start slapd
// themselves, since the options differ, and then call open; expected DNs are built from the base
// that open stored.
class DirectoryLibrary : public ::testing::Test {
protected:
    void SetUp() override { nrdlib_initialize_lib(); }
    void TearDown() override { nrdlib_uninitialize_lib(); }

    // -2 stands for slapd's own port, since the tests need to pass -1 and 0 through unchanged. The
    // info is read only when a session came back; after a failure base keeps its former value.
    NRDLibSession* open(const char* host = "127.0.0.1", int tls = 0, int port = -2) {
        NRDLibInfo* info = nullptr;
        NRDLibSession* session = nrdlib_getsession_context(host, port == -2 ? slapd.port() : port, &info, tls);
        if (session) base = info->baseDN;
        return session;
    }

    void startSlapd(const SlapdServer::Options& options = {}) { ASSERT_TRUE(slapd.start(options)) << slapd.error(); }

    // Entries whose id equals the value, read by the administrator.
    std::vector<LdapEntry> withId(const std::string& id) {
        // The ids are compared here and not in a search filter, so an id such as "*" needs no
        // escaping and matches only itself.
        std::vector<LdapEntry> found;
        for (const LdapEntry& e : slapd.search(SlapdServer::suffix()))
            if (e.count("nrdfullyqualifiedobjectid") && e.at("nrdfullyqualifiedobjectid")[0] == id) found.push_back(e);
        return found;
    }

    SlapdServer slapd;
    std::string base;
};

TEST_F(DirectoryLibrary, AnonymousSessionUsesTheFirstNamingContext) {
    startSlapd();
    NRDLibSession* session = open();
    ASSERT_NE(nullptr, session) << lastError();
    EXPECT_EQ(NRDLIB_CONNECTED, nrdlib_get_connection_status(session));
    // No base DN was set, so the library had to take it from the server.
    EXPECT_EQ(SlapdServer::suffix(), base);
}

TEST_F(DirectoryLibrary, SessionsThatCannotOpen) {
    startSlapd();
    // Each row has to fail quickly and leave an error text. 65536 is the first number past the
    // port range, and the last row uses a valid port where nothing listens.
    struct Case {
        const char* host;
        int port;
        const char* why;
    } cases[] = {
        {"127.0.0.1", 65536, "port above the range"},
        {"127.0.0.1", -1, "a refused port"},
        {"", 0, "no host"},
        {"127.0.0.1/x?", 0, "a host that would change the URL"},
        {"127.0.0.1", orvextest::freeLoopbackPort(), "nobody listening"},
    };
    for (const Case& c : cases) {
        const auto start = Clock::now();
        EXPECT_EQ(nullptr, open(c.host, 0, c.port)) << c.why;
        EXPECT_FALSE(lastError().empty()) << c.why;
        EXPECT_LT(secondsSince(start), 3.0) << c.why;
    }
    EXPECT_EQ(-1, nrdlib_get_connection_status(nullptr));
}

TEST_F(DirectoryLibrary, RegistersApplicationsAndFacilities) {
    startSlapd();
    NRDLibSession* session = open();
    ASSERT_NE(nullptr, session) << lastError();

    const char* values[] = {"DB-1", "", nullptr};  // an empty name is left out
    // The values are positional and end with null: the first becomes the database id, the second
    // the name. The null in front of them makes the library create the id itself.
    NRDLibEntry* app = nrdlib_register_application_server(session, NRDLIB_APPLICATION_SERVER, nullptr, values);
    ASSERT_NE(nullptr, app) << lastError();
    const std::string id = firstValue(app, NRDLIB_ATTR_OBJECT_ID);
    EXPECT_EQ(36u, id.size()) << "a UUID: " << id;
    EXPECT_EQ("nrdFullyQualifiedObjectId=" + id + "," + base, firstValue(app, NRDLIB_ATTR_DN));

    // Read back by the administrator, so the check does not depend on the library's own search.
    std::vector<LdapEntry> stored = withId(id);
    ASSERT_EQ(1u, stored.size());
    EXPECT_EQ(std::vector<std::string>{"24"}, stored[0]["nrdapplicationtype"]);
    EXPECT_EQ(std::vector<std::string>{"DB-1"}, stored[0]["nrddatabaseid"]);
    EXPECT_EQ(0u, stored[0].count("nrddatabasename"));

    NRDLibEntry* client =
        nrdlib_add_application_facility(session, app, "orvex://h:1/?x", 36, NRDLIB_FACILITY_RICH_CLIENT);
    // An empty URL is allowed; the entry is then stored without a base URL attribute, as the count
    // further down shows.
    NRDLibEntry* web = nrdlib_add_application_facility(session, app, "", 36, NRDLIB_FACILITY_WEB_SERVICE);
    ASSERT_NE(nullptr, client) << lastError();
    ASSERT_NE(nullptr, web) << lastError();
    // A facility type of 34 and a missing application are both refused, so the directory still
    // holds two facilities below.
    EXPECT_EQ(nullptr, nrdlib_add_application_facility(session, app, "u", 36, 34));
    EXPECT_EQ(nullptr, nrdlib_add_application_facility(session, nullptr, "u", 36, NRDLIB_FACILITY_RICH_CLIENT));

    NRDLibMessage* result = nullptr;
    // A facility search takes the application's id in this attribute form, while an application
    // search takes the bare id.
    const std::string filter = "nrdFullyQualifiedObjectId=" + id;
    ASSERT_EQ(0, nrdlib_search_ext_s(session, filter.c_str(), NRDLIB_SEARCH_FACILITIES, &result)) << lastError();
    std::vector<std::string> types;
    NRDLibEntry* entry = nullptr;
    // The cursor drives the loop and the entry is written through the second argument. Both are
    // used only until the result is released.
    for (NRDLibEntry* c = nrdlib_first_entry(session, &entry, result); c; c = nrdlib_next_entry(session, &entry, c)) {
        types.push_back(firstValue(entry, NRDLIB_ATTR_FACILITY_TYPE));
        EXPECT_EQ("ON", firstValue(entry, NRDLIB_ATTR_FACILITY_STATUS));
        // An attribute number the library does not know gives null, not an empty array.
        EXPECT_EQ(nullptr, nrdlib_get_entry_vals(entry, 99));
    }
    nrdlib_nrdmessage_free(result);
    // The order in which a directory returns entries is not fixed, so the types are sorted before
    // they are compared.
    std::sort(types.begin(), types.end());
    EXPECT_EQ((std::vector<std::string>{"FACILITY_APPLICATION_INTERNAL_1", "FACILITY_RICH_CLIENT"}), types);
    std::vector<LdapEntry> facilities = slapd.search(firstValue(app, NRDLIB_ATTR_DN), "(objectClass=nrdFacility)");
    ASSERT_EQ(2u, facilities.size());
    for (LdapEntry& f : facilities) {
        EXPECT_EQ(std::vector<std::string>{"36"}, f["nrdfacilityclass"]);
        // Only the rich client was given a URL, so only its entry has the attribute.
        EXPECT_EQ(f["nrdfacilitytype"][0] == "FACILITY_RICH_CLIENT" ? 1u : 0u, f.count("nrdbaseurl"));
    }

    // The same id again is refused with the directory's reason.
    const char* again[] = {"DB-2", "Name", nullptr};
    EXPECT_EQ(nullptr, nrdlib_register_application_server(session, NRDLIB_APPLICATION_SERVER, id.c_str(), again));
    EXPECT_NE(std::string::npos, lastError().find("Already exists")) << lastError();

    // Removal takes the facilities with it.
    EXPECT_EQ(0, nrdlib_remove_object_entry(session, app));
    EXPECT_TRUE(withId(id).empty());
    // LDAP deletes only entries without children, so the application could not have gone while its
    // facilities remained.
    EXPECT_TRUE(slapd.search(SlapdServer::suffix(), "(objectClass=nrdFacility)").empty());
    // Removing the object in the directory does not release the local entries; the caller still
    // owns all three.
    nrdlib_free_entry(app);
    nrdlib_free_entry(client);
    nrdlib_free_entry(web);
}

TEST_F(DirectoryLibrary, HostileIdsReachOnlyTheirOwnEntries) {
    startSlapd();
    NRDLibSession* session = open();
    ASSERT_NE(nullptr, session) << lastError();
    // Each odd id would act as syntax if it were not escaped: "*" matches everything in a filter,
    // the second closes the filter and opens another, the comma splits a DN, and a trailing blank
    // is dropped from one. "plain" is the ordinary case among them.
    const std::vector<std::string> ids = {"*", "x)(objectClass=*", "a,b=c", "plain", "with space "};
    std::vector<NRDLibEntry*> apps;
    for (const std::string& id : ids) {
        const char* values[] = {"DB", "N", nullptr};
        apps.push_back(nrdlib_register_application_server(session, NRDLIB_APPLICATION_SERVER, id.c_str(), values));
        ASSERT_NE(nullptr, apps.back()) << id << ": " << lastError();
        EXPECT_EQ(id, firstValue(apps.back(), NRDLIB_ATTR_OBJECT_ID));
        // The URL carries the id, so a facility found later shows whose it is.
        NRDLibEntry* f = nrdlib_add_application_facility(session, apps.back(), ("url-" + id).c_str(), 36,
                                                         NRDLIB_FACILITY_RICH_CLIENT);
        ASSERT_NE(nullptr, f) << id << ": " << lastError();
        nrdlib_free_entry(f);
    }
    for (size_t i = 0; i < ids.size(); ++i) {
        const std::string& id = ids[i];
        NRDLibMessage* result = nullptr;
        ASSERT_EQ(0, nrdlib_search_ext_s(session, id.c_str(), NRDLIB_SEARCH_APPLICATION, &result)) << id;
        NRDLibEntry* entry = nullptr;
        NRDLibEntry* cursor = nrdlib_first_entry(session, &entry, result);
        ASSERT_NE(nullptr, cursor) << id;
        EXPECT_EQ(id, firstValue(entry, NRDLIB_ATTR_OBJECT_ID));
        // An unescaped "*" would match all five applications and give a second entry here.
        EXPECT_EQ(nullptr, nrdlib_next_entry(session, &entry, cursor)) << id;
        nrdlib_nrdmessage_free(result);

        // Change the facility of this id only.
        const std::string filter = "nrdFullyQualifiedObjectId=" + id;
        ASSERT_EQ(0, nrdlib_search_ext_s(session, filter.c_str(), NRDLIB_SEARCH_FACILITIES, &result)) << id;
        ASSERT_NE(nullptr, nrdlib_first_entry(session, &entry, result)) << id;
        EXPECT_EQ(nullptr, nrdlib_next_entry(session, &entry, entry)) << id;
        // Starts again at the first entry, because the call above was given the same variable to
        // write to.
        nrdlib_first_entry(session, &entry, result);
        EXPECT_EQ("url-" + id, firstValue(entry, NRDLIB_ATTR_BASE_URL));
        const char* off[] = {"OFF", nullptr};
        // The DN comes from the entry that was found, so the test does not have to escape the id
        // itself.
        EXPECT_EQ(0, nrdlib_modify_ext_s(session, firstValue(entry, NRDLIB_ATTR_DN).c_str(), NRDLIB_MODIFY_REPLACE,
                                         NRDLIB_ATTR_FACILITY_STATUS, off));
        nrdlib_nrdmessage_free(result);
        // One more facility is off after each round: 1 after "*", 2 after the next id, and 5 at
        // the end. A change that reached other entries would make the count too high.
        size_t offCount = 0;
        for (const LdapEntry& f : slapd.search(SlapdServer::suffix(), "(nrdFacilityStatus=OFF)"))
            offCount += f.at("nrdbaseurl")[0].compare(0, 4, "url-") == 0 ? 1 : 0;
        EXPECT_EQ(i + 1, offCount) << id;
    }
    // Removing one leaves the others.
    for (size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(0, nrdlib_remove_object_entry(session, apps[i])) << ids[i] << ": " << lastError();
        EXPECT_TRUE(withId(ids[i]).empty()) << ids[i];
        // The ids later in the list have not been removed yet, so each must still have exactly one
        // entry.
        for (size_t j = i + 1; j < ids.size(); ++j) EXPECT_EQ(1u, withId(ids[j]).size()) << ids[j];
        nrdlib_free_entry(apps[i]);
    }
}

TEST_F(DirectoryLibrary, CallsThatNeverReachTheDirectory) {
    startSlapd();
    NRDLibSession* session = open();
    ASSERT_NE(nullptr, session) << lastError();
    // A pointer that is not null and must not be followed: the call has to overwrite it with null
    // even though it fails.
    NRDLibMessage* result = reinterpret_cast<NRDLibMessage*>(1);
    EXPECT_EQ(-1, nrdlib_search_ext_s(nullptr, "x", NRDLIB_SEARCH_APPLICATION, &result));
    EXPECT_EQ(nullptr, result);
    NRDLibEntry* entry = reinterpret_cast<NRDLibEntry*>(1);
    EXPECT_EQ(nullptr, nrdlib_first_entry(session, &entry, nullptr));
    EXPECT_EQ(nullptr, entry);
    EXPECT_EQ(nullptr, nrdlib_next_entry(session, &entry, nullptr));
    EXPECT_EQ(nullptr, nrdlib_get_entry_vals(nullptr, NRDLIB_ATTR_DN));
    const char* values[] = {"v", nullptr};
    EXPECT_EQ(-1, nrdlib_modify_ext_s(nullptr, "cn=x", NRDLIB_MODIFY_REPLACE, NRDLIB_ATTR_BASE_URL, values));
    EXPECT_EQ(nullptr, nrdlib_register_application_server(nullptr, NRDLIB_APPLICATION_SERVER, "x", values));
    // Answered at once even by a directory that hangs: nothing is sent.
    slapd.pause();
    // The server is paused, so a call that sent a request would wait for its time-out. Staying
    // under half a second for all five calls shows that they are answered locally.
    const auto start = Clock::now();
    // 32 is LDAP's code for an object that does not exist; an empty DN is answered with it.
    EXPECT_EQ(32, nrdlib_modify_ext_s(session, "", NRDLIB_MODIFY_REPLACE, NRDLIB_ATTR_BASE_URL, values));
    // -9 is the LDAP library's code for a bad parameter: here an operation that is not supported,
    // then an attempt to change the DN as an attribute, then an unknown kind of search.
    EXPECT_EQ(-9, nrdlib_modify_ext_s(session, "cn=x", 2, NRDLIB_ATTR_BASE_URL, values));
    EXPECT_EQ(-9, nrdlib_modify_ext_s(session, "cn=x", NRDLIB_MODIFY_REPLACE, NRDLIB_ATTR_DN, values));
    EXPECT_EQ(-9, nrdlib_search_ext_s(session, "x", 5008, &result));
    EXPECT_EQ(32, nrdlib_remove_object_entry(session, nullptr));
    EXPECT_LT(secondsSince(start), 0.5);
    // The next search is really sent and needs a server that answers.
    slapd.resume();
    // An application the directory does not know has no facilities.
    EXPECT_EQ(0, nrdlib_search_ext_s(session, "nrdFullyQualifiedObjectId=none", NRDLIB_SEARCH_FACILITIES, &result));
    // No match is a success with a null result, so a caller has to test the pointer as well as the
    // code.
    EXPECT_EQ(nullptr, result);
}

TEST_F(DirectoryLibrary, ADirectoryThatHangsCostsAtMostTheTimeOut) {
    startSlapd();
    NRDLibSession* session = open();
    ASSERT_NE(nullptr, session) << lastError();
    // The session has to be opened before the pause, because a bind would get no answer
    // afterwards.
    slapd.pause();
    NRDLibMessage* result = nullptr;
    auto start = Clock::now();
    EXPECT_NE(0, nrdlib_search_ext_s(session, "x", NRDLIB_SEARCH_APPLICATION, &result));
    // One second of slack is allowed on top of the library's own limit.
    EXPECT_LT(secondsSince(start), NRDLIB_TIMEOUT_SECONDS + 1.0);
    const char* values[] = {"v", nullptr};
    start = Clock::now();
    // A well-formed DN below the base, so that the request goes out; an empty one would be
    // answered without waiting.
    EXPECT_NE(0, nrdlib_modify_ext_s(session, ("nrdFullyQualifiedObjectId=x," + base).c_str(), NRDLIB_MODIFY_REPLACE,
                                     NRDLIB_ATTR_BASE_URL, values));
    EXPECT_LT(secondsSince(start), NRDLIB_TIMEOUT_SECONDS + 1.0);
    // The clock is restarted for each call, so the limit holds for every one of them and not for
    // their sum.
    start = Clock::now();
    EXPECT_EQ(nullptr, open());  // connects, but the bind is never answered
    EXPECT_LT(secondsSince(start), NRDLIB_TIMEOUT_SECONDS + 1.0);
    slapd.resume();
}

TEST_F(DirectoryLibrary, BindIdentityAndBaseDN) {
    SlapdServer::Options options;
    // With anonymous writes refused, a registration that succeeds later can only be due to the
    // bind.
    options.anonymousWrite = false;
    startSlapd(options);
    const char* values[] = {"DB", "N", nullptr};

    NRDLibSession* anonymous = open();
    ASSERT_NE(nullptr, anonymous) << lastError();
    // The anonymous session itself opens; only the write fails.
    EXPECT_EQ(nullptr, nrdlib_register_application_server(anonymous, NRDLIB_APPLICATION_SERVER, "a", values));

    // The identity counts for sessions opened from here on. A refused bind gives no session at
    // all, not an anonymous one.
    nrdlib_setbind_identity(SlapdServer::bindDN(), "wrong password");
    EXPECT_EQ(nullptr, open());
    EXPECT_NE(std::string::npos, lastError().find("Invalid credentials")) << lastError();
    // The error text may give the reason but must not repeat the password.
    EXPECT_EQ(std::string::npos, lastError().find("wrong password"));

    nrdlib_setbind_identity(SlapdServer::bindDN(), slapd.bindPassword().c_str());
    // Takes the place of the naming context the library would otherwise read from the server, so
    // new entries are placed below the container.
    nrdlib_setbase_dn(SlapdServer::container());
    NRDLibSession* bound = open();
    ASSERT_NE(nullptr, bound) << lastError();
    EXPECT_EQ(SlapdServer::container(), base);
    NRDLibEntry* app = nrdlib_register_application_server(bound, NRDLIB_APPLICATION_SERVER, "b", values);
    ASSERT_NE(nullptr, app) << lastError();
    EXPECT_EQ(std::string("nrdFullyQualifiedObjectId=b,") + SlapdServer::container(), firstValue(app, NRDLIB_ATTR_DN));
    EXPECT_EQ(1u, slapd.search(SlapdServer::container(), "(nrdFullyQualifiedObjectId=b)").size());
    nrdlib_free_entry(app);

    // The identity is still valid here, so it is the malformed base DN alone that stops the
    // session.
    nrdlib_setbase_dn("not a DN");
    EXPECT_EQ(nullptr, open());
}

TEST_F(DirectoryLibrary, TlsDemandsACertificateForTheHostName) {
    SlapdServer::Options options;
    options.tls = true;
    startSlapd(options);
    // Only the first row meets both conditions. The second changes the issuer and the third the
    // host name, so each refusal has one cause.
    struct Case {
        const char* host;
        bool trusted;
        bool opens;
    } cases[] = {
        {"127.0.0.1", true, true},
        {"127.0.0.1", false, false},  // issued by a CA not trusted
        {"localhost", true, false},  // the certificate names another host
    };
    for (const Case& c : cases) {
        // Has to be set before open, which checks the server's certificate against the CA in this
        // directory.
        nrdlib_setcertdb_path(((c.trusted ? slapd.caDir() : slapd.otherCaDir()) + "/").c_str());
        // The TLS port is passed explicitly, because the default of open is the plain one.
        NRDLibSession* session = open(c.host, 1, slapd.tlsPort());
        EXPECT_EQ(c.opens, session != nullptr) << c.host << " trusted " << c.trusted << ": " << lastError();
    }
}

}  // namespace
