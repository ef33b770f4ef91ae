// File requests against a real orvexd: every request with its whole reply,
// handles at the 6144-byte edge, large files read in chunks, handles that
// belong to another session, and the faults that end a session.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "file_requests.h"

using namespace filetest;
using orvextest::Arg;
using orvextest::PacketPtr;
using orvextest::RawSession;

namespace {

// Handle slots are found by this value alone, so a row must not use -999 as an ordinary integer
// argument: it would be swapped for a handle before sending.
const int32_t kHandle = -999;  // stands for the handle of the last open

// One request and the reply it must give. A reply that starts with "~" is matched only at its end,
// for answers whose beginning is not fixed.
struct Step {
    char type;
    std::vector<Arg> args;
    std::string reply;  // render() of the reply; "I#" is the last open's handle
};

class FileRequests : public FileServer {};

// Replaces "I#" wherever it occurs: with handle 3, "S I# D''" becomes "S I3 D''". The loop ends
// because the inserted digits never form a new "I#".
std::string withHandle(std::string text, int32_t handle) {
    for (size_t at; (at = text.find("I#")) != std::string::npos;) text.replace(at, 2, "I" + std::to_string(handle));
    return text;
}

// Runs the table in order on one session. The rows build on each other: the first makes /dir,
// later ones write /dir/a, copy it to b, rename b to c and delete c, so moving or dropping a row
// changes the replies after it.
TEST_F(FileRequests, EachRequestAndItsReply) {
    // Built inside the test because the expected errors contain the server's data directory, which
    // data() can only give once the fixture has a server.
    const std::vector<Step> steps = {
        {'M', {Arg::S("/dir")}, "S"},
        {'M', {Arg::S("/dir")}, "F S'File exists\n" + data("/dir") + "'"},
        {'E', {Arg::S("/dir"), Arg::I(1)}, "S I1"},
        {'E', {Arg::S("/dir/none"), Arg::I(0)}, "S I0"},
        {'E', {Arg::S("/../x"), Arg::I(0)}, "F S'Invalid path: /../x'"},
        // Written in text mode: LF goes to disk as CR LF.
        {'O', {Arg::S("/dir/a"), Arg::S("w"), Arg::I(-1), Arg::I(0)}, "S I# D''"},
        {'W', {Arg::I(kHandle), Arg::D("one\n")}, "S I4"},
        {'W', {Arg::I(kHandle), Arg::D("")}, "S I0"},
        {'C', {Arg::I(kHandle), Arg::D("two")}, "S I3"},
        // Short: the handle is closed already; the reply still names it.
        {'O', {Arg::S("/dir/a"), Arg::S("r"), Arg::I(-1), Arg::I(0)}, "S I# D'one\ntwo'"},
        {'O', {Arg::S("/dir/a"), Arg::S("rb"), Arg::I(-1), Arg::I(0)}, "S I# D'one\r\ntwo'"},
        {'O',
         {Arg::S("/dir/none"), Arg::S("r"), Arg::I(-1), Arg::I(0)},
         "F S'No such file or directory\n" + data("/dir/none") + "'"},
        {'K', {Arg::S("/dir/a"), Arg::S("/dir/b")}, "S"},
        {'K', {Arg::S("/dir/a"), Arg::S("/dir/a")}, "F S'source and target are the same file\n" + data("/dir/a") + "'"},
        {'N', {Arg::S("/dir/b"), Arg::S("/dir/c")}, "S"},
        {'E', {Arg::S("/dir/b"), Arg::I(0)}, "S I0"},
        {'D', {Arg::S("/dir/c"), Arg::I(0)}, "S"},
        {'D', {Arg::S("/dir/c"), Arg::I(0)}, "F S'No such file or directory\n" + data("/dir/c") + "'"},
        {'I', {Arg::S("/dir/n")}, "S I1"},
        {'I', {Arg::S("/dir/n")}, "S I2"},
        // After the memory writer's header line.
        {'V', {Arg::S("/dir")}, "~\n<ServerTimeStamp <0> > \n<Sequence <00000001> > \n'"},
        {'L', {Arg::S("/dir/a"), Arg::I(1)}, "S"},
        {'U', {Arg::S("/dir/a"), Arg::I(1)}, "S"},
        {'U', {Arg::S("/dir/a"), Arg::I(1)}, "F S'There are no locks to remove'"},
        {'H', {Arg::S("/missing")}, "S"},
    };
    RawSession& s = session();
    int32_t handle = 0;
    for (const Step& step : steps) {
        // The steps are const, so the handle is put into a copy of the arguments.
        std::vector<Arg> args = step.args;
        for (Arg& a : args)
            if (a.kind == 'I' && a.number == kHandle) a.number = handle;
        PacketPtr reply = s.request('F', step.type, args);
        ASSERT_TRUE(reply) << step.type << ": " << s.raw.error();
        // Taken before the comparison below, so that "I#" in an open's own expected reply already
        // means the handle it has just returned. A refused open leaves the previous handle in
        // place.
        if (step.type == 'O' && reply->packetType == 'S') handle = orvextest::intArg(reply.get(), 0);
        std::string got = render(reply.get());
        if (step.reply[0] == '~') {
            std::string tail = step.reply.substr(1);
            EXPECT_EQ(got.substr(0, 4), "S S'");
            // The min keeps the start position at 0 when the reply is shorter than the tail.
            // Without it the unsigned subtraction would wrap and substr would throw instead of the
            // comparison failing.
            EXPECT_EQ(got.substr(got.size() - std::min(got.size(), tail.size())), tail);
            continue;
        }
        EXPECT_EQ(got, withHandle(step.reply, handle)) << "request " << step.type;
    }
    // The disk holds 8 bytes although the write and the close answered 4 and 3: the replies count
    // the bytes as sent, before LF became CR LF.
    EXPECT_EQ(get("/dir/a"), "one\r\ntwo");
    EXPECT_FALSE(present(data("/dir/c")));
    EXPECT_TRUE(present(data("/dir/n3.0")));  // the file holds the next number
}

// Both listings are compared as multisets: the order of the entries is left open, but a name
// listed twice or missing fails.
TEST_F(FileRequests, ListingsNameEveryEntry) {
    put("/list/a", "1");
    put("/list/b", "2");
    put("/mods/m0001.mod/x", "");
    put("/mods/m00?2.mod/x", "");
    put("/mods/mnot.txt", "");
    // Nothing stands between the "m" and ".mod", so this entry appears in the listing as an empty
    // name.
    put("/mods/m.mod", "");
    put("/mods/10/m0100.mod/x", "");
    put("/mods/10/00/m1000.mod/x", "");
    put("/mods/11/m1100.mod/x", "");  // not a step of 16
    RawSession& s = session();
    PacketPtr reply = s.request('F', 'H', {Arg::S("/list")});
    ASSERT_TRUE(reply);
    std::multiset<std::string> names;
    for (int i = 0; i < int(reply->numArgs); ++i) names.insert(orvextest::textArg(reply.get(), i));
    EXPECT_EQ(names, (std::multiset<std::string>{".", "..", "a", "b"}));

    for (int recurse : {0, 1}) {
        reply = s.request('F', 'Y', {Arg::S("/mods"), Arg::I(recurse)});
        ASSERT_TRUE(reply);
        EXPECT_EQ(orvextest::intArg(reply.get(), 0), 1);
        std::multiset<std::string> modules;
        for (int i = 1; i < int(reply->numArgs); ++i) modules.insert(orvextest::textArg(reply.get(), i));
        std::multiset<std::string> expected = {"0001", "00?2", ""};
        // Recursion adds 0100 from /mods/10 and 1000 from /mods/10/00. 1100 must stay out even
        // then.
        if (recurse) expected.insert({"0100", "1000"});
        EXPECT_EQ(modules, expected) << "recurse " << recurse;
    }
}

TEST_F(FileRequests, HandlesAtTheChunkEdge) {
    const std::string exact(6144, 'e');
    std::string large;
    // The pattern repeats every 26 bytes and 6144 is no multiple of 26, so the three chunks start
    // with 'a', 'i' and 'q'. A chunk sent twice or out of order therefore shows in the final
    // comparison.
    for (int i = 0; i < 15000; ++i) large += char('a' + i % 26);
    put("/exact", exact);
    put("/empty", "");
    put("/large", large);
    RawSession& s = session();

    // Exactly 6144: the handle stays; the next read is empty and closes it.
    PacketPtr reply = open(s, "/exact");
    ASSERT_TRUE(reply);
    int32_t h = orvextest::intArg(reply.get(), 0);
    EXPECT_EQ(bytesArg(reply.get(), 1), exact);
    reply = s.request('F', 'R', {Arg::I(h)});
    EXPECT_EQ(render(reply.get()), "S D''");

    // A large file in chunks of 6144; the short one closes the handle.
    reply = open(s, "/large");
    h = orvextest::intArg(reply.get(), 0);
    std::string got = bytesArg(reply.get(), 1);
    // The open has already delivered 6144 of the 15000 bytes; 8856 remain, which is one more full
    // chunk and 2712 bytes.
    for (size_t want : {6144u, 2712u}) {
        reply = s.request('F', 'R', {Arg::I(h)});
        ASSERT_TRUE(reply);
        EXPECT_EQ(bytesArg(reply.get(), 0).size(), want);
        got += bytesArg(reply.get(), 0);
    }
    EXPECT_EQ(got, large);

    // Empty: no bytes and the handle is already gone.
    reply = open(s, "/empty");
    EXPECT_EQ(render(reply.get()), "S I" + std::to_string(orvextest::intArg(reply.get(), 0)) + " D''");
    h = orvextest::intArg(reply.get(), 0);
    // Must stay the last use of s, since a read on a closed handle ends the session.
    expectEnded(s, s.request('F', 'R', {Arg::I(h)}), "protocol argument error");
}

TEST_F(FileRequests, HandlesOfAnotherSessionAreUnknown) {
    // Longer than one chunk, so the owner's handle stays open after the first reply.
    put("/big", std::string(7000, 'b'));
    RawSession& owner = session("owner");
    PacketPtr reply = open(owner, "/big");
    int32_t h = orvextest::intArg(reply.get(), 0);
    for (char type : {'R', 'W', 'C'}) {
        // A new session for each type, because the refusal ends the one that asked.
        RawSession& other = session("other");
        std::vector<Arg> args = {Arg::I(h)};
        // Writes and closes carry data besides the handle. With the right number of arguments, the
        // error can only come from the handle.
        if (type != 'R') args.push_back(Arg::D(""));
        expectEnded(other, other.request('F', type, args), "protocol argument error");
    }
    // The owner's handle is still open and its position has not moved: the remaining 856 bytes
    // arrive.
    reply = owner.request('F', 'R', {Arg::I(h)});
    EXPECT_EQ(bytesArg(reply.get(), 0), std::string(7000 - 6144, 'b'));
}

// One request that ends the session. The ending is the whole text of the error reply, and kHandle
// in args stands for the handle from the open.
struct Fault {
    const char* name;
    std::vector<Arg> open;  // opened first, when not empty
    char type;
    std::vector<Arg> args;
    const char* ending;
};

class FileFaults : public FileServer, public ::testing::WithParamInterface<Fault> {};

TEST_P(FileFaults, EndTheSession) {
    put("/f", std::string(7000, 'f'));
    RawSession& s = session();
    const Fault& f = GetParam();
    // Stays 0 for rows without an open; none of those has kHandle among its arguments.
    int32_t h = 0;
    if (!f.open.empty()) {
        PacketPtr reply = s.request('F', 'O', f.open);
        ASSERT_TRUE(reply);
        h = orvextest::intArg(reply.get(), 0);
    }
    std::vector<Arg> args = f.args;
    for (Arg& a : args)
        if (a.kind == 'I' && a.number == kHandle) a.number = h;
    expectEnded(s, s.request('F', f.type, args), f.ending);
    // What the ended session held is free again.
    RawSession& next = session("next");
    // Opening for writing needs the exclusive lock, so a lock left by the ended session would keep
    // this request waiting instead of answering 'S'.
    PacketPtr reply = open(next, "/f", "w");
    EXPECT_EQ(reply ? reply->packetType : '?', 'S') << render(reply.get());
}

// The test makes /f 7000 bytes long, so this open leaves a live read handle and its shared lock
// behind.
const std::vector<Arg> kOpenRead = {Arg::S("/f"), Arg::S("rb"), Arg::I(-1), Arg::I(0)};

// Rows that open first send a valid handle, so what fails is the use of it. A bad name in a lock
// request ends the session, while the path requests answer "Invalid path" and go on. The row names
// become test names, so they must be unique and hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Requests, FileFaults,
    ::testing::Values(
        Fault{"WriteOnReadHandle", kOpenRead, 'W', {Arg::I(kHandle), Arg::D("x")}, "database protocol error"},
        Fault{"CloseReadHandleWithBytes", kOpenRead, 'C', {Arg::I(kHandle), Arg::D("x")}, "database protocol error"},
        Fault{"UnknownType", {}, 'Z', {}, "database protocol error"},
        Fault{"WrongCount", {}, 'O', {Arg::S("/f"), Arg::S("r"), Arg::I(-1)}, "protocol argument error"},
        Fault{"WrongKind", {}, 'R', {Arg::S("3")}, "protocol argument error"},
        Fault{"UnknownMode", {}, 'O', {Arg::S("/f"), Arg::S("x"), Arg::I(-1), Arg::I(0)}, "protocol argument error"},
        Fault{
            "TooManyLevels", {}, 'O', {Arg::S("/f"), Arg::S("r"), Arg::I(1001), Arg::I(1)}, "protocol argument error"},
        Fault{"RelationalCommand", {}, 'O', {Arg::S("(select)"), Arg::S("r"), Arg::I(-1), Arg::I(3)},
              "The token is not valid command\n"},
        Fault{"LockOfBadName", {}, 'L', {Arg::S("/a//b"), Arg::I(1)}, "Invalid path"},
        Fault{"CodepagesBeforeListing", {}, 'P', {Arg::S("x")}, "protocol argument error"}),
    [](const ::testing::TestParamInfo<Fault>& info) { return std::string(info.param.name); });

