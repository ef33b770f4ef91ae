// A small stand-in for the server, run in a child process on a loopback port:
// it opens sessions (with or without a challenge), checks the answer, numbers
// its replies, keeps them until acknowledged, takes a broken session over on
// reconnect and sends the unacknowledged replies again. A script makes it
// misbehave on purpose. Every packet it receives is reported as one line.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

struct FakeScript {
    bool handshakeKnown = true;  // false: an old server that drops 'a' and 'r'
    const char* refuseConnect = nullptr;  // answer every connect with this failure
    int32_t major = 10;
    int32_t minor = 5;
    const char* version = "9.5.0.7";
    // Connect reply faults: 1 connection id -1, 2 sequence number 1, 3 reply-to 'C'.
    int connectReplyFault = 0;
    // The n-th numbered request (counted from 1 over the run) and what happens to it.
    int faultRequest = 0;
    enum Fault {
        None,
        LoseRequest,  // connection dropped, request never seen
        LoseReply,  // request handled, reply cached, connection dropped
        Ignore,  // request seen, never answered
        BadAck,  // reply with a wrong acknowledgement
        WrongConnId,  // reply on another connection id
        MessageFirst,  // an unsolicited Admin 'M' before the reply
    } fault = None;
    bool forgetSessionOnBreak = false;  // a reconnect then finds no session
    const char* password = "secret";  // the password 'M','A' accepts; null: any
};

class FakeServer {
public:
    explicit FakeServer(const FakeScript& script = FakeScript());
    ~FakeServer();  // stops the child
    uint16_t port() const { return port_; }
    // Stops the child and answers the lines it reported, in order.
    std::vector<std::string> stop();

private:
    pid_t child_ = -1;
    int reportFd_ = -1;
    uint16_t port_ = 0;
    std::vector<std::string> lines_;
};
