// Directory requests against a real orvexd: tree copy and delete, module
// listings sent in several numbered replies, and the code-page conversion
// with its renames (cycles included) and the stored data format.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "file_requests.h"
#include "held_child.h"

using namespace filetest;
using orvextest::Arg;
using orvextest::PacketPtr;
using orvextest::RawSession;

namespace {

class FileTree : public FileServer {
protected:
    // Waits up to ten seconds for the server to have a child (or none).
    bool childRunning(bool wanted) const { return heldchild::childRunning(server.pid(), wanted); }
};

TEST_F(FileTree, CopyAndDeleteTrees) {
    put("/tree/a", "a");
    put("/tree/sub/b", "b");
    put("/tree/sub/deep/c", "c");
    RawSession& s = session();
    EXPECT_EQ(render(s.request('F', 'G', {Arg::S("/tree"), Arg::S("/copy")}).get()), "S");
    EXPECT_EQ(get("/copy/a"), "a");
    EXPECT_EQ(get("/copy/sub/deep/c"), "c");
    EXPECT_EQ(render(s.request('F', 'G', {Arg::S("/tree"), Arg::S("/tree/sub/in")}).get()),
              "F S'cannot copy a directory into itself\n" + data("/tree/sub/in") + "'");
    PacketPtr reply = s.request('F', 'G', {Arg::S("/none"), Arg::S("/copy2")});
    EXPECT_EQ(reply->packetType, 'F') << render(reply.get());
    EXPECT_EQ(render(s.request('F', 'X', {Arg::S("/copy")}).get()), "S");
    EXPECT_FALSE(present(data("/copy")));
    EXPECT_EQ(get("/tree/sub/b"), "b");
    // The session goes on after all of it.
    EXPECT_EQ(render(s.request('F', 'E', {Arg::S("/tree"), Arg::I(1)}).get()), "S I1");
}

// A copy held up in its child: every other session is served meanwhile, and
// the copier is answered once the walk has ended.
TEST_F(FileTree, DirectoryJobsRunInAChildWhileOthersAreServed) {
    heldchild::makeLargeTree(data("/tree"));
    RawSession& copier = session("copier");
    RawSession& other = session("other");
    ASSERT_EQ(copier.send('F', 'G', {Arg::S("/tree"), Arg::S("/copy")}), nullptr);
    pid_t child = heldchild::stopChild(server.pid());
    ASSERT_GT(child, 0);
    EXPECT_EQ(render(other.request('F', 'E', {Arg::S("/tree/a"), Arg::I(0)}).get()), "S I1");
    EXPECT_EQ(render(session("late").request('F', 'H', {Arg::S("/tree")}).get()).substr(0, 1), "S");
    EXPECT_FALSE(copier.reply(0)) << "answered before the walk ended";
    heldchild::resumeChild(child);
    EXPECT_EQ(render(copier.reply(30).get()), "S");
    EXPECT_EQ(get("/copy/a"), "payload");
    EXPECT_TRUE(childRunning(false));

    // A delete that fails in the child answers with the child's error.
    EXPECT_EQ(render(copier.request('F', 'X', {Arg::S("/tree/a")}).get()), "F S'Not a directory'");
    EXPECT_EQ(get("/tree/a"), "payload");

    // A session ended while its child runs goes once the child has ended.
    ASSERT_EQ(copier.send('F', 'G', {Arg::S("/tree"), Arg::S("/copy")}), nullptr);
    child = heldchild::stopChild(server.pid());
    ASSERT_GT(child, 0);
    EXPECT_EQ(render(other.request('M', 'T', {Arg::I(copier.connId)}).get()), "S");
    EXPECT_EQ(render(other.request('F', 'E', {Arg::S("/copy"), Arg::I(1)}).get()), "S I1");
    heldchild::resumeChild(child);
    EXPECT_TRUE(copier.raw.waitClosed(30));
    EXPECT_TRUE(childRunning(false));
    EXPECT_EQ(render(other.request('F', 'X', {Arg::S("/copy")}).get()), "S");
    EXPECT_FALSE(present(data("/copy")));
}

TEST_F(FileTree, ModuleListingsComeInBatches) {
    std::set<std::string> expected;
    for (int i = 0; i < 700; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "%04x", i);
        std::filesystem::create_directories(data(std::string("/mods/") + (i % 2 ? "10/" : "") + "m" + name + ".mod"));
        expected.insert(name);
    }
    RawSession& s = session();
    ASSERT_EQ(s.send('F', 'Y', {Arg::S("/mods"), Arg::I(1)}), nullptr);
    std::set<std::string> got;
    int batches = 0;
    for (;;) {
        PacketPtr reply = s.reply(10);
        ASSERT_TRUE(reply) << s.raw.error();
        ASSERT_EQ(reply->packetType, 'S');
        ++batches;
        size_t size = 13;
        for (int i = 1; i < int(reply->numArgs); ++i) {
            got.insert(orvextest::textArg(reply.get(), i));
            size += orvextest::textArg(reply.get(), i).size() + 14;
        }
        EXPECT_LE(size, 6144u);
        if (orvextest::intArg(reply.get(), 0) == 1) break;
    }
    EXPECT_GT(batches, 1);
    EXPECT_EQ(got, expected);
    // Each batch took a number: the next request is answered in sequence.
    EXPECT_EQ(render(s.request('F', 'E', {Arg::S("/mods"), Arg::I(1)}).get()), "S I1");
}

