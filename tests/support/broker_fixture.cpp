/*
 * Runs a real message broker as a child process for a test. start() claims ports, builds a key
 * store when TLS is asked for, and hands over to launch(), which runs the start script and polls
 * until the child's own sockets listen and a STOMP CONNECT is answered. Failures leave their
 * reason in error_, and pid_ above 0 marks a broker as running. Ports and their claims outlive
 * stop(), so a later start() comes back on the same addresses.
 */
#include "support/broker_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>

#include "support/server_fixture.h"

namespace orvextest {

namespace {

using Clock = std::chrono::steady_clock;

const char kBrokerJar[] = "/usr/share/activemq/bin/activemq.jar";
// Given both to openssl when it packs the key store and to the start script that opens it, so the
// two must agree.
const char kKeyStorePassword[] = "broker-test";
// A loaded machine may take long to start a JVM.
constexpr int kStartSeconds = 120;

// A free loopback port below the kernel's range for outgoing connections,
// claimed for this broker: while the broker is stopped and started again on
// it, no connection made meanwhile anywhere on the machine can take it as its
// local port, and no other test's broker picks it. 0 when none was found.
uint16_t claimPortOutsideEphemeralRange(PortClaim& claim, uint16_t avoid) {
    // Stands when the file cannot be opened or parsed; picks then fall in 10000 to 32767.
    unsigned low = 32768;
    if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        unsigned high = 0;
        if (std::fscanf(f, "%u %u", &low, &high) != 2) low = 32768;
        std::fclose(f);
    }
    std::random_device seed;
    std::mt19937 pick(seed());
    std::uniform_int_distribution<unsigned> ports(10000, low > 11000 ? low - 1 : 10000);
    for (int attempt = 0; attempt < 200; ++attempt) {
        // Without room below the range, one the kernel finds free.
        const uint16_t port = low > 11000 ? static_cast<uint16_t>(ports(pick)) : freeLoopbackPort();
        // The claim comes before the trial bind, so two test programs cannot both find a port free
        // and both keep it. take() first drops what the claim held, so a port that fails the bind
        // is let go on the next round.
        if (port == 0 || port == avoid || !claim.take(port)) continue;
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) break;
        struct sockaddr_in a;
        std::memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool free = bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) == 0;
        close(fd);
        if (free) return port;
    }
    claim.release();
    return 0;
}

bool onPath(const char* program) {
    RunResult r = runProgram("/bin/sh", {"-c", std::string("command -v ") + program});
    return r.exit.exited && r.exit.status == 0;
}

}  // namespace

Broker::Broker() {
    root_ = makeTempDir();
    caFile_ = root_ + "/ca.pem";
    keyStore_ = root_ + "/broker.p12";
}

Broker::~Broker() {
    // The broker writes below root_, so it has to be gone before the tree is removed. The port
    // claims are released after this body, when the members are destroyed.
    stop();
    removeTree(root_);
}

std::string Broker::uri() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

std::string Broker::tlsUri() const { return "ssl://localhost:" + std::to_string(tlsPort_); }

std::string Broker::logText() const {
    return readFile(root_ + "/run/data/broker.log") + readFile(root_ + "/stdout") + readFile(root_ + "/stderr");
}

bool Broker::makeKeyStore() {
    const std::string d = root_ + "/";
    writeFile(d + "ext.cnf", "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
    // Later steps read files that earlier ones write: first the CA, then the broker's key and
    // request, then the certificate signed by that CA, then the bundle of key and certificate. The
    // host names enter only at the signing step, through ext.cnf.
    const std::vector<std::vector<std::string>> steps = {
        {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "ca.key", "-out", caFile_, "-days", "2",
         "-subj", "/CN=orvex test broker CA"},
        {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "broker.key", "-out", d + "broker.csr", "-subj",
         "/CN=localhost"},
        {"x509", "-req", "-in", d + "broker.csr", "-CA", caFile_, "-CAkey", d + "ca.key", "-CAcreateserial", "-out",
         d + "broker.pem", "-days", "2", "-extfile", d + "ext.cnf"},
        {"pkcs12", "-export", "-in", d + "broker.pem", "-inkey", d + "broker.key", "-out", keyStore_, "-passout",
         std::string("pass:") + kKeyStorePassword, "-name", "broker"},
    };
    for (const auto& args : steps) {
        RunResult r = runProgram("/usr/bin/openssl", args);
        if (!r.exit.exited || r.exit.status != 0) {
            error_ = "openssl " + args[0] + " failed: " + r.err;
            return false;
        }
    }
    return true;
}

bool Broker::answersStomp() const {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    struct sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = false;
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) == 0) {
        std::string hello = "CONNECT\naccept-version:1.2\nhost:localhost\nheart-beat:0,0\n";
        if (!login_.empty()) {
            // Split at the first colon, so "user:a:b" logs in as user with passcode a:b.
            const size_t colon = login_.find(':');
            hello += "login:" + login_.substr(0, colon) + "\npasscode:" + login_.substr(colon + 1) + "\n";
        }
        // A blank line ends the STOMP headers and a NUL ends the frame. The NUL is added as a char
        // because one inside the literal would be cut off.
        hello += std::string("\n") + '\0';
        if (send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(hello.size())) {
            std::string got;
            const auto until = Clock::now() + std::chrono::seconds(5);
            // A reply can arrive in pieces, so bytes are gathered until the frame's NUL, the end
            // of the connection or 5 s. An ERROR frame does not begin with CONNECTED and so counts
            // as no answer.
            while (Clock::now() < until && got.find('\0') == std::string::npos) {
                struct pollfd p = {fd, POLLIN, 0};
                if (poll(&p, 1, 200) <= 0) continue;
                char buffer[512];
                ssize_t n = recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                got.append(buffer, static_cast<size_t>(n));
            }
            ok = got.compare(0, 10, "CONNECTED\n") == 0;
        }
    }
    close(fd);
    return ok;
}

