// A flood of connections past the server's descriptor limit, against a real
// orvexd: each connection it has no descriptor for is closed at once, the
// failure is written once rather than once per pass, the sessions it has
// are served, and new clients are taken again once descriptors are free.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/server_fixture.h"

namespace {

using namespace orvextest;

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

TEST(LoopDescriptorLimit, ConnectionsPastTheLimitAreClosedAndOthersServed) {
    OrvexdServer server;
    OrvexdServer::Options options;
    options.openFilesLimit = 64;
    ASSERT_TRUE(server.start(options)) << server.error() << server.stderrText();
    TestClient witness(server.port(), "witness", "desk");
    ASSERT_EQ(witness.connect(), nullptr);

    // One connection at a time, each with a connect request: it is answered
    // (a descriptor was free; past the user limit the answer is a refusal)
    // or closed without an answer.
    std::vector<std::unique_ptr<RawSession>> answered;
    int closed = 0;
    for (int i = 0; i < 100 && closed < 8; ++i) {
        auto raw = std::make_unique<RawSession>();
        ASSERT_EQ(raw->open(server.port()), nullptr) << i;
        if (raw->connect("flood", "desk") || raw->connectReply) {
            answered.push_back(std::move(raw));
            continue;
        }
        ASSERT_TRUE(raw->raw.waitClosed(30)) << "connection " << i << " neither answered nor closed";
        ++closed;
    }
    EXPECT_EQ(closed, 8);
    EXPECT_GT(answered.size(), 20u);

    PacketPtr probe(makePacket('A', 'N', {}));
    OrvexdProtocol::dbp_packet* request = probe.release();
    const char* error = witness.exchange(&request);
    PacketPtr reply(request);
    ASSERT_EQ(error, nullptr) << error << "\n" << server.logText();
    EXPECT_EQ(reply->packetType, 'S');
    const size_t lines = occurrences(server.logText(), "Too many open files");
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, 2u);

    // The users among them leave, so that they no longer count.
    for (auto& raw : answered) {
        if (raw->connId > 0) {
            PacketPtr bye = raw->request('A', 'D', {});
            EXPECT_TRUE(bye) << raw->raw.error();
        }
    }
    answered.clear();
    // Two answered requests: the pass that saw those connections close has
    // ended, so their descriptors are free.
    for (int i = 0; i < 2; ++i) {
        OrvexdProtocol::dbp_packet* again = makePacket('A', 'N', {});
        ASSERT_EQ(witness.exchange(&again), nullptr);
        PacketPtr(again).reset();
    }
    TestClient late(server.port(), "late", "desk");
    const char* lateError = late.connect();
    EXPECT_EQ(lateError, nullptr) << lateError;
}

}  // namespace
