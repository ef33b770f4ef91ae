// Load on the file requests of a real orvexd: client processes built on the
// project's client library each open 4 KB files (the open reply carries the
// whole file and closes it) one after another for a fixed time, first one
// client alone, then N at once; prints requests per second with p50 and p99
// latency. The N clients run twice: as N processes that each wait for their
// reply, and as N connections of one process that waits on all of them with
// poll and keeps one request outstanding on each, which is how
// redis-benchmark drives its server. The one-process runs also go over TLS
// (mutual certificates, TLS 1.2 with the default suites, AES256-SHA first) to a second orvexd in
// secure mode, taking turns with the plain ones; aim: at least 0.8 of the
// plain rate. Then a fresh TLS client's connect and first open is timed
// while 20 peers stall in their handshake. When redis-server and redis-benchmark
// are installed, a GET benchmark with the same client count and 4096-byte
// values runs against a redis-server started here on a free loopback port,
// and the ratios are printed. Aim: at least 0.8 of that GET rate at 50
// clients.
// Usage: bench_file_load [clients, default 50] [seconds per run, default 5]
//        [orvexd path, default the orvexd of this build]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "database/client/client_connection.h"
#include "database/client/client_requests.h"
#include "database/client/client_tls.h"
#include "database/protocol/packet.h"
#include "general/net/ipc.h"
#include "general/runtime/globals.h"
#include "general/runtime/str.h"
#include "support/server_fixture.h"
#include "support/tls_material.h"

using namespace OrvexdProtocol;

namespace {

typedef std::chrono::steady_clock Clock;

const int kFiles = 64;
const int kFileBytes = 4096;

std::vector<pid_t> started;  // programs stopped on every way out
orvextest::OrvexdServer* server = nullptr;  // likewise
orvextest::OrvexdServer* secureServer = nullptr;  // likewise
std::string clientKeyDatabase;  // the TLS clients' key database

void stopStarted() {
    for (pid_t pid : started) orvextest::stopProgram(pid);
    started.clear();
    if (server) server->kill();
    if (secureServer) secureServer->kill();
}

// This process's connections go over TLS from now on.
void useTls() {
    secureModeFilePath = clientKeyDatabase.c_str();
    db_client_installTlsStage();
}

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "bench_file_load: %s\n", what.c_str());
    stopStarted();
    std::exit(1);
}

// Starts program with args (its output to logPath.out and logPath.err) and
// waits until it listens on port.
void startListening(const std::string& program, const std::vector<std::string>& args, const std::string& logPath,
                    uint16_t port) {
    pid_t pid = orvextest::startProgram(program, args, {}, logPath + ".out", logPath + ".err");
    if (pid <= 0) fail("could not start " + program);
    started.push_back(pid);
    if (!orvextest::waitListening(pid, port, 6)) fail(program + " did not listen; see " + logPath + ".err");
}

std::string onPath(const char* name) {
    const char* path = std::getenv("PATH");
    std::string all = path ? path : "/usr/bin:/bin";
    for (size_t at = 0; at <= all.size();) {
        size_t end = all.find(':', at);
        if (end == std::string::npos) end = all.size();
        std::string candidate = all.substr(at, end - at) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        at = end + 1;
    }
    return std::string();
}

dbp_packet* openRequest(unsigned& next) {
    char path[32];
    std::snprintf(path, sizeof path, "/load/f%02u", next++ % kFiles);
    dbp_packet* packet = dbp_returnPacket('F', 'O', '0', '0', 0, 0, 4);
    dbp_addStringArg(packet, path);
    dbp_addStringArg(packet, "rb");
    dbp_addIntegerArg(packet, -1);
    dbp_addIntegerArg(packet, 0);
    return packet;
}

bool wholeFile(const dbp_packet* reply) {
    int32_t length = 0;
    return reply && reply->packetType == 'S' && dbp_getDataArgLength(reply, 1, &length) && length == kFileBytes;
}

