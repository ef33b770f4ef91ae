// Archive and restore through a real orvexd and its helpers, beside zip -r and
// unzip of the same trees in the same run: a tree of 2,000 files of 4 KB and
// one file of 50 MB, in interleaved rounds (min/median/max, seconds). Aim:
// at most 1.5 times the reference. Then the loop's service meanwhile: a
// second client's open-and-read round trips (4 KB files) per second alone and
// while the 50 MB archive runs; aim: at least half the rate alone. The load
// client is this process; its CPU share is printed.
// Usage: bench_archive [rounds, default 5]

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "database/protocol/packet.h"
#include "support/server_fixture.h"

using orvextest::Arg;
using orvextest::PacketPtr;
using orvextest::RawSession;
// Both trees are built once under the server's data directory. One session then alternates orvexd
// jobs with the command-line tools on the same files, and each wall-clock time goes into a
// Figures. Afterwards a second session counts its reads, first with no job running and then while
// the first session's archive job is in progress. One thread drives everything, so that last part
// interleaves the two sessions by hand. A failed check ends the process through fail, so a part
// prints its figures only once all its rounds are complete.
typedef std::chrono::steady_clock Clock;
namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "bench_archive: %s\n", what.c_str());
    std::exit(1);
}

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Bytes that compress about as database text does.
std::string content(size_t n, unsigned seed) {
    static const char* words[] = {"requirement ", "object ", "<link ", "attribute=",        "\"value\" ",
                                  "module ",      "12345 ",  "\n",     "text of the item ", "heading "};
    std::string out;
    // Unsigned arithmetic wraps, so the text depends on the seed alone and is the same in every
    // run; the + 1 gives seed 0 a non-zero start.
    unsigned x = seed * 2654435761u + 1;
    while (out.size() < n) {
        x = x * 1103515245u + 12345u;
        // The low bits of this generator repeat after short periods, so the word is picked from
        // the high half. Seed 0 steps from 1 to 1103527590, whose high half 16838 picks word 8.
        out += words[(x >> 16) % 10];
    }
    // The last word usually runs past n; cutting it gives the exact file size.
    out.resize(n);
    return out;
}

void makeTrees(const std::string& data) {
    for (int i = 0; i < 2000; ++i) {
        // Files 0 to 99 go to d0 and 1900 to 1999 to d19: 20 directories of 100 files.
        std::string dir = data + "/small/d" + std::to_string(i / 100);
        fs::create_directories(dir);
        orvextest::writeFile(dir + "/f" + std::to_string(i) + ".dtc", content(4096, unsigned(i)));
    }
    fs::create_directories(data + "/large");
    orvextest::writeFile(data + "/large/big.dtc", content(50u << 20, 7));
    // These files lie beside the two trees, so the archive jobs don't pack them.
    for (int i = 0; i < 16; ++i)
        orvextest::writeFile(data + "/read" + std::to_string(i), content(4096, 99u + unsigned(i)));
}

// A job request and its reply; progress packets on the way are skipped.
PacketPtr job(RawSession& s, char type, const std::vector<Arg>& args) {
    if (s.send('B', type, args)) fail("send failed: " + s.raw.error());
    for (;;) {
        PacketPtr p = s.reply(600);
        if (!p) fail("no reply: " + s.raw.error());
        // This test has to come before the one for 'S', or the first progress packet would count
        // as a failed job.
        if (p->packetClass == 'B' && p->packetType == 'P') continue;
        if (p->packetType != 'S') fail("job failed");
        return p;
    }
}

void run(const std::string& script, const std::vector<std::string>& args) {
    // The shell takes the word after the script as $0, so "sh" fills that place and args start at
    // $1. Paths passed this way need no quoting of their own.
    std::vector<std::string> all = {"-c", script, "sh"};
    all.insert(all.end(), args.begin(), args.end());
    orvextest::RunResult r = orvextest::runProgram("/bin/sh", all, {}, 600);
    if (r.exit.status != 0) fail("reference failed: " + r.err);
}

struct Figures {
    std::vector<double> samples;
    void add(double s) { samples.push_back(s); }
    // Needs at least one sample. With an even count it takes the upper middle value: of 4 samples,
    // v[2].
    double median() const {
        std::vector<double> v = samples;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }
    void print(const char* name) const {
        std::vector<double> v = samples;
        std::sort(v.begin(), v.end());
        std::printf("  %-28s min %7.3f  median %7.3f  max %7.3f\n", name, v.front(), v[v.size() / 2], v.back());
    }
};

// One open-and-read round trip: open with the whole 4 KB file in the reply.
void openRead(RawSession& s, int i) {
    // The modulo keeps to the 16 files that makeTrees wrote, however far the caller's counter
    // runs.
    PacketPtr reply =
        s.request('F', 'O', {Arg::S("/read" + std::to_string(i % 16)), Arg::S("rb"), Arg::I(-1), Arg::I(0)});
    if (!reply || reply->packetType != 'S') fail("open failed: " + s.raw.error());
}

