// Requests that arrive beside a streamed transfer on a real orvexd: a stale
// request (one whose reply went out already) sent after a streamed read or
// during a streamed write is dropped once, the server stays idle, and the
// session ends at its reconnect deadline with everything it held. Stream
// chunks carry the server clock only when the stream request did.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>

#include "file_requests.h"

using namespace filetest;
using orvextest::Arg;
using orvextest::PacketPtr;
using orvextest::RawSession;

namespace {

// Descriptors the process has open.
int openDescriptors(pid_t pid) {
    DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!dir) return -1;
    int n = 0;
    while (struct dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.') ++n;
    closedir(dir);
    return n;
}

// User and system time of the process, in clock ticks.
long cpuTicks(pid_t pid) {
    std::string stat = orvextest::readFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(stat.substr(close + 2));
    std::string skip;
    for (int i = 3; i < 14; ++i) fields >> skip;  // state ... cmajflt
    long user = 0, system = 0;
    fields >> user >> system;
    return user + system;
}

class StreamStaleRequests : public FileServer {
protected:
    void SetUp() override { startServer({"-r", "2"}); }

    // Sends a request with the session's next number but an acknowledgement
    // of a reply already sent, and a time stamp.
    static void sendStale(RawSession& s, char cls, char type, const std::vector<Arg>& args) {
        PacketPtr packet(orvextest::makePacket(cls, type, args, s.connId, s.nextSeq, s.nextReply - 1));
        packet->timeStamp = 1234567;
        ASSERT_EQ(s.raw.send(packet.get()), nullptr);
        ++s.nextSeq;
    }

    // The server uses next to no processor time over a few seconds.
    void expectIdle() {
        const long before = cpuTicks(server.pid());
        std::this_thread::sleep_for(std::chrono::seconds(3));
        const long used = cpuTicks(server.pid()) - before;
        const long ticks = sysconf(_SC_CLK_TCK);
        EXPECT_LT(used, ticks / 2) << used << " ticks in 3 s";
    }

    // The descriptors open once the loop serves (it reserves one of its own
    // when it starts), with the session that asked still connected.
    int baselineDescriptors() {
        RawSession& probe = session("probe");
        EXPECT_EQ(render(probe.request('F', 'E', {Arg::S("/"), Arg::I(1)}).get()), "S I1");
        return openDescriptors(server.pid());
    }

    // Back to the descriptors it had before the sessions, within the
    // reconnect deadline and a housekeeping run or two.
    void expectDescriptorsBackTo(int baseline) {
        int now = -1;
        for (int i = 0; i < 150; ++i) {
            now = openDescriptors(server.pid());
            if (now == baseline) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ADD_FAILURE() << now << " descriptors open, " << baseline << " before";
    }
};

TEST_F(StreamStaleRequests, StaleRequestAfterAStreamedReadIsDroppedOnce) {
    put("/f", std::string(100, 'x'));
    const int baseline = baselineDescriptors();
    for (int i = 0; i < 5; ++i) {
        RawSession& s = session("reader" + std::to_string(i));
        ASSERT_EQ(s.send('F', 'S', {Arg::S("/f"), Arg::S("rb"), Arg::I(0), Arg::I(0)}), nullptr);
        PacketPtr chunk = s.reply(10);
        ASSERT_TRUE(chunk) << s.raw.error();
        ASSERT_EQ(bytesArg(chunk.get(), 0).size(), 100u);
        sendStale(s, 'F', 'E', {Arg::S("/f"), Arg::I(0)});
        s.raw.close();
    }
    expectIdle();
    expectDescriptorsBackTo(baseline);
    EXPECT_TRUE(server.waitForLog("Process exiting reader4@filehost", 10));
    // The file's lock went with the sessions.
    RawSession& writer = session("writer");
    PacketPtr opened = open(writer, "/f", "wb");
    ASSERT_TRUE(opened) << writer.raw.error();
    EXPECT_EQ(opened->packetType, 'S') << render(opened.get());
}

TEST_F(StreamStaleRequests, StaleRequestDuringAStreamedWriteIsDroppedOnce) {
    const int baseline = baselineDescriptors();
    for (int i = 0; i < 5; ++i) {
        RawSession& s = session("writer" + std::to_string(i));
        const std::string path = "/w" + std::to_string(i);
        ASSERT_EQ(s.send('F', 'S', {Arg::S(path), Arg::S("wb"), Arg::I(0), Arg::I(0)}), nullptr);
        ASSERT_EQ(s.send('F', 'W', {Arg::I(0), Arg::D("abc")}), nullptr);
        sendStale(s, 'F', 'E', {Arg::S(path), Arg::I(0)});
        s.raw.close();
    }
    expectIdle();
    expectDescriptorsBackTo(baseline);
    EXPECT_TRUE(server.waitForLog("Process exiting writer4@filehost", 10));
}

// The session goes on after the dropped request: the next one is answered.
TEST_F(StreamStaleRequests, SessionGoesOnAfterTheDroppedRequest) {
    put("/f", std::string(100, 'x'));
    RawSession& s = session();
    ASSERT_EQ(s.send('F', 'S', {Arg::S("/f"), Arg::S("rb"), Arg::I(0), Arg::I(0)}), nullptr);
    PacketPtr chunk = s.reply(10);
    ASSERT_TRUE(chunk) << s.raw.error();
    sendStale(s, 'F', 'E', {Arg::S("/f"), Arg::I(0)});
    EXPECT_EQ(render(s.request('F', 'C', {Arg::I(0), Arg::D("")}).get()), "S I100");
    EXPECT_EQ(render(s.request('F', 'E', {Arg::S("/f"), Arg::I(0)}).get()), "S I1");
}

TEST_F(StreamStaleRequests, ChunksCarryTheClockOnlyWhenTheStreamRequestDid) {
    put("/g", std::string(7000, 'y'));
    for (int32_t stamp : {0, 99}) {
        SCOPED_TRACE(stamp);
        RawSession& s = session();
        PacketPtr request(orvextest::makePacket('F', 'S', {Arg::S("/g"), Arg::S("rb"), Arg::I(-1), Arg::I(0)}, s.connId,
                                                s.nextSeq, s.nextReply));
        request->timeStamp = stamp;
        ASSERT_EQ(s.raw.send(request.get()), nullptr);
        ++s.nextSeq;
        size_t total = 0;
        for (int piece = 0; piece < 2; ++piece) {
            PacketPtr chunk = s.reply(10);
            ASSERT_TRUE(chunk) << s.raw.error();
            total += bytesArg(chunk.get(), 0).size();
            if (stamp == 0)
                EXPECT_EQ(chunk->timeStamp, 0);
            else
                EXPECT_NE(chunk->timeStamp, 0);
        }
        EXPECT_EQ(total, 7000u);
        EXPECT_EQ(render(s.request('F', 'C', {Arg::I(0), Arg::D("")}).get()), "S I7000");
    }
}

}  // namespace
