/*
 * A small STOMP 1.2 client for tests, with a background thread that does the reading. open
 * connects, sends CONNECT and starts readLoop, which cuts the byte stream into frames and files
 * them as messages, receipts or an error under mutex_, waking waiters through changed_. subscribe
 * and send write a frame from the calling thread and then block in awaitReceipt until the broker
 * confirms it. open must succeed before either is used, and close ends the thread.
 */
#include "support/stomp_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace orvextest {

namespace {

// Header names and values cannot hold these four characters as they are, because they delimit
// lines and fields. "a:b" becomes "a\cb".
std::string escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == ':')
            out += "\\c";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else
            out += c;
    }
    return out;
}

// Reverses escaped. A lone backslash at the very end is kept, and an unknown escape yields the
// character after the backslash.
std::string unescaped(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        char c = text[++i];
        out += c == 'c' ? ':' : c == 'n' ? '\n' : c == 'r' ? '\r' : c;
    }
    return out;
}

}  // namespace

StompPeer::~StompPeer() { close(); }

// Returns an empty string on success, else the reason. The thread starts only after CONNECT is
// written, and the broker's CONNECTED answer is awaited like a receipt of that name.
std::string StompPeer::open(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || connect(fd_, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0) {
        close();
        return "cannot connect to the broker";
    }
    std::string error = writeFrame(std::string("CONNECT\naccept-version:1.2\nhost:localhost\n\n") + '\0');
    if (!error.empty()) return error;
    reader_ = std::thread([this] { readLoop(); });
    return awaitReceipt("CONNECTED");
}

// The order matters: shutdown wakes a reader blocked in recv, join waits until it no longer uses
// the descriptor, and only then is the number given back. Calling it again, or after a failed
// open, does nothing harmful because fd_ is -1.
void StompPeer::close() {
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::string StompPeer::writeFrame(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a broken
        // connection into an error return instead of a SIGPIPE that would end the test program.
        ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return "write failed";
        done += static_cast<size_t>(n);
    }
    return std::string();
}

// Wakes on the receipt, an ERROR frame, the end of the connection or after ten seconds. The
// receipts are looked through again first, so one that arrived counts even if the connection has
// ended since. An ERROR stays recorded and fails later waits whose receipt is not there.
std::string StompPeer::awaitReceipt(const std::string& id) {
    std::unique_lock<std::mutex> lock(mutex_);
    bool got = changed_.wait_for(lock, std::chrono::seconds(10), [&] {
        for (const std::string& r : receipts_)
            if (r == id) return true;
        return ended_ || !error_.empty();
    });
    for (const std::string& r : receipts_)
        if (r == id) return std::string();
    if (!error_.empty()) return error_;
    return got ? "the connection ended" : "no receipt in time";
}

// One fresh id serves as both the subscription id and the receipt id. The lock covers only the
// counter; holding it while waiting is left to awaitReceipt, whose condition wait releases it for
// the reader.
std::string StompPeer::subscribe(const std::string& destination, const std::string& selector) {
    std::string id;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        id = "r" + std::to_string(++nextReceipt_);
    }
    std::string frame =
        "SUBSCRIBE\nid:" + id + "\ndestination:" + escaped(destination) + "\nack:auto\nreceipt:" + id + "\n";
    if (!selector.empty()) frame += "selector:" + escaped(selector) + "\n";
    std::string error = writeFrame(frame + "\n" + '\0');
    return error.empty() ? awaitReceipt(id) : error;
}

std::string StompPeer::send(const std::string& destination, const std::string& body, bool bytes,
                            const std::map<std::string, std::string>& headers) {
    std::string id;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        id = "r" + std::to_string(++nextReceipt_);
    }
    std::string frame = "SEND\ndestination:" + escaped(destination) + "\nreceipt:" + id + "\n";
    for (const auto& h : headers) frame += escaped(h.first) + ":" + escaped(h.second) + "\n";
    // Without a length the body ends at its first NUL, so a body that contains NUL bytes needs
    // bytes set.
    if (bytes) frame += "content-length:" + std::to_string(body.size()) + "\n";
    std::string error = writeFrame(frame + "\n" + body + '\0');
    return error.empty() ? awaitReceipt(id) : error;
}

void StompPeer::readLoop() {
    std::string buffer;
    char chunk[65536];
    for (;;) {
        // Whole frames first: skip heart-beats, then command, headers, body.
        size_t start = buffer.find_first_not_of("\r\n");
        if (start != std::string::npos) {
            // The header block may end in either line style. A missing one gives npos, the largest
            // value, so the minimum picks the separator that comes first.
            size_t headEnd = buffer.find("\n\n", start);
            size_t crlfEnd = buffer.find("\r\n\r\n", start);
            size_t sep = std::min(headEnd, crlfEnd);
            if (sep != std::string::npos) {
                const size_t bodyAt = sep + (sep == crlfEnd ? 4 : 2);
                std::string head = buffer.substr(start, sep - start);
                StompMessage m;
                std::string command;
                size_t at = 0;
                bool first = true;
                while (at <= head.size()) {
                    size_t nl = head.find('\n', at);
                    if (nl == std::string::npos) nl = head.size();
                    std::string line = head.substr(at, nl - at);
                    if (!line.empty() && line.back() == '\r') line.pop_back();
                    at = nl + 1;
                    if (first) {
                        command = line;
                        first = false;
                        continue;
                    }
                    size_t colon = line.find(':');
                    if (colon == std::string::npos) continue;
                    std::string name = unescaped(line.substr(0, colon));
                    // STOMP lets the first of repeated headers win, so later ones are ignored.
                    if (!m.headers.count(name)) m.headers[name] = unescaped(line.substr(colon + 1));
                }
                size_t bodyEnd = std::string::npos;
                auto length = m.headers.find("content-length");
                if (length != m.headers.end()) {
                    size_t n = std::stoul(length->second);
                    // Strictly greater, because the NUL behind the body must have arrived too:
                    // with bodyAt 20 and a length of 5, 26 bytes are needed. Until then the frame
                    // stays in the buffer and more is read.
                    if (buffer.size() > bodyAt + n) bodyEnd = bodyAt + n;
                    m.counted = true;
                } else {
                    bodyEnd = buffer.find('\0', bodyAt);
                }
                if (bodyEnd != std::string::npos) {
                    m.body = buffer.substr(bodyAt, bodyEnd - bodyAt);
                    // Removes the frame with its NUL. The loop then looks at the buffer again
                    // before reading, since one recv can bring several frames.
                    buffer.erase(0, bodyEnd + 1);
                    std::lock_guard<std::mutex> lock(mutex_);
                    if (command == "MESSAGE") messages_.push_back(m);
                    if (command == "RECEIPT") receipts_.push_back(m.headers["receipt-id"]);
                    if (command == "CONNECTED") receipts_.push_back("CONNECTED");
                    if (command == "ERROR") error_ = m.headers.count("message") ? m.headers["message"] : m.body;
                    changed_.notify_all();
                    continue;
                }
            }
        }
        ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        buffer.append(chunk, static_cast<size_t>(n));
    }
    // Lets waiters give up at once instead of sitting out their time.
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    changed_.notify_all();
}

// Returns everything held, which may be more than n, or fewer after a timeout or a closed
// connection. Nothing is removed, so a later call counts the same messages again unless clear is
// called between.
std::vector<StompMessage> StompPeer::waitFor(size_t n, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return messages_.size() >= n || ended_; });
    return messages_;
}

std::vector<StompMessage> StompPeer::received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
}

// Drops messages only; receipts and a recorded error remain.
void StompPeer::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.clear();
}

}  // namespace orvextest
