// Streamed reads and writes against a real orvexd: chunks of 6144 bytes and
// the empty last one, the close that carries the last acknowledgement, text
// mode across chunks, unanswered streamed writes, and a reader that stops
// reading while other sessions are served.
#include <gtest/gtest.h>

#include <string>

#include "file_requests.h"

using namespace filetest;
using orvextest::Arg;
using orvextest::PacketPtr;
using orvextest::RawSession;

namespace {

class FileStream : public FileServer {
protected:
    // Streams path and answers the bytes of every chunk, checking their sizes.
    std::string streamAll(RawSession& s, const std::string& path, const std::string& mode, std::vector<size_t>* sizes) {
        EXPECT_EQ(s.send('F', 'S', {Arg::S(path), Arg::S(mode), Arg::I(-1), Arg::I(0)}), nullptr);
        std::string bytes;
        for (;;) {
            PacketPtr chunk = s.reply(10);
            if (!chunk || chunk->packetType != 'S') {
                ADD_FAILURE() << render(chunk.get()) << s.raw.error();
                return bytes;
            }
            std::string piece = bytesArg(chunk.get(), 0);
            sizes->push_back(piece.size());
            bytes += piece;
            if (piece.size() < 6144) return bytes;
        }
    }
};

std::string pattern(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += char('0' + i % 75);
    return s;
}

TEST_F(FileStream, ReadInChunksAndClosedByTheLastAcknowledgement) {
    const std::string content = pattern(12288);
    put("/s", content);
    RawSession& s = session();
    std::vector<size_t> sizes;
    EXPECT_TRUE(streamAll(s, "/s", "rb", &sizes) == content);
    EXPECT_EQ(sizes, (std::vector<size_t>{6144, 6144, 0}));
    // The close acknowledges the last chunk, which ends the stream first.
    EXPECT_EQ(render(s.request('F', 'C', {Arg::I(0), Arg::D("")}).get()), "S I12288");
    RawSession& other = session("other");
    EXPECT_EQ(open(other, "/s", "w")->packetType, 'S');
    // The session goes on.
    EXPECT_EQ(render(s.request('F', 'E', {Arg::S("/s"), Arg::I(0)}).get()), "S I1");
}

TEST_F(FileStream, TextModeChunksDecodeOnce) {
    std::string decoded;
    for (int i = 0; decoded.size() < 20000; ++i) decoded += "line " + std::to_string(i) + "\n";
    std::string disk;
    for (char c : decoded) disk += c == '\n' ? std::string("\r\n") : std::string(1, c);
    put("/t", disk);
    RawSession& s = session();
    std::vector<size_t> sizes;
    EXPECT_TRUE(streamAll(s, "/t", "r", &sizes) == decoded);
    EXPECT_EQ(render(s.request('F', 'C', {Arg::I(0), Arg::D("")}).get()), "S I" + std::to_string(decoded.size()));
}

TEST_F(FileStream, WritesAreNotAnsweredUntilTheClose) {
    RawSession& s = session();
    ASSERT_EQ(s.send('F', 'S', {Arg::S("/w"), Arg::S("wb"), Arg::I(-1), Arg::I(0)}), nullptr);
    std::string expected;
    for (int i = 0; i < 3; ++i) {
        std::string block(5000, char('a' + i));
        ASSERT_EQ(s.send('F', 'W', {Arg::I(0), Arg::D(block)}), nullptr);
        expected += block;
    }
    // The first reply is the close's: nothing answered the stream or the writes.
    PacketPtr reply = s.request('F', 'C', {Arg::I(0), Arg::D("end")});
    EXPECT_EQ(render(reply.get()), "S I15003");
    EXPECT_TRUE(get("/w") == expected + "end");
    // A second stream while one is open ends the session.
    ASSERT_EQ(s.send('F', 'S', {Arg::S("/w2"), Arg::S("wb"), Arg::I(-1), Arg::I(0)}), nullptr);
    expectEnded(s, s.request('F', 'S', {Arg::S("/w3"), Arg::S("wb"), Arg::I(-1), Arg::I(0)}),
                "protocol argument error");
}

// The connection breaks after the first chunk was read: a reconnect gets the
// chunks the client never had, read from the file again (a text-mode file
// decoded as before) and numbered from the reply it expects, and the stream
// goes on to its end and its close.
TEST_F(FileStream, ReconnectResendsTheChunksTheClientNeverHad) {
    std::string onDisk, decoded;
    for (int i = 0; decoded.size() < 30000; ++i) {
        onDisk += "line " + std::to_string(i) + "\r\n";
        decoded += "line " + std::to_string(i) + "\n";
    }
    const struct {
        const char* mode;
        std::string disk;
        std::string content;
    } cases[] = {{"rb", pattern(30000), pattern(30000)}, {"r", onDisk, decoded}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        put("/r", c.disk);
        RawSession& s = session();
        ASSERT_EQ(s.send('F', 'S', {Arg::S("/r"), Arg::S(c.mode), Arg::I(-1), Arg::I(0)}), nullptr);
        PacketPtr first = s.reply(10);
        ASSERT_TRUE(first) << s.raw.error();
        std::string got = bytesArg(first.get(), 0);
        ASSERT_EQ(got.size(), 6144u);
        s.raw.close();

        RawSession fresh;
        ASSERT_EQ(fresh.open(server.port()), nullptr);
        PacketPtr request(orvextest::makePacket('A', 'R',
                                                {Arg::S("filer"), Arg::S("filehost"), Arg::I(10), Arg::I(5),
                                                 Arg::I(s.connId), Arg::I(s.nextSeq), Arg::I(s.nextReply)}));
        ASSERT_EQ(fresh.raw.send(request.get()), nullptr);
        PacketPtr answer(fresh.raw.receive(10));
        ASSERT_TRUE(answer) << fresh.raw.error();
        ASSERT_EQ(answer->packetType, 'S') << render(answer.get());
        fresh.connId = s.connId;
        fresh.nextSeq = s.nextSeq;
        fresh.nextReply = s.nextReply;
        for (;;) {
            PacketPtr chunk = fresh.reply(10);
            ASSERT_TRUE(chunk) << fresh.raw.error();
            ASSERT_EQ(chunk->packetType, 'S') << render(chunk.get());
            std::string piece = bytesArg(chunk.get(), 0);
            got += piece;
            if (piece.size() < 6144) break;
        }
        EXPECT_TRUE(got == c.content) << got.size() << " bytes for " << c.content.size();
        EXPECT_EQ(render(fresh.request('F', 'C', {Arg::I(0), Arg::D("")}).get()),
                  "S I" + std::to_string(c.content.size()));
        EXPECT_EQ(render(fresh.request('F', 'E', {Arg::S("/r"), Arg::I(0)}).get()), "S I1");
    }
}

TEST_F(FileStream, AReaderThatStopsStallsNobody) {
    put("/huge", pattern(32 * 1024 * 1024));
    put("/small", "small");
    RawSession& stalled = session("stalled");
    ASSERT_EQ(stalled.send('F', 'S', {Arg::S("/huge"), Arg::S("rb"), Arg::I(-1), Arg::I(0)}), nullptr);
    // Never read: its connection fills up. Everyone else is still served.
    RawSession& other = session("other");
    for (int i = 0; i < 20; ++i) {
        PacketPtr reply = open(other, "/small", "rb");
        ASSERT_TRUE(reply) << other.raw.error();
        EXPECT_EQ(bytesArg(reply.get(), 1), "small");
    }
    RawSession& late = session("late");
    EXPECT_EQ(render(late.request('F', 'E', {Arg::S("/huge"), Arg::I(0)}).get()), "S I1");
}

}  // namespace
