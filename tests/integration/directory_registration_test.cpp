// A real orvexd registering in a real slapd: the first start, restarts after
// a clean end and after a crash, a second server for the same repository
// (refused with exit status 4), a copy that registers anew, a directory that
// is down, forgot the id or stops answering, the bind identity and TLS, and
// the directory settings through tarquel. The directory is read back with
// ldapsearch, never with the server's own code.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/server_fixture.h"
#include "support/slapd_fixture.h"

namespace {

using orvextest::LdapEntry;
using orvextest::OrvexdServer;
using orvextest::SlapdServer;
using Settings = std::map<std::string, std::string>;

// Runs orvexd against a slapd started for the test and compares what a run leaves behind: the
// directory's entries, the marker files and settings in the data directory, and the error log.
// start() returns once a client has been answered, so the registration is over and can be read at
// once; stop() shuts the server down through tarquel and waits for its exit. The repository id
// from the settings leads to the entries in the directory. Settings and markers stay in the data
// directory between runs, so starting the same OrvexdServer again with empty settings is a restart
// of the same database.
const char kRichClient[] = "FACILITY_RICH_CLIENT";
// Type of the facility whose base URL is the notification broker's address, while the rich-client
// facility carries the server's own or its web address.
const char kWebAccess[] = "FACILITY_APPLICATION_INTERNAL_1";
// Compared as a whole with the marker file, so the line break and the space after it count too.
const char kRegisteredText[] =
    "Only delete this file to register this database on a new HVK server\n with its current repository ID";
const char kValidIdText[] = "Only delete this file to register this database with a new repository ID";

std::string hostName() {
    char name[1001] = {};
    // gethostname need not terminate a name it cuts short; the zeroed buffer with its last byte
    // held back keeps the string terminated.
    gethostname(name, sizeof name - 1);
    return name;
}

std::string ownURL(uint16_t port) {
    return "orvex://" + hostName() + ":" + std::to_string(port) + "/?version=2&prodID=0&urn=";
}

// Gives the first value, and an empty string both for a missing attribute and for one without
// values; a test that must tell an attribute is absent uses count() on the entry. Names are passed
// in lower case, whatever their spelling in the directory.
std::string value(const LdapEntry& entry, const std::string& name) {
    auto it = entry.find(name);
    return it == entry.end() || it->second.empty() ? std::string() : it->second[0];
}

orvextest::RunResult tarquel(const std::vector<std::string>& args) {
    return orvextest::runProgram(TARQUEL_PATH, args, {}, 60);
}

// A listening socket on 127.0.0.1 that accepts nothing but answers connects.
struct Listener {
    Listener() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The port in the address is still zero, so bind has the kernel choose a free one and
        // getsockname writes it back. After listen the kernel completes connections by itself, up
        // to the backlog, without an accept.
        if (bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) == 0 && listen(fd, 16) == 0 &&
            getsockname(fd, reinterpret_cast<struct sockaddr*>(&address), &length) == 0)
            port = ntohs(address.sin_port);
    }
    ~Listener() { close(fd); }
    int fd = -1;
    // In host byte order; it stays zero if a step of the constructor failed, which the test checks
    // before using it.
    uint16_t port = 0;
};

