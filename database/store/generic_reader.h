// GenericReader: one face over a token reader or an XML reader (exactly one
// is held; the XML one wins when set), so relational commands can be read in
// either form. The token form carries all data in practice.
#pragma once

#include <memory>
#include <string>

#include "database/store/token_reader.h"
#include "database/store/xml_reader.h"

class GenericReader {
public:
    // A memory token reader over text (named "Memory buffer"), no file.
    static std::unique_ptr<GenericReader> createTokenReader(std::string& text);
    // A token reader over an open file (named "Memory Buffer"), which is
    // released with the reader.
    static std::unique_ptr<GenericReader> createTokenReader(OrvexdProtocol::DBFILE* file);
    static std::unique_ptr<GenericReader> createXmlReader(const std::string& text);

    explicit GenericReader(std::unique_ptr<TokenReader> reader);
    explicit GenericReader(std::unique_ptr<XmlReader> reader);
    ~GenericReader();

    GenericReader(const GenericReader&) = delete;
    GenericReader& operator=(const GenericReader&) = delete;

    // Opens a compound element and expects its end on destruction.
    class Helper {
    public:
        Helper(GenericReader& reader, const std::string& name);
        ~Helper();
        Helper(const Helper&) = delete;
        Helper& operator=(const Helper&) = delete;

    private:
        std::unique_ptr<XmlReader::Helper> xml_;
        std::unique_ptr<TokenReader::Helper> token_;
    };

    bool is(const std::string& name);
    void skip();
    std::string readString();
    int readInteger();
    std::string expectString(const std::string& name);
    int expectInteger(const std::string& name);
    std::unique_ptr<Helper> expectToken(const std::string& name);

private:
    std::unique_ptr<TokenReader> token_;
    std::unique_ptr<XmlReader> xml_;
};
