// Name-index requests of a real orvexd. Look-ups: an index of 100,000 names
// is written into the data directory, then one client looks names up by
// 'I','G' one after another, beside the same look-ups in a
// std::unordered_map loaded from the same file; interleaved rounds, min,
// median and max per look-up and the ratio. Creates: 1,000 'I','C' one by
// one (each rewrites the whole file) into indexes that start empty, with
// 10,000 and with 100,000 names, beside a plain loop that does the same
// rewrite (the file written and synced, the backup linked, the rename, the
// directory synced); the time per create against the file's size shows
// whether the cost grows with the index.
// Usage: bench_name_index [names, default 100000] [look-ups per round,
//        default 2000] [orvexd path, default the orvexd of this build]

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "database/protocol/packet.h"
#include "support/server_fixture.h"

namespace {

using orvextest::Arg;
using orvextest::PacketPtr;
using orvextest::RawSession;
typedef std::chrono::steady_clock Clock;

orvextest::OrvexdServer* server = nullptr;  // stopped on every way out

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "bench_name_index: %s\n", what.c_str());
    if (server) server->kill();
    std::exit(1);
}

std::string name(int n) { return "Requirement-" + std::to_string(1000000 + n) + "-item"; }

// The bytes of an index file holding names 0 .. count-1 with ids from 0x1000000.
std::string indexText(int count) {
    std::string text;
    char line[64];
    std::snprintf(line, sizeof line, "%7x %8x %8x\n", 0x1000000 + count, 0x2468ace0u, 0x60000000u);
    text += line;
    for (int i = 0; i < count; ++i) {
        std::snprintf(line, sizeof line, "%7x ", 0x1000000 + i);
        text += line;
        text += name(i);
        text += '\n';
    }
    return text;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double cpuSeconds() {
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Spread {
    double min, median, max;
};
Spread spread(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return {values.front(), values[values.size() / 2], values.back()};
}

// Per look-up seconds of one round through the server, and the client's CPU share.
double serverLookUps(RawSession& s, const std::vector<std::string>& names, double& clientShare) {
    const double cpu = cpuSeconds();
    const auto start = Clock::now();
    for (const std::string& n : names) {
        PacketPtr reply = s.request('I', 'G', {Arg::S(""), Arg::S("big"), Arg::S(n), Arg::S("")});
        if (!reply || reply->packetType != 'S' || orvextest::textArg(reply.get(), 0).size() != 7)
            fail("look-up of " + n + " failed");
    }
    const double wall = seconds(Clock::now() - start);
    clientShare = (cpuSeconds() - cpu) / wall;
    return wall / double(names.size());
}

double mapLookUps(const std::unordered_map<std::string, std::string>& map, const std::vector<std::string>& names) {
    size_t found = 0;
    const int repeats = 100;  // a round of map look-ups is too short to time alone
    const auto start = Clock::now();
    for (int r = 0; r < repeats; ++r)
        for (const std::string& n : names) {
            auto it = map.find(n);
            found += it != map.end() ? it->second.size() : 0;
        }
    const double wall = seconds(Clock::now() - start);
    if (found != names.size() * 7 * repeats) fail("a name is missing from the map");
    return wall / double(names.size() * repeats);
}

// The map the reference reads from the same file: name -> id text.
std::unordered_map<std::string, std::string> loadMap(const std::string& path) {
    const std::string text = orvextest::readFile(path);
    std::unordered_map<std::string, std::string> map;
    size_t at = text.find('\n') + 1;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) break;
        map.emplace(text.substr(at + 8, end - at - 8), text.substr(at, 7));
        at = end + 1;
    }
    return map;
}

bool writeSynced(const std::string& path, const std::string& text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size()) && ::fsync(fd) == 0;
    return ::close(fd) == 0 && ok;
}

