// Connect, challenge, version limits, the conversion and connection limits
// and login, against a real orvexd.
#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "database/client/client_requests.h"
#include "support/server_fixture.h"

namespace {

using namespace orvextest;
using OrvexdProtocol::dbp_packet;

// Starts real servers with chosen settings, version bounds or descriptor limits and checks how
// they answer connects of the kinds 'A', 'a', 'C' and 'c'. Raw connections send hand-built packets
// through connectWith, so a refusal and the close after it can be seen; RawSession and TestClient
// carry a session further, through challenge, requests and login. An accepted connect gets an 'S'
// reply with an id, a refused one an 'F' reply with a text, or no reply when a compulsory
// challenge is missing. Texts are compared whole, so rewording one in the server fails its test.
const char kMismatch[] = "Database protocol version mismatch: check that\nyour server and client are the same version.";
const char kExcluded[] = "The database is configured to exclude connections from this client version.";
const char kArgumentError[] = "protocol argument error";

// Accepts exactly 64 hexadecimal digits in upper case; a lower-case 'a' to 'f' fails.
bool isChallenge(const std::string& text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!isdigit(static_cast<unsigned char>(c)) && (c < 'A' || c > 'F')) return false;
    return true;
}

struct Server {
    OrvexdServer server;
    // A failed start is only recorded here, because gtest's ASSERT macros return from the function
    // and cannot be used in a constructor. The test then runs on against a server that is not
    // there.
    explicit Server(const OrvexdServer::Options& options = {}) {
        EXPECT_TRUE(server.start(options)) << server.error() << server.stderrText();
    }
    uint16_t port() const { return server.port(); }
};

// Sends one connect and reads the answer; the connection stays with raw.
PacketPtr connectWith(RawConnection& raw, char type, const std::vector<Arg>& args) {
    // request keeps the packet while send borrows the pointer. An empty result means nothing was
    // received, so callers assert on it before they read a field.
    PacketPtr request(makePacket('A', type, args));
    EXPECT_EQ(raw.send(request.get()), nullptr);
    return PacketPtr(raw.receive());
}

