// XmlWriter: the XML face of the generic writer. It collects start tags,
// values and end tags (nothing escaped, no newlines) and hands the whole text
// to the target buffer when it is destroyed.
#pragma once

#include <map>
#include <string>

#include "general/runtime/string_stream.h"

class XmlWriter {
public:
    typedef std::map<std::string, std::string> Attributes;

    explicit XmlWriter(std::string& target);
    ~XmlWriter();  // assigns the collected text to the target

    XmlWriter(const XmlWriter&) = delete;
    XmlWriter& operator=(const XmlWriter&) = delete;

    void write(const std::string& name);  // "<name>"
    void write(const std::string& name, const Attributes& attributes);
    void writeEndToken(const std::string& name);  // "</name>"
    void writeIntegerLn(const std::string& name, int value);
    void writeStringLn(const std::string& name, const std::string& value);
    void writeStringLn(const std::string& name, const std::string& value, const Attributes& attributes);

    // Writes the start tag on construction and the end tag on destruction.
    class Helper {
    public:
        Helper(XmlWriter& writer, const std::string& name);
        ~Helper();
        Helper(const Helper&) = delete;
        Helper& operator=(const Helper&) = delete;

    private:
        XmlWriter& writer_;
        std::string name_;
    };

private:
    std::string& target_;
    StringStream out_;
};
