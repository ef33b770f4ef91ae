// Token streams: the writer primitives, each one item of the token syntax.

#include <cstdio>
#include <cstring>

#include "database/store/token_stream.h"
#include "database/store/token_stream_state.h"

using token_engine::ctd;
using token_engine::putByte;
using token_engine::putBytes;

namespace {

// Writes token syntax to the current stream ctd: a token opens with "<name ", holds bracketed
// values and closes with ">". Text goes through putText, which answers 0 and writes nothing when
// there is no stream, it has failed or it is open for input. The composed calls chain with &&, so
// the first failure stops the rest, and what was already written stays.
int putText(const char* text, size_t length) {
    if (ctd == nullptr || ctd->error != nullptr || ctd->input) return 0;
    return putBytes(ctd, text, length) ? 1 : 0;
}

int putText(const char* text) { return putText(text, strlen(text)); }

}  // namespace

int token_puts(const char* text) { return putText(text != nullptr ? text : ""); }

int end_line() { return token_putc('\n'); }

int output_indent(int blanks) {
    for (int i = 0; i < blanks; ++i) {
        if (!token_putc(' ')) return 0;
    }
    // Adds no byte, but with blanks 0 the loop never runs, and this still answers 0 for a missing,
    // failed or input stream.
    return putText("", 0);
}

int put_token(int indent, const char* name) {
    return output_indent(indent) && token_putc('<') && token_puts(name) && token_putc(' ');
}

int put_integer(int value) {
    char text[32];
    int n = snprintf(text, sizeof text, "<%d> ", value);
    return putText(text, static_cast<size_t>(n));
}

int put_real(double value) {
    // "%f" of a large value runs to hundreds of digits; the buffer takes
    // the longest a double can give.
    char text[400];
    int n = snprintf(text, sizeof text, "<%f> ", value);
    // The largest double needs 309 digits, sign, point, six decimals and three framing bytes: 320,
    // within the buffer.
    if (n < 0 || static_cast<size_t>(n) >= sizeof text) return 0;
    return putText(text, static_cast<size_t>(n));
}

int put_string(const char* text) {
    if (ctd == nullptr || !token_putc('<')) return 0;
    if (text != nullptr) {
        const char* run = text;
        for (const char* p = text; *p != '\0'; ++p) {
            if (*p == '<' || *p == '>' || *p == '\\') {
                if (!putText(run, static_cast<size_t>(p - run)) || !token_putc('\\')) return 0;
                // The special byte opens the next run, so it follows its backslash: a<b goes out
                // as <a\<b>.
                run = p;
            }
        }
        if (!putText(run)) return 0;
    }
    return putText("> ", 2);
}

int end_token(int indent) { return output_indent(indent) && token_putc('>') && end_line(); }

int put_token_integer(int indent, const char* name, int value) {
    return put_token(indent, name) && put_integer(value) && putText("> ", 2);
}

int put_token_real(int indent, const char* name, double value) {
    return put_token(indent, name) && put_real(value) && putText("> ", 2);
}

// Name n and value x at indent 0 give "<n <x> > "; a null value gives "<n <> > ".
int put_token_string(int indent, const char* name, const char* value) {
    return put_token(indent, name) && put_string(value) && putText("> ", 2);
}
