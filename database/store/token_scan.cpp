// Token streams: the tokenizer, the name tests, the value, text and line
// readers, and the report of a stream's first parse error.

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "database/store/data_dir.h"
#include "database/store/dbfile.h"
#include "database/store/token_stream.h"
#include "database/store/token_stream_state.h"
#include "general/runtime/catalogue.h"
#include "general/runtime/mess.h"
#include "general/runtime/numconv.h"
#include "general/runtime/str.h"

using token_engine::ctd;
using token_engine::getByte;
using token_engine::isWhite;
using token_engine::peekByte;
using token_engine::Stream;

namespace {

const char UnknownFailure[] = "Unknown I/O failure";
const char UnableToRead[] = "Unable to read data from token stream";
const char NotConvertible[] = "Data is not in a format that can be converted";
const char NoStream[] = "no file is currently open";
constexpr int FailedValue = 12345678;
// A pending token's buffer is kept between scans; one grown past this by a
// long value is given back at the next scan.
constexpr size_t KeptTokenCapacity = 64 * 1024;

// Bytes that end a run of ordinary token characters.
struct SpecialBytes {
    bool table[256] = {};
    SpecialBytes() {
        for (unsigned char c : {'<', '>', '\\', '\0'}) table[c] = true;
    }
};
const SpecialBytes special;

bool isEndName(const char* name) { return name == T_EndToken || (name[0] == '>' && name[1] == '\0'); }

// get_next_token on a stream that has not failed.
inline void scanNext(Stream* s);

// A value is complete when its text is pending, closed by ">" before the
// end of input. The stream has not failed.
bool valueReady(Stream* s) {
    if (!s->tokenPending && !s->stoppedAtClose && !s->atEnd) scanNext(s);
    return s->tokenPending && s->stoppedAtClose && !s->atEnd;
}

void consumeValue(Stream* s) {
    s->tokenPending = false;
    s->stoppedAtClose = false;
}

// True when an open file's descriptor and the path name the same file.
bool sameFile(const struct stat& open, const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && st.st_dev == open.st_dev && st.st_ino == open.st_ino;
}

// Keeps a copy of a damaged file beside it as "<file>.bak", only for a file
// inside the data directory and never over an existing copy.
void backupDamagedFile(Stream* s) {
    if (s->memory || s->file == nullptr || s->file->getFile() == nullptr) return;
    const char* dataDir = OrvexdProtocol::db_data_dir;
    if (dataDir == nullptr || *dataDir == '\0') return;
    struct stat open;
    if (fstat(fileno(s->file->getFile()), &open) != 0) return;

    // The stream knows its name and the file its logical path; the copy on
    // disk may carry the current-copy suffix.
    std::string name = s->name != nullptr ? s->name : "";
    std::string full = s->file->getFullFilename();
    const std::string candidates[] = {name + DB_current_suffix, name, full + DB_current_suffix, full};
    const std::string* source = nullptr;
    for (const std::string& candidate : candidates) {
        if (!candidate.empty() && sameFile(open, candidate)) {
            source = &candidate;
            break;
        }
    }
    if (source == nullptr) return;

    char* realSource = realpath(source->c_str(), nullptr);
    char* realDir = realpath(dataDir, nullptr);
    if (realSource != nullptr && realDir != nullptr) {
        size_t dirLength = strlen(realDir);
        bool inside = strncmp(realSource, realDir, dirLength) == 0 && realSource[dirLength] == '/';
        std::string target = std::string(realSource) + ".bak";
        struct stat st;
        if (inside && lstat(target.c_str(), &st) != 0 && errno == ENOENT) {
            OrvexdProtocol::db_fcopy(realSource, target.c_str());
        }
    }
    free(realSource);
    free(realDir);
}

char* mallocCopy(const char* text, size_t size) {
    char* copy = static_cast<char*>(malloc(size + 1));
    if (copy == nullptr) return nullptr;
    memcpy(copy, text, size);
    copy[size] = '\0';
    return copy;
}

char* mallocCopy(const std::string& text) { return mallocCopy(text.data(), text.size()); }

}  // namespace

