// Byte transfer of database files and the text-mode encoding on disk: LF is
// stored as CR LF, 0x1A as 0x01 0x02 and 0x01 as 0x01 0x01; CR is stored as
// it is. Bytes move through stdio's buffer, never a system call per byte.
#include <cerrno>
#include <cstdio>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "database/store/dbfile.h"
#include "general/runtime/catalogue.h"
#include "general/runtime/sys_file.h"

namespace OrvexdProtocol {

namespace {

constexpr int kEscape = 0x01;
constexpr int kEndOfFileByte = 0x1A;

// getc that retries a read interrupted by a signal. Answers EOF at the end
// and sets *failed when the stream reports an error instead.
inline int nextByte(FILE* file, bool* failed) {
    for (int tries = 0;; ++tries) {
        int c = getc_unlocked(file);
        if (c != EOF) return c;
        if (!ferror(file)) return EOF;
        if (errno != EINTR || tries >= 10) {
            *failed = true;
            return EOF;
        }
        clearerr(file);
    }
}

}  // namespace

// Decodes one byte of a file-backed handle: the byte, or -1 at the end of input.
static const char* getDecoded(uint8_t& flags, FILE* file, int* out) {
    *out = -1;
    if (flags & DBFILE::FlagAtEnd) return nullptr;
    if (flags & DBFILE::FlagEndPending) {
        flags |= DBFILE::FlagAtEnd;
        *out = -1;
        return nullptr;
    }
    bool failed = false;
    int c = nextByte(file, &failed);
    if (c == EOF) {
        *out = -1;
        if (failed) return sys_unix_err_mess();
        // The end flags only: the descriptor lives until db_fclose, so a
        // handle in the open-file table never names a reused descriptor.
        flags |= DBFILE::FlagEndPending | DBFILE::FlagAtEnd;
        return nullptr;
    }
    if ((flags & DBFILE::FlagUntranslated) || (c != kEscape && c != '\r')) {
        *out = c;
        return nullptr;
    }
    int next = nextByte(file, &failed);
    if (failed) {
        *out = -1;
        return sys_unix_err_mess();
    }
    if (c == kEscape) {
        if (next == 0x02)
            c = kEndOfFileByte;
        else if (next == kEscape)
            c = kEscape;
        else if (next == EOF)
            flags |= DBFILE::FlagEndPending;
        else if (ungetc(next, file) == EOF)
            return sys_unix_err_mess();
    } else {
        if (next == '\n')
            c = '\n';
        else if (next == EOF)
            flags |= DBFILE::FlagEndPending;
        else if (ungetc(next, file) == EOF)
            return sys_unix_err_mess();
    }
    *out = c;
    return nullptr;
}

namespace {

// Decodes the pairs of raw[0, size) in place and answers the decoded length.
// A CR or 0x01 that is the last raw byte needs the byte after it, which is
// not read yet: it is left out and answered in *trailing (else -1).
size_t decodeInPlace(unsigned char* raw, size_t size, int* trailing) {
    unsigned char* in = raw;
    unsigned char* out = raw;
    unsigned char* const end = raw + size;
    *trailing = -1;
    for (;;) {
#if defined(__SSE2__)
        // Pairs are rare in compressed data: move 16 plain bytes at a step.
        const __m128i cr = _mm_set1_epi8('\r');
        const __m128i escape = _mm_set1_epi8(kEscape);
        while (end - in >= 16) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
            __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, escape));
            if (_mm_movemask_epi8(hit) != 0) break;
            if (out != in) _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
            in += 16;
            out += 16;
        }
#endif
        while (in < end && *in != '\r' && *in != kEscape) *out++ = *in++;
        if (in == end) break;
        int c = *in++;
        if (in == end) {
            *trailing = c;
            break;
        }
        if (c == kEscape) {
            if (*in == 0x02) {
                c = kEndOfFileByte;
                ++in;
            } else if (*in == kEscape) {
                ++in;
            }
        } else if (*in == '\n') {
            c = '\n';
            ++in;
        }
        *out++ = static_cast<unsigned char>(c);
    }
    return static_cast<size_t>(out - raw);
}

// The byte a CR or 0x01 stands for, given the byte after it (EOF at the end
// of the file); *consumed tells whether that next byte belongs to the pair.
int decodePair(int c, int next, bool* consumed) {
    *consumed = true;
    if (c == kEscape && next == 0x02) return kEndOfFileByte;
    if (c == kEscape && next == kEscape) return kEscape;
    if (c == '\r' && next == '\n') return '\n';
    *consumed = false;
    return c;
}

// Text-mode block read: the raw chunk is read with one fread and decoded in
// place, so the bytes and flags come out as byte-wise decoding gives them.
const char* readDecoded(uint8_t& flags, FILE* f, int count, unsigned char* buffer, int* done) {
    int n = 0;
    int interrupted = 0;
    while (n < count) {
        if (flags & DBFILE::FlagEndPending) {
            flags |= DBFILE::FlagAtEnd;
            break;
        }
        const size_t want = size_t(count - n);
        const size_t got = fread(buffer + n, 1, want, f);
        const bool shortRead = got < want;
        const bool failed = shortRead && ferror(f);
        int trailing = -1;
        n += int(decodeInPlace(buffer + n, got, &trailing));
        if (failed) {
            // As a failed look-ahead does, the read error drops a trailing
            // CR or 0x01; an interrupted read goes on with it put back.
            if (errno == EINTR && ++interrupted <= 10) {
                clearerr(f);
                if (trailing >= 0 && ungetc(trailing, f) == EOF) {
                    *done = n;
                    return sys_unix_err_mess();
                }
                continue;
            }
            *done = n;
            return sys_unix_err_mess();
        }
        if (trailing >= 0) {
            if (shortRead) {
                // Its look-ahead meets the end of the file.
                buffer[n++] = static_cast<unsigned char>(trailing);
            } else {
                bool lookFailed = false;
                int next = nextByte(f, &lookFailed);
                if (lookFailed) {
                    *done = n;
                    return sys_unix_err_mess();
                }
                bool consumed = false;
                int c = decodePair(trailing, next, &consumed);
                if (next == EOF) {
                    flags |= DBFILE::FlagEndPending;
                } else if (!consumed && ungetc(next, f) == EOF) {
                    *done = n;
                    return sys_unix_err_mess();
                }
                buffer[n++] = static_cast<unsigned char>(c);
            }
        }
        if (shortRead) {
            flags |= DBFILE::FlagEndPending | DBFILE::FlagAtEnd;
            break;
        }
    }
    *done = n;
    return nullptr;
}

}  // namespace

