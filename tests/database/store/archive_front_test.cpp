// The session-free parts of archive jobs: the exclusion patterns as an
// expression, fresh names, the helpers' connection argument, the work-file
// directory and restore targets made without following a link.
#include "database/store/archive_front.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "general/runtime/str.h"
#include "support/temp_dir.h"

using namespace OrvexdProtocol;

TEST(ArchiveExpression, PatternsBecomeOneExpression) {
    struct Case {
        const char* patterns;
        const char* expression;
    } cases[] = {
        {"*.dtc /sub/*.*", "^.*\\.dtc$|/.*\\.dtc$|^/sub"},
        {"a?b.txt", "^a.b\\.txt$|/a.b\\.txt$"},
        {"", ""},
        {"lock.dtc *.lck", "^lock\\.dtc$|/lock\\.dtc$|^.*\\.lck$|/.*\\.lck$"},
        {"x\\y.z", "^x/y\\.z$"},
        {"dir/f.dtc", "^dir/f\\.dtc$"},
        // Every other special character stands for itself.
        {"file(1).txt", "^file\\(1\\)\\.txt$|/file\\(1\\)\\.txt$"},
        {"a+b|c[d]{2}^$", "^a\\+b\\|c\\[d\\]\\{2\\}\\^\\$$|/a\\+b\\|c\\[d\\]\\{2\\}\\^\\$$"},
        {"#1", "^#1$|/#1$"},
        {"a  b", "^a$|/a$|^$|/$|^b$|/b$"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.patterns);
        EXPECT_EQ(c.expression, db_archive_expression(c.patterns));
    }
    // Null counts as no patterns, just like the empty text.
    EXPECT_EQ("", db_archive_expression(nullptr));
}

TEST(ArchiveExpression, ReplaceSearchesFromTheStartAgain) {
    EXPECT_EQ("", replaceStr("/*/*.*.*", "/*.*", ""));
    EXPECT_EQ("axbxc", replaceStr("a.b.c", ".", "x"));
    // An empty search text is found everywhere, so it has to leave the input as it is or the loop
    // would not end.
    EXPECT_EQ("abc", replaceStr("abc", "", "x"));
}

TEST(ArchiveNames, FreshNamesDiffer) {
    orvextest::TempDir dir;
    char first[4096], second[4096];
    ASSERT_EQ(nullptr, TempFileNameSafe(dir.path().c_str(), "ar", first, sizeof first, false));
    // The directory may be given with or without a trailing slash.
    ASSERT_EQ(nullptr, TempFileNameSafe((dir.path() + "/").c_str(), "ar", second, sizeof second, false));
    EXPECT_NE(std::string(first), std::string(second));
    EXPECT_EQ(0u, std::string(first).find(dir.path() + "/ar"));
    // Nine more characters than the directory: the slash, the two of "ar" and six that make the
    // name fresh.
    EXPECT_EQ(dir.path().size() + 9, std::string(first).size());
    // Too small for the path; the call has to report that and not cut the name short.
    char small[8];
    EXPECT_STREQ("unable to get a temporary file",
                 TempFileNameSafe(dir.path().c_str(), "ar", small, sizeof small, false));
    // Here the directory passed in is not used: the name starts with /tmp/ORVEX. The returned
    // string is the caller's to release.
    const char* system = TempFileName(dir.path().c_str(), nullptr, true);
    ASSERT_NE(nullptr, system);
    EXPECT_EQ(0u, std::string(system).find("/tmp/ORVEX"));
    Str_Delete_Ex(nullptr, system);
}

TEST(ArchiveConnection, ArgumentForms) {
    // Without a challenge the argument is the bare port, and a challenge in the old format gives
    // 0. Otherwise there are five fields, with the texts in hex: "/a b" becomes 2F612062, so a
    // space or comma in a name cannot split the argument.
    struct Case {
        bool challenge, oldFormat;
        const char *keyring, *stash, *label, *expected;
    } cases[] = {
        {false, false, "k", "s", "l", "4800"},
        {false, true, "", "", "", "4800"},
        {true, true, "k", "s", "l", "0"},
        {true, false, "", "", "", ",,,,4800"},
        {true, false, "/a b", "s", "Label", "2F612062,73,4C6162656C,,4800"},
    };
    for (const Case& c : cases) {
        std::string out;
        ASSERT_EQ(nullptr,
                  FormatCpioPortNoAndSslArgs(c.challenge, c.oldFormat, 4800, c.keyring, c.stash, c.label, out));
        EXPECT_EQ(c.expected, out);
    }
    std::string out, huge(600, 'x');
    // In hex, 600 characters take 1200, which is over the limit; the call fails instead of passing
    // on a shortened keyring.
    EXPECT_NE(nullptr, FormatCpioPortNoAndSslArgs(true, false, 4800, huge, "", "", out));
}