// The four arguments common to the connect kinds: user, host, major and minor number. base(9)
// changes the major number alone, which is how the mismatch cases are made.
std::vector<Arg> base(int32_t major = 10) { return {Arg::S("alice"), Arg::S("desk1"), Arg::I(major), Arg::I(5)}; }
// args is a copy, so appending to it leaves the caller's list as it was.
std::vector<Arg> plus(std::vector<Arg> args, const std::vector<Arg>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

TEST(AdminConnect, EachVariantAnswersWithItsReply) {
    Server s;
    // The lower-case kinds return a fifth argument, the challenge. 'C' and 'c' carry the client
    // version as their fifth request argument, and 'c' two more after it.
    const struct {
        char type;
        std::vector<Arg> args;
        uint32_t replyArgs;
    } cases[] = {
        {'A', base(), 4},
        {'a', plus(base(), {Arg::S("anything")}), 5},
        {'C', plus(base(), {Arg::S("9.5.0.7")}), 4},
        {'c', plus(base(), {Arg::S("9.5"), Arg::S("x"), Arg::I(1)}), 5},
    };
    int32_t lastId = 0;
    for (const auto& c : cases) {
        RawConnection raw;
        ASSERT_EQ(raw.open(s.port()), nullptr);
        PacketPtr reply = connectWith(raw, c.type, c.args);
        ASSERT_TRUE(reply) << c.type << raw.error();
        EXPECT_EQ(reply->packetClass, 'A');
        EXPECT_EQ(reply->packetType, 'S');
        EXPECT_EQ(reply->replyClass, 'A');
        EXPECT_EQ(reply->replyType, c.type);
        // The reply to the connect takes number 0, so the first request after it is answered with
        // number 1.
        EXPECT_EQ(reply->sequenceNumber, 0);
        ASSERT_EQ(reply->numArgs, c.replyArgs) << c.type;
        const int32_t id = intArg(reply.get(), 0);
        // The id stands both in the packet header and as the first argument, and the two must
        // agree.
        EXPECT_EQ(reply->connId, id);
        // lastId starts at 0, so the first id must be positive, and each later connection must get
        // a higher one than the connection before it.
        EXPECT_GT(id, lastId) << "ids count up";
        lastId = id;
        EXPECT_EQ(intArg(reply.get(), 1), 10);
        EXPECT_EQ(intArg(reply.get(), 2), 5);
        EXPECT_EQ(textArg(reply.get(), 3), "9.5.0.7");
        if (c.replyArgs == 5) {
            EXPECT_TRUE(isChallenge(textArg(reply.get(), 4))) << textArg(reply.get(), 4);
        }
    }
}

TEST(AdminConnect, RefusalsAnswerAndEndTheSession) {
    Server s;
    // The first five cases break the argument list: one too many, a number for the host, no
    // version, a version that is no number, and a string where 'c' needs an integer. The last two
    // are well formed but have a major number one below and one above 10.
    const struct {
        char type;
        std::vector<Arg> args;
        const char* text;
    } cases[] = {
        {'A', plus(base(), {Arg::S("extra")}), kArgumentError},
        {'A', {Arg::S("alice"), Arg::I(3), Arg::I(10), Arg::I(5)}, kArgumentError},
        {'C', base(), kArgumentError},
        {'C', plus(base(), {Arg::S("nine")}), kArgumentError},
        {'c', plus(base(), {Arg::S("9.5"), Arg::S("x"), Arg::S("1")}), kArgumentError},
        {'a', plus(base(9), {Arg::S("x")}), kMismatch},
        {'C', plus(base(11), {Arg::S("9.5")}), kMismatch},
    };
    for (const auto& c : cases) {
        RawConnection raw;
        ASSERT_EQ(raw.open(s.port()), nullptr);
        PacketPtr reply = connectWith(raw, c.type, c.args);
        ASSERT_TRUE(reply) << c.type << raw.error();
        EXPECT_EQ(reply->packetType, 'F');
        EXPECT_EQ(reply->replyType, c.type);
        EXPECT_EQ(textArg(reply.get(), 0), c.text);
        // The reply is read first and the close awaited after it, so a server that shut the
        // connection without sending the reason would fail earlier.
        EXPECT_TRUE(raw.waitClosed()) << c.type;
    }
}

TEST(AdminConnect, ClientLibraryConnectsWithTheChallengeAndIsServed) {
    Server s;
    TestClient client(s.port());
    ASSERT_EQ(client.connect(), nullptr);
    EXPECT_GT(client.connId(), 0);
    EXPECT_EQ(client.conn().serverMajor, 10);
    EXPECT_EQ(client.conn().serverMinor, 5);
    char* value = nullptr;
    // A successful connect does not yet show that the challenge was passed, since a wrong answer
    // is acknowledged too and ends the session only at the next packet. This request is that next
    // packet.
    ASSERT_EQ(OrvexdProtocol::db_getServerOption(client.conn(), "dataFormatVersion", &value), nullptr);
    EXPECT_STREQ(value, "9");
    client.disconnect();
}

// A session opened with its own challenge is served only after the right
// answer; a wrong answer ends it at its next packet.
TEST(AdminConnect, ChallengeMustBeAnsweredRightly) {
    Server s;
    {
        RawSession before;
        ASSERT_EQ(before.open(s.port()), nullptr);
        ASSERT_TRUE(before.connect("bob", "desk2", 'a', {Arg::S("k")}));
        // The request is sent and the reply awaited separately, so that a failed send is told
        // apart from the silence expected here.
        ASSERT_EQ(before.send('A', 'X', {Arg::S("x")}), nullptr);
        EXPECT_FALSE(before.reply(5)) << "nothing but the answer passes";
        EXPECT_TRUE(before.raw.waitClosed());
    }
    {
        RawSession wrong;
        ASSERT_EQ(wrong.open(s.port()), nullptr);
        ASSERT_TRUE(wrong.connect("bob", "desk2", 'a', {Arg::S("k")}));
        EXPECT_EQ(wrong.answerChallenge(false), nullptr) << "the answer itself is acknowledged";
        // The wrong answer shows its effect only now: this packet gets no reply and the connection
        // is closed.
        ASSERT_EQ(wrong.send('A', 'X', {Arg::S("x")}), nullptr);
        EXPECT_FALSE(wrong.reply(5));
        EXPECT_TRUE(wrong.raw.waitClosed());
    }
    RawSession right;
    ASSERT_EQ(right.open(s.port()), nullptr);
    ASSERT_TRUE(right.connect("bob", "desk2", 'a', {Arg::S("k")}));
    ASSERT_EQ(right.answerChallenge(true), nullptr);
    PacketPtr reply = right.request('A', 'X', {Arg::S("x")});
    ASSERT_TRUE(reply) << right.raw.error();
    // A failure reply is the proof of admission here: the request was looked at and refused for
    // its unknown option name, whereas an unadmitted session would have got nothing.
    EXPECT_EQ(reply->packetType, 'F');
    EXPECT_EQ(textArg(reply.get(), 0), "No such option");
    EXPECT_TRUE(s.server.waitForLog("ERROR during Admin Challenge/Response; ; Handshake failed;"));
}

// Stored "challengeResponse" makes the challenge compulsory: connects without
// one are refused without a reply.
TEST(AdminConnect, StoredChallengeSettingRefusesPlainConnects) {
    OrvexdServer::Options options;
    options.settings["challengeResponse"] = "True";
    Server s(options);
    for (char type : {'A', 'C'}) {
        RawConnection raw;
        ASSERT_EQ(raw.open(s.port()), nullptr);
        // 'C' is given its version argument, because without one it would be refused for its
        // argument list and would show nothing about the setting.
        PacketPtr request(makePacket('A', type, type == 'A' ? base() : plus(base(), {Arg::S("9.5")})));
        ASSERT_EQ(raw.send(request.get()), nullptr);
        EXPECT_FALSE(raw.receive(5)) << type;
        EXPECT_TRUE(raw.waitClosed()) << type;
    }
    EXPECT_TRUE(s.server.waitForLog("WARNING: Unmodified client connection attempt."));
    // The same server still admits the client library, so the setting shuts out connects without a
    // challenge and not connects in general.
    TestClient client(s.port());
    EXPECT_EQ(client.connect(), nullptr);
    // "False" leaves it optional.
    OrvexdServer::Options off;
    off.settings["challengeResponse"] = "False";
    // This second server runs beside the first, each reached by its own port.
    Server optional(off);
    RawSession plain;
    ASSERT_EQ(plain.open(optional.port()), nullptr);
    EXPECT_TRUE(plain.connect());
    EXPECT_TRUE(plain.request('A', 'N', {}));
}

// Bounds given on the command line are stored and enforced on 'C' and 'c';
// a client of a higher major number than the maximum removes the maximum.
TEST(AdminConnect, ClientVersionLimits) {
    OrvexdServer::Options options;
    options.extraArgs = {"-minprotocolversion", "9.1", "-maxprotocolversion", "9.5.0.7"};
    Server s(options);
    EXPECT_TRUE(s.server.waitForLog("minClientVersion=9.1"));
    EXPECT_TRUE(s.server.waitForLog("maxClientVersion=9.5.0.7"));
    const struct {
        const char* version;
        const char* refusal;  // null: accepted
    } cases[] = {
        {"9.1", nullptr}, {"9.0.9.9", kExcluded}, {"9.5.0.7", nullptr}, {"9.5.0.8", kExcluded},
        {"9.4", nullptr}, {"10.0", nullptr},      {"9.5.0.8", nullptr},  // the maximum went with the 10.0 client
    };
    for (const auto& c : cases) {
        RawConnection raw;
        ASSERT_EQ(raw.open(s.port()), nullptr);
        PacketPtr reply = connectWith(raw, 'C', plus(base(), {Arg::S(c.version)}));
        ASSERT_TRUE(reply) << c.version;
        if (c.refusal) {
            EXPECT_EQ(reply->packetType, 'F') << c.version;
            EXPECT_EQ(textArg(reply.get(), 0), c.refusal) << c.version;
        } else {
            EXPECT_EQ(reply->packetType, 'S') << c.version << " " << textArg(reply.get(), 0);
        }
    }
    // Read from the data directory while the server still runs: the maximum must be gone from the
    // stored settings too, and the minimum must have been left alone.
    const auto stored = readSettings(s.server.dataDir());
    EXPECT_EQ(stored.count("maxClientVersion"), 0u);
    ASSERT_EQ(stored.count("minClientVersion"), 1u);
    EXPECT_EQ(stored.at("minClientVersion"), "9.1");
    // 'A' (the administration tool) is never version-checked.
    RawConnection tool;
    // The 'A' connect has no version argument at all, so the minimum still in force cannot apply
    // to it.
    ASSERT_EQ(tool.open(s.port()), nullptr);
    PacketPtr reply = connectWith(tool, 'A', base());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->packetType, 'S');
}

