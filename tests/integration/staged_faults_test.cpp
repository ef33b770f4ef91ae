// Staged updates through a real orvexd on a failing disk (orvexd_faults): a
// staged write or a commit that meets ENOSPC or EIO answers the system's
// text and leaves every file and the journal as they were, and the same
// update goes through once the disk is well again; a power loss at any of
// the commit's writes, syncs and renames leaves, after a restart, every
// acknowledged update whole and the one in flight whole or absent.
#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "database/store/commit_journal.h"
#include "file_requests.h"
#include "support/power_loss_seam.h"

using namespace filetest;
using orvextest::Arg;
using orvextest::PacketPtr;
using orvextest::RawSession;

namespace {

// Runs updates of two files against a server whose disk calls fail, or whose power is cut, at a
// planned point. A test starts the server with a plan, stages both files with stageBoth, sends the
// commit and then checks the files on disk. The generation number inside the content tells which
// update a file holds. Between runs the server is killed and its sessions dropped, and
// servdata.dtc is removed before the next start.
class StagedFaults : public FileServer {
protected:
    // The base SetUp is not called: only generation 0 is laid down here, and each test starts the
    // server itself with its own plan.
    void SetUp() override {
        put("/t/a.dtc", content(0, 'a'));
        put("/t/b.dtc", content(0, 'b'));
    }

    // The plan travels in the environment of the fault-injecting program, for example "fail write
    // <path> 28" for ENOSPC on Linux. The plain server.start() used after a power cut carries no
    // plan, so recovery runs undisturbed.
    bool startWith(const std::string& plan) {
        orvextest::OrvexdServer::Options options;
        options.program = ORVEXD_FAULTS_PATH;
        options.env.set.push_back({"ORVEXD_FAULT_PLAN", plan});
        return server.start(options);
    }

    static std::string content(int g, char file) {
        return "generation " + std::to_string(g) + " of " + std::string(1, file) + "\n";
    }
    // Rebuilds the whole content from the number it read and compares, so a torn text does not
    // pass for its generation: "generation 3 of a" without the final newline gives -1.
    static int generationOf(const std::string& text, char file) {
        if (text.compare(0, 11, "generation ") != 0) return -1;
        const int g = std::atoi(text.c_str() + 11);
        return text == content(g, file) ? g : -1;
    }

