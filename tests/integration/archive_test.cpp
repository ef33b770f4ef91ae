// Archive and restore against a real orvexd and its real helpers (etc/zip,
// etc/unzip): round trips compared byte for byte, archives cross-checked with
// the system's unzip and made by its zip, comments, restore patterns, the
// archive directory commands, hostile and damaged archives, helpers that die
// without a report, and notify packets that are not a bound helper's.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "database/protocol/handshake.h"
#include "file_requests.h"

using namespace filetest;
using orvextest::Arg;
using orvextest::PacketPtr;
using orvextest::RawSession;

namespace {

namespace fs = std::filesystem;

// Every regular file below dir by relative path, with its bytes; links and
// other entries are not followed or listed.
std::map<std::string, std::string> filesBelow(const std::string& dir) {
    // The map is sorted by path, so two trees compare equal whatever order the directories are
    // walked in.
    std::map<std::string, std::string> files;
    // A missing directory gives the same empty map as an empty one. Where the difference matters,
    // the tests check the directory itself.
    if (!fs::exists(dir)) return files;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        // The link test has to be there because is_regular_file() follows links and would list a
        // link to a file as a file.
        if (it->is_symlink() || !it->is_regular_file()) continue;
        files[fs::relative(it->path(), dir).string()] = orvextest::readFile(it->path().string());
    }
    return files;
}

// The bytes depend only on the position and the seed, so a test can build its expected content
// anew. binary(3, 2) gives 14, 145 and 20, the last being 276 cut to eight bits. The shifted term
// changes every 128 bytes and keeps the data from simply repeating after 256.
std::string binary(size_t n, unsigned seed) {
    std::string bytes(n, '\0');
    for (size_t i = 0; i < n; ++i) bytes[i] = char((i * 131 + seed * 7 + (i >> 7)) & 0xff);
    return bytes;
}

orvextest::RunResult run(const std::string& program, const std::vector<std::string>& args) {
    return orvextest::runProgram(program, args);
}

// An archive written with libzip: name, bytes and Unix mode of each entry.
struct Crafted {
    std::string name, bytes;
    uint32_t mode;
};
// The function returns void so that it can use ASSERT, but a failed ASSERT leaves only this
// function and the calling test goes on.
void craft(const std::string& path, const std::vector<Crafted>& entries, bool store = false) {
    int code = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    ASSERT_NE(nullptr, za);
    for (const Crafted& e : entries) {
        // The buffer is not copied: with the last argument 0 libzip neither frees it nor reads it
        // before zip_close(), so the entries must live until then. Once zip_file_add() succeeds,
        // the source belongs to the archive and is not freed here.
        zip_source_t* source = zip_source_buffer(za, e.bytes.data(), e.bytes.size(), 0);
        zip_int64_t index = zip_file_add(za, e.name.c_str(), source, ZIP_FL_ENC_RAW);
        ASSERT_LE(0, index) << e.name;
        // The Unix mode occupies the upper 16 bits of the external attributes. Its file type bits
        // are what turns an entry into a link or a fifo; the bytes of a link entry are its target.
        zip_file_set_external_attributes(za, zip_uint64_t(index), 0, ZIP_OPSYS_UNIX, e.mode << 16);
        // A stored entry appears in the archive byte for byte, which lets a test find its content
        // in the file and alter it.
        if (store) zip_set_file_compression(za, zip_uint64_t(index), ZIP_CM_STORE, 0);
    }
    // libzip writes the archive only when it is closed, so a failure to write shows up here and
    // not at the calls above.
    ASSERT_EQ(0, zip_close(za));
}

class Archive : public FileServer {
protected:
    // The archive directory is named but not created. Tests that use it create it below the data
    // directory themselves, and some first check what the server answers while it is missing.
    void SetUp() override { startServer({"-A", "archives"}); }

    // Sends a job request and reads up to its reply; progress packets ('B','P')
    // on the way are counted.
    PacketPtr job(RawSession& s, char type, const std::vector<Arg>& args, int* progress = nullptr,
                  int timeoutSeconds = 120) {
        // send() returns null on success and otherwise an error, which becomes an empty packet for
        // the caller to assert on.
        if (s.send('B', type, args)) return PacketPtr();
        for (;;) {
            // The time-out applies to each packet, not to the whole job: every progress packet
            // starts it again.
            PacketPtr p = s.reply(timeoutSeconds);
            // Only progress packets keep the loop going. A null packet, from a time-out or a lost
            // connection, falls through to the return, so the loop cannot spin on it.
            if (p && p->packetClass == 'B' && p->packetType == 'P') {
                if (progress) ++*progress;
                continue;
            }
            return p;
        }
    }
    PacketPtr command(RawSession& s, int32_t operation, const std::string& name) {
        return s.request('B', 'C', {Arg::I(operation), Arg::S(name), Arg::S("")});
    }

    // A tree of the kinds a database holds, with what no archive takes.
    void makeTree(const std::string& top) {
        put(top + "/m1.mod", "module one\n");
        // The size of 70000 is beyond what 16 bits can count, and the files after it cover very
        // short and empty content.
        put(top + "/data/item.dtc", binary(70000, 1));
        put(top + "/data/deep/er/x.dtc", binary(3, 2));
        put(top + "/data/zero", std::string());
        // A shell would split this name at the blanks and run the part in brackets, so it survives
        // only if the name is passed on as one plain argument.
        put(top + "/name with blanks & $(shell).txt", "blanks");
        // The two lock files are left out of an ordinary archive, but requests 'G' and 'Z' can
        // include them, as later tests show.
        put(top + "/lock.dtc", "locked");
        put(top + "/data/held.lck", "held");
        fs::create_directories(data(top + "/empty"));
        // The link points outside the data directory; neither its name nor the file behind it may
        // get into an archive.
        ASSERT_EQ(0, symlink("/etc/passwd", data(top + "/data/passwd").c_str()));
    }
    std::map<std::string, std::string> expectedOf(const std::string& top) {
        // The expectation comes from the files on disk and not from a second list, so a file added
        // to makeTree() is covered at once. It holds for archives that leave lock files out; tests
        // of 'Z' compare with the full tree instead.
        std::map<std::string, std::string> files = filesBelow(data(top));
        files.erase("lock.dtc");
        files.erase("data/held.lck");
        files.erase("data/passwd");
        return files;
    }

