// Opening database files under each cache policy (which copy a mode reaches),
// the path check, the client-path join, the validated file operations and the
// query-handle range.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "database/relational/command.h"
#include "database/relational/query.h"
#include "database/store/dbfile.h"
#include "generic/message.h"
#include "tests/database/store/temp_data_dir.h"

using File = OrvexdProtocol::DBFILE;

namespace {

// Fixture for the tests that need real files. openClose serves modes whose whole effect happens
// during the open, such as SDelete, where no bytes are read or written afterwards.
class DbFileOpen : public TempDataDir {
protected:
    // Opens and closes at once; answers the open's error.
    const char* openClose(const std::string& p, const char* mode, int policy) {
        // Starting at null lets the check below tell whether a handle was given out, because a
        // failed open leaves the pointer as it was. A close error is reported here and does not
        // replace the open's answer.
        File* file = nullptr;
        const char* error = OrvexdProtocol::db_fcopen_proc(p.c_str(), mode, &file, nullptr, policy);
        if (file) {
            EXPECT_EQ(OrvexdProtocol::db_fclose(file), nullptr);
        }
        return error;
    }
};

// One expected mapping from mode and policy to a file on disk. The suffix is appended to the
// logical name, so "item" with "c" means the file "itemc" and an empty suffix means "item" itself.
struct SuffixCase {
    const char* mode;
    int policy;
    const char* reaches;  // suffix of the copy the open works on
};

// Each copy holds its own text; a read shows which copy was opened, a write
// or append shows where the bytes went. The others stay as they were.
TEST_F(DbFileOpen, EachPolicyReachesItsCopy) {
    // Policy 0 works on the plain name, while 1, 2 and the out-of-range 99 work on the "c" copy.
    // SWrite and SWriteBinary are listed for policy 0 only, because a write under policy 1 or 2
    // needs a session and is tested separately below.
    const SuffixCase cases[] = {
        {SRead, 0, ""},        {SReadBinary, 0, ""},    {SAppend, 0, ""},      {SWrite, 0, ""},
        {SWriteBinary, 0, ""}, {SRead, 1, "c"},         {SReadBinary, 1, "c"}, {SAppend, 1, "c"},
        {SRead, 2, "c"},       {SAppendBinary, 2, "c"}, {SRead, 99, "c"},
    };
    // No case expects "n" or "b" to be reached. They are created anyway so that a stray write to
    // either would show up in the final comparison.
    const char* const suffixes[] = {"", "c", "n", "b"};
    for (const SuffixCase& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " policy " + std::to_string(c.policy));
        const std::string logical = path("item");
        // All four copies are rewritten for each case, so bytes changed by an earlier write or
        // append cannot affect the next one.
        for (const char* suffix : suffixes) writeBytes(logical + suffix, std::string("copy-") + suffix);
        File* file = nullptr;
        ASSERT_EQ(OrvexdProtocol::db_fcopen_proc(logical.c_str(), c.mode, &file, nullptr, c.policy), nullptr);
        // The file reports the logical name it was asked for, without the suffix, even when the
        // policy led to "itemc".
        EXPECT_EQ(file->getFullFilename(), logical);
        std::string expected = std::string("copy-") + c.reaches;
        // The first letter of the mode text picks the branch: 'r' reads, 'a' appends and the
        // remaining modes in the table truncate.
        if (c.mode[0] == 'r') {
            char buffer[32];
            int done = 0;
            EXPECT_EQ(OrvexdProtocol::db_fread(file, sizeof buffer, buffer, &done), nullptr);
            EXPECT_EQ(std::string(buffer, size_t(done)), expected);
        } else {
            int done = 0;
            EXPECT_EQ(OrvexdProtocol::db_fwrite(file, 1, "+", &done), nullptr);
            // An append keeps the old text, so policy 1 gives "copy-c+". A truncating write leaves
            // just "+".
            expected = c.mode[0] == 'a' ? expected + "+" : "+";
        }
        // Closing comes before the look at the disk, so the comparison does not depend on when
        // written bytes are flushed.
        EXPECT_EQ(OrvexdProtocol::db_fclose(file), nullptr);
        for (const char* suffix : suffixes) {
            // For reading modes the expected text is still the original one, so this loop also
            // proves that a read changed nothing.
            const bool reached = std::string(suffix) == c.reaches;
            EXPECT_EQ(readBytes(logical + suffix), reached ? expected : std::string("copy-") + suffix)
                << "suffix '" << suffix << "'";
        }
    }
}

