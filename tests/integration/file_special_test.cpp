// A FIFO or a directory where a file request wants a regular file, as a
// local user can leave one in the data directory: nothing waits for the
// other end of a FIFO, not the loop and not a directory job's child; the
// open is refused with "illegal file type" and the path before a byte moves,
// and every other session is served meanwhile.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "file_requests.h"
#include "held_child.h"

using namespace filetest;
using orvextest::Arg;
using orvextest::PacketPtr;
using orvextest::RawSession;

namespace {

class FileSpecial : public FileServer {
protected:
    void SetUp() override {
        FileServer::SetUp();
        put("/ok", "inside");
        put("/tree/a", "payload");
        std::filesystem::create_directories(data("/dir"));
        std::filesystem::create_directories(data("/item"));
        std::filesystem::create_directories(data("/copy"));
        for (const char* fifo : {"/fifo", "/item/version9.ver", "/copy/a"})
            ASSERT_EQ(mkfifo(data(fifo).c_str(), 0600), 0) << fifo;
    }

    // The request is answered within two seconds, and another session too.
    PacketPtr atOnce(RawSession& s, char type, const std::vector<Arg>& args) {
        const auto start = std::chrono::steady_clock::now();
        PacketPtr reply = s.request('F', type, args);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << type;
        EXPECT_EQ(render(session("other").request('F', 'E', {Arg::S("/ok"), Arg::I(0)}).get()), "S I1");
        return reply;
    }
    std::string illegal(const std::string& name) const { return "F S'illegal file type\n" + data(name) + "'"; }
    bool isFifo(const std::string& name) const {
        struct stat st;
        return lstat(data(name).c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
    }
};

TEST_F(FileSpecial, OpensCopiesAndStreamsRefuseWhatIsNoRegularFile) {
    RawSession& s = session();
    for (const char* name : {"/fifo", "/dir"}) {
        SCOPED_TRACE(name);
        for (const char* mode : {"r", "rb", "w", "wb", "a", "ab"})
            EXPECT_EQ(render(atOnce(s, 'O', {Arg::S(name), Arg::S(mode), Arg::I(-1), Arg::I(0)}).get()), illegal(name))
                << mode;
        for (const char* mode : {"rb", "wb"}) {
            ASSERT_EQ(s.send('F', 'S', {Arg::S(name), Arg::S(mode), Arg::I(-1), Arg::I(0)}), nullptr);
            EXPECT_EQ(render(s.reply(2).get()), illegal(name)) << mode;
        }
        EXPECT_EQ(render(atOnce(s, 'K', {Arg::S(name), Arg::S("/copied")}).get()), illegal(name));
        EXPECT_EQ(render(atOnce(s, 'K', {Arg::S("/ok"), Arg::S(name)}).get()), illegal(name));
    }
    EXPECT_FALSE(present(data("/copied")));
    EXPECT_TRUE(isFifo("/fifo"));
    EXPECT_EQ(get("/ok"), "inside");
    // Nothing is held for any of them.
    EXPECT_EQ(render(session("observer").request('M', 'L', {}).get()), "S");
}

TEST_F(FileSpecial, NeitherTheItemVersionNorATreeCopyWaitsForAFifo) {
    RawSession& s = session();
    // An unreadable version file: the version comes from the clock.
    PacketPtr version = atOnce(s, 'V', {Arg::S("/item")});
    ASSERT_TRUE(version);
    EXPECT_EQ(version->packetType, 'S') << render(version.get());
    EXPECT_TRUE(server.waitForLog("illegal file type\n" + data("/item/version9.ver"), 10)) << server.logText();
    // A tree copy onto a FIFO fails in its child instead of waiting there.
    PacketPtr copied = s.request('F', 'G', {Arg::S("/tree"), Arg::S("/copy")}, 10);
    ASSERT_TRUE(copied) << s.raw.error();
    EXPECT_EQ(copied->packetType, 'F') << render(copied.get());
    EXPECT_TRUE(heldchild::childRunning(server.pid(), false));
    EXPECT_TRUE(isFifo("/copy/a"));
    EXPECT_TRUE(isFifo("/item/version9.ver"));
}

}  // namespace
