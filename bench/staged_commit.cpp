// One staged update of 100 files of 4 KB committed through a real orvexd
// (each file opened for a staged write and closed with its bytes, then the
// commit, timed until its roll has run), beside a plain loop in this process
// that does the same file work: the staged copies written and made durable
// with one syncfs, the journal record written and fdatasynced, the renames
// and one fsync of the directory. A second plain loop makes the copies
// durable with one fdatasync each (and a sync of their directory) instead,
// the other way the commit could take; the figures show why it takes the
// first. Rounds take turns; prints min, median and max of each, the ratios
// of the medians (aim: the server at most 1.5 times the plain loop with the
// same syncs) and the load client's CPU share.
// Usage: bench_staged_commit [rounds, default 7] [files, default 100]
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "support/server_fixture.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using orvextest::Arg;
using orvextest::PacketPtr;

const size_t kFileBytes = 4096;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "bench_staged_commit: %s\n", what.c_str());
    std::exit(1);
}

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double cpuSeconds() {
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void check(bool ok, const char* what) {
    if (!ok) fail(what);
}

// The whole update through the server, until the roll after the reply ran.
double serverRound(orvextest::RawSession& s, int files, int round) {
    const std::string bytes(kFileBytes, char('a' + round % 26));
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < files; ++i) {
        const std::string path = "/bench/f" + std::to_string(i) + ".dt";
        PacketPtr opened = s.request('F', 'O', {Arg::S(path), Arg::S("wb"), Arg::I(i == 0 ? 1 : 0), Arg::I(1)});
        check(opened && opened->packetType == 'S', "staged open refused");
        PacketPtr closed = s.request('F', 'C', {Arg::I(orvextest::intArg(opened.get(), 0)), Arg::D(bytes)});
        check(closed && closed->packetType == 'S', "staged close refused");
    }
    PacketPtr committed = s.request('C', 'C', {Arg::I(1)});
    check(committed && committed->packetType == 'S', "commit refused");
    // The session reads its next request once the roll has run.
    PacketPtr probe = s.request('F', 'E', {Arg::S("/bench"), Arg::I(1)});
    check(probe && probe->packetType == 'S', "probe refused");
    return millisecondsSince(start);
}

void writeAll(int fd, const std::string& bytes) {
    check(write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size()), "write failed");
}

void syncDirectory(const std::string& dir) {
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    check(fd >= 0 && fsync(fd) == 0, "directory sync failed");
    close(fd);
}

// The same file work in process; oneSync: a syncfs in place of the copies'
// fdatasyncs.
double plainRound(const std::string& dir, int files, int round, bool oneSync) {
    const std::string bytes(kFileBytes, char('a' + round % 26));
    const Clock::time_point start = Clock::now();
    std::string record = "record " + std::to_string(round + 1) + "\n";
    for (int i = 0; i < files; ++i) {
        const std::string path = dir + "/f" + std::to_string(i) + ".dt";
        const int fd = open((path + "n").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        check(fd >= 0, "open failed");
        writeAll(fd, bytes);
        if (!oneSync) check(fdatasync(fd) == 0, "fdatasync failed");
        close(fd);
        record += "entry 0 bench/f" + std::to_string(i) + ".dt\n";
    }
    if (oneSync) {
        const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
        check(fd >= 0 && syncfs(fd) == 0, "syncfs failed");
        close(fd);
    } else {
        syncDirectory(dir);
    }
    record += "end\n";
    const int journal = open((dir + "/journal").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    check(journal >= 0, "journal open failed");
    writeAll(journal, record);
    check(fdatasync(journal) == 0, "journal sync failed");
    for (int i = 0; i < files; ++i) {
        const std::string path = dir + "/f" + std::to_string(i) + ".dt";
        check(rename((path + "n").c_str(), (path + "c").c_str()) == 0, "rename failed");
    }
    syncDirectory(dir);
    check(ftruncate(journal, 0) == 0, "journal truncate failed");
    close(journal);
    return millisecondsSince(start);
}

struct Figures {
    std::vector<double> ms;
    double median() const {
        std::vector<double> sorted = ms;
        std::sort(sorted.begin(), sorted.end());
        return sorted[sorted.size() / 2];
    }
    void print(const char* name) const {
        std::vector<double> sorted = ms;
        std::sort(sorted.begin(), sorted.end());
        std::printf("%-34s min %8.1f ms  median %8.1f ms  max %8.1f ms\n", name, sorted.front(), median(),
                    sorted.back());
    }
};

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    const int files = argc > 2 ? std::max(1, std::atoi(argv[2])) : 100;
    bench::raiseDescriptorLimit();

    orvextest::OrvexdServer server;
    orvextest::OrvexdServer::Options options;
    options.logLevel = 0;
    if (!server.start(options)) fail("orvexd did not start: " + server.error() + server.stderrText());
    std::filesystem::create_directories(server.dataDir() + "/bench");
    orvextest::RawSession client;
    if (client.open(server.port()) || !client.connect("bench", "benchhost")) fail("no connection");
    orvextest::TempDir plain;
    if (plain.path().empty()) fail("no temporary folder");

    Figures served, perFile, oneSync;
    double clientCpu = 0, servedWall = 0;
    serverRound(client, files, 0);  // warm up: the current copies exist from here on
    plainRound(plain.path(), files, 0, false);
    for (int r = 1; r <= rounds; ++r) {
        const double cpuBefore = cpuSeconds();
        served.ms.push_back(serverRound(client, files, r));
        clientCpu += cpuSeconds() - cpuBefore;
        servedWall += served.ms.back() / 1000.0;
        perFile.ms.push_back(plainRound(plain.path(), files, r, false));
        oneSync.ms.push_back(plainRound(plain.path(), files, r, true));
    }

    std::printf("one staged update of %d files of %zu bytes, %d rounds taking turns\n", files, kFileBytes, rounds);
    served.print("orvexd: open, close, commit, roll");
    perFile.print("plain loop, fdatasync per copy");
    oneSync.print("plain loop, one syncfs");
    std::printf("orvexd / plain loop with the same syncs (one syncfs): %.2f (aim: at most 1.5)\n",
                served.median() / oneSync.median());
    std::printf("orvexd / plain loop with fdatasync per copy: %.2f\n", served.median() / perFile.median());
    std::printf("plain loop with one syncfs / with fdatasync per copy: %.2f\n", oneSync.median() / perFile.median());
    std::printf("load client CPU: %.1f%% of the server rounds' time\n", 100.0 * clientCpu / servedWall);
    return 0;
}
