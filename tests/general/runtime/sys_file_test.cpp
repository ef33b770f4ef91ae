/*
 * Runs the file operations against real files in temporary directories and compares their answers
 * with what the system itself reports. Most operations answer null for success and otherwise a
 * reason, usually followed by a newline and the path, which the helpers text and reason turn into
 * comparable strings. Output arguments are often preset to odd values, to show that a failing call
 * really overwrites them. Tests that depend on permissions or on lock ownership use a child
 * process, because root passes permission checks and a process never conflicts with its own locks.
 */
#include "general/runtime/sys_file.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "general/runtime/str.h"
#include "tests/general/runtime/child_run.h"
#include "support/temp_dir.h"

namespace {

// Builds the expected answer in the operations' own layout, so ENOENT with "/p" becomes the
// system's text for ENOENT, a newline and "/p".
std::string reason(int error, const std::string& path) { return std::string(strerror(error)) + "\n" + path; }

// Building a std::string from null is undefined, so an unexpected success shows up as "(null)" in
// the failure output.
std::string text(const char* error) { return error ? error : "(null)"; }

// lstat looks at the link itself, so a dangling link still counts as existing. With stat, a link
// left behind by a tree delete would go unnoticed.
bool exists(const std::string& path) {
    struct stat status;
    return lstat(path.c_str(), &status) == 0;
}

mode_t modeOf(const std::string& path) {
    struct stat status;
    stat(path.c_str(), &status);
    // The mask drops the file type and keeps the permission, set-id and sticky bits.
    return status.st_mode & 07777;
}

// Runs body in a child that permissions bind: as root, the child becomes
// nobody, and the given paths are handed to nobody first.
ChildResult runUnprivileged(const std::vector<std::string>& paths, const std::function<void()>& body) {
    const uid_t nobody = 65534;
    bool root = geteuid() == 0;
    if (root)
        for (const std::string& p : paths)
            if (chown(p.c_str(), nobody, nobody) != 0) return ChildResult();
    return runInChild([&] {
        // The group has to change first: once the user is nobody, the process has lost the right
        // to change its group. Exit code 9 tells a failed switch from a body that ran through.
        if (root && (setgid(nobody) != 0 || setuid(nobody) != 0)) _exit(9);
        body();
    });
}

// ---- path helpers -------------------------------------------------------

TEST(SysFilePaths, SlasherNormalisesBothForms) {
    // Backslashes become slashes, runs shrink to one and a trailing slash goes. A path made of
    // slashes alone therefore ends up empty, while "//x//y" keeps one leading slash.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"a\\\\b//c/", "a/b/c"},
        {"C:\\data\\\\x\\", "C:/data/x"},
        {"/", ""},
        {"///", ""},
        {"\\", ""},
        {"//x//y", "/x/y"},
        {"", ""},
        {"plain", "plain"},
        {"/a/b", "/a/b"},
        {"a/\\b", "a/b"},
        {"x/", "x"},
        {"/a/b//", "/a/b"},
    };
    for (const auto& c : cases) {
        std::string s(c.in);
        slasher(s);
        EXPECT_EQ(s, c.out) << c.in;
        // The pointer form edits in place, so it gets a writable copy. The + 1 brings the
        // terminator along.
        std::vector<char> buffer(c.in, c.in + strlen(c.in) + 1);
        EXPECT_STREQ(slasher(buffer.data()), c.out) << c.in;
    }
    EXPECT_EQ(slasher(static_cast<char*>(nullptr)), nullptr);
}

TEST(SysFilePaths, Dirname) {
    // Everything from the last slash on is cut. "/top" has nothing in front of that slash and
    // gives "", and a name without a slash comes back whole.
    EXPECT_EQ(dirname("a/b/c"), "a/b");
    EXPECT_EQ(dirname("/top"), "");
    EXPECT_EQ(dirname("nothing"), "nothing");
}

