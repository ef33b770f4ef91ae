// Every peer orvexd refuses in the TLS handshake leaves its own
// "received invalid socket" line, also when the refusal comes inside the
// accept (the peer's bytes were there already) for several peers in a row.
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/tls_server.h"

namespace {

using namespace orvextest;

TEST(TlsRefusedLines, EachPeerRefusedInTheAcceptIsWritten) {
    TlsServer t;
    ASSERT_TRUE(t.ok()) << t.error();
    ASSERT_TRUE(t.start()) << t.error();
    const std::string line =
        "received invalid socket: SecureCommsException: QMXit SocInit failed: The peer sent a message that is not TLS";
    // Held while the peers connect and send plain text, so that the server
    // finds each one's bytes at its accept.
    ASSERT_EQ(0, kill(t.server.pid(), SIGSTOP));
    std::vector<std::unique_ptr<RawConnection>> peers;
    for (int i = 0; i < 3; ++i) {
        peers.emplace_back(new RawConnection());
        EXPECT_EQ(nullptr, peers.back()->open(t.server.port()));
        EXPECT_EQ(nullptr, peers.back()->sendBytes("A 0 0 0 1 plain text to a TLS port\n"));
    }
    ASSERT_EQ(0, kill(t.server.pid(), SIGCONT));
    for (auto& peer : peers) EXPECT_TRUE(peer->waitClosed(10));
    EXPECT_TRUE(t.waitForCount(line, 3)) << t.server.logText();
    EXPECT_EQ(3u, t.logCount(line)) << t.server.logText();
}

}  // namespace
