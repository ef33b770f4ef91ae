/*
 * Gives tests a server process in a temporary folder of its own, access to the store files in its
 * data directory, and clients at several levels. OrvexdServer picks a port, starts the program and
 * keeps its pid until reap has collected the exit status. TestClient goes through the client
 * library, RawConnection moves single packets or plain bytes, and RawSession adds connection id
 * and sequence numbers on top of a RawConnection that must be open before connect. The store
 * helpers switch process-wide variables for the length of a call, so they must not run beside
 * other users of the store in the same process. Functions that return const char* give null on
 * success and otherwise a text that tells the failure.
 */
#include "support/server_fixture.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "database/client/client_requests.h"
#include "database/protocol/handshake.h"
#include "database/store/data_dir.h"
#include "database/store/dbfile.h"
#include "database/store/token_stream.h"
#include "general/net/ipc.h"
#include "general/runtime/str.h"

namespace orvextest {

using namespace OrvexdProtocol;

namespace {

using Clock = std::chrono::steady_clock;

void pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Points the store at another data directory for one call.
class StoreAt {
public:
    // Saves both globals before it replaces them: the directory pointer as it is, the settings as
    // a copy. The store then starts with empty settings, so nothing of the caller's mixes with
    // what the call reads or writes.
    explicit StoreAt(const std::string& dataDir) : savedDir_(db_data_dir), savedSettings_(settings) {
        db_data_dir = Str_Save_Ex(nullptr, dataDir.c_str());
        settings.clear();
    }
    // Only the string made by the constructor is freed; the saved pointer goes back untouched.
    // Instances must end in the reverse order of their making, which block scope ensures.
    ~StoreAt() {
        Str_Delete_Ex(nullptr, db_data_dir);
        db_data_dir = savedDir_;
        settings = savedSettings_;
    }

private:
    const char* savedDir_;
    std::map<std::string, std::string> savedSettings_;
};

}  // namespace

const char* writeSettings(const std::string& dataDir, const std::map<std::string, std::string>& values) {
    StoreAt store(dataDir);
    settings = values;
    return db_saveSettings();
}

// The returned map is copied out before store's destructor puts the caller's settings back. A
// failed read gives an empty map, the same as a store without settings.
std::map<std::string, std::string> readSettings(const std::string& dataDir) {
    StoreAt store(dataDir);
    if (db_readSettings()) return {};
    return settings;
}

const char* writePasswordRecord(const std::string& dataDir, const std::string& password) {
    StoreAt store(dataDir);
    std::string digest, seed;
    if (const char* failure = db_password_make(password.c_str(), digest, seed)) return failure;
    return db_password_store(digest, seed);
}

// Writes a record by hand in the older layout, which passwordMatches refuses by its legacy flag.
// The four words are fixed numbers, 1007, 2007, 3007 and 4007, and derive from no password.
const char* writeLegacyPasswordRecord(const std::string& dataDir) {
    StoreAt store(dataDir);
    OrvexdProtocol::DBFILE* file = nullptr;
    const std::string path = dataDir + "/dbdata.dtc";
    if (const char* failure = db_fcopen_proc(path.c_str(), SWrite, &file, nullptr, 0, false)) return failure;
    db_ftoken_init(nullptr, nullptr, "dbdata", file, 0, 0);
    put_token_integer(0, "AdmPass", 1);
    end_line();
    for (int word = 1; word <= 4; ++word) {
        put_token_integer(0, "AdmPassNewCrypt", word * 1000 + 7);
        end_line();
    }
    return token_close();
}

// A record that cannot be read, is not marked ok or is of the legacy kind counts as no match, so
// false does not tell a wrong password from a missing one.
bool passwordMatches(const std::string& dataDir, const std::string& password) {
    StoreAt store(dataDir);
    int ok = 0, legacy = 0;
    if (db_password_info(1, &ok, &legacy) || !ok || legacy) return false;
    return db_password_matches(password.c_str());
}

RunResult runOrvexd(const std::vector<std::string>& args, const ProcessEnv& env, int timeoutSeconds) {
    return runProgram(ORVEXD_PATH, args, env, timeoutSeconds);
}

// The server.

OrvexdServer::OrvexdServer() {
    root_ = makeTempDir();
    home_ = root_ + "/home";
    data_ = root_ + "/data";
    log_ = root_ + "/debug.log";
    errPath_ = root_ + "/stderr";
    outPath_ = root_ + "/stdout";
    mkdir(home_.c_str(), 0700);
    mkdir(data_.c_str(), 0700);
    // The archive helpers where the server looks for them, and a temporary
    // directory of its own for their work files, gone with the folder.
    mkdir((home_ + "/etc").c_str(), 0700);
    symlink(ORVEX_ZIP_PATH, (home_ + "/etc/zip").c_str());
    symlink(ORVEX_UNZIP_PATH, (home_ + "/etc/unzip").c_str());
    mkdir((root_ + "/tmp").c_str(), 0700);
}

OrvexdServer::~OrvexdServer() {
    // The process has to be gone before its folder is removed, or it could still write files
    // there.
    if (pid_ > 0 && running()) kill();
    removeTree(root_);
}

bool OrvexdServer::start() { return start(Options()); }

// Makes up to five attempts, each with a new port, and returns true once the server's own socket
// listens. Only an end with "could not create socket" in stderr or the log leads to another
// attempt; every other failure returns at once with error_ set.
bool OrvexdServer::start(const Options& options) {
    error_.clear();
    // A port taken by someone else between the probe and the bind makes the
    // server end at once: try another.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = freeLoopbackPort();
        if (port_ == 0) {
            error_ = "no free port";
            return false;
        }
        std::vector<std::string> args = {"-H", home_, "-s", data_, "-p", std::to_string(port_)};
        if (options.withLogFile) {
            args.push_back("-logfile");
            args.push_back(log_);
        }
        if (options.logLevel) {
            args.push_back("-loglevel");
            args.push_back(std::to_string(options.logLevel));
        }
        args.insert(args.end(), options.extraArgs.begin(), options.extraArgs.end());
        exit_ = ExitInfo();
        // With an empty map nothing is written, so settings already in the data directory stay in
        // force when a server is started there again.
        if (!options.settings.empty()) {
            if (const char* failure = writeSettings(data_, options.settings)) {
                error_ = std::string("writing the settings failed: ") + failure;
                return false;
            }
        }
        ProcessEnv env = options.env;
        bool tmpGiven = false;
        for (const auto& entry : env.set) tmpGiven = tmpGiven || entry.first == "TMPDIR";
        // A TMPDIR given in the options wins; otherwise the server's work files go to the folder
        // that the destructor removes.
        if (!tmpGiven) env.set.emplace_back("TMPDIR", root_ + "/tmp");
        pid_ = startProgram(options.program, args, env, outPath_, errPath_, options.openFilesLimit);
        if (pid_ <= 0) {
            error_ = "could not start " + options.program;
            return false;
        }
        const auto deadline = Clock::now() + std::chrono::seconds(options.listenTimeoutSeconds);
        while (Clock::now() < deadline) {
            if (!running()) break;
            // Its own socket: another program may have taken the port meanwhile.
            if (listensOn(pid_, port_)) return true;
            pause(10);
        }
        // The loop above ends either at the deadline or because the server ended. One that still
        // runs was too slow and is killed; for one that ended, running() has already filled in
        // exit_ and the output tells why.
        if (running()) {
            kill();
            error_ = "orvexd did not listen in time";
            return false;
        }
        std::string err = stderrText();
        if (err.find("could not create socket") == std::string::npos &&
            logText().find("could not create socket") == std::string::npos) {
            error_ = "orvexd ended with status " + std::to_string(exit_.status) + ": " + err;
            return false;
        }
    }
    error_ = "no port could be bound";
    return false;
}

