// Starts a real orvexd, measures the request rate of a few active clients
// with no other sessions, then with 1,000 connected idle sessions, and
// prints both rates, their ratio and the server's memory per idle session.
// Aims: the rate with idle sessions within 20% of the rate without; at most
// 32 KB per idle session.
// Usage: bench_idle_sessions [idle sessions, default 1000] [seconds per
// measurement, default 5] [active clients, default 4] [orvexd path]

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <chrono>
#include <fstream>

#include "bench/bench_support.h"
#include "database/protocol/packet.h"
#include "database/store/data_dir.h"
#include "general/runtime/str.h"
#include "general/net/ipc.h"

using namespace OrvexdProtocol;

namespace {

typedef std::chrono::steady_clock Clock;

pid_t serverPid = -1;  // stopped on every way out

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "bench_idle_sessions: %s\n", what.c_str());
    if (serverPid > 0) {
        kill(serverPid, SIGKILL);
        waitpid(serverPid, nullptr, 0);
    }
    std::exit(1);
}

uint16_t freePort() {
    uint16_t port = bench::freeLoopbackPort();
    if (port == 0) fail("no free port");
    return port;
}

long rssKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 6, "VmRSS:") == 0) return std::atol(line.c_str() + 6);
    return -1;
}

struct Server {
    pid_t pid = -1;
    uint16_t port = 0;
    std::string root;

    void start(const std::string& program) {
        char pattern[] = "/tmp/orvex-bench-XXXXXX";
        if (!mkdtemp(pattern)) fail("no temporary directory");
        root = pattern;
        std::string home = root + "/home", data = root + "/data";
        mkdir(home.c_str(), 0700);
        mkdir(data.c_str(), 0700);
        if (const char* err = bench::writeCurrentFormat(data)) fail(std::string("writing the settings failed: ") + err);
        port = freePort();
        std::string portText = std::to_string(port);
        pid = fork();
        if (pid < 0) fail("fork failed");
        serverPid = pid;
        if (pid == 0) {
            int out = open((root + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, 1);
            dup2(out, 2);
            execl(program.c_str(), program.c_str(), "-H", home.c_str(), "-s", data.c_str(), "-p", portText.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 300; ++i) {
            IPC* probe = nullptr;
            if (!ipcClientSocket(nullptr, port, "127.0.0.1", &probe)) {
                ipcDelete(probe);
                return;
            }
            int status;
            if (waitpid(pid, &status, WNOHANG) == pid) fail("orvexd ended at start-up; see " + root + "/stderr");
            usleep(100000);
        }
        fail("orvexd did not listen");
    }
    void stop() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        std::string cmd = "rm -rf '" + root + "'";
        if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", root.c_str());
    }
};

// A connected session: management connect without version checks.
struct Client {
    IPC* ipc = nullptr;
    int32_t id = -1, seq = 0, ack = 0;

    bool connect(uint16_t port) {
        if (ipcClientSocket(nullptr, port, "127.0.0.1", &ipc)) return false;
        ipc->setReceiveTimeout(30);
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
        dbp_destroyPacket(p);
        if (err) return nullptr;
        dbp_packet* reply = nullptr;
        if (dbp_receivePacket(ipc, &reply) || !reply) return nullptr;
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
            long count = -1;
            Client c;
            if (c.connect(port) && c.setOption()) {
                count = 0;
                auto end = Clock::now() + std::chrono::duration<double>(seconds);
                while (Clock::now() < end && c.getOption()) ++count;
            }
            if (write(fds[1], &count, sizeof count) != sizeof count) _exit(1);
            _exit(0);
        }
        close(fds[1]);
        pids.push_back(pid);
        pipes.push_back(fds[0]);
    }
    long total = 0;
    for (size_t i = 0; i < pids.size(); ++i) {
        long count = -1;
        if (read(pipes[i], &count, sizeof count) != sizeof count || count < 0) fail("an active client failed");
        total += count;
        close(pipes[i]);
        waitpid(pids[i], nullptr, 0);
    }
    return total / seconds;
}

std::string defaultServerPath(const char* argv0) {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string(argv0);
    return path.substr(0, path.rfind('/')) + "/../server/orvexd";
}

}  // namespace

int main(int argc, char** argv) {
    int idle = argc > 1 ? std::atoi(argv[1]) : 1000;
    double seconds = argc > 2 ? std::atof(argv[2]) : 5.0;
    int active = argc > 3 ? std::atoi(argv[3]) : 4;
    std::string program = argc > 4 ? argv[4] : defaultServerPath(argv[0]);
    if (idle < 1 || seconds <= 0 || active < 1) fail("bad arguments");
    bench::raiseDescriptorLimit();

    Server server;
    server.start(program);
    long rssStart = rssKiB(server.pid);
    double without = measureRate(server.port, active, seconds);

    long rssBefore = rssKiB(server.pid);
    std::vector<Client> sessions(static_cast<size_t>(idle));
    for (int i = 0; i < idle; ++i)
        if (!sessions[static_cast<size_t>(i)].connect(server.port))
            fail("idle session " + std::to_string(i) + " could not connect");
    long rssAfter = rssKiB(server.pid);

    double with = measureRate(server.port, active, seconds);
    long rssEnd = rssKiB(server.pid);
    bool alive = waitpid(server.pid, nullptr, WNOHANG) == 0;

    double ratio = without > 0 ? with / without : 0;
    double perSession = static_cast<double>(rssAfter - rssBefore) / idle;
    std::printf("active clients:                  %d, %.1f s per measurement\n", active, seconds);
    std::printf("rate without idle sessions:      %.0f requests/s\n", without);
    std::printf("rate with %d idle sessions:    %.0f requests/s\n", idle, with);
    std::printf("ratio:                           %.3f (aim: at least 0.800) %s\n", ratio,
                ratio >= 0.8 ? "ok" : "MISSED");
    std::printf("server memory:                   %ld KiB at start, %ld before idle sessions, "
                "%ld after, %ld at end\n",
                rssStart, rssBefore, rssAfter, rssEnd);
    std::printf("memory per idle session:         %.1f KiB (aim: at most 32) %s\n", perSession,
                perSession <= 32 ? "ok" : "MISSED");
    std::printf("server still running:            %s\n", alive ? "yes" : "NO");

    for (Client& c : sessions) ipcDelete(c.ipc);
    server.stop();
    return alive ? 0 : 1;
}
