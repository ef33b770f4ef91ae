// TokenWriter: the class face of the token engine for writing.

#include "database/store/token_writer.h"

#include <climits>

#include "database/store/token_stream.h"
#include "database/store/token_stream_state.h"
#include "general/runtime/debug_log.h"
#include "generic/message.h"

namespace {

typedef FacilityMessage<1000> WriterMessage;

const char BadIndent[] = "Bad indent when writing to token file";
constexpr int BadIndentNumber = 2;
constexpr int StreamErrorNumber = 3;

}  // namespace

TokenWriter::TokenWriter(int indent) : indent_(indent) {}

TokenWriter::TokenWriter(std::string& buffer, OrvexdProtocol::DBFILE* file)
    : TokenStreamHandle(Write, buffer, file, "Memory Buffer") {}

TokenWriter::TokenWriter(const char* path, bool closeOnDestroy) : TokenStreamHandle(Write, path, closeOnDestroy) {}

TokenWriter::TokenWriter(OrvexdProtocol::DBFILE* file, const char* name, bool closeOnDestroy)
    : TokenStreamHandle(Write, file, name, closeOnDestroy) {}

TokenWriter::TokenWriter(OrvexdProtocol::DBFILE* file, const std::string& name, bool closeOnDestroy)
    : TokenStreamHandle(Write, file, name.c_str(), closeOnDestroy) {}

// Closing first leaves the destructor no stream to end. The error text that close() answers is
// dropped here, so a caller that needs it must call close() itself.
void TokenWriter::deleter(TokenWriter* writer) {
    if (writer == nullptr) return;
    writer->close();
    delete writer;
}

void TokenWriter::write(const char* name) {
    if (!inert()) put_token(indent_, name);
}

void TokenWriter::writeLn(const char* name) {
    if (!inert() && put_token(indent_, name)) end_line();
}

void TokenWriter::write(int value) {
    if (!inert()) put_integer(value);
}

void TokenWriter::writeInteger(int value) { write(value); }

void TokenWriter::writeLn(int value) {
    if (!inert() && put_integer(value)) end_line();
}

void TokenWriter::write(const std::string& value) {
    if (!inert()) put_string(value.c_str());
}

void TokenWriter::writeLn(const std::string& value) {
    if (!inert() && put_string(value.c_str())) end_line();
}

void TokenWriter::writeLn() {
    if (!inert()) end_line();
}

void TokenWriter::writeEndToken() {
    if (!inert()) end_token(indent_);
}

void TokenWriter::writeEndTokenWithoutIndent() {
    if (!inert()) end_token(0);
}

void TokenWriter::writeIntegerLn(const char* name, int value) {
    if (!inert() && put_token_integer(indent_, name, value)) end_line();
}

void TokenWriter::writeBoolLn(const char* name, bool value) { writeIntegerLn(name, value ? 1 : 0); }

void TokenWriter::writeRealLn(const char* name, float value) {
    if (!inert() && put_token_real(indent_, name, static_cast<double>(value))) end_line();
}

void TokenWriter::writeStringLn(const char* name, const std::string& value) {
    if (!inert() && put_token_string(indent_, name, value.c_str())) end_line();
}

void TokenWriter::writeText(const std::string& text) {
    // Unlike the other writing calls, which do nothing on an inert writer, this one throws the
    // error kept from the failed open.
    if (inert()) throw WriterMessage(getErrorStatus(), StreamErrorNumber);
    size_t length = text.size();
    if (length > static_cast<size_t>(INT_MAX)) {
        zyl_assert_fn("!\"TokenWriter: text length > INT_MAX\"", "../database/TokenWriter", 163);
        length = INT_MAX;
    }
    // The count goes on a line of its own and the bytes follow unescaped, so a reader depends on
    // the count to find their end. The text "abc" gives "<3> ", a newline, then abc.
    if (put_integer(static_cast<int>(length)) && end_line()) {
        token_engine::putBytes(token_engine::ctd, text.data(), length);
    }
    // Asked after the attempt, so one check covers a failed count, newline or body, and also a
    // writer used with no output stream current.
    const char* error = token_write_failed();
    if (error != nullptr) throw WriterMessage(error, StreamErrorNumber);
}

void TokenWriter::removeIndent() {
    // Tested before the decrement, so a refused call leaves the indent as it was.
    if (indent_ <= 0) throw WriterMessage(BadIndent, BadIndentNumber);
    --indent_;
}

// An inert writer has no stream of its own; asking the engine would answer for whatever other
// stream is current.
const char* TokenWriter::writeFailed() const { return inert() ? getErrorStatus() : token_write_failed(); }

TokenWriter::Helper::Helper(TokenWriter& writer, const char* name) : writer_(writer) {
    // The start token is written before the indent grows, so it stands one level left of its
    // members.
    writer_.write(name);
    writer_.addIndent();
}

TokenWriter::Helper::~Helper() {
    // An exception leaving a destructor would end the program, so both steps are guarded. The end
    // token goes out before the indent drops: for a start at indent 0 it is written at indent 1.
    try {
        writer_.writeEndToken();
        writer_.removeIndent();
    } catch (...) {
        zyl_assert_fn("!NLS_(\"Warning: lost exception\")", "../database/TokenWriter", 148);
    }
}