class DirectoryRegistration : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(slapd.start(slapdOptions)) << slapd.error(); }

    // Needs a running slapd, whose port it reads, so call it from a test body and not from a
    // fixture's constructor.
    Settings directorySettings(const Settings& more = {}) const {
        Settings settings = {{"dataFormatVersion", "9"},   {"nrdEnabled", ""},
                             {"nrdHostName", "127.0.0.1"}, {"nrdPortNumber", std::to_string(slapd.port())},
                             {"databaseId", "DB-1"},       {"databaseName", "Requirements"}};
        // Assignment lets an entry of the caller replace the default: {"nrdPortNumber", "389x"}
        // takes the place of slapd's real port.
        for (const auto& m : more) settings[m.first] = m.second;
        return settings;
    }

    // Starts a server; empty settings keep those stored by an earlier run.
    void start(OrvexdServer& s, const Settings& settings, std::vector<std::string> extraArgs = {},
               orvextest::ProcessEnv env = {}) {
        OrvexdServer::Options options;
        options.settings = settings;
        options.extraArgs = std::move(extraArgs);
        options.env = std::move(env);
        // A fatal failure leaves this helper alone; the calling test goes on with its next line.
        ASSERT_TRUE(s.start(options)) << s.error() << s.stderrText();
        // It listens before it registers and serves after: a client answered
        // means the registration is over.
        orvextest::TestClient client(s.port());
        ASSERT_EQ(nullptr, client.connect());
        client.disconnect();
    }

    // Checks tarquel's exit status as well as the server's. Waiting for the exit matters: only
    // then is the offline status written, and the data directory free for another start.
    void stop(OrvexdServer& s) {
        orvextest::RunResult run = tarquel({"-K", "-d", std::to_string(s.port()) + "@127.0.0.1"});
        EXPECT_EQ(0, run.exit.status) << run.err;
        EXPECT_EQ(0, s.waitExit().status);
    }

    // Searches the whole suffix, so the number of entries tells whether a start took over a
    // registration or added one.
    std::vector<LdapEntry> applications() {
        return slapd.search(SlapdServer::suffix(), "(objectClass=nrdApplication)");
    }

    // The facilities of one type of the repository.
    std::vector<LdapEntry> facilities(const std::string& repositoryId, const std::string& type) {
        // The search begins at the repository's own entry, so facilities of another database in
        // the same directory do not show up.
        return slapd.search("nrdFullyQualifiedObjectId=" + repositoryId + "," + SlapdServer::suffix(),
                            "(&(objectClass=nrdFacility)(nrdFacilityType=" + type + "))");
    }

    // The one rich-client facility of the repository.
    LdapEntry richClient(const std::string& repositoryId) {
        std::vector<LdapEntry> found = facilities(repositoryId, kRichClient);
        // A wrong count fails the test without ending it; with no entry found an empty one is
        // returned, and value() then reads empty strings from it.
        EXPECT_EQ(1u, found.size());
        return found.empty() ? LdapEntry() : found[0];
    }

    // Reads the stored settings at each call, so a copy kept from before a restart can be compared
    // with the id after it. Without a stored id the result is empty.
    static std::string repositoryId(const OrvexdServer& s) {
        return orvextest::readSettings(s.dataDir())["repositoryId"];
    }
    static std::string errorLog(const OrvexdServer& s) { return orvextest::readFile(s.dataDir() + "/error_log.txt"); }
    static std::string marker(const OrvexdServer& s, const char* name) {
        return orvextest::readFile(s.dataDir() + "/" + name + ".txt");
    }

    // A second data directory holding the first one's settings and markers
    // (not its claim): the same database, copied.
    void copyDatabase(const OrvexdServer& from, OrvexdServer& to, bool withValidId) {
        // The settings carry the repository id, so both databases claim the same registration.
        ASSERT_EQ(nullptr, orvextest::writeSettings(to.dataDir(), orvextest::readSettings(from.dataDir())));
        orvextest::writeFile(to.dataDir() + "/nrd_registered.txt", marker(from, "nrd_registered"));
        // This marker decides what the copy does: with it the server insists on the id and is
        // refused while the first one is online, without it the server registers under a new id.
        if (withValidId) orvextest::writeFile(to.dataDir() + "/nrd_valid_id.txt", marker(from, "nrd_valid_id"));
    }

    // Derived fixtures change these in their constructors, which run before SetUp starts slapd.
    SlapdServer::Options slapdOptions;
    SlapdServer slapd;
    // Declared after slapd and so destroyed before it: the directory is still there when the
    // server goes.
    OrvexdServer server;
};

TEST_F(DirectoryRegistration, FirstStartRegistersAndShutdownMarksOffline) {
    start(server, directorySettings());
    const std::string id = repositoryId(server);
    // Fatal, because the searches below are built from this id.
    ASSERT_EQ(36u, id.size()) << "the id the directory registered: " << id;
    EXPECT_EQ(kValidIdText, marker(server, "nrd_valid_id"));
    EXPECT_EQ(kRegisteredText, marker(server, "nrd_registered"));
    EXPECT_EQ("", errorLog(server));

    std::vector<LdapEntry> apps = applications();
    ASSERT_EQ(1u, apps.size());
    EXPECT_EQ(id, value(apps[0], "nrdfullyqualifiedobjectid"));
    EXPECT_EQ("DB-1", value(apps[0], "nrddatabaseid"));
    EXPECT_EQ("Requirements", value(apps[0], "nrddatabasename"));
    EXPECT_EQ("24", value(apps[0], "nrdapplicationtype"));
    LdapEntry client = richClient(id);
    EXPECT_EQ(ownURL(server.port()), value(client, "nrdbaseurl"));
    EXPECT_EQ("ON", value(client, "nrdfacilitystatus"));
    EXPECT_TRUE(facilities(id, kWebAccess).empty()) << "notifications are off";

    stop(server);
    // A clean end keeps the facility's entry and changes its status.
    EXPECT_EQ("OFF", value(richClient(id), "nrdfacilitystatus"));
    EXPECT_EQ("", errorLog(server));
}

