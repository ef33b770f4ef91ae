// Text building for the object-oriented layers: StringStream assembles a text
// piece by piece (str() may be called any number of times and always answers
// all written so far, NUL-terminated), and ZylString holds an owned malloc'd
// copy of a C string for the length of one scope.
#pragma once

#include <ios>
#include <ostream>
#include <sstream>
#include <string>

class StringStream {
public:
    StringStream();
    ~StringStream();
    StringStream(const StringStream&) = delete;
    StringStream& operator=(const StringStream&) = delete;

    // A null text writes nothing.
    StringStream& operator<<(const char* text);
    // Written as a C text: up to its first zero byte.
    StringStream& operator<<(const std::string& text);
    StringStream& operator<<(char c);
    StringStream& operator<<(int value);
    StringStream& operator<<(unsigned int value);
    StringStream& operator<<(long value);
    StringStream& operator<<(unsigned long value);
    StringStream& operator<<(long long value);
    StringStream& operator<<(unsigned long long value);
    // Manipulators such as std::endl, std::ends and std::hex.
    StringStream& operator<<(std::ostream& (*manip)(std::ostream&));
    StringStream& operator<<(std::ios_base& (*manip)(std::ios_base&));

    // All written so far with a terminating zero (a written std::ends ends the
    // text there). Owned by the stream; valid until the next write or the
    // stream's end.
    const char* str();

private:
    std::ostringstream stream;
    std::string text;
};

class ZylString {
public:
    // A null text is held as the empty text.
    explicit ZylString(const char* source);
    explicit ZylString(const std::string& source);
    ~ZylString();
    ZylString(const ZylString&) = delete;
    ZylString& operator=(const ZylString&) = delete;

    const char* c_str() const { return text; }
    operator char*() { return text; }
    // The length of the source (strlen of the C text, size of the string).
    int length() const { return len; }

private:
    char* text;
    int len;
};
