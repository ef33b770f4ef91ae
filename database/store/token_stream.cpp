// Token streams: opening and closing, the stack of suspended streams, and the
// byte source and sink (file or memory buffer, plain or through zlib).

#include "database/store/token_stream.h"

#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "database/store/dbfile.h"
#include "database/store/token_stream_state.h"
#include "general/runtime/catalogue.h"
#include "general/runtime/debug_log.h"
#include "general/runtime/server_time.h"
#include "general/runtime/stack.h"
#include "general/runtime/str.h"

const char* const T_EndToken = ">";
// Both settings are read only when an output stream is opened, so changing them leaves streams
// that are already open as they were.
int CompressData = 1;
int CompressLevel = 1;

namespace token_engine {

// The current stream, on which every public token function acts; null when none is open. Opening
// another stream pushes this one on token_stack, and closing pops it back, so opens and closes
// must nest.
Stream* ctd = nullptr;

namespace {

// Stays null until a stream is opened while another is still current.
STK_* token_stack = nullptr;

const char MemoryBufferFailed[] = "Unable to read from memory buffer";
const char ReadFailed[] = "read failed";
const char WriteFailed[] = "write failed";
const char CloseFileFailed[] = "close file failed";
const char Magic[] = "TXTDATA ";
const char CompressedMagic[] = "BINDATA ";
// Both magic words are eight characters long, counting the trailing blank but not the terminating
// zero.
constexpr size_t MagicLength = 8;

// The system's text for the current error number, else the fallback. The
// caller clears errno before the library call it judges.
const char* systemTextOr(const char* fallback) {
    if (errno == 0) return fallback;
    return Str_Save_Ex(nullptr, strerror(errno));
}

// Reads up to count bytes of the stream's raw bytes (after the file
// layer's text decoding). False when the stream failed.
bool readSource(Stream* s, unsigned char* into, size_t count, size_t* got) {
    *got = 0;
    // A memory stream copies from memoryReadPos onwards and may deliver less than asked: with 10
    // bytes in the buffer, position 8 and count 8, it gives 2.
    if (s->memory) {
        if (s->memoryBuffer == nullptr) {
            zyl_assert_fn(MemoryBufferFailed, "../database/tokens", 2113);
            fail(s, MemoryBufferFailed);
            return false;
        }
        const std::string& text = *s->memoryBuffer;
        if (s->memoryReadPos < text.size()) {
            size_t n = text.size() - s->memoryReadPos;
            if (n > count) n = count;
            memcpy(into, text.data() + s->memoryReadPos, n);
            s->memoryReadPos += n;
            *got = n;
        }
        // Reaching the end of the buffer is no failure. The result is true with *got at 0, which
        // refill reports as the end without setting an error.
        return true;
    }
    int done = 0;
    const char* error =
        OrvexdProtocol::db_fread(s->file, static_cast<int>(count), reinterpret_cast<char*>(into), &done);
    if (error != nullptr) {
        fail(s, error);
        return false;
    }
    *got = done > 0 ? static_cast<size_t>(done) : 0;
    return true;
}

// Hands all count bytes to the buffer or file. Every false result has already been recorded
// through fail, so callers only need to stop.
bool writeSink(Stream* s, const unsigned char* bytes, size_t count) {
    if (count == 0) return true;
    if (s->memory) {
        bool ok = s->memoryBuffer != nullptr;
        if (ok) {
            // Growing the caller's string can throw; the exception is turned into an ordinary
            // stream error here.
            try {
                s->memoryBuffer->append(reinterpret_cast<const char*>(bytes), count);
            } catch (const std::bad_alloc&) {
                ok = false;
            }
        }
        if (!ok) {
            zyl_assert_fn(MemoryBufferFailed, "../database/tokens", 2143);
            fail(s, MemoryBufferFailed);
        }
        return ok;
    }
    int done = 0;
    const char* error =
        OrvexdProtocol::db_fwrite(s->file, static_cast<int>(count), reinterpret_cast<const char*>(bytes), &done);
    if (error != nullptr) {
        fail(s, error);
        return false;
    }
    // A short write counts as a failure even when db_fwrite reports no error, since the missing
    // bytes would leave a gap in the stream.
    if (done != static_cast<int>(count)) {
        fail(s, Error_Database_error);
        return false;
    }
    return true;
}

// Makes the next piece of decompressed text the read window. False with no error set means the
// zlib stream ended properly; false with an error means it broke.
bool inflateMore(Stream* s) {
    if (s->zEnded) return false;
    z_stream* zs = s->zs;
    for (;;) {
        // The block is refilled only once zlib has used all of it, because next_in still points
        // into it between calls.
        if (zs->avail_in == 0) {
            // Compressed memory streams do not exist; a buffer that claims
            // to be one is refused.
            if (s->memory) {
                fail(s, Error_Database_error);
                return false;
            }
            size_t got = 0;
            if (!readSource(s, s->block, InflateBlockSize, &got)) return false;
            if (got == 0) {
                // The file ends inside the zlib stream: a cut file, not an end.
                fail(s, Error_Database_error);
                return false;
            }
            zs->next_in = s->block;
            zs->avail_in = static_cast<uInt>(got);
        }
        zs->next_out = s->zblock;
        zs->avail_out = static_cast<uInt>(InflateBlockSize);
        // systemTextOr looks at errno afterwards, so a value left by an earlier call must not be
        // mistaken for this one's.
        errno = 0;
        int result = inflate(zs, Z_NO_FLUSH);
        size_t produced = InflateBlockSize - zs->avail_out;
        // The last call can both end the stream and produce bytes. The end is only noted here, so
        // those bytes are still handed out and the next call returns false.
        if (result == Z_STREAM_END) {
            s->zEnded = true;
        } else if (result != Z_OK && result != Z_BUF_ERROR) {
            fail(s, systemTextOr(ReadFailed));
            return false;
        }
        if (produced > 0) {
            // The read window lies in zblock, while block holds the compressed input. refill has
            // already settled the line count of the old window, so lineMark can restart.
            s->rbase = s->rpos = s->lineMark = s->zblock;
            s->rend = s->zblock + produced;
            return true;
        }
        if (s->zEnded) return false;
    }
}

// Deflates the buffered bytes and writes what comes out; with Z_FINISH
// until the zlib stream is complete.
bool deflateBlock(Stream* s, int mode) {
    z_stream* zs = s->zs;
    zs->next_in = s->block;
    // Everything between block and wpos is input. Under Z_NO_FLUSH zlib may keep it all inside and
    // produce nothing, in which case writeSink gets a count of 0.
    zs->avail_in = static_cast<uInt>(s->wpos - s->block);
    for (;;) {
        zs->next_out = s->zblock;
        zs->avail_out = static_cast<uInt>(BlockSize);
        errno = 0;
        int result = deflate(zs, mode);
        if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) {
            fail(s, systemTextOr(WriteFailed));
            return false;
        }
        size_t have = BlockSize - zs->avail_out;
        if (!writeSink(s, s->zblock, have)) return false;
        // Without finishing, room left in the output means zlib has taken all the input and has no
        // more to give for now. When finishing, only Z_STREAM_END proves that the trailer is out.
        if (mode == Z_FINISH ? result == Z_STREAM_END : zs->avail_out != 0) break;
    }
    s->wpos = s->block;
    s->wend = s->block + BlockSize;
    return true;
}

// Returns false only if not a single byte could be read; a last line without a line end still
// counts as a line. The line end is not stored.
bool readLine(Stream* s, std::string& line) {
    line.clear();
    int c = getByte(s);
    if (c < 0) return false;
    while (c >= 0 && c != '\n') {
        line += static_cast<char>(c);
        c = getByte(s);
    }
    if (c == '\n') uncountLine(s);  // the header line is not counted
    return true;
}

// The number after "Version:" at the start of the header line, as the
// format "Version:%d" reads it; false when there is none or it overflows.
bool headerVersion(const std::string& line, int* version) {
    static const char prefix[] = "Version:";
    if (line.compare(0, sizeof prefix - 1, prefix) != 0) return false;
    size_t i = sizeof prefix - 1;
    while (i < line.size() && isWhite(static_cast<unsigned char>(line[i]))) ++i;
    bool negative = false;
    if (i < line.size() && (line[i] == '+' || line[i] == '-')) negative = line[i++] == '-';
    // At least one digit is required after the optional sign. Reading stops at the first other
    // character, so "Version:12, Build:7" gives 12.
    if (i >= line.size() || line[i] < '0' || line[i] > '9') return false;
    long long value = 0;
    for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        value = value * 10 + (line[i] - '0');
        // Checking after every digit keeps value far from overflowing. The limit is one above the
        // largest int so that -2147483648 passes; the same number without a minus is refused
        // below.
        if (value > 2147483648LL) return false;
    }
    if (negative) value = -value;
    if (value > 2147483647LL) return false;
    *version = static_cast<int>(value);
    return true;
}

