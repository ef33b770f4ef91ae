// TokenReader: reads a token stream (token_stream.h) from a named file, an
// open DBFILE or a text buffer, and turns the engine's failures into thrown
// Message values of facility 1001 ("Unexpected Token" 2, "Failed to read
// string" 3, "Failed to read text" 4). Opening, closing and the inert state
// of a reader whose named file failed to open are its TokenStreamHandle's.
#pragma once

#include <string>

#include "database/store/token_stream_handle.h"

// What other subsystems call through a pointer.
class ITokenReader {
public:
    virtual void expect(const char* name) const = 0;
    virtual std::string readString() const = 0;
    virtual void expectEndToken() const = 0;

protected:
    ~ITokenReader() = default;
};

class TokenReader final : public ITokenReader, public TokenStreamHandle {
public:
    // Reads whatever stream is current; owns nothing.
    TokenReader() = default;
    // A memory reader named "Memory buffer" over buffer; file may be null.
    TokenReader(std::string& buffer, OrvexdProtocol::DBFILE* file);
    // Opens path read-only; a failed open is kept in getErrorStatus().
    TokenReader(const char* path, bool closeOnDestroy);
    // A read stream on an open file. closeOnDestroy: the file is released
    // with the stream.
    TokenReader(OrvexdProtocol::DBFILE* file, const char* name, bool closeOnDestroy);
    TokenReader(OrvexdProtocol::DBFILE* file, const std::string& name, bool closeOnDestroy);

    // For owning pointers: close, destroy and free; null does nothing.
    static void deleter(TokenReader* reader);

    bool is(const char* name) const;
    void skip() const;
    bool eof() const;
    int getDataFormatVersion() const;
    int getCurrentTokenStreamFormatVersion() const;

    void expect(const char* name) const override;
    void expectEndToken() const override;
    std::string readString() const override;
    char* readStringToHeap() const;  // malloc text owned by the caller
    int readInteger() const;  // 12345678 on failure; never throws
    bool readBool() const;
    // A text value of length bytes (malloc, caller frees); length becomes
    // the number of bytes answered. Length 0 gives an empty text.
    char* readText(int& length) const;
    char* readText() const;  // length read first as an integer value
    int expectInteger(const char* name) const;
    std::string expectString(const char* name) const;
    char* expectText(const char* name) const;

    // Opens a compound token on construction and expects its end token on
    // destruction; a failure there is logged, never thrown.
    class Helper {
    public:
        Helper(const TokenReader& reader, const char* name);
        ~Helper();
        Helper(const Helper&) = delete;
        Helper& operator=(const Helper&) = delete;

    private:
        const TokenReader& reader_;
    };
};
