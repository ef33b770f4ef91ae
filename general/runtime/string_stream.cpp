/*
 * Collects text through chained writes into a standard output stream, and keeps malloc'd copies of
 * C strings. Each insertion operator forwards to the inner stream and returns the object itself,
 * so manipulators such as std::hex stay in force for later writes. Reading back goes through a
 * cached string, whose buffer is what the caller receives.
 */
#include "general/runtime/string_stream.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

StringStream::StringStream() = default;
StringStream::~StringStream() = default;

StringStream& StringStream::operator<<(const char* value) {
    if (value) stream << value;
    return *this;
}

StringStream& StringStream::operator<<(const std::string& value) {
    stream << value.c_str();
    return *this;
}

StringStream& StringStream::operator<<(char value) {
    stream << value;
    return *this;
}

StringStream& StringStream::operator<<(int value) {
    stream << value;
    return *this;
}

StringStream& StringStream::operator<<(unsigned int value) {
    stream << value;
    return *this;
}

StringStream& StringStream::operator<<(long value) {
    stream << value;
    return *this;
}

StringStream& StringStream::operator<<(unsigned long value) {
    stream << value;
    return *this;
}

StringStream& StringStream::operator<<(long long value) {
    stream << value;
    return *this;
}

StringStream& StringStream::operator<<(unsigned long long value) {
    stream << value;
    return *this;
}

StringStream& StringStream::operator<<(std::ostream& (*manip)(std::ostream&)) {
    stream << manip;
    return *this;
}

StringStream& StringStream::operator<<(std::ios_base& (*manip)(std::ios_base&)) {
    stream << manip;
    return *this;
}

const char* StringStream::str() {
    // Rebuilt only after a write, so an earlier answer stays valid until then.
    std::streamoff written = stream.tellp();
    // The write position equals the number of characters written, so a size that differs from the
    // cache means new text. A failed stream reports -1 and is copied afresh.
    if (written < 0 || static_cast<size_t>(written) != text.size()) text = stream.str();
    return text.c_str();
}

namespace {

char* copyText(const char* source, size_t length) {
    // Keeps the later casts of the length to int in range.
    if (length > static_cast<size_t>(INT_MAX)) throw std::length_error("ZylString: text too long");
    char* copy = static_cast<char*>(malloc(length + 1));
    if (!copy) throw std::bad_alloc();
    if (length) memcpy(copy, source, length);
    copy[length] = '\0';
    return copy;
}

}  // namespace

// Relies on text being declared before len, because strlen reads the finished copy.
ZylString::ZylString(const char* source)
    : text(copyText(source ? source : "", source ? strlen(source) : 0)), len(static_cast<int>(strlen(text))) {}

ZylString::ZylString(const std::string& source)
    : text(copyText(source.data(), source.size())), len(static_cast<int>(source.size())) {}

ZylString::~ZylString() { free(text); }