namespace token_engine {

void parseError(Stream* s, const char* expected) {
    if (s->parseErrorReported) return;
    s->parseErrorReported = true;
    Mess_ReportNLS(nullptr, SEV_ERROR, Error_Parsing_file__s_d_s, "../database/tokens", 1166,
                   s->name != nullptr ? s->name : "", static_cast<int>(token_engine::lineNumber(s)), expected);
    backupDamagedFile(s);
}

}  // namespace token_engine

namespace {

// Token texts and the white space between them are short, so the scans
// below test 16 bytes at a time where the window allows: one predictable
// step per token instead of a branch per byte.
#if defined(__SSE2__)
inline unsigned whiteMask(__m128i v) {
    __m128i blank = _mm_cmpeq_epi8(v, _mm_set1_epi8(' '));
    __m128i shifted = _mm_sub_epi8(v, _mm_set1_epi8('\t'));  // tab .. CR become 0 .. 4
    __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(shifted, _mm_set1_epi8(4)), shifted);
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(blank, control)));
}

inline unsigned specialMask(__m128i v) {
    // '<' and '>' differ only in the bit of value 2: one test for both.
    __m128i m = _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(2)), _mm_set1_epi8('>'));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_setzero_si128()));
    return static_cast<unsigned>(_mm_movemask_epi8(m));
}

#endif

// Moves p over white space within [p, end); line ends are counted when the
// window moves on.
inline unsigned char* skipWhite(unsigned char* p, unsigned char* end) {
#if defined(__SSE2__)
    while (end - p >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        unsigned white = whiteMask(v);
        if (white != 0xFFFFu) return p + __builtin_ctz(~white);
        p += 16;
    }
#endif
    while (p < end && isWhite(*p)) ++p;
    return p;
}

// Copies ordinary token bytes from [p, end) to out until a special byte or
// the end of the window; out has room for end - p bytes.
inline unsigned char* copyOrdinary(unsigned char* p, unsigned char* end, char*& out) {
#if defined(__SSE2__)
    while (end - p >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
        unsigned special = specialMask(v);
        if (special != 0) {
            unsigned i = static_cast<unsigned>(__builtin_ctz(special));
            out += i;
            return p + i;
        }
        out += 16;
        p += 16;
    }
#endif
    while (p < end && !special.table[*p]) *out++ = static_cast<char>(*p++);
    return p;
}

#if defined(__SSE2__)
// Where the usual short token at p lies: (unless the "<" is already read)
// white space shorter than 16 bytes, then an end token, or a text shorter
// than 32 bytes closed by "<" or ">". The window holds 64 bytes from p.
struct ShortToken {
    unsigned char* text;  // null for an end token
    unsigned size;
    unsigned char* next;  // the byte after the closing bracket
    bool closed;  // closed by ">" (always for an end token)
};

// False for anything else (escapes, zero bytes, longer runs), which the
// general scan reads.
inline bool findShortToken(unsigned char* p, bool afterOpen, ShortToken* token) {
    if (!afterOpen) {
        unsigned white = whiteMask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
        if (white == 0xFFFFu) return false;
        p += __builtin_ctz(~white);
        if (*p++ == '>') {
            token->text = nullptr;
            token->size = 0;
            token->next = p;
            token->closed = true;
            return true;
        }
    }
    __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    unsigned special = specialMask(first) | (specialMask(second) << 16);
    if (special == 0) return false;
    unsigned size = static_cast<unsigned>(__builtin_ctz(special));
    int c = p[size];
    if ((c | 2) != '>') return false;
    token->text = p;
    token->size = size;
    token->next = p + size + 1;
    token->closed = c == '>';
    return true;
}

