// Helpers of the file-request tests: a real orvexd with files prepared in
// its data directory, raw sessions that send file requests, and a compact
// rendering of replies ("S I3 D'abc'", "F S'Invalid path'") to compare
// whole replies against expectations.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "database/protocol/packet.h"
#include "support/server_fixture.h"

namespace filetest {

using orvextest::Arg;
using orvextest::PacketPtr;
using orvextest::RawSession;

// The reply as "<type> <arg> <arg> ...": I<n>, S'<text>', D'<bytes>'.
inline std::string render(const OrvexdProtocol::dbp_packet* p) {
    if (!p) return "(none)";
    std::string out(1, p->packetType);
    for (const OrvexdProtocol::dbp_arg* a = p->firstArg; a; a = a->next) {
        out += ' ';
        switch (a->kind) {
        case 'I': out += "I" + std::to_string(a->intValue); break;
        case 'L': out += "L" + std::to_string(a->int64Value); break;
        case 'S': out += "S'" + std::string(a->text ? a->text : "") + "'"; break;
        default: out += "D'" + std::string(a->data ? a->data : "", size_t(a->length)) + "'"; break;
        }
    }
    return out;
}

// Data argument n as bytes ("" when absent).
inline std::string bytesArg(const OrvexdProtocol::dbp_packet* p, int n) {
    const OrvexdProtocol::dbp_arg* a = p ? p->firstArg : nullptr;
    for (int i = 0; a && i < n; ++i) a = a->next;
    if (!a || a->kind != 'D' || !a->data) return std::string();
    return std::string(a->data, size_t(a->length));
}

// The sequence of a directory's item version as 'F','V' writes it (eight
// hexadecimal digits), or the rendered reply when it holds none.
inline std::string itemSequence(RawSession& s, const std::string& dir) {
    PacketPtr reply = s.request('F', 'V', {Arg::S(dir)});
    const std::string text = orvextest::textArg(reply.get(), 0);
    const size_t at = text.find("<Sequence <");
    return at == std::string::npos ? render(reply.get()) : text.substr(at + 11, 8);
}

// A request that takes a client path: its type and arguments.
struct PathRequest {
    char type;
    std::vector<Arg> args;
};

// Every request that takes a client path, with bad as one of its paths: open
// in each mode, delete under each policy, copy and rename from and to it,
// mkdir, listing, new index, item version, module listing, tree copy from and
// to it, tree delete. Each answers "Invalid path" for a path it refuses. The
// other path of a pair is "/ok" (a file) or "/sub" (a directory); what one
// would make is "/copy", "/moved" or "/gcopy".
inline std::vector<PathRequest> requestsNaming(const std::string& bad) {
    std::vector<PathRequest> requests;
    for (const char* mode : {"r", "rb", "w", "wb", "a", "ab"})
        requests.push_back({'O', {Arg::S(bad), Arg::S(mode), Arg::I(-1), Arg::I(0)}});
    for (int policy : {0, 1, 2}) requests.push_back({'D', {Arg::S(bad), Arg::I(policy)}});
    requests.push_back({'K', {Arg::S(bad), Arg::S("/copy")}});
    requests.push_back({'K', {Arg::S("/ok"), Arg::S(bad)}});
    requests.push_back({'N', {Arg::S(bad), Arg::S("/moved")}});
    requests.push_back({'N', {Arg::S("/ok"), Arg::S(bad)}});
    for (char type : {'M', 'H', 'I', 'V'}) requests.push_back({type, {Arg::S(bad)}});
    requests.push_back({'Y', {Arg::S(bad), Arg::I(1)}});
    requests.push_back({'G', {Arg::S(bad), Arg::S("/gcopy")}});
    requests.push_back({'G', {Arg::S("/sub"), Arg::S(bad)}});
    requests.push_back({'X', {Arg::S(bad)}});
    return requests;
}

// A started server and its sessions.
class FileServer : public ::testing::Test {
protected:
    void SetUp() override { startServer({}); }

    void startServer(const std::vector<std::string>& extra) {
        orvextest::OrvexdServer::Options options;
        options.extraArgs = extra;
        ASSERT_TRUE(server.start(options)) << server.error() << server.stderrText();
    }

    // A connected session (management connect, no challenge).
    RawSession& session(const std::string& user = "filer") {
        sessions.emplace_back(new RawSession());
        RawSession& s = *sessions.back();
        EXPECT_EQ(s.open(server.port()), nullptr);
        EXPECT_TRUE(s.connect(user, "filehost"));
        return s;
    }

    std::string data(const std::string& relative) const { return server.dataDir() + relative; }
    void put(const std::string& relative, const std::string& bytes) {
        std::filesystem::create_directories(std::filesystem::path(data(relative)).parent_path());
        orvextest::writeFile(data(relative), bytes);
    }
    std::string get(const std::string& relative) const { return orvextest::readFile(data(relative)); }
    bool present(const std::string& path) const {
        struct stat st;
        return lstat(path.c_str(), &st) == 0;
    }

    // Opens for reading and answers the reply.
    static PacketPtr open(RawSession& s, const std::string& path, const std::string& mode = "rb", int32_t count = -1,
                          int32_t kind = 0) {
        return s.request('F', 'O', {Arg::S(path), Arg::S(mode), Arg::I(count), Arg::I(kind)});
    }
    // The session ended: an error reply with text, then the connection closes.
    static void expectEnded(RawSession& s, const PacketPtr& reply, const std::string& text) {
        ASSERT_TRUE(reply) << s.raw.error();
        EXPECT_EQ(render(reply.get()), "F S'" + text + "'");
        EXPECT_TRUE(s.raw.waitClosed(10));
        s.raw.close();  // the server ends the session once the client has closed
    }

    orvextest::OrvexdServer server;
    std::vector<std::unique_ptr<RawSession>> sessions;
};

}  // namespace filetest
