// XmlReader: element queries and the reads over the element list.

#include "database/store/xml_reader.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "general/runtime/debug_log.h"
#include "generic/message.h"

namespace {

// Reads typed values from a flat list of start tags, end tags and literals, through one cursor
// that the reads share. Reading a named value takes three steps in order: the Helper constructor
// consumes the start tag, readString or readInteger takes the literal, and the Helper destructor
// consumes the end tag. Mismatches found by the reads are thrown as XmlMessage with a small number
// that tells the kinds apart, and the outer calls add the element name while keeping that number.
typedef FacilityMessage<443> XmlMessage;

// True when the whole text is one floating-point number.
bool wholeNumber(const std::string& text) {
    // The end pointer decides: "12.5" passes, "12 " fails on the trailing space, and empty text
    // fails because strtod does not advance.
    const char* start = text.c_str();
    char* end = nullptr;
    strtod(start, &end);
    return end != start && *end == '\0';
}

}  // namespace

XmlReader::Element::Element(const std::string& text, bool tag, bool endTag)
    : text_(text), tag_(tag), endTag_(endTag), literal_(!tag && !endTag) {
    numeric_ = literal_ && wholeNumber(text_);
    if (endTag && !tag) zyl_assert_fn("An endTag is also a Tag", "../database/XmlReader", 479);
}

void XmlReader::Element::setIsTag() {
    // A tag is never literal or numeric, so both flags are cleared even when the text reads as a
    // number; toInt relies on that.
    tag_ = true;
    literal_ = false;
    numeric_ = false;
}

void XmlReader::Element::setIsEndTag() {
    tag_ = true;
    endTag_ = true;
    literal_ = false;
    numeric_ = false;
}

// Digits are read up to the first other character, so "2.7" gives 2. Values outside the int range
// are clamped: with a 64-bit long, 3000000000 gives 2147483647.
int XmlReader::Element::toInt() const {
    if (!(literal_ && numeric_)) {
        zyl_assert_fn("literalValue && numericValue", "../database/XmlReader", 590);
    }
    errno = 0;
    long value = strtol(text_.c_str(), nullptr, 10);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

XmlReader::XmlReader(const std::string& text) { saxParse(text, elements_); }

void XmlReader::saxParse(const std::string&, std::vector<Element>&) {}

void saxParse(const std::string&, std::vector<XmlReader::Element>&) {}

// At the end of the list this answers a default Element and leaves the cursor alone, so
// unconsumeElement may only undo a read that really advanced.
XmlReader::Element XmlReader::getElement(bool consume) {
    if (cursor_ >= elements_.size()) return Element();
    Element element = elements_[cursor_];
    if (consume) ++cursor_;
    return element;
}

void XmlReader::unconsumeElement() {
    if (cursor_ > 0) --cursor_;
}

bool XmlReader::is(const std::string& name) { return getElement(false).isStartTag(name); }

void XmlReader::skip() { getElement(true); }

void XmlReader::expectToken(const std::string& name) {
    Element element = getElement(true);
    if (element.isStartTag(name)) return;
    // The end tag is tested first because an end tag also carries the tag flag.
    const char* received = element.isEndTag()     ? "', Received End Tag:'"
                           : element.isStartTag() ? "', Received Start Tag:'"
                                                  : "', Received Literal:'";
    throw XmlMessage("Expected Start Tag:'" + name + received + element.toString() + "'", 3);
}

void XmlReader::expectEndToken(const std::string& name) {
    if (!getElement(true).isEndTag(name)) throw XmlMessage("Expected End Tag", 4);
}

std::string XmlReader::readString() {
    Element element = getElement(true);
    // An end tag here means an empty element. It is put back so that the Helper destructor still
    // finds it.
    if (element.isEndTag()) {
        unconsumeElement();
        return std::string();
    }
    if (!element.isLiteral()) {
        throw XmlMessage("Expected literal, received Start Tag:'" + element.toString() + "'", 1);
    }
    XmlReader single("<X>" + element.toString() + "</X>");
    // Only a count of 3 passes, which keeps index 1 below in range.
    if (single.elements_.size() != 3) {
        throw XmlMessage(
            "Expected a single local element, not: '" + std::to_string(single.elements_.size()) + "' elements", 6);
    }
    const Element& value = single.elements_[1];
    if (!value.isLiteral()) {
        throw XmlMessage("Element value, expected literal: '" + value.toString() + "'", 1);
    }
    return value.toString();
}

// An empty element reads as 0 and its end tag is put back. A literal "abc" throws number 2, a
// start tag number 1.
int XmlReader::readInteger() {
    Element element = getElement(true);
    if (element.isEndTag()) {
        unconsumeElement();
        return 0;
    }
    if (element.isLiteral() && element.isNumeric()) return element.toInt();
    if (element.isLiteral()) {
        throw XmlMessage("Expected integer, received string:'" + element.toString() + "'", 2);
    }
    throw XmlMessage("Expected integer, received Start Tag:'" + element.toString() + "'", 1);
}

namespace {

// The caught message's text with the element named, and its last number.
XmlMessage whileProcessing(const Message& caught, const std::string& name) {
    return XmlMessage(caught.getText() + " while processing: '" + name + "'",
                      caught.getEntryErrorNum(caught.getEntryCount() - 1));
}

}  // namespace

std::string XmlReader::expectString(const std::string& name) {
    // Built outside the try, so a wrong start tag is thrown without the "while processing" suffix,
    // and no destructor then runs.
    Helper element(*this, name);
    try {
        return readString();
    } catch (const Message& caught) {
        throw whileProcessing(caught, name);
    }
}

int XmlReader::expectInteger(const std::string& name) {
    Helper element(*this, name);
    try {
        return readInteger();
    } catch (const Message& caught) {
        throw whileProcessing(caught, name);
    }
}

XmlReader::Helper::Helper(XmlReader& reader, const std::string& name) : reader_(reader), name_(name) {
    reader_.expectToken(name_);
}

XmlReader::Helper::~Helper() {
    // Nothing may escape a destructor, least of all while a failed read is already unwinding: that
    // would end the program. A wrong end tag therefore never reaches the caller as an exception.
    try {
        reader_.expectEndToken(name_);
    } catch (...) {
        zyl_assert_fn("!NLS_(\"Warning: lost exception\")", "../database/XmlReader", 98);
    }
}