TEST_F(DirectoryRegistration, RestartsTakeTheFacilityOverAfterACleanEndOrACrash) {
    start(server, directorySettings());
    const std::string id = repositoryId(server);
    stop(server);

    // Offline: no connection test, the URL becomes this run's.
    start(server, {});
    EXPECT_EQ(id, repositoryId(server));
    EXPECT_EQ(ownURL(server.port()), value(richClient(id), "nrdbaseurl"));
    EXPECT_EQ("ON", value(richClient(id), "nrdfacilitystatus"));

    // Online after a crash, but nobody answers at the stored address.
    server.kill();
    unlink((server.dataDir() + "/servdata.dtc").c_str());  // the claim the crash left
    start(server, {});
    EXPECT_EQ(id, repositoryId(server));
    EXPECT_EQ(ownURL(server.port()), value(richClient(id), "nrdbaseurl"));
    EXPECT_EQ("ON", value(richClient(id), "nrdfacilitystatus"));
    // One entry shows that the restarts took the registration over; registering anew would have
    // added a second.
    EXPECT_EQ(1u, applications().size());
    EXPECT_EQ("", errorLog(server));
    stop(server);
}

// The stored URL is the restarted server's own address. A connection test would reach its own
// listening socket, which is not served until the registration is over, and so could take the
// server for another one.
TEST_F(DirectoryRegistration, ARestartOnTheSamePortAfterACrashTakesNoConnectionTest) {
    start(server, directorySettings());
    const std::string id = repositoryId(server);
    const uint16_t port = server.port();
    server.kill();  // "ON" at this very address, which the restart listens on before it registers
    // Started directly, to give it the killed server's port. The fixture's object does not know
    // this process, so its end is awaited by pid below and stop() is not used.
    const pid_t pid = orvextest::startProgram(
        ORVEXD_PATH, {"-H", server.homeDir(), "-s", server.dataDir(), "-p", std::to_string(port)}, {},
        server.root() + "/again.out", server.root() + "/again.err");
    ASSERT_GT(pid, 0);
    bool answered = false;
    // Up to 300 tries with a tenth of a second between them, about 30 seconds besides the connects
    // themselves.
    for (int i = 0; i < 300 && !answered; ++i) {
        orvextest::TestClient client(port);
        answered = client.connect() == nullptr;
        if (answered)
            client.disconnect();
        else
            usleep(100 * 1000);
    }
    ASSERT_TRUE(answered) << orvextest::readFile(server.root() + "/again.err");
    EXPECT_EQ(ownURL(port), value(richClient(id), "nrdbaseurl"));
    EXPECT_EQ("ON", value(richClient(id), "nrdfacilitystatus"));
    EXPECT_EQ("", errorLog(server));
    orvextest::RunResult run = tarquel({"-K", "-d", std::to_string(port) + "@127.0.0.1"});
    EXPECT_EQ(0, run.exit.status) << run.err;
    EXPECT_EQ(0, orvextest::waitProgram(pid).status);
    EXPECT_EQ("OFF", value(richClient(id), "nrdfacilitystatus"));
}

