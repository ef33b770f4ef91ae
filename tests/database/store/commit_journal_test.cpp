// The commit journal's text: records read back whole, done lines, and the
// damaged or cut records that are reported and never rolled; appends that
// fail leave the file as it was.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "database/store/commit_journal.h"
#include "database/store/write_seam.h"
#include "temp_data_dir.h"

using namespace OrvexdProtocol;

namespace {

// Tests that append pass id 0, because journal_append writes the real id into the record; tests of
// the text alone choose the id themselves.
JournalRecord record(uint64_t id, std::vector<JournalEntry> entries, std::vector<std::string> bumps) {
    JournalRecord r;
    r.id = id;
    r.entries = std::move(entries);
    r.bumps = std::move(bumps);
    return r;
}

// Two records are joined and "done 1" strikes out the first, so only record 2 stays pending, while
// lastId is still the highest id seen.
TEST(CommitJournalText, RecordsReadBackWholeUnlessDone) {
    // The path with a space and the empty bump are the awkward values here: neither may split a
    // line or vanish when the text is read back.
    const std::string text = journal_format(record(1, {{"t/a b.dt", true}, {"u/x.ix", false}}, {"t", ""})) +
                             journal_format(record(2, {{"v/y.dt", false}}, {})) + "done 1\n";
    const JournalScan scan = journal_parse(text);
    EXPECT_TRUE(scan.problems.empty());
    EXPECT_EQ(scan.lastId, 2u);
    ASSERT_EQ(scan.pending.size(), 1u);
    EXPECT_EQ(scan.pending[0].id, 2u);
    ASSERT_EQ(scan.pending[0].entries.size(), 1u);
    EXPECT_EQ(scan.pending[0].entries[0].path, "v/y.dt");

    // Record 1 was struck out above, so it is parsed again without its done line to check the
    // backup flag, the path and the bumps.
    const JournalScan first = journal_parse(journal_format(record(1, {{"t/a b.dt", true}}, {"t", ""})));
    ASSERT_EQ(first.pending.size(), 1u);
    EXPECT_TRUE(first.pending[0].entries[0].backup);
    EXPECT_EQ(first.pending[0].entries[0].path, "t/a b.dt");
    EXPECT_EQ(first.pending[0].bumps, (std::vector<std::string>{"t", ""}));
}

// Each case puts the intact record 3 in front of a damaged tail. The parser must keep 3, report
// one problem for the tail and leave record 4 out of pending.
TEST(CommitJournalText, DamagedOrCutRecordsAreReportedAndNotRolled) {
    const std::string good = journal_format(record(3, {{"g.dt", false}}, {}));
    const std::string whole = journal_format(record(4, {{"t/a.dt", false}, {"t/b.dt", true}}, {"t"}));
    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"cut inside a line", good + whole.substr(0, whole.size() / 2)},
        {"cut before the end line", good + whole.substr(0, whole.find("end "))},
        {"end line without its newline", good + whole.substr(0, whole.size() - 1)},
        {"a changed byte", good +
                               [&] {
                                   // "t/a.dt" becomes "t/z.dt": the length and the line count stay
                                   // the same and the path still looks valid, so only a check of
                                   // the record's content can notice the change.
                                   std::string t = whole;
                                   t[t.find("a.dt")] = 'z';
                                   return t;
                               }()},
        {"a line lost", good +
                            [&] {
                                std::string t = whole;
                                // The erased length takes in the newline: with "entry 1" at 40 and
                                // the newline at 50, 50 + 1 - 40 = 11 bytes go, and the lines
                                // around them stay well formed.
                                const size_t at = t.find("entry 1");
                                t.erase(at, t.find('\n', at) + 1 - at);
                                return t;
                            }()},
        {"garbage", good + "\x01\x02zz\n"},
    };
    for (const Case& c : cases) {
        const JournalScan scan = journal_parse(c.text);
        EXPECT_EQ(scan.problems.size(), 1u) << c.name;
        // This has to stop the test when pending is empty, since the next line indexes it.
        ASSERT_EQ(scan.pending.size(), 1u) << c.name;
        EXPECT_EQ(scan.pending[0].id, 3u) << c.name;
    }
}