// The magic is read straight from the source, before any block exists, so the first refill starts
// right behind it. In a compressed file that is the first byte of the zlib stream.
void openInput(Stream* s) {
    unsigned char magic[MagicLength];
    size_t got = 0;
    if (!readSource(s, magic, MagicLength, &got)) return;
    if (got < MagicLength) {
        fail(s, Error_Database_error);
        return;
    }
    const bool compressed = memcmp(magic, CompressedMagic, MagicLength) == 0;
    s->block = static_cast<unsigned char*>(calloc(compressed ? InflateBlockSize : BlockSize, 1));
    if (s->block == nullptr) {
        fail(s, ReadFailed);
        return;
    }
    if (compressed) {
        s->compressed = true;
        s->zblock = static_cast<unsigned char*>(calloc(InflateBlockSize, 1));
        s->zs = static_cast<z_stream*>(calloc(1, sizeof(z_stream)));
        if (s->zblock == nullptr || s->zs == nullptr || inflateInit(s->zs) != Z_OK) {
            // zs must be null unless inflateInit succeeded, because token_close_opt calls
            // inflateEnd on any zs it finds. The two blocks are left for it to free.
            free(s->zs);
            s->zs = nullptr;
            fail(s, ReadFailed);
            return;
        }
    }
    std::string header;
    int version = 0;
    // A header without a readable version is not an error; the stream then keeps the version it
    // was created with.
    if (readLine(s, header) && headerVersion(header, &version)) s->dataFormatVersion = version;
}

