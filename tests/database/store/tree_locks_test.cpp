// Tree-lock annotations, the lock-file records and the holders a load
// keeps: those of live sessions and of registered web-access sessions.
#include <string>
#include <vector>

#include "database/store/dbfile.h"
#include "database/store/token_stream.h"
#include "database/store/tree_locks.h"
#include "tests/database/store/lock_session_fake.h"
#include "tests/database/store/temp_data_dir.h"

namespace {

using namespace OrvexdProtocol;
using locktest::FakeSessions;

// Each case goes from fields to text and back. Colons and backslashes inside a value are escaped
// with a backslash, so in the last case the " Tomcat:x" within the session id is not read as a
// field of its own. An annotation without an object starts with a space.
TEST(StructuredAnnotation, TextFormAndParse) {
    struct Case {
        StructuredAnnotation made;
        const char* text;
    } cases[] = {
        {StructuredAnnotation(12, "", "", ""), "Obj:12"},
        {StructuredAnnotation(12, "Text", "", ""), "Obj:12 Attr:Text"},
        {StructuredAnnotation(12, "a:b", "s\\1", "t:1"), "Obj:12 Attr:a\\:b Session:s\\\\1 Tomcat:t\\:1"},
        {StructuredAnnotation("web-17", "tc1"), " Session:web-17 Tomcat:tc1"},
        {StructuredAnnotation(3, "", "sess: Tomcat:x", ""), "Obj:3 Session:sess\\: Tomcat\\:x"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.made.getString(), c.text);
        // The explicit std::string picks the constructor that parses text.
        StructuredAnnotation parsed{std::string(c.text)};
        EXPECT_EQ(parsed.getString(), c.text);
        EXPECT_EQ(parsed.objNumber(), c.made.objNumber()) << c.text;
        EXPECT_EQ(parsed.attrName(), c.made.attrName()) << c.text;
        EXPECT_EQ(parsed.sessionID(), c.made.sessionID()) << c.text;
        EXPECT_EQ(parsed.tomcatID(), c.made.tomcatID()) << c.text;
    }
    const StructuredAnnotation session("s", "t");
    EXPECT_TRUE(session.isSessionLock());
    EXPECT_FALSE(session.isObjectLock());
    // Text without the expected fields is accepted, but does not count as an object lock.
    EXPECT_FALSE(StructuredAnnotation(std::string("free text")).isObjectLock());
}

// Two annotations conflict when they name the same non-zero object and either one covers the whole
// object or both name the same attribute. Identical session annotations do not conflict, and
// neither do two of "Obj:0".
TEST(StructuredAnnotation, Conflicts) {
    struct Case {
        const char* held;
        const char* wanted;
        bool conflict;
    } cases[] = {
        {"Obj:12", "Obj:12 Attr:Text", true},
        {"Obj:12 Attr:Text", "Obj:12", true},
        {"Obj:12 Attr:Text", "Obj:12 Attr:Text", true},
        {"Obj:12 Attr:Other", "Obj:12 Attr:Text", false},
        {"Obj:13", "Obj:12", false},
        {" Session:a Tomcat:b", " Session:a Tomcat:b", false},
        {"Obj:0", "Obj:0", false},
        {"", "Obj:1", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(objectAttrLockConflict(c.held, c.wanted), c.conflict) << c.held << " / " << c.wanted;
}

// Writes lock files directly from hand-made holders, then checks what a load keeps. The fake
// decides which connections and web sessions count as live.
class TreeLocks : public TempDataDir {
protected:
    // Null for identifier or info means the field is absent, which the has flags keep apart from
    // an empty string.
    static treelock holder(const char* user, int32_t shared, int32_t connection, const char* identifier = nullptr,
                           const char* info = nullptr) {
        treelock h;
        h.user = user;
        h.date = "Mon Jan  1 00:00:00 2024";
        h.host = "h-" + std::string(user);
        h.shared = shared;
        h.connection = connection;
        if (identifier) {
            h.hasIdentifier = true;
            h.identifier = identifier;
        }
        if (info) {
            h.hasInfo = true;
            h.info = info;
        }
        return h;
    }
    // Writes the holders as the current copy of the lock file lock.
    void writeLocks(const std::string& lock, const TreeLockList& list) {
        OrvexdProtocol::DBFILE* file = nullptr;
        // The trailing "c" names the current copy, while loads are given the plain lock name.
        ASSERT_EQ(db_fcopen_proc((lock + "c").c_str(), SWrite, &file, nullptr, CachePlain, false), nullptr);
        db_ftoken_init("w1", "w2", "w3", file, 0, 0);
        ASSERT_TRUE(db_write_lock_records(list));
        // The close has to succeed before a test reads the file, since it ends the token stream
        // the records went through.
        ASSERT_EQ(token_close(), nullptr);
    }
    // Keeps the order of the list, so comparisons check order as well as membership.
    std::vector<std::string> users(const TreeLockList& list) {
        std::vector<std::string> out;
        for (const treelock& h : list) out.push_back(h.user);
        return out;
    }
    FakeSessions fake;
    const std::string lock = path("m1.lck");
};

TEST_F(TreeLocks, RecordsReadBackWithOptionalFields) {
    // One holder has every optional field and the other has none, so both forms are read back. The
    // info holds an escaped colon, which must survive unchanged.
    const TreeLockList written = {holder("ann", 1, 7, "ann-h-ann-d", "Obj:12 Attr:x\\:y"), holder("bob", 0, -1)};
    // Connection 7 has to be live, or ann would be dropped by the load.
    fake.live = {7};
    // Compression is off only for this write, so that the raw bytes can be searched for the record
    // layout. It is switched on again afterwards because the setting is not tied to one file.
    token_set_compression(0);
    writeLocks(lock, written);
    token_set_compression(1);
    const std::string text = readBytes(lock + "c");
    EXPECT_NE(text.find("<Lock \r\n <Username <ann> > \r\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" <ConnId <7> > \r\n>\r\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("<ConnId <-1>"), std::string::npos) << "a server-side holder has no connection id";
    TreeLockList read;
    ASSERT_EQ(db_load_locks(lock.c_str(), nullptr, "w1", "w2", "w3", nullptr, false, read), nullptr);
    ASSERT_EQ(read.size(), 2u);
    for (size_t i = 0; i < read.size(); ++i) {
        EXPECT_EQ(read[i].user, written[i].user);
        EXPECT_EQ(read[i].date, written[i].date);
        EXPECT_EQ(read[i].host, written[i].host);
        EXPECT_EQ(read[i].shared, written[i].shared);
        EXPECT_EQ(read[i].hasIdentifier, written[i].hasIdentifier);
        EXPECT_EQ(read[i].identifier, written[i].identifier);
        EXPECT_EQ(read[i].hasInfo, written[i].hasInfo);
        EXPECT_EQ(read[i].info, written[i].info);
        EXPECT_EQ(read[i].connection, written[i].connection);
    }
}

TEST_F(TreeLocks, StaleHoldersAreDropped) {
    fake.live = {7};
    // The pair is the Tomcat id and then the session id, the reverse of their order in an
    // annotation.
    fake.webSessions = {{"tc1", "live-web"}};
    // A holder with a connection stays only while that connection is live, so 8 goes and 7 stays.
    // With connection -1, a shared holder whose annotation names an unregistered web session goes
    // too. The same annotation on an exclusive holder has no effect, and an object annotation is
    // not checked against sessions.
    writeLocks(lock, {holder("ended", 1, 8), holder("live", 1, 7), holder("server", 0, -1),
                      holder("web-gone", 1, -1, "i1", " Session:gone Tomcat:tc1"),
                      holder("web-live", 1, -1, "i2", " Session:live-web Tomcat:tc1"),
                      holder("web-exclusive", 0, -1, nullptr, " Session:gone Tomcat:tc1"),
                      holder("object", 1, -1, "i3", "Obj:4")});
    TreeLockList read;
    ASSERT_EQ(db_load_locks(lock.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, false, read), nullptr);
    EXPECT_EQ(users(read), (std::vector<std::string>{"live", "server", "web-live", "web-exclusive", "object"}));
}

TEST_F(TreeLocks, RemoveDropsTheReleasedHolding) {
    // Both connections are live, so any holder missing from the result was removed by the release
    // and not as stale.
    fake.live = {1, 2};
    writeLocks(lock, {holder("ann", 1, 1, "ann-1"), holder("ann", 1, 2, "ann-2"), holder("ann", 0, 1),
                      holder("bob", 1, 2, "bob-1")});
    struct Case {
        const char* user;
        const char* identifier;
        std::vector<std::string> kept;
    } cases[] = {
        {"ann", "ann-2", {"ann", "ann", "bob"}},
        {"ann", nullptr, {"ann", "ann", "bob"}},
        {"bob", "ann-1", {"ann", "ann", "ann", "bob"}},
        {"carl", nullptr, {"ann", "ann", "ann", "bob"}},
    };
    // The removal affects only the list returned. The file keeps its four holders, so each case
    // starts from the same state.
    for (const Case& c : cases) {
        TreeLockList read;
        ASSERT_EQ(db_load_locks(lock.c_str(), c.user, nullptr, nullptr, nullptr, c.identifier, true, read), nullptr);
        // User and identifier must both match: bob with "ann-1" removes nobody. Ann without an
        // identifier still loses one holding, since one of hers was written without any.
        EXPECT_EQ(users(read), c.kept) << c.user << " " << (c.identifier ? c.identifier : "");
    }
}

TEST_F(TreeLocks, MissingAndDamagedFiles) {
    // The list starts with an entry to prove that a load clears it. A missing file is no error and
    // means no holders.
    TreeLockList read = {holder("x", 0, -1)};
    EXPECT_EQ(db_load_locks(lock.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, false, read), nullptr);
    EXPECT_TRUE(read.empty());
    writeLocks(lock, {holder("ann", 0, -1)});
    std::string text = readBytes(lock + "c");
    // Cutting off the last eight bytes leaves the final record incomplete.
    writeBytes(lock + "c", text.substr(0, text.size() - 8));
    read = {holder("x", 0, -1)};
    EXPECT_NE(db_load_locks(lock.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, false, read), nullptr);
    // A failed load returns an empty list, not the entries read before the damage.
    EXPECT_TRUE(read.empty());
}

// A given identifier decides alone: "nobody" finds nothing, although "Obj:5" is held and session 1
// has a holding. Without one, an equal annotation is enough whichever session asks, and with
// neither, any holding of the session counts. Session 9 holds nothing, so its matches cannot come
// from the session.
TEST_F(TreeLocks, LockExistsMatchesIdentifierAnnotationOrSession) {
    fake.live = {1, 2};
    writeLocks(lock, {holder("ann", 1, 1, "ann-id"), holder("bob", 1, 2, "bob-id", "Obj:5"), holder("carl", 0, 2)});
    struct Case {
        const char* identifier;
        const char* annotation;
        int32_t session;
        bool exists;
    } cases[] = {
        {"ann-id", nullptr, 9, true}, {"nobody", "Obj:5", 1, false}, {nullptr, "Obj:5", 9, true},
        {nullptr, "Obj:6", 9, false}, {nullptr, nullptr, 1, true},   {nullptr, nullptr, 2, true},
        {nullptr, nullptr, 3, false},
    };
    for (const Case& c : cases) {
        // Starts as the opposite of the expected answer, so a call that never sets it fails the
        // case.
        bool exists = !c.exists;
        ASSERT_EQ(
            db_fgen_lock_exists(lock.c_str(), c.identifier, c.annotation, FakeSessions::session(c.session), &exists),
            nullptr);
        EXPECT_EQ(exists, c.exists) << (c.identifier ? c.identifier : "-") << " " << (c.annotation ? c.annotation : "-")
                                    << " " << c.session;
    }
}

}  // namespace