TEST(SysFilePaths, FullErrorMessage) {
    EXPECT_EQ(text(sys_full_error_mess("reason", "/p")), "reason\n/p");
    EXPECT_EQ(text(sys_full_error_mess(nullptr, "/p")), "/p");
    const char* description = "kept as it is";
    // Without a path there is nothing to join, so the very same pointer comes back. The comparison
    // is of pointers, not of texts.
    EXPECT_EQ(sys_full_error_mess(description, nullptr), description);
    // Interned: equal texts share one pointer.
    EXPECT_EQ(sys_full_error_mess("r", "p"), sys_full_error_mess("r", "p"));
    // Long paths are kept whole.
    std::string longPath(3000, 'x');
    EXPECT_EQ(text(sys_full_error_mess("r", longPath.c_str())), "r\n" + longPath);
}

TEST(SysFilePaths, ErrorTextAndWorkingDirectory) {
    // The text is taken from the current errno, so nothing that could change errno may come
    // between these two lines.
    errno = ENOENT;
    EXPECT_EQ(text(sys_unix_err_mess()), strerror(ENOENT));
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(text(sys_unix_get_wd()), cwd);
}

// ---- open, close, exists, length ----------------------------------------

TEST(SysFileOpen, MissingFileAnswersReasonAndNormalisedPath) {
    orvextest::TempDir dir;
    // A non-null start value shows that a failed open resets the handle, so a caller cannot go on
    // with a stale one.
    FILE* file = reinterpret_cast<FILE*>(1);
    std::string asked = dir.path() + "//missing\\name";
    EXPECT_EQ(text(sys_unix_open_file(asked.c_str(), SRead, &file, 0)), reason(ENOENT, dir.path() + "/missing/name"));
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(text(sys_unix_open_file(nullptr, SRead, &file, 0)), "null file name");
    EXPECT_EQ(text(sys_unix_open_file("x", SRead, nullptr, 0)), "null file handle");
    EXPECT_EQ(text(sys_unix_close_file(nullptr)), "null file handle");
}

// With the check, no mode waits for a FIFO and nothing but a regular file is
// opened; a truncating mode truncates only what it keeps.
TEST(SysFileOpen, CheckRefusesAnythingButARegularFileWithoutWaiting) {
    orvextest::TempDir dir;
    std::string plain = dir.write("plain", "abc");
    std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A mode text at an address of its own: an implementation that recognised modes by comparing
    // pointers with the constants would fail here.
    const char ownRead[] = "r";
    const char* modes[] = {SRead, SReadBinary, ownRead, SWrite, SWriteBinary, SAppend, SAppendBinary, "r+", "w+"};
    for (const char* mode : modes) {
        SCOPED_TRACE(mode);
        // A directory and a FIFO stand for everything that is not a regular file. Neither has a
        // partner process, so an open that waited for the other end of the FIFO would hang the
        // test.
        for (const std::string& other : {dir.path(), fifo}) {
            FILE* file = reinterpret_cast<FILE*>(1);
            EXPECT_EQ(text(sys_unix_open_file(other.c_str(), mode, &file, 1)), "illegal file type\n" + other);
            EXPECT_EQ(file, nullptr);
        }
        FILE* file = nullptr;
        ASSERT_EQ(sys_unix_open_file(plain.c_str(), mode, &file, 1), nullptr);
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(fcntl(fileno(file), F_GETFL) & O_NONBLOCK, 0) << "reads and writes wait as usual";
        EXPECT_EQ(sys_unix_close_file(file), nullptr);
        // Opening in a "w" mode empties the file even though nothing is written. The append modes
        // and "r+" leave it alone.
        EXPECT_EQ(orvextest::readFile(plain), mode[0] == 'w' ? "" : "abc");
        // Puts the content back, so that the next mode starts from "abc" again.
        if (mode[0] == 'w') dir.write("plain", "abc");
    }
    FILE* file = nullptr;
    EXPECT_EQ(text(sys_unix_open_file(plain.c_str(), "q", &file, 1)), reason(EINVAL, plain));

    // Without the check a directory opens for reading, as stdio does.
    ASSERT_EQ(sys_unix_open_file(dir.path().c_str(), SRead, &file, 0), nullptr);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(sys_unix_close_file(file), nullptr);
}