TEST_F(DirectoryRegistration, ASecondServerForTheSameRepositoryEndsWithStatus4) {
    start(server, directorySettings());
    const std::string id = repositoryId(server);
    OrvexdServer second;
    // With the valid-id marker the copy may not simply take a new id, so the conflict has to end
    // in a refusal.
    copyDatabase(server, second, true);
    const uint16_t port = orvextest::freeLoopbackPort();
    // This server is expected to end by itself, so it is run to its end instead of going through
    // start(), which waits for an answered client.
    orvextest::RunResult run =
        orvextest::runOrvexd({"-H", second.homeDir(), "-s", second.dataDir(), "-p", std::to_string(port)});
    // The status means something only if the process exited and was not ended by a signal.
    EXPECT_TRUE(run.exit.exited);
    EXPECT_EQ(4, run.exit.status) << run.err;
    const std::string refusal =
        "This database is already served at " + hostName() + ":" + std::to_string(server.port()) + ".";
    // The leading ": " and the final line break pin the message to the end of one log line,
    // whatever stands before it.
    EXPECT_NE(std::string::npos, errorLog(second).find(": " + refusal + "\n")) << errorLog(second);
    // The second server released its claim and left the registration alone.
    EXPECT_FALSE(orvextest::readFile(second.dataDir() + "/servdata.dtc").size() > 0);
    LdapEntry client = richClient(id);
    EXPECT_EQ(ownURL(server.port()), value(client, "nrdbaseurl"));
    EXPECT_EQ("ON", value(client, "nrdfacilitystatus"));
    EXPECT_TRUE(server.running());
    stop(server);
}

TEST_F(DirectoryRegistration, ACopyWithoutItsValidIdMarkerRegistersAnewAndKeepsTheOriginal) {
    start(server, directorySettings());
    const std::string id = repositoryId(server);
    OrvexdServer copy;
    copyDatabase(server, copy, false);
    start(copy, {});
    const std::string newId = repositoryId(copy);
    EXPECT_NE(id, newId);
    EXPECT_EQ(36u, newId.size());
    // The copy finds the old id online at another address, so it must leave that entry alone, and
    // it logs why.
    EXPECT_NE(std::string::npos, errorLog(copy).find(": Kept the registration of repository ID " + id +
                                                     ": it is online at " + ownURL(server.port()) + ".\n"))
        << errorLog(copy);
    EXPECT_EQ(2u, applications().size());
    EXPECT_EQ(ownURL(server.port()), value(richClient(id), "nrdbaseurl"));
    EXPECT_EQ(ownURL(copy.port()), value(richClient(newId), "nrdbaseurl"));
    EXPECT_EQ("ON", value(richClient(id), "nrdfacilitystatus"));
    // Stopping the copy must touch the facility under its own id alone; the original is still
    // serving.
    stop(copy);
    EXPECT_EQ("ON", value(richClient(id), "nrdfacilitystatus"));
    EXPECT_EQ("OFF", value(richClient(newId), "nrdfacilitystatus"));
    stop(server);
    EXPECT_EQ("OFF", value(richClient(id), "nrdfacilitystatus"));

    // Deleting the valid-id marker of a server that is offline: its own old
    // entry is removed and replaced.
    unlink((copy.dataDir() + "/nrd_valid_id.txt").c_str());
    start(copy, {});
    EXPECT_NE(newId, repositoryId(copy));
    EXPECT_TRUE(facilities(newId, kRichClient).empty());
    // Still two: the original's offline entry and the copy's new one, which took the place of the
    // entry removed.
    EXPECT_EQ(2u, applications().size());
    stop(copy);
}

TEST_F(DirectoryRegistration, AWebAddressWithAListenerIsNotProbed) {
    // It completes connects, so a probe of the stored web address would find somebody there and
    // could take it for a running server.
    Listener web;
    ASSERT_NE(0, web.port);
    // Scheme and host are lower-cased, the rest kept.
    const std::string port = std::to_string(web.port);
    start(server, directorySettings({{"urlPrefix", "HTTP://LocalHost:" + port + "/Web/Path"}}));
    const std::string id = repositoryId(server);
    const std::string prefixURL = "http://localhost:" + port + "/Web/Path/?version=2&prodID=0&urn=";
    EXPECT_EQ(prefixURL, value(richClient(id), "nrdbaseurl"));
    server.kill();  // the facility stays "ON" with the web address
    unlink((server.dataDir() + "/servdata.dtc").c_str());

    // Removing a setting takes the full stored map without it, since starting with empty settings
    // would keep urlPrefix.
    Settings settings = orvextest::readSettings(server.dataDir());
    settings.erase("urlPrefix");
    start(server, settings);
    EXPECT_EQ(ownURL(server.port()), value(richClient(id), "nrdbaseurl"));
    EXPECT_EQ("ON", value(richClient(id), "nrdfacilitystatus"));
    // The stored address was "ON" with a listener behind it, and still the server switched instead
    // of ending with status 4.
    EXPECT_NE(std::string::npos, errorLog(server).find(": Switching rich client URL from " + prefixURL + " to " +
                                                       ownURL(server.port()) + "\n"))
        << errorLog(server);
    stop(server);
}

