// Starts a real orvexd, measures the request rate of a few active clients
// with no other sessions, then with 1,000 connected idle sessions, and
// prints both rates, their ratio and the server's memory per idle session.
// Aims: the rate with idle sessions within 20% of the rate without; at most
// 32 KB per idle session.
// Usage: bench_idle_sessions [idle sessions, default 1000] [seconds per
// measurement, default 5] [active clients, default 4] [orvexd path,
// default the orvexd of this build]

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "database/protocol/packet.h"
#include "general/net/ipc.h"
#include "support/server_fixture.h"

using namespace OrvexdProtocol;

namespace {

typedef std::chrono::steady_clock Clock;

orvextest::OrvexdServer* server = nullptr;  // stopped on every way out

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "bench_idle_sessions: %s\n", what.c_str());
    // std::exit runs no destructors of main's locals, so the server has to be killed here. The
    // pointer is still null while the arguments are checked.
    if (server) server->kill();
    std::exit(1);
}

// Takes the number after "VmRSS:" in the process's status file, so "VmRSS:  5120 kB" gives 5120.
// Returns -1 when the file can't be opened or has no such line.
long rssKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 6, "VmRSS:") == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// A connected session: management connect without version checks.
struct Client {
    IPC* ipc = nullptr;
    // The first request goes out with id -1 and both numbers 0; connect then takes the id from the
    // reply, and later requests carry it.
    int32_t id = -1, seq = 0, ack = 0;

    bool connect(uint16_t port) {
        if (ipcClientSocket(nullptr, port, "127.0.0.1", &ipc)) return false;
        ipc->setReceiveTimeout(30);
        // The last argument matches the number of arguments added below, as in setOption and
        // getOption.
        dbp_packet* p = dbp_returnPacket('A', 'A', '0', '0', 0, 0, 4);
        dbp_addStringArg(p, "bench");
        dbp_addStringArg(p, "benchhost");
        dbp_addIntegerArg(p, 10);
        dbp_addIntegerArg(p, 5);
        dbp_packet* reply = exchange(p);
        if (!reply || reply->packetType != 'S' || !dbp_getIntegerArg(reply, 0, &id)) return false;
        dbp_destroyPacket(reply);
        return true;
    }
    // Sends with the next numbers and answers the reply (caller frees it).
    dbp_packet* exchange(dbp_packet* p) {
        p->connId = id;
        p->sequenceNumber = seq++;
        p->ackNumber = ack;
        const char* err = dbp_sendPacket(p, ipc);
        // Freed before the error test, so the request is gone whether or not the send worked;
        // callers must not touch it after exchange.
        dbp_destroyPacket(p);
        if (err) return nullptr;
        dbp_packet* reply = nullptr;
        if (dbp_receivePacket(ipc, &reply) || !reply) return nullptr;
        // A reply numbered 7 makes the next request acknowledge 8.
        ack = reply->sequenceNumber + 1;
        return reply;
    }
    bool setOption() {
        dbp_packet* p = dbp_returnPacket('A', 'Y', '0', '0', 0, 0, 2);
        dbp_addStringArg(p, "BenchOption");
        dbp_addStringArg(p, "value");
        dbp_packet* reply = exchange(p);
        bool ok = reply && reply->packetType == 'S';
        dbp_destroyPacket(reply);
        return ok;
    }
    bool getOption() {
        dbp_packet* p = dbp_returnPacket('A', 'X', '0', '0', 0, 0, 1);
        dbp_addStringArg(p, "BenchOption");
        dbp_packet* reply = exchange(p);
        bool ok = reply && reply->packetType == 'S';
        dbp_destroyPacket(reply);
        return ok;
    }
};