// A caller word goes into the header line; a line end in it would end the
// line early, so CR and LF become blanks.
void putHeaderWord(Stream* s, const char* word) {
    for (const char* p = word; *p != '\0'; ++p) {
        char c = (*p == '\n' || *p == '\r') ? ' ' : *p;
        putByte(s, static_cast<unsigned char>(c));
    }
    putByte(s, ' ');
}

// Sets up the write buffer and puts out the magic and the header line. On an early return fail has
// cleared wpos and wend, so later writes are refused.
void openOutput(Stream* s, const char* word1, const char* word2, const char* word3) {
    s->block = static_cast<unsigned char*>(malloc(BlockSize));
    if (s->block == nullptr) {
        fail(s, WriteFailed);
        return;
    }
    // Memory streams are always written plain, which matches inflateMore refusing compressed ones.
    if (CompressData && !s->memory) {
        s->compressed = true;
        s->zblock = static_cast<unsigned char*>(malloc(BlockSize));
        s->zs = static_cast<z_stream*>(calloc(1, sizeof(z_stream)));
        if (s->zblock == nullptr || s->zs == nullptr || deflateInit(s->zs, CompressLevel) != Z_OK) {
            free(s->zs);
            s->zs = nullptr;
            fail(s, WriteFailed);
            return;
        }
        // This magic must stay readable before decompression, so it goes directly to the sink and
        // not through the block. The plain magic can simply be the first bytes of the block.
        if (!writeSink(s, reinterpret_cast<const unsigned char*>(CompressedMagic), MagicLength)) return;
        s->wpos = s->block;
    } else {
        memcpy(s->block, Magic, MagicLength);
        s->wpos = s->block + MagicLength;
    }
    s->wend = s->block + BlockSize;

    char header[64];
    // The line starts with the form headerVersion expects, such as "Version:3, Build:7 ", followed
    // by the caller's words and the time.
    snprintf(header, sizeof header, "Version:%d, Build:%d ", token_data::currentTokenStreamFormatVersion,
             token_data::buildNumber);
    putBytes(s, header, strlen(header));
    if (word1 != nullptr) putHeaderWord(s, word1);
    if (word2 != nullptr) putHeaderWord(s, word2);
    if (word3 != nullptr) putHeaderWord(s, word3);
    time_t now = ServerTime::timestamp();
    char when[64];
    // The text from ctime_r ends in a line feed, and that ends the header line. The other branch
    // has to supply it, or the first data would run into the header.
    if (ctime_r(&now, when) != nullptr) {
        putBytes(s, when, strlen(when));
    } else {
        putByte(s, '\n');
    }
    s->dataFormatVersion = token_data::currentTokenStreamFormatVersion;
}

// Writes out what an output stream still buffers.
void finishOutput(Stream* s) {
    // After an error nothing more is written; wpos is also null when opening failed.
    if (s->error != nullptr || s->block == nullptr || s->wpos == nullptr) return;
    if (s->compressed) {
        // Needed even when the block is empty, since zlib may still hold earlier bytes and has yet
        // to write its trailer.
        deflateBlock(s, Z_FINISH);
    } else {
        writeSink(s, s->block, static_cast<size_t>(s->wpos - s->block));
        s->wpos = s->block;
    }
}

}  // namespace

