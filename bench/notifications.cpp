// Cost of data-change notifications on the commit path, twice.
// Through orvexd: one client commits staged updates of one file each ('F','O'
// and 'F','C' under a staged kind, then 'C','C' with the update's "DcnMessages"
// list of one container) to two servers, one with notifications on (a real
// broker, one independent subscriber) and one with them off, taking turns;
// a last run stops the broker a third of the way through.
// In process: each commit does the file work of a staged commit of one file
// (the staged copy written, renamed over the current copy, the directory's
// version bumped and saved); with notifications on it then builds and
// publishes that commit's notification as the commit does (the container's
// version advanced and saved again). A third kind of run publishes the same
// text ready made, which is the hand-over alone.
// Aim: at most 1.2 times slower with notifications on, every notification
// received, and a broker that stops costing nothing beyond the hand-over (the
// rate stays within 1.2 times).
// Usage: bench_notifications [commits per run, default 1000] [rounds, default 5]
//                            [folder of the in-process data directory, default /tmp]
// (a tmpfs folder such as /dev/shm leaves out the disk's syncs, which on a
// shared disk vary more than everything else together; the servers' data
// directories are under /tmp)
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "database/store/data_dir.h"
#include "database/store/item_version.h"
#include "database/store/token_reader.h"
#include "database/store/token_writer.h"
#include "general/runtime/str.h"
#include "server/messaging/data_change_notifications.h"
#include "support/broker_fixture.h"
#include "support/notification_text.h"
#include "support/server_fixture.h"
#include "support/stomp_peer.h"

namespace {

using Clock = std::chrono::steady_clock;
using DCN = DataChangeNotifications;
using orvextest::Arg;
using orvextest::PacketPtr;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "bench_notifications: %s\n", what.c_str());
    std::exit(1);
}

// One commit's file work: the staged copy written, renamed over the current
// copy, and the version of the directory bumped and saved.
void commitFile(const std::string& data, int n) {
    const std::string file = data + "/item/file.dat", staged = file + "n", current = file + "c";
    {
        TokenWriter w(staged.c_str(), true);
        w.writeStringLn("Content", "commit " + std::to_string(n));
        if (const char* e = w.close()) fail(std::string("write failed: ") + e);
    }
    if (rename(staged.c_str(), current.c_str()) != 0) fail("rename failed");
    ItemVersion version("/item");
    ++version;
    if (const char* e = version.save()) fail(std::string("version save failed: ") + e);
}

// A commit's notification list as the client sends it with the commit.
std::string notificationList(int n) {
    return orvextest::dcnList(
        {{"DcnContainer", {{"Directory", "/item"}, {"Uri", "urn:item:" + std::to_string(n)}, {"Name", "contents"}}}});
}

// The notification published as the commit does: the list read as a token
// stream and handed to the service.
void notify(const std::string& list) {
    std::string text = list;
    TokenReader reader(text, nullptr);
    if (char* e = DCN::sendDcn(reader)) Str_Delete_Ex(nullptr, e);
    reader.close();
}

// The same notification ready made: only its hand-over to the producer.
void notifyReadyMade(int n) {
    const std::string text = "<dcmessage><dc uri=\"urn:item:" + std::to_string(n) +
                             "\" kpzSequence=\"00000001\" workingSet=\"\" kpzTimestamp=\"0\" >"
                             "<invalidation name=\"contents\" /></dc></dcmessage>";
    if (char* e = DCN::sendDcn(text)) Str_Delete_Ex(nullptr, e);
}

enum Kind { Off, On, ReadyMade };

struct Run {
    double rate = 0;  // commits per second
    double slowestMs = 0;  // the slowest single commit
};

Run run(const std::string& data, int commits, Kind kind, int stopAt = -1, orvextest::Broker* broker = nullptr) {
    std::vector<std::string> lists;
    if (kind == On)
        for (int n = 0; n < commits; ++n) lists.push_back(notificationList(n));
    Run r;
    double seconds = 0;  // the commits' own time: a broker's stop is not counted
    for (int n = 0; n < commits; ++n) {
        if (n == stopAt) broker->stop();
        const auto start = Clock::now();
        commitFile(data, n);
        if (kind == On) notify(lists[n]);
        if (kind == ReadyMade) notifyReadyMade(n);
        const double took = std::chrono::duration<double>(Clock::now() - start).count();
        seconds += took;
        r.slowestMs = std::max(r.slowestMs, took * 1000);
    }
    r.rate = commits / seconds;
    return r;
}

