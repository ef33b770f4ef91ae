// Data requests ('D') through a real orvexd: lock queries, requests to be
// told when a lock is free with their messages to the holders, the
// web-access registry that keeps server-side holders of web sessions alive,
// notifications, and the requests that are refused.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "database/store/dbfile.h"
#include "database/store/token_stream.h"
#include "database/store/tree_locks.h"
#include "tests/integration/file_requests.h"

namespace {

using namespace filetest;
using OrvexdProtocol::treelock;
using OrvexdProtocol::TreeLockList;

// Puts lock files with chosen holders into a running server's data directory, sends 'D' packets
// over raw sessions and compares the rendered replies. A record's connection number ties it to a
// session: a live connId, a number no session here has, or -1 for holders on the server's side.
// Whether a holder still counts is what the queries find out, as "S I1" or "S I0". Packets that
// arrive ahead of a reply gather in the session's messages and are checked there.
treelock holder(const std::string& user, int32_t shared, int32_t connection, const std::string& identifier = "",
                const std::string& info = "") {
    treelock h;
    h.user = user;
    h.date = "Tue Jan  2 10:00:00 2024";
    h.host = user + "-host";
    h.shared = shared;
    h.connection = connection;
    // An empty argument means the record has no such field at all, not one that is present with an
    // empty text.
    h.hasIdentifier = !identifier.empty();
    h.identifier = identifier;
    h.hasInfo = !info.empty();
    h.info = info;
    return h;
}

class DataRequests : public FileServer {
protected:
    // The lock file (client path, no suffix) as its current copy with these holders.
    void writeLocks(const std::string& lock, const TreeLockList& list) {
        // The "c" turns the client path into its current copy, so /m.lck is written as /m.lckc.
        put(lock + "c", "");
        OrvexdProtocol::DBFILE* file = nullptr;
        ASSERT_EQ(OrvexdProtocol::db_fcopen_proc(data(lock + "c").c_str(), SWrite, &file, nullptr, 0, false), nullptr);
        // The record writer is given the list but no file: it writes to the token stream, which
        // must be bound to the file first and closed last.
        db_ftoken_init("Module", "Item", "lock", file, 0, 0);
        ASSERT_TRUE(OrvexdProtocol::db_write_lock_records(list));
        ASSERT_EQ(token_close(), nullptr);
    }
    static std::string query(RawSession& s, const std::string& lock, const std::string& annotation,
                             const std::string& identifier) {
        return render(s.request('D', 'Q', {Arg::S(lock), Arg::S(annotation), Arg::S(identifier)}).get());
    }
    // The id comes back as the last number of the 'K' notice, which is how an asker tells its
    // requests apart; the item name comes back as the notice's text.
    static PacketPtr lockRequest(RawSession& s, const std::string& lock, uint32_t id, const std::string& message,
                                 int32_t record = 1) {
        return s.request('D', 'R',
                         {Arg::S(lock), Arg::S("raw"), Arg::S("Item A"), Arg::S("Reviewer"), Arg::I(0),
                          Arg::I(int32_t(id)), Arg::S(message), Arg::I(record)});
    }
};

TEST_F(DataRequests, LockQueryByIdentifierAnnotationOrSession) {
    RawSession& a = session("ann");
    RawSession& b = session("bob");
    // Ann and bob hold through live sessions, while 999999 is the connection of none. The
    // exclusive holder is thus the stale one.
    writeLocks("/proj/m.lck", {holder("ann", 1, a.connId, "ann-id"), holder("bob", 1, b.connId, "bob-id", "Obj:5"),
                               holder("gone", 0, 999999)});
    // The identifier decides here, not the asker: bob's session finds ann's record.
    EXPECT_EQ(query(b, "/proj/m.lck", "", "ann-id"), "S I1");
    EXPECT_EQ(query(b, "/proj/m.lck", "", "other-id"), "S I0");
    // Without an identifier the annotation is looked for in the holders' info; "Obj:5" stands in
    // bob's record, yet ann's query finds it.
    EXPECT_EQ(query(a, "/proj/m.lck", "Obj:5", ""), "S I1");
    EXPECT_EQ(query(b, "/proj/m.lck", "Obj:6", ""), "S I0");
    EXPECT_EQ(query(a, "/proj/m.lck", "", ""), "S I1") << "ann's own holding without annotation";
    RawSession& c = session("carl");
    EXPECT_EQ(query(c, "/proj/m.lck", "", ""), "S I0") << "the holder of an ended session is stale";
    // A lock without a file has no holders, which is an ordinary answer and not an error.
    EXPECT_EQ(query(c, "/proj/none.lck", "", ""), "S I0");
}

TEST_F(DataRequests, RequestOnAFreeLockIsAnsweredBeforeItsReply) {
    RawSession& s = session();
    PacketPtr reply = lockRequest(s, "/proj/free.lck", 42, "");
    EXPECT_EQ(render(reply.get()), "S");
    ASSERT_EQ(s.messages.size(), 1u) << "the notice came first";
    EXPECT_EQ(render(s.messages[0].get()), "K S'Item A' I0 I42");
}

TEST_F(DataRequests, RequestWithAMessageReachesTheHolders) {
    RawSession& holderSession = session("ann");
    ASSERT_EQ(render(holderSession.request('A', 'Y', {Arg::S("ReceiveBroadcastMessages"), Arg::S("True")}).get()), "S");
    RawSession& asker = session("bob");
    // Ann's exclusive holding through a live session keeps the lock busy, so bob gets "S" for the
    // request itself but no 'K' notice yet.
    writeLocks("/m.lck", {holder("ann", 0, holderSession.connId), holder("server", 1, -1, "srv-id")});
    EXPECT_EQ(render(lockRequest(asker, "/m.lck", 7, "please close Item A").get()), "S");
    EXPECT_TRUE(asker.messages.empty()) << "it waits for the lock";
    // The holder learns of it with its next reply.
    EXPECT_EQ(render(holderSession.request('A', 'X', {Arg::S("ReceiveBroadcastMessages")}).get()), "S S'True'");
    ASSERT_EQ(holderSession.messages.size(), 1u);
    // The sender is named by the role argument of lockRequest, "Reviewer", and not by the
    // session's user bob. The closing number is bob's connection.
    EXPECT_EQ(render(holderSession.messages[0].get()),
              "O S'Lock request message from Reviewer@filehost:' S'please close Item A' I" +
                  std::to_string(asker.connId));
}

// A server whose web-access lists expire after two seconds.
class WebRegistry : public DataRequests {
protected:
    // Replaces the inherited SetUp without calling it, because the setting has to be there when
    // the server starts.
    void SetUp() override {
        orvextest::OrvexdServer::Options options;
        options.settings["tomcatTimeout"] = "2";
        ASSERT_TRUE(server.start(options)) << server.error() << server.stderrText();
    }
};

TEST_F(WebRegistry, WebSessionHoldersLiveWhileTheirSessionIsRegistered) {
    RawSession& web = session("webaccess");
    // With connection -1 there is no session of the server to check; the session and Tomcat names
    // in the info are what ties this holder to the registry.
    writeLocks("/w.lck", {holder("webuser", 1, -1, "web-id", " Session:ws-1 Tomcat:tc1")});
    EXPECT_EQ(query(web, "/w.lck", "", "web-id"), "S I0") << "not registered";
    // The first argument names the Tomcat, the rest are its sessions. Naming ws-1 twice does no
    // harm.
    EXPECT_EQ(render(web.request('A', 'T', {Arg::S("tc1"), Arg::S("ws-1"), Arg::S("ws-2"), Arg::S("ws-1")}).get()),
              "S");
    EXPECT_EQ(query(web, "/w.lck", "", "web-id"), "S I1");
    EXPECT_EQ(render(web.request('A', 'T', {Arg::S("tc2"), Arg::S("ws-1")}).get()), "S");
    // Both lists count: tc2 was the last to name ws-1 and tc1 now names ws-2, while the holder's
    // info still says tc1, so the pair no longer matches.
    EXPECT_EQ(render(web.request('A', 'T', {Arg::S("tc1"), Arg::S("ws-2")}).get()), "S");
    EXPECT_EQ(query(web, "/w.lck", "", "web-id"), "S I0") << "ws-1 belongs to tc2 now";
    EXPECT_EQ(render(web.request('A', 'T', {Arg::S("tc1"), Arg::S("ws-1")}).get()), "S");
    EXPECT_EQ(query(web, "/w.lck", "", "web-id"), "S I1");
    // This outlasts the two-second limit by 1.2 seconds, and no registration is sent meanwhile
    // that would renew the list.
    std::this_thread::sleep_for(std::chrono::milliseconds(3200));
    EXPECT_EQ(query(web, "/w.lck", "", "web-id"), "S I0") << "the list expired";
}

TEST_F(DataRequests, NotificationsAreAnsweredWhateverBecomesOfThem) {
    RawSession& s = session();
    EXPECT_EQ(render(s.request('D', 'D', {Arg::S("<dcmessage></dcmessage>")}).get()), "S");
    // An empty text is still a text argument; a missing one or a number ends the session, as the
    // next test shows.
    EXPECT_EQ(render(s.request('D', 'D', {Arg::S("")}).get()), "S");
}

TEST_F(DataRequests, WrongRequestsEndTheSession) {
    // Written whole first, so that the records are well formed up to the cut six bytes before the
    // end.
    writeLocks("/bad.lck", {holder("ann", 0, -1)});
    const std::string whole = get("/bad.lckc");
    put("/bad.lckc", whole.substr(0, whole.size() - 6));  // a record cut short
    struct Case {
        const char* title;
        char type;
        std::vector<Arg> args;
        const char* text;
    } cases[] = {
        {"notification without text", 'D', {}, "protocol argument error"},
        {"notification with a number", 'D', {Arg::I(1)}, "protocol argument error"},
        {"query with two arguments", 'Q', {Arg::S("/m.lck"), Arg::S("")}, "protocol argument error"},
        {"request with a text kind",
         'R',
         {Arg::S("/m.lck"), Arg::S("u"), Arg::S("i"), Arg::S("r"), Arg::S("0"), Arg::I(1), Arg::S(""), Arg::I(1)},
         "protocol argument error"},
        {"query outside the data directory", 'Q', {Arg::S("/../m.lck"), Arg::S(""), Arg::S("")}, "Invalid path"},
        {"request on a server file",
         'R',
         {Arg::S("/servdata.lck"), Arg::S("u"), Arg::S("i"), Arg::S("r"), Arg::I(0), Arg::I(1), Arg::S(""), Arg::I(1)},
         "Invalid path"},
        {"unknown type", 'Z', {}, "database protocol error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        // A refused request ends its session, so each case needs a new one.
        RawSession& s = session();
        expectEnded(s, s.request('D', c.type, c.args), c.text);
    }
    RawSession& s = session();
    PacketPtr reply = s.request('D', 'Q', {Arg::S("/bad.lck"), Arg::S(""), Arg::S("")});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->packetType, 'F') << "a damaged lock file: " << render(reply.get());
    EXPECT_TRUE(s.raw.waitClosed(10));
}

}  // namespace