// The one place where the server's status is collected; true means there is no process left to
// follow. pid_ is set to -1 then, so that a later kill cannot hit another process that got the
// same number. Without wait it returns false at once while the server runs.
bool OrvexdServer::reap(bool wait) {
    if (pid_ <= 0) return true;
    int status = 0;
    pid_t got;
    do got = waitpid(pid_, &status, wait ? 0 : WNOHANG);
    while (got < 0 && errno == EINTR);
    if (got == pid_) {
        exit_ = exitInfoOf(status);
        pid_ = -1;
        return true;
    }
    if (got < 0) {  // not our child any more
        pid_ = -1;
        return true;
    }
    return false;
}

bool OrvexdServer::running() { return !reap(false); }

// Unlike waitProgram, a timeout leaves the server running and gives the default ExitInfo. A server
// that was reaped earlier gives its kept exit_ at once.
ExitInfo OrvexdServer::waitExit(int timeoutSeconds) {
    const auto deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
    while (running()) {
        if (Clock::now() > deadline) return ExitInfo();
        pause(10);
    }
    return exit_;
}

// Blocks until the process is reaped, so the data directory is no longer being written by it on
// return. Without a process it gives the last known exit_.
ExitInfo OrvexdServer::kill() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        reap(true);
    }
    return exit_;
}

