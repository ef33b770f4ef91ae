// The server's state files and their guards against other local processes:
// a guard another process holds is never waited for (the request is answered
// at once with the system's text while every other session is served), a
// FIFO in the place of a guard, a temporary or a state file is refused
// without waiting, and every guard and state file is its owner's alone
// (0600) whatever the umask.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "support/server_fixture.h"

namespace {

using namespace orvextest;

std::string errorText(const PacketPtr& reply) {
    if (!reply) return "<no reply>";
    return reply->packetType == 'F' ? textArg(reply.get(), 0) : "";
}

mode_t modeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

struct Started {
    OrvexdServer server;
    RawSession a, b;
    Started() {
        EXPECT_TRUE(server.start()) << server.error() << server.stderrText();
        for (RawSession* s : {&a, &b}) {
            EXPECT_EQ(s->open(server.port()), nullptr);
            EXPECT_TRUE(s->connect());
        }
    }
    std::string data(const std::string& name) const { return server.dataDir() + name; }
    // The request is answered within a second, and the other session too.
    std::string answeredAtOnce(char cls, char type, const std::vector<Arg>& args) {
        const auto start = std::chrono::steady_clock::now();
        PacketPtr reply = a.request(cls, type, args);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
        PacketPtr other = b.request('A', 'N', {});
        EXPECT_TRUE(other && other->packetType == 'S') << b.raw.error();
        return errorText(reply);
    }
};

TEST(StateFiles, AGuardHeldElsewhereIsNeverWaitedFor) {
    Started s;
    const struct {
        const char* guard;
        char cls, type;
        std::vector<Arg> args;
    } cases[] = {
        {"/server_settings.lck", 'A', 'E', {Arg::S("colour"), Arg::S("green")}},
        {"/dbdata.lck", 'M', 'P', {Arg::S("a password")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.guard);
        const std::string guard = s.data(c.guard);
        int fd = open(guard.c_str(), O_RDWR | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(lockf(fd, F_TLOCK, 0), 0);
        const std::string refused = s.answeredAtOnce(c.cls, c.type, c.args);
        EXPECT_TRUE(refused == std::string(strerror(EAGAIN)) + "\n" + guard ||
                    refused == std::string(strerror(EACCES)) + "\n" + guard)
            << refused;
        close(fd);
        EXPECT_EQ(s.answeredAtOnce(c.cls, c.type, c.args), "");
    }
    EXPECT_EQ(readSettings(s.server.dataDir())["colour"], "green");
    EXPECT_TRUE(passwordMatches(s.server.dataDir(), "a password"));
}

TEST(StateFiles, AFifoInTheirPlaceIsRefusedWithoutWaiting) {
    Started s;
    for (const char* name : {"/server_settings.lck", "/server_settings.dtc.tmp"}) {
        SCOPED_TRACE(name);
        const std::string path = s.data(name);
        unlink(path.c_str());
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        EXPECT_EQ(s.answeredAtOnce('A', 'E', {Arg::S("colour"), Arg::S("green")}), "illegal file type\n" + path);
        unlink(path.c_str());
    }
    EXPECT_EQ(s.answeredAtOnce('A', 'E', {Arg::S("colour"), Arg::S("green")}), "");

    // At start-up: a FIFO as the settings file ends the server at once.
    OrvexdServer dirs;
    ASSERT_EQ(mkfifo((dirs.dataDir() + "/server_settings.dtc").c_str(), 0600), 0);
    RunResult run =
        runOrvexd({"-H", dirs.homeDir(), "-s", dirs.dataDir(), "-p", std::to_string(freeLoopbackPort())}, {}, 30);
    EXPECT_EQ(run.exit.status, 2) << run.err;
    EXPECT_NE(run.err.find("illegal file type"), std::string::npos) << run.err;
}

TEST(StateFiles, GuardsAndStateFilesAreTheOwnersAlone) {
    const mode_t saved = umask(0);
    Started s;
    umask(saved);
    // A guard an older server left open to everyone is narrowed too.
    ASSERT_EQ(chmod(s.data("/server_settings.lck").c_str(), 0777), 0);
    EXPECT_EQ(s.answeredAtOnce('A', 'E', {Arg::S("colour"), Arg::S("green")}), "");
    EXPECT_EQ(s.answeredAtOnce('M', 'P', {Arg::S("a password")}), "");
    for (const char* name : {"/server_settings.dtc", "/server_settings.lck", "/servdata.dtc", "/servdata.lck",
                             "/dbdata.dtc", "/dbdata.lck"})
        EXPECT_EQ(modeOf(s.data(name)), mode_t(0600)) << name;
}

}  // namespace
