// The server's own files in its data directory (settings, claim and password
// record with their guards and temporaries, the commit journal, the directory service's files,
// the relational store's directory) and the data directory itself are no
// client's: every file request that would read, write, rename or remove them
// answers "Invalid path", the session goes on, and they stay byte for byte
// as they were. Nothing is ever made beside the data directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "file_requests.h"

using namespace filetest;
using orvextest::Arg;
using orvextest::PacketPtr;
using orvextest::RawSession;

namespace {

const std::vector<std::string> kReservedFiles = {
    "/server_settings.dtc",
    "/server_settings.dtc.tmp",
    "/server_settings.lck",
    "/servdata.dtc",
    "/servdata.dtc.tmp",
    "/servdata.lck",
    "/dbdata.dtc",
    "/dbdata.dtc.tmp",
    "/dbdata.lck",
    "/error_log.txt",
    "/nrd_valid_id.txt",
    "/nrd_registered.txt",
    "/v6data/relData/store.rdb",
    "/commit.journal",
};

class FileReserved : public FileServer {
protected:
    void SetUp() override {
        FileServer::SetUp();
        put("/ok", "inside");
        put("/sub/file", "sub");
        for (const std::string& name : kReservedFiles)
            if (!present(data(name))) put(name, "owned " + name);
        for (const std::string& name : kReservedFiles) before[name] = get(name);
        beside = entriesOf(server.root());
    }

    static std::set<std::string> entriesOf(const std::string& dir) {
        std::set<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
        return names;
    }

    void expectRefused(RawSession& s, char type, const std::vector<Arg>& args) {
        PacketPtr reply = s.request('F', type, args);
        EXPECT_EQ(render(reply.get()), "F S'Invalid path'") << "request " << type;
    }

    void expectUnchanged() {
        for (const std::string& name : kReservedFiles) EXPECT_EQ(get(name), before[name]) << name;
        for (const char* made : {"/copy", "/moved", "/gcopy"}) EXPECT_FALSE(present(data(made))) << made;
        EXPECT_EQ(get("/ok"), "inside");
        EXPECT_EQ(get("/sub/file"), "sub");
        EXPECT_EQ(entriesOf(server.root()), beside);
        EXPECT_EQ(render(session("observer").request('M', 'L', {}).get()), "S");
    }

    std::map<std::string, std::string> before;
    std::set<std::string> beside;
};

TEST_F(FileReserved, EveryRequestRefusesTheServersOwnNames) {
    RawSession& s = session();
    std::vector<std::string> names = kReservedFiles;
    names.push_back("/v6data/relData");
    // The logical names whose staged copies are the state files.
    for (const char* stem : {"/server_settings.dt", "/servdata.dt", "/dbdata.dt"}) {
        for (int kind : {1, 2}) {
            SCOPED_TRACE(std::string(stem) + " kind " + std::to_string(kind));
            for (const char* mode : {"r", "rb", "w", "a"})
                expectRefused(s, 'O', {Arg::S(stem), Arg::S(mode), Arg::I(-1), Arg::I(kind)});
            expectRefused(s, 'D', {Arg::S(stem), Arg::I(kind)});
        }
    }
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        for (const PathRequest& r : requestsNaming(name)) expectRefused(s, r.type, r.args);
        for (int directory : {0, 1}) {
            PacketPtr reply = s.request('F', 'E', {Arg::S(name), Arg::I(directory)});
            EXPECT_EQ(render(reply.get()), "F S'Invalid path: " + name + "'");
        }
        for (const char* mode : {"rb", "wb"}) {
            ASSERT_EQ(s.send('F', 'S', {Arg::S(name), Arg::S(mode), Arg::I(-1), Arg::I(0)}), nullptr);
            EXPECT_EQ(render(s.reply().get()), "F S'Invalid path'") << mode;
        }
    }
    expectUnchanged();
}

TEST_F(FileReserved, TreesHoldingThemAreNeitherMovedNorCopiedNorRemoved) {
    RawSession& s = session();
    // The data directory itself, and a directory that holds a reserved one.
    for (const std::string& tree : {std::string(""), std::string("/"), std::string("/v6data")}) {
        SCOPED_TRACE("'" + tree + "'");
        expectRefused(s, 'X', {Arg::S(tree)});
        expectRefused(s, 'N', {Arg::S(tree), Arg::S("/moved")});
        expectRefused(s, 'N', {Arg::S("/sub"), Arg::S(tree)});
        expectRefused(s, 'G', {Arg::S(tree), Arg::S("/gcopy")});
        expectRefused(s, 'G', {Arg::S("/sub"), Arg::S(tree)});
    }
    // Looking at them is fine, and a listing names what they hold.
    EXPECT_EQ(render(s.request('F', 'E', {Arg::S("/v6data"), Arg::I(1)}).get()), "S I1");
    EXPECT_NE(render(s.request('F', 'H', {Arg::S("/v6data")}).get()).find("S'relData'"), std::string::npos);
    EXPECT_NE(render(s.request('F', 'H', {Arg::S("/")}).get()).find("S'dbdata.dtc'"), std::string::npos);
    expectUnchanged();
}

TEST_F(FileReserved, TheDataDirectoryIsNoFileAndGetsNoSuffixOrCounter) {
    RawSession& s = session();
    for (const std::string& top : {std::string(""), std::string("/")}) {
        SCOPED_TRACE("'" + top + "'");
        for (const char* mode : {"r", "rb", "w", "wb", "a", "ab"})
            for (int kind : {0, 1, 2}) expectRefused(s, 'O', {Arg::S(top), Arg::S(mode), Arg::I(-1), Arg::I(kind)});
        for (int policy : {0, 1, 2}) expectRefused(s, 'D', {Arg::S(top), Arg::I(policy)});
        expectRefused(s, 'I', {Arg::S(top)});
        expectRefused(s, 'K', {Arg::S(top), Arg::S("/copy")});
        expectRefused(s, 'K', {Arg::S("/ok"), Arg::S(top)});
        ASSERT_EQ(s.send('F', 'S', {Arg::S(top), Arg::S("rb"), Arg::I(-1), Arg::I(0)}), nullptr);
        EXPECT_EQ(render(s.reply().get()), "F S'Invalid path'");
        // Where a directory is meant it is still the data directory.
        EXPECT_EQ(render(s.request('F', 'E', {Arg::S(top), Arg::I(1)}).get()), "S I1");
        EXPECT_NE(render(s.request('F', 'H', {Arg::S(top)}).get()).find("S'ok'"), std::string::npos);
    }
    expectUnchanged();
}

TEST_F(FileReserved, LookAlikesAreOrdinaryFiles) {
    RawSession& s = session();
    // Below the top, with another suffix, or a plain open of a logical name.
    for (const char* name : {"/sub/dbdata.dtc", "/dbdata.dtc.old", "/dbdata.dt", "/v6data/relDataX"}) {
        SCOPED_TRACE(name);
        PacketPtr made = s.request('F', 'O', {Arg::S(name), Arg::S("wb"), Arg::I(-1), Arg::I(0)});
        ASSERT_TRUE(made && made->packetType == 'S') << render(made.get());
        EXPECT_EQ(render(s.request('F', 'C', {Arg::I(orvextest::intArg(made.get(), 0)), Arg::D("mine")}).get()),
                  "S I4");
        EXPECT_EQ(bytesArg(open(s, name).get(), 1), "mine");
    }
    expectUnchanged();
}

}  // namespace
