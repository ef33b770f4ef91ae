// Directory copy and delete walk real trees and never follow a symbolic link:
// nothing outside the tree is read, written or removed through one.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "database/store/dbfile.h"
#include "tests/database/store/temp_data_dir.h"

namespace {

// The tree has three levels, a file of 70000 bytes, an empty file, and links to a directory and a
// file outside it. A walk that followed either link would read, copy or remove something under
// "outside", which the tests check.
class DbFileDir : public TempDataDir {
protected:
    void SetUp() override {
        TempDataDir::SetUp();
        ASSERT_EQ(mkdir(path("src").c_str(), 0700), 0);
        ASSERT_EQ(mkdir(path("src/sub").c_str(), 0700), 0);
        ASSERT_EQ(mkdir(path("src/sub/deeper").c_str(), 0700), 0);
        ASSERT_EQ(mkdir(path("outside").c_str(), 0700), 0);
        writeBytes(path("src/a.dtc"), "alpha\r\n");
        writeBytes(path("src/sub/b.dtc"), std::string(70000, 'b'));
        writeBytes(path("src/sub/deeper/c"), "");
        writeBytes(path("outside/secret"), "secret");
        ASSERT_EQ(symlink(path("outside").c_str(), path("src/link_to_dir").c_str()), 0);
        ASSERT_EQ(symlink(path("outside/secret").c_str(), path("src/sub/link_to_file").c_str()), 0);
    }
};

// Links inside the tree are passed over without an error and do not appear in the copy, while the
// empty file and the deepest directory do.
TEST_F(DbFileDir, CopyTakesFilesAndDirectoriesAndPassesLinksOver) {
    ASSERT_EQ(OrvexdProtocol::db_fcopy_dir(path("src").c_str(), path("dst").c_str(), nullptr), nullptr);
    EXPECT_EQ(readBytes(path("dst/a.dtc")), "alpha\r\n");
    EXPECT_EQ(readBytes(path("dst/sub/b.dtc")), std::string(70000, 'b'));
    EXPECT_TRUE(exists(path("dst/sub/deeper/c")));
    EXPECT_FALSE(exists(path("dst/link_to_dir")));
    EXPECT_FALSE(exists(path("dst/sub/link_to_file")));
}

// Copying merges: a file of the same name is replaced, and one that exists only in the target
// stays.
TEST_F(DbFileDir, CopyIntoAnExistingTreeKeepsItsOtherFiles) {
    ASSERT_EQ(mkdir(path("dst").c_str(), 0700), 0);
    writeBytes(path("dst/own"), "own");
    writeBytes(path("dst/a.dtc"), "old");
    ASSERT_EQ(OrvexdProtocol::db_fcopy_dir(path("src").c_str(), path("dst").c_str(), nullptr), nullptr);
    EXPECT_EQ(readBytes(path("dst/own")), "own");
    EXPECT_EQ(readBytes(path("dst/a.dtc")), "alpha\r\n");
}

TEST_F(DbFileDir, CopyNeverWritesThroughALinkInTheTarget) {
    ASSERT_EQ(mkdir(path("dst").c_str(), 0700), 0);
    // Followed, this link would put b.dtc into outside, and the next one would overwrite the
    // secret with a.dtc. The copy must return an error, and both places are checked.
    ASSERT_EQ(symlink(path("outside").c_str(), path("dst/sub").c_str()), 0);
    ASSERT_EQ(symlink(path("outside/secret").c_str(), path("dst/a.dtc").c_str()), 0);
    EXPECT_NE(OrvexdProtocol::db_fcopy_dir(path("src").c_str(), path("dst").c_str(), nullptr), nullptr);
    EXPECT_EQ(readBytes(path("outside/secret")), "secret");
    EXPECT_FALSE(exists(path("outside/b.dtc")));
}

TEST_F(DbFileDir, CopyOfASingleFileAndOfWhatCannotBeRead) {
    EXPECT_EQ(OrvexdProtocol::db_fcopy_dir(path("src/a.dtc").c_str(), path("single").c_str(), nullptr), nullptr);
    EXPECT_EQ(readBytes(path("single")), "alpha\r\n");
    // A source that cannot be opened must fail before the target is created.
    EXPECT_NE(OrvexdProtocol::db_fcopy_dir(path("nothing").c_str(), path("dst").c_str(), nullptr), nullptr);
    EXPECT_FALSE(exists(path("dst")));
    // A link given as the source itself is an error, unlike one met inside the tree, which is only
    // skipped.
    EXPECT_NE(OrvexdProtocol::db_fcopy_dir(path("src/link_to_dir").c_str(), path("dst").c_str(), nullptr), nullptr);
    EXPECT_FALSE(exists(path("dst")));
    // Root is not held back by permission bits, so this check would prove nothing there.
    if (geteuid() != 0) {
        ASSERT_EQ(chmod(path("src/sub").c_str(), 0), 0);
        EXPECT_NE(OrvexdProtocol::db_fcopy_dir(path("src").c_str(), path("dst2").c_str(), nullptr), nullptr);
        // The rights are given back so that the directory can be removed after the test.
        chmod(path("src/sub").c_str(), 0700);
    }
}

// The tree goes, links included, while the file behind them stays. Deleting it a second time is an
// error, because nothing is there any more.
TEST_F(DbFileDir, DeleteRemovesLinksNotWhatTheyName) {
    ASSERT_EQ(OrvexdProtocol::db_fdeletedir_proc(path("src").c_str(), nullptr), nullptr);
    EXPECT_FALSE(exists(path("src")));
    EXPECT_EQ(readBytes(path("outside/secret")), "secret");
    EXPECT_NE(OrvexdProtocol::db_fdeletedir_proc(path("src").c_str(), nullptr), nullptr);
}

// A copy onto its own source, or of a directory into itself, is refused and
// touches nothing: a file copied onto itself was emptied, and a tree copied
// into itself copied its copy again until the path grew too long.
TEST_F(DbFileDir, CopyOntoItselfIsRefusedAndLosesNothing) {
    // A hard link is the same file under a name that differs in the text, so comparing paths is
    // not enough to find a copy onto itself.
    ASSERT_EQ(link(path("src/a.dtc").c_str(), path("src/hard.dtc").c_str()), 0);
    // The cases cover the same path, other spellings of it, a second name for one file, and
    // targets at several depths inside the source. tree chooses between db_fcopy_dir and db_fcopy.
    const struct {
        bool tree;
        std::string from, to;
    } cases[] = {
        {false, "src/a.dtc", "src/a.dtc"},
        {false, "src/a.dtc", "src//a.dtc"},
        {false, "src/a.dtc", "src/hard.dtc"},
        {true, "src", "src"},
        {true, "src", "src/"},
        {true, "src/sub", "src/sub/deeper/inner"},
        {true, "src", "src/copy"},
        {true, "src/a.dtc", "src/a.dtc"},
    };
    for (const auto& c : cases) {
        const std::string from = path(c.from), to = path(c.to);
        const char* error = c.tree ? OrvexdProtocol::db_fcopy_dir(from.c_str(), to.c_str(), nullptr)
                                   : OrvexdProtocol::db_fcopy(from.c_str(), to.c_str());
        EXPECT_NE(error, nullptr) << c.from << " -> " << c.to;
        EXPECT_EQ(readBytes(path("src/a.dtc")), "alpha\r\n") << c.from << " -> " << c.to;
        EXPECT_EQ(readBytes(path("src/sub/b.dtc")), std::string(70000, 'b')) << c.from << " -> " << c.to;
        // The refusal must come before the target is created, so not even an empty directory may
        // be left.
        EXPECT_FALSE(exists(path("src/copy")));
        EXPECT_FALSE(exists(path("src/sub/deeper/inner")));
    }
    // Next to its source, or from a subdirectory up into its parent, a copy still works.
    EXPECT_EQ(OrvexdProtocol::db_fcopy(path("src/a.dtc").c_str(), path("src/a2.dtc").c_str()), nullptr);
    EXPECT_EQ(readBytes(path("src/a2.dtc")), "alpha\r\n");
    // The target here contains the source, not the other way round, so the copy has an end:
    // deeper/c arrives as sub/c.
    EXPECT_EQ(OrvexdProtocol::db_fcopy_dir(path("src/sub/deeper").c_str(), path("src/sub").c_str(), nullptr), nullptr);
    EXPECT_TRUE(exists(path("src/sub/c")));
}

// Paths longer than the system takes are never cut to fit: each one names
// the same directory as its short form (a cut one would too), so only a path
// passed whole fails, with the system's own text, and touches nothing.
TEST_F(DbFileDir, OverlongPathsFailWholeAndTouchNothing) {
    // Each "/." adds two bytes and names the same directory again, so the path passes 5000 bytes
    // while still meaning src or dst.
    std::string dots;
    while (dots.size() < 5000) dots += "/.";
    const std::string tooLong = strerror(ENAMETOOLONG);
    const std::string longSource = path("src") + dots, longTarget = path("dst") + dots;

    const char* error = OrvexdProtocol::db_fcopy_dir(longSource.c_str(), path("dst").c_str(), nullptr);
    ASSERT_NE(error, nullptr);
    // Position 0 means that the message begins with the system's text, whatever follows it.
    EXPECT_EQ(std::string(error).find(tooLong), 0u) << error;
    error = OrvexdProtocol::db_fcopy_dir(path("src").c_str(), longTarget.c_str(), nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(std::string(error).find(tooLong), 0u) << error;
    EXPECT_FALSE(exists(path("dst")));

    error = OrvexdProtocol::db_fdeletedir_proc(longSource.c_str(), nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(std::string(error).find(tooLong), 0u) << error;
    EXPECT_TRUE(exists(path("src/sub/deeper")));
}

// A starter like the server core's: the job runs in a forked child whose exit
// status is its errno. The test waits for the child at once.
int lastChildStatus = -1;
// A null return says only that the child was started and waited for. How the job went is left in
// lastChildStatus, or -1 when the child did not exit normally.
const char* forkingStarter(OrvexdProtocol::LockHolder*, OrvexdProtocol::DirJobFunction function, void* job) {
    pid_t child = fork();
    if (child < 0) return "Fork failed";
    if (child == 0) {
        // The child inherits errno, and successful calls need not clear it, so an old value would
        // otherwise be reported as this job's failure.
        errno = 0;
        function(job);
        _exit(errno);
    }
    int status = 0;
    waitpid(child, &status, 0);
    lastChildStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return nullptr;
}

class DbFileDirInChild : public DbFileDir {
protected:
    void SetUp() override {
        DbFileDir::SetUp();
        // The starter is a global setting: it is set here for each test and taken out in TearDown,
        // so that the other fixtures get the job's own result back.
        OrvexdProtocol::db_set_dir_job_starter(forkingStarter);
        lastChildStatus = -1;
    }
    void TearDown() override {
        OrvexdProtocol::db_set_dir_job_starter(nullptr);
        DbFileDir::TearDown();
    }
};

TEST_F(DbFileDirInChild, TheChildsExitStatusCarriesTheOutcome) {
    ASSERT_EQ(OrvexdProtocol::db_fcopy_dir(path("src").c_str(), path("dst").c_str(), nullptr), nullptr);
    EXPECT_EQ(lastChildStatus, 0);
    EXPECT_EQ(readBytes(path("dst/sub/b.dtc")), std::string(70000, 'b'));

    // The call succeeds because the child could be started; the missing source appears only as
    // ENOENT in its status.
    ASSERT_EQ(OrvexdProtocol::db_fcopy_dir(path("nothing").c_str(), path("dst2").c_str(), nullptr), nullptr);
    EXPECT_EQ(lastChildStatus, ENOENT);

    ASSERT_EQ(mkdir(path("linked").c_str(), 0700), 0);
    ASSERT_EQ(symlink(path("outside/secret").c_str(), path("linked/a.dtc").c_str()), 0);
    // The target's a.dtc is a link to the secret. The child reports a failure, and the secret
    // keeps its content.
    ASSERT_EQ(OrvexdProtocol::db_fcopy_dir(path("src").c_str(), path("linked").c_str(), nullptr), nullptr);
    EXPECT_NE(lastChildStatus, 0);
    EXPECT_EQ(readBytes(path("outside/secret")), "secret");

    ASSERT_EQ(OrvexdProtocol::db_fcopy_dir(path("src/link_to_dir").c_str(), path("dst3").c_str(), nullptr), nullptr);
    EXPECT_NE(lastChildStatus, 0);

    ASSERT_EQ(OrvexdProtocol::db_fdeletedir_proc(path("dst").c_str(), nullptr), nullptr);
    EXPECT_EQ(lastChildStatus, 0);
    EXPECT_FALSE(exists(path("dst")));
    // The tree is already gone, so the second deletion starts a child as well, and its status says
    // ENOENT.
    ASSERT_EQ(OrvexdProtocol::db_fdeletedir_proc(path("dst").c_str(), nullptr), nullptr);
    EXPECT_EQ(lastChildStatus, ENOENT);

    // Refusals come before any child is started.
    lastChildStatus = -1;
    // The ".." in the path is refused by the call itself. The starter overwrites lastChildStatus
    // after each wait, so a value still at -1 fits a call that started no child.
    EXPECT_STREQ(OrvexdProtocol::db_fcopy_dir(path("../x").c_str(), path("y").c_str(), nullptr), "Invalid path");
    EXPECT_EQ(lastChildStatus, -1);
}

}  // namespace