std::string OrvexdServer::stderrText() const { return readFile(errPath_); }
std::string OrvexdServer::logText() const { return readFile(log_); }

// Reads the whole log anew every 20 ms, so text from before the call counts too. The server is
// given this log path only when withLogFile is set. The text is looked for before the clock, so
// even a timeout of 0 gets one look.
bool OrvexdServer::waitForLog(const std::string& text, int timeoutSeconds) const {
    const auto deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
    for (;;) {
        if (logText().find(text) != std::string::npos) return true;
        if (Clock::now() > deadline) return false;
        pause(20);
    }
}

// Clients.

TestClient::TestClient(uint16_t port, const std::string& user, const std::string& host)
    : port_(port), user_(user), host_(host) {
    conn_.timings.receiveTimeout = 10;
    conn_.timings.replyWaitRounds = 3;
    conn_.timings.reconnectTries = 3;
    conn_.timings.reconnectPauseMs = 100;
    conn_.timings.sendTries = 3;
}

TestClient::~TestClient() { breakConnection(); }

const char* TestClient::connect() {
    return db_client_connect(conn_, port_, "127.0.0.1", user_.c_str(), host_.c_str(), -1, nullptr);
}

void TestClient::disconnect() { db_client_disconnect(conn_); }

const char* TestClient::exchange(dbp_packet** packet) { return db_client_getResponse(conn_, packet); }

// Waits for one packet under a timeout of its own and then puts the connection's usual one back.
// Null stands for no connection and for any receive error, a timeout among them; otherwise the
// caller gets the packet.
dbp_packet* TestClient::nextMessage(int timeoutSeconds) {
    if (!conn_.client_IPC) return nullptr;
    const uint32_t saved = conn_.client_IPC->getReceiveTimeout();
    conn_.client_IPC->setReceiveTimeout(static_cast<uint32_t>(timeoutSeconds));
    dbp_packet* packet = nullptr;
    const char* error = OrvexdProtocol::dbp_receivePacket(conn_, &packet, true);
    // The receive works on conn_ itself, so the pointer is tested again before it is used.
    if (conn_.client_IPC) conn_.client_IPC->setReceiveTimeout(saved);
    if (error) {
        dbp_destroyPacket(packet);
        return nullptr;
    }
    return packet;
}

// Drops the socket without going through db_client_disconnect, so the server meets a connection
// that just ends.
void TestClient::breakConnection() { ipcDeleteAndNull(&conn_.client_IPC); }

RawConnection::~RawConnection() { close(); }

// Closes an earlier connection first, so one object can be opened repeatedly. After a failure ipc_
// is cleared, and the other calls then answer "not open".
const char* RawConnection::open(uint16_t port) {
    close();
    const char* error = ipcClientSocket(nullptr, port, "127.0.0.1", &ipc_);
    if (error) {
        error_ = error;
        ipcDeleteAndNull(&ipc_);
    }
    return error;
}

void RawConnection::close() { ipcDeleteAndNull(&ipc_); }

const char* RawConnection::send(dbp_packet* packet) {
    if (!ipc_) return "not open";
    return dbp_sendPacket(packet, ipc_);
}

