// One session cannot take every descriptor of the server: it holds at most
// maxOpenHandlesPerSession handles, and no file open may eat into the
// descriptors kept for connections and the server's own files. A refused
// open answers "Too many open files", takes no lock and truncates nothing;
// the session goes on, and new clients are still answered.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "file_requests.h"

using namespace filetest;
using orvextest::Arg;
using orvextest::PacketPtr;
using orvextest::RawSession;

namespace {

// Longer than one chunk, so that a read open keeps its handle.
const std::string kBig(7000, 'b');

class FileHandleLimits : public FileServer {
protected:
    void start(const orvextest::OrvexdServer::Options& options) {
        ASSERT_TRUE(server.start(options)) << server.error() << server.stderrText();
        put("/big", kBig);
        put("/kept", "precious");
    }
    void SetUp() override {}

    // Opens "/big" until an open is refused; the handles it got.
    std::vector<int32_t> openUntilRefused(RawSession& s, int most) {
        std::vector<int32_t> handles;
        for (int i = 0; i < most; ++i) {
            PacketPtr reply = open(s, "/big");
            if (!reply || reply->packetType != 'S') {
                EXPECT_EQ(render(reply.get()), "F S'Too many open files'");
                return handles;
            }
            handles.push_back(orvextest::intArg(reply.get(), 0));
        }
        ADD_FAILURE() << "never refused after " << most << " opens";
        return handles;
    }

    // What a refused session and a new client can still do.
    void expectServedWhileFull(RawSession& full) {
        // A write open refused at its limit truncates nothing and holds no lock.
        PacketPtr refused = open(full, "/kept", "w");
        EXPECT_EQ(render(refused.get()), "F S'Too many open files'");
        EXPECT_EQ(get("/kept"), "precious");
        EXPECT_EQ(render(full.request('F', 'E', {Arg::S("/kept"), Arg::I(0)}).get()), "S I1");
        RawSession& late = session("late");
        EXPECT_GT(late.connId, 0);
        EXPECT_EQ(render(late.request('F', 'E', {Arg::S("/big"), Arg::I(0)}).get()), "S I1");
    }
};

TEST_F(FileHandleLimits, ASessionHoldsAtMostItsMaximum) {
    orvextest::OrvexdServer::Options options;
    options.env.set = {{"maxOpenHandlesPerSession", "20"}};
    start(options);
    RawSession& full = session("full");
    std::vector<int32_t> handles = openUntilRefused(full, 100);
    EXPECT_EQ(handles.size(), 20u);
    // Streams and relational commands count too.
    ASSERT_EQ(full.send('F', 'S', {Arg::S("/big"), Arg::S("rb"), Arg::I(-1), Arg::I(0)}), nullptr);
    EXPECT_EQ(render(full.reply().get()), "F S'Too many open files'");
    EXPECT_EQ(render(open(full, "(IRS)", "r", -1, 3).get()), "F S'Too many open files'");
    expectServedWhileFull(full);
    // Another session has its own maximum.
    RawSession& other = session("other");
    EXPECT_EQ(openUntilRefused(other, 100).size(), 20u);
    // A closed handle makes room again.
    EXPECT_EQ(render(full.request('F', 'C', {Arg::I(handles.back()), Arg::D("")}).get()), "S I0");
    EXPECT_EQ(bytesArg(open(full, "/big").get(), 1), kBig.substr(0, 6144));
}

TEST_F(FileHandleLimits, OpensLeaveTheDescriptorReserve) {
    orvextest::OrvexdServer::Options options;
    options.openFilesLimit = 160;
    start(options);
    RawSession& full = session("full");
    std::vector<int32_t> handles = openUntilRefused(full, 200);
    // Every handle is a descriptor below the limit less the reserve.
    ASSERT_FALSE(handles.empty());
    EXPECT_GT(handles.size(), 80u);
    for (int32_t h : handles) EXPECT_LT(h, 160 - 32);
    expectServedWhileFull(full);
    EXPECT_EQ(server.logText().find("Near file descriptor limit"), std::string::npos);
    // Closing some lets the session open again.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(render(full.request('F', 'C', {Arg::I(handles.back()), Arg::D("")}).get()), "S I0");
        handles.pop_back();
    }
    EXPECT_EQ(bytesArg(open(full, "/big").get(), 1), kBig.substr(0, 6144));
}

}  // namespace
