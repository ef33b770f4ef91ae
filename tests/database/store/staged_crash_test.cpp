// A commit cut off at every step, as kill -9 and a power loss would cut it:
// a forked child commits three files and ends before its n-th write-seam
// call; the parent rolls the journal forward as a start does and finds the
// update wholly in place when its record was whole (on stable storage, for
// a power loss) and wholly absent otherwise, with every current copy there
// at every step. Also the start-up roll-forward of records left behind.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "database/store/staged_roll.h"
#include "scripted_seam.h"
#include "staged_fixture.h"
#include "support/power_loss_seam.h"

using namespace OrvexdProtocol;
using orvextest::PowerLossSeam;

namespace {

class StagedCrash : public StagedFixture {
protected:
    void SetUp() override {
        StagedFixture::SetUp();
        std::filesystem::create_directories(full("t"));
        std::filesystem::create_directories(full("u"));
        writeBytes(full("t/a.dtc"), "old a");
        writeBytes(full("t/b.dtc"), "old b");
        image = dir + ".image";
    }
    void TearDown() override {
        std::filesystem::remove(image);
        StagedFixture::TearDown();
    }

    // The update: a with a backup, b plain, c new.
    void stageAll(Process* s) {
        db_init_cache_(s, true);
        stage(s, "t/a.dt", "new a", CacheStagedBackup);
        stage(s, "t/b.dt", "new b");
        stage(s, "u/c.dt", "new c");
    }
    void commitAll(Process* s) {
        const char* error = nullptr;
        ASSERT_EQ(commit(s, true, &error), CommitRolled) << error;
    }