// Puts a found text into the token buffer, zero-terminated. Bytes from the
// end of the text on become zero in the registers, so the terminator needs
// no store of its own: later loads of the text then take it straight from
// these two stores. The capacity (256 at least) holds both.
inline void storeShortText(token_engine::TokenText& text, const ShortToken& token) {
    const __m128i limit = _mm_set1_epi8(static_cast<char>(token.size));
    __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(token.text));
    __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(token.text + 16));
    first = _mm_and_si128(first,
                          _mm_cmplt_epi8(_mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15), limit));
    second = _mm_and_si128(
        second, _mm_cmplt_epi8(_mm_setr_epi8(16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31), limit));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(text.data), first);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(text.data + 16), second);
    text.size = token.size;
}

// A token buffer the short forms may fill: one there (capacity 0 wraps)
// and none to give back.
inline bool shortTextFits(const token_engine::TokenText& text) { return text.capacity - 1 < KeptTokenCapacity; }

// The usual token, scanned without loops. Answers false, having changed
// nothing, for anything else or near the end of the window.
inline bool scanShortToken(Stream* s) {
    ShortToken token;
    if (s->rend - s->rpos < 64 || !shortTextFits(s->token) || !findShortToken(s->rpos, s->stoppedAtOpen, &token))
        return false;
    s->rpos = token.next;
    if (token.text == nullptr) {
        s->tokenPending = false;
        s->stoppedAtClose = true;
        return true;
    }
    storeShortText(s->token, token);
    s->tokenHasZero = false;
    s->tokenPending = true;
    s->stoppedAtOpen = !token.closed;
    s->stoppedAtClose = token.closed;
    return true;
}
#endif

// The input ended inside a token: the file was cut. Failing the stream,
// rather than ending it cleanly, keeps a reader from taking a short file
// for a whole one.
void cutToken(Stream* s) {
    if (s->error == nullptr) {
        token_engine::parseError(s, ">");
        token_engine::fail(s, Error_Database_error);
    }
    s->atEnd = true;
    s->tokenPending = s->stoppedAtOpen = s->stoppedAtClose = false;
}

// Any token, from any state of the window.
__attribute__((noinline)) void scanToken(Stream* s) {
    s->tokenPending = false;
    s->stoppedAtClose = false;
    // The window is walked through locals and written back before any call
    // that moves it.
    unsigned char* p = s->rpos;
    unsigned char* end = s->rend;
    if (!s->stoppedAtOpen) {
        for (;;) {
            if (p == end) {
                s->rpos = p;
                if (!token_engine::refill(s)) {
                    s->atEnd = true;
                    return;
                }
                p = s->rpos;
                end = s->rend;
                continue;
            }
            p = skipWhite(p, end);
            if (p == end) continue;
            if (*p++ == '>') {
                s->rpos = p;
                s->stoppedAtClose = true;
                return;
            }
            break;  // whatever byte this is, it stands for the token's "<"
        }
    }
    s->stoppedAtOpen = false;
    s->tokenHasZero = false;
    token_engine::TokenText& text = s->token;
    if (text.capacity > KeptTokenCapacity) text.release();
    text.size = 0;

    for (;;) {
        if (p == end) {
            s->rpos = p;
            if (!token_engine::refill(s)) {
                cutToken(s);
                return;
            }
            p = s->rpos;
            end = s->rend;
            continue;
        }
        // Ordinary bytes go across in one tight loop.
        text.reserve(text.size + static_cast<size_t>(end - p));
        char* out = text.data + text.size;
        p = copyOrdinary(p, end, out);
        text.size = static_cast<size_t>(out - text.data);
        if (p == end) continue;
        int c = *p++;
        // One test for '<' and '>', and flags set from the byte instead of a
        // branch that names and values alternate.
        if ((c | 2) == '>') {
            s->stoppedAtOpen = c == '<';
            s->stoppedAtClose = c == '>';
            break;
        }
        if (c == '\\') {
            s->rpos = p;
            c = getByte(s);
            p = s->rpos;
            end = s->rend;
            if (c < 0) {
                cutToken(s);
                return;
            }
        }
        if (c == '\0') s->tokenHasZero = true;
        text.push(static_cast<char>(c));
    }
    s->rpos = p;
    text.terminate();
    s->tokenPending = true;
}

