// GenericWriter: one face over a token writer or an XML writer (exactly one
// is held; the XML one wins when set), so relational commands can be written
// in either form.
#pragma once

#include <memory>
#include <string>

#include "database/store/token_writer.h"
#include "database/store/xml_writer.h"

class GenericWriter {
public:
    // A memory token writer appending to text (named "Memory Buffer"), no
    // file; the stream is complete in text once the writer is destroyed.
    static std::unique_ptr<GenericWriter> createTokenWriter(std::string& text);
    static std::unique_ptr<GenericWriter> createXmlWriter(std::string& text);

    explicit GenericWriter(std::unique_ptr<TokenWriter> writer);
    explicit GenericWriter(std::unique_ptr<XmlWriter> writer);
    ~GenericWriter();

    GenericWriter(const GenericWriter&) = delete;
    GenericWriter& operator=(const GenericWriter&) = delete;

    // Writes a compound element's start; its destruction ends the compound.
    class Helper {
    public:
        Helper(GenericWriter& writer, const std::string& name);
        ~Helper();
        Helper(const Helper&) = delete;
        Helper& operator=(const Helper&) = delete;

    private:
        std::unique_ptr<XmlWriter::Helper> xml_;
        std::unique_ptr<TokenWriter::Helper> token_;
    };

    void writeString(const std::string& name, const std::string& value);
    void writeInteger(const std::string& name, int value);
    std::unique_ptr<Helper> write(const std::string& name);

private:
    std::unique_ptr<TokenWriter> token_;
    std::unique_ptr<XmlWriter> xml_;
};