TEST(SysFileOpen, WithoutLinksDecidesOnlyForLinkFreeReadOpens) {
    orvextest::TempDir dir;
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0700), 0);
    std::string plain = dir.write("sub/plain", "abc");
    ASSERT_EQ(symlink(plain.c_str(), (dir.path() + "/sub/file-link").c_str()), 0);
    ASSERT_EQ(symlink((dir.path() + "/sub").c_str(), (dir.path() + "/dir-link").c_str()), 0);
    // The decided field is the expected return value. False means the function left the choice to
    // the usual open, as it does for links anywhere in the path below the directory and for
    // writing modes.
    struct Case {
        std::string path;
        const char* mode;
        int check;
        bool decided;
        std::string error;  // "" for an open file
    } cases[] = {
        {plain, SReadBinary, 1, true, ""},
        {dir.path() + "//sub\\plain", SRead, 1, true, ""},
        {dir.path() + "/sub/missing", SReadBinary, 1, true, reason(ENOENT, dir.path() + "/sub/missing")},
        {dir.path() + "/sub", SRead, 1, true, "illegal file type\n" + dir.path() + "/sub"},
        {dir.path() + "/sub/file-link", SReadBinary, 1, false, ""},
        {dir.path() + "/dir-link/plain", SRead, 1, false, ""},
        {plain, SWrite, 1, false, ""},
        {plain, SAppendBinary, 1, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " " + c.mode);
        FILE* file = nullptr;
        // Null means success, so the start value has to be something else to show that the
        // function really stored its answer.
        const char* error = "unset";
        ASSERT_EQ(sys_unix_open_file_without_links(c.path.c_str(), c.mode, &file, c.check, &error), c.decided);
        if (!c.decided) {
            // An undecided call must not leave an open file behind, since the caller is going to
            // open the path itself.
            EXPECT_EQ(file, nullptr);
            continue;
        }
        if (c.error.empty()) {
            ASSERT_EQ(error, nullptr);
            ASSERT_NE(file, nullptr);
            // Reading the first byte shows that the handle belongs to the right file and stands at
            // its start.
            EXPECT_EQ(sys_unix_fgetc(file), 'a');
            EXPECT_EQ(sys_unix_close_file(file), nullptr);
        } else {
            EXPECT_EQ(text(error), c.error);
            EXPECT_EQ(file, nullptr);
            // The usual open answers the same.
            FILE* other = nullptr;
            EXPECT_EQ(text(sys_unix_open_file(c.path.c_str(), c.mode, &other, c.check)), c.error);
        }
    }
    // The write modes it left alone truncated nothing.
    EXPECT_EQ(orvextest::readFile(plain), "abc");
}

TEST(SysFileOpen, ExistsDistinguishesMissingFromUnreachable) {
    orvextest::TempDir dir;
    std::string plain = dir.write("plain", "abc");
    // Neither 0 nor 1, so that both answers below must have been written by the call.
    unsigned found = 7;
    EXPECT_EQ(sys_unix_file_exists(plain.c_str(), 0, found), nullptr);
    EXPECT_EQ(found, 1u);
    EXPECT_EQ(sys_unix_file_exists((dir / "none").c_str(), 0, found), nullptr);
    EXPECT_EQ(found, 0u);
    // A path through a regular file is not missing: stat fails with ENOTDIR.
    std::string through = plain + "/below";
    EXPECT_EQ(text(sys_unix_file_exists(through.c_str(), 0, found)), reason(ENOTDIR, through));
    EXPECT_EQ(found, 0u);
    // Set back to 1, because the 0 left from the call before would hide a null name that did not
    // clear it.
    found = 1;
    EXPECT_EQ(sys_unix_file_exists(nullptr, 0, found), nullptr);
    EXPECT_EQ(found, 0u);

    EXPECT_TRUE(sys_unix_file_exists(plain.c_str(), 0));
    // This form has no way to report a reason, so an unreachable path is simply false.
    EXPECT_FALSE(sys_unix_file_exists(through.c_str(), 0));
    EXPECT_TRUE(is_unix_directory(dir.path().c_str()));
    EXPECT_FALSE(is_unix_directory(plain.c_str()));
    EXPECT_TRUE(normal_unix_file(plain.c_str()));
    EXPECT_FALSE(normal_unix_file(dir.path().c_str()));
    EXPECT_FALSE(is_unix_directory(nullptr));
    EXPECT_FALSE(normal_unix_file(nullptr));
}