TEST(AdminConnect, AuthenticationModesNeedClientsOfNinePointThree) {
    const char kCard[] = "Card authentication is enabled on the server.\nTo connect to the server, you must upgrade "
                         "your client to version 9.3 or later.";
    const char kOsUser[] = "OS user authentication is enabled on the server.\nTo connect to the server, you must "
                           "upgrade your client to version 9.3 or later.";
    // With both modes on, the card text is the one sent. Version 9.2.9 is still too old and 9.3 is
    // the first accepted. Only lower-case "true" turns a mode on: with "True" and "TRUE" the
    // versions 9.2 and 9.0 get in.
    const struct {
        const char* card;
        const char* osUser;
        const char* version;
        const char* refusal;
    } cases[] = {
        {"true", "", "9.2.9", kCard}, {"true", "true", "9.2", kCard}, {"", "true", "9.2", kOsUser},
        {"true", "", "9.3", nullptr}, {"True", "", "9.2", nullptr},   {"", "TRUE", "9.0", nullptr},
    };
    for (const auto& c : cases) {
        OrvexdServer::Options options;
        options.settings["useCardAuthentication"] = c.card;
        options.settings["useOSUserAuthentication"] = c.osUser;
        // Settings are handed over at the start, so each case needs a server of its own.
        Server s(options);
        RawConnection raw;
        ASSERT_EQ(raw.open(s.port()), nullptr);
        PacketPtr reply = connectWith(raw, 'C', plus(base(), {Arg::S(c.version)}));
        ASSERT_TRUE(reply);
        if (c.refusal) {
            EXPECT_EQ(reply->packetType, 'F') << c.card << c.osUser << c.version;
            EXPECT_EQ(textArg(reply.get(), 0), c.refusal);
        } else {
            EXPECT_EQ(reply->packetType, 'S') << c.card << c.osUser << c.version;
        }
    }
}

