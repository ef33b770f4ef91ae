// The client library against a real orvexd: the challenge connect and its
// answer, and a broken connection taken over by a reconnect that answers the
// new challenge before its request goes again.
#include <gtest/gtest.h>

#include <string>

#include "database/client/client_requests.h"
#include "support/server_fixture.h"

using namespace OrvexdProtocol;
using orvextest::OrvexdServer;
using orvextest::TestClient;

TEST(ClientAgainstServer, ReconnectTakesTheSessionOver) {
    OrvexdServer server;
    ASSERT_TRUE(server.start()) << server.error() << server.stderrText();
    TestClient client(server.port());
    ASSERT_EQ(nullptr, client.connect()) << server.logText();
    const int32_t connId = client.connId();
    ASSERT_TRUE(server.waitForLog("Admin Challenge/Response success", 10)) << server.logText();

    char* value = nullptr;
    ASSERT_EQ(nullptr, db_getServerOption(client.conn(), "dataFormatVersion", &value)) << server.logText();
    EXPECT_STREQ("9", value);

    for (int round = 0; round < 2; ++round) {
        client.breakConnection();
        value = nullptr;
        ASSERT_EQ(nullptr, db_getServerOption(client.conn(), "dataFormatVersion", &value)) << "round " << round << "\n"
                                                                                           << server.logText();
        EXPECT_STREQ("9", value);
        EXPECT_EQ(connId, client.connId());
        EXPECT_TRUE(client.conn().pendingChallenge.empty());
    }
    std::string recovered = "process " + std::to_string(connId) + " recovered";
    EXPECT_TRUE(server.waitForLog(recovered, 10)) << server.logText();
    // One accepted answer per connection, none refused.
    std::string log = server.logText();
    size_t answers = 0;
    for (size_t at = log.find("Admin Challenge/Response success"); at != std::string::npos;
         at = log.find("Admin Challenge/Response success", at + 1))
        ++answers;
    EXPECT_EQ(3u, answers) << log;
    EXPECT_EQ(std::string::npos, log.find("ERROR during Admin Challenge/Response")) << log;
    client.disconnect();
    EXPECT_FALSE(db_client_connected(client.conn()));
}