    // Stages a (with a backup) and b; the close answers, "S" when all went well.
    static std::string stageBoth(RawSession& s, int g) {
        for (char file : {'a', 'b'}) {
            PacketPtr opened =
                open(s, std::string("/t/") + file + ".dt", "wb", file == 'a' ? 1 : 0, file == 'a' ? 2 : 1);
            if (!opened || opened->packetType != 'S') return render(opened.get());
            // The content goes with the close request, so an error in writing the staged file is
            // answered here and not by the open.
            PacketPtr closed =
                s.request('F', 'C', {Arg::I(orvextest::intArg(opened.get(), 0)), Arg::D(content(g, file))});
            if (!closed || closed->packetType != 'S') return render(closed.get());
        }
        return "S";
    }
    std::string journal() const { return get("/" + std::string(OrvexdProtocol::DB_commit_journal_file)); }
};

TEST_F(StagedFaults, AFullDiskOrAnIoErrorIsTheAnswerAndChangesNothing) {
    struct Case {
        const char* name;
        const char* call;
        const char* part;  // below the data directory
        int error;
        bool atClose;  // the staged write answers it; else the commit
    } cases[] = {
        {"StagedWriteFull", "write", "/t/a.dtn", ENOSPC, true},
        {"StagedWriteFails", "write", "/t/b.dtn", EIO, true},

        {"JournalFull", "write", "/commit.journal", ENOSPC, false},
        {"JournalSyncFails", "fdatasync", "/commit.journal", EIO, false},
        {"StagedCopiesSyncFails", "syncfs", "/data/t", EIO, false},
        {"StagedCopiesSyncFull", "syncfs", "/data/t", ENOSPC, false},
    };
    for (const Case& c : cases) {
        // Parts that begin with /data are directories named from the server's root; the others are
        // files below the data directory.
        const std::string where = std::string(c.part).rfind("/data", 0) == 0 ? server.root() + c.part : data(c.part);
        ASSERT_TRUE(startWith(std::string("fail ") + c.call + " " + where + " " + std::to_string(c.error)))
            << c.name << server.error() << server.stderrText();
        RawSession& s = session();
        const std::string expected = std::string(std::strerror(c.error)) + "\n" + where;
        const std::string staged = stageBoth(s, 1);
        // A failed staged write is reported twice: the close answers the system's text alone, and
        // the commit is then refused with the same text and the path on a second line. When b
        // fails, a was already staged, yet it must not be committed alone.
        if (c.atClose) {
            EXPECT_EQ(staged, "F S'" + std::string(std::strerror(c.error)) + "'") << c.name;
        } else {
            EXPECT_EQ(staged, "S") << c.name;
        }
        EXPECT_EQ(render(s.request('C', 'C', {Arg::I(1)}).get()), "F S'" + expected + "'") << c.name;
        EXPECT_EQ(get("/t/a.dtc"), content(0, 'a')) << c.name;
        EXPECT_EQ(get("/t/b.dtc"), content(0, 'b')) << c.name;
        EXPECT_FALSE(present(data("/t/a.dtb"))) << c.name;
        EXPECT_EQ(journal(), "") << c.name;
        // The disk is well again: the same session stages and commits.
        EXPECT_EQ(stageBoth(s, 1), "S") << c.name;
        EXPECT_EQ(render(s.request('C', 'C', {Arg::I(1)}).get()), "S") << c.name;
        // The checks below read the disk directly, so this request goes in between; without it
        // they could look before the staged files have their final names.
        EXPECT_EQ(render(s.request('F', 'E', {Arg::S("/t"), Arg::I(1)}).get()), "S I1");  // after the roll
        EXPECT_EQ(get("/t/a.dtc"), content(1, 'a')) << c.name;
        EXPECT_EQ(get("/t/a.dtb"), content(0, 'a')) << c.name;
        EXPECT_EQ(get("/t/b.dtc"), content(1, 'b')) << c.name;
        // Puts the next case back at generation 0. The backup must go too, since the next case
        // expects no a.dtb after its failed commit.
        server.kill();
        sessions.clear();
        std::filesystem::remove(data("/servdata.dtc"));
        put("/t/a.dtc", content(0, 'a'));
        put("/t/b.dtc", content(0, 'b'));
        std::filesystem::remove(data("/t/a.dtb"));
    }
}

TEST_F(StagedFaults, APowerLossAnywhereInACommitLeavesAcknowledgedUpdatesWhole) {
    // skip is the number of matching calls let through before the cut: fdatasync on the journal
    // with 2 stops at the third. A call may be reached only in a later update, which is why up to
    // 20 are tried.
    struct Cut {
        const char* call;
        const char* part;
        int skip;
    } cuts[] = {
        {"syncfs", "/data/t", 0},
        {"syncfs", "/data/t", 1},
        {"fsync", "/data/t", 0},
        {"write", "/commit.journal", 0},
        {"fdatasync", "/commit.journal", 0},
        {"fdatasync", "/commit.journal", 1},
        {"fdatasync", "/commit.journal", 2},
        {"unlink", "/t/a.dtb", 0},
        {"link", "/t/a.dtc", 0},
        {"rename", "/t/b.dtn", 0},
        {"rename", "/t/a.dtn", 0},
        {"rename", "/t/a.dtn", 1},
        {"fsync", "/data/t", 1},
        {"fsync", "/t/version9.ver", 0},
        {"ftruncate", "/commit.journal", 0},
        {"fsync", "/data/t", 3},
    };
    const std::string image = server.root() + "/power.image";
    // These carry over from cut to cut, because the data directory and the server's log do.
    int acknowledged = 0;
    int rolledForward = 0;
    size_t rolledLines = 0;
    for (const Cut& cut : cuts) {
        const std::string where =
            std::string(cut.part).rfind("/data", 0) == 0 ? server.root() + cut.part : data(cut.part);
        const std::string at = std::string(cut.call) + " " + cut.part + " after " + std::to_string(cut.skip);
        ASSERT_TRUE(startWith("power " + server.dataDir() + " " + image + "\ncut " + cut.call + " " + where + " " +
                              std::to_string(cut.skip)))
            << at << server.error() << server.stderrText();
        int inFlight = -1;
        {
            RawSession& s = session();
            const int first = acknowledged + 1;
            for (int g = first; g < first + 20; ++g) {
                // A failure while staging means that no commit was sent, so nothing is in flight;
                // only a commit without a reply sets inFlight.
                if (stageBoth(s, g) != "S") break;
                PacketPtr reply = s.request('C', 'C', {Arg::I(1)});
                if (!reply) {
                    inFlight = g;
                    break;
                }
                ASSERT_EQ(render(reply.get()), "S") << at;
                acknowledged = g;
            }
        }
        EXPECT_EQ(server.waitExit(10).signal, SIGKILL) << at << ": the cut was never reached";
        server.kill();
        sessions.clear();
        // The data directory is replaced by what survived the cut. This has to wait until the
        // process is dead and come before the restart; the image is then deleted so that a later
        // cut cannot restore an old one.
        ASSERT_TRUE(orvextest::PowerLossSeam::restoreImage(server.dataDir(), image)) << at;
        std::filesystem::remove(image);
        // Checked before the restart, so that recovery cannot hide a file that was missing after
        // the cut.
        EXPECT_TRUE(present(data("/t/a.dtc"))) << at;
        EXPECT_TRUE(present(data("/t/b.dtc"))) << at;
        std::filesystem::remove(data("/servdata.dtc"));
        ASSERT_TRUE(server.start()) << at << server.error() << server.stderrText();
        RawSession& reader = session("reader");
        const int a = generationOf(bytesArg(open(reader, "/t/a.dt", "rb", -1, 1).get(), 1), 'a');
        const int b = generationOf(bytesArg(open(reader, "/t/b.dt", "rb", -1, 1).get(), 1), 'b');
        EXPECT_EQ(a, b) << at << ": files of different updates";
        EXPECT_TRUE(a == acknowledged || a == inFlight) << at << ": found " << a << ", acknowledged " << acknowledged;
        // The backup holds the update before: with a at 5, a.dtb must be at 4. Generation 0 was
        // put there by SetUp and has no backup.
        if (a > 0) {
            EXPECT_EQ(generationOf(get("/t/a.dtb"), 'a'), a - 1) << at << ": backup";
        }
        EXPECT_EQ(journal(), "") << at;
        const std::string log = server.logText();
        size_t seen = 0;
        for (size_t at = log.find("rolled forward"); at != std::string::npos; at = log.find("rolled forward", at + 1))
            ++seen;
        // The log keeps the lines of earlier starts, so only growth counts, and once per cut: from
        // 2 lines to 4 adds one.
        if (seen > rolledLines) ++rolledForward;
        rolledLines = seen;
        // An unanswered update that survived is the new base: with 4 acknowledged and 5 found, the
        // next cut starts at 6, which keeps the backup one generation behind.
        if (a >= 0) acknowledged = a;
        server.kill();
        sessions.clear();
        std::filesystem::remove(data("/servdata.dtc"));
    }
    // The cuts after a record was synced leave it for the start to roll.
    EXPECT_GE(rolledForward, 5);
}

}  // namespace
