/*
 * Turns frames into STOMP wire bytes and back. Encoding is one pass over a frame. Decoding keeps
 * received bytes in a buffer: feed only adds to it, and next tries to cut one frame off its front.
 * An attempt that runs out of bytes leaves the frame's start where it was, so the caller feeds
 * more and asks again; after Complete it must ask again too, since one feed may bring several
 * frames. Both directions share one test for whether a command's headers are escaped. The first
 * malformed frame closes the parser for good.
 */
#include "server/messaging/stomp_frame.h"

#include <cstdlib>

namespace ORVEXMessaging {
namespace stomp {

namespace {

bool escapedFrame(const std::string& command) { return command != "CONNECT" && command != "CONNECTED"; }

// The line from at up to its LF (a CR before it dropped); npos when the LF
// has not arrived yet.
size_t lineEnd(const std::string& buffer, size_t at, std::string& line) {
    size_t lf = buffer.find('\n', at);
    if (lf == std::string::npos) return lf;
    size_t end = lf;
    // The test against at keeps an empty line from looking at the byte before it. For "a:b\r\n"
    // read from 0, the LF is at 4, the line is "a:b" and the result is 5.
    if (end > at && buffer[end - 1] == '\r') --end;
    line.assign(buffer, at, end - at);
    return lf + 1;
}

bool parseLength(const std::string& text, size_t& length) {
    // Twelve digits fit a 64-bit value; where unsigned long has 32 bits, strtoul stops at
    // 4294967295, which parse still refuses as over kMaxFrameBytes.
    if (text.empty() || text.size() > 12) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    length = std::strtoul(text.c_str(), nullptr, 10);
    return true;
}

}  // namespace

const std::string* Frame::header(const std::string& name) const {
    for (const auto& h : headers)
        if (h.first == name) return &h.second;
    return nullptr;
}

std::string errorFrameText(const Frame& f) {
    if (const std::string* m = f.header("message"))
        if (!m->empty()) return *m;
    // Without an LF, find gives npos and substr takes the whole body.
    if (!f.body.empty()) return f.body.substr(0, f.body.find('\n'));
    return "the broker answered with an ERROR frame";
}

std::string escapeHeader(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case ':': out += "\\c"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        default: out += c;
        }
    }
    return out;
}

bool unescapeHeader(const std::string& text, std::string& out) {
    out.clear();
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        // Steps to the character after the backslash. A failure leaves out half filled, so parse
        // decodes into strings of its own.
        if (++i == text.size()) return false;
        switch (text[i]) {
        case '\\': out += '\\'; break;
        case 'c': out += ':'; break;
        case 'r': out += '\r'; break;
        case 'n': out += '\n'; break;
        default: return false;
        }
    }
    return true;
}

std::string encode(const Frame& frame, bool withLength) {
    const bool escaped = escapedFrame(frame.command);
    std::string out;
    out.reserve(frame.command.size() + frame.body.size() + 64 * (frame.headers.size() + 1));
    out += frame.command;
    out += '\n';
    for (const auto& h : frame.headers) {
        out += escaped ? escapeHeader(h.first) : h.first;
        out += ':';
        out += escaped ? escapeHeader(h.second) : h.second;
        out += '\n';
    }
    // Only withLength decides this; frame.hasContentLength is not read. A body with a NUL inside
    // needs it, as the receiver would otherwise end the body there.
    if (withLength) {
        out += "content-length:";
        out += std::to_string(frame.body.size());
        out += '\n';
    }
    out += '\n';
    out += frame.body;
    out += '\0';
    return out;
}

void FrameParser::feed(const char* data, size_t length) {
    if (broken_) return;
    if (start_ > 0 && start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    } else if (start_ > (1u << 16) && start_ > buffer_.size() / 2) {
        // Moving the rest down costs time, so it waits until more than 65536 bytes are consumed
        // and they outnumber the ones kept.
        buffer_.erase(0, start_);
        start_ = 0;
    }
    buffer_.append(data, length);
}

FrameParser::Result FrameParser::next(Frame& out, std::string& error) {
    if (broken_) {
        error = "the frame stream is broken";
        return Malformed;
    }
    Result r = parse(out, error);
    if (r == Malformed) broken_ = true;
    // Bounds the memory an unfinished frame can take; heart-beats already skipped do not count.
    if (r == NeedMore && buffer_.size() - start_ > kMaxFrameBytes) {
        broken_ = true;
        error = "frame too large";
        return Malformed;
    }
    return r;
}

FrameParser::Result FrameParser::parse(Frame& out, std::string& error) {
    // Heart-beats: line ends between frames.
    while (start_ < buffer_.size() && (buffer_[start_] == '\n' || buffer_[start_] == '\r')) {
        if (buffer_[start_] == '\r' && start_ + 1 < buffer_.size() && buffer_[start_ + 1] != '\n') {
            error = "stray carriage return";
            return Malformed;
        }
        ++start_;
    }
    if (start_ == buffer_.size()) return NeedMore;

    Frame frame;
    std::string line;
    size_t at = lineEnd(buffer_, start_, frame.command);
    if (at == std::string::npos) return NeedMore;
    if (frame.command.empty()) {
        error = "empty frame command";
        return Malformed;
    }
    const bool escaped = escapedFrame(frame.command);
    for (;;) {
        size_t next = lineEnd(buffer_, at, line);
        if (next == std::string::npos) return NeedMore;
        at = next;
        if (line.empty()) break;
        size_t colon = line.find(':');
        if (colon == std::string::npos) {
            error = "header line without a colon";
            return Malformed;
        }
        // Split before unescaping, so a colon sent as \c stays part of its name or value.
        std::string name = line.substr(0, colon), value = line.substr(colon + 1);
        if (escaped) {
            std::string n, v;
            if (!unescapeHeader(name, n) || !unescapeHeader(value, v)) {
                error = "undefined escape in a header";
                return Malformed;
            }
            name.swap(n);
            value.swap(v);
        }
        frame.add(std::move(name), std::move(value));
    }
    size_t bodyEnd;
    if (const std::string* length = frame.header("content-length")) {
        size_t n = 0;
        if (!parseLength(*length, n) || n > kMaxFrameBytes) {
            error = "bad content-length";
            return Malformed;
        }
        // One byte more than the body, for the closing NUL: with at 40 and n 5 it needs 46 bytes,
        // expects the NUL at 45 and later sets start_ to 46. The limit on n also keeps n + 1 from
        // wrapping.
        if (buffer_.size() - at < n + 1) return NeedMore;
        bodyEnd = at + n;
        if (buffer_[bodyEnd] != '\0') {
            error = "frame body longer than its content-length";
            return Malformed;
        }
        frame.hasContentLength = true;
    } else {
        bodyEnd = buffer_.find('\0', at);
        if (bodyEnd == std::string::npos) return NeedMore;
    }
    frame.body.assign(buffer_, at, bodyEnd - at);
    start_ = bodyEnd + 1;
    out = std::move(frame);
    return Complete;
}

}  // namespace stomp
}  // namespace ORVEXMessaging