    // Replaces a helper by a shell script.
    void fakeHelper(const std::string& program, const std::string& script) {
        // The entry is unlinked, not overwritten: if it is a link its target stays as it is, and a
        // program still running could not be opened for writing anyway. The new file needs its
        // execute bits set before the server can start it.
        const std::string path = server.homeDir() + "/etc/" + program;
        ::unlink(path.c_str());
        orvextest::writeFile(path, "#!/bin/sh\n" + script + "\n");
        ::chmod(path.c_str(), 0755);
    }
};

TEST_F(Archive, ArchiveAndRestoreEveryFileByteForByte) {
    makeTree("/proj");
    RawSession& s = session();
    int progress = 0;
    // The client gives no archive name here, so the server picks one, which the test takes from
    // the reply.
    PacketPtr reply = job(s, 'A', {Arg::S("/proj"), Arg::S("the comment"), Arg::S("")}, &progress);
    ASSERT_TRUE(reply) << s.raw.error();
    ASSERT_EQ('S', reply->packetType) << render(reply.get());
    ASSERT_EQ(3u, reply->numArgs);
    const std::string name = orvextest::textArg(reply.get(), 0);
    EXPECT_EQ(0u, name.find("/ar"));
    EXPECT_EQ(".zip", name.substr(name.size() - 4));
    EXPECT_GE(progress, 1);
    struct stat st;
    ASSERT_EQ(0, stat(data(name).c_str(), &st));
    // The first " L" follows the name, and the +1 skips its blank. From "S S'/ar1.zip' L1234 L0"
    // the part "L1234 L0" is left, where the first number must be the file's size on disk.
    EXPECT_EQ("L" + std::to_string(st.st_size) + " L0", render(reply.get()).substr(render(reply.get()).find(" L") + 1));

    // The system's unzip finds it sound, with no lock files and no link.
    orvextest::RunResult tested = run("/usr/bin/unzip", {"-tq", data(name)});
    // A separate program checks the archive, so an error shared by the server's own two helpers
    // cannot hide here.
    EXPECT_EQ(0, tested.exit.status) << tested.out << tested.err;
    orvextest::RunResult listed = run("/usr/bin/unzip", {"-Z1", data(name)});
    EXPECT_EQ(std::string::npos, listed.out.find("lock.dtc"));
    EXPECT_EQ(std::string::npos, listed.out.find("held.lck"));
    EXPECT_EQ(std::string::npos, listed.out.find("passwd"));
    // filesBelow() lists no directories, so the empty one has to be looked for by its own entry in
    // the archive, and again on disk after the restore.
    EXPECT_NE(std::string::npos, listed.out.find("empty/"));
    orvextest::RunResult comment = run("/usr/bin/unzip", {"-z", data(name)});
    EXPECT_NE(std::string::npos, comment.out.find("the comment"));

    // The target does not exist beforehand, parents included, and the restore has to create it.
    // The size is passed along here; other restores pass 0 and get the same reply.
    reply = job(s, 'R', {Arg::S(name), Arg::S("/restored/here"), Arg::L(st.st_size)});
    ASSERT_TRUE(reply);
    EXPECT_EQ("S S'" + name + "' L0 L0", render(reply.get()));
    EXPECT_EQ(expectedOf("/proj"), filesBelow(data("/restored/here")));
    EXPECT_TRUE(fs::is_directory(data("/restored/here/empty")));
    ASSERT_EQ(0, stat(data("/restored/here/data/item.dtc").c_str(), &st));
    // The mask drops the file type and keeps the permission bits, including the special ones.
    EXPECT_EQ(0644u, st.st_mode & 07777);

    // Twice in a row: two names. The session goes on after all of it.
    PacketPtr second = job(s, 'A', {Arg::S("/proj"), Arg::S(""), Arg::S("")});
    ASSERT_TRUE(second);
    EXPECT_NE(name, orvextest::textArg(second.get(), 0));
    // A plain file request at the end shows that the session still answers in step and that no
    // extra packet from the jobs is waiting in front of the reply.
    EXPECT_EQ(render(s.request('F', 'E', {Arg::S("/proj"), Arg::I(1)}).get()), "S I1");
}

// A data directory given relative to the server's working directory (a
// link there to the real one): the helpers, working in other directories,
// are handed absolute paths.
class ArchiveRelativeData : public Archive {
protected:
    void SetUp() override {
        // The link must exist before the server starts, because its path is given as the data
        // directory. The process id in its name keeps parallel runs in one directory apart.
        ASSERT_EQ(0, symlink(server.dataDir().c_str(), link.c_str()));
        startServer({"-A", "archives", "-s", link});
    }
    // unlink() removes the link itself and leaves the data directory it points to alone.
    void TearDown() override { ::unlink(link.c_str()); }
    const std::string link = "archive-data-" + std::to_string(getpid());
};

TEST_F(ArchiveRelativeData, ArchiveAndRestore) {
    makeTree("/proj");
    RawSession& s = session();
    // 'B' differs from 'A' in its fourth argument, the archive's name. It is given without a slash
    // and comes back as a path from the top of the data directory.
    PacketPtr reply = job(s, 'B', {Arg::S("/proj"), Arg::S(""), Arg::S(""), Arg::S("p.zip")});
    ASSERT_TRUE(reply);
    ASSERT_EQ('S', reply->packetType) << render(reply.get());
    EXPECT_EQ("S S'/p.zip' L0 L0", render(job(s, 'R', {Arg::S("/p.zip"), Arg::S("/copy"), Arg::L(0)}).get()));
    // Both trees are read through the real directory, so files written to some other place because
    // of the relative path would be missing here.
    EXPECT_EQ(expectedOf("/proj"), filesBelow(data("/copy")));
}