// Sends the count, the seconds spent on the requests and the latencies to
// the coordinator, then ends the process.
[[noreturn]] void report(int outFd, bool ok, double spent, const std::vector<float>& latencies) {
    long count = ok ? long(latencies.size()) : -1;
    bool written = write(outFd, &count, sizeof count) == ssize_t(sizeof count) &&
                   write(outFd, &spent, sizeof spent) == ssize_t(sizeof spent);
    if (ok && written) {
        const char* bytes = reinterpret_cast<const char*>(latencies.data());
        size_t left = latencies.size() * sizeof(float);
        while (left > 0) {
            ssize_t n = write(outFd, bytes, left);
            if (n <= 0) break;
            bytes += n;
            left -= size_t(n);
        }
    }
    _exit(ok ? 0 : 1);
}

struct Result {
    double rate = 0;  // requests per second
    double p50 = 0;  // microseconds
    double p99 = 0;
    long requests = 0;
    double serverCpu = 0;  // share of one core over the run, server and load clients
    double clientCpu = 0;
};

// CPU seconds a process has used so far (0 when unknown).
double cpuSecondsOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t at = text.rfind(')');
    if (at == std::string::npos) return 0;
    std::istringstream fields(text.substr(at + 2));
    std::string field;
    unsigned long long user = 0, system = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) user = std::strtoull(field.c_str(), nullptr, 10);
        if (i == 15) system = std::strtoull(field.c_str(), nullptr, 10);
    }
    return double(user + system) / double(sysconf(_SC_CLK_TCK));
}

