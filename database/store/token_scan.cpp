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

// A value is complete when its text is pending, closed by ">" before the
// end of input.
bool valueReady(Stream* s) {
    if (!s->tokenPending && !s->stoppedAtClose && !s->atEnd) get_next_token();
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
    const std::string candidates[] = {name + DB_current_suffix, name,
                                      full + DB_current_suffix, full};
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
    __m128i m = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('<')), _mm_cmpeq_epi8(v, _mm_set1_epi8('>')));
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
// The usual token, scanned without loops: white space shorter than 16
// bytes, then an end token or a text shorter than 32 bytes closed by "<" or
// ">", all inside the window. Answers false, having changed nothing, for
// anything else (escapes, zero bytes, long runs, the end of the window),
// which the general scan then reads.
inline bool scanShortToken(Stream* s) {
    unsigned char* p = s->rpos;
    if (s->rend - p < 64) return false;
    token_engine::TokenText& text = s->token;
    if (text.data == nullptr || text.capacity > KeptTokenCapacity) return false;
    if (!s->stoppedAtOpen) {
        unsigned white = whiteMask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
        if (white == 0xFFFFu) return false;
        p += __builtin_ctz(~white);
        if (*p++ == '>') {
            s->rpos = p;
            s->tokenPending = false;
            s->stoppedAtClose = true;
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
    // The capacity (256 at least) holds both vectors.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(text.data), first);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(text.data + 16), second);
    text.data[size] = '\0';
    text.size = size;
    s->rpos = p + size + 1;
    s->tokenHasZero = false;
    s->tokenPending = true;
    s->stoppedAtOpen = c == '<';
    s->stoppedAtClose = c == '>';
    return true;
}
#endif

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
                s->atEnd = true;
                break;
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
        // '<' and '>' differ in one bit: one test for both, and flags set
        // from the byte instead of a branch that names and values alternate.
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
                text.push('\\');
                s->atEnd = true;
                break;
            }
        }
        if (c == '\0') s->tokenHasZero = true;
        text.push(static_cast<char>(c));
    }
    s->rpos = p;
    text.terminate();
    s->tokenPending = true;
}

}  // namespace

void get_next_token() {
    Stream* s = ctd;
    if (s == nullptr) return;
    if (s->error != nullptr) {
        s->tokenPending = s->stoppedAtOpen = s->stoppedAtClose = false;
        return;
    }
#if defined(__SSE2__)
    if (scanShortToken(s)) return;
#endif
    scanToken(s);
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
    if (!s->tokenPending && !s->atEnd && !s->stoppedAtClose) get_next_token();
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
bool quickInteger(const char* text, size_t size, int* value) {
    size_t i = text[0] == '-' ? 1 : 0;
    if (size <= i || size - i > 10) return false;
    int64_t magnitude = 0;
    for (size_t j = i; j < size; ++j) {
        if (text[j] < '0' || text[j] > '9') return false;
        magnitude = magnitude * 10 + (text[j] - '0');
    }
    int64_t signedValue = i == 1 ? -magnitude : magnitude;
    if (signedValue < INT_MIN || signedValue > INT_MAX) return false;
    *value = static_cast<int>(signedValue);
    return true;
}

// "-ddd.dddddd" with at most 15 digits: both the digits and the power of
// ten are exact doubles, so one division rounds as the full parser does.
bool quickReal(const char* text, size_t size, double* value) {
    static const double powers[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7,
                                    1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    size_t i = text[0] == '-' ? 1 : 0;
    int64_t digits = 0;
    int count = 0;
    int decimals = -1;
    for (; i < size; ++i) {
        char c = text[i];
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
    *value = text[0] == '-' ? -result : result;
    return true;
}

bool convertInteger(const token_engine::TokenText& text, int* value) {
    return quickInteger(text.data, text.size, value) || strtoint(text.data, value);
}

bool convertReal(const token_engine::TokenText& text, double* value) {
    return quickReal(text.data, text.size, value) || strtoreal(text.data, value);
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

bool token_engine::takeStringValue(std::string& out) {
    const TokenText* text = takeString();
    if (text == nullptr) return false;
    out.assign(text->data, ctd->tokenHasZero ? strlen(text->data) : text->size);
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