TEST_F(Archive, PartialArchivesNamedArchivesAndTheirErrors) {
    makeTree("/proj");
    RawSession& s = session();
    PacketPtr reply =
        job(s, 'G', {Arg::S("/proj"), Arg::S(""), Arg::S("*.dtc"), Arg::S("/data/deep/*.*"), Arg::S("part.zip")});
    ASSERT_TRUE(reply);
    ASSERT_EQ('S', reply->packetType) << render(reply.get());
    EXPECT_EQ("/part.zip", orvextest::textArg(reply.get(), 0));
    orvextest::RunResult listed = run("/usr/bin/unzip", {"-Z1", data("/part.zip")});
    // The listing is compared whole, which rules out directory entries and any further file.
    EXPECT_EQ("data/item.dtc\nlock.dtc\n", listed.out);

    EXPECT_EQ("F S'File exists on server.'",
              render(job(s, 'B', {Arg::S("/proj"), Arg::S(""), Arg::S(""), Arg::S("part.zip")}).get()));
    // The whole directory, nothing excluded, into the archive directory once it exists.
    reply = job(s, 'Z', {Arg::S("whole.zip"), Arg::S("/proj"), Arg::I(0), Arg::I(0)});
    // Only the start of the text is compared, as the rest may depend on the path and the system's
    // error. The same request succeeds once the directory exists.
    EXPECT_EQ(0u, orvextest::textArg(reply.get(), 0).find("Cannot write archive")) << render(reply.get());
    fs::create_directories(data("/archives"));
    reply = job(s, 'Z', {Arg::S("whole.zip"), Arg::S("/proj"), Arg::I(0), Arg::I(0)});
    ASSERT_TRUE(reply);
    // 'Z' answers with the absolute path on the server, while 'A', 'B' and 'G' give a path from
    // the top of the data directory.
    EXPECT_EQ("S S'" + data("/archives/whole.zip") + "'",
              render(reply.get()).substr(0, render(reply.get()).find(" L")));
    listed = run("/usr/bin/unzip", {"-Z1", data("/archives/whole.zip")});
    // With both numbers 0 nothing is excluded, so the lock file that 'A' leaves out is in this
    // archive.
    EXPECT_NE(std::string::npos, listed.out.find("lock.dtc"));
    // An existing archive is refused by 'Z' with a text of its own, different from the one 'B'
    // gives above.
    EXPECT_EQ("F S'Archive already exists.'",
              render(job(s, 'Z', {Arg::S("whole.zip"), Arg::S("/proj"), Arg::I(0), Arg::I(0)}).get()));
    // A source that is not there: the helper cannot change into it.
    reply = job(s, 'A', {Arg::S("/none"), Arg::S(""), Arg::S("")});
    // The missing source comes to light only in the started process, so the client gets the exit
    // status in an ordinary failure reply and the session goes on.
    EXPECT_EQ("F S'Archive helper failed (status 127)'", render(reply.get()));
    EXPECT_EQ(render(s.request('F', 'E', {Arg::S("/proj"), Arg::I(1)}).get()), "S I1");
}

TEST_F(Archive, PathsOutsideEndTheSession) {
    put("/proj/a", "a");
    // In each row but the last, one path steps above its directory, while /proj and the archive
    // directory do exist, so the path is what gets refused. The last row lacks an argument and
    // must end the session in the same way.
    const std::vector<std::pair<char, std::vector<Arg>>> requests = {
        {'A', {Arg::S("/../x"), Arg::S(""), Arg::S("")}},
        {'B', {Arg::S("/proj"), Arg::S(""), Arg::S(""), Arg::S("../out.zip")}},
        {'R', {Arg::S("/../a.zip"), Arg::S("/t"), Arg::L(0)}},
        {'R', {Arg::S("/a.zip"), Arg::S("/../t"), Arg::L(0)}},
        {'U', {Arg::S("../a.zip"), Arg::S("/t"), Arg::S(""), Arg::L(0), Arg::I(0)}},
        {'Z', {Arg::S("../a.zip"), Arg::S("/proj"), Arg::I(0), Arg::I(0)}},
        {'Z', {Arg::S("a.zip"), Arg::S("/.."), Arg::I(0), Arg::I(0)}},
        {'C', {Arg::I(2), Arg::S("../x"), Arg::S("")}},
        {'C', {Arg::I(5), Arg::S("../x"), Arg::S("")}},
        {'A', {Arg::S("/proj"), Arg::S("")}},
    };
    fs::create_directories(data("/archives"));
    for (const auto& r : requests) {
        // The loop variable has to be a reference for this: the difference of the two addresses is
        // the row's index, which tells rows with the same letter apart.
        SCOPED_TRACE(std::string(1, r.first) + " " + std::to_string(&r - &requests[0]));
        // Each request ends its session, so every row needs a new one.
        RawSession& s = session();
        expectEnded(s, s.request('B', r.first, r.second), "protocol argument error");
    }
    // From the data directory, "../out.zip" would have landed here.
    EXPECT_FALSE(present(server.root() + "/out.zip"));
}