TEST_F(DirectoryRegistration, TheDirectoryForgotTheIdOfARegisteredDatabase) {
    start(server, directorySettings());
    const std::string id = repositoryId(server);
    // The server ends first, while its directory can still record the offline status.
    stop(server);
    slapd.stop();
    SlapdServer fresh;
    ASSERT_TRUE(fresh.start()) << fresh.error();
    // Keeps the repository id and the rest and changes nothing but the port, so the server brings
    // a known id to a directory without entries.
    Settings settings = orvextest::readSettings(server.dataDir());
    settings["nrdPortNumber"] = std::to_string(fresh.port());
    start(server, settings);
    EXPECT_NE(std::string::npos, errorLog(server).find(": Repository ID not recognized by HVK.\n")) << errorLog(server);
    // With the registered marker in place the server does not register by itself: it reports the
    // unknown id, keeps it and goes on serving.
    EXPECT_TRUE(fresh.search(SlapdServer::suffix(), "(objectClass=nrdApplication)").empty());
    EXPECT_EQ(id, repositoryId(server));
    stop(server);

    // Without the registered marker it registers again under the same id.
    unlink((server.dataDir() + "/nrd_registered.txt").c_str());
    // The port of the new directory was stored by the run before, so empty settings lead there
    // again.
    start(server, {});
    std::vector<LdapEntry> apps = fresh.search(SlapdServer::suffix(), "(objectClass=nrdApplication)");
    ASSERT_EQ(1u, apps.size());
    EXPECT_EQ(id, value(apps[0], "nrdfullyqualifiedobjectid"));
    EXPECT_EQ(kRegisteredText, marker(server, "nrd_registered"));
    stop(server);
}

TEST_F(DirectoryRegistration, FailedRegistrationsLeaveTheServerServing) {
    // The map is built with a database id, so the missing one has to be made by erasing it.
    Settings noDatabaseId = directorySettings();
    noDatabaseId.erase("databaseId");
    struct Case {
        const char* why;
        Settings settings;
        const char* logged;
    } cases[] = {
        {"nobody listens", directorySettings({{"nrdPortNumber", std::to_string(orvextest::freeLoopbackPort())}}),
         "Failed to initialise HVK library"},
        {"a port that is no number", directorySettings({{"nrdPortNumber", "389x"}}),
         "Failed to initialise HVK library"},
        {"a base DN that is none", directorySettings({{"nrdBaseDN", "no DN"}}), "Failed to initialise HVK library"},
        {"no database id", noDatabaseId, "The database identifier is not available to use as an alias."},
    };
    for (const Case& c : cases) {
        OrvexdServer s;
        // start() already shows that a client is answered despite the failure, and stop() that the
        // server still ends with status 0.
        start(s, c.settings);
        EXPECT_EQ("", repositoryId(s)) << c.why;
        EXPECT_NE(std::string::npos, errorLog(s).find(std::string(": ") + c.logged + "\n"))
            << c.why << ": " << errorLog(s);
        EXPECT_EQ("", marker(s, "nrd_valid_id")) << c.why;
        EXPECT_EQ("", marker(s, "nrd_registered")) << c.why;
        stop(s);
    }
    // The case without a database id does use the working directory's port, so this also shows
    // that it left no entry there.
    EXPECT_TRUE(applications().empty());
}

TEST_F(DirectoryRegistration, NotificationsOffSetAWebAccessFacilityOffline) {
    start(server, directorySettings());
    const std::string id = repositoryId(server);
    stop(server);
    const std::string appDN = "nrdFullyQualifiedObjectId=" + id + "," + SlapdServer::suffix();
    // The first run made the application entry this facility is placed under. It is added by hand
    // as "ON", since a server with notifications off makes none itself.
    ASSERT_TRUE(slapd.add("dn: nrdFullyQualifiedObjectId=web," + appDN +
                          "\nobjectClass: nrdFacility\nnrdFullyQualifiedObjectId: web\nnrdFacilityType: " + kWebAccess +
                          "\nnrdBaseURL: tcp://broker:61616\nnrdFacilityStatus: ON\n"))
        << slapd.error() << id;
    start(server, {});
    std::vector<LdapEntry> web = facilities(id, kWebAccess);
    ASSERT_EQ(1u, web.size());
    EXPECT_EQ("OFF", value(web[0], "nrdfacilitystatus"));
    // Turning the web-access facility off must not touch the rich client's.
    EXPECT_EQ("ON", value(richClient(id), "nrdfacilitystatus"));
    stop(server);
}

