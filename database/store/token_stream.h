// Token streams: the text format of the server's own records ("TXTDATA " or
// "BINDATA " magic, a header line, bracketed tokens; the body plain or one
// zlib stream) and the engine that reads and writes it. One stream is
// current at a time; opening another suspends it on a stack until the new
// one is closed. A stream's first error freezes it: later writes answer 0,
// reads -1, false or null, and token_close answers that error.
#pragma once

#include <string>

#include "general/runtime/str.h"

namespace OrvexdProtocol {
class DBFILE;
}

// Format constants of the streams this engine writes.
struct token_data {
    static constexpr int currentTokenStreamFormatVersion = 9;
    static constexpr int buildNumber = 95191;
    // Version assumed for a read stream whose header names none.
    static constexpr int defaultDataFormatVersion = 5;
};

// The name of the end token, ">". Compared by content, so ">" works as well.
extern const char* const T_EndToken;

// Whether new file streams are compressed (default 1) and the deflate level
// (default 1). Set through token_set_compression.
extern int CompressData;
extern int CompressLevel;

// Opens a stream on file and makes it current. word3 is the stream's name
// (used in parse-error reports); words 1 and 2 may be null. A writer emits
// the magic and the header line "Version:9, Build:95191 <words> <ctime>".
// Failures stay in the stream's error.
void db_ftoken_init(const char* word1, const char* word2, const char* word3, OrvexdProtocol::DBFILE* file, int read,
                    int memory);
// The same over a text buffer: with memory set the stream reads the buffer
// (unencoded bytes) or appends to it; memory streams are never compressed.
void db_ftoken_init(const char* word1, const char* word2, const char* word3, std::string* buffer,
                    OrvexdProtocol::DBFILE* file, int read, int memory);
// Flushes and closes the current stream and its file, then resumes the
// suspended one. Answers the stream's error, the close's error, or null.
const char* token_close();
// As token_close; the file is closed and released only when closeFile is set.
const char* token_close_opt(int closeFile);
// -1 (zlib default) or 0 to 9: the level for streams opened afterwards,
// 0 meaning plain. Other values change nothing.
void token_set_compression(int level);

// Writing; each answers 1, or 0 once the stream has failed.
int token_putc(int byte);
int token_puts(const char* text);
int end_line();
int output_indent(int blanks);
int put_token(int indent, const char* name);  // indent "<" name " "
int put_integer(int value);  // "<%d> "
int put_real(double value);  // "<%f> "
int put_string(const char* text);  // "<" escaped text "> "; null gives "<> "
int end_token(int indent);  // indent ">" newline
int put_token_integer(int indent, const char* name, int value);
int put_token_real(int indent, const char* name, double value);
int put_token_string(int indent, const char* name, const char* value);

// Reading.
int token_getc();  // next byte 0-255, or -1 at the end or once failed
int token_peekc();  // the same byte, left in place
void get_next_token();
// Consumes the pending token, else a pending end token, else the next piece.
void skip_token();
// True when the next token is the named start token, or for T_EndToken an
// end token; consumes nothing.
bool is_token(const char* name);
// is_token and, on success, consumes it; else reports a parse error.
bool get_token(const char* name);
// Null on success, else an error text.
const char* getInteger(int* value);
const char* getReal(double* value);
// The value, or 12345678 on any failure.
int get_integer();
double get_real();
// The string value interned (release with Str_Delete_Ex), or null.
char* get_string_ctx(StrCtx* ctx);
// The string value as a malloc text owned by the caller, or null.
char* get_string_no_string_table();
// A text value: *length bytes after the end of the current line, as a
// malloc text (zero-terminated; it may hold zero bytes). On success *length
// is the number of bytes answered. Null for a length not above 0, at the
// end of input or once failed.
char* get_text(int* length);
// The bytes up to the next newline (not included) as a malloc text; null
// when the input is at its end.
char* read_line_no_string_table();
// The same interned; null for an empty line.
char* read_line();
// Consumes through the next newline; answers the last byte read (-1 at the end).
int skip_line();
// The end of input was met (or the stream failed).
bool got_eof();
int token_getDataFormatVersion();
int token_getCurrentTokenStreamFormatVersion();
// The current output stream's error (null when none); texts for no stream
// or a stream of the other direction.
const char* token_write_failed();
const char* token_read_failed();
OrvexdProtocol::DBFILE* get_token_dbfp();
std::string get_token_filepath();  // the file's directory path, empty without a file
bool token_stream_is_file();
// Moves the read position back to the start of the block now buffered: the
// last 4096 bytes read of a plain stream, the last block inflated (up to
// 64 KB) of a compressed one.
void token_rewind();
void token_inc_lineno();
