// Growable text buffers and printf-style formatting into fresh memory.
// A BUF's content is always zero-terminated and its block has capacity + 4
// bytes. Without an overflow callback a buffer keeps its capacity and cuts an
// append off with "..."; NewBuf's callback grows it by half at a time.
// Every formatter measures its result first, so no format can overflow it.
#pragma once

#include <cstdarg>
#include <string>

struct BUF;
typedef void (*BufOverflowFn)(BUF* buffer, int missing);

struct BUF {
    int capacity;  // text bytes the buffer can hold
    BufOverflowFn overflow;  // may be null
    char* content;
    int length;  // text bytes held
    char* getContent() const { return content; }
};

BUF* MkBuf(int capacity);
BUF* NewBuf();
void SetBufOverFlow(BUF* buffer, BufOverflowFn callback);
void BufCat(BUF* buffer, const char* text);
void BufVSpr(BUF* buffer, const char* format, va_list args) __attribute__((format(printf, 2, 0)));
void BufSprl(BUF* buffer, const char* format, ...) __attribute__((format(printf, 2, 3)));
void BufSpr(BUF* buffer, const char* format, ...) __attribute__((format(printf, 2, 3)));
char* BufEmpty(BUF* buffer);
void BufDelete(BUF* buffer);
void vExpandBuffer(BUF* buffer, int missing);

// A scoped NewBuf buffer.
class BUFFER {
public:
    BUFFER();
    ~BUFFER();
    BUFFER(const BUFFER&) = delete;
    BUFFER& operator=(const BUFFER&) = delete;
    BUF* get() const { return buf_; }
    operator BUF*() const { return buf_; }
    const char* c_str() const { return buf_->content; }

private:
    BUF* buf_;
};

// A malloc'd formatted text; the caller frees it. Null when out of memory.
char* StringSprlAux(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
char* StrSprl(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Append the formatted text to target; nothing is removed from it.
void StringSprl(std::string& target, const char* format, ...) __attribute__((format(printf, 2, 3)));
void StringSprlNLS(std::string& target, const char* format, ...) __attribute__((format(printf, 2, 3)));