TEST_F(Archive, CommentsAsTheClientSentThem) {
    put("/proj/a", "a");
    fs::create_directories(data("/archives"));
    RawSession& s = session();
    // The byte e9 followed by a plain letter is not valid UTF-8, so a conversion on the way would
    // change or reject the text. The line break serves the check of the first line below.
    const std::string latin1 = "Stand \xe9t\xe9 1\nsecond line";
    // The archive is written by its path from the data directory and read back below by its bare
    // name in the archive directory; both mean the same file.
    ASSERT_EQ('S', job(s, 'B', {Arg::S("/proj"), Arg::S(latin1), Arg::S(""), Arg::S("archives/l.zip")})->packetType);
    orvextest::RunResult shown = run("/usr/bin/unzip", {"-z", data("/archives/l.zip")});
    EXPECT_NE(std::string::npos, shown.out.find(latin1)) << shown.out;
    // The old-format reading gives the first line; the new format nothing.
    EXPECT_EQ("S I5 S'Stand \xe9t\xe9 1\n' S''", render(job(s, 'C', {Arg::I(5), Arg::S("l.zip"), Arg::S("")}).get()));
    // The same comment that operation 5 reads gives empty texts with operation 6, and the reply
    // still carries the number 5.
    EXPECT_EQ("S I5 S'' S''", render(command(s, 6, "l.zip").get()));

    const std::string utf8 = "caf\xc3\xa9";
    ASSERT_EQ('S', job(s, 'B', {Arg::S("/proj"), Arg::S(utf8), Arg::S(""), Arg::S("archives/u.zip")})->packetType);
    // This comment has no line break and none is added, whereas the first line of the two-line
    // comment above came back with its own.
    EXPECT_EQ("S I5 S'" + utf8 + "' S''", render(job(s, 'C', {Arg::I(5), Arg::S("u.zip"), Arg::S("")}).get()));
    // Too long for the end record: the archive fails and nothing is left.
    PacketPtr reply = job(s, 'B', {Arg::S("/proj"), Arg::S(std::string(70000, 'c')), Arg::S(""), Arg::S("big.zip")});
    // The end record of a zip file holds the comment's length in 16 bits, so 65535 bytes is the
    // most it can take, and 70000 do not fit.
    EXPECT_EQ("F S'Archive comment too long: more than 65535 bytes'", render(reply.get()));
    EXPECT_FALSE(present(data("/big.zip")));
    // An archive that is none: its reading error ends the session.
    put("/archives/bad.zip", "not an archive");
    reply = job(s, 'C', {Arg::I(5), Arg::S("bad.zip"), Arg::S("")});
    ASSERT_TRUE(reply);
    EXPECT_EQ(0u, orvextest::textArg(reply.get(), 0).find("Cannot open archive")) << render(reply.get());
    EXPECT_TRUE(s.raw.waitClosed(10));
}

TEST_F(Archive, RestoreAPatternFromTheArchiveDirectory) {
    makeTree("/proj");
    fs::create_directories(data("/archives"));
    RawSession& s = session();
    // 'Z' archives the lock files too, which is why lock.dtc is expected among the restored files
    // below.
    ASSERT_EQ('S', job(s, 'Z', {Arg::S("p.zip"), Arg::S("/proj"), Arg::I(0), Arg::I(0)})->packetType);
    // The arguments are the archive's name, the target, the pattern, a size and the format flag.
    // Unlike 'R', this request gets an empty name in its reply.
    PacketPtr reply = job(s, 'U', {Arg::S("p.zip"), Arg::S("/only"), Arg::S("*.dtc"), Arg::L(0), Arg::I(0)});
    EXPECT_EQ("S S'' L0 L0", render(reply.get()));
    std::map<std::string, std::string> restored = filesBelow(data("/only"));
    // The pattern matches the file name at every depth: three of the files end in ".dtc", and
    // everything else must be missing from the target.
    std::map<std::string, std::string> expected = {
        {"data/item.dtc", binary(70000, 1)}, {"data/deep/er/x.dtc", binary(3, 2)}, {"lock.dtc", "locked"}};
    EXPECT_EQ(expected, restored);
    // Old format, all entries.
    reply = job(s, 'U', {Arg::S("p.zip"), Arg::S("/old"), Arg::S(""), Arg::L(0), Arg::I(1)});
    // An empty pattern means all entries.
    EXPECT_EQ("S S'' L0 L0", render(reply.get()));
    // The comparison is with the full tree and not with expectedOf(), as this archive holds the
    // lock files as well.
    EXPECT_EQ(filesBelow(data("/proj")), filesBelow(data("/old")));
    // 'L' restores in the old format like the call above, but takes the archive by its path and
    // names it in the reply.
    reply = job(s, 'L', {Arg::S("/archives/p.zip"), Arg::S("/old2"), Arg::L(0)});
    EXPECT_EQ("S S'/archives/p.zip' L0 L0", render(reply.get()));
}

// A name index cached before a restore is read again after it.
TEST_F(Archive, RestoredNameIndexesAreReadAgain) {
    fs::create_directories(data("/src"));
    fs::create_directories(data("/dst"));
    RawSession& s = session();
    // The request enters a name in the directory's index and returns what stands for it; that text
    // is compared again at the end.
    PacketPtr alpha = s.request('I', 'C', {Arg::S("/src"), Arg::S("names"), Arg::S("alpha")});
    ASSERT_TRUE(alpha);
    ASSERT_EQ('S', alpha->packetType) << render(alpha.get());
    // The archive is made while the index holds "alpha", and before the other directory has an
    // index at all.
    ASSERT_EQ('S', job(s, 'B', {Arg::S("/src"), Arg::S(""), Arg::S(""), Arg::S("idx.zip")})->packetType);
    // This gives /dst an index of its own, and the lookup after it, which must fail, makes sure
    // that the server has worked with that index before the file is replaced.
    ASSERT_EQ('S', s.request('I', 'C', {Arg::S("/dst"), Arg::S("names"), Arg::S("beta")})->packetType);
    EXPECT_EQ('F', s.request('I', 'G', {Arg::S("/dst"), Arg::S("names"), Arg::S("alpha"), Arg::S("")})->packetType);
    EXPECT_EQ("S S'/idx.zip' L0 L0", render(job(s, 'R', {Arg::S("/idx.zip"), Arg::S("/dst"), Arg::L(0)}).get()));
    // Finding "alpha" with the value it had in /src shows that the lookup used the restored file.
    // An index kept in memory from before would still answer that there is no such name.
    EXPECT_EQ("S S'" + orvextest::textArg(alpha.get(), 0) + "'",
              render(s.request('I', 'G', {Arg::S("/dst"), Arg::S("names"), Arg::S("alpha"), Arg::S("")}).get()));
}

