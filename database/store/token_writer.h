// TokenWriter: writes a token stream (token_stream.h) to a named file, an
// open DBFILE or a text buffer. Writing calls report nothing: the stream
// keeps its first error, which close() answers and writeText throws as a
// Message of facility 1000 (3); a bad indent throws (2). Opening, closing
// and the inert state of a writer whose named file failed to open are its
// TokenStreamHandle's.
#pragma once

#include <string>

#include "database/store/token_stream_handle.h"

// What other subsystems call through a pointer.
class ITokenWriter {
public:
    virtual void writeStringLn(const char* name, const std::string& value) = 0;

protected:
    ~ITokenWriter() = default;
};

class TokenWriter final : public ITokenWriter, public TokenStreamHandle {
public:
    // Write to whatever stream is current; own nothing.
    TokenWriter() = default;
    explicit TokenWriter(int indent);
    // A memory writer named "Memory Buffer" appending to buffer; never
    // compressed. file may be null.
    TokenWriter(std::string& buffer, OrvexdProtocol::DBFILE* file);
    // Opens path for writing; a failed open is kept in getErrorStatus().
    TokenWriter(const char* path, bool closeOnDestroy);
    // A write stream on an open file. closeOnDestroy: the file is released
    // with the stream.
    TokenWriter(OrvexdProtocol::DBFILE* file, const char* name, bool closeOnDestroy);
    TokenWriter(OrvexdProtocol::DBFILE* file, const std::string& name, bool closeOnDestroy);

    // Data reaches a file only at close() or destruction.
    static void deleter(TokenWriter* writer);

    void write(const char* name);  // start of a named token at the indent
    void writeLn(const char* name);
    void write(int value);  // integer value item
    void writeInteger(int value);
    void writeLn(int value);
    void write(const std::string& value);  // string value item
    void writeLn(const std::string& value);
    void writeLn();
    void writeEndToken();
    void writeEndTokenWithoutIndent();
    void writeIntegerLn(const char* name, int value);
    void writeBoolLn(const char* name, bool value);
    void writeRealLn(const char* name, float value);
    void writeStringLn(const char* name, const std::string& value) override;
    // Length item, newline, the raw bytes; throws the stream's error.
    void writeText(const std::string& text);

    void addIndent() { ++indent_; }
    void removeIndent();  // throws "Bad indent when writing to token file" at 0
    int getIndent() const { return indent_; }

    const char* writeFailed() const;

    // Writes a compound token's start and indents; on destruction writes
    // its end token and un-indents. A failure there is logged, never thrown.
    class Helper {
    public:
        Helper(TokenWriter& writer, const char* name);
        ~Helper();
        Helper(const Helper&) = delete;
        Helper& operator=(const Helper&) = delete;

    private:
        TokenWriter& writer_;
    };

private:
    int indent_ = 0;
};