TEST_F(DbFileOpen, ReadingSeesTheCurrentCopy) {
    writeBytes(path("p"), "plain");
    writeBytes(path("pc"), "current");
    // The two texts differ, so the bytes alone tell which file was opened: "plain" for policy 0,
    // "current" for 1 and 2.
    for (int policy : {0, 1, 2}) {
        File* file = nullptr;
        ASSERT_EQ(OrvexdProtocol::db_fcopen_proc(path("p").c_str(), SRead, &file, nullptr, policy), nullptr);
        char buffer[16];
        int done = 0;
        EXPECT_EQ(OrvexdProtocol::db_fread(file, sizeof buffer, buffer, &done), nullptr);
        EXPECT_EQ(std::string(buffer, size_t(done)), policy ? "current" : "plain");
        EXPECT_EQ(OrvexdProtocol::db_fclose(file), nullptr);
    }
    // db_open_query takes neither a mode nor a policy. The file it hands out must count as a read
    // file and is closed like the others.
    File* file = nullptr;
    ASSERT_EQ(OrvexdProtocol::db_open_query(path("p").c_str(), &file, nullptr), nullptr);
    EXPECT_TRUE(OrvexdProtocol::db_fisread(file));
    EXPECT_EQ(OrvexdProtocol::db_fclose(file), nullptr);
}

// A staged write needs the session's staged update; without one nothing is
// opened and nothing is left behind.
TEST_F(DbFileOpen, StagedWriteWithoutASessionOpensNothing) {
    for (int policy : {1, 2}) {
        // The address 0x1 is only a marker and is never dereferenced. Finding it unchanged shows
        // that the failed open stored neither a handle nor null.
        File* file = reinterpret_cast<File*>(0x1);
        EXPECT_STREQ(OrvexdProtocol::db_fcopen_proc(path("s").c_str(), SWrite, &file, nullptr, policy),
                     "database error");
        EXPECT_EQ(file, reinterpret_cast<File*>(0x1));
        // "sn" is the logical name "s" with the suffix "n". It must not exist, since a refused
        // write may not leave an empty file behind.
        EXPECT_FALSE(exists(path("sn")));
    }
}

TEST_F(DbFileOpen, DeleteFollowsThePolicy) {
    // haveCurrent says whether "dc" exists beforehand, and the three Left flags say which files
    // remain. Policy 0 removes only the plain file, policy 1 only the "c" copy, and policy 2 both
    // the "c" copy and the "b" backup.
    const struct {
        int policy;
        bool haveCurrent;
        bool ok;
        bool plainLeft, currentLeft, backupLeft;
    } cases[] = {
        {0, true, true, false, true, true},
        {1, true, true, true, false, true},
        {2, true, true, true, false, false},
        {2, false, false, true, false, true},  // a missing "c" fails and keeps the backup
    };
    for (const auto& c : cases) {
        // Opening with SDelete and calling db_fcdelete must have the same result and the same
        // effect on disk, so every row runs through both.
        for (bool throughOpen : {false, true}) {
            SCOPED_TRACE("policy " + std::to_string(c.policy) + (throughOpen ? " via open" : " via delete"));
            writeBytes(path("d"), "x");
            // A policy 0 round leaves "dc" in place, so it is removed before each round and
            // created again only if the row asks for it. The result is ignored because the file
            // may already be gone.
            std::remove(path("dc").c_str());
            if (c.haveCurrent) writeBytes(path("dc"), "x");
            writeBytes(path("db"), "x");
            const char* error = throughOpen ? openClose(path("d"), SDelete, c.policy)
                                            : OrvexdProtocol::db_fcdelete(path("d").c_str(), c.policy);
            // Only success or failure is compared. The error text is printed to explain a
            // mismatch.
            EXPECT_EQ(error == nullptr, c.ok) << (error ? error : "");
            EXPECT_EQ(exists(path("d")), c.plainLeft);
            EXPECT_EQ(exists(path("dc")), c.currentLeft);
            EXPECT_EQ(exists(path("db")), c.backupLeft);
        }
    }
}

