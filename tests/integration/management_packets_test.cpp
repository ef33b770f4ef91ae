// Management requests against a real orvexd through raw sessions: the
// administrator gates with and without a password record, authorisation
// with the digest and the legacy enciphered form, password changes that
// survive a restart, listings, forced unlocks, ending sessions and the
// server, stored settings and their failed writes, and argument errors.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "database/protocol/handshake.h"
#include "database/store/data_dir.h"
#include "database/store/data_dir_files.h"
#include "database/store/token_stream.h"
#include "general/runtime/crypto.h"
#include "general/runtime/str.h"
#include "integration/file_requests.h"
#include "support/server_fixture.h"

namespace {

using filetest::render;
using orvextest::Arg;
using orvextest::OrvexdServer;
using orvextest::PacketPtr;
using orvextest::RawSession;

// Replies are compared as render writes them: the packet letter, S for success or F for failure,
// then each argument with its kind, so a text argument appears as S'text'. The wording has to
// match the server's to the letter.
const char kAdminOnly[] = "F S'Only an administrator can carry out this operation'";
const char kResetNeeded[] = "F S'Legacy-encryption password needs reset'";
const char kInvalidPassword[] = "F S'Invalid password'";
const char kArgumentError[] = "F S'protocol argument error'";

// Each test gets its own fixture, with a server that is not yet running and no sessions. Starting
// is left to the test instead of SetUp, because several tests must put a password record into the
// data directory before the server reads it. Requests then go through ask, which turns a reply
// into text, while stored reads what reached the disk.
class Management : public ::testing::Test {
protected:
    // Starts the server; an administrator password is recorded first when given.
    void start(const std::string& password = "", unsigned logLevel = 1) {
        // An empty password means that no record is written, not that an empty one is recorded. A
        // record left in the data directory by an earlier run stays in force, which the restart
        // tests rely on.
        if (!password.empty()) {
            ASSERT_EQ(orvextest::writePasswordRecord(server.dataDir(), password), nullptr);
        }
        OrvexdServer::Options options;
        options.logLevel = logLevel;
        ASSERT_TRUE(server.start(options)) << server.error() << server.stderrText();
    }

    // The sessions are held by pointer, so a returned reference stays valid when a later call
    // makes the vector grow; it ends with sessions.clear(). The checks inside are EXPECT because
    // ASSERT cannot be used in a function that returns a value.
    RawSession& session(const std::string& user = "admin", const std::string& host = "console") {
        sessions.emplace_back(new RawSession());
        RawSession& s = *sessions.back();
        EXPECT_EQ(s.open(server.port()), nullptr);
        EXPECT_TRUE(s.connect(user, host));
        return s;
    }

    // Sends one management request and waits for its reply. A missing reply becomes a text
    // starting with "(none: ", which equals no expected reply, so the comparison fails and shows
    // the connection's error.
    static std::string ask(RawSession& s, char type, const std::vector<Arg>& args = {}) {
        PacketPtr reply = s.request('M', type, args);
        return reply ? render(reply.get()) : "(none: " + s.raw.error() + ")";
    }

    // An error reply that ends the session.
    static void expectEnded(RawSession& s, char type, const std::vector<Arg>& args, const std::string& rendered) {
        // The reply is read before the close is awaited, so both are checked: the error has to
        // arrive, and the connection has to end after it.
        EXPECT_EQ(ask(s, type, args), rendered) << type;
        EXPECT_TRUE(s.raw.waitClosed(10)) << type;
        s.raw.close();
    }

    // Nothing is answered: the next reply read belongs to the request after.
    static void expectNoReply(RawSession& s, char type, const std::vector<Arg>& args = {}) {
        // A missing reply is proved without waiting for a timeout. The request is sent unread and
        // followed by 'C', which is answered even without administrator rights. Replies come in
        // order, so one to the first request would be read here instead, carrying that request's
        // type and not 'C'.
        ASSERT_EQ(s.send('M', type, args), nullptr);
        PacketPtr next = s.request('M', 'C', {});
        ASSERT_TRUE(next) << s.raw.error();
        EXPECT_EQ(next->replyType, 'C') << "a reply came for " << type;
    }

