// GenericReader: each operation goes to the XML reader when one is held,
// else to the token reader.

#include "database/store/generic_reader.h"

// Forwards each read to whichever concrete reader the object holds, testing xml_ first, so a
// caller can parse a command without knowing its form. The factories build that reader and hand
// over its ownership, which fixes the form for the object's life. A compound element is read
// through expectToken, whose Helper wraps the helper of the same form. That Helper must be
// destroyed before the reader, since closing the element still reads from it.
std::unique_ptr<GenericReader> GenericReader::createTokenReader(std::string& text) {
    return std::make_unique<GenericReader>(std::make_unique<TokenReader>(text, nullptr));
}

std::unique_ptr<GenericReader> GenericReader::createTokenReader(OrvexdProtocol::DBFILE* file) {
    return std::make_unique<GenericReader>(std::make_unique<TokenReader>(file, "Memory Buffer", true));
}

std::unique_ptr<GenericReader> GenericReader::createXmlReader(const std::string& text) {
    return std::make_unique<GenericReader>(std::make_unique<XmlReader>(text));
}

// The pointer must not be null: xml_ stays empty here, so later calls go straight through token_.
GenericReader::GenericReader(std::unique_ptr<TokenReader> reader) : token_(std::move(reader)) {}

GenericReader::GenericReader(std::unique_ptr<XmlReader> reader) : xml_(std::move(reader)) {}

GenericReader::~GenericReader() {
    xml_.reset();
    token_.reset();
}

bool GenericReader::is(const std::string& name) { return xml_ ? xml_->is(name) : token_->is(name.c_str()); }

void GenericReader::skip() {
    if (xml_) {
        xml_->skip();
    } else {
        token_->skip();
    }
}

std::string GenericReader::readString() { return xml_ ? xml_->readString() : token_->readString(); }

int GenericReader::readInteger() { return xml_ ? xml_->readInteger() : token_->readInteger(); }

std::string GenericReader::expectString(const std::string& name) {
    return xml_ ? xml_->expectString(name) : token_->expectString(name.c_str());
}

int GenericReader::expectInteger(const std::string& name) {
    return xml_ ? xml_->expectInteger(name) : token_->expectInteger(name.c_str());
}

std::unique_ptr<GenericReader::Helper> GenericReader::expectToken(const std::string& name) {
    return std::make_unique<Helper>(*this, name);
}

GenericReader::Helper::Helper(GenericReader& reader, const std::string& name) {
    if (reader.xml_) {
        xml_ = std::make_unique<XmlReader::Helper>(*reader.xml_, name);
    } else {
        token_ = std::make_unique<TokenReader::Helper>(*reader.token_, name.c_str());
    }
}

GenericReader::Helper::~Helper() {
    // One of the two is null, and resetting the other is the step that expects the element's end.
    xml_.reset();
    token_.reset();
}
