// Archive and restore with orvexd in secure mode: the helpers report back
// over TLS with the server's own key database and label, dial 127.0.0.1 and
// expect the subject of that label's certificate, here a name that is not
// the address. This process's client speaks TLS too, so the test runs in a
// process of its own (as ctest runs every test).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "database/client/client_requests.h"
#include "database/client/client_tls.h"
#include "database/protocol/packet.h"
#include "file_requests.h"
#include "general/runtime/globals.h"
#include "support/server_fixture.h"
#include "support/tls_material.h"

namespace {

using namespace orvextest;
using namespace OrvexdProtocol;
using filetest::render;

// One job request on the connection and its reply; progress packets on the
// way are counted.
std::string job(ClientConnection& c, char type, const std::vector<Arg>& args, int* progress) {
    dbp_packet* request = makePacket('B', type, args);
    const char* error = db_client_sendPacket(c, request, 0);
    dbp_destroyPacket(request);
    if (error) return std::string("send: ") + error;
    for (;;) {
        dbp_packet* reply = nullptr;
        if (const char* e = db_client_receivePacket(c, &reply, 60)) return std::string("receive: ") + e;
        PacketPtr kept(reply);
        if (reply->packetClass == 'B' && reply->packetType == 'P') {
            ++*progress;
            continue;
        }
        return render(reply);
    }
}

TEST(ArchiveOverTls, HelpersReportOverTlsExpectingTheLabelsSubject) {
    TlsMaterial material;
    ASSERT_TRUE(material.ok()) << material.error();
    ASSERT_TRUE(material.issue("server", "localhost", true, TlsMaterial::Current, true)) << material.error();
    ASSERT_TRUE(material.issue("alice", "alice")) << material.error();
    const std::string serverDb = material.keyDatabase("server", {{"server", "server"}}, {material.caFile()});
    static std::string clientDb;
    clientDb = material.keyDatabase("alice", {{"alice", "alice"}}, {material.caFile()});
    ASSERT_NE("", serverDb) << material.error();
    ASSERT_NE("", clientDb) << material.error();

    OrvexdServer server;
    OrvexdServer::Options options;
    options.logLevel = 3;
    options.extraArgs = {"-secure", "on", "-keyDB", serverDb, "-certName", "server", "-timeout", "5000"};
    ASSERT_TRUE(server.start(options)) << server.error() << server.stderrText();
    std::filesystem::create_directories(server.dataDir() + "/db/sub");
    writeFile(server.dataDir() + "/db/a.txt", "alpha");
    writeFile(server.dataDir() + "/db/sub/b.txt", std::string(70000, 'b'));

    // Our client names the host its certificate carries.
    secureModeFilePath = clientDb.c_str();
    db_client_installTlsStage();
    ClientConnection c;
    ASSERT_EQ(nullptr, db_client_connect(c, server.port(), "localhost", "tester", "testhost", -1, nullptr));

    int progress = 0;
    EXPECT_EQ("S S'/db.zip' L",
              job(c, 'B', {Arg::S("/db"), Arg::S(""), Arg::S(""), Arg::S("db.zip")}, &progress).substr(0, 14));
    EXPECT_EQ("S S'/db.zip' L0 L0", job(c, 'R', {Arg::S("/db.zip"), Arg::S("/copy"), Arg::L(0)}, &progress));
    EXPECT_EQ("alpha", readFile(server.dataDir() + "/copy/a.txt"));
    EXPECT_EQ(std::string(70000, 'b'), readFile(server.dataDir() + "/copy/sub/b.txt"));
    // Both helpers connected over TLS and their reports ended the jobs.
    EXPECT_GE(progress, 2);
    EXPECT_TRUE(server.waitForLog("connected (zip@localhost)")) << server.logText();
    EXPECT_TRUE(server.waitForLog("connected (unzip@localhost)")) << server.logText();
    EXPECT_EQ(std::string::npos, server.stderrText().find("cannot report")) << server.stderrText();
    db_client_disconnect(c);
}

}  // namespace