// Without a current data format only one user at a time; refused connects
// count as no one.
TEST(AdminConnect, PendingConversionAdmitsOneUser) {
    // "9" and "9.0" both count as the current format, while a missing, older or higher one holds
    // the server to a single user.
    const struct {
        const char* format;  // null: not stored
        bool second;
    } cases[] = {{nullptr, false}, {"8", false}, {"19", false}, {"9.0", true}, {"9", true}};
    for (const auto& c : cases) {
        OrvexdServer::Options options;
        // The options are emptied first, so that no preset format can stand in for the one under
        // test.
        options.settings.clear();
        // A case without a format stores another setting instead, so settings exist but the format
        // is not among them.
        if (c.format)
            options.settings["dataFormatVersion"] = c.format;
        else
            options.settings["unrelated"] = "x";
        Server s(options);
        // first must stay connected during both attempts, as it is the one user that a pending
        // conversion allows.
        RawSession first;
        ASSERT_EQ(first.open(s.port()), nullptr);
        ASSERT_TRUE(first.connect("first"));
        // The second attempt checks that the first refusal left the count alone: if the refused
        // connection were subtracted on closing, the count would drop to zero and the next connect
        // would get in.
        for (int attempt = 0; attempt < 2; ++attempt) {
            RawConnection raw;
            ASSERT_EQ(raw.open(s.port()), nullptr);
            PacketPtr reply = connectWith(raw, 'A', base());
            ASSERT_TRUE(reply);
            if (c.second) {
                EXPECT_EQ(reply->packetType, 'S');
            } else {
                EXPECT_EQ(reply->packetType, 'F') << (c.format ? c.format : "none");
                EXPECT_EQ(textArg(reply.get(), 0), "Connection refused: Database conversion in progress.");
            }
        }
    }
}

