// The directory client against a real slapd: configuration, the
// application and its facilities, the record of the last matching facility,
// and what it answers when nothing matched or nothing is connected.
#include "server/directory/nrd_interface.h"

#include <gtest/gtest.h>

#include <string>

#include "server/core/persistent_options.h"
#include "support/slapd_fixture.h"
#include "tests/database/store/temp_data_dir.h"

using namespace OrvexdProtocol;

namespace {

using orvextest::SlapdServer;

// Each test has its own option store and its own slapd, while the client comes from getInterface
// and is not owned by the fixture. A test therefore has to call configure and then initialize, and
// TearDown disconnects the client so that no connection is carried into the next test.
class DirectoryClient : public TempDataDir {
protected:
    void SetUp() override {
        TempDataDir::SetUp();
        ASSERT_TRUE(slapd.start()) << slapd.error();
    }
    void TearDown() override {
        // Disconnects while slapd and the data directory still exist.
        nrd.uninitialize();
        TempDataDir::TearDown();
    }

    // slapd has to be running already, because its port is stored here. A null from setOptionValue
    // means that the value was taken.
    void configure() {
        ASSERT_EQ(nullptr, setOptionValue("nrdEnabled", ""));
        ASSERT_EQ(nullptr, setOptionValue("nrdHostName", "127.0.0.1"));
        ASSERT_EQ(nullptr, setOptionValue("nrdPortNumber", std::to_string(slapd.port())));
    }

    // A registered application with its rich-client facility.
    std::string registerWithClient(const std::string& url) {
        // Goes in empty and is filled by the client with the id of the new entry.
        std::string id;
        EXPECT_EQ("", nrd.registerApplication(id, "DB", "Name"));
        // Takes no id: the facility goes under the application the client registered just before,
        // so the order of these two calls matters.
        EXPECT_EQ("", nrd.createClientFacility(url, 36));
        return id;
    }

    std::string statusInDirectory(const std::string& id) {
        // Asks slapd directly instead of the client, so a test compares what was really stored.
        // The result is empty unless exactly one facility matches, so a duplicate fails the
        // comparison too.
        auto found = slapd.search("nrdFullyQualifiedObjectId=" + id + "," + SlapdServer::suffix(),
                                  "(nrdFacilityType=FACILITY_RICH_CLIENT)");
        return found.size() == 1 ? found[0]["nrdfacilitystatus"][0] : "";
    }