TEST_F(Archive, RestoreAnArchiveMadeByZip) {
    orvextest::TempDir outside;
    orvextest::writeFile(outside / "top.txt", "top");
    fs::create_directories(outside / "sub/inner");
    orvextest::writeFile(outside / "sub/inner/b.bin", binary(200000, 9));
    // The two paths are handed to the shell as $1 and $2, with "sh" filling $0, so it never parses
    // them as code. Changing into the directory first makes zip store names relative to it.
    orvextest::RunResult made =
        run("/bin/sh", {"-c", "cd \"$1\" && /usr/bin/zip -qr \"$2\" .", "sh", outside.path(), data("/byzip.zip")});
    ASSERT_EQ(0, made.exit.status) << made.err;
    RawSession& s = session();
    EXPECT_EQ("S S'/byzip.zip' L0 L0", render(job(s, 'R', {Arg::S("/byzip.zip"), Arg::S("/z"), Arg::L(0)}).get()));
    EXPECT_EQ(filesBelow(outside.path()), filesBelow(data("/z")));
}

TEST_F(Archive, EntriesThatLeaveTheTargetRefuseTheWholeRestore) {
    orvextest::TempDir outside;
    const uint32_t file = S_IFREG | 0644, link = S_IFLNK | 0777, fifo = S_IFIFO | 0644;
    // The names lead upwards at once, from the root, after a harmless first part, or with
    // backslashes. The last two are harmless by name and are refused for their type.
    struct Case {
        const char* entry;
        uint32_t mode;
    } cases[] = {
        {"../evil.txt", file},         {"/abs.txt", file}, {"a/../../evil.txt", file},
        {"a\\..\\..\\evil.txt", file}, {"link", link},     {"fifo", fifo},
    };
    RawSession& s = session();
    // This file must be the only one left after every case, so neither a removal nor an addition
    // goes unnoticed.
    put("/target/keep.txt", "kept");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        std::string linkTarget = outside.path() + "/owned";
        // The harmless entry comes first on purpose. A restore that checked entries one at a time
        // would have written first.txt before it met the bad one, and the comparison with the
        // single kept file below would fail.
        craft(data("/hostile.zip"),
              {{"first.txt", "first", file}, {c.entry, c.mode == link ? linkTarget : "x", c.mode}});
        PacketPtr reply = job(s, 'R', {Arg::S("/hostile.zip"), Arg::S("/target"), Arg::L(0)});
        ASSERT_TRUE(reply);
        EXPECT_EQ('F', reply->packetType);
        const std::string text = orvextest::textArg(reply.get(), 0);
        // The reply has to name the offending entry, so that the user can tell which one stopped
        // the restore.
        EXPECT_NE(std::string::npos, text.find(c.entry)) << text;
        EXPECT_NE(std::string::npos, text.find("nothing restored")) << text;
        std::map<std::string, std::string> left = {{"keep.txt", "kept"}};
        EXPECT_EQ(left, filesBelow(data("/target")));
        EXPECT_TRUE(filesBelow(outside.path()).empty());
        // "../evil.txt" would land one of these two levels up, depending on the directory it is
        // resolved from, so both places are checked.
        EXPECT_FALSE(present(server.root() + "/evil.txt"));
        EXPECT_FALSE(present(data("/evil.txt")));
        EXPECT_FALSE(present("/abs.txt"));
    }
    // A link already in the target is never written through.
    ASSERT_EQ(0, symlink(outside.path().c_str(), data("/target/sub").c_str()));
    craft(data("/through.zip"), {{"sub/x.txt", "x", file}});
    PacketPtr reply = job(s, 'R', {Arg::S("/through.zip"), Arg::S("/target"), Arg::L(0)});
    ASSERT_TRUE(reply);
    EXPECT_EQ(0u, orvextest::textArg(reply.get(), 0).find("Cannot restore sub/x.txt")) << render(reply.get());
    EXPECT_TRUE(filesBelow(outside.path()).empty());
}

TEST_F(Archive, DamagedArchivesSayWhatWasRestored) {
    const uint32_t file = S_IFREG | 0644;
    const std::string second(5000, 'Q');
    // Storing without compression keeps the 5000 equal letters readable in the file, so that the
    // search below can find them.
    craft(data("/damaged.zip"), {{"one.txt", "one", file}, {"two.txt", second, file}}, true);
    std::string bytes = orvextest::readFile(data("/damaged.zip"));
    size_t at = bytes.find(second);
    ASSERT_NE(std::string::npos, at);
    // One byte changes and no length does. The archive still opens and its structure holds, so the
    // damage shows only in the checksum of the second entry.
    bytes[at + 100] = 'R';
    orvextest::writeFile(data("/damaged.zip"), bytes);
    RawSession& s = session();
    // An older file stands under the name of the damaged entry. It must survive, so the new
    // content may take its place only after it has been checked.
    put("/t/two.txt", "old two");
    PacketPtr reply = job(s, 'R', {Arg::S("/damaged.zip"), Arg::S("/t"), Arg::L(0)});
    ASSERT_TRUE(reply);
    // The first entry is already in place when the second fails. The restore is not undone, and
    // the reply says how far it got: 1 of 2.
    EXPECT_EQ("F S'Cannot restore two.txt: CRC error; 1 of 2 entries restored'", render(reply.get()));
    EXPECT_EQ("one", get("/t/one.txt"));
    EXPECT_EQ("old two", get("/t/two.txt"));
    EXPECT_EQ(2u, filesBelow(data("/t")).size());  // no half-written file left

    // Not an archive at all: a clear error and nothing written.
    put("/none.zip", "PK garbage");
    // The text begins with the letters that zip records begin with, but no archive follows.
    reply = job(s, 'R', {Arg::S("/none.zip"), Arg::S("/t2"), Arg::L(0)});
    ASSERT_TRUE(reply);
    EXPECT_EQ(0u, orvextest::textArg(reply.get(), 0).find("Cannot open archive")) << render(reply.get());
    // This holds whether the target was never created or was left empty.
    EXPECT_TRUE(filesBelow(data("/t2")).empty());
    EXPECT_EQ(render(s.request('F', 'E', {Arg::S("/t"), Arg::I(1)}).get()), "S I1");
}