const char* RawConnection::sendBytes(const std::string& bytes) {
    if (!ipc_) return "not open";
    return ipcSendData(ipc_, static_cast<int>(bytes.size()), bytes.data());
}

// Null always comes with a reason in error_: the receive's own error, or "malformed packet" when
// it reported none but gave no packet. The timeout set here stays on the connection for later
// receives.
dbp_packet* RawConnection::receive(int timeoutSeconds) {
    error_.clear();
    if (!ipc_) {
        error_ = "not open";
        return nullptr;
    }
    ipc_->setReceiveTimeout(static_cast<uint32_t>(timeoutSeconds));
    dbp_packet* packet = nullptr;
    const char* error = OrvexdProtocol::dbp_receivePacket(ipc_, &packet);
    if (error || !packet) {
        error_ = error ? error : "malformed packet";
        dbp_destroyPacket(packet);
        return nullptr;
    }
    return packet;
}

// Reads the socket directly, past the packet layer, and throws away what arrives, so no packet can
// be expected from this connection afterwards. Pending data has to be drained because the end of
// the stream shows up only behind it.
bool RawConnection::waitClosed(int timeoutSeconds) {
    if (!ipc_) return true;
    ISocket* socket = ipc_->activeSocket();
    if (!socket) return true;
    const int fd = socket->getRawSocket();
    const auto deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
    char chunk[4096];
    while (Clock::now() < deadline) {
        ssize_t got = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        // 0 is an orderly close by the peer, and an error such as ECONNRESET counts as closed too;
        // the excepted codes only mean that nothing could be read just now.
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return true;
        if (got < 0) pause(10);
    }
    return false;
}

// Packets.

dbp_packet* makePacket(char cls, char type, const std::vector<Arg>& args, int32_t connId, int32_t seq, int32_t ack) {
    // The argument count is fixed here, so the loop below must add exactly one argument for each
    // entry.
    dbp_packet* p = dbp_returnPacket(cls, type, '0', '0', 0, 0, static_cast<uint32_t>(args.size()));
    if (!p) return nullptr;
    p->connId = connId;
    p->sequenceNumber = seq;
    p->ackNumber = ack;
    for (const Arg& a : args) {
        switch (a.kind) {
        case 'I': dbp_addIntegerArg(p, static_cast<int32_t>(a.number)); break;
        case 'L': dbp_addInteger64Arg(p, a.number); break;
        // Only a pointer is passed, so the text ends at its first zero byte; contents with zero
        // bytes need the data kind, which goes by size.
        case 'S': dbp_addStringArg(p, a.text.c_str()); break;
        default: {
            char* bytes = dbp_newData(static_cast<int32_t>(a.text.size()));
            if (!a.text.empty()) memcpy(bytes, a.text.data(), a.text.size());
            dbp_addDataArg(p, static_cast<int32_t>(a.text.size()), bytes, 1);
            break;
        }
        }
    }
    return p;
}

// Captures the wire form by sending the packet through the real send routine into one end of a
// socket pair and reading it from the other. Nothing reads during the send, so the packet has to
// fit in the socket buffer. A failed send gives an empty string.
std::string packetBytes(dbp_packet* packet) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return "";
    IPC writer(nullptr, IPC_SOCKET_CLIENT);
    writer.sock = new PlainSocket(fds[0]);
    std::string bytes;
    if (!OrvexdProtocol::dbp_sendPacket(packet, &writer)) {
        // Ends the stream, so that the read loop sees 0 after the last byte and does not wait for
        // more.
        writer.shutdownSocket(SHUT_WR);
        char chunk[4096];
        ssize_t n;
        while ((n = read(fds[1], chunk, sizeof chunk)) > 0) bytes.append(chunk, static_cast<size_t>(n));
    }
    ::close(fds[1]);
    return bytes;
}

// Gives "" when the argument is missing or not a string, so that case looks the same as an empty
// argument.
std::string textArg(const dbp_packet* packet, int n) {
    char* text = nullptr;
    if (!dbp_getStringArgCopy(packet, n, &text) || !text) return "";
    std::string value = text;
    Str_Delete_Ex(nullptr, text);
    return value;
}