bool Broker::start(bool withTls, const std::string& login) {
    error_.clear();
    if (pid_ > 0) return true;
    if (root_.empty()) {
        error_ = "no temporary folder";
        return false;
    }
    struct stat st;
    if (stat(kBrokerJar, &st) != 0) {
        error_ = std::string(kBrokerJar) + " is missing: the broker (Debian package activemq) is not installed";
        return false;
    }
    if (!onPath("java")) {
        error_ = "java is missing: the broker needs a Java runtime (Debian package activemq pulls one in)";
        return false;
    }
    // Ports chosen afresh may still be lost to a program that binds them
    // without a claim: then the broker ends at once and new ones are tried.
    const bool freshPorts = !port_ || (withTls && !tlsPort_);
    // Up to three launches, attempts 0 to 2, when a port was still to be chosen. A restart on kept
    // ports gets one, since moving it would change the address its clients use.
    for (int attempt = 0;; ++attempt) {
        if (!port_) port_ = claimPortOutsideEphemeralRange(portClaim_, 0);
        if (withTls && !tlsPort_) {
            tlsPort_ = claimPortOutsideEphemeralRange(tlsPortClaim_, port_);
            // Made along with the TLS port, so a restart on a kept port presents the same
            // certificate and caFile() still matches it.
            if (tlsPort_ && !makeKeyStore()) return false;
        }
        if (!port_ || (withTls && !tlsPort_)) {
            error_ = "no free port for the broker";
            return false;
        }
        if (launch(withTls, login)) return true;
        if (!freshPorts || attempt == 2 || logText().find("Address already in use") == std::string::npos) return false;
        portClaim_.release();
        tlsPortClaim_.release();
        port_ = 0;
        if (withTls) tlsPort_ = 0;
    }
}

bool Broker::launch(bool withTls, const std::string& login) {
    std::vector<std::string> args = {std::string(ORVEX_SOURCE_DIR) + "/scripts/broker.sh", root_ + "/run",
                                     std::to_string(port_)};
    if (withTls) args.insert(args.end(), {std::to_string(tlsPort_), keyStore_, kKeyStorePassword});
    login_ = login;
    ProcessEnv env;
    if (!login.empty()) env.set.emplace_back("BROKER_LOGIN", login);
    // listensOn() looks only at the descriptors of this pid, so the script has to exec the broker
    // in its own place; a broker running as a child of bash would never count as started.
    pid_ = startProgram("/bin/bash", args, env, root_ + "/stdout", root_ + "/stderr");
    if (pid_ <= 0) {
        error_ = "the broker could not be started";
        pid_ = -1;
        return false;
    }
    const auto until = Clock::now() + std::chrono::seconds(kStartSeconds);
    while (Clock::now() < until) {
        int status = 0;
        // WNOHANG reaps a child that has already ended without blocking the poll. pid_ is then
        // cleared, because the number may be reused and stop() must not signal it.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            error_ = "the broker ended while starting: " + logText();
            return false;
        }
        // Its own sockets (another program may listen on a port it wanted),
        // then a STOMP answer.
        if (listensOn(pid_, port_) && (!withTls || listensOn(pid_, tlsPort_)) && answersStomp()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    error_ = "the broker did not answer STOMP within " + std::to_string(kStartSeconds) + " s: " + logText();
    stop();
    return false;
}

void Broker::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ExitInfo e = waitProgram(pid_, 10);  // kills it when it does not end
    (void)e;
    pid_ = -1;
}

}  // namespace orvextest