TEST_F(Archive, ArchiveDirectoryCommands) {
    RawSession& s = session();
    // Operation 1 reports the state of the archive directory: 102 while it is missing and 1 once
    // it exists. Without any configured directory the answer is 101, as the next test shows.
    EXPECT_EQ("S I102 S'' S''", render(command(s, 1, "").get()));
    fs::create_directories(data("/archives"));
    put("/archives/there.zip", "x");
    EXPECT_EQ("S I1 S'' S''", render(command(s, 1, "").get()));
    // Operation 2 looks up a name: 201 if it is there and 2 if it is not. Both are successes by
    // type, so a caller has to read the number.
    EXPECT_EQ("S I201 S'' S''", render(command(s, 2, "there.zip").get()));
    EXPECT_EQ("S I2 S'' S''", render(command(s, 2, "absent.zip").get()));
    // Operation 3 creates a temporary directory and returns its path from the top of the data
    // directory, which is the form operation 4 takes.
    PacketPtr made = command(s, 3, "");
    ASSERT_TRUE(made);
    ASSERT_EQ('S', made->packetType) << render(made.get());
    const std::string tmp = orvextest::textArg(made.get(), 1);
    EXPECT_EQ(0u, tmp.find("/archives/TMP/sa"));
    EXPECT_TRUE(fs::is_directory(data(tmp)));
    put(tmp + "/inside", "x");
    // The directory is removed together with the file put into it.
    EXPECT_EQ("S I4 S'' S''", render(command(s, 4, tmp).get()));
    EXPECT_FALSE(present(data(tmp)));

    // Only a directory this session made is removed; any other name ends it.
    put("/precious/file", "keep");
    expectEnded(s, command(s, 4, "/precious"), "Invalid path");
    EXPECT_EQ("keep", get("/precious/file"));
    RawSession& t = session();
    // This session owns the directory that the next one tries to remove. The refusal ends only the
    // session that asked; the directory and its owner stay.
    PacketPtr other = command(t, 3, "");
    RawSession& u = session();
    expectEnded(u, command(u, 4, orvextest::textArg(other.get(), 1)), "Invalid path");
    EXPECT_TRUE(fs::is_directory(data(orvextest::textArg(other.get(), 1))));
    RawSession& v = session();
    // An empty name is refused like a foreign one, so it cannot end up meaning the data directory
    // itself.
    expectEnded(v, command(v, 4, ""), "Invalid path");
    EXPECT_TRUE(fs::is_directory(data("/precious")));
    RawSession& w = session();
    expectEnded(w, command(w, 7, ""), "Unknown server command");
    // A session's temporary directories go when it ends.
    ASSERT_EQ(nullptr, t.send('A', 'D', {}));
    EXPECT_TRUE(t.raw.waitClosed(10));
    t.raw.close();
    // The removal happens after the connection has closed, at a moment the test cannot see. It
    // therefore looks up to 500 times, 10 ms apart, which is about five seconds, before the check
    // below decides.
    for (int i = 0; i < 500 && present(data(orvextest::textArg(other.get(), 1))); ++i) usleep(10000);
    EXPECT_FALSE(present(data(orvextest::textArg(other.get(), 1))));
}

TEST(ArchiveWithoutDirectory, CommandsThatNeedItAreRefused) {
    orvextest::OrvexdServer server;
    ASSERT_TRUE(server.start()) << server.error();
    RawSession s;
    ASSERT_EQ(nullptr, s.open(server.port()));
    ASSERT_TRUE(s.connect());
    // The two queries still succeed and report 101 for a directory that is not configured, while
    // every request that would have to use it fails.
    EXPECT_EQ("S I101 S'' S''", render(s.request('B', 'C', {Arg::I(1), Arg::S(""), Arg::S("")}).get()));
    EXPECT_EQ("S I101 S'' S''", render(s.request('B', 'C', {Arg::I(2), Arg::S("x"), Arg::S("")}).get()));
    EXPECT_EQ("F S'Invalid directory parameters'",
              render(s.request('B', 'C', {Arg::I(3), Arg::S(""), Arg::S("")}).get()));
    EXPECT_EQ("F S'Invalid directory parameters'",
              render(s.request('B', 'U', {Arg::S("a.zip"), Arg::S("/t"), Arg::S(""), Arg::L(0), Arg::I(0)}).get()));
    EXPECT_EQ("F S'Invalid directory parameters'",
              render(s.request('B', 'Z', {Arg::S("a.zip"), Arg::S(""), Arg::I(0), Arg::I(0)}).get()));
    // Reading a comment is the one request here that also ends the session; the refusals before it
    // left it usable, or this request would get no reply.
    EXPECT_EQ("F S'Invalid directory parameters'",
              render(s.request('B', 'C', {Arg::I(5), Arg::S("a.zip"), Arg::S("")}).get()));
    EXPECT_TRUE(s.raw.waitClosed(10));
}

// A helper that ends without a report: the exit completes the job, with the
// message file's text, or the status when there is none; never a hang.
TEST_F(Archive, HelperThatDiesWithoutReporting) {
    put("/a.zip", "x");
    // The fourth argument of the script is the message file, and text in it makes the job fail
    // even with exit status 0. A helper killed by signal 9 is reported as 128 + 9 = 137. Status 0
    // with no message counts as success, with both numbers 0.
    struct Case {
        const char* script;
        const char* reply;
    } cases[] = {
        {"exit 3", "F S'Archive helper failed (status 3)'"},
        {"kill -9 $$", "F S'Archive helper failed (status 137)'"},
        {"printf 'disk on fire' > \"$4\"; exit 1", "F S'disk on fire'"},
        {"printf 'a note' > \"$4\"; exit 0", "F S'a note'"},
        {"exit 0", "S S'/a.zip' L0 L0"},
    };
    RawSession& s = session();
    // All cases run in one session, so each failed job must also leave it ready for the next one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        fakeHelper("unzip", c.script);
        EXPECT_EQ(c.reply, render(job(s, 'R', {Arg::S("/a.zip"), Arg::S("/t"), Arg::L(0)}, nullptr, 30).get()));
    }
}