TEST(ArchiveWorkFiles, PrivateDirectoryAndExclusiveFiles) {
    orvextest::TempDir base;
    const char* saved = std::getenv("TMPDIR");
    // Copied because setenv() may invalidate the pointer that getenv() returned.
    std::string savedText = saved ? saved : "";
    setenv("TMPDIR", base.path().c_str(), 1);
    ASSERT_EQ(nullptr, db_archive_workdir_create());
    // Also a copy, since the name is still needed after the directory is removed, when
    // db_archive_workdir() answers null.
    const std::string dir = db_archive_workdir();
    EXPECT_EQ(0u, dir.find(base.path() + "/orvexd-work."));
    struct stat st;
    ASSERT_EQ(0, lstat(dir.c_str(), &st));
    // The mask drops the file type and leaves the permission bits, so 0700 means that the owner
    // alone may enter.
    EXPECT_EQ(0700u, st.st_mode & 07777);

    std::string a, b;
    ASSERT_EQ(nullptr, db_archive_workfile_name("comment", a));
    ASSERT_EQ(nullptr, db_archive_workfile_name("comment", b));
    EXPECT_NE(a, b);
    // 17 is eight characters, the newline and eight more.
    ASSERT_EQ(nullptr, db_archive_workfile_write(a, "line one\nline two", 17));
    ASSERT_EQ(0, lstat(a.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_EQ("line one\nline two", db_archive_workfile_read(a));
    std::string line;
    ASSERT_TRUE(db_archive_first_line(a, line));
    // The newline stays part of the line that is read.
    EXPECT_EQ("line one\n", line);
    // Never through what sits at the name already: a link is refused.
    ASSERT_EQ(0, symlink((base / "elsewhere").c_str(), b.c_str()));
    // The link points to a file that does not exist, so a write that followed it would create that
    // file; the next check shows that it stayed absent or empty.
    EXPECT_NE(nullptr, db_archive_workfile_write(b, "x", 1));
    EXPECT_EQ("", orvextest::readFile(base / "elsewhere"));
    EXPECT_EQ("", db_archive_workfile_read(b));
    EXPECT_FALSE(db_archive_first_line(dir + "/absent", line));
    // This file exists already, and a write creates its file anew or fails, so the first content
    // is not replaced.
    EXPECT_NE(nullptr, db_archive_workfile_write(a, "again", 5));

    db_archive_workdir_remove();
    EXPECT_NE(0, lstat(dir.c_str(), &st));
    EXPECT_EQ(nullptr, db_archive_workdir());
    EXPECT_NE(nullptr, db_archive_workfile_name("x", a));
    // An unset variable has to be unset again, as an empty TMPDIR is not the same as none.
    if (saved)
        setenv("TMPDIR", savedText.c_str(), 1);
    else
        unsetenv("TMPDIR");
}

TEST(ArchiveTargets, MadeBelowTheBaseNeverThroughALink) {
    orvextest::TempDir data, outside;
    EXPECT_EQ(nullptr, db_make_directory_below(data.path(), data.path() + "/a/b/c"));
    struct stat st;
    EXPECT_EQ(0, stat((data / "a/b/c").c_str(), &st));
    // Directories that exist already are no error.
    EXPECT_EQ(nullptr, db_make_directory_below(data.path(), data.path() + "/a/b"));
    ASSERT_EQ(0, symlink(outside.path().c_str(), (data / "link").c_str()));
    // The link lies inside the base but leads out of it. The call has to fail, and nothing may
    // appear in the outside directory.
    EXPECT_NE(nullptr, db_make_directory_below(data.path(), data.path() + "/link/x"));
    EXPECT_NE(0, stat((outside / "x").c_str(), &st));
    EXPECT_NE(nullptr, db_make_directory_below(data.path(), outside.path() + "/y"));
    // This path starts with the base as text but is a sibling: for a base of /tmp/d it is
    // /tmp/dx/y. The comparison has to end at a slash.
    EXPECT_NE(nullptr, db_make_directory_below(data.path(), data.path() + "x/y"));
}
