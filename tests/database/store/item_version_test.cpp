// 64-bit counters and item versions: arithmetic and text forms, and a version
// file that only ever goes up, also when it is missing or damaged.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ostream>
#include <string>

#include "database/store/dbfile.h"
#include "database/store/item_version.h"
#include "database/store/token_reader.h"
#include "database/store/token_writer.h"
#include "general/runtime/server_time.h"
#include "tests/database/store/temp_data_dir.h"

// Googletest finds these printers by argument-dependent look-up, so they stand in the global
// namespace and not in the unnamed one below. A failed comparison then shows the number in hex.
void PrintTo(const LongUnsignedInteger& v, std::ostream* os) { *os << "0x" << v.getBase16(); }
void PrintTo(const ItemVersion& v, std::ostream* os) { *os << "0x" << v.getBase16() << " @" << v.getTimestamp(); }

namespace {

using LUI = LongUnsignedInteger;

// Joins the two 32-bit words. The cast to 64 bits comes before the shift, since shifting a 32-bit
// value by 32 is undefined; words 1 and 0 give 0x100000000.
uint64_t value(const LUI& v) { return (uint64_t(v.MSInteger()) << 32) | v.LSInteger(); }

// The cases sit on the word boundary: adding 1 to a full low word carries into the high word, and
// subtracting 1 from (1, 0) borrows it back.
TEST(LongUnsignedInteger, ArithmeticWrapsModulo64Bits) {
    EXPECT_EQ(value(LUI(0u, 0xffffffffu) + LUI(1u)), 0x100000000ull);
    EXPECT_EQ(value(LUI(0xffffffffu, 0xffffffffu) + LUI(1u)), 0u);
    EXPECT_EQ(value(LUI() - LUI(1u)), ~0ull);
    EXPECT_EQ(value(LUI(1u, 0u) - LUI(1u)), 0xffffffffull);
    LUI v(0u, 0xffffffffu);
    LUI old = v++;
    EXPECT_EQ(value(old), 0xffffffffull);
    EXPECT_EQ(value(v), 0x100000000ull);
    EXPECT_EQ(value(++v), 0x100000001ull);
    // Word by word: (1, 1) + (2, 3) is (3, 4), and taking (3, 4) away again leaves 0.
    v += LUI(2u, 3u);
    EXPECT_EQ(value(v), 0x300000004ull);
    v -= LUI(3u, 4u);
    EXPECT_EQ(value(v), 0u);
}

// The low word of small is larger than that of big, so comparing low words first would turn the
// answers round.
TEST(LongUnsignedInteger, ComparesHighWordsFirst) {
    const LUI small(0u, 0xffffffffu), big(1u, 0u);
    EXPECT_TRUE(small < big);
    EXPECT_TRUE(big > small);
    EXPECT_TRUE(small <= small && small >= small);
    EXPECT_TRUE(small != big);
    EXPECT_TRUE(LUI(7u) == LUI(0u, 7u));
}

// The start value has its top bit set, so a sign-extending shift would show. Counts of 64 and more
// must give 0, which a built-in 64-bit shift does not promise.
TEST(LongUnsignedInteger, ShiftsRightLogically) {
    const struct {
        unsigned count;
        uint64_t result;
    } cases[] = {
        {0, 0x8000000100000000ull}, {1, 0x4000000080000000ull}, {32, 0x80000001ull}, {63, 1}, {64, 0}, {200, 0}};
    for (const auto& c : cases) {
        LUI v(0x80000001u, 0u);
        v >>= c.count;
        EXPECT_EQ(value(v), c.result) << c.count;
    }
}

// The low word is padded to eight digits, while the high word appears only when it is not zero and
// without leading zeros: (0xabc, 0x12) is "abc" followed by "00000012".
TEST(LongUnsignedInteger, Base16Text) {
    const struct {
        uint32_t high, low;
        const char* text;
    } cases[] = {{0, 0, "00000000"},
                 {0, 1, "00000001"},
                 {1, 0, "100000000"},
                 {1, 10, "10000000a"},
                 {0xffffffff, 0xffffffff, "ffffffffffffffff"},
                 {0xabc, 0x12, "abc00000012"}};
    for (const auto& c : cases) {
        EXPECT_EQ(LUI(c.high, c.low).getBase16(), c.text);
        LUI parsed(std::string(c.text));
        EXPECT_EQ(parsed, LUI(c.high, c.low)) << c.text;
    }
}

// The last eight characters are the low word and those before them the high word. Parsing a part
// stops at the first character that is no hex digit and fails only if no digit came before it, so
// "abzz" gives 0xab and "zz" fails.
TEST(LongUnsignedInteger, SetBase16) {
    const struct {
        std::string text;
        bool ok;
        uint64_t result;  // the value afterwards, starting from 0x5555
    } cases[] = {
        {"", false, 0x5555},
        {"12345678901234567", false, 0x5555},  // 17 characters
        {"1deadbeef", true, 0x1deadbeefull},
        {"abzz", true, 0xab},
        {"0x1f", true, 0x1f},
        {"  ff", true, 0xff},
        {"zz", false, 0x5555},
        {"zzdeadbeef", false, 0x5555},  // the high part fails first
        {"1zzzzzzzz", false, (1ull << 32) | 0x5555},  // the high word keeps what was set
        {"ffffffffffffffff", true, ~0ull},
    };
    for (const auto& c : cases) {
        // A start value other than 0 tells an untouched number from a cleared one.
        LUI v(0x5555u);
        EXPECT_EQ(v.setBase16(c.text), c.ok) << c.text;
        EXPECT_EQ(value(v), c.result) << c.text;
    }
}

class ItemVersionFile : public TempDataDir {
protected:
    void SetUp() override {
        TempDataDir::SetUp();
        // mkdir fails if the folder exists, so each test is sure to start without a version file.
        ASSERT_EQ(mkdir(path("item").c_str(), 0700), 0);
    }
    std::string versionFile() const { return path("item/version9.ver"); }
};

TEST_F(ItemVersionFile, AMissingFileCountsAsOneAndTheFirstCommitWritesTwo) {
    // The path is given relative to the data directory; getPath() returns it in full with the file
    // name added.
    ItemVersion version("/item");
    EXPECT_EQ(version.getPath(), versionFile());
    EXPECT_EQ(version, LUI(1u));
    EXPECT_EQ(version.getTimestamp(), 0);
    ItemVersion before = version++;
    EXPECT_EQ(before, LUI(1u));
    EXPECT_EQ(version, LUI(2u));
    EXPECT_GT(version.getTimestamp(), 0);
    ASSERT_EQ(version.save(), nullptr);

    // A second object has to take its values from the disk, which shows that save() stored both
    // number and timestamp.
    ItemVersion reread("/item");
    EXPECT_EQ(reread, LUI(2u));
    EXPECT_EQ(reread.getTimestamp(), version.getTimestamp());
    EXPECT_FALSE(exists(versionFile() + ".tmp"));
}

TEST_F(ItemVersionFile, GoesUpAndNeverBack) {
    LUI last(1u);
    // Each round builds a new object, so the count passes through the file every time: it starts
    // at 1 and 20 commits leave 21.
    for (int commit = 0; commit < 20; ++commit) {
        ItemVersion version("/item");
        EXPECT_EQ(version, last);
        ++version;
        EXPECT_GT(version, last);
        ASSERT_EQ(version.save(), nullptr);
        last = version;
    }
    EXPECT_EQ(last, LUI(21u));

    // Past 32 bits the carry reaches the high word and survives the file.
    ItemVersion version("/item");
    // Two steps from 0xfffffffe give 0x100000000, which is words (1, 0).
    version.setBase16("fffffffe");
    ++version;
    ++version;
    ASSERT_EQ(version.save(), nullptr);
    EXPECT_EQ(ItemVersion("/item"), LUI(1u, 0u));
}

// A damaged file must not restart the count at 1: the clock is taken instead.
TEST_F(ItemVersionFile, ADamagedFileYieldsTheClockNotOne) {
    const std::string damaged[] = {
        "",
        "garbage that is no token stream",
        std::string("BINDATA \x78\x9c\x01\x02", 12),
    };
    for (const std::string& bytes : damaged) {
        writeBytes(versionFile(), bytes);
        // The clock is read before the object is built, so the version cannot be lower even if a
        // second passes in between.
        const time_t before = ServerTime::timestamp();
        ItemVersion version("/item");
        EXPECT_GE(version, LUI(uint32_t(before))) << "content: " << bytes;
    }
    ASSERT_EQ(std::remove(versionFile().c_str()), 0);
    ASSERT_EQ(mkdir(versionFile().c_str(), 0700), 0);  // present but cannot be opened
    // The order in which the two arguments are evaluated is not fixed; the one second of slack
    // covers a clock tick between them.
    EXPECT_GE(ItemVersion("/item"), LUI(uint32_t(ServerTime::timestamp() - 1)));
    ASSERT_EQ(rmdir(versionFile().c_str()), 0);
    // The link points to itself, so resolving it fails with an error other than "no such file".
    // Only a file that is really absent may count as 1.
    ASSERT_EQ(symlink("version9.ver", versionFile().c_str()), 0);  // present, but even its look-up fails
    EXPECT_GE(ItemVersion("/item"), LUI(uint32_t(ServerTime::timestamp() - 1)));
}

TEST_F(ItemVersionFile, LoadReportsMissingParts) {
    std::string onlyStamp;
    {
        TokenWriter writer(onlyStamp, nullptr);
        writer.writeIntegerLn("ServerTimeStamp", 1234);
    }
    ItemVersion version("/item");
    TokenReader reader(onlyStamp, nullptr);
    EXPECT_STREQ(version.load(reader), "No version part found in ItemVersion");
    // load() takes the timestamp first and keeps it even when the sequence after it is missing, so
    // a failed load can leave the object half changed.
    EXPECT_EQ(version.getTimestamp(), 1234);
    reader.close();

    std::string nothing;
    {
        TokenWriter writer(nothing, nullptr);
        writer.writeStringLn("Other", "x");
    }
    TokenReader other(nothing, nullptr);
    EXPECT_STREQ(version.load(other), "No timestamp part found in ItemVersion");
    other.close();

    std::string badSequence;
    {
        TokenWriter writer(badSequence, nullptr);
        writer.writeIntegerLn("ServerTimeStamp", 5);
        writer.writeStringLn("Sequence", "not hex");
    }
    TokenReader bad(badSequence, nullptr);
    // The timestamp is accepted here; the sequence text then fails because it does not begin with
    // a hex digit.
    EXPECT_STREQ(version.load(bad), "Unable to set LUI from token stream");
    bad.close();
}

TEST_F(ItemVersionFile, WritesTwoTokensEachOnItsOwnLine) {
    ItemVersion version("/item");
    ++version;
    std::string text;
    {
        TokenWriter writer(text, nullptr);
        ASSERT_EQ(version.save(writer), nullptr);
    }
    // Skips the first line, which the writer puts before the tokens. Without any line end, npos +
    // 1 wraps to 0 and the whole text would be compared.
    const std::string body = text.substr(text.find('\n') + 1);
    EXPECT_EQ(body, "<ServerTimeStamp <" + std::to_string(version.getTimestamp()) + "> > \n<Sequence <00000002> > \n");
}

TEST_F(ItemVersionFile, AnInvalidDirectoryIsNeverBound) {
    // The path climbs out of the data directory, so the object keeps an empty path. It still
    // counts from 1 in memory, but save() refuses.
    ItemVersion version("/../elsewhere");
    EXPECT_EQ(version.getPath(), "");
    EXPECT_EQ(version, LUI(1u));
    EXPECT_STREQ(version.save(), "Invalid path");
}

}  // namespace