double childrenCpuSeconds() {
    struct rusage usage;
    if (getrusage(RUSAGE_CHILDREN, &usage) != 0) return 0;
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// One client: connects through the client library, waits for the start
// byte, then opens files for `seconds`; writes its latencies (microseconds,
// floats) to out.
[[noreturn]] void runClient(uint16_t port, int index, double seconds, int startFd, int outFd) {
    ClientConnection conn;
    conn.timings.receiveTimeout = 30;
    std::string user = "load" + std::to_string(index);
    std::vector<float> latencies;
    latencies.reserve(size_t(seconds * 100000));
    bool ok = db_client_connect(conn, port, "127.0.0.1", user.c_str(), "loadhost", -1, nullptr) == nullptr;
    char go = 0;
    if (read(startFd, &go, 1) != 1) ok = false;
    unsigned next = unsigned(index) * 7919u;
    const auto started = Clock::now();
    auto end = started + std::chrono::duration<double>(seconds);
    while (ok && Clock::now() < end) {
        dbp_packet* packet = openRequest(next);
        auto before = Clock::now();
        const char* error = db_client_getResponse(conn, &packet);
        auto after = Clock::now();
        if (error || !wholeFile(packet)) {
            std::fprintf(stderr, "client %d: %s\n", index, error ? error : "unexpected reply");
            ok = false;
        } else {
            latencies.push_back(float(std::chrono::duration<double, std::micro>(after - before).count()));
        }
        dbp_destroyPacket(packet);
    }
    const double spent = std::chrono::duration<double>(Clock::now() - started).count();
    db_client_disconnect(conn);
    report(outFd, ok, spent, latencies);
}

// N connections in one process: each keeps one request outstanding, and the
// process waits on all of them at once.
[[noreturn]] void runMultiplexed(uint16_t port, int clients, double seconds, int startFd, int outFd) {
    struct Slot {
        ClientConnection conn;
        dbp_packet* request = nullptr;
        Clock::time_point sent;
        unsigned next = 0;
    };
    std::vector<Slot> slots(static_cast<size_t>(clients));
    std::vector<float> latencies;
    latencies.reserve(size_t(seconds * 200000));
    bool ok = true;
    for (int i = 0; ok && i < clients; ++i) {
        Slot& s = slots[size_t(i)];
        s.conn.timings.receiveTimeout = 30;
        s.next = unsigned(i) * 7919u;
        std::string user = "mux" + std::to_string(i);
        ok = db_client_connect(s.conn, port, "127.0.0.1", user.c_str(), "loadhost", -1, nullptr) == nullptr;
    }
    char go = 0;
    if (read(startFd, &go, 1) != 1) ok = false;
    auto send = [&](Slot& s) {
        s.request = openRequest(s.next);
        s.sent = Clock::now();
        if (const char* error = db_client_sendPacket(s.conn, s.request, 0)) {
            std::fprintf(stderr, "multiplexed send: %s\n", error);
            ok = false;
        }
    };
    const auto started = Clock::now();
    for (Slot& s : slots)
        if (ok) send(s);
    std::vector<pollfd> fds(static_cast<size_t>(clients));
    auto end = started + std::chrono::duration<double>(seconds);
    while (ok && Clock::now() < end) {
        for (int i = 0; i < clients; ++i) fds[size_t(i)] = {slots[size_t(i)].conn.client_IPC->sd(), POLLIN, 0};
        if (poll(fds.data(), fds.size(), 1000) < 0) break;
        for (int i = 0; ok && i < clients; ++i) {
            Slot& s = slots[size_t(i)];
            if (!(fds[size_t(i)].revents & (POLLIN | POLLERR | POLLHUP)) && !s.conn.client_IPC->hasUnreadInput() &&
                !s.conn.client_IPC->socketHoldsInput())
                continue;
            dbp_packet* reply = nullptr;
            const char* error = db_client_receivePacket(s.conn, &reply);
            if (error && std::strcmp(error, "Data not ready at TCP/IP socket") == 0) continue;
            if (error || !wholeFile(reply)) {
                std::fprintf(stderr, "multiplexed client %d: %s\n", i, error ? error : "unexpected reply");
                ok = false;
            } else {
                latencies.push_back(float(std::chrono::duration<double, std::micro>(Clock::now() - s.sent).count()));
                dbp_destroyPacket(s.request);
                send(s);
            }
            dbp_destroyPacket(reply);
        }
    }
    const double spent = std::chrono::duration<double>(Clock::now() - started).count();
    // Every outstanding reply is taken before the connections go.
    for (Slot& s : slots) {
        if (ok && s.request) {
            dbp_packet* reply = nullptr;
            for (int round = 0; round < 100; ++round) {
                const char* error = db_client_receivePacket(s.conn, &reply);
                if (!error || std::strcmp(error, "Data not ready at TCP/IP socket") != 0) break;
            }
            dbp_destroyPacket(reply);
        }
        dbp_destroyPacket(s.request);
        db_client_disconnect(s.conn);
    }
    report(outFd, ok, spent, latencies);
}

bool readAll(int fd, void* into, size_t size) {
    char* at = static_cast<char*>(into);
    while (size > 0) {
        ssize_t n = read(fd, at, size);
        if (n <= 0) return false;
        at += n;
        size -= size_t(n);
    }
    return true;
}

// clients connections, each its own process or all in one.
Result measure(const orvextest::OrvexdServer& target, int clients, double seconds, bool multiplexed = false,
               bool tls = false) {
    const uint16_t port = target.port();
    const double serverBefore = cpuSecondsOf(target.pid()), clientsBefore = childrenCpuSeconds();
    const auto began = Clock::now();
    int start[2];
    if (pipe(start) != 0) fail("pipe failed");
    std::vector<pid_t> pids;
    std::vector<int> outs;
    int processes = multiplexed ? 1 : clients;
    for (int i = 0; i < processes; ++i) {
        int out[2];
        if (pipe(out) != 0) fail("pipe failed");
        pid_t pid = fork();
        if (pid < 0) fail("fork failed");
        if (pid == 0) {
            close(start[1]);
            close(out[0]);
            if (tls) useTls();
            if (multiplexed) runMultiplexed(port, clients, seconds, start[0], out[1]);
            runClient(port, i, seconds, start[0], out[1]);
        }
        close(out[1]);
        pids.push_back(pid);
        outs.push_back(out[0]);
    }
    close(start[0]);
    usleep(300000);  // let every client connect first
    std::string go(size_t(processes), 'g');
    if (write(start[1], go.data(), go.size()) != ssize_t(go.size())) fail("could not start the clients");
    close(start[1]);
    std::vector<float> all;
    double longest = 0;  // seconds: the clients run side by side
    bool failed = false;
    for (int fd : outs) {
        long count = -1;
        double spent = 0;
        if (!readAll(fd, &count, sizeof count) || count < 0 || !readAll(fd, &spent, sizeof spent)) {
            failed = true;
        } else {
            size_t at = all.size();
            longest = std::max(longest, spent);
            all.resize(at + size_t(count));
            if (!readAll(fd, all.data() + at, size_t(count) * sizeof(float))) failed = true;
        }
        close(fd);
    }
    for (pid_t pid : pids) waitpid(pid, nullptr, 0);
    if (failed) fail("a client failed");
    Result r;
    const double wall = std::chrono::duration<double>(Clock::now() - began).count();
    r.serverCpu = (cpuSecondsOf(target.pid()) - serverBefore) / wall;
    r.clientCpu = (childrenCpuSeconds() - clientsBefore) / wall;
    r.requests = long(all.size());
    r.rate = longest > 0 ? double(all.size()) / longest : 0;
    if (!all.empty()) {
        std::sort(all.begin(), all.end());
        r.p50 = all[all.size() / 2];
        r.p99 = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    }
    return r;
}

void print(const char* what, int clients, const Result& r) {
    std::printf("%-28s %3d clients: %10.0f requests/s  p50 %7.1f us  p99 %7.1f us  (%ld requests; CPU: server %.0f%%, "
                "load clients %.0f%%)\n",
                what, clients, r.rate, r.p50, r.p99, r.requests, 100 * r.serverCpu, 100 * r.clientCpu);
}

// A redis-server on a free loopback port, when Redis is installed.
struct Redis {
    std::string bench;
    uint16_t port = 0;
    bool present() const { return port != 0; }
};

Redis startRedis(const std::string& root) {
    Redis r;
    std::string server = onPath("redis-server");
    r.bench = onPath("redis-benchmark");
    if (server.empty() || r.bench.empty()) return r;
    uint16_t port = orvextest::freeLoopbackPort();
    if (port == 0) fail("no free port");
    startListening(server,
                   {"--port", std::to_string(port), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
                    "--daemonize", "no", "--dir", root},
                   root + "/redis.log", port);
    r.port = port;
    // redis-benchmark GETs one key; without this SET it would answer nil, not
    // 4096 bytes.
    std::string set = "'" + r.bench + "' -h 127.0.0.1 -p " + std::to_string(port) + " -c 1 -n 1 -d " +
                      std::to_string(kFileBytes) + " -t set --csv >/dev/null 2>&1";
    if (std::system(set.c_str()) != 0) fail("redis-benchmark could not store the value");
    return r;
}

// GET requests per second of redis-benchmark with the same client count for
// about `seconds`, or a negative value when it fails.
double redisGetRate(const Redis& redis, int clients, double seconds) {
    std::string command = "'" + redis.bench + "' -h 127.0.0.1 -p " + std::to_string(redis.port) + " -c " +
                          std::to_string(clients) + " -n " + std::to_string(long(seconds * 40000)) + " -d " +
                          std::to_string(kFileBytes) + " -t get --csv 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    double rate = -1;
    char line[512];
    while (pipe && std::fgets(line, sizeof line, pipe)) {
        // "GET","<requests per second>",...
        if (std::strncmp(line, "\"GET\",\"", 7) == 0) rate = std::atof(line + 7);
    }
    if (pipe) pclose(pipe);
    return rate;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// Makes the certificates and key databases, and a second data directory
// with the same files, and starts orvexd in secure mode on it.
void startSecureServer(orvextest::OrvexdServer& secure, orvextest::TlsMaterial& material,
                       const std::string& plainData) {
    if (!material.ok() || !material.issue("server", "127.0.0.1", true, orvextest::TlsMaterial::Current, true) ||
        !material.issue("client", "load client"))
        fail("no certificates: " + material.error());
    std::string serverDb = material.keyDatabase("server", {{"server", "server"}}, {material.caFile()});
    clientKeyDatabase = material.keyDatabase("client", {{"client", "client"}}, {material.caFile()});
    if (serverDb.empty() || clientKeyDatabase.empty()) fail("no key database: " + material.error());
    const std::string copy = "cp -r '" + plainData + "/load' '" + secure.dataDir() + "/'";
    if (std::system(copy.c_str()) != 0) fail("could not copy the files");
    orvextest::OrvexdServer::Options options;
    options.logLevel = 0;
    options.withLogFile = false;
    options.extraArgs = {"-secure", "on", "-keyDB", serverDb, "-certName", "server"};
    if (!secure.start(options)) fail(secure.error() + "\n" + secure.stderrText());
}

// Milliseconds of a fresh TLS client's connect and first open while peers
// hold connections that never start their handshake.
double connectBesideStalledPeers(uint16_t port, int stalled) {
    std::vector<int> peers;
    for (int i = 0; i < stalled; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fail("no stalled peer");
        peers.push_back(fd);
    }
    usleep(100000);  // the server has taken them
    const auto before = Clock::now();
    ClientConnection conn;
    conn.timings.receiveTimeout = 30;
    unsigned next = 0;
    if (const char* error = db_client_connect(conn, port, "127.0.0.1", "fresh", "loadhost", -1, nullptr))
        fail(std::string("TLS connect beside stalled peers: ") + error);
    dbp_packet* packet = openRequest(next);
    const char* error = db_client_getResponse(conn, &packet);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - before).count();
    if (error || !wholeFile(packet)) fail("open beside stalled peers failed");
    dbp_destroyPacket(packet);
    db_client_disconnect(conn);
    for (int fd : peers) close(fd);
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    int clients = argc > 1 ? std::atoi(argv[1]) : 50;
    double seconds = argc > 2 ? std::atof(argv[2]) : 5.0;
    orvextest::OrvexdServer::Options options;
    if (argc > 3) options.program = argv[3];
    options.logLevel = 0;
    options.withLogFile = false;
    if (clients < 1 || seconds <= 0) fail("usage: bench_file_load [clients] [seconds] [orvexd]");
    signal(SIGPIPE, SIG_IGN);
    bench::raiseDescriptorLimit();

    orvextest::OrvexdServer orvexd;
    server = &orvexd;
    const std::string root = orvexd.root(), data = orvexd.dataDir();
    if (root.empty()) fail("no temporary directory");
    mkdir((data + "/load").c_str(), 0700);
    for (int i = 0; i < kFiles; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/load/f%02d", i);
        std::ofstream(data + name, std::ios::binary) << std::string(size_t(kFileBytes), char('a' + i % 26));
    }
    if (!orvexd.start(options)) fail(orvexd.error() + "\n" + orvexd.stderrText());
    std::printf("file open of %d-byte files (one request: open, whole file, close), %.1f s per run\n", kFileBytes,
                seconds);
    Result one = measure(orvexd, 1, seconds);
    print("orvexd file open", 1, one);
    Result many = measure(orvexd, clients, seconds);
    print("orvexd file open", clients, many);

    orvextest::OrvexdServer secure;
    secureServer = &secure;
    orvextest::TlsMaterial material;
    startSecureServer(secure, material, data);

    // The load of this machine comes and goes: the one-process runs, the TLS
    // runs and the Redis runs take turns, and the ratios are the medians of
    // the rounds.
    const int rounds = 3;
    Redis redis = startRedis(root);
    std::vector<double> ratios, perProcessRatios, tlsRatios;
    for (int round = 0; round < rounds; ++round) {
        Result mux = measure(orvexd, clients, seconds, true);
        print("orvexd file open, 1 process", clients, mux);
        Result tls = measure(secure, clients, seconds, true, true);
        print("orvexd over TLS, 1 process", clients, tls);
        if (mux.rate > 0) tlsRatios.push_back(tls.rate / mux.rate);
        if (!redis.present()) continue;
        double get = redisGetRate(redis, clients, seconds);
        if (get <= 0) fail("redis-benchmark failed");
        std::printf("%-28s %3d clients: %10.0f requests/s  (redis-benchmark, %d-byte values)\n", "redis GET", clients,
                    get, kFileBytes);
        ratios.push_back(mux.rate / get);
        perProcessRatios.push_back(many.rate / get);
    }
    std::printf("ratio TLS/plain at %d clients, median of %d rounds: %.2f (aim: 0.80 or more)\n", clients, rounds,
                median(tlsRatios));
    useTls();
    const int stalled = 20;
    std::printf("TLS connect and first open while %d peers stall in their handshake: %.1f ms (aim: under 1000)\n",
                stalled, connectBesideStalledPeers(secure.port(), stalled));
    stopStarted();
    if (redis.present()) {
        std::printf("ratio orvexd/redis GET at %d clients, median of %d rounds: %.2f with one process "
                    "like redis-benchmark, %.2f with one process per client (aim: 0.80 or more)\n",
                    clients, rounds, median(ratios), median(perProcessRatios));
    } else {
        std::printf("redis-server or redis-benchmark not installed: no reference run\n");
    }
    server = nullptr;
    secureServer = nullptr;
    return 0;
}