TEST(SysFileOpen, LengthIsSixtyFourBit) {
    orvextest::TempDir dir;
    EXPECT_EQ(sys_unix_file_length(dir.write("five", "12345").c_str()), 5);
    // A missing file is told apart by -1, whereas a null name answers 0.
    EXPECT_EQ(sys_unix_file_length((dir / "none").c_str()), -1);
    EXPECT_EQ(sys_unix_file_length(nullptr), 0);

    // A sparse file past 4 GiB, and a seek to an offset beyond 32 bits.
    const int64_t big = (int64_t(5) << 30) + 3;
    std::string sparse = dir / "sparse";
    int fd = open(sparse.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // Extending by ftruncate writes no data: the range becomes a hole that reads as zero bytes, so
    // the test does not need 5 GiB of disk space.
    ASSERT_EQ(ftruncate(fd, big), 0);
    close(fd);
    EXPECT_EQ(sys_unix_file_length(sparse.c_str()), big);
    FILE* file = nullptr;
    ASSERT_EQ(sys_unix_open_file(sparse.c_str(), SReadBinary, &file, 0), nullptr);
    // The offset big - 1 is the last byte. The first read gets its zero, the second meets the end
    // of the file, and that must not count as an error.
    EXPECT_EQ(sys_fseek(file, big - 1), 0);
    EXPECT_EQ(ftello(file), big - 1);
    EXPECT_EQ(sys_unix_fgetc(file), 0);
    EXPECT_EQ(sys_unix_fgetc(file), EOF);
    EXPECT_FALSE(ferror(file));
    sys_unix_close_file(file);
}

TEST(SysFileOpen, WriteWritesEverything) {
    orvextest::TempDir dir;
    std::string path = dir / "out";
    int fd = sys_unix_open_mode(path.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // 3 << 20 is 3145728 bytes. The return value has to cover all of them, not just what one
    // system call happened to take.
    std::string bytes(3 << 20, 'q');
    EXPECT_EQ(sys_unix_write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    EXPECT_EQ(sys_unix_close(fd), 0);
    EXPECT_EQ(orvextest::readFile(path), bytes);
    EXPECT_LT(sys_unix_write(-1, "x", 1), 0);
}

// ---- rename, delete, create directory -----------------------------------

TEST(SysFileChange, RenameAndDelete) {
    orvextest::TempDir dir;
    std::string from = dir.write("from", "data");
    std::string to = dir / "to";
    // The doubled slash shows that the target is normalised too, and the plain spelling then finds
    // the file.
    EXPECT_EQ(sys_unix_rename_file(from.c_str(), (dir.path() + "//to").c_str(), 1), nullptr);
    EXPECT_EQ(orvextest::readFile(to), "data");
    EXPECT_FALSE(exists(from));
    // The error names the source.
    EXPECT_EQ(text(sys_unix_rename_file(from.c_str(), to.c_str(), 0)), reason(ENOENT, from));
    EXPECT_EQ(text(sys_unix_rename_file(nullptr, to.c_str(), 0)), "null file name");
    EXPECT_EQ(text(sys_unix_rename_file(from.c_str(), nullptr, 0)), "null file name");

    EXPECT_EQ(sys_unix_delete_file(to.c_str(), 0), nullptr);
    EXPECT_FALSE(exists(to));
    EXPECT_EQ(text(sys_unix_delete_file(to.c_str(), 0)), reason(ENOENT, to));
    EXPECT_EQ(text(sys_unix_delete_file(nullptr, 0)), "null file name");
}

TEST(SysFileChange, CreateDirectoryReadsAnOctalMode) {
    orvextest::TempDir dir;
    // With the usual mask, the bits asked for would be filtered: 0755 under a mask of 077 becomes
    // 0700. Clearing it makes the created mode equal the requested one, and it is put back after
    // the loop.
    mode_t saved = umask(0);
    // A mode is read as octal with or without the leading zero. What is absent, not octal or zero
    // falls back to 0700: "08" has a digit beyond 7, "-7" a sign, and "000" would make a directory
    // its owner could not use.
    const struct {
        const char* mode;
        mode_t expected;
    } cases[] = {
        {"0755", 0755}, {"750", 0750}, {"000", 0700}, {nullptr, 0700},
        {"", 0700},     {"abc", 0700}, {"08", 0700},  {"-7", 0700},
    };
    int n = 0;
    for (const auto& c : cases) {
        std::string path = dir / ("d" + std::to_string(n++));
        EXPECT_EQ(sys_unix_create_directory(path.c_str(), c.mode, 0), nullptr);
        EXPECT_EQ(modeOf(path), c.expected) << (c.mode ? c.mode : "(none)");
    }
    umask(saved);
    // The first round of the loop made d0, so creating it again has to fail.
    std::string again = dir / "d0";
    EXPECT_EQ(text(sys_unix_create_directory(again.c_str(), nullptr, 0)), reason(EEXIST, again));
    EXPECT_EQ(text(sys_unix_create_directory(nullptr, nullptr, 0)), "null directory name");
}

// ---- copy -----------------------------------------------------------------

TEST(SysFileCopy, CopiesEveryByte) {
    orvextest::TempDir dir;
    std::string bytes;
    // 40 rounds of 256 values give 10240 bytes. They include null bytes, line ends and 0xFF, which
    // text handling or a careless end-of-file test would damage.
    for (int round = 0; round < 40; ++round)
        for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
    std::string from = dir.write("from", bytes);
    // The old target is longer than the source, so a copy that did not truncate would leave 89760
    // bytes of 'z' at the end.
    std::string to = dir.write("to", std::string(100000, 'z'));  // truncated by the copy
    EXPECT_EQ(sys_unix_copy_file(from.c_str(), to.c_str(), 0, 0), nullptr);
    EXPECT_EQ(orvextest::readFile(to), bytes);
    std::string empty = dir.write("empty", "");
    EXPECT_EQ(sys_unix_copy_file(empty.c_str(), to.c_str(), 0, 0), nullptr);
    EXPECT_EQ(orvextest::readFile(to), "");
}

TEST(SysFileCopy, FailuresNameTheFailingPathAndKeepTheTarget) {
    orvextest::TempDir dir;
    std::string from = dir.write("from", "source bytes");
    std::string to = dir.write("to", "precious");

    // A missing source leaves an existing target as it was.
    std::string missing = dir / "missing";
    EXPECT_EQ(text(sys_unix_copy_file(missing.c_str(), to.c_str(), 0, 0)), reason(ENOENT, missing));
    EXPECT_EQ(orvextest::readFile(to), "precious");

    // The source opens without trouble, so the error has to name the target.
    std::string unreachable = dir / "no/such/dir";
    EXPECT_EQ(text(sys_unix_copy_file(from.c_str(), unreachable.c_str(), 0, 0)), reason(ENOENT, unreachable));

    // A full device: the write (or the flush at close) fails.
    EXPECT_EQ(text(sys_unix_copy_file(from.c_str(), "/dev/full", 0, 0)), reason(ENOSPC, "/dev/full"));

    // A source that cannot be read (a directory opens but every read fails).
    EXPECT_EQ(text(sys_unix_copy_file(dir.path().c_str(), to.c_str(), 0, 0)), reason(EISDIR, dir.path()));

    EXPECT_EQ(text(sys_unix_copy_file(nullptr, to.c_str(), 0, 0)), "null file name");
    EXPECT_EQ(text(sys_unix_copy_file(from.c_str(), nullptr, 0, 0)), "null file name");
}

// ---- tree delete -----------------------------------------------------------

TEST(SysFileTree, DeletesATreeWithoutFollowingLinks) {
    orvextest::TempDir dir;
    // Lies beside the tree and is reachable from it just through the links made below. If the
    // delete followed one of them, the kept file would be gone.
    std::string outside = dir / "outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
    std::string kept = dir.write("outside/kept", "must survive");

    std::string tree = dir / "tree";
    // mkdir makes one level at a time, so parents come before their children. The empty string
    // stands for the top directory itself.
    for (const char* sub : {"", "/a", "/a/b", "/a/b/c", "/empty"}) ASSERT_EQ(mkdir((tree + sub).c_str(), 0700), 0);
    dir.write("tree/f1", "1");
    dir.write("tree/a/b/c/f2", "2");
    ASSERT_EQ(symlink(outside.c_str(), (tree + "/a/dirlink").c_str()), 0);
    ASSERT_EQ(symlink(kept.c_str(), (tree + "/filelink").c_str()), 0);
    // Following this link finds nothing, so the delete has to treat it as an entry to unlink and
    // not as a missing file.
    ASSERT_EQ(symlink("/nonexistent/target", (tree + "/dangling").c_str()), 0);

    // The trailing slash must not get in the way of removing the top directory at the end.
    EXPECT_EQ(sys_unix_dir_delete((tree + "/").c_str()), nullptr);
    EXPECT_FALSE(exists(tree));
    EXPECT_EQ(orvextest::readFile(kept), "must survive");

    EXPECT_EQ(text(sys_unix_dir_delete(tree.c_str())), reason(ENOENT, tree));
    EXPECT_EQ(text(sys_unix_dir_delete(nullptr)), "null file name");
}

TEST(SysFileTree, ALinkAsTheTopIsNotFollowed) {
    orvextest::TempDir dir;
    std::string target = dir / "target";
    ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
    std::string kept = dir.write("target/kept", "x");
    std::string link = dir / "link";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    const char* error = sys_unix_dir_delete(link.c_str());
    ASSERT_NE(error, nullptr);
    // Which system error a link at the top gives is left open. The test asks just that the message
    // names the link.
    EXPECT_NE(std::string(error).find("\n" + link), std::string::npos) << error;
    EXPECT_TRUE(exists(kept));
}

TEST(SysFileTree, StopsAtTheFirstFailingEntry) {
    orvextest::TempDir dir;
    std::string tree = dir / "tree";
    ASSERT_EQ(mkdir(tree.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((tree + "/locked").c_str(), 0700), 0);
    std::string inner = dir.write("tree/locked/inner", "x");
    // With 0500 the directory can be listed and entered, but no entry can be removed from it. The
    // delete thus reaches inner and fails there with EACCES.
    ASSERT_EQ(chmod((tree + "/locked").c_str(), 0500), 0);
    ChildResult child = runUnprivileged({dir.path(), tree, tree + "/locked", inner}, [&] {
        // The child's memory is not shared with the test, so the answer travels back through its
        // error output.
        fprintf(stderr, "%s", text(sys_unix_dir_delete(tree.c_str())).c_str());
    });
    EXPECT_EQ(child.exitCode, 0);
    EXPECT_EQ(child.err, reason(EACCES, inner));
    // The failure ends the walk, so the locked file and the directories above it are still there.
    EXPECT_TRUE(exists(inner));
    EXPECT_TRUE(exists(tree));
}

// ---- listing, locking, counters -------------------------------------------

TEST(SysFileCount, MatchesTheLastComponent) {
    orvextest::TempDir dir;
    for (const char* name : {"ab1", "ab2", "xy"}) dir.write(name, "");
    std::vector<std::string> names;
    EXPECT_EQ(sys_unix_file_count((dir / "*").c_str(), names), 5);  // with "." and ".."
    names.clear();
    EXPECT_EQ(sys_unix_file_count((dir / "ab*").c_str(), names), 2);
    // Directories are listed in no fixed order, so the names are sorted before the comparison.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"ab1", "ab2"}));
    EXPECT_EQ(sys_unix_file_count((dir / "none/*").c_str(), names), 0);
    // A directory that cannot be listed counts as 0 and leaves the names collected before in
    // place.
    EXPECT_EQ(names.size(), 2u);
}

// Whether another process can take the lock right now.
bool lockableElsewhere(const std::string& path) {
    // lockf locks belong to a process, and a second attempt in the holder itself would succeed.
    // The question therefore has to be asked by a child, whose own lock ends when it exits.
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(path.c_str(), O_RDWR);
        // F_TLOCK answers at once where F_LOCK would wait. _exit keeps the child from running the
        // test program's own exit handlers.
        _exit(fd >= 0 && lockf(fd, F_TLOCK, 0) == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(SysFileLock, ExcludesOtherProcessesUntilUnlocked) {
    orvextest::TempDir dir;
    std::string path = dir / "claim.lck";
    int fd = 99;
    ASSERT_EQ(sys_unix_lock_file(path.c_str(), &fd), nullptr);
    EXPECT_GE(fd, 0);
    EXPECT_TRUE(exists(path));
    EXPECT_FALSE(lockableElsewhere(path));
    EXPECT_EQ(sys_unix_unlock_file(fd), nullptr);
    EXPECT_TRUE(lockableElsewhere(path));

    // Unlocking has closed the descriptor, so a second unlock answers EBADF, and no path is
    // attached because the call knows none.
    EXPECT_EQ(text(sys_unix_unlock_file(fd)), strerror(EBADF));
    std::string unreachable = dir / "no/lock";
    EXPECT_EQ(text(sys_unix_lock_file(unreachable.c_str(), &fd)), reason(ENOENT, unreachable));
    EXPECT_EQ(fd, -1);
    // Preset again, to show that a null name also resets the descriptor to -1.
    fd = 5;
    EXPECT_EQ(text(sys_unix_lock_file(nullptr, &fd)), "null file name");
    EXPECT_EQ(fd, -1);
}

// Another process's hold is never waited for: the lock is refused within a
// few milliseconds with the system's text. Guards are the owner's alone,
// whatever the umask, also one an older run left wider.
TEST(SysFileLock, NeverWaitsAndIsTheOwnersAlone) {
    orvextest::TempDir dir;
    std::string path = dir / "guard.lck";
    // The first pipe tells the test that the holder has its lock, the second tells the holder that
    // it may leave.
    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    pid_t holder = fork();
    if (holder == 0) {
        int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
        char byte = fd >= 0 && lockf(fd, F_TLOCK, 0) == 0 ? 'y' : 'n';
        // Blocked in this read, the holder keeps its lock until the test sends a byte. Its exit
        // then releases the lock.
        if (write(ready[1], &byte, 1) != 1 || read(release[0], &byte, 1) != 1) _exit(1);
        _exit(0);
    }
    char byte = 0;
    // Without waiting for this byte, the test could try the lock before the holder has it and get
    // it.
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, 'y');
    int fd = 7;
    auto start = std::chrono::steady_clock::now();
    const std::string refused = text(sys_unix_lock_file(path.c_str(), &fd));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    // POSIX allows either error for a lock held by someone else, so both texts are accepted.
    EXPECT_TRUE(refused == reason(EAGAIN, path) || refused == reason(EACCES, path)) << refused;
    EXPECT_EQ(fd, -1);
    ASSERT_EQ(write(release[1], "x", 1), 1);
    int status = 0;
    // Once the holder has been waited for, its lock is certainly gone, and the attempt below
    // cannot be refused because of it.
    waitpid(holder, &status, 0);
    for (int fds : {ready[0], ready[1], release[0], release[1]}) close(fds);
    ASSERT_EQ(sys_unix_lock_file(path.c_str(), &fd), nullptr);
    EXPECT_EQ(sys_unix_unlock_file(fd), nullptr);

    // A mask of 0 hides nothing: a guard created with wider bits would show them here.
    const mode_t saved = umask(0);
    for (const std::string& guard : {dir / "fresh.lck", dir / "wide.lck"}) {
        // The second guard exists beforehand with 0777. A mode given at creation has no effect on
        // an existing file, so the lock call has to narrow it itself.
        if (guard == dir / "wide.lck") close(open(guard.c_str(), O_CREAT | O_WRONLY, 0777));
        ASSERT_EQ(sys_unix_lock_file(guard.c_str(), &fd), nullptr);
        EXPECT_EQ(modeOf(guard), mode_t(0600)) << guard;
        EXPECT_EQ(sys_unix_unlock_file(fd), nullptr);
    }
    umask(saved);
}

TEST(SysFileCounter, HandsOutSuccessiveValues) {
    orvextest::TempDir dir;
    std::string base = dir / "idx";
    // The counter is kept in a file name, not in its content. With no such file the first answer
    // is 1, and the empty file idx2.0 holds the next value.
    EXPECT_EQ(sys_unix_get_newIndex(base.c_str()), 1);
    EXPECT_TRUE(exists(base + "2.0"));
    EXPECT_EQ(orvextest::readFile(base + "2.0"), "");
    EXPECT_EQ(sys_unix_get_newIndex(base.c_str()), 2);
    // The old name has to go, or two files would claim to be the counter.
    EXPECT_FALSE(exists(base + "2.0"));
    EXPECT_TRUE(exists(base + "3.0"));
    // Crosses from one digit to two, from idx9.0 to idx10.0, where comparing names as texts would
    // put 10 before 9.
    for (int expected = 3; expected <= 12; ++expected) EXPECT_EQ(sys_unix_get_newIndex(base.c_str()), expected);
    EXPECT_TRUE(exists(base + "13.0"));
}

TEST(SysFileCounter, TakesOnlyItsOwnWellFormedName) {
    orvextest::TempDir dir;
    // None of these is the counter of stem "idx".
    for (const char* stray : {"idx0.0", "idx01.0", "idxx.0", "idx5.1", "idx5.0.bak", "idx.0", "idxfoo7.0", "idx-3.0",
                              "idx+4.0", "other9.0", "idx99999999999.0"})
        dir.write(stray, "");
    std::string base = dir / "idx";
    // Counting starts at 1 despite the strays. Among them, zero, a leading zero, a sign and a
    // number too large for a 32-bit int are not accepted as values.
    EXPECT_EQ(sys_unix_get_newIndex(base.c_str()), 1);
    EXPECT_EQ(sys_unix_get_newIndex(base.c_str()), 2);
    EXPECT_TRUE(exists(base + "3.0"));
    EXPECT_TRUE(exists(base + "0.0"));

    dir.write("n41.0", "");
    // An existing n41.0 means that 41 is the next value to hand out. The call answers it and
    // leaves n42.0.
    EXPECT_EQ(sys_unix_get_newIndex((dir / "n").c_str()), 41);
    EXPECT_TRUE(exists(dir / "n42.0"));

    // The stem is compared literally, not as a pattern.
    dir.write("gx7.0", "");
    // Taken as a pattern, "g*" would match gx7.0 and answer 7. Taken literally it has no counter
    // yet, so the answer is 1 and the star becomes part of the new file's name.
    EXPECT_EQ(sys_unix_get_newIndex((dir / "g*").c_str()), 1);
    EXPECT_TRUE(exists(dir / "g*2.0"));
    EXPECT_TRUE(exists(dir / "gx7.0"));
}

TEST(SysFileCounter, FailuresAnswerZero) {
    orvextest::TempDir dir;
    // Values start at 1, so 0 is free to mean failure.
    EXPECT_EQ(sys_unix_get_newIndex((dir / "missing/idx").c_str()), 0);
    EXPECT_EQ(sys_unix_get_newIndex(nullptr), 0);
    // A directory that can be read but not written: no counter file appears.
    std::string locked = dir / "locked";
    // Mode 0500 allows listing but no new entries, so the search succeeds and making the counter
    // file is what fails.
    ASSERT_EQ(mkdir(locked.c_str(), 0500), 0);
    ChildResult child = runUnprivileged(
        {dir.path(), locked}, [&] { fprintf(stderr, "%d", sys_unix_get_newIndex((locked + "/idx").c_str())); });
    EXPECT_EQ(child.exitCode, 0);
    EXPECT_EQ(child.err, "0");
}

}  // namespace