// Only the first error is kept, as later ones are usually its consequences. Lines must be settled
// before the window pointers are cleared. With wpos equal to wend, putBytes goes to flush, which
// refuses because the error is set.
void fail(Stream* s, const char* error) {
    if (s->error == nullptr) s->error = error != nullptr ? error : Error_Database_error;
    settleLines(s);
    s->rbase = s->rpos = s->rend = s->lineMark = nullptr;
    s->wpos = s->wend = nullptr;
    // Makes got_eof true, so that loops waiting for the end also stop after a failure.
    if (s->input) s->atEnd = true;
}

// Replaces the read window with the next block. Both the end of the data and a failure return
// false; s->error tells them apart.
bool refill(Stream* s) {
    if (s->error != nullptr || !s->input || s->block == nullptr) return false;
    // The block is about to be overwritten: count its lines first.
    settleLines(s);
    if (s->compressed) return inflateMore(s);
    size_t got = 0;
    if (!readSource(s, s->block, BlockSize, &got) || got == 0) return false;
    s->rbase = s->rpos = s->lineMark = s->block;
    s->rend = s->block + got;
    return true;
}

// Makes room in the block again. For a compressed stream the bytes may still sit inside zlib
// afterwards; only finishOutput forces them out.
bool flush(Stream* s) {
    if (s->error != nullptr || s->input || s->block == nullptr || s->wpos == nullptr) return false;
    if (s->compressed) return deflateBlock(s, Z_NO_FLUSH);
    if (!writeSink(s, s->block, static_cast<size_t>(s->wpos - s->block))) return false;
    s->wpos = s->block;
    s->wend = s->block + BlockSize;
    return true;
}

// Copies in pieces that fit the room left: 10 bytes with room for 4 become 4, a flush, then 6. On
// false, part of the data may already have been taken.
bool putBytes(Stream* s, const char* bytes, size_t count) {
    while (count > 0) {
        if (s->wpos == s->wend && !flush(s)) return false;
        size_t room = static_cast<size_t>(s->wend - s->wpos);
        size_t n = count < room ? count : room;
        memcpy(s->wpos, bytes, n);
        s->wpos += n;
        bytes += n;
        count -= n;
    }
    return true;
}

size_t countLineEnds(const unsigned char* from, const unsigned char* to) {
    size_t count = 0;
#if defined(__SSE2__)
    // Per-byte counters of 16 lanes, summed before any lane can overflow.
    const __m128i newline = _mm_set1_epi8('\n');
    const __m128i zero = _mm_setzero_si128();
    while (to - from >= 16) {
        size_t rounds = static_cast<size_t>(to - from) / 16;
        // A byte lane can gain at most 1 per round, so 255 rounds, or 4080 bytes, is the most it
        // can hold. For 5000 bytes the batches are 255 and 57 rounds, with 8 bytes left for the
        // plain loop.
        if (rounds > 255) rounds = 255;
        __m128i lanes = zero;
        for (size_t r = 0; r < rounds; ++r, from += 16) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
            // A matching lane compares to all ones, which is -1, so subtracting it adds 1.
            lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(v, newline));
        }
        // Sums each half of 8 lanes separately. A half is at most 8 * 255 = 2040, so the 16-bit
        // word 4 holds the whole upper sum.
        __m128i sums = _mm_sad_epu8(lanes, zero);
        count += static_cast<size_t>(_mm_cvtsi128_si32(sums) + _mm_extract_epi16(sums, 4));
    }
#endif
    // Counts the tail of fewer than 16 bytes, or the whole range where SSE2 is not available.
    for (; from < to; ++from) count += *from == '\n';
    return count;
}

}  // namespace token_engine

using token_engine::ctd;
using token_engine::Stream;

void db_ftoken_init(const char* word1, const char* word2, const char* word3, OrvexdProtocol::DBFILE* file, int read,
                    int memory) {
    db_ftoken_init(word1, word2, word3, nullptr, file, read, memory);
}