    // A session's line as the server lists it, for the default user and host only. The mark is '*'
    // once the session has authorised with a password and ':' otherwise, so connection 7 gives
    // "7:admin@console" before and "7*admin@console" after.
    static std::string line(const RawSession& s, char mark) {
        return std::to_string(s.connId) + mark + "admin@console";
    }

    // Reads the settings from disk at each call and returns a fresh map. Indexing that map with a
    // name that is not stored therefore gives an empty string and changes nothing on disk.
    std::map<std::string, std::string> stored() const { return orvextest::readSettings(server.dataDir()); }

    // Members are destroyed in reverse order, so the sessions go before the server they are
    // connected to.
    OrvexdServer server;
    std::vector<std::unique_ptr<RawSession>> sessions;
};

// The cases share one session and depend on their order. Until 'P' records a password no gate
// applies; after it the same 'U' is refused, and it works again, now with the '*' mark, once 'A'
// has succeeded.
TEST_F(Management, WithoutAPasswordEverySessionIsAdministrator) {
    start();
    RawSession& s = session();
    // The -5 given to 'T' and 'X' names no session, and the answer is still a plain success. 'I'
    // reports a pending restart because 'E' has just stored a value that differs from the running
    // state; 'Y' with 0 leaves its setting as it runs, so 'N' reports none.
    const struct {
        char type;
        std::vector<Arg> args;
        std::string reply;
    } cases[] = {
        {'C', {}, "S S'" + line(s, ':') + "'"},
        {'U', {}, "S S'" + line(s, ':') + "'"},
        {'L', {}, "S"},
        {'B', {Arg::I(1), Arg::S(""), Arg::S("")}, "S"},
        {'T', {Arg::I(-5)}, "S"},
        {'X', {Arg::I(-5), Arg::S("nothing")}, "S"},
        {'E', {Arg::I(7)}, "S"},
        {'Y', {Arg::I(0)}, "S"},
        {'R', {Arg::S("tcp://broker:61616")}, "S"},
        {'M', {Arg::S("changes")}, "S"},
        {'F', {Arg::I(250)}, "S"},
        {'G', {Arg::I(-3)}, "S"},
        {'S', {Arg::S("UsernamePasswordAndUserKeys")}, "S"},
        {'I', {}, "S S'Data Change Notifications are currently disabled.\nThere is a server restart pending.'"},
        {'N', {}, "S S'External Relationship Notifications are currently disabled.'"},
        {'P', {Arg::S("first password")}, "S"},
        // The session that set the password has not authorised since.
        {'U', {}, kAdminOnly},
        {'A', {Arg::S("first password")}, "S"},
        {'U', {}, "S S'" + line(s, '*') + "'"},
    };
    for (const auto& c : cases) EXPECT_EQ(ask(s, c.type, c.args), c.reply) << c.type;

    const std::map<std::string, std::string> settings = stored();
    // Only these names are looked up, so other settings in the store do not matter. The limits are
    // kept as given, even the negative -3, while the 7 sent with 'E' is stored as "True".
    const std::map<std::string, std::string> expected = {
        {"dcnEnabled", "True"},
        {"ernEnabled", "False"},
        {"dcnBrokerUri", "tcp://broker:61616"},
        {"dcnChannelName", "changes"},
        {"nrdUserFilterLimit", "250"},
        {"nrdGroupFilterLimit", "-3"},
        {"serverSecurityAuthentication", "UsernamePasswordAndUserKeys"},
    };
    for (const auto& e : expected) {
        auto found = settings.find(e.first);
        ASSERT_NE(found, settings.end()) << e.first;
        EXPECT_EQ(found->second, e.second) << e.first;
    }
}

TEST_F(Management, EnableWritesTrueForAnyNonZeroAndFalseForZero) {
    start();
    RawSession& s = session();
    // The 0 stands between the two non-zero values on purpose: the "True" expected after -1 can
    // then only come from a new write, not from the one made for 7.
    for (int32_t value : {7, 0, -1}) {
        EXPECT_EQ(ask(s, 'E', {Arg::I(value)}), "S");
        EXPECT_EQ(stored()["dcnEnabled"], value ? "True" : "False") << value;
    }
}

TEST_F(Management, WrongArgumentsEndTheSession) {
    start();
    // No password is recorded, so the administrator gate lets each request through and the
    // arguments alone cause the error. The cases cover missing, surplus and wrongly typed
    // arguments, and for 'X' the right number with both types wrong.
    const struct {
        char type;
        std::vector<Arg> args;
    } cases[] = {
        {'A', {}},
        {'A', {Arg::I(1)}},
        {'P', {Arg::S("a"), Arg::S("b")}},
        {'C', {Arg::I(1)}},
        {'U', {Arg::S("x")}},
        {'B', {Arg::I(3), Arg::S("")}},
        {'B', {Arg::S("3"), Arg::S(""), Arg::S("")}},
        {'T', {Arg::S("12")}},
        {'X', {Arg::S("abc"), Arg::I(12)}},
        {'E', {Arg::S("1")}},
        {'F', {}},
        {'S', {Arg::I(1)}},
        {'I', {Arg::I(0)}},
        {'Q', {Arg::S("now")}},
    };
    // An argument error ends the session, so each case needs a new one.
    for (const auto& c : cases) {
        RawSession& s = session();
        expectEnded(s, c.type, c.args, kArgumentError);
    }
}

TEST_F(Management, UnknownTypesAndAKillWithArgumentsEndTheSessionWithoutAReply) {
    start();
    // Types are case-sensitive, so 'k' is unknown. 'K' is the shutdown request, but with an
    // argument it must end only the session that sent it, hence the check that the server still
    // runs.
    for (const char type : {'Z', 'k', 'K'}) {
        RawSession& s = session();
        ASSERT_EQ(s.send('M', type, type == 'K' ? std::vector<Arg>{Arg::I(1)} : std::vector<Arg>{}), nullptr);
        EXPECT_TRUE(s.raw.waitClosed(10)) << type;
        EXPECT_TRUE(server.running());
    }
}

// One session stays open through the refusals and the failed authorisations, which shows that
// these do not end it. The settings requests do end a session and are tried on separate ones
// below.
TEST_F(Management, APasswordRecordGatesEverythingButTheConnectionList) {
    start("s3cret pass");
    RawSession& s = session();
    EXPECT_EQ(ask(s, 'C'), "S S'" + line(s, ':') + "'");
    const struct {
        char type;
        std::vector<Arg> args;
    } refused[] = {
        {'U', {}},
        {'L', {}},
        {'P', {Arg::S("mine")}},
        {'T', {Arg::I(1)}},
        {'X', {Arg::I(1), Arg::S("f")}},
        {'B', {Arg::I(3), Arg::S(""), Arg::S("")}},
    };
    for (const auto& c : refused) EXPECT_EQ(ask(s, c.type, c.args), kAdminOnly) << c.type;
    // Refused without any reply, and the server keeps running.
    expectNoReply(s, 'K');
    EXPECT_TRUE(server.running());

    // "s3cret" is only the beginning of the recorded password, so this shows that the whole text
    // is compared. The ':' in the list afterwards shows that failed attempts leave the session
    // unauthorised.
    EXPECT_EQ(ask(s, 'A', {Arg::S("s3cret")}), kInvalidPassword);
    EXPECT_EQ(ask(s, 'A', {Arg::S("")}), kInvalidPassword);
    EXPECT_EQ(ask(s, 'C'), "S S'" + line(s, ':') + "'");
    EXPECT_EQ(ask(s, 'A', {Arg::S("s3cret pass")}), "S");
    EXPECT_EQ(ask(s, 'U'), "S S'" + line(s, '*') + "'");

    // The settings requests end the session of a non-administrator.
    for (const char type : {'E', 'Y', 'R', 'M', 'F', 'G', 'S', 'I', 'N', 'Q'}) {
        // The first session has authorised by now, but that counts for it alone: each new session
        // starts without administrator rights.
        RawSession& other = session();
        std::vector<Arg> args;
        // The arguments are well formed for their type, so the refusal comes from the gate and
        // cannot be taken for an argument error. 'I', 'N' and 'Q' take none.
        if (std::strchr("EYFG", type)) args = {Arg::I(1)};
        if (std::strchr("RMS", type)) args = {Arg::S("UserKeys")};
        expectEnded(other, type, args, kAdminOnly);
    }
    // The refused 'R' must not have stored its value before the session was ended.
    EXPECT_EQ(stored().count("dcnBrokerUri"), 0u);
}

TEST_F(Management, ANewPasswordHoldsAfterARestart) {
    start();
    {
        RawSession& s = session();
        EXPECT_EQ(ask(s, 'P', {Arg::S("n3w password")}), "S");
        RawSession& t = session();
        // This attempt lacks only the last character and agrees in the first eight, "n3w pass".
        // The old enciphered form would accept it; the digest form must not.
        EXPECT_EQ(ask(t, 'A', {Arg::S("n3w passwor")}), kInvalidPassword);
        EXPECT_EQ(ask(t, 'A', {Arg::S("n3w password")}), "S");
    }
    // A clean shutdown: a claim left by a killed server names its port.
    RawSession& last = session();
    // With a password on record the shutdown request needs an authorised session. The exit is
    // awaited before the second start, as both servers use the same data directory.
    EXPECT_EQ(ask(last, 'A', {Arg::S("n3w password")}), "S");
    EXPECT_EQ(ask(last, 'K'), "S");
    EXPECT_EQ(server.waitExit(30).status, 0);
    sessions.clear();
    // Called without a password, so nothing is written here: the refusal of 'U' below can only
    // come from the record that 'P' left on disk.
    start();
    RawSession& s = session();
    EXPECT_EQ(ask(s, 'U'), kAdminOnly);
    EXPECT_EQ(ask(s, 'A', {Arg::S("n3w password")}), "S");
    EXPECT_EQ(ask(s, 'U'), "S S'" + line(s, '*') + "'");
}

// Writes the password record with the store's own code.
void writeRecord(const std::string& dataDir, const std::function<void()>& tokens) {
    // The store finds its directory through a global, which is pointed at the test's data
    // directory for this one write and then put back. The temporary copy is released before the
    // old pointer returns, and the result is checked last, so a failed write cannot leave the
    // global changed.
    const char* saved = OrvexdProtocol::db_data_dir;
    OrvexdProtocol::db_data_dir = Str_Save_Ex(nullptr, dataDir.c_str());
    const char* failure = OrvexdProtocol::db_write_state_file("dbdata", tokens, "dbdata", "dbdata");
    Str_Delete_Ex(nullptr, OrvexdProtocol::db_data_dir);
    OrvexdProtocol::db_data_dir = saved;
    ASSERT_EQ(failure, nullptr);
}

// A record in the old enciphered form: the first 8 bytes of the password,
// enciphered under the login key, as four words.
void writeLegacyRecord(const std::string& dataDir, const std::string& password) {
    // A password shorter than eight characters is filled up with zero bytes and a longer one is
    // cut, so "legacyPW and more" gives the same block as "legacyPW".
    unsigned char plain[8] = {};
    std::memcpy(plain, password.data(), std::min<size_t>(password.size(), 8));
    unsigned char out[32] = {};
    ORVEXCrypt* crypt = ORVEXCrypt::getInstance();
    ORVEXCryptContext* ctx = crypt->start(true);
    int length = 0, last = 0;
    // The key is the one in force in this process at the time of the call, so a test that needs
    // another key has to set it beforehand.
    ASSERT_EQ(crypt->setKey(ctx, OrvexdProtocol::dbp_loginKey().c_str()), 1);
    ASSERT_TRUE(crypt->encrypt(ctx, plain, 8, out, length));
    ASSERT_TRUE(crypt->finish(ctx, out + length, last));
    // The eight bytes must come out as exactly sixteen, from encrypt and finish together, because
    // that is what the four words hold. finish appends behind what encrypt has already written.
    ASSERT_EQ(length + last, 16);
    uint32_t words[4];
    std::memcpy(words, out, sizeof words);

    writeRecord(dataDir, [&] {
        // The four lines carry the same name, so their order alone tells which word is which.
        // Words with the top bit set are written as negative integers.
        for (uint32_t word : words) {
            put_token_integer(0, "AdmPassNewCrypt", int32_t(word));
            end_line();
        }
    });
}

TEST_F(Management, ALegacyRecordMatchesOnTheFirstEightCharacters) {
    writeLegacyRecord(server.dataDir(), "legacyPW");
    start();
    // The recorded password is exactly eight characters long. "legacyPX" differs in the last one
    // that counts, and "legacy" has zero bytes where the record has "PW", so both are refused.
    const struct {
        const char* password;
        std::string reply;
    } cases[] = {
        {"legacyPW", "S"},
        {"legacyPW and more", "S"},
        {"legacyPX", kInvalidPassword},
        {"legacy", kInvalidPassword},
        {"", kInvalidPassword},
    };
    for (const auto& c : cases) {
        RawSession& s = session();
        EXPECT_EQ(ask(s, 'A', {Arg::S(c.password)}), c.reply) << c.password;
    }
    // A new password replaces the old form at once.
    RawSession& s = session();
    // 'P' needs an administrator, so the old password has to be given first. The second session
    // then shows that it no longer works, without a restart in between.
    EXPECT_EQ(ask(s, 'A', {Arg::S("legacyPW")}), "S");
    EXPECT_EQ(ask(s, 'P', {Arg::S("modern one")}), "S");
    RawSession& t = session();
    EXPECT_EQ(ask(t, 'A', {Arg::S("legacyPW")}), kInvalidPassword);
    EXPECT_EQ(ask(t, 'A', {Arg::S("modern one")}), "S");
}

// A site that set its own login key reads its legacy records with that key.
TEST_F(Management, ALegacyRecordIsReadWithTheConfiguredLoginKey) {
    // The variable is set in the test's own process only while the record is enciphered. The first
    // server gets the key through its options, and the second one, started further down, gets
    // none.
    setenv("loginKey", "Site-Own-Login-Key", 1);
    writeLegacyRecord(server.dataDir(), "sitePass");
    unsetenv("loginKey");
    OrvexdServer::Options options;
    options.env.set = {{"loginKey", "Site-Own-Login-Key"}};
    ASSERT_TRUE(server.start(options)) << server.error() << server.stderrText();
    RawSession& s = session();
    EXPECT_EQ(ask(s, 'A', {Arg::S("sitePass")}), "S");
    EXPECT_EQ(ask(s, 'U'), "S S'" + line(s, '*') + "'");
    ASSERT_EQ(ask(s, 'K'), "S");
    EXPECT_EQ(server.waitExit(30).status, 0);
    sessions.clear();

    // Under the built-in key the same record matches nothing.
    start();
    RawSession& t = session();
    EXPECT_EQ(ask(t, 'A', {Arg::S("sitePass")}), kInvalidPassword);
    // The configured key must not have been written to the log.
    EXPECT_EQ(server.logText().find("Site-Own-Login-Key"), std::string::npos);
}

TEST_F(Management, AResetPendingRecordRefusesUntilReplaced) {
    // A record with only this token holds nothing to compare a password with. It still counts as a
    // password record, so the administrator gate applies from the start.
    writeRecord(server.dataDir(), [] {
        put_token_integer(0, "AdmPass", 1);
        end_line();
    });
    start();
    RawSession& s = session();
    // Before any refused authorisation only the administrator gate applies.
    EXPECT_EQ(ask(s, 'U'), kAdminOnly);
    // The refused attempt changes how the session is answered from here on: even 'C', otherwise
    // open to every session, gets the reset message, and 'K' gets it too where the usual gate
    // would stay silent.
    EXPECT_EQ(ask(s, 'A', {Arg::S("anything")}), kResetNeeded);
    EXPECT_EQ(ask(s, 'C'), kResetNeeded);
    EXPECT_EQ(ask(s, 'K'), kResetNeeded);
    EXPECT_EQ(ask(s, 'E', {Arg::I(1)}), kResetNeeded);
    EXPECT_TRUE(server.running());
}

TEST_F(Management, ARecordWithoutADigestMatchesNoPassword) {
    // The seed is stored without its digest. The record still closes the administrator gate, but
    // no text may open it, neither the empty one nor the seed itself.
    writeRecord(server.dataDir(), [] {
        put_token_string(0, "AdmPassSeed", "seed only");
        end_line();
    });
    start();
    RawSession& s = session();
    for (const char* password : {"", "seed only", "anything"})
        EXPECT_EQ(ask(s, 'A', {Arg::S(password)}), kInvalidPassword) << password;
    EXPECT_EQ(ask(s, 'U'), kAdminOnly);
}

TEST_F(Management, InvalidSettingsValuesEndTheSession) {
    start();
    const std::string modes =
        "F S'Invalid server side security authentication mode. Please try one of these:\n\tUserKeys\n\t"
        "UsernamePassword\n\tUsernamePasswordAndUserKeys'";
    // The mode must match exactly: a different case, an empty text and a trailing space are each
    // refused.
    for (const char* mode : {"userKeys", "", "UserKeys "}) {
        RawSession& s = session();
        expectEnded(s, 'S', {Arg::S(mode)}, modes);
    }
    RawSession& s = session();
    // No request has enabled the notifications in this test, so 'Q' is refused for the state it
    // finds, not for its arguments.
    expectEnded(s, 'Q', {}, "F S'You cannot initialise Data Change Notifications if they are disabled.'");
    // The start-up default is left alone.
    EXPECT_EQ(stored()["serverSecurityAuthentication"], "UsernamePassword");
}

TEST_F(Management, AFailedSettingsWriteIsReportedAndTheSessionGoesOn) {
    start();
    // Directories under the names of the temporary files make the writes fail, since a directory
    // cannot be opened for writing. Unlike removed permissions, this also works when the tests run
    // as root.
    ASSERT_EQ(mkdir((server.dataDir() + "/server_settings.dtc.tmp").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((server.dataDir() + "/dbdata.dtc.tmp").c_str(), 0700), 0);
    RawSession& s = session();
    const struct {
        char type;
        std::vector<Arg> args;
    } cases[] = {
        {'E', {Arg::I(1)}}, {'Y', {Arg::I(1)}}, {'R', {Arg::S("tcp://b:1")}}, {'M', {Arg::S("c")}},
        {'F', {Arg::I(9)}}, {'G', {Arg::I(9)}}, {'S', {Arg::S("UserKeys")}},  {'P', {Arg::S("never")}},
    };
    for (const auto& c : cases) {
        std::string reply = ask(s, c.type, c.args);
        // Only the start of the reply is compared, as the text of the reason is not fixed here. A
        // missing reply fails too, because its text begins with "(none".
        EXPECT_EQ(reply.compare(0, 3, "F S"), 0) << c.type << ": " << reply;
    }
    // Still served, and still without a password.
    EXPECT_EQ(ask(s, 'U'), "S S'" + line(s, ':') + "'");
    EXPECT_EQ(stored().count("dcnEnabled"), 0u);
}

TEST_F(Management, LocksAreListedAndForcedFree) {
    start();
    RawSession& admin = session();
    RawSession& holder = session("holder", "deskA");
    RawSession& waiter = session("waiter", "deskB");
    // The same session takes the lock twice, which raises its count to 2 in a single entry instead
    // of adding a second one.
    ASSERT_EQ(render(holder.request('F', 'L', {Arg::S("/proj/file"), Arg::I(1)}).get()), "S");
    ASSERT_EQ(render(holder.request('F', 'L', {Arg::S("/proj/file"), Arg::I(1)}).get()), "S");
    // The waiter's claim is held back until the lock is free.
    ASSERT_EQ(waiter.send('F', 'L', {Arg::S("/proj/file"), Arg::I(1)}), nullptr);
    // The waiter's request has no reply to wait for, so the listing could otherwise run before the
    // server has seen it. The 2 counts entries, one for the holder and one for the waiter.
    ASSERT_TRUE(orvextest::waitForLockCount(admin, 2));

    const std::string h = std::to_string(holder.connId), w = std::to_string(waiter.connId);
    PacketPtr locks = admin.request('M', 'L', {});
    ASSERT_TRUE(locks);
    ASSERT_EQ(locks->numArgs, 2u) << render(locks.get());
    // An entry gives the connection, the name, the mode, the count and the state. The mode is 1
    // for a lock asked for with 1, and 2 for one asked for with 0, as the next test shows.
    EXPECT_EQ(orvextest::textArg(locks.get(), 0), h + ":/proj/file:1:2:acquired");
    EXPECT_EQ(orvextest::textArg(locks.get(), 1), w + ":/proj/file:1:1:pending");

    // One count per forced unlock; the waiter gets the lock with the last.
    EXPECT_EQ(ask(admin, 'X', {Arg::I(holder.connId), Arg::S("/proj/file")}), "S");
    EXPECT_EQ(ask(admin, 'L'), "S S'" + h + ":/proj/file:1:1:acquired' S'" + w + ":/proj/file:1:1:pending'");
    EXPECT_EQ(ask(admin, 'X', {Arg::I(holder.connId), Arg::S("/proj/file")}), "S");
    PacketPtr granted = waiter.reply();
    ASSERT_TRUE(granted) << waiter.raw.error();
    EXPECT_EQ(render(granted.get()), "S");
    EXPECT_EQ(ask(admin, 'L'), "S S'" + w + ":/proj/file:1:1:acquired'");
    // Unknown sessions and names change nothing.
    EXPECT_EQ(ask(admin, 'X', {Arg::I(holder.connId), Arg::S("/proj/file")}), "S");
    EXPECT_EQ(ask(admin, 'X', {Arg::I(waiter.connId), Arg::S("/proj/other")}), "S");
    EXPECT_EQ(ask(admin, 'L'), "S S'" + w + ":/proj/file:1:1:acquired'");
}

// Listed in session order, and each session's locks in byte order of their
// names, whatever order they were taken in.
TEST_F(Management, LocksAreListedByNameWithinEachSession) {
    start();
    RawSession& admin = session();
    RawSession& first = session("first", "deskA");
    RawSession& second = session("second", "deskB");
    // The names are taken out of order and chosen to tell byte order from other orders: "B" comes
    // before "a10" because capitals have lower codes, and "a10" before "a2" because '1' is below
    // '2'.
    for (const char* name : {"/proj/b", "/proj/B", "/proj/a2", "/proj/a10"})
        ASSERT_EQ(render(first.request('F', 'L', {Arg::S(name), Arg::I(1)}).get()), "S") << name;
    for (const char* name : {"/z", "/m"})
        ASSERT_EQ(render(second.request('F', 'L', {Arg::S(name), Arg::I(0)}).get()), "S") << name;
    const std::string f = std::to_string(first.connId), s = std::to_string(second.connId);
    EXPECT_EQ(ask(admin, 'L'), "S S'" + f + ":/proj/B:1:1:acquired' S'" + f + ":/proj/a10:1:1:acquired' S'" + f +
                                   ":/proj/a2:1:1:acquired' S'" + f + ":/proj/b:1:1:acquired' S'" + s +
                                   ":/m:2:1:acquired' S'" + s + ":/z:2:1:acquired'");
}

TEST_F(Management, KillProcessEndsTheNamedSession) {
    start();
    RawSession& admin = session();
    RawSession& victim = session("victim", "far");
    // This number belongs to no session; the request succeeds, and the list that follows still
    // shows both.
    EXPECT_EQ(ask(admin, 'T', {Arg::I(victim.connId + 1000)}), "S");
    // Served sessions move to the tail of the list: the victim comes first.
    EXPECT_EQ(ask(admin, 'C'), "S S'" + std::to_string(victim.connId) + ":victim@far' S'" + line(admin, ':') + "'");
    EXPECT_EQ(ask(admin, 'T', {Arg::I(victim.connId)}), "S");
    // The closed connection is awaited before the list is asked for again, so that the victim is
    // gone from it.
    EXPECT_TRUE(victim.raw.waitClosed(10));
    EXPECT_EQ(ask(admin, 'C'), "S S'" + line(admin, ':') + "'");
}

TEST_F(Management, LongSessionLinesAreCut) {
    start();
    // Either name alone is longer than the limit. With connection 7 the line keeps "7:" and 138
    // letters of the user name, and the host is cut off entirely.
    RawSession& s = session(std::string(300, 'u'), std::string(300, 'h'));
    PacketPtr reply = s.request('M', 'U', {});
    ASSERT_TRUE(reply);
    const std::string text = orvextest::textArg(reply.get(), 0);
    EXPECT_EQ(text.size(), 140u);
    EXPECT_EQ(text, (std::to_string(s.connId) + ":" + std::string(300, 'u')).substr(0, 140));
}

TEST_F(Management, KillServerAnswersAndTheServerEnds) {
    start("admin pw");
    RawSession& s = session();
    EXPECT_EQ(ask(s, 'A', {Arg::S("admin pw")}), "S");
    // The reply has to reach the session before the server ends. The exit is then checked as a
    // normal one with status 0, not an end by a signal.
    EXPECT_EQ(ask(s, 'K'), "S");
    const orvextest::ExitInfo end = server.waitExit(30);
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.status, 0);
}

TEST_F(Management, WithoutAPasswordAnySessionMayShutTheServerDown) {
    start();
    RawSession& s = session();
    // Nothing is authorised here: without a password record the gate is open for the shutdown
    // request as well.
    EXPECT_EQ(ask(s, 'K'), "S");
    const orvextest::ExitInfo end = server.waitExit(30);
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.status, 0);
}