TEST_F(DirectoryRegistration, TheWebAccessFacilityFollowsTheNotificationBroker) {
    // A producer exists whether or not a broker answers, which is all the
    // registration looks at.
    const std::string first = "tcp://127.0.0.1:" + std::to_string(orvextest::freeLoopbackPort());
    // Another free port, so the two broker addresses can be told apart; nothing needs to listen on
    // either.
    const std::string second = "tcp://127.0.0.1:" + std::to_string(orvextest::freeLoopbackPort());
    start(server, directorySettings({{"dcnEnabled", "True"}, {"dcnBrokerUri", first}, {"dcnChannelName", "changes"}}));
    const std::string id = repositoryId(server);
    std::vector<LdapEntry> web = facilities(id, kWebAccess);
    ASSERT_EQ(1u, web.size()) << errorLog(server);
    EXPECT_EQ(first, value(web[0], "nrdbaseurl"));
    EXPECT_EQ("ON", value(web[0], "nrdfacilitystatus"));
    EXPECT_EQ("36", value(web[0], "nrdfacilityclass"));
    stop(server);
    EXPECT_EQ("OFF", value(facilities(id, kWebAccess)[0], "nrdfacilitystatus"));

    // Another broker: the facility follows it.
    start(server, {}, {"-dcnBrokerUri", second});
    web = facilities(id, kWebAccess);
    ASSERT_EQ(1u, web.size());
    EXPECT_EQ(second, value(web[0], "nrdbaseurl"));
    EXPECT_EQ("ON", value(web[0], "nrdfacilitystatus"));
    EXPECT_NE(std::string::npos, errorLog(server).find(": Switching WVK broker from " + first + " to " + second + "\n"))
        << errorLog(server);
    stop(server);

    // Notifications off: the facility stays registered, offline.
    start(server, {}, {"-dcnDisable"});
    web = facilities(id, kWebAccess);
    ASSERT_EQ(1u, web.size());
    EXPECT_EQ("OFF", value(web[0], "nrdfacilitystatus"));
    EXPECT_EQ("ON", value(richClient(id), "nrdfacilitystatus"));
    stop(server);
}

TEST_F(DirectoryRegistration, DirectorySettingsThroughTarquel) {
    start(server, directorySettings());
    const std::string id = repositoryId(server);
    const std::string address = std::to_string(server.port()) + "@127.0.0.1";
    orvextest::RunResult run = tarquel({"-urlPrefix", "HTTP://Web.EXAMPLE:8080/Path", "-nrdUserFilterLimit", "70",
                                        "-nrdGroupFilterLimit", "80", "-d", address});
    EXPECT_EQ(0, run.exit.status) << run.err;
    EXPECT_EQ("http://web.example:8080/Path/?version=2&prodID=0&urn=", value(richClient(id), "nrdbaseurl"));
    Settings stored = orvextest::readSettings(server.dataDir());
    EXPECT_EQ("70", stored["nrdUserFilterLimit"]);
    EXPECT_EQ("80", stored["nrdGroupFilterLimit"]);

    // A directory that stops answering holds the request no longer than
    // its time-outs; the server goes on serving.
    slapd.pause();
    // A steady clock, so that a change of the system time cannot distort the measured wait.
    const auto begin = std::chrono::steady_clock::now();
    run = tarquel({"-urlPrefix", "http://other.example", "-d", address});
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    EXPECT_EQ(0, run.exit.status) << run.err;
    EXPECT_LT(seconds, 5.0);
    orvextest::TestClient client(server.port());
    // slapd is still paused here, so the answer shows that the server serves without its
    // directory.
    EXPECT_EQ(nullptr, client.connect());
    client.disconnect();
    // Resumed before stop(), whose shutdown writes the offline status to the directory.
    slapd.resume();
    // The new prefix was stored although the directory could not take it over.
    EXPECT_EQ("http://other.example", orvextest::readSettings(server.dataDir())["urlPrefix"]);
    stop(server);
}