// One client of a real orvexd committing one-file staged updates one after
// another, each with its notification list.
class Committer {
public:
    explicit Committer(uint16_t port) {
        if (s_.open(port) || !s_.connect("bench", "benchhost")) fail("no session with orvexd");
    }
    void commit(int n, const std::string& list) {
        PacketPtr opened = s_.request('F', 'O', {Arg::S("/item/file.dat"), Arg::S("wb"), Arg::I(-1), Arg::I(1)});
        if (!opened || opened->packetType != 'S') fail("the staged open failed");
        PacketPtr closed =
            s_.request('F', 'C', {Arg::I(orvextest::intArg(opened.get(), 0)), Arg::D("commit " + std::to_string(n))});
        if (!closed || closed->packetType != 'S') fail("the staged close failed");
        PacketPtr done = s_.request('C', 'C', {Arg::I(1), Arg::S(list)});
        if (!done || done->packetType != 'S') fail("the commit failed");
    }
    // The roll follows the commit's reply; the session reads its next
    // request only once it has run.
    void settle() {
        if (!s_.request('F', 'E', {Arg::S("/"), Arg::I(1)})) fail("the session ended");
    }

private:
    orvextest::RawSession s_;
};

// commits staged commits through c; each commit's time runs from its open to
// the next one's (its roll included). The broker's stop is not counted.
Run serverRun(Committer& c, int commits, int stopAt = -1, orvextest::Broker* broker = nullptr) {
    std::vector<std::string> lists;
    for (int n = 0; n < commits; ++n) lists.push_back(notificationList(n));
    Run r;
    double seconds = 0;
    for (int n = 0; n < commits; ++n) {
        if (n == stopAt) {
            c.settle();
            broker->stop();
        }
        const auto start = Clock::now();
        c.commit(n, lists[n]);
        if (n + 1 == commits) c.settle();
        const double took = std::chrono::duration<double>(Clock::now() - start).count();
        seconds += took;
        r.slowestMs = std::max(r.slowestMs, took * 1000);
    }
    r.rate = commits / seconds;
    return r;
}