// INT32_MIN marks an argument that could not be read.
int32_t intArg(const dbp_packet* packet, int n) {
    int32_t value = INT32_MIN;
    if (!dbp_getIntegerArg(packet, n, &value)) return INT32_MIN;
    return value;
}

void PacketDeleter::operator()(dbp_packet* p) const { dbp_destroyPacket(p); }

// Raw sessions.

bool RawSession::connect(const std::string& user, const std::string& host, char type, const std::vector<Arg>& more) {
    std::vector<Arg> args = {Arg::S(user), Arg::S(host), Arg::I(10), Arg::I(5)};
    args.insert(args.end(), more.begin(), more.end());
    PacketPtr request(makePacket('A', type, args));
    if (raw.send(request.get())) return false;
    connectReply.reset(raw.receive());
    if (!connectReply || connectReply->packetClass != 'A' || connectReply->packetType != 'S') return false;
    connId = intArg(connectReply.get(), 0);
    if (type == 'a' || type == 'c') challenge = textArg(connectReply.get(), 4);
    nextSeq = 1;
    // The number expected next, which is sent as the acknowledgement: an answer numbered 7 makes
    // it 8.
    nextReply = connectReply->sequenceNumber + 1;
    return connId > 0;
}

// Needs the challenge that connect stored. Null means that the server accepted the answer.
const char* RawSession::answerChallenge(bool right) {
    char key[1000], answer[1000];
    createKeyWithFullAnswer(challenge.c_str(), false, key, sizeof key, answer, sizeof answer);
    // Changes the first character so that it is sure to differ: "Axy" becomes "Bxy" and "Qxy"
    // becomes "Axy".
    if (!right) answer[0] = answer[0] == 'A' ? 'B' : 'A';
    PacketPtr reply = request('A', 'y', {Arg::S(key), Arg::S(answer)});
    if (!reply) return "no reply";
    return reply->packetType == 'S' ? nullptr : "refused";
}

const char* RawSession::send(char cls, char type, const std::vector<Arg>& args) {
    PacketPtr packet(makePacket(cls, type, args, connId, nextSeq, nextReply));
    const char* error = raw.send(packet.get());
    // A number is used up only by a packet that went out, so a failed send leaves no gap in the
    // sequence.
    if (!error) ++nextSeq;
    return error;
}

// Returns the next packet that answers a request. Packets of class 'A' with type 'M', 'O' or 'K'
// come unasked: they are kept in messages in order of arrival and leave nextReply alone. Each
// receive gets the full timeout, so such packets can lengthen the whole wait.
PacketPtr RawSession::reply(int timeoutSeconds) {
    for (;;) {
        PacketPtr packet(raw.receive(timeoutSeconds));
        if (!packet) return packet;
        const bool unsolicited = packet->packetClass == 'A' &&
                                 (packet->packetType == 'M' || packet->packetType == 'O' || packet->packetType == 'K');
        if (unsolicited) {
            messages.push_back(std::move(packet));
            continue;
        }
        nextReply = packet->sequenceNumber + 1;
        return packet;
    }
}

// Null covers both a failed send and a missing reply; raw's error text can tell more only about
// the receive.
PacketPtr RawSession::request(char cls, char type, const std::vector<Arg>& args, int timeoutSeconds) {
    if (send(cls, type, args)) return PacketPtr();
    return reply(timeoutSeconds);
}

// Asks up to 500 times with 10 ms between, so about 5 seconds plus the time of the requests. The
// number of arguments in the listing must equal count exactly. A reply of another type is tried
// again, while a lost connection or missing reply ends the wait.
bool waitForLockCount(RawSession& s, uint32_t count) {
    for (int attempt = 0; attempt < 500; ++attempt) {
        PacketPtr listing = s.request('M', 'L', {});
        if (!listing) return false;
        if (listing->packetType == 'S' && listing->numArgs == count) return true;
        pause(10);
    }
    return false;
}

}  // namespace orvextest
