// Staged updates through a real orvexd: files written under a staged kind
// are committed ('C','C') with their backups and one version bump per item
// directory, or abandoned ('C','A') without a trace; a commit waits for a
// lock another session holds (and is never timed out), two commits that need
// each other's locks do not wait for ever, a staged path is reserved to its
// session, and the start rolls forward what a crash left in the journal.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "database/store/commit_journal.h"
#include "file_requests.h"

using namespace filetest;
using orvextest::Arg;
using orvextest::PacketPtr;
using orvextest::RawSession;

namespace {

class StagedRequests : public FileServer {
protected:
    void SetUp() override {
        FileServer::SetUp();
        observer = &session("observer");
    }

    // Opens path for writing under kind with count levels; the handle, or -1.
    static int32_t openWrite(RawSession& s, const std::string& path, int32_t kind = 1, int32_t count = -1) {
        PacketPtr reply = open(s, path, "wb", count, kind);
        if (!reply || reply->packetType != 'S') {
            ADD_FAILURE() << path << ": " << render(reply.get());
            return -1;
        }
        return orvextest::intArg(reply.get(), 0);
    }
    static void closeWith(RawSession& s, int32_t handle, const std::string& bytes) {
        PacketPtr closed = s.request('F', 'C', {Arg::I(handle), Arg::D(bytes)});
        EXPECT_EQ(render(closed.get()), "S I" + std::to_string(bytes.size()));
    }
    static void stage(RawSession& s, const std::string& path, const std::string& bytes, int32_t kind = 1,
                      int32_t count = -1) {
        closeWith(s, openWrite(s, path, kind, count), bytes);
    }
    // The commit's reply, once its roll (which follows the reply) has run:
    // the session reads its next request only after that.
    static PacketPtr commit(RawSession& s, int32_t pop = 1) {
        PacketPtr reply = s.request('C', 'C', {Arg::I(pop)});
        if (reply && reply->packetType == 'S') rolled(s);
        return reply;
    }
    static void rolled(RawSession& s) {
        PacketPtr probe = s.request('F', 'E', {Arg::S("/"), Arg::I(1)});
        EXPECT_EQ(render(probe.get()), "S I1");
    }