inline void scanNext(Stream* s) {
#if defined(__SSE2__)
    if (scanShortToken(s)) return;
#endif
    scanToken(s);
}

}  // namespace

void get_next_token() {
    Stream* s = ctd;
    if (s == nullptr) return;
    if (s->error != nullptr) {
        s->tokenPending = s->stoppedAtOpen = s->stoppedAtClose = false;
        return;
    }
    scanNext(s);
}

void skip_token() {
    Stream* s = ctd;
    if (s == nullptr || s->error != nullptr) return;
    if (!s->tokenPending && !s->stoppedAtClose) {
        if (s->atEnd) return;
        get_next_token();
    }
    if (s->tokenPending) {
        s->tokenPending = false;
    } else {
        s->stoppedAtClose = false;
    }
}

namespace {

// After a text value whose bytes may have held the end token: skips white
// space; when no ">" follows, that end token was read inside the text and
// is taken as pending. True when it answered so.
__attribute__((noinline)) bool endTokenReadInText(Stream* s) {
    int c = peekByte(s);
    while (c >= 0 && isWhite(c)) {
        getByte(s);
        c = peekByte(s);
    }
    if (c == '>') return false;
    --s->mightHaveGotEndToken;
    s->stoppedAtClose = true;
    return true;
}

// is_token on a stream that has not failed.
inline bool testToken(Stream* s, const char* name, bool end) {
    if (end) {
        if (!s->stoppedAtClose && s->mightHaveGotEndToken > 0 && endTokenReadInText(s)) return true;
    } else {
        s->mightHaveGotEndToken = 0;
    }
    if (!s->tokenPending && !s->atEnd && !s->stoppedAtClose) scanNext(s);
    if (s->atEnd) return false;
    if (end) return s->stoppedAtClose && !s->tokenPending;
    if (!s->tokenPending) return false;
    // The text starts with the name, then ends or goes on with white space.
    // The text is zero-terminated and a name holds no zero byte, so a
    // shorter text differs from the name at its terminator at the latest.
    const char* text = s->token.data;
    size_t i = 0;
    for (; name[i] != '\0'; ++i) {
        if (text[i] != name[i]) return false;
    }
    return i == s->token.size || isWhite(static_cast<unsigned char>(text[i]));
}

}  // namespace

bool is_token(const char* name) {
    Stream* s = ctd;
    if (s == nullptr || s->error != nullptr || name == nullptr) return false;
    return testToken(s, name, isEndName(name));
}

bool get_token(const char* name) {
    Stream* s = ctd;
    if (s == nullptr || name == nullptr) return false;
    bool end = isEndName(name);
    if (s->error == nullptr && testToken(s, name, end)) {
        if (end) {
            s->stoppedAtClose = false;
        } else {
            s->tokenPending = false;
        }
        return true;
    }
    token_engine::parseError(s, name);
    return false;
}

namespace {

// The writer's own forms convert here without the general parsers; every
// other text goes to them, so the rules stay theirs.
#if defined(__SSE2__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
// Numbers of a few digits vary in length from value to value: the
// conversions below take all digits at once, so no loop exit is guessed.
// They read a text's first 17 bytes, which the capacity of a token buffer
// (256 at least) holds; bytes past the text are shifted or masked off. Loads
// lie within the first 16 bytes where they can, which the scanner stored
// in one piece, so they take the bytes straight from that store.
constexpr uint64_t kZeroDigits = 0x3030303030303030ull;

inline uint64_t word(const char* p) {
    uint64_t w;
    memcpy(&w, p, sizeof w);
    return w;
}

// Set bits for the digit bytes among the first 17 bytes of a text.
inline unsigned digitBytes(const char* text) {
    __m128i shifted = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text)), _mm_set1_epi8('0'));
    unsigned mask =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(shifted, _mm_set1_epi8(9)), shifted)));
    return mask | (static_cast<unsigned>(static_cast<unsigned char>(text[16]) - '0') <= 9 ? 1u << 16 : 0);
}

