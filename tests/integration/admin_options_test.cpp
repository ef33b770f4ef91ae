// Persistent and per-session options, notification settings, disconnect and
// the requests that end a session, against a real orvexd.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "database/client/client_requests.h"
#include "support/server_fixture.h"

namespace {

using namespace orvextest;
using OrvexdProtocol::dbp_packet;

// The tests compare these texts whole with the first argument of a failed reply, so a change of
// wording in the server fails them even when its behaviour stays the same.
const char kArgumentError[] = "protocol argument error";
const char kNoSuchOption[] = "No such option";
const char kAdministratorOnly[] = "Only an administrator can carry out this operation";

struct Server {
    OrvexdServer server;
    // ASSERT macros return from the enclosing function with a value-less return and cannot be used
    // in a constructor, so a failed start only marks the test as failed and its body still runs.
    Server() { EXPECT_TRUE(server.start()) << server.error() << server.stderrText(); }
    explicit Server(const std::string& password) {
        // The record has to be in the data directory before start(), so that the server finds it
        // when it comes up.
        EXPECT_EQ(writePasswordRecord(server.dataDir(), password), nullptr);
        EXPECT_TRUE(server.start()) << server.error() << server.stderrText();
    }
    uint16_t port() const { return server.port(); }
};

// An empty result means that a reply came and was not a failure. A missing reply gives its own
// text, so a lost connection cannot pass for success in a comparison with "".
std::string errorText(const PacketPtr& reply) {
    if (!reply) return "<no reply>";
    return reply->packetType == 'F' ? textArg(reply.get(), 0) : "";
}

TEST(AdminOptions, ServerOptionsAreStoredReadAndDeleted) {
    Server s;
    RawSession r;
    ASSERT_EQ(r.open(s.port()), nullptr);
    ASSERT_TRUE(r.connect());
    // Sub-type 'E' stores, 'G' reads and 'L' deletes. All steps share one session and one option
    // name, so each relies on what the step before left behind.
    EXPECT_EQ(errorText(r.request('A', 'E', {Arg::S("colour"), Arg::S("green")})), "");
    PacketPtr value = r.request('A', 'G', {Arg::S("colour")});
    ASSERT_TRUE(value);
    ASSERT_EQ(value->numArgs, 1u);
    EXPECT_EQ(textArg(value.get(), 0), "green");
    // The file is read while the server still runs, so the value must have reached it by then and
    // not only at shutdown.
    EXPECT_EQ(readSettings(s.server.dataDir())["colour"], "green") << "written to the settings file";
    EXPECT_EQ(errorText(r.request('A', 'G', {Arg::S("Colour")})), kNoSuchOption) << "names keep their case";
    EXPECT_EQ(errorText(r.request('A', 'L', {Arg::S("colour")})), "");
    EXPECT_EQ(errorText(r.request('A', 'G', {Arg::S("colour")})), kNoSuchOption);
    // The second delete fails because the first removed the entry instead of blanking it.
    EXPECT_EQ(errorText(r.request('A', 'L', {Arg::S("colour")})), kNoSuchOption);
    EXPECT_EQ(readSettings(s.server.dataDir()).count("colour"), 0u);
    // An empty value is a value.
    EXPECT_EQ(errorText(r.request('A', 'E', {Arg::S("blank"), Arg::S("")})), "");
    value = r.request('A', 'G', {Arg::S("blank")});
    ASSERT_TRUE(value);
    // The type is checked too, as the text alone would not show that the empty value came with a
    // success.
    EXPECT_EQ(value->packetType, 'S');
    EXPECT_EQ(textArg(value.get(), 0), "");
    EXPECT_EQ(errorText(r.request('A', 'L', {Arg::S("blank")})), "");
}

// With an administrator password set, the server's own options change only
// for a session that authorised; other names stay open to every session.
TEST(AdminOptions, ServerSettingsNeedTheAdministratorOncePasswordIsSet) {
    Server s("s3cret");
    TestClient client(s.port());
    ASSERT_EQ(client.connect(), nullptr);
    // Every name is tried with a set and with a delete, since either would change what the server
    // runs with.
    for (const char* name : {"serverSecurityEnable", "dataFormatVersion", "challengeResponse", "minClientVersion"}) {
        EXPECT_STREQ(OrvexdProtocol::db_setServerOption(client.conn(), name, "False"), kAdministratorOnly) << name;
        // exchange() takes the address of the pointer: the request goes in and the reply comes
        // back in the same variable, which is then wrapped in a PacketPtr.
        dbp_packet* del = makePacket('A', 'L', {Arg::S(name)});
        ASSERT_EQ(client.exchange(&del), nullptr);
        EXPECT_EQ(errorText(PacketPtr(del)), kAdministratorOnly) << name;
    }
    // at() throws if the entry is gone, so this line catches a delete that went through as well as
    // a set to "False".
    EXPECT_EQ(readSettings(s.server.dataDir()).at("dataFormatVersion"), "9") << "nothing changed";
    EXPECT_EQ(OrvexdProtocol::db_setServerOption(client.conn(), "userNote", "open to all"), nullptr);
    char* value = nullptr;
    // "No such option" instead of the administrator text shows that the read passed the gate, and
    // also that the refused set above stored nothing.
    EXPECT_STREQ(OrvexdProtocol::db_getServerOption(client.conn(), "serverSecurityEnable", &value), kNoSuchOption)
        << "reading stays open";

    ASSERT_EQ(OrvexdProtocol::dba_auth(client.conn(), "s3cret"), nullptr);
    // The very call refused in the loop now succeeds on the same connection and reaches the
    // settings file.
    EXPECT_EQ(OrvexdProtocol::db_setServerOption(client.conn(), "serverSecurityEnable", "False"), nullptr);
    EXPECT_EQ(readSettings(s.server.dataDir()).at("serverSecurityEnable"), "False");
}

TEST(AdminOptions, NoPasswordMeansNoGate) {
    Server s;
    RawSession r;
    ASSERT_EQ(r.open(s.port()), nullptr);
    ASSERT_TRUE(r.connect());
    EXPECT_EQ(errorText(r.request('A', 'E', {Arg::S("serverSecurityEnable"), Arg::S("False")})), "");
    EXPECT_EQ(errorText(r.request('A', 'L', {Arg::S("serverSecurityEnable")})), "");
}

TEST(AdminOptions, SessionOptionsLiveWithTheSession) {
    Server s;
    RawSession r;
    ASSERT_EQ(r.open(s.port()), nullptr);
    ASSERT_TRUE(r.connect());
    // Sub-types 'X', 'Y' and 'Z' read, set and delete like 'G', 'E' and 'L', but work on options
    // held by the session.
    EXPECT_EQ(errorText(r.request('A', 'X', {Arg::S("mode")})), kNoSuchOption);
    EXPECT_EQ(errorText(r.request('A', 'Y', {Arg::S("mode"), Arg::S("fast")})), "");
    PacketPtr value = r.request('A', 'X', {Arg::S("mode")});
    ASSERT_TRUE(value);
    EXPECT_EQ(textArg(value.get(), 0), "fast");
    EXPECT_EQ(errorText(r.request('A', 'Z', {Arg::S("mode")})), "");
    EXPECT_EQ(errorText(r.request('A', 'Z', {Arg::S("mode")})), kNoSuchOption);
    EXPECT_EQ(readSettings(s.server.dataDir()).count("mode"), 0u) << "never stored";

    RawSession other;
    ASSERT_EQ(other.open(s.port()), nullptr);
    ASSERT_TRUE(other.connect());
    // The first session stays open with the option set, so the failed read in the other one shows
    // that sessions are kept apart, not that the option has expired.
    ASSERT_EQ(errorText(r.request('A', 'Y', {Arg::S("mine"), Arg::S("1")})), "");
    EXPECT_EQ(errorText(other.request('A', 'X', {Arg::S("mine")})), kNoSuchOption);
}

TEST(AdminOptions, NotificationSettingsWhenNotificationsAreOff) {
    Server s;
    RawSession r;
    ASSERT_EQ(r.open(s.port()), nullptr);
    ASSERT_TRUE(r.connect());
    PacketPtr reply = r.request('A', 'N', {});
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->numArgs, 4u);
    EXPECT_EQ(intArg(reply.get(), 0), 0);
    EXPECT_EQ(intArg(reply.get(), 1), 0);
    EXPECT_EQ(textArg(reply.get(), 2), "");
    EXPECT_EQ(textArg(reply.get(), 3), "");
    // 'T' takes a name and then a list of texts that may be empty; without the name it is
    // malformed, as the table in the last test shows.
    EXPECT_EQ(errorText(r.request('A', 'T', {Arg::S("web1"), Arg::S("session-a")})), "");
    EXPECT_EQ(errorText(r.request('A', 'T', {Arg::S("web1")})), "") << "an empty list";
    EXPECT_EQ(errorText(r.request('A', 'g', {})), "");
    EXPECT_EQ(errorText(r.request('A', 'v', {Arg::S("user"), Arg::S("id"), Arg::S("attributes")})), "");
}

