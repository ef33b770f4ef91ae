// Writes to a full file system on a real orvexd: a small tmpfs mounted in
// the data directory and filled up. A deferred write that fails keeps the
// session; its error (the system's text and the path) answers the next write
// or the close of the handle and is logged. Needs root and tmpfs, as CI has:
// without them the test fails.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "file_requests.h"

using namespace filetest;
using orvextest::Arg;
using orvextest::PacketPtr;
using orvextest::RawSession;

namespace {

// A tmpfs of a few pages at path, filled up; unmounted at the end.
class FullFileSystem {
public:
    explicit FullFileSystem(const std::string& path) : path_(path) {
        if (mkdir(path.c_str(), 0700) != 0) {
            error_ = std::string("mkdir: ") + std::strerror(errno);
            return;
        }
        if (mount("tmpfs", path.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) {
            error_ = std::string("mount tmpfs: ") + std::strerror(errno);
            return;
        }
        mounted_ = true;
        FILE* filler = std::fopen((path + "/filler").c_str(), "wb");
        if (!filler) {
            error_ = std::string("filler: ") + std::strerror(errno);
            return;
        }
        const std::string block(4096, 'f');
        while (std::fwrite(block.data(), 1, block.size(), filler) == block.size() && std::fflush(filler) == 0) {}
        std::fclose(filler);
    }
    ~FullFileSystem() {
        if (mounted_) umount2(path_.c_str(), MNT_DETACH);
    }
    const std::string& error() const { return error_; }

private:
    std::string path_;
    std::string error_;
    bool mounted_ = false;
};

class FileFullDisk : public FileServer {
protected:
    // Opens path for writing on the full file system; answers the handle.
    int32_t openForWrite(RawSession& s, const std::string& path) {
        PacketPtr reply = open(s, path, "wb");
        EXPECT_TRUE(reply) << s.raw.error();
        if (!reply) return -1;
        EXPECT_EQ(reply->packetType, 'S') << render(reply.get());
        return orvextest::intArg(reply.get(), 0);
    }

    std::string noSpace(const std::string& path) const { return "F S'No space left on device\n" + data(path) + "'"; }
};

TEST_F(FileFullDisk, AFailedDeferredWriteAnswersTheNextWriteOrTheClose) {
    FullFileSystem full(data("/full"));
    ASSERT_EQ(full.error(), "");
    const std::string block(8192, 'w');
    RawSession& s = session();

    // Answered before the write is made; the failure answers the next write.
    const int32_t first = openForWrite(s, "/full/first");
    EXPECT_EQ(render(s.request('F', 'W', {Arg::I(first), Arg::D(block)}).get()), "S I8192");
    EXPECT_EQ(render(s.request('F', 'W', {Arg::I(first), Arg::D("more")}).get()), noSpace("/full/first"));
    EXPECT_TRUE(server.waitForLog("Deferred write to " + data("/full/first") + " failed: No space left on device", 5));

    // Or the close of the handle, when no write comes first.
    const int32_t second = openForWrite(s, "/full/second");
    EXPECT_EQ(render(s.request('F', 'W', {Arg::I(second), Arg::D(block)}).get()), "S I8192");
    EXPECT_EQ(render(s.request('F', 'C', {Arg::I(second), Arg::D("")}).get()), noSpace("/full/second"));

    // The session goes on, and so does the server.
    EXPECT_EQ(render(s.request('F', 'E', {Arg::S("/full/second"), Arg::I(0)}).get()), "S I1");
    EXPECT_TRUE(s.request('F', 'C', {Arg::I(first), Arg::D("")})) << s.raw.error();
    RawSession& other = session("other");
    EXPECT_EQ(render(other.request('F', 'E', {Arg::S("/full/first"), Arg::I(0)}).get()), "S I1");
}

}  // namespace