// Eight digit values, the first in the lowest byte, as a number.
inline uint64_t eightDigits(uint64_t digits) {
    digits = digits * 10 + (digits >> 8);
    return (((digits & 0x000000FF000000FFull) * 0x000F424000000064ull) +
            (((digits >> 16) & 0x000000FF000000FFull) * 0x0000271000000001ull)) >>
           32;
}

// The count (0..8) digits at p. Digits are '0' or more, so subtracting '0'
// borrows only from bytes past them, which the shift drops; it leaves zero
// digits in front. No digits: all bytes masked off, without a branch.
inline uint64_t fewDigits(const char* p, unsigned count) {
    const uint64_t any = 0 - static_cast<uint64_t>(count != 0);
    return eightDigits(((word(p) - kZeroDigits) << ((8 * (8 - count)) & 63)) & any);
}

// The count (0..16) digits at p.
inline uint64_t digitsAt(const char* p, unsigned count) {
    const unsigned high = count > 8 ? count - 8 : 0;
    return fewDigits(p, high) * 100000000ull + fewDigits(p + high, count - high);
}

bool quickInteger(const token_engine::TokenText& text, int* value) {
    const unsigned sign = text.data[0] == '-' ? 1 : 0;
    if (text.size <= sign || text.size - sign > 10) return false;
    const unsigned count = static_cast<unsigned>(text.size - sign);
    const unsigned wanted = (1u << count) - 1;
    if (((digitBytes(text.data) >> sign) & wanted) != wanted) return false;
    const int64_t magnitude = static_cast<int64_t>(digitsAt(text.data + sign, count));
    const int64_t signedValue = sign ? -magnitude : magnitude;
    if (signedValue < INT_MIN || signedValue > INT_MAX) return false;
    *value = static_cast<int>(signedValue);
    return true;
}