TEST_F(Management, ALogLevelChangeKeepsTheExternalLogger) {
    const std::string external = server.root() + "/external.log";
    const std::string config = server.root() + "/logging.xml";
    // The configuration sends messages of every level to one file, each as its bare text on a
    // line, and has to exist before the server is started with it.
    orvextest::writeFile(config, "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n"
                                 "<log4j:configuration xmlns:log4j=\"http://jakarta.apache.org/log4j/\">\n"
                                 " <appender name=\"file\" class=\"org.apache.log4j.FileAppender\">\n"
                                 "  <param name=\"File\" value=\"" +
                                     external +
                                     "\"/>\n"
                                     "  <layout class=\"org.apache.log4j.PatternLayout\">"
                                     "<param name=\"ConversionPattern\" value=\"%m%n\"/></layout>\n"
                                     " </appender>\n"
                                     " <root><priority value=\"all\"/><appender-ref ref=\"file\"/></root>\n"
                                     "</log4j:configuration>\n");
    OrvexdServer::Options options;
    options.extraArgs = {"-logxconfig", config};
    ASSERT_TRUE(server.start(options)) << server.error() << server.stderrText();
    RawSession& s = session();
    // This is the level change under test. The 'E' after it only serves to produce a message with
    // a known text, which must then turn up in the server's log and in the external file.
    EXPECT_EQ(ask(s, 'B', {Arg::I(3), Arg::S(""), Arg::S("")}), "S");
    EXPECT_EQ(ask(s, 'E', {Arg::I(1)}), "S");
    const char line[] = "TARQUEL is enabling dcn - will require a server restart to take effect";
    EXPECT_TRUE(server.waitForLog(line, 10));
    EXPECT_NE(orvextest::readFile(external).find(line), std::string::npos) << orvextest::readFile(external);
}

