// Client paths that try to leave the data directory or to name a file twice:
// every file request refuses them with "Invalid path", the session goes on,
// and nothing outside the data directory is read, written or deleted.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "file_requests.h"

using namespace filetest;
using orvextest::Arg;
using orvextest::PacketPtr;
using orvextest::RawSession;

namespace {

class FilePaths : public FileServer {
protected:
    void SetUp() override {
        FileServer::SetUp();
        root = std::filesystem::path(server.dataDir()).parent_path().string();
        put("/ok", "inside");
        put("/sub/file", "sub");
        std::filesystem::create_directories(root + "/outside");
        orvextest::writeFile(root + "/outside/secret", "secret");
        // A sibling whose name starts with the data directory's.
        std::filesystem::create_directories(server.dataDir() + "2");
        orvextest::writeFile(server.dataDir() + "2/secret", "sibling");
        ASSERT_EQ(symlink((root + "/outside").c_str(), data("/linkdir").c_str()), 0);
        ASSERT_EQ(symlink((root + "/outside/secret").c_str(), data("/linkfile").c_str()), 0);
    }

    // Everything outside still as it was, and nothing new beside it.
    void expectUntouched() {
        EXPECT_EQ(orvextest::readFile(root + "/outside/secret"), "secret");
        EXPECT_EQ(orvextest::readFile(server.dataDir() + "2/secret"), "sibling");
        EXPECT_EQ(get("/ok"), "inside");
        size_t entries = 0;
        for (const auto& e : std::filesystem::directory_iterator(root + "/outside")) {
            (void)e;
            ++entries;
        }
        EXPECT_EQ(entries, 1u);
    }

    std::string root;
};

const std::vector<std::string> kBadPaths = {
    "/../outside/secret",
    "/sub/../../outside/secret",
    "\\..\\outside\\secret",
    "/sub\\file",
    "//ok",
    "/sub//file",
    "ok",
    "2/secret",
    "/./ok",
    "/sub/.",
    "/linkdir/secret",
    "/linkdir",
    "/linkfile",
    "/ok\x01",
    "/caf\xc3\xa9",
    "/" + std::string(4100, 'a'),
};

TEST_F(FilePaths, EveryRequestRefusesEscapes) {
    RawSession& s = session();
    for (const std::string& bad : kBadPaths) {
        SCOPED_TRACE(bad.size() > 40 ? bad.substr(0, 40) + "..." : bad);
        for (const PathRequest& r : requestsNaming(bad)) {
            PacketPtr reply = s.request('F', r.type, r.args);
            EXPECT_EQ(render(reply.get()), "F S'Invalid path'") << "request " << r.type;
        }
        PacketPtr reply = s.request('F', 'E', {Arg::S(bad), Arg::I(0)});
        EXPECT_EQ(render(reply.get()), "F S'Invalid path: " + bad + "'");
        // The stream refuses it before anything is opened; the session goes on.
        ASSERT_EQ(s.send('F', 'S', {Arg::S(bad), Arg::S("rb"), Arg::I(-1), Arg::I(0)}), nullptr);
        EXPECT_EQ(render(s.reply().get()), "F S'Invalid path'");
    }
    expectUntouched();
    for (const char* made : {"/copy", "/moved", "/gcopy"}) EXPECT_FALSE(present(data(made))) << made;
    EXPECT_EQ(get("/sub/file"), "sub");
    // No lock was taken for any of them.
    PacketPtr locks = session("observer").request('M', 'L', {});
    EXPECT_EQ(render(locks.get()), "S");
}

TEST_F(FilePaths, GoodSpellingsStillWork) {
    RawSession& s = session();
    for (const char* good : {"/ok", "/sub/file", "/sub/../sub/file.x"}) {
        PacketPtr reply = s.request('F', 'E', {Arg::S(good), Arg::I(0)});
        if (std::string(good).find("..") != std::string::npos)
            EXPECT_EQ(render(reply.get()), std::string("F S'Invalid path: ") + good + "'");
        else
            EXPECT_EQ(render(reply.get()), "S I1") << good;
    }
    // Names with dots that are not components pass.
    put("/sub/.hidden", "h");
    put("/sub/a.b", "ab");
    EXPECT_EQ(bytesArg(open(s, "/sub/.hidden").get(), 1), "h");
    EXPECT_EQ(bytesArg(open(s, "/sub/a.b").get(), 1), "ab");
    // The data directory itself.
    EXPECT_EQ(render(s.request('F', 'E', {Arg::S(""), Arg::I(1)}).get()), "S I1");
}

}  // namespace

// A data directory named through a symbolic link: only links below it are
// refused, so its files are served as usual.
class FilePathsDataDirThroughLink : public FileServer {
protected:
    void SetUp() override {
        alias = server.root() + "/alias";
        ASSERT_EQ(symlink(server.dataDir().c_str(), alias.c_str()), 0);
        startServer({"-s", alias});
        put("/sub/file", "sub");
        ASSERT_EQ(symlink(data("/sub/file").c_str(), data("/sub/link").c_str()), 0);
    }
    std::string alias;
};

TEST_F(FilePathsDataDirThroughLink, ServesFilesAndRefusesLinksBelowIt) {
    RawSession& s = session();
    EXPECT_EQ(bytesArg(open(s, "/sub/file").get(), 1), "sub");
    for (const char* mode : {"r", "rb"}) {
        PacketPtr reply = s.request('F', 'O', {Arg::S("/sub/link"), Arg::S(mode), Arg::I(-1), Arg::I(0)});
        EXPECT_EQ(render(reply.get()), "F S'Invalid path'") << mode;
    }
    PacketPtr missing = s.request('F', 'O', {Arg::S("/sub/none"), Arg::S("rb"), Arg::I(-1), Arg::I(0)});
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->packetType, 'F');
    EXPECT_EQ(render(missing.get()), "F S'No such file or directory\n" + alias + "/sub/none'");
    EXPECT_EQ(render(session("observer").request('M', 'L', {}).get()), "S");
}
