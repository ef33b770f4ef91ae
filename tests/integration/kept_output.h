// Helpers of the tests of peers that stop reading: sessions that take
// broadcasts, broadcasts large enough to fill a peer's socket buffers, and
// a probe that a new client is still answered.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "support/server_fixture.h"

namespace keptoutput {

using orvextest::Arg;
using orvextest::PacketPtr;
using orvextest::RawSession;

// Connects s as user and asks for broadcasts.
inline bool connectForMessages(RawSession& s, uint16_t port, const std::string& user) {
    if (s.open(port) || !s.connect(user, "desk")) return false;
    PacketPtr reply = s.request('A', 'Y', {Arg::S("ReceiveBroadcastMessages"), Arg::S("True")});
    return reply && reply->packetType == 'S';
}

// Broadcasts of this size fill a peer's socket buffers after a few dozen.
inline const std::string kBroadcastText(60000, 'b');

inline std::string numbered(int n) { return std::to_string(n) + ":" + kBroadcastText; }

// Connects s as user without asking for broadcasts (their sender).
inline bool connectSender(RawSession& s, uint16_t port, const std::string& user = "sender") {
    return !s.open(port) && s.connect(user, "desk");
}

// count broadcasts numbered from first, each answered: the loop never waits
// for the peers that do not read them.
inline void broadcast(RawSession& sender, int count, int first = 0) {
    for (int i = first; i < first + count; ++i) {
        PacketPtr reply = sender.request('A', 'B', {Arg::S("header"), Arg::S(numbered(i))});
        ASSERT_TRUE(reply) << "broadcast " << i << ": " << sender.raw.error();
        ASSERT_EQ(reply->packetType, 'S') << "broadcast " << i;
    }
}

// A new client connects and is answered: the loop is not stuck in a send.
inline void expectProbeServed(uint16_t port) {
    RawSession probe;
    ASSERT_EQ(probe.open(port), nullptr);
    ASSERT_TRUE(probe.connect("probe", "elsewhere"));
    PacketPtr reply = probe.request('A', 'N', {});
    ASSERT_TRUE(reply) << probe.raw.error();
    EXPECT_EQ(reply->packetType, 'S');
}

}  // namespace keptoutput