// The plain rewrite of one create: the whole file to the new copy, synced,
// the current copy linked as the backup, the rename, the directory synced.
void plainCreate(const std::string& dir, const std::string& base, std::string& text, int n) {
    char line[16];
    std::snprintf(line, sizeof line, "%7x ", 0x2000000 + n);
    text += line + name(n) + "\n";
    const std::string c = base + "c", b = base + "b", copy = base + "n";
    if (!writeSynced(copy, text)) fail("plain write failed");
    ::unlink(b.c_str());
    if (::link(c.c_str(), b.c_str()) != 0 || ::rename(copy.c_str(), c.c_str()) != 0) fail("plain rename failed");
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    const int names = argc > 1 ? std::atoi(argv[1]) : 100000;
    const int perRound = argc > 2 ? std::atoi(argv[2]) : 2000;
    orvextest::OrvexdServer::Options options;
    if (argc > 3) options.program = argv[3];
    options.logLevel = 0;
    options.withLogFile = false;
    if (names < 1000 || perRound < 1) fail("bad arguments");

    orvextest::OrvexdServer orvexd;
    server = &orvexd;
    const std::string big = orvexd.dataDir() + "/big.ixc";
    orvextest::writeFile(big, indexText(names));
    const std::vector<int> sizes = {0, names / 10, names};
    for (int size : sizes) {
        orvextest::writeFile(orvexd.dataDir() + "/grow" + std::to_string(size) + ".ixc", indexText(size));
        orvextest::writeFile(orvexd.dataDir() + "/plain" + std::to_string(size) + ".ixc", indexText(size));
    }
    if (!orvexd.start(options)) fail(orvexd.error() + "\n" + orvexd.stderrText());
    RawSession s;
    if (s.open(orvexd.port()) || !s.connect("bench", "benchhost")) fail("could not connect");

    // Look-ups.
    const std::unordered_map<std::string, std::string> map = loadMap(big);
    std::mt19937 random(20261227);
    std::vector<double> viaServer, viaMap, shares;
    const int rounds = 5;
    for (int round = 0; round < rounds; ++round) {
        std::vector<std::string> wanted;
        for (int i = 0; i < perRound; ++i) wanted.push_back(name(int(random() % unsigned(names))));
        double share = 0;
        viaServer.push_back(serverLookUps(s, wanted, share));
        shares.push_back(share);
        viaMap.push_back(mapLookUps(map, wanted));
    }
    const Spread sv = spread(viaServer), mp = spread(viaMap), sh = spread(shares);
    std::printf("index of %d names, %ld bytes; %d rounds of %d look-ups by name\n", names,
                long(orvextest::readFile(big).size()), rounds, perRound);
    std::printf("  'I','G' through orvexd:    min %8.1f  median %8.1f  max %8.1f us per look-up\n", sv.min * 1e6,
                sv.median * 1e6, sv.max * 1e6);
    std::printf("  std::unordered_map:        min %8.3f  median %8.3f  max %8.3f us per look-up\n", mp.min * 1e6,
                mp.median * 1e6, mp.max * 1e6);
    std::printf("  ratio (medians):           %.0f\n", sv.median / mp.median);
    std::printf("  load client CPU share:     median %.0f%%\n", sh.median * 100);

    // Creates, each a rewrite of the whole file.
    const int creates = 1000;
    std::printf("%d creates one by one (time per create; the plain loop does the same rewrite)\n", creates);
    std::printf("  %12s %14s %14s %14s %14s %8s\n", "start names", "start bytes", "end bytes", "orvexd us", "plain us",
                "ratio");
    for (int size : sizes) {
        const std::string stem = std::to_string(size);
        std::vector<double> viaOrvexd, viaPlain;
        std::string text = indexText(size);
        const std::string plainBase = orvexd.dataDir() + "/plain" + stem + ".ix";
        const long startBytes = long(text.size());
        for (int i = 0; i < creates; ++i) {
            const auto start = Clock::now();
            PacketPtr reply = s.request('I', 'C', {Arg::S(""), Arg::S("grow" + stem), Arg::S("new-" + name(i))});
            viaOrvexd.push_back(seconds(Clock::now() - start));
            if (!reply || reply->packetType != 'S') fail("create failed");
            const auto plainStart = Clock::now();
            plainCreate(orvexd.dataDir(), plainBase, text, i);
            viaPlain.push_back(seconds(Clock::now() - plainStart));
        }
        const long endBytes = long(orvextest::readFile(orvexd.dataDir() + "/grow" + stem + ".ixc").size());
        const Spread o = spread(viaOrvexd), p = spread(viaPlain);
        std::printf("  %12d %14ld %14ld %14.1f %14.1f %8.2f\n", size, startBytes, endBytes, o.median * 1e6,
                    p.median * 1e6, o.median / p.median);
        std::printf("  %12s %14s %14s   min %.1f max %.1f   min %.1f max %.1f\n", "", "", "", o.min * 1e6, o.max * 1e6,
                    p.min * 1e6, p.max * 1e6);
    }
    const bool alive = orvexd.running();
    std::printf("server still running:        %s\n", alive ? "yes" : "NO");
    server = nullptr;
    return alive ? 0 : 1;
}
