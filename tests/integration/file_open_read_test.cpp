// The first chunk an open of a real orvexd answers with: the file's first
// 6144 bytes, decoded in text mode, for files of every size around the
// chunk, with the text pairs and lone escape bytes at the end of the file and
// across the chunk's edge. A file shorter than the chunk is closed at once
// (its shared lock is gone), a longer one stays open for its reads.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "file_requests.h"

using namespace filetest;
using orvextest::Arg;
using orvextest::PacketPtr;
using orvextest::RawSession;

namespace {

// What a text-mode read gives for the raw bytes: CR LF is LF, 0x01 0x02 is
// 0x1A, 0x01 0x01 is 0x01; any other CR or 0x01 stands for itself.
std::string decoded(const std::string& raw) {
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        const bool more = i + 1 < raw.size();
        if (c == '\r' && more && raw[i + 1] == '\n') {
            out += '\n';
            ++i;
        } else if (c == '\x01' && more && (raw[i + 1] == '\x02' || raw[i + 1] == '\x01')) {
            out += raw[i + 1] == '\x02' ? '\x1A' : '\x01';
            ++i;
        } else {
            out += c;
        }
    }
    return out;
}

std::string filler(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += char('a' + i % 26);
    return s;
}

struct Shape {
    const char* name;
    std::string raw;
};

std::vector<Shape> shapes() {
    std::vector<Shape> all;
    for (size_t n : {0u, 1u, 2u, 4095u, 4096u, 4097u, 6142u, 6143u, 6144u, 6145u, 9000u})
        all.push_back({"plain", filler(n)});
    for (const char* tail : {"\r", "\x01", "\r\n", "\x01\x02", "\x01\x01", "\r\r\n", "\x01\r\n"}) {
        for (size_t n : {0u, 100u, 6141u, 6142u, 6143u, 6144u}) all.push_back({"tail", filler(n) + tail});
    }
    // Pairs everywhere: the raw file is longer than the chunk, its text not.
    std::string lines;
    while (lines.size() < 7000) lines += "line\r\n";
    all.push_back({"lines", lines});
    std::string escapes;
    while (escapes.size() < 6200) escapes += "\x01\x02z\x01\x01";
    all.push_back({"escapes", escapes});
    return all;
}

class FileOpenRead : public FileServer {
protected:
    // Whether the session still holds the path's lock, that is the handle.
    bool held(RawSession& s, const std::string& path) {
        PacketPtr listing = s.request('M', 'L', {});
        EXPECT_TRUE(listing && listing->packetType == 'S') << render(listing.get());
        if (!listing) return false;
        for (int i = 0; i < int(listing->numArgs); ++i)
            if (orvextest::textArg(listing.get(), i).find(":" + path + ":") != std::string::npos) return true;
        return false;
    }
};

}  // namespace

TEST_F(FileOpenRead, FirstChunkOfEverySizeAndTextShape) {
    RawSession& s = session();
    int index = 0;
    for (const Shape& shape : shapes()) {
        for (const char* mode : {"rb", "r"}) {
            const std::string path = "/f" + std::to_string(index++);
            const std::string where = std::string(shape.name) + " " + std::to_string(shape.raw.size()) + " " + mode;
            put(path, shape.raw);
            const std::string whole = std::string(mode) == "r" ? decoded(shape.raw) : shape.raw;
            PacketPtr reply = open(s, path, mode);
            ASSERT_TRUE(reply && reply->packetType == 'S') << where << ": " << render(reply.get());
            const int32_t handle = orvextest::intArg(reply.get(), 0);
            std::string got = bytesArg(reply.get(), 1);
            EXPECT_EQ(got, whole.substr(0, 6144)) << where;
            const bool open = whole.size() >= 6144;
            EXPECT_EQ(held(s, path), open) << where;
            if (!open) continue;
            for (;;) {
                PacketPtr next = s.request('F', 'R', {Arg::I(handle)});
                ASSERT_TRUE(next && next->packetType == 'S') << where << ": " << render(next.get());
                std::string chunk = bytesArg(next.get(), 0);
                got += chunk;
                if (chunk.size() < 6144) break;
            }
            EXPECT_EQ(got, whole) << where;
            EXPECT_FALSE(held(s, path)) << where;
        }
    }
}

TEST_F(FileOpenRead, WhatIsNoRegularFileIsRefusedAtTheOpen) {
    std::filesystem::create_directories(data("/dir"));
    RawSession& s = session();
    for (const char* mode : {"r", "rb"}) {
        PacketPtr reply = open(s, "/dir", mode);
        EXPECT_EQ(render(reply.get()), "F S'illegal file type\n" + data("/dir") + "'") << mode;
        EXPECT_FALSE(held(s, "/dir"));
    }
    // The session goes on.
    put("/after", "after");
    EXPECT_EQ(bytesArg(open(s, "/after").get(), 1), "after");
}