double cpuSeconds() {
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void startServer(orvextest::OrvexdServer& server, const orvextest::Broker* broker) {
    orvextest::OrvexdServer::Options options;
    options.logLevel = 0;
    if (broker) {
        options.settings["dcnEnabled"] = "True";
        options.settings["dcnBrokerUri"] = broker->uri();
        options.settings["dcnChannelName"] = "changes";
    }
    if (!server.start(options)) fail("orvexd did not start: " + server.error() + server.stderrText());
    if (mkdir((server.dataDir() + "/item").c_str(), 0700) != 0) fail("no item directory");
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int commits = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    std::string data = (argc > 3 ? std::string(argv[3]) : std::string("/tmp")) + "/orvex-bench-dcn.XXXXXX";
    if (!mkdtemp(&data[0]) || mkdir((data + "/item").c_str(), 0700) != 0) fail("no data directory");
    OrvexdProtocol::db_data_dir = Str_Save_Ex(nullptr, data.c_str());

    orvextest::Broker broker;
    if (!broker.start()) fail("the broker did not start: " + broker.error());
    orvextest::StompPeer subscriber;
    if (!subscriber.open(broker.port()).empty() || !subscriber.subscribe("/topic/changes").empty())
        fail("the subscriber could not subscribe");
    DCN::createDcnProducer(broker.uri(), "changes");
    notify(notificationList(-1));  // connected before the first timed run
    if (subscriber.waitFor(1).size() != 1) fail("the first notification did not arrive");
    subscriber.clear();

    std::vector<double> off, on, readyMade, ratio, handOverRatio;
    double slowestOn = 0;
    for (int round = 0; round < rounds; ++round) {
        off.push_back(run(data, commits, Off).rate);
        const Run r = run(data, commits, On);
        on.push_back(r.rate);
        slowestOn = std::max(slowestOn, r.slowestMs);
        readyMade.push_back(run(data, commits, ReadyMade).rate);
        ratio.push_back(off.back() / on.back());
        handOverRatio.push_back(off.back() / readyMade.back());
    }
    const size_t sent = static_cast<size_t>(commits) * rounds * 2;
    const size_t received = subscriber.waitFor(sent, 60000).size();

    // The broker stops a third of the way through a run.
    const double offAgain = run(data, commits, Off).rate;
    const double onAgain = run(data, commits, On).rate;
    const Run stopped = run(data, commits, On, commits / 3, &broker);
    const int missed = DCN::getNumberOfFailedDcns();
    DCN::deleteDcnProducer();

    // Through orvexd, the broker back on its port.
    if (!broker.start()) fail("the broker did not start again: " + broker.error());
    orvextest::StompPeer serverSubscriber;
    if (!serverSubscriber.open(broker.port()).empty() || !serverSubscriber.subscribe("/topic/changes").empty())
        fail("the subscriber could not subscribe again");
    orvextest::OrvexdServer offServer, onServer;
    startServer(offServer, nullptr);
    startServer(onServer, &broker);
    Committer offClient(offServer.port()), onClient(onServer.port());
    onClient.commit(-1, notificationList(-1));  // connected before the first timed run
    if (serverSubscriber.waitFor(1).size() != 1) fail("the first notification through orvexd did not arrive");
    serverSubscriber.clear();
    std::vector<double> serverOff, serverOn, serverRatio;
    double serverSlowestOn = 0;
    const auto serverStart = Clock::now();
    const double cpuStart = cpuSeconds();
    for (int round = 0; round < rounds; ++round) {
        serverOff.push_back(serverRun(offClient, commits).rate);
        const Run r = serverRun(onClient, commits);
        serverOn.push_back(r.rate);
        serverSlowestOn = std::max(serverSlowestOn, r.slowestMs);
        serverRatio.push_back(serverOff.back() / serverOn.back());
    }
    const double clientShare =
        (cpuSeconds() - cpuStart) / std::chrono::duration<double>(Clock::now() - serverStart).count();
    const size_t serverSent = static_cast<size_t>(commits) * rounds;
    const size_t serverReceived = serverSubscriber.waitFor(serverSent, 60000).size();
    const double serverOffAgain = serverRun(offClient, commits).rate;
    const double serverOnAgain = serverRun(onClient, commits).rate;
    serverSubscriber.waitFor(serverSent + commits, 60000);
    serverSubscriber.clear();
    const Run serverStopped = serverRun(onClient, commits, commits / 3, &broker);
    const size_t beforeStop = serverSubscriber.received().size();

    auto row = [](const char* name, const std::vector<double>& v) {
        std::printf("%-42s min %9.0f  median %9.0f  max %9.0f commits/s\n", name, *std::min_element(v.begin(), v.end()),
                    median(v), *std::max_element(v.begin(), v.end()));
    };
    auto ratios = [](const char* name, const std::vector<double>& v) {
        std::printf("%-42s min %5.2f  median %5.2f  max %5.2f (aim at most 1.20)\n", name,
                    *std::min_element(v.begin(), v.end()), median(v), *std::max_element(v.begin(), v.end()));
    };
    std::printf("Through orvexd: %d staged commits of one file per run, %d rounds taking turns, one client, data "
                "directories in /tmp\n",
                commits, rounds);
    row("notifications off (reference)", serverOff);
    row("notifications on, real broker, 1 subscriber", serverOn);
    ratios("slowdown with notifications on", serverRatio);
    std::printf("slowest single commit with notifications on: %.2f ms\n", serverSlowestOn);
    std::printf("subscriber received %zu of %zu notifications\n", serverReceived, serverSent);
    std::printf("load client (with the subscriber's reader) used %.0f%% of one core\n", clientShare * 100);
    std::printf("broker stopped after %d commits: %.0f commits/s against %.0f with it up (%.2f times) and %.0f off "
                "(%.2f times), slowest commit %.2f ms, %zu notifications received before the stop\n",
                commits / 3, serverStopped.rate, serverOnAgain, serverOnAgain / serverStopped.rate, serverOffAgain,
                serverOffAgain / serverStopped.rate, serverStopped.slowestMs, beforeStop);
    std::printf("\nIn process: %d commits of one file per run, %d rounds taking turns, data directory in %s\n", commits,
                rounds, argc > 3 ? argv[3] : "/tmp");
    row("notifications off (reference)", off);
    row("notifications on, real broker, 1 subscriber", on);
    row("ready-made text on (the hand-over alone)", readyMade);
    ratios("slowdown with notifications on", ratio);
    ratios("slowdown from the hand-over alone", handOverRatio);
    std::printf("slowest single commit with notifications on: %.2f ms\n", slowestOn);
    std::printf("subscriber received %zu of %zu notifications\n", received, sent);
    std::printf("broker stopped after %d commits: %.0f commits/s against %.0f with it up (%.2f times) and %.0f off "
                "(%.2f times), slowest commit %.2f ms, %d notifications counted as missed\n",
                commits / 3, stopped.rate, onAgain, onAgain / stopped.rate, offAgain, offAgain / stopped.rate,
                stopped.slowestMs, missed);
    orvextest::removeTree(data);
    return received == sent && serverReceived == serverSent ? 0 : 1;
}