// Requests per second of `clients` processes that each run one request after
// another for `seconds`.
double measureRate(uint16_t port, int clients, double seconds) {
    std::vector<pid_t> pids;
    std::vector<int> pipes;
    for (int i = 0; i < clients; ++i) {
        int fds[2];
        if (pipe(fds) != 0) fail("pipe failed");
        pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            // Stays -1 if connecting or setting the option fails, which the parent tells apart
            // from a count of 0.
            long count = -1;
            Client c;
            if (c.connect(port) && c.setOption()) {
                count = 0;
                // The clock starts after connect and setOption, so setup time is not part of the
                // measured window.
                auto end = Clock::now() + std::chrono::duration<double>(seconds);
                while (Clock::now() < end && c.getOption()) ++count;
            }
            // The child leaves by _exit on both paths, so it neither flushes stdio buffers copied
            // from the parent nor runs exit handlers or destructors on its copy of the server
            // object.
            if (write(fds[1], &count, sizeof count) != sizeof count) _exit(1);
            _exit(0);
        }
        // With the parent's write end closed, a child that dies without writing gives end of file
        // below instead of a read that blocks forever.
        close(fds[1]);
        pids.push_back(pid);
        pipes.push_back(fds[0]);
    }
    long total = 0;
    for (size_t i = 0; i < pids.size(); ++i) {
        long count = -1;
        // Blocks until client i is done; the others' counts wait in their pipes. A failed fork
        // also ends here, as no writer is left and read returns 0.
        if (read(pipes[i], &count, sizeof count) != sizeof count || count < 0) fail("an active client failed");
        total += count;
        close(pipes[i]);
        waitpid(pids[i], nullptr, 0);
    }
    return total / seconds;
}

}  // namespace

int main(int argc, char** argv) {
    int idle = argc > 1 ? std::atoi(argv[1]) : 1000;
    double seconds = argc > 2 ? std::atof(argv[2]) : 5.0;
    int active = argc > 3 ? std::atoi(argv[3]) : 4;
    orvextest::OrvexdServer::Options options;
    if (argc > 4) options.program = argv[4];
    options.logLevel = 0;
    options.withLogFile = false;
    // atoi and atof give 0 for text that is not a number, so that is refused here too. It also
    // keeps the divisors idle and seconds above zero.
    if (idle < 1 || seconds <= 0 || active < 1) fail("bad arguments");
    bench::raiseDescriptorLimit();

    orvextest::OrvexdServer orvexd;
    // Set before start, so that fail can also clean up after a start that went wrong.
    server = &orvexd;
    if (!orvexd.start(options)) fail(orvexd.error() + "\n" + orvexd.stderrText());
    const pid_t pid = orvexd.pid();
    const uint16_t port = orvexd.port();
    long rssStart = rssKiB(pid);
    double without = measureRate(port, active, seconds);

    // Read after the first measurement, so memory the server gained under the active load is not
    // charged to the idle sessions.
    long rssBefore = rssKiB(pid);
    std::vector<Client> sessions(static_cast<size_t>(idle));
    for (int i = 0; i < idle; ++i)
        if (!sessions[static_cast<size_t>(i)].connect(port))
            fail("idle session " + std::to_string(i) + " could not connect");
    long rssAfter = rssKiB(pid);

    // The forked clients inherit the idle sockets, but their exit does not end those connections,
    // because this process still holds them open.
    double with = measureRate(port, active, seconds);
    long rssEnd = rssKiB(pid);
    bool alive = orvexd.running();

    double ratio = without > 0 ? with / without : 0;
    // Growth from 20000 to 52000 KiB over 1,000 sessions gives 32.0, which still meets the aim.
    double perSession = static_cast<double>(rssAfter - rssBefore) / idle;
    std::printf("active clients:                  %d, %.1f s per measurement\n", active, seconds);
    std::printf("rate without idle sessions:      %.0f requests/s\n", without);
    std::printf("rate with %d idle sessions:    %.0f requests/s\n", idle, with);
    // The verdict uses the unrounded ratio: 0.7996 prints as 0.800 but counts as missed.
    std::printf("ratio:                           %.3f (aim: at least 0.800) %s\n", ratio,
                ratio >= 0.8 ? "ok" : "MISSED");
    std::printf("server memory:                   %ld KiB at start, %ld before idle sessions, "
                "%ld after, %ld at end\n",
                rssStart, rssBefore, rssAfter, rssEnd);
    std::printf("memory per idle session:         %.1f KiB (aim: at most 32) %s\n", perSession,
                perSession <= 32 ? "ok" : "MISSED");
    std::printf("server still running:            %s\n", alive ? "yes" : "NO");

    for (Client& c : sessions) ipcDelete(c.ipc);
    // Cleared before orvexd goes out of scope, so the global never points to a destroyed object.
    server = nullptr;
    // Only a server that has stopped running changes the exit status here; a missed aim is just
    // printed.
    return alive ? 0 : 1;
}