TEST_F(DirectoryRegistration, ADirectoryThatGoesAwayWhileTheServerRuns) {
    start(server, directorySettings());
    slapd.stop();
    const std::string address = std::to_string(server.port()) + "@127.0.0.1";
    orvextest::RunResult run = tarquel({"-urlPrefix", "http://web.example", "-d", address});
    // The setting is the server's own, so tarquel reports success even with no directory to
    // update.
    EXPECT_EQ(0, run.exit.status) << run.err;
    stop(server);  // the facilities cannot be set offline: it ends all the same
}

class BoundDirectoryRegistration : public DirectoryRegistration {
protected:
    // Without anonymous writes slapd takes entries only from a bound identity, so registering
    // depends on the DN and password.
    BoundDirectoryRegistration() { slapdOptions.anonymousWrite = false; }
};

TEST_F(BoundDirectoryRegistration, RegistersWithTheBindIdentityAndNeverShowsThePassword) {
    Settings settings = directorySettings({{"nrdBindDN", SlapdServer::bindDN()}});
    settings.erase("databaseName");  // counts as empty, which the entry leaves out
    OrvexdServer wrong;
    // The bind DN comes from the settings and the password from the environment. A wrong one fails
    // the registration, but the server still starts and serves.
    start(wrong, settings, {}, {{{"ORVEXnrdBindPassword", "Not-The-Password-9"}}, {}});
    EXPECT_NE(std::string::npos, errorLog(wrong).find(": Failed to initialise HVK library\n"));
    stop(wrong);

    start(server, settings, {}, {{{"ORVEXnrdBindPassword", slapd.bindPassword()}}, {}});
    const std::string id = repositoryId(server);
    ASSERT_EQ(36u, id.size()) << errorLog(server);
    EXPECT_EQ("ON", value(richClient(id), "nrdfacilitystatus"));
    std::vector<LdapEntry> apps = applications();
    ASSERT_EQ(1u, apps.size());
    // count() and not value(), which would give an empty string for an empty attribute too.
    EXPECT_EQ(0u, apps[0].count("nrddatabasename"));
    stop(server);
    EXPECT_EQ("OFF", value(richClient(id), "nrdfacilitystatus"));
    // Both servers have ended by now, so the texts include what they wrote while shutting down.
    // The rejected password is looked for as well as the right one.
    for (const OrvexdServer* s : {&wrong, &server}) {
        for (const std::string& text : {s->logText(), s->stderrText(), errorLog(*s),
                                        orvextest::readFile(s->dataDir() + "/server_settings.dtc")}) {
            EXPECT_EQ(std::string::npos, text.find(slapd.bindPassword()));
            EXPECT_EQ(std::string::npos, text.find("Not-The-Password-9"));
        }
    }
}

class TlsDirectoryRegistration : public DirectoryRegistration {
protected:
    TlsDirectoryRegistration() { slapdOptions.tls = true; }
};

TEST_F(TlsDirectoryRegistration, RegistersOnlyWithATrustedCertificate) {
    // The TLS port takes the place of the plain one that directorySettings() fills in.
    const Settings settings =
        directorySettings({{"nrdPortNumber", std::to_string(slapd.tlsPort())}, {"nrdSSLOption", "1"}});
    OrvexdServer untrusted;
    // This directory holds another authority's certificate, so slapd's cannot be verified and the
    // registration must fail before an entry is written.
    start(untrusted, settings, {"-certdb", slapd.otherCaDir()});
    EXPECT_NE(std::string::npos, errorLog(untrusted).find(": Failed to initialise HVK library\n"));
    stop(untrusted);
    EXPECT_TRUE(applications().empty());

    // The same settings with the authority that issued slapd's certificate: the outcome differs by
    // the trusted certificates alone.
    start(server, settings, {"-certdb", slapd.caDir()});
    const std::string id = repositoryId(server);
    ASSERT_EQ(36u, id.size()) << errorLog(server);
    EXPECT_EQ("ON", value(richClient(id), "nrdfacilitystatus"));
    stop(server);
}

}  // namespace