TEST_F(Management, SettingsChangesAreLoggedAndPasswordsNever) {
    // The high log level makes the server write more than the other tests ask for, so a password
    // would have more places to show up.
    start("", 20);
    RawSession& s = session();
    EXPECT_EQ(ask(s, 'P', {Arg::S("Pw-Secret-123")}), "S");
    EXPECT_EQ(ask(s, 'A', {Arg::S("Pw-Secret-123")}), "S");
    // The refused password is looked for as well: a mistyped one may be close to the real one and
    // must not be logged either.
    EXPECT_EQ(ask(s, 'A', {Arg::S("Wrong-Secret-456")}), kInvalidPassword);
    EXPECT_EQ(ask(s, 'A', {Arg::S("Pw-Secret-123")}), "S");
    EXPECT_EQ(ask(s, 'E', {Arg::I(1)}), "S");
    EXPECT_EQ(ask(s, 'Y', {Arg::I(0)}), "S");
    EXPECT_EQ(ask(s, 'F', {Arg::I(42)}), "S");
    EXPECT_EQ(ask(s, 'S', {Arg::S("UserKeys")}), "S");
    EXPECT_EQ(ask(s, 'A', {Arg::S("Pw-Secret-123")}), "S");
    EXPECT_EQ(ask(s, 'B', {Arg::I(20), Arg::S(""), Arg::S("")}), "S");
    // The log is read once, after the last request, so the searches below cover the whole
    // exchange.
    const std::string log = server.logText();
    for (const char* text : {"TARQUEL is enabling dcn - will require a server restart to take effect",
                             "TARQUEL is disabling ern - will require a server restart to take effect",
                             "TARQUEL is changing the hvk user filter limit to 42",
                             "TARQUEL is setting server security authentication mode to UserKeys"})
        EXPECT_NE(log.find(text), std::string::npos) << text;
    EXPECT_EQ(log.find("Pw-Secret-123"), std::string::npos);
    EXPECT_EQ(log.find("Wrong-Secret-456"), std::string::npos);
    // The login key enciphers the old form of the record, so it is kept out of the log like the
    // passwords.
    EXPECT_EQ(log.find(OrvexdProtocol::dbp_loginKey()), std::string::npos);
}

}  // namespace