TEST(AdminOptions, DisconnectAnswersAndEndsTheSession) {
    Server s;
    RawSession r;
    ASSERT_EQ(r.open(s.port()), nullptr);
    ASSERT_TRUE(r.connect());
    PacketPtr reply = r.request('A', 'D', {});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->packetType, 'S');
    EXPECT_EQ(reply->replyType, 'D');
    // The reply is read before the close is awaited: the server has to send its answer first and
    // drop the connection after it.
    EXPECT_TRUE(r.raw.waitClosed());
}

// Wrong arguments of most requests get the error reply and end the session;
// some end it without a reply; unknown sub-types end it too.
TEST(AdminOptions, MalformedRequestsEndTheSession) {
    Server s;
    const struct {
        char type;
        std::vector<Arg> args;
        // True expects a failure reply with the argument error and then the close; false expects
        // the close with no packet before it.
        bool replied;
    } cases[] = {
        {'E', {Arg::S("name")}, true},
        {'E', {Arg::S("name"), Arg::I(1)}, true},
        {'G', {}, true},
        {'L', {Arg::I(4)}, true},
        {'N', {Arg::S("x")}, true},
        {'T', {}, true},
        {'T', {Arg::S("web1"), Arg::I(3)}, true},
        {'X', {Arg::S("a"), Arg::S("b")}, true},
        {'Y', {Arg::S("a")}, true},
        {'Z', {}, true},
        {'y', {Arg::S("only a key")}, true},
        {'D', {Arg::S("x")}, false},
        {'g', {Arg::S("x")}, false},
        {'v', {Arg::S("a"), Arg::S("b")}, false},
        {'l', {Arg::S("user")}, false},
        {'F', {}, false},
        {'S', {}, false},
        {'Q', {}, false},
    };
    // Each case ends its session and so needs a new one, while the server is shared: a later case
    // can only pass if the server outlived the earlier ones.
    for (const auto& c : cases) {
        RawSession r;
        ASSERT_EQ(r.open(s.port()), nullptr);
        ASSERT_TRUE(r.connect());
        PacketPtr reply = r.request('A', c.type, c.args, c.replied ? 10 : 3);
        if (c.replied) {
            ASSERT_TRUE(reply) << c.type;
            EXPECT_EQ(errorText(reply), kArgumentError) << c.type;
        } else {
            EXPECT_FALSE(reply) << c.type;
        }
        EXPECT_TRUE(r.raw.waitClosed()) << c.type;
    }
}

}  // namespace
