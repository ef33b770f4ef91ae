// Token streams: the tokenizer, the name tests, the value, text and line
// readers, and the report of a stream's first parse error.

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "database/store/data_dir.h"
#include "database/store/dbfile.h"
#include "database/store/token_stream.h"
#include "database/store/token_stream_state.h"
#include "general/runtime/catalogue.h"
#include "general/runtime/mess.h"
#include "general/runtime/numconv.h"
#include "general/runtime/str.h"

using token_engine::countLine;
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
    SpecialBytes() { table['<'] = table['>'] = table['\\'] = table['\n'] = true; }
};
const SpecialBytes special;

bool isEndName(const char* name) { return name == T_EndToken || strcmp(name, T_EndToken) == 0; }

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

char* mallocCopy(const std::string& text) {
    char* copy = static_cast<char*>(malloc(text.size() + 1));
    if (copy != nullptr) memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

}  // namespace

namespace token_engine {

void parseError(Stream* s, const char* expected) {
    if (s->parseErrorReported) return;
    s->parseErrorReported = true;
    Mess_ReportNLS(nullptr, SEV_ERROR, Error_Parsing_file__s_d_s, "../database/tokens", 1166,
                   s->name != nullptr ? s->name : "", static_cast<int>(s->lineno), expected);
    backupDamagedFile(s);
}

}  // namespace token_engine

void get_next_token() {
    Stream* s = ctd;
    if (s == nullptr) return;
    if (s->error != nullptr) {
        s->tokenPending = s->stoppedAtOpen = s->stoppedAtClose = false;
        return;
    }
    s->tokenPending = false;
    s->stoppedAtClose = false;
    if (!s->stoppedAtOpen) {
        int c;
        for (;;) {
            c = getByte(s);
            if (c < 0) {
                s->atEnd = true;
                return;
            }
            if (c == '\n') {
                countLine(s);
            } else if (!isWhite(c)) {
                break;
            }
        }
        if (c == '>') {
            s->stoppedAtClose = true;
            return;
        }
        // Whatever byte this is, it stands for the token's "<".
    }
    s->stoppedAtOpen = false;
    if (s->token.capacity() > KeptTokenCapacity) std::string().swap(s->token);
    s->token.clear();

    for (;;) {
        if (s->rpos == s->rend && !token_engine::refill(s)) {
            s->atEnd = true;
            break;
        }
        const unsigned char* p = s->rpos;
        while (p < s->rend && !special.table[*p]) ++p;
        s->token.append(reinterpret_cast<const char*>(s->rpos), static_cast<size_t>(p - s->rpos));
        s->rpos = const_cast<unsigned char*>(p);
        if (p == s->rend) continue;
        int c = *s->rpos++;
        if (c == '<') {
            s->stoppedAtOpen = true;
            break;
        }
        if (c == '>') {
            s->stoppedAtClose = true;
            break;
        }
        if (c == '\\') {
            c = getByte(s);
            if (c < 0) {
                s->token += '\\';
                s->atEnd = true;
                break;
            }
        }
        if (c == '\n') countLine(s);
        s->token += static_cast<char>(c);
    }
    s->tokenPending = true;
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

bool is_token(const char* name) {
    Stream* s = ctd;
    if (s == nullptr || s->error != nullptr || name == nullptr) return false;
    bool end = isEndName(name);
    if (!end) s->mightHaveGotEndToken = 0;
    if (end && !s->stoppedAtClose && s->mightHaveGotEndToken > 0) {
        int c = peekByte(s);
        while (c >= 0 && isWhite(c)) {
            getByte(s);
            if (c == '\n') countLine(s);
            c = peekByte(s);
        }
        if (c != '>') {
            // The end token was read inside the preceding text value.
            --s->mightHaveGotEndToken;
            s->stoppedAtClose = true;
            return true;
        }
    }
    if (!s->tokenPending && !s->atEnd && !s->stoppedAtClose) get_next_token();
    if (s->atEnd) return false;
    if (end) return s->stoppedAtClose && !s->tokenPending;
    if (!s->tokenPending) return false;
    size_t length = strlen(name);
    const std::string& text = s->token;
    if (text.compare(0, length, name) != 0 || text.size() < length) return false;
    return text.size() == length || isWhite(static_cast<unsigned char>(text[length]));
}

bool get_token(const char* name) {
    Stream* s = ctd;
    if (s == nullptr || name == nullptr) return false;
    if (is_token(name)) {
        if (isEndName(name)) {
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

// A pending number value converted strictly; null on success.
template <typename T>
const char* readNumber(T* value, const char* expected, int (*convert)(const char*, T*)) {
    Stream* s = ctd;
    if (s == nullptr) return NoStream;
    if (s->error != nullptr) return UnknownFailure;
    if (!valueReady(s)) {
        token_engine::parseError(s, expected);
        return UnableToRead;
    }
    T parsed = T();
    if (s->token.find('\0') != std::string::npos || !convert(s->token.c_str(), &parsed)) {
        token_engine::parseError(s, expected);
        return NotConvertible;
    }
    consumeValue(s);
    if (value != nullptr) *value = parsed;
    return nullptr;
}

}  // namespace

const char* getInteger(int* value) { return readNumber(value, "Integer", strtoint); }

const char* getReal(double* value) { return readNumber(value, "Real", strtoreal); }

int get_integer() {
    int value = 0;
    return getInteger(&value) == nullptr ? value : FailedValue;
}

double get_real() {
    double value = 0.0;
    return getReal(&value) == nullptr ? value : static_cast<double>(FailedValue);
}

namespace {

// The pending string value, consumed; false when there is none.
const std::string* takeString() {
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

char* get_string_ctx(StrCtx* context) {
    const std::string* text = takeString();
    return text != nullptr ? Str_Save_Ex(context, text->c_str()) : nullptr;
}

char* get_string_no_string_table() {
    const std::string* text = takeString();
    return text != nullptr ? mallocCopy(*text) : nullptr;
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
    countLine(s);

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
            countLine(s);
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
            if (c == '\n') countLine(s);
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
    return c;
}
