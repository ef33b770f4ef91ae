// TokenStreamHandle: what a TokenReader and a TokenWriter share, which is
// all but the direction: opening a stream on a named file, an open DBFILE or
// a text buffer, keeping it current until close() or destruction, and the
// inert state of one whose named file failed to open (it reads and writes
// nothing, and its error stays in getErrorStatus()). Handles nest strictly.
#pragma once

#include <string>

namespace OrvexdProtocol {
class DBFILE;
}

class TokenStreamHandle {
public:
    TokenStreamHandle(const TokenStreamHandle&) = delete;
    TokenStreamHandle& operator=(const TokenStreamHandle&) = delete;

    // Closes the stream this handle opened (a writer flushes it first);
    // answers its error text or null.
    const char* close();
    const char* getErrorStatus() const { return errorStatus_; }

protected:
    enum Direction { Write = 0, Read = 1 };

    // Uses whatever stream is current; owns nothing.
    TokenStreamHandle() = default;
    // A memory stream named memoryName over buffer (never compressed); file
    // may be null. The stream goes with the handle.
    TokenStreamHandle(Direction direction, std::string& buffer, OrvexdProtocol::DBFILE* file, const char* memoryName);
    // Opens path in the direction's mode; a failed open makes the handle inert.
    TokenStreamHandle(Direction direction, const char* path, bool closeOnDestroy);
    // A stream on an open file; closeOnDestroy: the file is released with
    // the stream.
    TokenStreamHandle(Direction direction, OrvexdProtocol::DBFILE* file, const char* name, bool closeOnDestroy);
    ~TokenStreamHandle();

    bool inert() const { return errorStatus_ != nullptr && !open_; }

private:
    void openStream(Direction direction, OrvexdProtocol::DBFILE* file, const char* name);

    const char* errorStatus_ = nullptr;
    bool closeOnDestroy_ = false;
    bool open_ = false;
    char* name_ = nullptr;  // interned
};