// Fails the nth call of one kind with an error number.
class FailingSeam : public WriteSeam {
public:
    enum Call { Write, Sync };
    // nth counts from 1, so 1 fails the very next call of that kind.
    FailingSeam(Call call, int nth, int error) : call_(call), nth_(nth), error_(error) {}
    ssize_t write(int fd, const void* bytes, size_t length) override {
        // The kind is tested first, so calls of the other kind do not use up the count. With nth_
        // at 1 the first match drops it to 0 and fails; the next takes it to -1 and goes through,
        // so whatever the journal does after the failure reaches the real file.
        if (call_ == Write && --nth_ == 0) return fail();
        return WriteSeam::write(fd, bytes, length);
    }
    int fdatasync(int fd) override {
        if (call_ == Sync && --nth_ == 0) return fail();
        return WriteSeam::fdatasync(fd);
    }

private:
    // Behaves like a failing system call: errno is set before -1 is returned, and the journal
    // builds its error text from it.
    int fail() {
        errno = error_;
        return -1;
    }
    Call call_;
    int nth_;
    int error_;
};

class CommitJournalFile : public TempDataDir {
protected:
    // Runs even when an ASSERT ended the test early. The seam is a local object of the test, so it
    // must not stay set once the test body has returned.
    void TearDown() override {
        journal_close();
        db_set_write_seam(nullptr);
        TempDataDir::TearDown();
    }
    // Reads the file afresh on each call, so the tests compare what reached the file and not what
    // the journal holds in memory.
    std::string onDisk() const { return readBytes(path(DB_commit_journal_file)); }
};

TEST_F(CommitJournalFile, DoneLinesThenEmptiedWhenNothingIsPending) {
    ASSERT_EQ(journal_open(dir.c_str(), nullptr), nullptr);
    JournalRecord a = record(0, {{"t/a.dt", false}}, {"t"});
    JournalRecord b = record(0, {{"t/b.dt", true}}, {"t"});
    ASSERT_EQ(journal_append(a), nullptr);
    ASSERT_EQ(journal_append(b), nullptr);
    EXPECT_EQ(a.id + 1, b.id);
    EXPECT_EQ(onDisk(), journal_format(a) + journal_format(b));
    // Record b is still pending, so finishing a only adds a line; both records stay in the file.
    ASSERT_EQ(journal_done(a.id), nullptr);
    EXPECT_EQ(onDisk(), journal_format(a) + journal_format(b) + "done " + std::to_string(a.id) + "\n");
    EXPECT_EQ(journal_pending_count(), 1u);
    // With b done nothing is pending any more, and the file is emptied instead of gaining a second
    // done line.
    ASSERT_EQ(journal_done(b.id), nullptr);
    EXPECT_EQ(onDisk(), "");
    // Ids go on after a reopen over records left behind.
    JournalRecord c = record(0, {{"t/c.dt", false}}, {});
    ASSERT_EQ(journal_append(c), nullptr);
    // Closing does not finish c: its record stays in the file, and the next open hands the text
    // back through its second argument.
    journal_close();
    std::string text;
    ASSERT_EQ(journal_open(dir.c_str(), &text), nullptr);
    EXPECT_EQ(text, journal_format(c));
    JournalRecord d = record(0, {{"t/d.dt", false}}, {});
    ASSERT_EQ(journal_append(d), nullptr);
    EXPECT_GT(d.id, c.id);
}

TEST_F(CommitJournalFile, AFailedAppendLeavesTheJournalAsItWas) {
    struct Case {
        FailingSeam::Call call;
        int error;
    } cases[] = {
        {FailingSeam::Write, ENOSPC}, {FailingSeam::Write, EIO}, {FailingSeam::Sync, EIO}, {FailingSeam::Sync, ENOSPC}};
    for (const Case& c : cases) {
        ASSERT_EQ(journal_open(dir.c_str(), nullptr), nullptr);
        // A record that stays pending keeps the file from being empty, so damage to earlier
        // content would show as well as leftovers of the failed append.
        JournalRecord kept = record(0, {{"t/kept.dt", false}}, {});
        ASSERT_EQ(journal_append(kept), nullptr);
        const std::string before = onDisk();
        // In the Sync cases the write calls succeed and only the first fdatasync fails, so the
        // journal has to take back bytes that are already in the file.
        FailingSeam seam(c.call, 1, c.error);
        db_set_write_seam(&seam);
        JournalRecord lost = record(0, {{"t/lost.dt", false}}, {});
        const char* error = journal_append(lost);
        // The real calls must be back before journal_done below, which has to change the file, and
        // before the seam goes out of scope.
        db_set_write_seam(nullptr);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(std::string(error), std::string(std::strerror(c.error)) + "\n" + path(DB_commit_journal_file));
        EXPECT_EQ(onDisk(), before);
        // The lost record must not be counted. If it were, finishing the kept one would leave
        // something pending and the file would not be emptied.
        EXPECT_EQ(journal_pending_count(), 1u);
        ASSERT_EQ(journal_done(kept.id), nullptr);
        EXPECT_EQ(onDisk(), "");
        journal_close();
    }
}

}  // namespace
