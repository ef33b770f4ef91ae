// The shared integration-test fixture: a real orvexd (ORVEXD_PATH) started
// on a free loopback port with a temporary home and data directory, waited
// for until it listens, stopped by its pid only; its exit status, standard
// error and debug log are kept for the test. Clients come from the project's
// own client library (TestClient) or speak raw packets (RawConnection).
// Other programs (tarquel) run to their end or in the background by pid
// (programs.h).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "database/client/client_connection.h"
#include "database/protocol/packet.h"
#include "support/ports.h"
#include "support/programs.h"
#include "support/temp_dir.h"

class IPC;

namespace orvextest {

// Runs orvexd with exactly these arguments until it ends (at most
// timeoutSeconds, then it is killed and status stays -1).
RunResult runOrvexd(const std::vector<std::string>& args, const ProcessEnv& env = {}, int timeoutSeconds = 60);

// Data-directory files written with the server's own store code (in this
// process; the store's globals are put back afterwards). Null or the error.
// The settings file is replaced by exactly these settings.
const char* writeSettings(const std::string& dataDir, const std::map<std::string, std::string>& values);
// The settings as stored, read back.
std::map<std::string, std::string> readSettings(const std::string& dataDir);
// An administrator password record holding the digest of the password.
const char* writePasswordRecord(const std::string& dataDir, const std::string& password);
// A record in the legacy enciphered form (which a start-up reset replaces).
const char* writeLegacyPasswordRecord(const std::string& dataDir);
// Whether the stored record holds the digest of this password.
bool passwordMatches(const std::string& dataDir, const std::string& password);

class OrvexdServer {
public:
    // Makes root/, root/home/ and root/data/ under a fresh temporary folder;
    // home/etc/ holds links to the built archive helpers, and the server's
    // TMPDIR is root/tmp/ unless the options set one.
    OrvexdServer();
    // Kills a server still running (by its pid) and removes the folder.
    ~OrvexdServer();
    OrvexdServer(const OrvexdServer&) = delete;
    OrvexdServer& operator=(const OrvexdServer&) = delete;

    struct Options {
        std::string program = ORVEXD_PATH;
        // Passed after -H home -s data -p port -logfile log -loglevel level.
        std::vector<std::string> extraArgs;
        ProcessEnv env;
        unsigned logLevel = 1;  // 0 leaves -loglevel off
        bool withLogFile = true;
        int listenTimeoutSeconds = 60;
        // Server settings written into the data directory before the start
        // when not empty. A missing "dataFormatVersion" means a conversion
        // is pending, which admits only one client at a time.
        std::map<std::string, std::string> settings = {{"dataFormatVersion", "9"}};
        // Soft and hard open-files limit of the server process; 0 inherits.
        unsigned long openFilesLimit = 0;
    };

    // Starts orvexd and waits until it listens. False when it ended first or
    // did not listen in time (the reason is in error(), the rest in stderrText()).
    bool start();
    bool start(const Options& options);

    const std::string& root() const { return root_; }
    const std::string& homeDir() const { return home_; }
    const std::string& dataDir() const { return data_; }
    const std::string& logPath() const { return log_; }
    uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }
    const std::string& error() const { return error_; }

    // Still running (reaps it when it has ended).
    bool running();
    // Waits up to timeoutSeconds for the server to end by itself; the result
    // has status -1 when it is still running.
    ExitInfo waitExit(int timeoutSeconds = 30);
    // Kills the server by its pid (SIGKILL) and reaps it.
    ExitInfo kill();
    // How it ended, once it has.
    const ExitInfo& exitInfo() const { return exit_; }

    std::string stderrText() const;
    std::string logText() const;
    // Waits up to timeoutSeconds until the debug log holds text.
    bool waitForLog(const std::string& text, int timeoutSeconds = 30) const;

private:
    bool reap(bool wait);

    std::string root_, home_, data_, log_, errPath_, outPath_;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
    ExitInfo exit_;
    std::string error_;
};

// A client connection through the client library with short waits, so a
// failing test does not hang for minutes.
class TestClient {
public:
    explicit TestClient(uint16_t port, const std::string& user = "tester", const std::string& host = "testhost");
    ~TestClient();
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    // The library's full connect (challenge connect and its answer). Null or
    // the error text.
    const char* connect();
    // Disconnect request, then close.
    void disconnect();

    OrvexdProtocol::ClientConnection& conn() { return conn_; }
    int32_t connId() const { return conn_.client_connid; }

