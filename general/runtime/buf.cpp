/*
 * Formatted text is first written to an exactly sized block and then appended, either to a BUF or
 * to a std::string. Appends to a BUF meet in BufCat, which asks the overflow callback for room
 * once and cuts the text off if there is still too little. Buffers from NewBuf use vExpandBuffer
 * as that callback, while those from MkBuf have none until SetBufOverFlow gives them one.
 * Allocation failures during formatting or growth leave the existing text readable.
 */
#include "general/runtime/buf.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Room past the capacity, so the terminating zero always fits.
constexpr int kSlack = 4;

// Length of the formatted text, measured on a copy of args; -1 on a
// format error.
__attribute__((format(printf, 1, 0))) int measure(const char* format, va_list args) {
    // vsnprintf uses up the list it reads, and the callers still need args for the real formatting
    // pass.
    va_list copy;
    va_copy(copy, args);
    int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    return length;
}

}  // namespace

// The zeroed blocks make the new buffer an empty string with length 0 and no callback. A negative
// capacity counts as 0, and a failed second allocation releases the first.
BUF* MkBuf(int capacity) {
    if (capacity < 0) capacity = 0;
    BUF* buffer = static_cast<BUF*>(std::calloc(1, sizeof(BUF)));
    if (!buffer) return nullptr;
    buffer->content = static_cast<char*>(std::calloc(1, static_cast<size_t>(capacity) + kSlack));
    if (!buffer->content) {
        std::free(buffer);
        return nullptr;
    }
    buffer->capacity = capacity;
    return buffer;
}

BUF* NewBuf() {
    BUF* buffer = MkBuf(20);
    if (buffer) buffer->overflow = vExpandBuffer;
    return buffer;
}

void SetBufOverFlow(BUF* buffer, BufOverflowFn callback) { buffer->overflow = callback; }

// A null text is ignored, which also covers a failed formatting in BufVSpr. With capacity 10,
// length 4 and no callback, a text of 9 bytes leaves 6 free: 3 bytes of it and "..." are stored.
// With only 2 free, just two dots fit.
void BufCat(BUF* buffer, const char* text) {
    if (!text) return;
    size_t n = std::strlen(text);
    bool grown = false;
    while (static_cast<size_t>(buffer->length) + n > static_cast<size_t>(buffer->capacity)) {
        if (!buffer->overflow || grown) {
            // Cut off: as much of the text as leaves room for "...", then the dots.
            int free = buffer->capacity - buffer->length;
            char* end = buffer->content + buffer->length;
            if (free > 3) {
                std::memcpy(end, text, free - 3);
                end += free - 3;
                free = 3;
            }
            std::memcpy(end, "...", free);
            buffer->length = buffer->capacity;
            buffer->content[buffer->length] = '\0';
            return;
        }
        // Allows one callback per append, so a callback that cannot make enough room ends in the
        // cut instead of an endless loop.
        grown = true;
        buffer->overflow(buffer, static_cast<int>(n));
    }
    std::memcpy(buffer->content + buffer->length, text, n + 1);
    buffer->length += static_cast<int>(n);
}

// From capacity 20 and length 18, 5 missing bytes give 30. From length 10, 50 missing bytes reach
// past 30, so the new capacity is 30 + 50 = 80.
void vExpandBuffer(BUF* buffer, int missing) {
    if (missing <= 0) return;
    long long capacity = static_cast<long long>(buffer->capacity) * 3 / 2;
    if (buffer->length + static_cast<long long>(missing) >= capacity) capacity += missing;
    if (capacity > 0x7FFFFFFF - kSlack) return;  // the append is cut off instead
    char* content = static_cast<char*>(std::malloc(static_cast<size_t>(capacity) + kSlack));
    if (!content) return;
    // The old block is released only after its text and terminating zero are copied; an earlier
    // return leaves the buffer unchanged.
    std::memcpy(content, buffer->content, static_cast<size_t>(buffer->length) + 1);
    std::free(buffer->content);
    buffer->content = content;
    buffer->capacity = static_cast<int>(capacity);
}

void BufVSpr(BUF* buffer, const char* format, va_list args) {
    char* text = StringSprlAux(format, args);
    BufCat(buffer, text);
    std::free(text);
}

void BufSprl(BUF* buffer, const char* format, ...) {
    va_list args;
    va_start(args, format);
    BufVSpr(buffer, format, args);
    va_end(args);
}

void BufSpr(BUF* buffer, const char* format, ...) {
    BUFFER formatted;
    va_list args;
    va_start(args, format);
    BufVSpr(formatted, format, args);
    va_end(args);
    BufCat(buffer, formatted.c_str());
}

// Keeps the block and its capacity for reuse. The returned pointer becomes invalid when a later
// append grows the buffer.
char* BufEmpty(BUF* buffer) {
    buffer->length = 0;
    buffer->content[0] = '\0';
    return buffer->content;
}

void BufDelete(BUF* buffer) {
    if (!buffer) return;
    std::free(buffer->content);
    std::free(buffer);
}

BUFFER::BUFFER() : buf_(NewBuf()) {}
BUFFER::~BUFFER() { BufDelete(buf_); }

char* StringSprlAux(const char* format, va_list args) {
    int length = measure(format, args);
    if (length < 0) return nullptr;
    char* text = static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1));
    if (!text) return nullptr;
    std::vsnprintf(text, static_cast<size_t>(length) + 1, format, args);
    return text;
}

char* StrSprl(const char* format, ...) {
    va_list args;
    va_start(args, format);
    char* text = StringSprlAux(format, args);
    va_end(args);
    return text;
}

namespace {

// An empty result or a format error leaves target unchanged. Appending 3 characters to "ab"
// resizes it to 6, formats from index 2, then trims it to 5. The arguments must not point into
// target, because resizing can move its characters.
__attribute__((format(printf, 2, 0))) void appendFormatted(std::string& target, const char* format, va_list args) {
    int length = measure(format, args);
    if (length <= 0) return;
    size_t start = target.size();
    // Format straight into the string; the extra byte takes vsnprintf's zero.
    target.resize(start + static_cast<size_t>(length) + 1);
    std::vsnprintf(&target[start], static_cast<size_t>(length) + 1, format, args);
    target.resize(start + static_cast<size_t>(length));
}

}  // namespace

void StringSprl(std::string& target, const char* format, ...) {
    va_list args;
    va_start(args, format);
    appendFormatted(target, format, args);
    va_end(args);
}

void StringSprlNLS(std::string& target, const char* format, ...) {
    va_list args;
    va_start(args, format);
    appendFormatted(target, format, args);
    va_end(args);
}
