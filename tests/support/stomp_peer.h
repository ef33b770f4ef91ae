// An independent STOMP peer for tests, written apart from the server's own
// broker client: it connects to a broker, subscribes, publishes, and keeps
// every MESSAGE frame it receives (read by a thread of its own) for the test
// to wait on. Blocking, loopback only, no TLS.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvextest {

struct StompMessage {
    std::map<std::string, std::string> headers;  // unescaped, first of each name
    std::string body;
    bool counted = false;  // had content-length (a bytes message)
};

class StompPeer {
public:
    StompPeer() = default;
    ~StompPeer();
    StompPeer(const StompPeer&) = delete;
    StompPeer& operator=(const StompPeer&) = delete;

    // CONNECT to 127.0.0.1:port; empty on success, else why not.
    std::string open(uint16_t port);
    // SUBSCRIBE (ack auto) and wait for its receipt; a selector when not
    // empty. Empty on success, else the broker's ERROR text.
    std::string subscribe(const std::string& destination, const std::string& selector = "");
    // SEND with a receipt waited for; bytes adds content-length.
    std::string send(const std::string& destination, const std::string& body, bool bytes,
                     const std::map<std::string, std::string>& headers = {});
    void close();

    // Waits until at least n messages have come (or timeoutMs passed) and
    // answers all received so far.
    std::vector<StompMessage> waitFor(size_t n, int timeoutMs = 10000);
    std::vector<StompMessage> received();
    // Forgets what was received so far.
    void clear();

private:
    void readLoop();
    std::string writeFrame(const std::string& bytes);
    std::string awaitReceipt(const std::string& id);

    int fd_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<StompMessage> messages_;
    std::vector<std::string> receipts_;
    std::string error_;  // an ERROR frame's message, or the end of the stream
    bool ended_ = false;
    int nextReceipt_ = 0;
};

}  // namespace orvextest
