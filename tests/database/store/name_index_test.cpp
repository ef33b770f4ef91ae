// Name-index files in a real data directory: the bytes they hold, the
// rewrite that always leaves a current copy, what a damaged or unreadable
// file answers, and the cache that a copy or restore marks stale.
#include <sys/stat.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "database/store/dbfile.h"
#include "database/store/name_index.h"
#include "general/runtime/catalogue.h"
#include "tests/database/store/temp_data_dir.h"

namespace {

using namespace OrvexdProtocol;

class NameIndex : public TempDataDir {
protected:
    // Every entry as "id name", in file order.
    std::vector<std::string> entries(const char* directory = "", const char* index = "items") {
        std::vector<std::string> out;
        // The callback receives the name first; the text is built the other way round to match a
        // line of the file.
        const char* e = db_index_list(
            directory, index, [&](const std::string& name, const std::string& id) { out.push_back(id + " " + name); });
        EXPECT_EQ(e, nullptr) << e;
        return out;
    }
    // Returns the new entry's id, or an empty text if the name was already there, which is no
    // error.
    std::string create(const char* name, const char* index = "items") {
        std::string id;
        const char* e = db_index_create("", index, name, id);
        EXPECT_EQ(e, nullptr) << e;
        return id;
    }
    // Builds a header of fixed width: 7 + 1 + 8 + 1 + 8 characters and the line end make 26 bytes.
    // The first field is the id the next new entry will get, in hex.
    static std::string header(uint32_t next) {
        char text[32];
        std::snprintf(text, sizeof text, "%7x %8x %8x\n", next, 0x1234u, 0x5678u);
        return text;
    }
};

TEST_F(NameIndex, FirstCreateWritesHeaderAndEntry) {
    EXPECT_EQ(create("Requirements"), "1000000");
    const std::string file = readBytes(path("items.ixc"));
    // The entry line is 21 bytes: a 7-digit id, a space, the 12 letters of the name and the line
    // end.
    ASSERT_EQ(file.size(), 26u + 21u);
    EXPECT_EQ(file.substr(0, 8), "1000001 ");
    EXPECT_EQ(file[25], '\n');
    unsigned next = 0, stamp = 0, time = 0;
    ASSERT_EQ(std::sscanf(file.c_str(), "%7x %8x %8x", &next, &stamp, &time), 3);
    EXPECT_EQ(next, 0x1000001u);
    EXPECT_NE(time, 0u);
    // Clearing the flag changes nothing, which proves that it was not set in the stamp.
    EXPECT_EQ(setHeaderFlag(stamp, false, false), stamp) << "the flag is clear";
    EXPECT_EQ(file.substr(26), "1000000 Requirements\n");
    // The new content is written to the .ixn file, which then becomes the .ixc file, so none may
    // be left after a success.
    EXPECT_FALSE(exists(path("items.ixn")));
    EXPECT_EQ(create("Design"), "1000001");
    EXPECT_EQ(readBytes(path("items.ixb")), file) << "the previous copy is the backup";
}

TEST_F(NameIndex, CreatingAnExistingNameWritesNothing) {
    create("a");
    const std::string before = readBytes(path("items.ixc"));
    ::unlink(path("items.ixb").c_str());
    // The old text must be cleared, so that a caller can tell "already there" from a new id.
    std::string id = "stale";
    EXPECT_EQ(db_index_create("", "items", "a", id), nullptr);
    EXPECT_EQ(id, "");
    EXPECT_EQ(readBytes(path("items.ixc")), before);
    // A rewrite leaves the previous copy as .ixb; as that file was removed above, its absence
    // shows that nothing was written.
    EXPECT_FALSE(exists(path("items.ixb"))) << "no rewrite happened";
}

TEST_F(NameIndex, LookUpsByNameAndById) {
    create("a");
    create("b");
    // Exactly one of name and id must be given, with null and empty both counting as not given.
    // With neither the call is a usage error; with both nothing is found, even if they belong
    // together. Names are case-sensitive.
    struct Case {
        const char* name;
        const char* id;
        const char* error;
        const char* out;
    } cases[] = {
        {"b", nullptr, nullptr, "1000001"},         {"", "1000000", nullptr, "a"},
        {"c", "", Error_Index_entry_not_found, ""}, {"a", "1000000", Error_Index_entry_not_found, ""},
        {"", "", Error_Internal_usage, ""},         {"A", nullptr, Error_Index_entry_not_found, ""},
    };
    for (const Case& c : cases) {
        // The output starts filled to show that a failed look-up clears it.
        std::string out = "x";
        const char* e = db_index_get("", "items", c.name, c.id, out);
        EXPECT_STREQ(e, c.error) << c.name << "/" << (c.id ? c.id : "");
        EXPECT_EQ(out, c.out);
    }
}

TEST_F(NameIndex, LookUpsFollowEveryChange) {
    // Any error becomes "-", which cannot be mistaken for an id.
    auto idOf = [](const char* name) {
        std::string out;
        return db_index_get("", "items", name, nullptr, out) ? std::string("-") : out;
    };
    auto nameOf = [](const char* id) {
        std::string out;
        return db_index_get("", "items", nullptr, id, out) ? std::string("-") : out;
    };
    create("a");
    create("b");
    // This look-up comes before the next create on purpose: what is held in memory for look-ups
    // has to follow later changes.
    EXPECT_EQ(idOf("a"), "1000000");
    create("c");
    EXPECT_EQ(idOf("c"), "1000002") << "a create after a look-up";
    ASSERT_EQ(db_index_rename_entry("", "items", "a", "z"), nullptr);
    EXPECT_EQ(idOf("a"), "-");
    EXPECT_EQ(idOf("z"), "1000000");
    EXPECT_EQ(nameOf("1000000"), "z");
    ASSERT_EQ(db_index_delete("", "items", "b"), nullptr);
    EXPECT_EQ(idOf("b"), "-");
    EXPECT_EQ(nameOf("1000002"), "c");
    // A hand-edited file with a name twice.
    writeBytes(path("items.ixc"), header(0x1000003) + "1000000 x\n1000001 x\n1000002 y\n");
    // The file was written behind the cache, so the cache must be told, or the old entries would
    // still answer.
    db_index_set_dirty(dir.c_str());
    // By name the first of two equal lines wins, but by id each line can still be found.
    EXPECT_EQ(idOf("x"), "1000000") << "the first line of a name";
    EXPECT_EQ(nameOf("1000001"), "x");
    std::string id = "none";
    // A name that is there twice still counts as existing, so no third entry is made.
    ASSERT_EQ(db_index_create("", "items", "x", id), nullptr);
    EXPECT_EQ(id, "");
}

TEST_F(NameIndex, RenameMovesTheEntryToTheEndWithItsId) {
    create("a");
    create("b");
    create("c");
    // The line is taken out and added again at the end with its old id, so a, b, c becomes b, c, z
    // and data stored under the id stays reachable.
    EXPECT_EQ(db_index_rename_entry("", "items", "a", "z"), nullptr);
    EXPECT_EQ(entries(), (std::vector<std::string>{"1000001 b", "1000002 c", "1000000 z"}));
    const std::string before = readBytes(path("items.ixc"));
    // Renaming a name that is absent succeeds and leaves the file as it was.
    EXPECT_EQ(db_index_rename_entry("", "items", "absent", "y"), nullptr);
    EXPECT_EQ(readBytes(path("items.ixc")), before);
    // A longer name than the buffer's room.
    const std::string longer(900, 'q');
    EXPECT_EQ(db_index_rename_entry("", "items", "b", longer.c_str()), nullptr);
    EXPECT_EQ(entries().back(), "1000001 " + longer);
}

TEST_F(NameIndex, DeleteWithItemPrefixRemovesEntriesAndTheirData) {
    create("a");
    create("b");
    create("c");
    // Data files are named by the prefix and the entry's id, so "m" and 1000000 give m1000000.dtc,
    // with .dtb as its backup.
    writeBytes(path("m1000000.dtc"), "a");
    writeBytes(path("m1000000.dtb"), "a old");
    writeBytes(path("m1000002.dtc"), "c");
    writeBytes(path("m1000001.dtc"), "b stays");
    // "c" has its data, "a" its data and backup; "x" is not in the index.
    EXPECT_EQ(db_index_delete("", "items", std::set<std::string>{"a", "c", "x"}, "m"), nullptr);
    EXPECT_EQ(entries(), (std::vector<std::string>{"1000001 b"}));
    EXPECT_FALSE(exists(path("m1000000.dtc")));
    EXPECT_FALSE(exists(path("m1000000.dtb")));
    EXPECT_FALSE(exists(path("m1000002.dtc")));
    EXPECT_EQ(readBytes(path("m1000001.dtc")), "b stays");
    // A missing data file is logged and passed over.
    EXPECT_EQ(db_index_delete("", "items", std::set<std::string>{"b"}, "m"), nullptr);
    // The entry is already gone by now, so there is nothing to delete and the call still succeeds.
    EXPECT_EQ(db_index_delete("", "items", std::set<std::string>{"b"}, "gone"), nullptr);
    EXPECT_TRUE(entries().empty());
    // The header also keeps the id counter: after a, b and c the next entry gets 1000003 although
    // the index is empty. Ids are not used twice, so old data cannot turn up under a new name.
    EXPECT_EQ(readBytes(path("items.ixc")).size(), 26u) << "the header stays";
    // Without a prefix only the entries go.
    create("d");
    writeBytes(path("m1000003.dtc"), "d");
    EXPECT_EQ(db_index_delete("", "items", "d"), nullptr);
    EXPECT_TRUE(exists(path("m1000003.dtc")));
}

TEST_F(NameIndex, DeletingNothingWritesNothing) {
    // The missing backup again serves as the sign that no rewrite took place, neither for an empty
    // set nor for an unknown name.
    create("a");
    ::unlink(path("items.ixb").c_str());
    EXPECT_EQ(db_index_delete("", "items", std::set<std::string>{}, "m"), nullptr);
    EXPECT_EQ(db_index_delete("", "items", std::set<std::string>{"zz"}, "m"), nullptr);
    EXPECT_FALSE(exists(path("items.ixb")));
}

TEST_F(NameIndex, HandEditedFilesReadAsTheirLinesSay) {
    struct Case {
        const char* title;
        std::string body;  // after the header
        std::vector<std::string> expected;
    } cases[] = {
        {"carriage returns", "1000000 a\r\n1000001 b\r\n", {"1000000 a", "1000001 b"}},
        {"a name over 999 bytes is passed over", "1000000 " + std::string(1000, 'n') + "\n1000001 b\n", {"1000001 b"}},
        {"a name of 999 bytes is read",
         "1000000 " + std::string(999, 'n') + "\n",
         {"1000000 " + std::string(999, 'n')}},
        {"a last line without line end is not read", "1000000 a\n1000001 b", {"1000000 a"}},
        {"an empty name", "1000000 \n1000001 b\n", {"1000000 ", "1000001 b"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Each case has its own index name, so entries cached by an earlier case cannot answer.
        const std::string index = "edited" + std::to_string(n++);
        std::string head = header(0x1000002);
        // The carriage return goes in just before the header's line end and makes the header 27
        // bytes long, which must be accepted too.
        if (c.body.find('\r') != std::string::npos) head.insert(head.size() - 1, "\r");
        writeBytes(path(index + ".ixc"), head + c.body);
        EXPECT_EQ(entries("", index.c_str()), c.expected) << c.title;
    }
}

TEST_F(NameIndex, CreateAfterALastLineWithoutLineEndKeepsItWhole) {
    // Reading alone would pass over this unfinished line, but a create must keep it and end it
    // first. Otherwise the file would hold the single line "1000000 a1000001 b".
    writeBytes(path("items.ixc"), header(0x1000001) + "1000000 a");
    EXPECT_EQ(create("b"), "1000001");
    EXPECT_EQ(entries(), (std::vector<std::string>{"1000000 a", "1000001 b"}));
}

TEST_F(NameIndex, DamagedOrUnreadableFilesAreReportedAndLeftAlone) {
    // The header must have its fixed widths and hex digits, and each line needs a 7-digit id and a
    // separator. One bad line condemns the whole file, even with good lines around it, because a
    // rewrite would lose what could not be read.
    struct Case {
        const char* title;
        std::string content;
    } cases[] = {
        {"empty file", ""},
        {"short header", "1000001 0 0\n1000000 a\n"},
        {"header not hexadecimal", "zzzzzzz        0        0\n"},
        {"no line end in the header", std::string(30, ' ')},
        {"a short line", header(0x1000002) + "1000000 a\n12345\n1000001 b\n"},
        {"an id without separator", header(0x1000002) + "1000000 a\n1000001\n"},
        {"an empty line", header(0x1000002) + "1000000 a\n\n1000001 b\n"},
    };
    for (const Case& c : cases) {
        writeBytes(path("items.ixc"), c.content);
        // Without this the cache could answer from the previous case and the new content would not
        // be read.
        db_index_set_dirty(dir.c_str());
        std::string id;
        const char* e = db_index_create("", "items", "new", id);
        ASSERT_NE(e, nullptr) << c.title;
        // Only the start of the message is fixed; more text may follow the error constant.
        EXPECT_EQ(std::string(e).find(Error_Index_damaged), 0u) << c.title << ": " << e;
        EXPECT_EQ(readBytes(path("items.ixc")), c.content) << c.title;
        EXPECT_FALSE(exists(path("items.ixn")));
    }
    // Not a regular file: the system's text, and nothing written.
    ::unlink(path("items.ixc").c_str());
    // A directory in place of the index cannot be read as a file, and it must not be taken for a
    // missing index, which a create would start anew.
    ASSERT_EQ(mkdir(path("items.ixc").c_str(), 0700), 0);
    db_index_set_dirty(dir.c_str());
    std::string id;
    const char* e = db_index_create("", "items", "new", id);
    ASSERT_NE(e, nullptr);
    EXPECT_NE(std::string(e).find("illegal file type"), std::string::npos) << e;
    EXPECT_FALSE(exists(path("items.ixn")));
}

TEST_F(NameIndex, AFailedWriteLeavesTheFilesAndRereadsThem) {
    create("a");
    const std::string before = readBytes(path("items.ixc"));
    // A directory with the name of the .ixn file makes the write fail before the current copy is
    // touched.
    ASSERT_EQ(mkdir(path("items.ixn").c_str(), 0700), 0);
    std::string id;
    EXPECT_STREQ(db_index_create("", "items", "b", id), Error_Write_failed);
    EXPECT_EQ(id, "");
    EXPECT_EQ(readBytes(path("items.ixc")), before);
    ::rmdir(path("items.ixn").c_str());
    // The entry that could not be written must not stay in memory. Its id is free again as well,
    // so the next create gets 1000001.
    EXPECT_EQ(entries(), (std::vector<std::string>{"1000000 a"})) << "the cache holds what the file holds";
    EXPECT_EQ(create("b"), "1000001");
}

TEST_F(NameIndex, PathsAndNamesAreChecked) {
    ASSERT_EQ(mkdir(path("sub").c_str(), 0700), 0);
    std::string id;
    EXPECT_EQ(db_index_create("/sub", "items", "a", id), nullptr);
    EXPECT_TRUE(exists(path("sub/items.ixc")));
    // A directory is either empty or starts with a single slash, and ".." is refused wherever it
    // stands.
    for (const char* directory : {"/../x", "/sub/..", "sub", "//sub"}) {
        EXPECT_STREQ(db_index_create(directory, "items", "a", id), Error_Invalid_path) << directory;
    }
    // The index name is checked as well, because it becomes part of the path and could climb out
    // of the directory.
    for (const char* index : {"../items", "a/../../b"}) {
        EXPECT_STREQ(db_index_create("/sub", index, "a", id), Error_Invalid_path) << index;
    }
    std::string out;
    EXPECT_STREQ(db_index_get("/sub", "", "a", nullptr, out), Error_Internal_usage);
    // A line end inside a name would split its line in the file. The cast on nullptr gives the
    // list one element type.
    for (const char* name : {static_cast<const char*>(""), "two\nlines", "cr\r", static_cast<const char*>(nullptr)}) {
        EXPECT_FALSE(db_index_entry_name_ok(name));
        EXPECT_STREQ(db_index_create("", "items", name, id), Error_Internal_usage);
    }
    // The limit matches the reader, which passes over names longer than 999 bytes: a longer one
    // could be written but never listed.
    EXPECT_FALSE(db_index_entry_name_ok(std::string(1000, 'x').c_str()));
    EXPECT_TRUE(db_index_entry_name_ok(std::string(999, 'x').c_str()));
}

TEST_F(NameIndex, DirtyEntriesAreReadAgain) {
    ASSERT_EQ(mkdir(path("sub").c_str(), 0700), 0);
    std::string id;
    ASSERT_EQ(db_index_create("/sub", "items", "a", id), nullptr);
    create("top");
    // Both files are changed directly on disk while the cache still holds "a" and "top".
    writeBytes(path("sub/items.ixc"), header(0x1000001) + "1000000 restored\n");
    writeBytes(path("items.ixc"), header(0x1000001) + "1000000 also restored\n");
    std::string name;
    ASSERT_EQ(db_index_get("/sub", "items", nullptr, "1000000", name), nullptr);
    EXPECT_EQ(name, "a") << "cached";
    db_index_set_dirty(path("sub").c_str());
    ASSERT_EQ(db_index_get("/sub", "items", nullptr, "1000000", name), nullptr);
    EXPECT_EQ(name, "restored");
    ASSERT_EQ(db_index_get("", "items", nullptr, "1000000", name), nullptr);
    // The file now says "also restored", so this answer can only come from the cache.
    EXPECT_EQ(name, "top") << "outside the prefix the cache stays";
    db_index_set_dirty(nullptr);
    // A directory copy marks the indexes below its target.
    ASSERT_EQ(db_fcopy_dir(path("sub").c_str(), dir.c_str(), nullptr), nullptr);
    ASSERT_EQ(db_index_get("", "items", nullptr, "1000000", name), nullptr);
    // The top file held "also restored" before the copy, so this name must have come from the
    // copied index.
    EXPECT_EQ(name, "restored");
}

TEST_F(NameIndex, ReadFileDropsCarriageReturnsBeforeLineFeeds) {
    // Only the one carriage return directly before a line feed goes: "\r\r\n" keeps its first, and
    // those inside a line or at the end of the text stay.
    struct Case {
        std::string bytes, text;
    } cases[] = {{"a\r\nb\r\n", "a\nb\n"}, {"a\rb\r", "a\rb"}, {"", ""}, {"\r\r\n", "\r\n"}};
    for (const Case& c : cases) {
        writeBytes(path("f"), c.bytes);
        std::string text;
        // The flag starts with the opposite of the expected answer, so the test shows that
        // read_file() sets it.
        bool missing = true;
        EXPECT_EQ(read_file(path("f").c_str(), text, &missing), nullptr);
        EXPECT_FALSE(missing);
        EXPECT_EQ(text, c.text);
    }
    std::string text = "x";
    bool missing = false;
    // A missing file is no error: the call returns null, sets the flag and empties the text.
    EXPECT_EQ(read_file(path("none").c_str(), text, &missing), nullptr);
    EXPECT_TRUE(missing);
    EXPECT_EQ(text, "");
}

}  // namespace
