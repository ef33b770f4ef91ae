// Connect, challenge and version limits against a real orvexd.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "database/client/client_requests.h"
#include "support/server_fixture.h"

namespace {

using namespace orvextest;
using OrvexdProtocol::dbp_packet;
using Packet = std::unique_ptr<dbp_packet, PacketDeleter>;

TEST(AdminConnect, ClientLibraryConnectsWithTheChallenge) {
    OrvexdServer server;
    ASSERT_TRUE(server.start()) << server.error() << server.stderrText();
    TestClient client(server.port());
    ASSERT_EQ(client.connect(), nullptr);
    EXPECT_GT(client.connId(), 0);
    EXPECT_EQ(client.conn().serverMajor, 10);
    EXPECT_EQ(client.conn().serverMinor, 5);
    client.disconnect();
}

}  // namespace