// The stream keeps only a pointer to buffer, so the caller's string must outlive it. Failures are
// not returned: the new stream becomes current anyway, shows its error through token_read_failed
// or token_write_failed, and must still be closed.
void db_ftoken_init(const char* word1, const char* word2, const char* word3, std::string* buffer,
                    OrvexdProtocol::DBFILE* file, int read, int memory) {
    if (ctd != nullptr) {
        if (token_engine::token_stack == nullptr) token_engine::token_stack = Stk_Create();
        Stk_PushMbr(token_engine::token_stack, ctd);
    }
    Stream* s = new Stream;
    s->file = file;
    s->name = Str_Save_Ex(nullptr, word3 != nullptr ? word3 : "");
    s->memoryBuffer = buffer;
    s->memory = memory != 0;
    s->input = read != 0;
    ctd = s;
    if (s->input) {
        token_engine::openInput(s);
    } else {
        token_engine::openOutput(s, word1, word2, word3);
    }
}

const char* token_close() { return token_close_opt(1); }

// Order matters here: the remaining output needs both the zlib state and the blocks, and the error
// is read after that last write so that its failure is reported too.
const char* token_close_opt(int closeFile) {
    Stream* s = ctd;
    if (s == nullptr) return token_engine::CloseFileFailed;
    if (!s->input) token_engine::finishOutput(s);
    if (s->zs != nullptr) {
        if (s->input) {
            inflateEnd(s->zs);
        } else {
            deflateEnd(s->zs);
        }
        free(s->zs);
    }
    const char* answer = s->error;
    if (s->file != nullptr) {
        // With closeFile 0 the file stays open and remains the caller's to close.
        if (closeFile) {
            const char* closed = OrvexdProtocol::db_fclose(s->file);
            // An error of the stream itself takes precedence over one from closing the file.
            if (answer == nullptr) answer = closed;
        }
    } else if (!s->memory && answer == nullptr) {
        answer = token_engine::CloseFileFailed;
    }
    free(s->block);
    free(s->zblock);
    Str_Delete_Ex(nullptr, s->name);
    delete s;
    // The stream suspended by the matching open becomes current again, with its position and
    // buffers untouched.
    ctd = static_cast<Stream*>(Stk_PopMbr(token_engine::token_stack));
    return answer;
}

void token_set_compression(int level) {
    // The range is the one zlib accepts, with -1 for its default level; other values change
    // nothing. Level 0 switches to plain output instead of storing uncompressed data in a zlib
    // stream.
    if (level < -1 || level > 9) return;
    CompressLevel = level;
    CompressData = level != 0;
}

int token_putc(int byte) {
    if (ctd == nullptr) return 0;
    return token_engine::putByte(ctd, static_cast<unsigned char>(byte)) ? 1 : 0;
}

int token_getc() {
    if (ctd == nullptr) return -1;
    int c = token_engine::getByte(ctd);
    // A line feed handed out here is taken back out of the line count.
    if (c == '\n') token_engine::uncountLine(ctd);
    return c;
}

int token_peekc() { return ctd != nullptr ? token_engine::peekByte(ctd) : -1; }

// Having no stream counts as being at the end, so read loops stop.
bool got_eof() { return ctd == nullptr || ctd->atEnd; }

int token_getDataFormatVersion() {
    return ctd != nullptr ? ctd->dataFormatVersion : token_data::defaultDataFormatVersion;
}

int token_getCurrentTokenStreamFormatVersion() { return token_data::currentTokenStreamFormatVersion; }

// Null means an output stream is current and has no error so far. Buffered bytes may still fail to
// be written, which only the result of closing shows.
const char* token_write_failed() {
    if (ctd == nullptr) return "no file is currently open";
    if (ctd->input) return "file is open for input";
    return ctd->error;
}

const char* token_read_failed() {
    if (ctd == nullptr) return "no file is currently open";
    if (!ctd->input) return "file is open for output";
    return ctd->error;
}

OrvexdProtocol::DBFILE* get_token_dbfp() { return ctd != nullptr ? ctd->file : nullptr; }

std::string get_token_filepath() {
    if (ctd == nullptr || ctd->file == nullptr) return std::string();
    return ctd->file->getFilePath();
}

bool token_stream_is_file() { return ctd != nullptr && ctd->file != nullptr && ctd->file->getIsFile(); }

void token_rewind() {
    // Goes back only to the start of the block now in memory, not to the start of the input. rbase
    // is null after a failure, and then nothing happens.
    if (ctd != nullptr && ctd->input && ctd->rbase != nullptr) {
        // Lines read so far stay counted; read again, they count again.
        token_engine::settleLines(ctd);
        ctd->rpos = ctd->lineMark = ctd->rbase;
    }
}

void token_inc_lineno() {
    if (ctd != nullptr) token_engine::countLine(ctd);
}
