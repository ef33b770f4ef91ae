// STOMP 1.2 frames: the value type, header escaping, encoding, and an
// incremental parser that takes bytes as they arrive and hands out whole
// frames. Heart-beat line ends between frames are skipped. A frame with
// content-length takes exactly that many body bytes (a bytes body); one
// without ends at the first NUL (a text body).
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace ORVEXMessaging {
namespace stomp {

// A frame larger than this ends the connection as a protocol error.
constexpr size_t kMaxFrameBytes = 64u << 20;

struct Frame {
    std::string command;
    std::vector<std::pair<std::string, std::string>> headers;  // in frame order
    std::string body;
    bool hasContentLength = false;  // parsed frames: the body was counted

    Frame() = default;
    explicit Frame(std::string c) : command(std::move(c)) {}
    void add(std::string name, std::string value) { headers.emplace_back(std::move(name), std::move(value)); }
    // The first header of that name (STOMP 1.2: a repeated header's first
    // value counts); null when absent.
    const std::string* header(const std::string& name) const;
};

// An ERROR frame's reason: its message header, else its first body line.
std::string errorFrameText(const Frame& frame);

// "\" ":" CR LF as "\\" "\c" "\r" "\n".
std::string escapeHeader(const std::string& text);
// The reverse; false for any other escape, or a "\" at the end.
bool unescapeHeader(const std::string& text, std::string& out);

// The frame's wire bytes; withLength adds content-length (a bytes body).
// CONNECT and CONNECTED headers are written unescaped, as STOMP 1.2 wants.
std::string encode(const Frame& frame, bool withLength);

class FrameParser {
public:
    enum Result { NeedMore, Complete, Malformed };

    void feed(const char* data, size_t length);
    // Complete: one frame in out. Malformed: error says why; the stream is
    // unusable from then on.
    Result next(Frame& out, std::string& error);

private:
    Result parse(Frame& out, std::string& error);

    std::string buffer_;
    size_t start_ = 0;  // first byte not yet consumed
    bool broken_ = false;
};

}  // namespace stomp
}  // namespace ORVEXMessaging