double cpuSeconds() {
    // RUSAGE_SELF leaves out orvexd and other child processes, so the figure is this client's own
    // user and system time.
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    // Text that isn't a number becomes 0 and is raised to 1, so each Figures gets a sample.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    bench::raiseDescriptorLimit();
    orvextest::OrvexdServer server;
    orvextest::OrvexdServer::Options options;
    options.logLevel = 0;
    options.withLogFile = false;
    if (!server.start(options)) fail("orvexd did not start: " + server.error());
    const std::string data = server.dataDir();
    makeTrees(data);
    orvextest::TempDir scratch("bench-archive");

    RawSession s;
    if (s.open(server.port()) || !s.connect("bench", "benchhost")) fail("connect failed");
    struct Tree {
        explicit Tree(const char* n) : name(n) {}
        const char* name;
        Figures archive, zip, restore, unzip;
    } trees[] = {Tree("small"), Tree("large")};
    for (int round = 0; round < rounds; ++round) {
        for (Tree& t : trees) {
            const std::string name = std::string(t.name) + std::to_string(round) + ".zip";
            auto start = Clock::now();
            // The source path is relative to the data directory, and the archive lands there too,
            // as small0.zip for the first round.
            job(s, 'B', {Arg::S(std::string("/") + t.name), Arg::S(""), Arg::S(""), Arg::S(name)});
            t.archive.add(seconds(start));
            const std::string reference = scratch / name;
            start = Clock::now();
            // After the cd, "." stores names relative to the tree, and $2 must be absolute to
            // still point into scratch.
            run("cd \"$1\" && exec /usr/bin/zip -qr \"$2\" .", {data + "/" + t.name, reference});
            t.zip.add(seconds(start));
            start = Clock::now();
            job(s, 'R', {Arg::S("/" + name), Arg::S("/out/" + name), Arg::L(0)});
            t.restore.add(seconds(start));
            start = Clock::now();
            run("exec /usr/bin/unzip -qo \"$1\" -d \"$2\"", {reference, scratch / ("out-" + name)});
            t.unzip.add(seconds(start));
            // Removal happens outside the timed spans and keeps disk use from growing with the
            // rounds.
            fs::remove_all(data + "/out/" + name);
            fs::remove_all(scratch / ("out-" + name));
            fs::remove(data + "/" + name);
            fs::remove(reference);
        }
    }
    std::printf("archive and restore, %d rounds (seconds)\n", rounds);
    for (const Tree& t : trees) {
        std::printf(" %s tree\n", t.name);
        t.archive.print("orvexd archive");
        t.zip.print("zip -r");
        t.restore.print("orvexd restore");
        t.unzip.print("unzip");
        // These are ratios of medians, not medians of per-round ratios.
        std::printf("  ratio archive/zip %.2f, restore/unzip %.2f (aim: at most 1.5)\n",
                    t.archive.median() / t.zip.median(), t.restore.median() / t.unzip.median());
    }

    // The loop serves a second client while a job runs.
    RawSession reader;
    if (reader.open(server.port()) || !reader.connect("reader", "benchhost")) fail("connect failed");
    Figures alone, during;
    double cpuStart = cpuSeconds();
    auto benchStart = Clock::now();
    for (int round = 0; round < rounds; ++round) {
        int n = 0;
        auto start = Clock::now();
        while (seconds(start) < 1.0) openRead(reader, n++);
        // The last round trip ends a little after the second is up, so the count is divided by the
        // time really spent.
        alone.add(n / seconds(start));

        const std::string name = "load" + std::to_string(round) + ".zip";
        // Sent directly, because job() would block until the archive is finished and leave no time
        // for reads.
        if (s.send('B', 'B', {Arg::S("/large"), Arg::S(""), Arg::S(""), Arg::S(name)})) fail("send failed");
        n = 0;
        start = Clock::now();
        bool done = false;
        while (!done) {
            openRead(reader, n++);
            // After each read, the packets already waiting are drained; a null reply returns to
            // reading. The job's end is therefore noticed only after the read in progress.
            while (PacketPtr p = s.reply(0)) {
                if (p->packetClass == 'B' && p->packetType == 'P') continue;
                if (p->packetType != 'S') fail("archive failed");
                done = true;
                break;
            }
        }
        during.add(n / seconds(start));
        fs::remove(data + "/" + name);
    }
    // CPU time over wall time across both the idle and the loaded spans: 0.5 means half of one
    // core.
    double share = (cpuSeconds() - cpuStart) / seconds(benchStart);
    std::printf("open-and-read round trips of a second client (per second)\n");
    alone.print("alone");
    during.print("during a 50 MB archive");
    std::printf("  ratio during/alone %.2f (aim: at least 0.5); load client CPU share %.0f%%\n",
                during.median() / alone.median(), share * 100.0);
    return 0;
}
