// GenericWriter: each operation goes to the XML writer when one is held,
// else to the token writer.

#include "database/store/generic_writer.h"

// Forwards each named value to whichever concrete writer the object holds, testing xml_ first, so
// the same calls produce either form. The factories bind that writer to the caller's string, which
// must outlive it. Nesting follows Helper lifetimes: values written while a Helper lives fall
// inside its compound, so inner Helpers must go first.
std::unique_ptr<GenericWriter> GenericWriter::createTokenWriter(std::string& text) {
    return std::make_unique<GenericWriter>(std::make_unique<TokenWriter>(text, nullptr));
}

std::unique_ptr<GenericWriter> GenericWriter::createXmlWriter(std::string& text) {
    return std::make_unique<GenericWriter>(std::make_unique<XmlWriter>(text));
}

GenericWriter::GenericWriter(std::unique_ptr<TokenWriter> writer) : token_(std::move(writer)) {}

GenericWriter::GenericWriter(std::unique_ptr<XmlWriter> writer) : xml_(std::move(writer)) {}

GenericWriter::~GenericWriter() {
    xml_.reset();
    token_.reset();
}

void GenericWriter::writeString(const std::string& name, const std::string& value) {
    if (xml_) {
        xml_->writeStringLn(name, value);
    } else {
        // The cast makes name lookup start in ITokenWriter, so its writeStringLn overloads are the
        // ones considered, not those TokenWriter may declare.
        static_cast<ITokenWriter&>(*token_).writeStringLn(name.c_str(), value);
    }
}

void GenericWriter::writeInteger(const std::string& name, int value) {
    if (xml_) {
        xml_->writeIntegerLn(name, value);
    } else {
        token_->writeIntegerLn(name.c_str(), value);
    }
}

std::unique_ptr<GenericWriter::Helper> GenericWriter::write(const std::string& name) {
    return std::make_unique<Helper>(*this, name);
}

GenericWriter::Helper::Helper(GenericWriter& writer, const std::string& name) {
    if (writer.xml_) {
        xml_ = std::make_unique<XmlWriter::Helper>(*writer.xml_, name);
    } else {
        token_ = std::make_unique<TokenWriter::Helper>(*writer.token_, name.c_str());
    }
}

GenericWriter::Helper::~Helper() {
    xml_.reset();
    token_.reset();
}
