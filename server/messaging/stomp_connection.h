// One STOMP connection to a broker over TCP or TLS, used by one thread at a
// time. Every wait has a deadline: opening, the handshake, writing and
// reading never block past it, and a wake descriptor can end a read at once.
// TLS checks the broker's certificate and host name against the system's
// trust store. Errors come back as texts (the system's or the broker's).
#pragma once

#include <chrono>
#include <string>

#include "server/messaging/broker_uri.h"
#include "server/messaging/stomp_frame.h"

namespace ORVEXMessaging {
namespace stomp {

using Clock = std::chrono::steady_clock;

// How long any single wait on the broker may take.
constexpr std::chrono::seconds kBrokerWait(5);

class Connection {
public:
    Connection() = default;
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Opens the first endpoint that answers, in order, each within
    // kBrokerWait, then sends CONNECT (accept-version 1.2, host, heart-beat,
    // and login and passcode when login is not empty) and waits for
    // CONNECTED. Empty on success, else why the last endpoint failed.
    std::string open(const BrokerUri& uri, const std::string& heartBeat, const std::string& login,
                     const std::string& passcode, Frame& connected);

    // Writes every byte by the deadline.
    std::string write(const std::string& bytes, Clock::time_point deadline);

    enum Wait { GotFrame, TimedOut, Woken, Failed };
    // The next frame by the deadline; wakeFd (or -1) readable ends the wait
    // with Woken. Failed: error says why (end of file included).
    Wait receive(Frame& out, Clock::time_point deadline, int wakeFd, std::string& error);

    // When bytes last came in (frames or heart-beats).
    Clock::time_point lastReceived() const { return lastReceived_; }
    const BrokerEndpoint& endpoint() const { return endpoint_; }
    bool isOpen() const { return fd_ >= 0; }

    // Ends both directions at once; the descriptor stays until close().
    void shutdown();
    void close();

private:
    std::string connectEndpoint(const BrokerEndpoint& e, Clock::time_point deadline);
    std::string startTls(const BrokerEndpoint& e, Clock::time_point deadline);
    // Reads what is there into the parser; Failed or TimedOut/Woken.
    Wait readSome(Clock::time_point deadline, int wakeFd, std::string& error);
    // Waits until the socket is ready for events; false on the deadline or
    // when wakeFd woke it (woken set).
    bool waitFor(short events, Clock::time_point deadline, int wakeFd, bool* woken, std::string& error);

    int fd_ = -1;
    void* ssl_ = nullptr;  // SSL*, kept out of this header
    void* sslContext_ = nullptr;  // SSL_CTX*
    BrokerEndpoint endpoint_;
    FrameParser parser_;
    Clock::time_point lastReceived_;
};

// errno as the system words it.
std::string systemText(int error);

}  // namespace stomp
}  // namespace ORVEXMessaging
