// Broker URIs: the forms the settings hold, the two options that count, and
// the texts that are no broker URI at all.
#include "server/messaging/broker_uri.h"

#include <gtest/gtest.h>

namespace {

using namespace ORVEXMessaging;

// Each endpoint is flattened into one string so that a whole list can be compared at once. -1
// stands for an inactivity that the URI does not give, and nodelay is 0 unless the option is true.
// In the first failover case the option belongs to b alone, giving "0 a 1 0 -1" and "1 b 2 1 -1",
// and randomize is accepted without effect.
TEST(BrokerUri, AcceptedForms) {
    const struct {
        std::string text;
        std::vector<std::string> endpoints;  // "tls host port nodelay inactivity"
    } cases[] = {
        {"tcp://localhost:61616", {"0 localhost 61616 0 -1"}},
        {kDefaultBrokerUri, {"0 127.0.0.1 61616 1 -1"}},
        {"tcp://b:1?socket.tcpNoDelay=false&wireFormat.maxInactivityDuration=0", {"0 b 1 0 0"}},
        {"tcp://b:1/?connection.useAsyncSend=true&wireFormat.maxInactivityDuration=5000", {"0 b 1 0 5000"}},
        {"ssl://broker.example:61617", {"1 broker.example 61617 0 -1"}},
        {"tcp://[::1]:5", {"0 ::1 5 0 -1"}},
        {"failover:(tcp://a:1,ssl://b:2?socket.tcpNoDelay=true)?randomize=false", {"0 a 1 0 -1", "1 b 2 1 -1"}},
        {"failover://(tcp://a:1)", {"0 a 1 0 -1"}},
        {"failover:tcp://a:1,tcp://c:3", {"0 a 1 0 -1", "0 c 3 0 -1"}},
    };
    for (const auto& c : cases) {
        BrokerUri uri;
        ASSERT_EQ(parseBrokerUri(c.text, uri), "") << c.text;
        std::vector<std::string> got;
        for (const BrokerEndpoint& e : uri.endpoints)
            got.push_back(std::to_string(e.tls) + " " + e.host + " " + e.port + " " + std::to_string(e.tcpNoDelay) +
                          " " + std::to_string(e.maxInactivityMs));
        EXPECT_EQ(got, c.endpoints) << c.text;
    }
}

TEST(BrokerUri, RefusedTexts) {
    for (const char* text :
         {"", "localhost:61616", "amqp://a:1", "tcp://a", "tcp://:1", "tcp://a:0", "tcp://a:70000", "tcp://a:1x",
          "tcp://a:b:1", "tcp://[::1:1", "tcp://a:1?socket.tcpNoDelay=yes",
          "tcp://a:1?wireFormat.maxInactivityDuration=-5", "failover:(tcp://a:1,http://b:2)", "failover:(tcp://a:1"}) {
        BrokerUri uri;
        EXPECT_NE(parseBrokerUri(text, uri), "") << text;
    }
}

}  // namespace