TEST_F(DbFileOpen, ModesAreRecognisedByIdentity) {
    // A local array has its own address, so it cannot be the same pointer as SRead, whatever its
    // text. A string literal would be less certain, because compilers may merge equal literals.
    // Callers therefore have to pass the shared mode constants and not their own strings.
    char ownRead[] = "r";
    File* file = nullptr;
    writeBytes(path("m"), "x");
    EXPECT_STREQ(OrvexdProtocol::db_fcopen_proc(path("m").c_str(), ownRead, &file, nullptr, 0), "database error");
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(OrvexdProtocol::db_fcopen_proc(path("m").c_str(), SRead, &file, nullptr, 0), nullptr);
    EXPECT_EQ(OrvexdProtocol::db_fclose(file), nullptr);
}

TEST_F(DbFileOpen, FailedOpenLeavesTheOutPointer) {
    File* file = reinterpret_cast<File*>(0x1);
    const char* error = OrvexdProtocol::db_fcopen_proc(path("missing").c_str(), SRead, &file, nullptr, 0);
    ASSERT_NE(error, nullptr);
    // The message must name the path that failed. Policy 0 adds no suffix, so the logical path is
    // the text to look for.
    EXPECT_NE(std::string(error).find(path("missing")), std::string::npos) << error;
    EXPECT_EQ(file, reinterpret_cast<File*>(0x1));
}

TEST_F(DbFileOpen, FilePathIsTheDirectoryPart) {
    writeBytes(path("f"), "x");
    File* file = nullptr;
    // The doubled slash separates two rules: getFilePath drops the file name and both slashes and
    // so equals dir, while getFullFilename returns the path exactly as given.
    const std::string messy = dir + "//f";
    ASSERT_EQ(OrvexdProtocol::db_fcopen_proc(messy.c_str(), SRead, &file, nullptr, 0), nullptr);
    EXPECT_EQ(file->getFilePath(), dir);
    EXPECT_EQ(file->getFullFilename(), messy);
    EXPECT_TRUE(file->getIsFile());
    // The handle of an ordinary file is a descriptor and so never negative. Query handles are
    // below zero, which keeps the two ranges apart.
    EXPECT_GE(file->getHandle(), 0);
    EXPECT_EQ(OrvexdProtocol::db_fclose(file), nullptr);
}

TEST(DbFilePathCheck, AcceptsPrintableBytesWithoutDoubleDots) {
    // Two dots in a row are refused anywhere, even inside a name such as "b..c", while single
    // leading dots pass. Control bytes such as tab and 0x1F are refused. Bytes above 0x7F are not
    // all alike: 0xB0 passes, but the pair 0xC3 0xA9 does not. An empty path passes, so callers
    // that need a name must check for that themselves.
    const struct {
        std::string path;
        bool ok;
    } cases[] = {
        {"", true},
        {"/a/b c/d.dt", true},
        {std::string("/a/\xb0"), true},
        {std::string("/a/\xc3\xa9"), false},
        {std::string("/a/\x1f"), false},
        {"/a/\t", false},
        {"/a/../b", false},
        {"/a/b..c", false},
        {"..", false},
        {"/a/.b/.c", true},
    };
    for (const auto& c : cases) EXPECT_EQ(OrvexdProtocol::validatePath(c.path.c_str()), c.ok) << c.path;
    // Null is checked apart from the table because a std::string cannot hold it.
    EXPECT_FALSE(OrvexdProtocol::validatePath(nullptr));
}