TEST_F(FileRequests, AFailedStagedOpenReleasesItsLock) {
    put("/s", "plain");
    RawSession& s = session();
    // A staged open reads the current copy, which is not there.
    PacketPtr reply = open(s, "/s", "r", 0, 1);
    EXPECT_EQ(render(reply.get()), "F S'No such file or directory\n" + data("/sc") + "'");
    // A count below -1 counts as none: the current copy is read.
    put("/sc", "current");
    reply = open(s, "/s", "r", -7, 1);
    EXPECT_EQ(bytesArg(reply.get(), 1), "current");
    RawSession& other = session("other");
    // Succeeds only if neither the failed open nor the short read before it left a lock on /s.
    reply = open(other, "/s", "w");
    EXPECT_EQ(reply->packetType, 'S') << render(reply.get());
}

TEST_F(FileRequests, DeferredWritesReachTheFile) {
    RawSession& s = session();
    PacketPtr reply = open(s, "/w", "wb");
    int32_t h = orvextest::intArg(reply.get(), 0);
    std::string expected;
    // Sends 50,000 bytes in all, with a new letter for each chunk, so lost or reordered chunks
    // show in the comparison.
    for (int i = 0; i < 50; ++i) {
        std::string chunk(1000, char('A' + i % 26));
        reply = s.request('F', 'W', {Arg::I(h), Arg::D(chunk)});
        ASSERT_EQ(render(reply.get()), "S I1000");
        expected += chunk;
    }
    // The file is compared only after this close, as earlier writes may not have reached it yet.
    // The reply counts just the bytes sent with the close, here none.
    reply = s.request('F', 'C', {Arg::I(h), Arg::D("")});
    EXPECT_EQ(render(reply.get()), "S I0");
    EXPECT_EQ(get("/w"), expected);
}

}  // namespace
