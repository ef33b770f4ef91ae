// A real message broker for tests: Debian's ActiveMQ run by scripts/broker.sh
// from the project's configuration in a temporary folder, on free loopback
// ports outside the range of outgoing connections' ports, claimed for it as
// long as it lives, waited for until its own sockets listen and it answers a
// STOMP CONNECT, and stopped by its pid. With TLS it also listens for STOMP
// over TLS with a certificate for "localhost" and 127.0.0.1 made at start,
// signed by a CA of its own (caFile()). start() answers false with the reason when Java or the broker
// is missing or it does not come up: a test that needs it fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include <sys/types.h>

#include "support/ports.h"

namespace orvextest {

// Polls done every 10 ms until it holds, for at most ms; whether it did.
template <class F> bool eventually(F done, int ms = 10000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

class Broker {
public:
    Broker();
    // Stops a broker still running and removes the folder.
    ~Broker();
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

    // Starts it; a second start after stop() uses the same ports again.
    // login "user:password": the broker accepts only that login.
    bool start(bool withTls = false, const std::string& login = "");
    // SIGTERM by pid, SIGKILL after 10 s; reaped.
    void stop();
    bool running() const { return pid_ > 0; }

    uint16_t port() const { return port_; }
    uint16_t tlsPort() const { return tlsPort_; }
    // "tcp://127.0.0.1:PORT"
    std::string uri() const;
    // "ssl://localhost:TLSPORT"
    std::string tlsUri() const;
    const std::string& caFile() const { return caFile_; }
    pid_t pid() const { return pid_; }
    const std::string& error() const { return error_; }
    // The broker's own log and its output, for failure messages.
    std::string logText() const;

private:
    bool makeKeyStore();
    // One start on the ports chosen.
    bool launch(bool withTls, const std::string& login);
    bool answersStomp() const;

    std::string root_, caFile_, keyStore_, login_;
    uint16_t port_ = 0, tlsPort_ = 0;
    PortClaim portClaim_, tlsPortClaim_;
    pid_t pid_ = -1;
    std::string error_;
};

}  // namespace orvextest