// The per-run answer reaches the helper on descriptor 3 only: never in its
// arguments or the server's log. Reports from anyone else count for nothing.
TEST_F(Archive, ReportsOnlyFromTheBoundHelper) {
    // The script writes its findings into files that begin with this path, outside the data
    // directory.
    const std::string seen = server.root() + "/seen";
    // The order matters: the working directory is written last, so once that file has content the
    // others are complete. cat ends only when descriptor 3 reports its end, so the server must
    // close its side. The final sleep keeps the helper alive without a report, leaving time for
    // the other connections to try.
    fakeHelper("unzip", "printf '%s\\n' \"$@\" > " + seen + ".args; cat <&3 > " + seen +
                            ".answer; ls /proc/self/fd > " + seen + ".fds; pwd > " + seen + ".cwd; exec sleep 3");
    put("/a.zip", "x");
    RawSession& waiting = session("waiter");
    // The request is sent without waiting for a reply, because the job has to stay open while the
    // reports below come in.
    ASSERT_EQ(nullptr, waiting.send('B', 'R', {Arg::S("/a.zip"), Arg::S("/t"), Arg::L(7)}));
    for (int i = 0; i < 500 && orvextest::readFile(seen + ".cwd").empty(); ++i) usleep(10000);
    const std::string answer = orvextest::readFile(seen + ".answer");
    // An empty answer would be found in any text, and the checks below would then fail for a
    // misleading reason.
    ASSERT_FALSE(answer.empty());
    EXPECT_EQ(std::string::npos, orvextest::readFile(seen + ".args").find(answer));
    EXPECT_EQ(std::string::npos, server.logText().find(answer));
    EXPECT_EQ(data("/t") + "\n", orvextest::readFile(seen + ".cwd"));
    std::vector<std::string> args;
    {
        std::string text = orvextest::readFile(seen + ".args");
        // The script printed one argument per line, so each line break ends one argument, an empty
        // one included.
        for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
            args.push_back(text.substr(at, nl - at));
    }
    // "$@" leaves out the script's own name, so args[0] is its $1, and the message file that the
    // previous test writes as $4 would be args[3].
    ASSERT_EQ(8u, args.size());
    EXPECT_EQ("server", args[0]);
    EXPECT_EQ(data("/a.zip"), args[1]);
    EXPECT_EQ(std::to_string(server.port()), args[4]);
    EXPECT_EQ(std::to_string(waiting.connId), args[5]);
    EXPECT_EQ("all", args[6]);
    // This is the size given in the client's request, passed on unchanged.
    EXPECT_EQ("7", args[7]);
    // Only 0 to 3 (and the listing's own) are open in the helper.
    std::string fds = orvextest::readFile(seen + ".fds");
    // The line breaks around the digit make it match a whole line, so that 15 is not taken for 5.
    EXPECT_EQ(std::string::npos, fds.find("\n5\n")) << fds;
    EXPECT_EQ(std::string::npos, fds.find("\n6\n")) << fds;

    // Reports of a connection that never showed the answer.
    const std::vector<std::pair<char, std::vector<Arg>>> forged = {
        {'A', {Arg::I(0), Arg::I(waiting.connId), Arg::S("forged failure"), Arg::L(0), Arg::L(0)}},
        {'C', {Arg::S("forged"), Arg::I(waiting.connId)}},
        {'P', {Arg::I(waiting.connId), Arg::I(50)}},
        {'P', {Arg::I(waiting.connId + 1000), Arg::I(50), Arg::S(answer)}},
    };
    // Each peer is properly connected, which alone gives no right to report. The last report does
    // carry the correct answer but with another connection's id, so the answer counts only
    // together with its own job.
    for (const auto& f : forged) {
        RawSession peer;
        ASSERT_EQ(nullptr, peer.open(server.port()));
        ASSERT_TRUE(peer.connect("peer", "peerhost"));
        ASSERT_EQ(nullptr, peer.send('N', f.first, f.second));
        EXPECT_TRUE(peer.raw.waitClosed(10));
    }
    RawSession wrong;
    ASSERT_EQ(nullptr, wrong.open(server.port()));
    ASSERT_TRUE(wrong.connect("peer", "peerhost"));
    // Here the id is right and the answer is not; the log line below gives that as the reason for
    // the close.
    ASSERT_EQ(nullptr, wrong.send('N', 'P', {Arg::I(waiting.connId), Arg::I(10), Arg::S("0123")}));
    EXPECT_TRUE(wrong.raw.waitClosed(10));
    EXPECT_TRUE(server.waitForLog("ERROR during Notify Progress; protocol argument error; Handshake failed"));

    // The right answer binds one connection; a second cannot take the job.
    RawSession bound;
    ASSERT_EQ(nullptr, bound.open(server.port()));
    ASSERT_TRUE(bound.connect("helper", "localhost"));
    // The answer goes along as the third argument of the first progress report, and this ties the
    // connection to the job.
    ASSERT_EQ(nullptr, bound.send('N', 'P', {Arg::I(waiting.connId), Arg::I(0), Arg::S(answer)}));
    PacketPtr progress = waiting.reply(10);
    ASSERT_TRUE(progress);
    // This is the first packet the waiting client gets at all. Had one of the refused reports been
    // passed on, its 50 or 10 would have arrived before this 0.
    EXPECT_EQ("P I0", render(progress.get()));
    EXPECT_EQ('B', progress->packetClass);
    RawSession late;
    ASSERT_EQ(nullptr, late.open(server.port()));
    ASSERT_TRUE(late.connect("helper2", "localhost"));
    // The answer is correct, but the job already has its connection, so it cannot be used again.
    ASSERT_EQ(nullptr, late.send('N', 'P', {Arg::I(waiting.connId), Arg::I(0), Arg::S(answer)}));
    EXPECT_TRUE(late.raw.waitClosed(10));
    // Its report completes the job at once; the helper's exit later changes nothing.
    bound.nextSeq = 0;
    // The completion carries no answer, since the connection is bound by now. Its first argument
    // is 1 for success, and the two numbers at the end reappear in the client's reply.
    ASSERT_EQ(nullptr, bound.send('N', 'A', {Arg::I(1), Arg::I(waiting.connId), Arg::S(""), Arg::L(11), Arg::L(22)}));
    PacketPtr reply = waiting.reply(10);
    EXPECT_EQ("S S'/a.zip' L11 L22", render(reply.get()));
    EXPECT_TRUE(bound.raw.waitClosed(10));
    // The pause outlasts the script's sleep of 3 seconds, so the helper's exit has been seen
    // before the next request. A second completion would then stand in front of that request's
    // reply and fail the comparison.
    sleep(4);
    EXPECT_EQ(render(waiting.request('F', 'E', {Arg::S("/a.zip"), Arg::I(0)}).get()), "S I1");
}