// Half the open-files limit is the most users; a refused connect leaves room.
TEST(AdminConnect, ConnectionLimitIsHalfTheDescriptorLimit) {
    OrvexdServer::Options options;
    // Half of 64 gives the 32 users that the log line names and the loop below fills.
    options.openFilesLimit = 64;
    Server s(options);
    EXPECT_TRUE(s.server.waitForLog("File descriptors limit set to 64."));
    EXPECT_TRUE(s.server.waitForLog("Connections limited to 32."));
    // The sessions are held until the test ends, because one closed early would free a place.
    // Growing the vector moves the pointers and not the sessions.
    std::vector<std::unique_ptr<RawSession>> users;
    for (int i = 0; i < 32; ++i) {
        users.push_back(std::make_unique<RawSession>());
        ASSERT_EQ(users.back()->open(s.port()), nullptr);
        ASSERT_TRUE(users.back()->connect("user" + std::to_string(i))) << i;
    }
    // The thirty-third connection can still be opened; it is the connect packet on it that is
    // refused.
    RawConnection extra;
    ASSERT_EQ(extra.open(s.port()), nullptr);
    PacketPtr reply = connectWith(extra, 'A', base());
    ASSERT_TRUE(reply);
    EXPECT_EQ(textArg(reply.get(), 0), "Connection refused: Maximum number of connections reached.");
}

TEST(AdminConnect, LoginDeciphersThePasswordAndRefusesWhatDoesNotDecipher) {
    Server s;
    TestClient client(s.port());
    ASSERT_EQ(client.connect(), nullptr);
    EXPECT_EQ(OrvexdProtocol::db_serverLogin(client.conn(), "alice", "pass word"), nullptr);
    // Three passwords that do not decipher, of 7, 16 and 0 bytes. Each must give the same plain
    // failure and leave the session usable for the next one.
    for (const std::string& cipher : {std::string("1234567"), std::string(16, 'x'), std::string()}) {
        dbp_packet* request = makePacket('A', 'l', {Arg::S("alice"), Arg::D(cipher)});
        // exchange puts the reply in place of the request pointer, so the pointer is handed to a
        // PacketPtr only afterwards.
        ASSERT_EQ(client.exchange(&request), nullptr);
        PacketPtr reply(request);
        EXPECT_EQ(reply->packetType, 'F') << cipher.size();
        EXPECT_EQ(textArg(reply.get(), 0), "Login failed");
    }
    // The session goes on.
    EXPECT_EQ(OrvexdProtocol::db_serverLogin(client.conn(), "alice", "again"), nullptr);
}

}  // namespace