TEST_F(FileTree, CodepageConversionRenamesThroughCycles) {
    put("/conf/x/a", "A");
    put("/conf/x/b", "B");
    put("/conf/x/c", "C");
    put("/conf/y/a", "YA");
    RawSession& s = session();
    PacketPtr reply = s.request('F', 'P', {});
    // Six entries counted, then the distinct names in order.
    EXPECT_EQ(render(reply.get()), "S I0 I6 S'a' S'b' S'c' S'x' S'y'");
    // Names that leave their directory are refused before anything moves.
    reply = s.request('F', 'P', {Arg::S("b"), Arg::S("../a"), Arg::S("c"), Arg::S("x"), Arg::S("y")});
    EXPECT_EQ(render(reply.get()), "F S'Invalid path'");
    reply = s.request('F', 'P', {Arg::S("b"), Arg::S("a/"), Arg::S("c"), Arg::S("x"), Arg::S("y")});
    EXPECT_EQ(render(reply.get()), "F S'Invalid path'");
    EXPECT_EQ(get("/conf/x/a"), "A");
    // a and b swap (a cycle), c stays, the directories keep their names.
    reply = s.request('F', 'P', {Arg::S("b"), Arg::S("a"), Arg::S("c"), Arg::S("x"), Arg::S("y")});
    ASSERT_TRUE(reply);
    // Progress packets (one count each) may come first.
    while (reply && reply->packetType == 'S' && reply->numArgs == 1) reply = s.reply(10);
    EXPECT_EQ(render(reply.get()), "S");
    EXPECT_EQ(get("/conf/x/a"), "B");
    EXPECT_EQ(get("/conf/x/b"), "A");
    EXPECT_EQ(get("/conf/x/c"), "C");
    EXPECT_EQ(get("/conf/y/b"), "YA");
    EXPECT_EQ(
        std::distance(std::filesystem::directory_iterator(data("/conf/x")), std::filesystem::directory_iterator()), 3);
    EXPECT_EQ(orvextest::readSettings(server.dataDir())["dataFormatVersion"], "8");
}

TEST_F(FileTree, CodepageRenameOntoAFileThatStays) {
    put("/conf/x/a", "A");
    put("/conf/x/b", "B");
    RawSession& s = session();
    EXPECT_EQ(render(s.request('F', 'P', {}).get()), "S I0 I3 S'a' S'b' S'x'");
    PacketPtr reply = s.request('F', 'P', {Arg::S("b"), Arg::S("b"), Arg::S("x")});
    EXPECT_EQ(render(reply.get()), "F S'File exists\n" + data("/conf/x/b") + "'");
    EXPECT_EQ(get("/conf/x/a"), "A");
    EXPECT_EQ(get("/conf/x/b"), "B");
}

TEST_F(FileTree, EmptyCodepageListingStoresTheFormat) {
    RawSession& s = session();
    EXPECT_EQ(render(s.request('F', 'P', {}).get()), "S");
    EXPECT_EQ(orvextest::readSettings(server.dataDir())["dataFormatVersion"], "9");
}

// Links are refused as in every client path: a link in the place of "conf"
// refuses the listing, links below it are neither listed, walked nor renamed,
// and nothing outside the data directory is touched.
TEST_F(FileTree, CodepageConversionRefusesLinks) {
    const std::string outside = server.root() + "/outside";
    std::filesystem::create_directories(outside + "/d");
    orvextest::writeFile(outside + "/a", "out");
    orvextest::writeFile(outside + "/d/a", "deep");
    auto outsideNames = [&] {
        std::set<std::string> names;
        for (const auto& e : std::filesystem::recursive_directory_iterator(outside)) names.insert(e.path().string());
        return names;
    };
    const std::set<std::string> before = outsideNames();
    RawSession& s = session();

    ASSERT_EQ(symlink(outside.c_str(), data("/conf").c_str()), 0);
    EXPECT_EQ(render(s.request('F', 'P', {}).get()), "F S'Invalid path'");

    ASSERT_EQ(unlink(data("/conf").c_str()), 0);
    put("/conf/x/a", "A");
    ASSERT_EQ(symlink(outside.c_str(), data("/conf/out").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/a").c_str(), data("/conf/x/l").c_str()), 0);
    EXPECT_EQ(render(s.request('F', 'P', {}).get()), "S I0 I2 S'a' S'x'");
    PacketPtr reply = s.request('F', 'P', {Arg::S("b"), Arg::S("x")});
    while (reply && reply->packetType == 'S' && reply->numArgs == 1) reply = s.reply(10);
    EXPECT_EQ(render(reply.get()), "S");
    EXPECT_EQ(get("/conf/x/b"), "A");
    EXPECT_TRUE(present(data("/conf/x/l")));
    EXPECT_TRUE(present(data("/conf/out")));
    EXPECT_EQ(outsideNames(), before);
    EXPECT_EQ(orvextest::readFile(outside + "/a"), "out");
    EXPECT_EQ(orvextest::readFile(outside + "/d/a"), "deep");
}

}  // namespace