// "-ddd.dddddd" with at most 15 digits: both the digits and the power of
// ten are exact doubles, so one division rounds as the full parser does.
bool quickReal(const token_engine::TokenText& text, double* value) {
    static const double powers[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                    1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    static const uint64_t scales[] = {1ull,
                                      10ull,
                                      100ull,
                                      1000ull,
                                      10000ull,
                                      100000ull,
                                      1000000ull,
                                      10000000ull,
                                      100000000ull,
                                      1000000000ull,
                                      10000000000ull,
                                      100000000000ull,
                                      1000000000000ull,
                                      10000000000000ull,
                                      100000000000000ull,
                                      1000000000000000ull};
    const unsigned sign = text.data[0] == '-' ? 1 : 0;
    if (text.size < sign + 2 || text.size - sign > 16) return false;
    const unsigned length = static_cast<unsigned>(text.size - sign);
    const unsigned wanted = (1u << length) - 1;
    const unsigned point = wanted & ~(digitBytes(text.data) >> sign);  // must be one ".", not last
    if (point == 0 || (point & (point - 1)) != 0) return false;
    const unsigned at = static_cast<unsigned>(__builtin_ctz(point));
    const char* digits = text.data + sign;
    if (digits[at] != '.' || at + 1 == length) return false;
    const unsigned decimals = length - 1 - at;
    const uint64_t whole = digitsAt(digits, at) * scales[decimals] + digitsAt(digits + at + 1, decimals);
    const double result = static_cast<double>(whole) / powers[decimals];
    *value = sign ? -result : result;
    return true;
}
#else
bool quickInteger(const token_engine::TokenText& text, int* value) {
    size_t i = text.data[0] == '-' ? 1 : 0;
    if (text.size <= i || text.size - i > 10) return false;
    int64_t magnitude = 0;
    for (size_t j = i; j < text.size; ++j) {
        if (text.data[j] < '0' || text.data[j] > '9') return false;
        magnitude = magnitude * 10 + (text.data[j] - '0');
    }
    int64_t signedValue = i == 1 ? -magnitude : magnitude;
    if (signedValue < INT_MIN || signedValue > INT_MAX) return false;
    *value = static_cast<int>(signedValue);
    return true;
}

// "-ddd.dddddd" with at most 15 digits: both the digits and the power of
// ten are exact doubles, so one division rounds as the full parser does.
bool quickReal(const token_engine::TokenText& text, double* value) {
    static const double powers[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                    1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    size_t i = text.data[0] == '-' ? 1 : 0;
    int64_t digits = 0;
    int count = 0;
    int decimals = -1;
    for (; i < text.size; ++i) {
        char c = text.data[i];
        if (c == '.' && decimals < 0) {
            decimals = 0;
            continue;
        }
        if (c < '0' || c > '9' || ++count > 15) return false;
        digits = digits * 10 + (c - '0');
        if (decimals >= 0) ++decimals;
    }
    if (count == 0 || decimals <= 0) return false;
    double result = static_cast<double>(digits) / powers[decimals];
    *value = text.data[0] == '-' ? -result : result;
    return true;
}
#endif

bool convertInteger(const token_engine::TokenText& text, int* value) {
    return quickInteger(text, value) || strtoint(text.data, value);
}

bool convertReal(const token_engine::TokenText& text, double* value) {
    return quickReal(text, value) || strtoreal(text.data, value);
}

// A pending number value converted strictly; null on success.
template <typename T>
const char* readNumber(T* value, const char* expected, bool (*convert)(const token_engine::TokenText&, T*)) {
    Stream* s = ctd;
    if (s == nullptr) return NoStream;
    if (s->error != nullptr) return UnknownFailure;
    if (!valueReady(s)) {
        token_engine::parseError(s, expected);
        return UnableToRead;
    }
    T parsed = T();
    const token_engine::TokenText& text = s->token;
    if (s->tokenHasZero || !convert(text, &parsed)) {
        token_engine::parseError(s, expected);
        return NotConvertible;
    }
    consumeValue(s);
    if (value != nullptr) *value = parsed;
    return nullptr;
}

}  // namespace

const char* getInteger(int* value) { return readNumber(value, "Integer", convertInteger); }

const char* getReal(double* value) { return readNumber(value, "Real", convertReal); }

int get_integer() {
    int value = 0;
    return getInteger(&value) == nullptr ? value : FailedValue;
}

double get_real() {
    double value = 0.0;
    return getReal(&value) == nullptr ? value : static_cast<double>(FailedValue);
}

bool token_engine::readShortLine(const char* name, int* integer, const char** value, size_t* size) {
#if defined(__SSE2__)
    Stream* s = ctd;
    if (s == nullptr || s->error != nullptr || s->tokenPending || s->stoppedAtClose || s->atEnd) return false;
    if (name == nullptr || isEndName(name)) return false;
    // Three short tokens and their white space lie within 128 bytes.
    if (s->rend - s->rpos < 128 || !shortTextFits(s->token)) return false;
    ShortToken nameToken;
    ShortToken valueToken;
    ShortToken endToken;
    if (!findShortToken(s->rpos, s->stoppedAtOpen, &nameToken) || nameToken.text == nullptr || nameToken.closed)
        return false;
    // The name test of is_token, on the text in the window.
    size_t i = 0;
    for (; name[i] != '\0'; ++i) {
        if (i >= nameToken.size || nameToken.text[i] != static_cast<unsigned char>(name[i])) return false;
    }
    if (i != nameToken.size && !isWhite(nameToken.text[i])) return false;
    if (!findShortToken(nameToken.next, true, &valueToken) || !valueToken.closed) return false;
    if (!findShortToken(valueToken.next, false, &endToken) || endToken.text != nullptr) return false;
    // No token is pending, so the buffer's old text is no one's: the value
    // may go there before the conversion decides.
    storeShortText(s->token, valueToken);
    if (integer != nullptr && !convertInteger(s->token, integer)) return false;
    // As the three reads leave the stream: the value's text in the buffer,
    // nothing pending.
    s->rpos = endToken.next;
    s->tokenHasZero = false;
    s->stoppedAtOpen = false;
    s->mightHaveGotEndToken = 0;
    if (value != nullptr) *value = s->token.data;
    if (size != nullptr) *size = s->token.size;
    return true;
#else
    (void)name;
    (void)integer;
    (void)value;
    (void)size;
    return false;
#endif
}

namespace {

// The pending string value, consumed; null when there is none.
const token_engine::TokenText* takeString() {
    Stream* s = ctd;
    if (s == nullptr || s->error != nullptr) return nullptr;
    if (!valueReady(s)) {
        token_engine::parseError(s, "String");
        return nullptr;
    }
    consumeValue(s);
    return &s->token;
}

}  // namespace

bool token_engine::takeStringValue(const char** text, size_t* size) {
    const TokenText* value = takeString();
    if (value == nullptr) return false;
    *text = value->data;
    *size = ctd->tokenHasZero ? strlen(value->data) : value->size;
    return true;
}

char* get_string_ctx(StrCtx* context) {
    const token_engine::TokenText* text = takeString();
    return text != nullptr ? Str_Save_Ex(context, text->data) : nullptr;
}

char* get_string_no_string_table() {
    const token_engine::TokenText* text = takeString();
    return text != nullptr ? mallocCopy(text->data, strlen(text->data)) : nullptr;
}

char* get_text(int* length) {
    Stream* s = ctd;
    if (s == nullptr || length == nullptr) return nullptr;
    s->mightHaveGotEndToken = 0;
    if (s->error != nullptr || *length <= 0) return nullptr;
    const size_t n = static_cast<size_t>(*length);

    int c;
    do {
        c = getByte(s);
        if (c < 0) return nullptr;
    } while (c != '\n');

    // The buffer grows as bytes arrive, so a length the input cannot back
    // costs nothing before the end of input is met.
    std::string text;
    text.reserve(n < token_engine::BlockSize ? n : token_engine::BlockSize);
    size_t newlines = 0;
    while (text.size() < n) {
        c = getByte(s);
        if (c < 0) return nullptr;
        if (c == '\n') {
            ++newlines;
        } else if (c == '>' && text.size() + newlines >= n) {
            // Such a ">" may be the end token itself, when the text holds
            // fewer bytes than its length says.
            ++s->mightHaveGotEndToken;
        }
        text += static_cast<char>(c);
    }
    if (s->mightHaveGotEndToken == 0) {
        // Bytes up to the end token belong to the text, except the blanks
        // and line ends a writer puts before it.
        size_t kept = text.size();
        for (;;) {
            c = getByte(s);
            if (c < 0) return nullptr;
            if (c == '>') break;
            text += static_cast<char>(c);
            if (!isWhite(c)) kept = text.size();
        }
        text.resize(kept);
        s->stoppedAtClose = true;
        s->tokenPending = false;
    }
    if (text.size() > static_cast<size_t>(INT_MAX)) return nullptr;
    char* answer = static_cast<char*>(malloc(text.size() + 1));
    if (answer == nullptr) return nullptr;
    memcpy(answer, text.data(), text.size());
    answer[text.size()] = '\0';
    *length = static_cast<int>(text.size());
    return answer;
}

char* read_line_no_string_table() {
    Stream* s = ctd;
    if (s == nullptr) return nullptr;
    int c = getByte(s);
    if (c < 0) return nullptr;
    std::string line;
    while (c >= 0 && c != '\n') {
        line += static_cast<char>(c);
        c = getByte(s);
    }
    if (c == '\n') token_engine::uncountLine(s);  // lines read whole are not counted
    return mallocCopy(line);
}

char* read_line() {
    char* line = read_line_no_string_table();
    if (line == nullptr) return nullptr;
    if (*line == '\0') {
        free(line);
        return nullptr;
    }
    return Str_Store_Ex(nullptr, line);
}

int skip_line() {
    Stream* s = ctd;
    if (s == nullptr) return -1;
    int c;
    do {
        c = getByte(s);
    } while (c >= 0 && c != '\n');
    if (c == '\n') token_engine::uncountLine(s);
    return c;
}