    // The item version of a directory, as 'F','V' writes it.
    std::string version(const std::string& dir) { return itemSequence(*observer, dir); }
    // The lock lines "connId:name:mode:count:state" of every session.
    std::set<std::string> locks() {
        PacketPtr reply = observer->request('M', 'L', {});
        std::set<std::string> lines;
        for (int i = 0; reply && i < int(reply->numArgs); ++i) lines.insert(orvextest::textArg(reply.get(), i));
        return lines;
    }
    // Waits until the listing shows s waiting for name (exclusive).
    bool waitsFor(RawSession& s, const std::string& name) {
        const std::string line = std::to_string(s.connId) + ":" + name + ":1:1:pending";
        for (int i = 0; i < 300; ++i) {
            if (locks().count(line)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    RawSession* observer = nullptr;
};

TEST_F(StagedRequests, ATwoFileUpdateIsCommittedWithItsBackupAndOneVersionBump) {
    put("/t/a.dtc", "old a");
    put("/t/b.dtc", "old b");
    const std::string before = version("/t");
    RawSession& s = session();
    stage(s, "/t/a.dt", "new a", 2, 1);
    stage(s, "/t/b.dt", "new b", 1, 0);
    // Readers see the current copies until the commit.
    PacketPtr read = open(*observer, "/t/a.dt", "rb", -1, 1);
    EXPECT_EQ(bytesArg(read.get(), 1), "old a");
    EXPECT_EQ(render(commit(s).get()), "S");
    EXPECT_EQ(get("/t/a.dtc"), "new a");
    EXPECT_EQ(get("/t/a.dtb"), "old a");
    EXPECT_EQ(get("/t/b.dtc"), "new b");
    EXPECT_FALSE(present(data("/t/b.dtb")));
    EXPECT_FALSE(present(data("/t/a.dtn")));
    EXPECT_EQ(std::stoul(version("/t"), nullptr, 16), std::stoul(before, nullptr, 16) + 1);
    EXPECT_EQ(get("/" + std::string(OrvexdProtocol::DB_commit_journal_file)), "");
    read = open(*observer, "/t/b.dt", "rb", -1, 1);
    EXPECT_EQ(bytesArg(read.get(), 1), "new b");
    // Nothing is left locked.
    EXPECT_TRUE(locks().empty());
}

TEST_F(StagedRequests, AnAbandonedUpdateLeavesNothing) {
    put("/t/a.dtc", "old a");
    const std::string before = version("/t");
    RawSession& s = session();
    stage(s, "/t/a.dt", "new a", 2, 1);
    stage(s, "/t/new.dt", "new", 1, 0);
    EXPECT_EQ(render(s.request('C', 'A', {Arg::I(1), Arg::S("ignored")}).get()), "S");
    EXPECT_EQ(get("/t/a.dtc"), "old a");
    for (const char* gone : {"/t/a.dtn", "/t/a.dtb", "/t/new.dtn", "/t/new.dtc"})
        EXPECT_FALSE(present(data(gone))) << gone;
    EXPECT_EQ(version("/t"), before);
    EXPECT_TRUE(locks().empty());
    // A commit of nothing succeeds and changes nothing.
    EXPECT_EQ(render(commit(s).get()), "S");
    EXPECT_EQ(get("/t/a.dtc"), "old a");
}

TEST_F(StagedRequests, ACommitWaitsForALockAnotherSessionHoldsAndIsNeverTimedOut) {
    put("/t/a.dtc", "old");
    RawSession& s = session();
    RawSession& holder = session("holder");
    stage(s, "/t/a.dt", "new", 1, 1);
    ASSERT_EQ(render(holder.request('F', 'L', {Arg::S("/t/a.dt"), Arg::I(0)}).get()), "S");
    ASSERT_EQ(s.send('C', 'C', {Arg::I(1)}), nullptr);
    ASSERT_TRUE(waitsFor(s, "/t/a.dt"));
    // Past the 10 s of a lock wait and the 5 s scan after it.
    std::this_thread::sleep_for(std::chrono::seconds(16));
    EXPECT_TRUE(waitsFor(s, "/t/a.dt"));
    EXPECT_EQ(get("/t/a.dtc"), "old");
    EXPECT_EQ(render(holder.request('F', 'U', {Arg::S("/t/a.dt"), Arg::I(0)}).get()), "S");
    EXPECT_EQ(render(s.reply(10).get()), "S");
    rolled(s);
    EXPECT_EQ(get("/t/a.dtc"), "new");
}

TEST_F(StagedRequests, CommitsThatNeedEachOthersLocksDoNotWaitForEachOther) {
    std::filesystem::create_directories(data("/t"));
    RawSession& one = session("one");
    RawSession& two = session("two");
    stage(one, "/t/a.dt", "one's", 1, 1);
    stage(two, "/t/b.dt", "two's", 1, 1);
    ASSERT_EQ(render(one.request('F', 'L', {Arg::S("/t/b.dt"), Arg::I(0)}).get()), "S");
    ASSERT_EQ(render(two.request('F', 'L', {Arg::S("/t/a.dt"), Arg::I(0)}).get()), "S");
    ASSERT_EQ(one.send('C', 'C', {Arg::I(1)}), nullptr);
    ASSERT_TRUE(waitsFor(one, "/t/a.dt"));
    // The second would close the ring: refused at once, nothing renamed, its level kept.
    EXPECT_EQ(render(commit(two).get()), "F S'Lock request timed out'");
    EXPECT_FALSE(present(data("/t/b.dtc")));
    EXPECT_EQ(get("/t/b.dtn"), "two's");
    EXPECT_EQ(render(two.request('F', 'U', {Arg::S("/t/a.dt"), Arg::I(0)}).get()), "S");
    EXPECT_EQ(render(one.reply(10).get()), "S");
    rolled(one);
    EXPECT_EQ(get("/t/a.dtc"), "one's");
    EXPECT_EQ(render(one.request('F', 'U', {Arg::S("/t/b.dt"), Arg::I(0)}).get()), "S");
    EXPECT_EQ(render(commit(two).get()), "S");
    EXPECT_EQ(get("/t/b.dtc"), "two's");
}

TEST_F(StagedRequests, AStagedPathIsReservedToItsSessionUntilItsLevelEnds) {
    put("/t/a.dtc", "old");
    RawSession& owner = session("owner");
    RawSession& other = session("other");
    stage(owner, "/t/a.dt", "owner's", 1, 1);
    // Another writer waits; a reader does not.
    ASSERT_EQ(other.send('F', 'O', {Arg::S("/t/a.dt"), Arg::S("wb"), Arg::I(1), Arg::I(1)}), nullptr);
    ASSERT_TRUE(waitsFor(other, "..staged:/t/a.dt"));
    PacketPtr read = open(*observer, "/t/a.dt", "rb", -1, 1);
    EXPECT_EQ(bytesArg(read.get(), 1), "old");
    EXPECT_EQ(get("/t/a.dtn"), "owner's");
    EXPECT_EQ(render(commit(owner).get()), "S");
    PacketPtr opened = other.reply(10);
    ASSERT_TRUE(opened && opened->packetType == 'S') << render(opened.get());
    closeWith(other, orvextest::intArg(opened.get(), 0), "other's");
    EXPECT_EQ(get("/t/a.dtc"), "owner's");
    EXPECT_EQ(render(commit(other).get()), "S");
    EXPECT_EQ(get("/t/a.dtc"), "other's");
}

TEST_F(StagedRequests, ACommitWithAFileOfItsLevelOpenForWritingEndsTheSession) {
    put("/t/a.dtc", "old");
    RawSession& s = session();
    const int32_t handle = openWrite(s, "/t/a.dt", 1, 1);
    ASSERT_GE(handle, 0);
    expectEnded(s, commit(s), "database protocol error");
    EXPECT_EQ(get("/t/a.dtc"), "old");
}

TEST_F(StagedRequests, CacheRequestsCheckTheirArguments) {
    struct Case {
        const char* name;
        char type;
        std::vector<Arg> args;
        const char* reply;
    } cases[] = {
        {"AbandonWithText", 'A', {Arg::I(0), Arg::S("any")}, "S"},
        {"CommitWithText", 'C', {Arg::I(0), Arg::S("")}, "S"},
        {"NoArguments", 'C', {}, "F S'protocol argument error'"},
        {"ThreeArguments", 'A', {Arg::I(0), Arg::S(""), Arg::S("")}, "F S'protocol argument error'"},
        {"TextFirst", 'C', {Arg::S("1")}, "F S'protocol argument error'"},
        {"NumberSecond", 'A', {Arg::I(1), Arg::I(1)}, "F S'protocol argument error'"},
        {"OtherType", 'X', {Arg::I(1)}, "F S'database protocol error'"},
    };
    for (const Case& c : cases) {
        RawSession& s = session();
        PacketPtr reply = s.request('C', c.type, c.args);
        EXPECT_EQ(render(reply.get()), c.reply) << c.name;
        if (c.reply[0] == 'F') {
            EXPECT_TRUE(s.raw.waitClosed(10)) << c.name;
        }
        s.raw.close();
    }
}

TEST_F(StagedRequests, TheStartRollsForwardWhatACrashLeftInTheJournal) {
    server.kill();
    // The claim the kill left names the old port; the start takes another.
    std::filesystem::remove(data("/servdata.dtc"));
    put("/t/a.dtc", "old a");
    put("/t/a.dtn", "new a");
    put("/t/b.dtn", "new b");
    put("/u/c.dtn", "never committed");
    OrvexdProtocol::JournalRecord whole;
    whole.id = 3;
    whole.entries = {{"t/a.dt", true}, {"t/b.dt", false}};
    whole.bumps = {"t"};
    OrvexdProtocol::JournalRecord cut;
    cut.id = 4;
    cut.entries = {{"u/c.dt", false}};
    const std::string cutText = OrvexdProtocol::journal_format(cut);
    put("/" + std::string(OrvexdProtocol::DB_commit_journal_file),
        OrvexdProtocol::journal_format(whole) + cutText.substr(0, cutText.size() / 2));
    ASSERT_TRUE(server.start()) << server.error() << server.stderrText();
    EXPECT_EQ(get("/t/a.dtc"), "new a");
    EXPECT_EQ(get("/t/a.dtb"), "old a");
    EXPECT_EQ(get("/t/b.dtc"), "new b");
    EXPECT_EQ(get("/u/c.dtn"), "never committed");
    EXPECT_FALSE(present(data("/u/c.dtc")));
    EXPECT_EQ(get("/" + std::string(OrvexdProtocol::DB_commit_journal_file)), "");
    const std::string journal = data("/" + std::string(OrvexdProtocol::DB_commit_journal_file));
    EXPECT_TRUE(server.waitForLog("Commit journal '" + journal + "': record 3 rolled forward, 2 of 2 files renamed"))
        << server.logText();
    EXPECT_TRUE(
        server.waitForLog("Commit journal '" + journal + "': record 4 at line 6 cut before its end line: not rolled"))
        << server.logText();
    observer = &session("observer");
    EXPECT_EQ(version("/t"), "00000002");
}

}  // namespace
