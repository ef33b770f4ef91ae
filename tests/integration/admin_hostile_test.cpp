// Administration requests with every sub-type letter and argument lists of
// every shape, before and after a connect: the server never crashes, and a
// well-behaved client is served throughout.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/server_fixture.h"

namespace {

using namespace orvextest;
using OrvexdProtocol::dbp_packet;

// Sends every listed sub-type letter with every argument shape, first on a fresh connection and
// then on a connected session, and ignores what comes back. What counts is that the process still
// runs after each letter, that a client connected beforehand is still answered at the end, and
// that a new client can connect.
TEST(AdminHostile, AnyArgumentShapeOnAnySubTypeLeavesTheServerServing) {
    OrvexdServer server;
    ASSERT_TRUE(server.start()) << server.error();
    // Several shapes begin with the four valid connect arguments, so that a connect gets past
    // those and meets the odd values behind them.
    const std::vector<std::vector<Arg>> shapes = {
        {},
        {Arg::I(-1)},
        {Arg::S("")},
        {Arg::D(std::string(9, '\0'))},
        {Arg::L(1LL << 40), Arg::S("x")},
        {Arg::S("u"), Arg::S("h"), Arg::I(10), Arg::I(5)},
        {Arg::S("u"), Arg::S("h"), Arg::I(10), Arg::I(5), Arg::S("9.5"), Arg::S("x"), Arg::I(1)},
        {Arg::S("u"), Arg::S("h"), Arg::I(10), Arg::I(5), Arg::I(-1), Arg::I(-5), Arg::I(2147483647)},
        {Arg::S("u"), Arg::S("h"), Arg::I(10), Arg::I(5), Arg::I(0), Arg::I(0), Arg::I(0), Arg::D("")},
        {Arg::S(std::string(5000, 'n')), Arg::S(std::string(5000, 'v')), Arg::I(0)},
    };
    // These 25 letters with 10 shapes in 2 rounds make 500 sessions, which is the number sent
    // reaches.
    const std::string types = "ACRacryBDEFGLNSTUXYZglv0Q";
    TestClient witness(server.port(), "witness", "deskW");
    ASSERT_EQ(witness.connect(), nullptr);
    int sent = 0;
    for (bool afterConnect : {false, true}) {
        for (char type : types) {
            for (const auto& shape : shapes) {
                RawSession r;
                ASSERT_EQ(r.open(server.port()), nullptr);
                if (afterConnect) {
                    ASSERT_TRUE(r.connect("hostile", "deskH"));
                }
                r.send('A', type, shape);
                r.reply(1);  // whatever comes back, or nothing
                ++sent;
            }
            // Checked once per letter, so a crash is reported with the letter but may come from
            // any of its ten shapes.
            ASSERT_TRUE(server.running()) << "after " << type << ": " << server.stderrText();
        }
    }
    dbp_packet* probe = makePacket('A', 'N', {});
    ASSERT_EQ(witness.exchange(&probe), nullptr) << "after " << sent << " hostile requests";
    PacketPtr reply(probe);
    EXPECT_EQ(reply->packetType, 'S');
    TestClient late(server.port(), "late", "deskL");
    EXPECT_EQ(late.connect(), nullptr);
}

// Header numbers are the peer's to choose: the extremes of every field of a
// connect are answered or refused, and the server goes on.
TEST(AdminHostile, ExtremeHeaderNumbersLeaveTheServerServing) {
    OrvexdServer server;
    ASSERT_TRUE(server.start()) << server.error();
    // A valid connect body of four arguments, matching the 4 that ends the header, so only the
    // header field under test can cause a refusal.
    const std::string body = "S1,u\nS1,h\nI10\nI5\n";
    const char* const extremes[] = {"-2147483648", "2147483647", "-1", "1"};
    for (const char* number : extremes) {
        for (int field = 0; field < 5; ++field) {
            std::string fields[5] = {"0", "0", "0", "0", "0"};  // id, number, ack, time stamp, delta
            // One field is changed at a time: "-1" in field 2 gives the header P0,0,-1,AA00,0,0,4.
            fields[field] = number;
            const std::string header =
                "P" + fields[0] + "," + fields[1] + "," + fields[2] + ",AA00," + fields[3] + "," + fields[4] + ",4\n";
            RawConnection raw;
            ASSERT_EQ(raw.open(server.port()), nullptr);
            // The bytes are written directly, so the header carries exactly these numbers.
            ASSERT_EQ(raw.sendBytes(header + body), nullptr);
            // The first packet must have number 0, so all four values are out of sequence. A
            // negative ack, in the next branch, gets no answer, and every other combination is an
            // ordinary connect that succeeds.
            if (field == 1) {
                EXPECT_TRUE(raw.waitClosed(10)) << header << "out of sequence: shut";
            } else if (field == 2 && number[0] == '-') {
                EXPECT_FALSE(PacketPtr(raw.receive(1))) << header << "a repeat: ignored";
            } else {
                PacketPtr reply(raw.receive(10));
                ASSERT_TRUE(reply) << header << raw.error() << server.stderrText();
                EXPECT_EQ(reply->packetType, 'S') << header;
            }
            ASSERT_TRUE(server.running()) << header << server.stderrText();
        }
    }
    TestClient late(server.port(), "late", "deskL");
    EXPECT_EQ(late.connect(), nullptr);
}

}  // namespace