    // Sends a request built by the caller and waits for the reply, which
    // replaces *packet. Null or the error text.
    const char* exchange(OrvexdProtocol::dbp_packet** packet);
    // The next unsolicited server message ('A','M', 'O' or 'K') that arrives
    // within timeoutSeconds, or null.
    OrvexdProtocol::dbp_packet* nextMessage(int timeoutSeconds = 10);
    // Breaks the connection without a disconnect request.
    void breakConnection();

private:
    OrvexdProtocol::ClientConnection conn_;
    uint16_t port_;
    std::string user_, host_;
};

// A connection that sends packets exactly as the test stamps them and reads
// whatever the server sends, for protocol details and hostile input.
class RawConnection {
public:
    RawConnection() = default;
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    // Connects to 127.0.0.1:port; null or the error text.
    const char* open(uint16_t port);
    void close();
    bool isOpen() const { return ipc_ != nullptr; }

    // Sends the packet as it is (the caller keeps it); null or the error text.
    const char* send(OrvexdProtocol::dbp_packet* packet);
    // Sends raw bytes.
    const char* sendBytes(const std::string& bytes);
    // The next packet within timeoutSeconds, or null (error() tells why).
    OrvexdProtocol::dbp_packet* receive(int timeoutSeconds = 10);
    // True when the server closed the connection within timeoutSeconds
    // (bytes that arrive meanwhile are read and dropped).
    bool waitClosed(int timeoutSeconds = 10);
    const std::string& error() const { return error_; }
    IPC* ipc() { return ipc_; }

private:
    IPC* ipc_ = nullptr;
    std::string error_;
};

// Builds a request: class, type and the arguments in order; each argument is
// an int32 ('I'), an int64 ('L'), a text ('S') or bytes ('D').
struct Arg {
    char kind;
    int64_t number;
    std::string text;
    static Arg I(int32_t value) { return {'I', value, {}}; }
    static Arg L(int64_t value) { return {'L', value, {}}; }
    static Arg S(const std::string& value) { return {'S', 0, value}; }
    static Arg D(const std::string& value) { return {'D', 0, value}; }
};
OrvexdProtocol::dbp_packet* makePacket(char cls, char type, const std::vector<Arg>& args, int32_t connId = 0,
                                       int32_t seq = 0, int32_t ack = 0);
// The bytes the packet writer sends for a packet: for several packets in
// one write, and for peers that are not the project's client (openssl).
std::string packetBytes(OrvexdProtocol::dbp_packet* packet);
// Text argument n of a packet ("" when absent), int argument n (INT32_MIN when absent).
std::string textArg(const OrvexdProtocol::dbp_packet* packet, int n);
int32_t intArg(const OrvexdProtocol::dbp_packet* packet, int n);
// Frees a packet held by a unique pointer.
struct PacketDeleter {
    void operator()(OrvexdProtocol::dbp_packet* p) const;
};
using PacketPtr = std::unique_ptr<OrvexdProtocol::dbp_packet, PacketDeleter>;

// A raw connection that keeps a client's counters: each request takes the
// next number and acknowledges every reply read so far; the server's
// unsolicited packets ('A','M', 'O', 'K') are set aside in messages.
class RawSession {
public:
    const char* open(uint16_t port) { return raw.open(port); }
    // Connect of the given type ('A', 'a', 'C' or 'c') with the arguments
    // after user, host and protocol 10.5 (the version text and the rest).
    // True when accepted: connId and, for 'a' and 'c', challenge are set.
    bool connect(const std::string& user = "raw", const std::string& host = "rawhost", char type = 'A',
                 const std::vector<Arg>& more = {});
    // Answers the session's challenge ('A','y') with a right or wrong answer;
    // the reply (always success) is read. Null or the error.
    const char* answerChallenge(bool right = true);
    // Sends a request stamped with the next number; null or the error.
    const char* send(char cls, char type, const std::vector<Arg>& args);
    // The next reply, or null (raw.error() tells why).
    PacketPtr reply(int timeoutSeconds = 10);
    // send, then reply.
    PacketPtr request(char cls, char type, const std::vector<Arg>& args, int timeoutSeconds = 10);

    RawConnection raw;
    int32_t connId = -1;
    int32_t nextSeq = 1;  // number of the next request
    int32_t nextReply = 1;  // number of the next reply expected
    std::string challenge;
    PacketPtr connectReply;
    std::vector<PacketPtr> messages;
};

// A lock claim that must wait gets no reply, so a test cannot tell when the
// server has seen it: asks for the lock listing ('M','L' on s) until it holds
// count entries, for a few seconds at most. False when it never did.
bool waitForLockCount(RawSession& s, uint32_t count);

}  // namespace orvextest