TEST_F(DbFileOpen, PathOperationsRefuseInvalidPaths) {
    const std::string bad = dir + "/../x";
    File* file = nullptr;
    // found starts as true, so the later check shows that db_fexists sets it to false even when it
    // refuses the path.
    bool found = true;
    EXPECT_STREQ(OrvexdProtocol::db_fcopen_proc(bad.c_str(), SRead, &file, nullptr, 0), "Invalid path");
    EXPECT_STREQ(OrvexdProtocol::db_sys_file_open(bad.c_str(), "r", &file), "Invalid path");
    // Copying checks both arguments, so the invalid path is tried once as the source and once as
    // the target.
    EXPECT_STREQ(OrvexdProtocol::db_fcopy(bad.c_str(), path("x").c_str()), "Invalid path");
    EXPECT_STREQ(OrvexdProtocol::db_fcopy(path("x").c_str(), bad.c_str()), "Invalid path");
    EXPECT_STREQ(OrvexdProtocol::db_frename(path("x").c_str(), bad.c_str()), "Invalid path");
    EXPECT_STREQ(OrvexdProtocol::db_fcdelete(bad.c_str(), 0), "Invalid path");
    EXPECT_STREQ(OrvexdProtocol::db_fmkdir(bad.c_str()), "Invalid path");
    EXPECT_STREQ(OrvexdProtocol::db_fexists(bad.c_str(), false, &found), "Invalid path");
    EXPECT_FALSE(found);
    EXPECT_STREQ(OrvexdProtocol::db_fcopy_dir(bad.c_str(), path("x").c_str(), nullptr), "Invalid path");
    EXPECT_STREQ(OrvexdProtocol::db_fdeletedir_proc(bad.c_str(), nullptr), "Invalid path");
    // An empty name gets past validatePath, so the directory copy has a refusal of its own with a
    // different text. A name made of one blank counts as empty too, for the source as well as the
    // target.
    EXPECT_STREQ(OrvexdProtocol::db_fcopy_dir("", path("x").c_str(), nullptr), "null directory name");
    EXPECT_STREQ(OrvexdProtocol::db_fcopy_dir(path("x").c_str(), " ", nullptr), "null directory name");
}