    SlapdServer slapd;
    NRDInterface& nrd = *NRDInterface::getInterface();
};

TEST_F(DirectoryClient, NotConfiguredDoesNothing) {
    EXPECT_FALSE(nrd.isNRDConfigured());
    // With nothing configured there is nothing to connect to, and that counts as success. The
    // missing connection is reported only by the calls that need one.
    EXPECT_TRUE(nrd.initialize());
    EXPECT_TRUE(nrd.uninitialize());
    std::string id;
    EXPECT_EQ("The ORVEX server is not connected to HVK", nrd.registerApplication(id, "DB", "Name"));
}

TEST_F(DirectoryClient, PortSettings) {
    // Absent, empty and "0" all give port 0 without a refusal. Text, a negative number or a port
    // above 65535 gives -1 and marks the settings as refused.
    struct Case {
        const char* value;  // null: absent
        int port;
        bool refused;
    } cases[] = {
        {nullptr, 0, false}, {"", 0, false},      {"0", 0, false},  {"389", 389, false},
        {"x", -1, true},     {"70000", -1, true}, {"-1", -1, true},
    };
    for (const Case& c : cases) {
        // The store accepts even "x"; the value is judged only when the options are read.
        if (c.value)
            ASSERT_EQ(nullptr, setOptionValue("nrdPortNumber", c.value));
        else
            deleteOptionValue("nrdPortNumber");
        // Made anew for each case, because the options are read on construction.
        NRDConfigurationOptions options;
        EXPECT_EQ(c.port, options.nrdPortNumber) << (c.value ? c.value : "absent");
        EXPECT_EQ(c.refused, options.settingsRefused) << (c.value ? c.value : "absent");
    }
    ASSERT_EQ(nullptr, setOptionValue("nrdSSLOption", "yes"));
    EXPECT_TRUE(NRDConfigurationOptions().settingsRefused);
}

TEST_F(DirectoryClient, RegistersAndKeepsTheFacilityUpToDate) {
    configure();
    ASSERT_TRUE(nrd.initialize());
    const std::string id = registerWithClient("orvex://h:1/?q");
    EXPECT_EQ(36u, id.size());
    // The client remembers the id of the application it registered.
    EXPECT_EQ(id, nrd.getRepositoryId());

    // Each flag starts at the opposite of the expected answer, so a call that left it untouched
    // would fail.
    bool online = false;
    EXPECT_EQ("", nrd.getFacilityStatus(id, online, NRD_FACILITY_RICH_CLIENT));
    EXPECT_TRUE(online);
    EXPECT_EQ("", nrd.setFacilityStatus(id, false, NRD_FACILITY_RICH_CLIENT));
    // Confirms the change in the directory itself before the client is asked again.
    EXPECT_EQ("OFF", statusInDirectory(id));
    EXPECT_EQ("", nrd.getFacilityStatus(id, online, NRD_FACILITY_RICH_CLIENT));
    EXPECT_FALSE(online);
    EXPECT_EQ("", nrd.setBaseURL(id, "orvex://other:2/?q", NRD_FACILITY_RICH_CLIENT));
    std::string url;
    EXPECT_EQ("", nrd.getBaseURL(id, url, NRD_FACILITY_RICH_CLIENT));
    EXPECT_EQ("orvex://other:2/?q", url);

    // A facility that does not exist is no error: the text is empty and the flag alone gives the
    // answer.
    bool registered = true;
    EXPECT_EQ("", nrd.isFacilityRegistered(id, registered, NRD_FACILITY_WVK));
    EXPECT_FALSE(registered);
    // Nothing matched: the modify of no entry fails.
    EXPECT_EQ(std::string(NRD_MODIFY_ERROR) + "32", nrd.setFacilityStatus(id, true, NRD_FACILITY_WVK));

    // The application entry found by a search outlives the search's result.
    EXPECT_EQ("", nrd.isRegistered(id, registered));
    EXPECT_TRUE(registered);
    EXPECT_EQ("", nrd.createWVKFacility("tcp://broker:61616", 36));
    EXPECT_EQ("", nrd.isFacilityRegistered(id, registered, NRD_FACILITY_WVK));
    EXPECT_TRUE(registered);

    EXPECT_EQ("", nrd.unregisterApplication(id));
    EXPECT_EQ("", nrd.isRegistered(id, registered));
    EXPECT_FALSE(registered);
    EXPECT_EQ("", nrd.unregisterApplication(id));  // none is no error
}

TEST_F(DirectoryClient, TheLastMatchingFacilityFillsTheRecord) {
    configure();
    ASSERT_TRUE(nrd.initialize());
    const std::string id = registerWithClient("orvex://first:1/?q");
    const std::string appDN = "nrdFullyQualifiedObjectId=" + id + "," + SlapdServer::suffix();
    // Added past the client, directly below the application, so that a search for this type finds
    // two entries that differ in id, URL and status.
    ASSERT_TRUE(slapd.add("dn: nrdFullyQualifiedObjectId=second," + appDN +
                          "\nobjectClass: nrdFacility\nnrdFullyQualifiedObjectId: second\n"
                          "nrdFacilityType: FACILITY_RICH_CLIENT\nnrdBaseURL: orvex://second:2/?q\n"
                          "nrdFacilityStatus: OFF\n"))
        << slapd.error();
    // The directory's own order decides which comes last.
    auto both = slapd.search(appDN, "(nrdFacilityType=FACILITY_RICH_CLIENT)", "one");
    // Guards the index below; with fewer entries both[1] would be out of range.
    ASSERT_EQ(2u, both.size());
    auto& last = both[1];
    NRDAppRegFacilityRecord record;
    EXPECT_EQ("", nrd.getFacilityRecord(id, record, NRD_FACILITY_RICH_CLIENT));
    EXPECT_EQ(last["nrdfullyqualifiedobjectid"][0], record.getFullyQualifiedID());
    EXPECT_EQ(last["nrdbaseurl"][0], record.getBaseURL());
    EXPECT_EQ(last["nrdfacilitystatus"][0], record.getApplicationStatus());
    // Only the status "ON" counts as online.
    EXPECT_EQ(last["nrdfacilitystatus"][0] == "ON", record.facilityOnlineStatus());
    EXPECT_EQ(last["dn"][0], record.getFullDN());
    EXPECT_EQ("FACILITY_RICH_CLIENT", record.getFacilityType());

    // The record is still filled from the look-up above. An unknown id returns no error text but
    // has to empty it, or the old facility would seem to match.
    EXPECT_EQ("", nrd.getFacilityRecord("unknown", record, NRD_FACILITY_RICH_CLIENT));
    EXPECT_EQ("", record.getFullDN());
}

TEST_F(DirectoryClient, ADirectoryThatIsGoneFailsTheConnect) {
    // The port is stored while slapd runs; after the stop nothing answers there.
    configure();
    slapd.stop();
    EXPECT_FALSE(nrd.initialize());
    NRDConfigurationOptions options;
    EXPECT_EQ("Could not connect to HVK server", nrd.connect(options));
    bool registered = true;
    // Without a connection the search fails with code -1 added to the error text, and the flag is
    // still set to false.
    EXPECT_EQ(std::string(NRD_SEARCH_ERROR) + "-1", nrd.isRegistered("x", registered));
    EXPECT_FALSE(registered);
}

}  // namespace
