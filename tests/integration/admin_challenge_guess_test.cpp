// Guessing the challenge answer against a real orvexd: an expected answer
// that the first zero byte cut to fewer than two bytes never matches, and a
// peer address that fails more than ten times within a minute is refused,
// right answer or not, for the rest of that minute (loopback included).
#include <gtest/gtest.h>

#include <string>

#include "database/protocol/handshake.h"
#include "support/server_fixture.h"

namespace {

using namespace orvextest;

class ChallengeGuess : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.start()) << server.error() << server.stderrText(); }

    // A connect with a challenge of its own.
    void connect(RawSession& s) {
        ASSERT_EQ(s.open(server.port()), nullptr);
        ASSERT_TRUE(s.connect("guesser", "desk", 'a', {Arg::S("k")}));
        ASSERT_EQ(s.challenge.size(), 64u);
    }

    // Answers with key and answer (the reply is always success), then tells
    // whether the session was admitted: its next request is answered.
    static bool admitted(RawSession& s, const std::string& key, const std::string& answer) {
        PacketPtr reply = s.request('A', 'y', {Arg::S(key), Arg::S(answer)});
        EXPECT_TRUE(reply) << s.raw.error();
        if (!reply) return false;
        EXPECT_EQ(reply->packetType, 'S');
        PacketPtr next = s.request('A', 'X', {Arg::S("x")}, 5);
        if (next) return true;
        EXPECT_TRUE(s.raw.waitClosed());
        return false;
    }

    OrvexdServer server;
};

TEST_F(ChallengeGuess, AnExpectedAnswerCutToOneByteNeverMatches) {
    RawSession s;
    connect(s);
    // A client key whose answer for this challenge is one byte (2 digits).
    char key[1000], expected[1000];
    bool found = false;
    for (int i = 0; i < 200000 && !found; ++i) {
        OrvexdProtocol::createHandshakeKey(key, sizeof key);
        expected[0] = '\0';
        OrvexdProtocol::encodeChallengeStr(expected, sizeof expected, s.challenge.c_str(), key, false);
        found = std::string(expected).size() == 2;
    }
    ASSERT_TRUE(found);
    EXPECT_FALSE(admitted(s, key, expected));

    RawSession genuine;
    connect(genuine);
    char fullKey[1000], full[1000];
    OrvexdProtocol::createKeyWithFullAnswer(genuine.challenge.c_str(), false, fullKey, sizeof fullKey, full,
                                            sizeof full);
    EXPECT_TRUE(admitted(genuine, fullKey, full));
}

TEST_F(ChallengeGuess, AnAddressThatKeepsFailingIsRefusedForTheRestOfTheMinute) {
    for (int i = 0; i < 11; ++i) {
        SCOPED_TRACE(i);
        RawSession s;
        connect(s);
        EXPECT_FALSE(admitted(s, "00", "0000"));
    }
    // The right answer is no longer looked at.
    RawSession late;
    connect(late);
    char key[1000], answer[1000];
    OrvexdProtocol::createKeyWithFullAnswer(late.challenge.c_str(), false, key, sizeof key, answer, sizeof answer);
    EXPECT_FALSE(admitted(late, key, answer));
    // Sessions that need no challenge are served as before.
    RawSession plain;
    ASSERT_EQ(plain.open(server.port()), nullptr);
    ASSERT_TRUE(plain.connect("plain", "desk"));
    PacketPtr reply = plain.request('A', 'X', {Arg::S("x")});
    ASSERT_TRUE(reply) << plain.raw.error();
}

}  // namespace