TEST(DbFileJoin, StaysInsideTheDataDirectory) {
    // Backslashes become slashes, repeated slashes collapse and trailing ones go, so "//a//b//"
    // gives "/data/a/b". No separator is inserted between the two parts: "a" is accepted after
    // "/data/", but "x/y" after "/data" is refused. An empty client path gives the data directory
    // itself.
    const struct {
        const char* dataDir;
        const char* client;
        const char* joined;  // null: refused
    } cases[] = {
        {"/data", "/a/b", "/data/a/b"},   {"/data/", "a", "/data/a"},
        {"/data", "", "/data"},           {"/data", "//a//b//", "/data/a/b"},
        {"/data", "\\a\\b", "/data/a/b"}, {"/data", "x/y", nullptr},  // "/datax/y" is a sibling
        {"/data", "/../etc", nullptr},    {"/data", "/a\nb", nullptr},
        {"/data", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        // A refused join must leave the output string alone, so it starts with a text that no join
        // could produce.
        std::string out = "untouched";
        const char* error = OrvexdProtocol::db_join_data_path(c.dataDir, c.client, out);
        SCOPED_TRACE(std::string(c.dataDir) + " + " + (c.client ? c.client : "(null)"));
        if (c.joined) {
            EXPECT_EQ(error, nullptr);
            EXPECT_EQ(out, c.joined);
        } else {
            EXPECT_STREQ(error, "Invalid path");
            EXPECT_EQ(out, "untouched");
        }
    }
}

TEST_F(DbFileOpen, InsideTheDataDirectory) {
    EXPECT_TRUE(OrvexdProtocol::db_inside_data_dir(dir.c_str()));
    EXPECT_TRUE(OrvexdProtocol::db_inside_data_dir((dir + "/a/b").c_str()));
    // dir with an "x" added shares every character of dir but is a sibling directory. A bare
    // prefix comparison would accept it, so the match has to end at a separator.
    EXPECT_FALSE(OrvexdProtocol::db_inside_data_dir((dir + "x/a").c_str()));
    EXPECT_FALSE(OrvexdProtocol::db_inside_data_dir("/etc/passwd"));
}

TEST_F(DbFileOpen, ExistsForFilesAndDirectories) {
    ASSERT_EQ(OrvexdProtocol::db_fmkdir(path("d").c_str()), nullptr);
    struct stat st;
    ASSERT_EQ(stat(path("d").c_str(), &st), 0);
    // The mask keeps only the permission bits. New directories are open to their owner alone, and
    // a usual umask does not alter those bits.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    writeBytes(path("f"), "x");
    // The second argument asks for a directory when true and a file when false; the plain file "f"
    // is found only with false. A trailing slash on a directory name does no harm.
    EXPECT_TRUE(OrvexdProtocol::db_fexists(path("d").c_str(), true));
    EXPECT_TRUE(OrvexdProtocol::db_fexists((path("d") + "/").c_str(), true));
    EXPECT_TRUE(OrvexdProtocol::db_fexists(path("f").c_str(), false));
    EXPECT_FALSE(OrvexdProtocol::db_fexists(path("f").c_str(), true));
    EXPECT_FALSE(OrvexdProtocol::db_fexists(path("none").c_str(), false));
    // In the form with an out pointer, a missing entry is not an error: the call returns null and
    // reports the absence through found. An error text is kept for cases such as an invalid path.
    bool found = true;
    EXPECT_EQ(OrvexdProtocol::db_fexists(path("none").c_str(), true, &found), nullptr);
    EXPECT_FALSE(found);
}

TEST_F(DbFileOpen, CopyNeverEmptiesTheTargetOnAMissingSource) {
    writeBytes(path("target"), "keep me");
    // The source has to be opened before the target is truncated. In the other order, a missing
    // source would cost the target its contents.
    EXPECT_NE(OrvexdProtocol::db_fcopy(path("missing").c_str(), path("target").c_str()), nullptr);
    EXPECT_EQ(readBytes(path("target")), "keep me");

    // The line feed shows that the copy moves raw bytes. Text encoding would store it as CR LF and
    // make the target 200001 bytes long instead of 200000.
    std::string big(200000, 'q');
    big[12345] = '\n';
    writeBytes(path("source"), big);
    EXPECT_EQ(OrvexdProtocol::db_fcopy(path("source").c_str(), path("target").c_str()), nullptr);
    EXPECT_EQ(readBytes(path("target")), big);

    // A copy does not create the missing parent directory of its target; it fails.
    EXPECT_NE(OrvexdProtocol::db_fcopy(path("source").c_str(), path("nodir/target").c_str()), nullptr);

    EXPECT_EQ(OrvexdProtocol::db_frename(path("target").c_str(), path("moved").c_str()), nullptr);
    EXPECT_FALSE(exists(path("target")));
    EXPECT_EQ(readBytes(path("moved")), big);
}

TEST(DbFileSmallItems, TreeTypesAndSessionFiles) {
    // The words are matched exactly, including case, so "formal" is refused although "Formal" is
    // type 0.
    const struct {
        const char* word;
        int type;  // -1: refused
    } words[] = {{"Formal", 0},  {"Descriptive", 1}, {"Link", 2},    {"Folder", 3},
                 {"Project", 4}, {"", -1},           {"formal", -1}, {"Other", -1}};
    for (const auto& w : words) {
        // -7 is neither a type nor the table's mark for refusal, so finding it again proves that a
        // refused word leaves the output unwritten.
        int type = -7;
        EXPECT_EQ(OrvexdProtocol::db_get_treetype(w.word, &type), w.type >= 0) << w.word;
        EXPECT_EQ(type, w.type >= 0 ? w.type : -7) << w.word;
    }
    EXPECT_FALSE(OrvexdProtocol::db_get_treetype("Formal", nullptr));

    // Apart from "sess.dt", the accepted names have 11 characters, starting with 's' and a digit.
    // "s9abcdefgh" fails with 10 characters, while "s9abcdefghi" passes with 11 and no ".dt"
    // ending.
    const struct {
        const char* name;
        bool session;
    } names[] = {{"sess.dt", true},      {"s1000000.dt", true},  {"s9abcdefgh", false}, {"s9abcdefghi", true},
                 {"sx000000.dt", false}, {"t1000000.dt", false}, {"s100000.dt", false}};
    for (const auto& n : names) EXPECT_EQ(isSessionFile(n.name), n.session) << n.name;
}

// A command whose query is never run.
class IdleCommand : public relationaldb::Command {
public:
    explicit IdleCommand(int* deleted) : deleted_(deleted) {}
    // Counting in the destructor lets a test see when the command is freed, after its own pointer
    // is gone. The counter belongs to the test and must outlive the command.
    ~IdleCommand() override { ++*deleted_; }
    void toToken(std::unique_ptr<GenericWriter>&) const override {}
    Message executeSql(relationaldb::Query*) const override { return Message(); }
    Message executeSproc(relationaldb::StoredProcedureQuery*) const override { return Message(); }
    relationaldb::ResultTokeniser* createTokeniser(std::string&) const override { return nullptr; }

private:
    int* deleted_;
};

// The store's queries come from the server; this one is never run either.
class IdleQuery : public relationaldb::Query {
public:
    explicit IdleQuery(const relationaldb::Command* command) : Query(command) {}
    Transaction* beginTransaction() override { return nullptr; }
    Message executeSql(const std::string&, const relationaldb::SqlParameters&) override { return Message(); }
    Message executeInsertSql(const std::string&, const relationaldb::SqlParameters&, int&) override {
        return Message();
    }
    Message executeConditionalInsertSql(const std::string&, const relationaldb::SqlParameters&, int&) override {
        return Message();
    }
};

// release() gives up the caller's ownership, so from here on the command is freed along with the
// query and not by the unique_ptr.
relationaldb::Query* makeIdleQuery(std::unique_ptr<const relationaldb::Command>& command) {
    return new IdleQuery(command.release());
}

TEST(DbFileQuery, WithoutAStoreTheQueryFileIsRefusedAndTheCommandFreed) {
    // The installed factory is shared state, so the test clears it explicitly and does not rely on
    // which test ran before.
    relationaldb::QueryFactory::install(nullptr);
    int deleted = 0;
    const int32_t next = File::nextQueryHandle;
    // When the constructor throws, new frees the memory of the File but the caller gets no pointer
    // to the command. The constructor's side must therefore free it, exactly once.
    EXPECT_THROW(new File(new IdleCommand(&deleted)), Message);
    EXPECT_EQ(deleted, 1);
    // A refused query file uses up no handle.
    EXPECT_EQ(File::nextQueryHandle, next);
}

TEST(DbFileQuery, HandlesCountUpFromTheQueryRangeAndCloseFreesTheCommand) {
    relationaldb::QueryFactory::install(makeIdleQuery);
    // The counter is shared by all query files, so the test starts from its present value and not
    // from a fixed number.
    const int32_t next = File::nextQueryHandle;
    EXPECT_LT(next, 0) << "query handles live below every descriptor";
    int deleted = 0;
    File* first = new File(new IdleCommand(&deleted));
    File* second = new File(new IdleCommand(&deleted));
    EXPECT_EQ(first->getHandle(), next);
    EXPECT_EQ(second->getHandle(), next + 1);
    // A query file counts as a file open for reading, yet it has no underlying file and no name.
    // Seeking and byte reads are refused.
    EXPECT_TRUE(OrvexdProtocol::db_fisquery(first));
    EXPECT_TRUE(OrvexdProtocol::db_fisread(first));
    EXPECT_TRUE(first->getIsFile());
    EXPECT_NE(first->getQuery(), nullptr);
    EXPECT_EQ(first->getFile(), nullptr);
    EXPECT_EQ(first->getFullFilename(), "");
    EXPECT_STREQ(OrvexdProtocol::db_fseek(first, 0), "database error");
    char buffer[8];
    int done = 0;
    EXPECT_STREQ(OrvexdProtocol::db_fread(first, 8, buffer, &done), "database error");
    EXPECT_EQ(OrvexdProtocol::db_fclose(first), nullptr);
    // Closing the first file frees its own command and leaves the second one's alone, so the count
    // goes to 1 and then to 2.
    EXPECT_EQ(deleted, 1);
    EXPECT_EQ(OrvexdProtocol::db_fclose(second), nullptr);
    EXPECT_EQ(deleted, 2);
    // The factory is removed again so that later tests do not get idle queries.
    relationaldb::QueryFactory::install(nullptr);
}

}  // namespace
