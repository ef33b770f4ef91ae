// The token engine's own stream record and its byte fast paths, shared by
// the engine's source files only. Reading and writing move bytes through a
// window over a block (4096 bytes; 64 KB when inflating); only refilling or
// flushing a block leaves the inline path. A failed stream has empty windows, so every byte call
// reaches the slow path, which answers the failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>

#include "database/store/token_stream.h"

typedef struct z_stream_s z_stream;

namespace token_engine {

constexpr size_t BlockSize = 4096;
// Compressed input is read and inflated in larger blocks: with an output
// block wider than its 32 KB window, zlib serves most back references from
// the block itself and copies only part of its output into the window,
// which makes inflation markedly faster. Plain streams and all writing keep
// 4096-byte blocks.
constexpr size_t InflateBlockSize = 64 * 1024;

// The pending token's text: a byte buffer kept between scans, so a scan
// allocates nothing once it has grown. Zero-terminated after each scan.
struct TokenText {
    char* data = nullptr;
    size_t size = 0;
    size_t capacity = 0;

    TokenText() = default;
    TokenText(const TokenText&) = delete;
    TokenText& operator=(const TokenText&) = delete;
    ~TokenText() { free(data); }

    // Room for n bytes and the terminator.
    void reserve(size_t n) {
        if (n < capacity) return;
        size_t grown = capacity < 256 ? 256 : capacity * 2;
        if (grown <= n) grown = n + 1;
        char* bigger = static_cast<char*>(realloc(data, grown));
        if (bigger == nullptr) throw std::bad_alloc();
        data = bigger;
        capacity = grown;
    }
    void push(char c) {
        reserve(size + 1);
        data[size++] = c;
    }
    void terminate() {
        reserve(size);
        data[size] = '\0';
    }
    void release() {
        free(data);
        data = nullptr;
        size = capacity = 0;
    }
};

struct Stream {
    // Block buffers. Plain: block is the byte buffer. Compressed: block
    // holds the uncompressed bytes (writing) or the compressed bytes from
    // the file (reading); zblock the compressed output (writing) or the
    // inflated bytes (reading). Compressed reading uses InflateBlockSize.
    unsigned char* block = nullptr;
    unsigned char* zblock = nullptr;
    z_stream* zs = nullptr;

    // Window of bytes still to read: [rpos, rend); rbase is the start of
    // the block now buffered (for token_rewind).
    unsigned char* rbase = nullptr;
    unsigned char* rpos = nullptr;
    unsigned char* rend = nullptr;
    // Window of free places to write: [wpos, wend).
    unsigned char* wpos = nullptr;
    unsigned char* wend = nullptr;

    OrvexdProtocol::DBFILE* file = nullptr;
    char* name = nullptr;  // interned third caller word
    const char* error = nullptr;

    TokenText token;  // the pending token's text
    bool tokenHasZero = false;  // the text holds a zero byte
    // Line number (25 bits): lineBase plus the line ends in [lineMark,
    // rpos). Line ends are counted when the window moves on, not per byte;
    // readers that do not count lines take theirs back from lineBase.
    uint32_t lineBase = 1;
    unsigned char* lineMark = nullptr;
    bool input = false;
    bool compressed = false;
    bool atEnd = false;
    bool tokenPending = false;
    bool stoppedAtOpen = false;
    bool stoppedAtClose = false;
    bool zEnded = false;  // inflation met the end of the zlib stream
    int dataFormatVersion = token_data::defaultDataFormatVersion;
    bool parseErrorReported = false;
    int mightHaveGotEndToken = 0;

    std::string* memoryBuffer = nullptr;
    size_t memoryReadPos = 0;
    bool memory = false;
};

// The current stream, null when none.
extern Stream* ctd;

// Freezes the stream with its first error; an input stream then reads as
// ended, so loops that wait for the end stop.
void fail(Stream* s, const char* error);

// Slow paths: refill answers false at the end of input or on failure;
// flush answers false when the stream cannot take bytes.
bool refill(Stream* s);
bool flush(Stream* s);

// Line ends in [from, to).
size_t countLineEnds(const unsigned char* from, const unsigned char* to);

// Moves the line ends read so far into lineBase; before the window moves.
inline void settleLines(Stream* s) {
    if (s->lineMark != nullptr) s->lineBase += static_cast<uint32_t>(countLineEnds(s->lineMark, s->rpos));
    s->lineMark = s->rpos;
}

inline uint32_t lineNumber(const Stream* s) {
    uint32_t pending = s->lineMark != nullptr ? static_cast<uint32_t>(countLineEnds(s->lineMark, s->rpos)) : 0;
    return (s->lineBase + pending) & 0x1FFFFFFu;
}

inline void countLine(Stream* s) { ++s->lineBase; }

// A line end consumed by a reader that does not count lines.
inline void uncountLine(Stream* s) { --s->lineBase; }

inline bool isWhite(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

inline int getByte(Stream* s) {
    if (s->rpos < s->rend || refill(s)) return *s->rpos++;
    return -1;
}

inline int peekByte(Stream* s) {
    if (s->rpos < s->rend || refill(s)) return *s->rpos;
    return -1;
}

inline bool putByte(Stream* s, unsigned char c) {
    if (s->wpos == s->wend && !flush(s)) return false;
    *s->wpos++ = c;
    return true;
}

bool putBytes(Stream* s, const char* bytes, size_t count);

// The pending string value of the current stream, consumed: its bytes stay
// in the stream's token buffer until the next scan. False (after a parse
// error) when there is none.
bool takeStringValue(const char** text, size_t* size);

// A one-line token "<name <value> >" of the usual short form, read at once
// with no token pending: the value converted as an integer (integer not
// null) or its text, which stays in the token buffer until the next scan.
// The stream is left as reading the name, the value and the end token one
// by one leaves it. False for any other form or state, or a value that does
// not convert, with nothing read: the caller then reads them one by one.
bool readShortLine(const char* name, int* integer, const char** value, size_t* size);

// Reports the stream's first parse error and keeps a copy of its file.
void parseError(Stream* s, const char* expected);

}  // namespace token_engine
