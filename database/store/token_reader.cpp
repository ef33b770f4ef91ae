// TokenReader: the class face of the token engine for reading.

#include "database/store/token_reader.h"

#include <cstdlib>

#include "database/store/token_stream.h"
#include "database/store/token_stream_state.h"
#include "general/runtime/debug_log.h"
#include "generic/message.h"

namespace {

// Reads tokens from the engine's current stream and turns its failures into thrown messages,
// except for plain integer reads, which answer 12345678. The expect calls consume a matching
// token; the combined forms read name, value and end token in that order, trying a one-step short
// form first for integers and strings. An inert reader does not touch the stream for tokens or
// values: tests answer false, eof answers true, and expectations and string reads throw.
typedef FacilityMessage<1001> ReaderMessage;

const char UnexpectedToken[] = "Unexpected Token";
const char FailedString[] = "Failed to read string";
const char FailedText[] = "Failed to read text";
constexpr int UnexpectedTokenNumber = 2;
constexpr int FailedStringNumber = 3;
constexpr int FailedTextNumber = 4;
constexpr int FailedInteger = 12345678;

[[noreturn]] void failWith(const char* text, int number) { throw ReaderMessage(text, number); }

// Heap memory even for an empty text, because callers free what readText answers.
char* emptyText() { return static_cast<char*>(calloc(1, 1)); }

}  // namespace

TokenReader::TokenReader(std::string& buffer, OrvexdProtocol::DBFILE* file)
    : TokenStreamHandle(Read, buffer, file, "Memory buffer") {}

TokenReader::TokenReader(const char* path, bool closeOnDestroy) : TokenStreamHandle(Read, path, closeOnDestroy) {}

TokenReader::TokenReader(OrvexdProtocol::DBFILE* file, const char* name, bool closeOnDestroy)
    : TokenStreamHandle(Read, file, name, closeOnDestroy) {}

TokenReader::TokenReader(OrvexdProtocol::DBFILE* file, const std::string& name, bool closeOnDestroy)
    : TokenStreamHandle(Read, file, name.c_str(), closeOnDestroy) {}

void TokenReader::deleter(TokenReader* reader) {
    if (reader == nullptr) return;
    reader->close();
    delete reader;
}

bool TokenReader::is(const char* name) const { return !inert() && is_token(name); }

void TokenReader::skip() const {
    if (!inert()) skip_token();
}

bool TokenReader::eof() const { return inert() || got_eof(); }

int TokenReader::getDataFormatVersion() const {
    return inert() ? token_data::defaultDataFormatVersion : token_getDataFormatVersion();
}

int TokenReader::getCurrentTokenStreamFormatVersion() const { return token_getCurrentTokenStreamFormatVersion(); }

void TokenReader::expect(const char* name) const {
    if (inert() || !get_token(name)) failWith(UnexpectedToken, UnexpectedTokenNumber);
}

void TokenReader::expectEndToken() const { expect(T_EndToken); }

std::string TokenReader::readString() const {
    const char* text = nullptr;
    size_t size = 0;
    if (inert() || !token_engine::takeStringValue(&text, &size)) failWith(FailedString, FailedStringNumber);
    return std::string(text, size);
}

char* TokenReader::readStringToHeap() const {
    char* text = inert() ? nullptr : get_string_no_string_table();
    if (text == nullptr) failWith(FailedString, FailedStringNumber);
    return text;
}

// An inert reader gives the same number as a failed get_integer, so readBool answers true in both
// cases.
int TokenReader::readInteger() const { return inert() ? FailedInteger : get_integer(); }

bool TokenReader::readBool() const { return readInteger() != 0; }

char* TokenReader::readText(int& length) const {
    // Answers before the stream is touched, so an inert reader also gets an empty text here. A
    // negative length goes on to get_text, which refuses it, and throws.
    if (length == 0) return emptyText();
    char* text = inert() ? nullptr : get_text(&length);
    if (text == nullptr) failWith(FailedText, FailedTextNumber);
    return text;
}

char* TokenReader::readText() const {
    // On an inert reader this gives 12345678, not 0, so the call below throws instead of answering
    // an empty text.
    int length = readInteger();
    return readText(length);
}

int TokenReader::expectInteger(const char* name) const {
    int value = 0;
    // When the short form does not fit, the read position has not moved, so the steps below start
    // again at the name.
    if (!inert() && token_engine::readShortLine(name, &value, nullptr, nullptr)) return value;
    expect(name);
    value = get_integer();
    // A value that does not convert stays pending, so "<n <abc> >" throws Unexpected Token here
    // instead of returning 12345678.
    expectEndToken();
    return value;
}

std::string TokenReader::expectString(const char* name) const {
    const char* text = nullptr;
    size_t size = 0;
    if (!inert() && token_engine::readShortLine(name, nullptr, &text, &size)) return std::string(text, size);
    expect(name);
    if (!token_engine::takeStringValue(&text, &size)) failWith(FailedString, FailedStringNumber);
    std::string value(text, size);  // before the next scan reuses the buffer
    expectEndToken();
    return value;
}

char* TokenReader::expectText(const char* name) const {
    expect(name);
    int length = get_integer();
    char* text = readText(length);
    try {
        expectEndToken();
    } catch (...) {
        // The text is still owned here and the caller never receives it, so it is freed before the
        // exception goes on.
        free(text);
        throw;
    }
    return text;
}

// If this throws, the object was never built and its destructor does not run, so no end token is
// expected. The reader is held by reference and must outlive the helper.
TokenReader::Helper::Helper(const TokenReader& reader, const char* name) : reader_(reader) { reader_.expect(name); }

TokenReader::Helper::~Helper() {
    // Destructors are noexcept by default: an exception leaving this one would end the process.
    try {
        reader_.expectEndToken();
    } catch (...) {
        zyl_assert_fn("!NLS_(\"Warning: lost exception\")", "../database/TokenReader", 146);
    }
}