// With the challenge required and no TLS the helpers still connect, in plain,
// and pass it; an old-format restore gets no connection and its exit ends it.
TEST(ArchiveUnderChallenge, JobsCompleteWithTheChallengeRequired) {
    orvextest::OrvexdServer server;
    orvextest::OrvexdServer::Options options;
    options.settings = {{"dataFormatVersion", "9"}, {"challengeResponse", "True"}};
    options.extraArgs = {"-A", "archives"};
    ASSERT_TRUE(server.start(options)) << server.error();
    orvextest::writeFile(server.dataDir() + "/a.txt", "payload");
    RawSession s;
    ASSERT_EQ(nullptr, s.open(server.port()));
    // The session itself logs in with the challenge form, as the server now requires, and has to
    // answer the challenge before its first request.
    ASSERT_TRUE(s.connect("raw", "rawhost", 'a', {Arg::S("")}));
    ASSERT_EQ(nullptr, s.answerChallenge());
    // This is a short form of the fixture's job(): it skips packets of class 'B' and returns the
    // first other one, or a missing one, as text.
    auto job = [&](char type, const std::vector<Arg>& args) {
        EXPECT_EQ(nullptr, s.send('B', type, args));
        for (;;) {
            PacketPtr p = s.reply(60);
            if (!p || p->packetClass != 'B') return render(p.get());
        }
    };
    // The empty directory argument stands for the data directory itself, which is why a.txt
    // appears directly below the restore target.
    std::string reply = job('B', {Arg::S(""), Arg::S(""), Arg::S(""), Arg::S("c.zip")});
    EXPECT_EQ(0u, reply.find("S S'/c.zip' L")) << reply;
    // Creating and restoring both depend on helpers that connect back to the server, so either job
    // would fail if a helper could not pass the challenge.
    EXPECT_EQ("S S'/c.zip' L0 L0", job('R', {Arg::S("/c.zip"), Arg::S("/new"), Arg::L(0)}));
    EXPECT_EQ("payload", orvextest::readFile(server.dataDir() + "/new/a.txt"));
    EXPECT_EQ("S S'/c.zip' L0 L0", job('L', {Arg::S("/c.zip"), Arg::S("/old"), Arg::L(0)}));
    EXPECT_EQ("payload", orvextest::readFile(server.dataDir() + "/old/a.txt"));
}

// The helpers' shutdown request: an answer over the key text and the sent
// text; the setting "shutdownKey" is the key text (empty by default).
TEST(ArchiveShutdown, AnswerOverTheKeyText) {
    const std::string secret = "a secret of this deployment";
    // The server is started once with its default key text and once with one set through the
    // environment.
    for (const std::string& key : {std::string(), secret}) {
        SCOPED_TRACE(key);
        orvextest::OrvexdServer server;
        orvextest::OrvexdServer::Options options;
        if (!key.empty()) options.env.set.emplace_back("ORVEXshutdownKey", key);
        ASSERT_TRUE(server.start(options)) << server.error();
        // The wrong key has to come first, because the right one ends the server.
        for (const std::string& tried : {std::string("not the key"), key}) {
            RawSession peer;
            ASSERT_EQ(nullptr, peer.open(server.port()));
            // No connect comes before the request, so the numbering is set by hand to start at 0.
            peer.nextSeq = 0;
            char answer[100];
            // The answer is computed from the tried key and the text "k". Only that text and the
            // answer are sent, and the server can repeat the computation with its own key.
            OrvexdProtocol::encodeChallengeStr(answer, sizeof answer, tried.c_str(), "k", false);
            ASSERT_EQ(nullptr, peer.send('N', 'S', {Arg::S("k"), Arg::S(answer)}));
            if (tried != key) {
                EXPECT_TRUE(peer.raw.waitClosed(10));
                EXPECT_TRUE(
                    server.waitForLog("ERROR during Notify Shutdown; protocol argument error; Handshake failed"));
                // A wrong answer costs the sender its connection but must not affect the server.
                EXPECT_TRUE(server.running());
            }
        }
        // The right answer has to bring about an orderly exit with status 0, not an end by a
        // signal.
        orvextest::ExitInfo exit = server.waitExit(30);
        EXPECT_TRUE(exit.exited);
        EXPECT_EQ(0, exit.status);
        // The log is searched after the exit, when it is complete, so a key written during
        // shutdown would be found as well.
        EXPECT_EQ(std::string::npos, server.logText().find(secret));
    }
}

}  // namespace