const char* db_fgetchar(DBFILE* file, int* byte) {
    if (!file || !(file->flags_ & DBFILE::FlagRead) || !byte) return Error_Database_error;
    if (file->flags_ & DBFILE::FlagAtEnd) {
        *byte = -1;
        return nullptr;
    }
    if (!(file->flags_ & DBFILE::FlagFile)) return nullptr;
    if ((file->flags_ & DBFILE::FlagQuery) || !file->file_) return Error_Database_error;
    return getDecoded(file->flags_, file->file_, byte);
}

static const char* putRaw(FILE* file, int c) {
    if (putc_unlocked(c, file) == EOF) return sys_unix_err_mess();
    return nullptr;
}

static const char* putEncoded(FILE* file, uint8_t flags, int c) {
    if (!(flags & DBFILE::FlagUntranslated)) {
        if (c == kEndOfFileByte || c == kEscape) {
            if (const char* error = putRaw(file, kEscape)) return error;
            return putRaw(file, c == kEscape ? kEscape : 0x02);
        }
        if (c == '\n') {
            if (const char* error = putRaw(file, '\r')) return error;
        }
    }
    return putRaw(file, c);
}

const char* db_fputchar(DBFILE* file, int byte) {
    if (!file || (file->flags_ & DBFILE::FlagRead)) return Error_Database_error;
    if (!(file->flags_ & DBFILE::FlagFile)) return nullptr;
    if ((file->flags_ & DBFILE::FlagQuery) || !file->file_) return Error_Database_error;
    if (const char* error = putEncoded(file->file_, file->flags_, byte & 0xFF)) return error;
    return ferror(file->file_) ? sys_unix_err_mess() : nullptr;
}

const char* db_fread(DBFILE* file, int count, char* buffer, int* done) {
    if (done) *done = 0;
    if (!file || !(file->flags_ & DBFILE::FlagRead) || count <= 0 || !buffer || !done) return Error_Database_error;
    if (file->flags_ & DBFILE::FlagAtEnd) return nullptr;
    if (!(file->flags_ & DBFILE::FlagFile)) return nullptr;
    if ((file->flags_ & DBFILE::FlagQuery) || !file->file_) return Error_Database_error;

    FILE* f = file->file_;
    if (file->flags_ & DBFILE::FlagUntranslated) {
        size_t n = fread(buffer, 1, size_t(count), f);
        *done = int(n);
        if (n < size_t(count)) {
            if (ferror(f)) return sys_unix_err_mess();
            file->flags_ |= DBFILE::FlagEndPending | DBFILE::FlagAtEnd;
        }
        return nullptr;
    }
    return readDecoded(file->flags_, f, count, reinterpret_cast<unsigned char*>(buffer), done);
}

const char* db_fwrite(DBFILE* file, int count, const char* buffer, int* done) {
    if (done) *done = 0;
    if (!file || (file->flags_ & DBFILE::FlagRead) || count < 0 || !buffer || !done) return Error_Database_error;
    if (count == 0) return nullptr;
    if (!(file->flags_ & DBFILE::FlagFile)) return nullptr;
    if ((file->flags_ & DBFILE::FlagQuery) || !file->file_) return Error_Database_error;

    FILE* f = file->file_;
    if (file->flags_ & DBFILE::FlagUntranslated) {
        size_t n = fwrite(buffer, 1, size_t(count), f);
        *done = int(n);
        return n < size_t(count) || ferror(f) ? sys_unix_err_mess() : nullptr;
    }
    for (int i = 0; i < count; ++i) {
        if (const char* error = putEncoded(f, file->flags_, static_cast<unsigned char>(buffer[i]))) {
            *done = i;
            return error;
        }
    }
    *done = count;
    return ferror(f) ? sys_unix_err_mess() : nullptr;
}

const char* db_fseek(DBFILE* file, int64_t offset) {
    if (!file || !(file->flags_ & DBFILE::FlagFile) || !(file->flags_ & DBFILE::FlagRead) ||
        (file->flags_ & (DBFILE::FlagQuery | DBFILE::FlagClosedAtEnd)) || !file->file_ || offset < 0)
        return Error_Database_error;
    if (sys_fseek(file->file_, offset) != 0) return Error_Database_error;
    file->flags_ &= uint8_t(~(DBFILE::FlagEndPending | DBFILE::FlagAtEnd));
    return nullptr;
}

bool db_feof(DBFILE* file) {
    if (!file || !(file->getFlags() & DBFILE::FlagRead)) return true;
    return (file->getFlags() & DBFILE::FlagAtEnd) != 0;
}

bool db_fisread(DBFILE* file) { return file && (file->getFlags() & DBFILE::FlagRead); }

bool db_fisquery(DBFILE* file) { return file && (file->getFlags() & DBFILE::FlagQuery); }

}  // namespace OrvexdProtocol
