// The helpers' rules: which files a zip pattern and the exclusion
// expression select, where an archive entry restores to or why it may not,
// and comments written into the end record.
#include "helpers/common/archive_rules.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <string>

#include "database/store/archive_front.h"
#include "support/programs.h"
#include "support/temp_dir.h"

using namespace orvexhelper;

TEST(HelperSelection, PatternsAndTheExclusionExpression) {
    // Turns a space-separated list of file patterns into one regular expression, so that the rows
    // below test the conversion and the selection together.
    const std::string defaults = OrvexdProtocol::db_archive_expression("lock.dtc *.lck");
    // A path is selected if it matches one of the patterns and not the exclusion expression; "^$"
    // matches no real path and so excludes nothing. "*.dtc" also reaches files in subdirectories.
    // Excluded names match as a whole, so lock.dtc does not exclude sub/lock.dtcx. Parentheses and
    // dots in a name are literal: "file(1).txt" excludes neither file1.txt nor fileX1Ytxt.
    struct Case {
        const char* patterns;
        std::string expression;
        const char* path;
        bool selected;
    } cases[] = {
        {"*", "^$", "a/b/c.dtc", true},
        {"*", defaults, "lock.dtc", false},
        {"*", defaults, "sub/lock.dtc", false},
        {"*", defaults, "sub/x.lck", false},
        {"*", defaults, "sub/lock.dtcx", true},
        {"*.dtc", "^$", "deep/down/m.dtc", true},
        {"*.dtc", "^$", "deep/down/m.mod", false},
        {"*.dtc *.mod", "^$", "m.mod", true},
        {"sub/*", "^$", "sub/x", true},
        {"sub/*", "^$", "other/x", false},
        {"*", OrvexdProtocol::db_archive_expression("/sub/*.*"), "sub/x", false},
        {"*", OrvexdProtocol::db_archive_expression("file(1).txt"), "file(1).txt", false},
        {"*", OrvexdProtocol::db_archive_expression("file(1).txt"), "file1.txt", true},
        {"*", OrvexdProtocol::db_archive_expression("file(1).txt"), "fileX1Ytxt", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.patterns) + " | " + c.expression + " | " + c.path);
        Selection selection;
        // init returns null on success, and selected is meaningful only after that, so a failure
        // ends the test.
        ASSERT_EQ(nullptr, selection.init(c.patterns, c.expression, false));
        EXPECT_EQ(c.selected, selection.selected(c.path));
    }
}

TEST(HelperSelection, RestorePatternAllAndBadExpression) {
    Selection all;
    // The last argument decides whether "all" is a keyword or an ordinary file name; with false,
    // as in the next case, it does not match x/y.
    ASSERT_EQ(nullptr, all.init("all", "^$", true));
    EXPECT_TRUE(all.selected("x/y"));
    Selection literal;
    ASSERT_EQ(nullptr, literal.init("all", "^$", false));
    EXPECT_FALSE(literal.selected("x/y"));
    Selection bad;
    // The unclosed parenthesis is not a valid regular expression, and init has to report that
    // instead of throwing.
    EXPECT_NE(nullptr, bad.init("*", "a(", false));
}