    // Runs body in a child and waits for it; false when it crashed.
    static bool inChild(const std::function<void()>& body) {
        const pid_t pid = fork();
        if (pid == 0) {
            body();
            _exit(0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    // What a start finds: the current copies, then the roll-forward.
    void restartAndCheck(bool expectNew, const std::string& at) {
        EXPECT_TRUE(exists(full("t/a.dtc"))) << at;
        EXPECT_TRUE(exists(full("t/b.dtc"))) << at;
        std::vector<std::string> report;
        ASSERT_EQ(db_roll_forward_journal(&report), nullptr) << at;
        if (expectNew) {
            EXPECT_EQ(readBytes(full("t/a.dtc")), "new a") << at;
            EXPECT_EQ(readBytes(full("t/a.dtb")), "old a") << at;
            EXPECT_EQ(readBytes(full("t/b.dtc")), "new b") << at;
            EXPECT_EQ(readBytes(full("u/c.dtc")), "new c") << at;
            for (const char* staged : {"t/a.dtn", "t/b.dtn", "u/c.dtn"}) EXPECT_FALSE(exists(full(staged))) << at;
            EXPECT_GE(version("t"), 2u) << at;
            EXPECT_GE(version("u"), 2u) << at;
        } else {
            EXPECT_EQ(readBytes(full("t/a.dtc")), "old a") << at;
            EXPECT_FALSE(exists(full("t/a.dtb"))) << at;
            EXPECT_EQ(readBytes(full("t/b.dtc")), "old b") << at;
            EXPECT_FALSE(exists(full("u/c.dtc"))) << at;
        }
        EXPECT_EQ(journalText(), "") << at;
    }

    // Puts the tree back as it was before the commit, for the next round.
    void reset() {
        for (const char* name : {"t", "u"}) std::filesystem::remove_all(full(name));
        std::filesystem::create_directories(full("t"));
        std::filesystem::create_directories(full("u"));
        writeBytes(full("t/a.dtc"), "old a");
        writeBytes(full("t/b.dtc"), "old b");
        journal_close();
        writeBytes(path(DB_commit_journal_file), "");
        ASSERT_EQ(journal_open(dir.c_str(), nullptr), nullptr);
    }

    // The write-seam calls of the whole update (from its staged writes when
    // staging), run once to its end in a child.
    std::vector<std::string> stepsOfACommit(bool staging) {
        const bool ran = inChild([&] {
            Process* s = session();
            std::unique_ptr<ScriptedSeam> seam(staging ? new ScriptedSeam() : nullptr);
            stageAll(s);
            if (!seam) seam.reset(new ScriptedSeam());
            commitAll(s);
            std::string all;
            for (const std::string& c : seam->calls) all += c + "\n";
            writeBytes(image, all);
        });
        EXPECT_TRUE(ran);
        std::vector<std::string> steps;
        std::istringstream lines(readBytes(image));
        for (std::string line; std::getline(lines, line);) steps.push_back(line);
        reset();
        return steps;
    }
    // The first call of a kind on the journal.
    static size_t firstStep(const std::vector<std::string>& steps, const std::string& call) {
        for (size_t i = 0; i < steps.size(); ++i)
            if (steps[i].rfind(call + " ", 0) == 0 && steps[i].find(DB_commit_journal_file) != std::string::npos)
                return i;
        return steps.size();
    }

    std::string image;
};

TEST_F(StagedCrash, KilledAtEveryStepOfACommit) {
    const std::vector<std::string> steps = stepsOfACommit(false);
    const size_t recordWrite = firstStep(steps, "write");
    ASSERT_LT(recordWrite, steps.size());
    ASSERT_GE(steps.size(), recordWrite + 6);  // links, renames, syncs, bumps, done
    for (size_t cut = 0; cut <= steps.size(); ++cut) {
        const std::string at = "killed before " + (cut < steps.size() ? steps[cut] : "nothing");
        inChild([&] {
            Process* s = session();
            stageAll(s);
            ScriptedSeam seam;
            size_t n = 0;
            seam.before = [&](const std::string&, const std::string&) {
                if (n++ == cut) _exit(0);
            };
            commitAll(s);
        });
        // Written whole, the record survives a kill: the start rolls it.
        restartAndCheck(cut > recordWrite, at);
        reset();
    }
}

TEST_F(StagedCrash, PowerLostAtEveryStepOfACommit) {
    const std::vector<std::string> steps = stepsOfACommit(true);
    // The reply may go once the record's sync has returned.
    const size_t recordSync = firstStep(steps, "fdatasync");
    ASSERT_LT(recordSync, steps.size());
    for (size_t cut = 0; cut <= steps.size(); ++cut) {
        const std::string at = "power lost before " + (cut < steps.size() ? steps[cut] : "nothing");
        inChild([&] {
            PowerLossSeam recorder(dir);
            db_set_write_seam(&recorder);
            size_t n = 0;
            ScriptedSeam counter;  // over the recorder: counts and cuts
            counter.before = [&](const std::string&, const std::string&) {
                if (n++ == cut) {
                    recorder.writeImage(image);
                    _exit(0);
                }
            };
            Process* s = session();
            stageAll(s);
            commitAll(s);
            recorder.writeImage(image);
        });
        ASSERT_TRUE(PowerLossSeam::restoreImage(dir, image)) << at;
        restartAndCheck(cut > recordSync, at);
        reset();
    }
}

TEST_F(StagedCrash, AStartRollsWholeRecordsAndReportsTheRest) {
    writeBytes(full("t/a.dtn"), "new a");
    writeBytes(full("t/b.dtn"), "new b");
    writeBytes(full("u/c.dtn"), "not committed");
    JournalRecord whole;
    whole.id = 7;
    whole.entries = {{"t/a.dt", true}, {"t/b.dt", false}, {"t/gone.dt", false}};
    whole.bumps = {"t"};
    JournalRecord cut;
    cut.id = 8;
    cut.entries = {{"u/c.dt", false}};
    const std::string cutText = journal_format(cut);
    journal_close();
    writeBytes(path(DB_commit_journal_file), journal_format(whole) + cutText.substr(0, cutText.size() - 4));
    std::vector<std::string> report;
    ASSERT_EQ(db_roll_forward_journal(&report), nullptr);
    EXPECT_EQ(readBytes(full("t/a.dtc")), "new a");
    EXPECT_EQ(readBytes(full("t/a.dtb")), "old a");
    EXPECT_EQ(readBytes(full("t/b.dtc")), "new b");
    EXPECT_EQ(readBytes(full("u/c.dtn")), "not committed");
    EXPECT_FALSE(exists(full("u/c.dtc")));
    EXPECT_EQ(version("t"), 2u);
    EXPECT_EQ(journalText(), "");
    const std::string where = path(DB_commit_journal_file);
    EXPECT_EQ(report, (std::vector<std::string>{
                          "Commit journal '" + where + "': record 8 at line 7 cut before its end line: not rolled",
                          "Commit journal '" + where + "': record 7 rolled forward, 2 of 3 files renamed"}));
    // A second start finds nothing to do, and a record rolled twice harms nothing.
    report.clear();
    ASSERT_EQ(db_roll_forward_journal(&report), nullptr);
    EXPECT_TRUE(report.empty());
    journal_close();
    writeBytes(path(DB_commit_journal_file), journal_format(whole));
    ASSERT_EQ(db_roll_forward_journal(&report), nullptr);
    EXPECT_EQ(readBytes(full("t/a.dtc")), "new a");
    EXPECT_EQ(readBytes(full("t/a.dtb")), "old a");
}

}  // namespace
