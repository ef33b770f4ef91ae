// XmlWriter: collects the element text and hands it over at the end.

#include "database/store/xml_writer.h"

// Both write forms, the end token and the value methods append to one stream, so the order of
// calls is the order of the text. Nothing matches start tags with end tags; a Helper does so by
// scope, closing inner elements first. The target must outlive the writer, whose destructor
// replaces its old content.
XmlWriter::XmlWriter(std::string& target) : target_(target) {}

XmlWriter::~XmlWriter() { target_ = out_.str(); }

void XmlWriter::write(const std::string& name) { out_ << "<" << name << ">"; }

void XmlWriter::write(const std::string& name, const Attributes& attributes) {
    out_ << "<" << name;
    // The map iterates in key order, so attributes come out sorted by name.
    for (const auto& attribute : attributes) {
        out_ << " " << attribute.first << "=\"" << attribute.second << "\"";
    }
    out_ << ">";
}

void XmlWriter::writeEndToken(const std::string& name) { out_ << "</" << name << ">"; }

void XmlWriter::writeIntegerLn(const std::string& name, int value) {
    write(name);
    out_ << value;
    writeEndToken(name);
}

void XmlWriter::writeStringLn(const std::string& name, const std::string& value) {
    write(name);
    out_ << value;
    writeEndToken(name);
}

void XmlWriter::writeStringLn(const std::string& name, const std::string& value, const Attributes& attributes) {
    write(name, attributes);
    out_ << value;
    writeEndToken(name);
}

XmlWriter::Helper::Helper(XmlWriter& writer, const std::string& name) : writer_(writer), name_(name) {
    writer_.write(name_);
}

XmlWriter::Helper::~Helper() { writer_.writeEndToken(name_); }