TEST(HelperEntries, WhereAnEntryGoesOrWhyNot) {
    // Zip entries made on Unix keep the file mode in the upper 16 bits of the external attributes.
    // The cast comes before the shift because a value such as S_IFREG shifted by 16 does not fit a
    // signed 32-bit int.
    const uint32_t link = uint32_t(S_IFLNK | 0777) << 16, file = uint32_t(S_IFREG | 0644) << 16,
                   dir = uint32_t(S_IFDIR | 0755) << 16, fifo = uint32_t(S_IFIFO | 0644) << 16,
                   device = uint32_t(S_IFCHR | 0644) << 16;
    // Names are split at slashes and backslashes, and "." and empty parts are dropped, so "./a//b"
    // becomes "a/b". Absolute names and names with a ".." part are refused, but "..evil" is an
    // ordinary name because just a whole part counts. A directory is known by its trailing slash
    // or by its mode. Links, pipes and devices are refused.
    struct Case {
        const char* name;
        uint8_t opsys;
        uint32_t attributes;
        bool ok;
        const char* path;
        bool directory;
    } cases[] = {
        {"a/b.dtc", 3, file, true, "a/b.dtc", false},
        {"a\\b.dtc", 0, 0, true, "a/b.dtc", false},
        {"./a//b", 3, file, true, "a/b", false},
        {"sub/", 0, 0, true, "sub", true},
        {"sub", 3, dir, true, "sub", true},
        {"/etc/passwd", 3, file, false, "", false},
        {"\\etc\\passwd", 0, 0, false, "", false},
        {"../x", 3, file, false, "", false},
        {"a/../../x", 3, file, false, "", false},
        {"a\\..\\x", 0, 0, false, "", false},
        {"a/link", 3, link, false, "", false},
        {"pipe", 3, fifo, false, "", false},
        {"dev", 3, device, false, "", false},
        {"", 3, file, false, "", false},
        {"..evil/x", 3, file, true, "..evil/x", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path, reason;
        bool directory = false;
        EXPECT_EQ(c.ok, entryTarget(c.name, c.opsys, c.attributes, path, directory, reason));
        // For a refused entry the path and directory flag are not examined; what matters is that a
        // reason is given.
        if (c.ok) {
            EXPECT_EQ(c.path, path);
            EXPECT_EQ(c.directory, directory);
        } else {
            EXPECT_FALSE(reason.empty());
        }
    }
}

namespace {

std::string commentOf(const std::string& archive) {
    int code = 0;
    zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY, &code);
    if (!za) return "<unreadable>";
    int length = 0;
    // The raw flag returns the stored bytes without conversion, which a Latin-1 comment needs to
    // compare equal.
    const char* text = zip_get_archive_comment(za, &length, ZIP_FL_ENC_RAW);
    std::string comment = text ? std::string(text, size_t(length)) : std::string();
    // Closes the archive without writing. The text belongs to the archive, so it has been copied
    // into a string before this.
    zip_discard(za);
    return comment;
}

}  // namespace

TEST(HelperEndRecord, CommentsLibzipRefusesAndEmptyArchives) {
    orvextest::TempDir dir;
    // The high bytes do not form valid UTF-8, which is why libzip refuses this comment below.
    const std::string latin1 = "Stand \xe9t\xe9 \xfc\xff", archive = dir / "a.zip";
    int code = 0;
    zip_t* za = zip_open(archive.c_str(), ZIP_CREATE | ZIP_EXCL, &code);
    ASSERT_NE(nullptr, za);
    // The final 0 tells libzip not to free the buffer, which is a string literal. Once the file is
    // added, the archive owns the source.
    zip_source_t* source = zip_source_buffer(za, "data", 4, 0);
    ASSERT_LE(0, zip_file_add(za, "f.txt", source, 0));
    EXPECT_NE(0, zip_set_archive_comment(za, latin1.data(), zip_uint16_t(latin1.size())));
    ASSERT_EQ(0, zip_close(za));
    // This must follow zip_close, because libzip writes the file only then and the function edits
    // the end record on disk.
    ASSERT_EQ(nullptr, writeRawComment(archive, latin1));
    EXPECT_EQ(latin1, commentOf(archive));
    // Written once only: the record now has a comment of its own.
    EXPECT_NE(nullptr, writeRawComment(archive, "again"));

    const std::string empty = dir / "empty.zip";
    // libzip does not leave a file behind for an archive without entries, so the empty one is
    // written directly.
    ASSERT_EQ(nullptr, writeEmptyArchive(empty, latin1));
    EXPECT_EQ(latin1, commentOf(empty));
    EXPECT_NE(nullptr, writeEmptyArchive(empty, ""));  // never over an existing file
    // unzip reads the comment of an archive without entries too.
    orvextest::RunResult tested = orvextest::runProgram("/usr/bin/unzip", {"-z", empty});
    EXPECT_EQ(0, tested.exit.status) << tested.out << tested.err;
    EXPECT_NE(std::string::npos, tested.out.find(latin1)) << tested.out;
    // Has unzip verify the archive after its end record was changed, to show that the entry can
    // still be read.
    tested = orvextest::runProgram("/usr/bin/unzip", {"-tq", archive});
    EXPECT_EQ(0, tested.exit.status) << tested.out << tested.err;
}
