/*
 * Builds the XML text of data-change notifications from values that clients supply. Attribute
 * values go through escapeMarkup, while change fragments go through elementContent, which keeps a
 * fragment unchanged if wellFormedContent accepts it and escapes it otherwise. That check tries a
 * cheap byte scan first and falls back to a Xerces parse. Apart from the one-time Xerces start-up
 * the functions share no state, so they can be called in any order.
 */
#include "server/messaging/dcn_message.h"

#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xercesc/sax/ErrorHandler.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/util/PlatformUtils.hpp>

#include "general/runtime/catalogue.h"
#include "general/runtime/debug_log.h"

namespace DcnMessage {

namespace {

namespace xc = XERCES_CPP_NAMESPACE;

// OR with 0x20 folds ASCII upper case onto lower case, so 'A' (0x41) is tested as 0x61. Bytes from
// 0x80 up count as name characters without decoding the UTF-8 sequence.
bool nameStart(unsigned char c) {
    return ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '_' || c == ':' || c >= 0x80;
}
bool nameChar(unsigned char c) { return nameStart(c) || (c >= '0' && c <= '9') || c == '.' || c == '-'; }
bool isHex(unsigned char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }

// The '&' at v[at] opens "&#N;", "&#xH;" or "&Name;".
bool startsReference(const std::string& v, size_t at) {
    size_t i = at + 1;
    if (i < v.size() && v[i] == '#') {
        ++i;
        bool hex = i < v.size() && v[i] == 'x';
        if (hex) ++i;
        // Marks the first digit so that "&#;" and "&#x;" are refused. For "&#x41;" at offset 0,
        // digits is 3 and i stops at 5, on the ';'.
        size_t digits = i;
        while (i < v.size() && (hex ? isHex(v[i]) : (v[i] >= '0' && v[i] <= '9'))) ++i;
        return i > digits && i < v.size() && v[i] == ';';
    }
    if (i >= v.size() || !nameStart(v[i])) return false;
    while (i < v.size() && nameChar(v[i])) ++i;
    return i < v.size() && v[i] == ';';
}

bool controlByte(unsigned char c) { return c < 0x20 && c != '\t' && c != '\n' && c != '\r'; }

class CountingHandler : public xc::ErrorHandler {
public:
    void warning(const xc::SAXParseException&) override {}
    void error(const xc::SAXParseException&) override { ++errors; }
    void fatalError(const xc::SAXParseException&) override { ++errors; }
    void resetErrors() override { errors = 0; }
    int errors = 0;
};

// Plain ASCII character data needs no parser.
bool plainText(const std::string& v) {
    for (unsigned char c : v)
        if (c == '<' || c == '&' || c >= 0x80 || controlByte(c)) return false;
    // "]]>" is not allowed in XML character data, so such a text goes to the parser even without
    // '<' or '&'.
    return v.find("]]>") == std::string::npos;
}

bool wellFormedContent(const std::string& value) {
    if (plainText(value)) return true;
    // Initialised once and never ended here: other users pair their own
    // initialise and terminate calls around it.
    static const bool initialised = [] {
        xc::XMLPlatformUtils::Initialize();
        return true;
    }();
    (void)initialised;
    // The value must stand as the content of a single element. "a</c><c>b" balances its tags but
    // yields two root elements here, so the parse fails and the value is escaped.
    const std::string document = "<c>" + value + "</c>";
    xc::XercesDOMParser parser;
    // Only well-formedness matters: there is no DTD to validate against, and with namespaces off
    // an undeclared prefix is no error.
    parser.setValidationScheme(xc::XercesDOMParser::Val_Never);
    parser.setDoNamespaces(false);
    parser.setLoadExternalDTD(false);
    parser.setDisableDefaultEntityResolution(true);
    CountingHandler handler;
    parser.setErrorHandler(&handler);
    // The last argument leaves the buffer with document, which must therefore outlive the parse.
    xc::MemBufInputSource source(reinterpret_cast<const XMLByte*>(document.data()), document.size(), "dcn", false);
    try {
        parser.parse(source);
    } catch (...) {
        return false;
    }
    return handler.errors == 0 && parser.getErrorCount() == 0;
}

// An empty value gives no element at all rather than an empty one.
std::string wrapped(const char* name, const std::string& value) {
    if (value.empty()) return std::string();
    return std::string("<") + name + ">" + elementContent(value, name) + "</" + name + ">";
}

}  // namespace

// References already present are kept, so escaped input is not escaped twice: "a<b & &lt;" becomes
// "a&lt;b &amp; &lt;". Control bytes turn into blanks because XML 1.0 cannot carry them even as
// references.
std::string escapeMarkup(const std::string& value) {
    std::string out;
    out.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
        const unsigned char c = value[i];
        if (c == '<')
            out += "&lt;";
        else if (c == '"')
            out += "&quot;";
        else if (c == '&' && !startsReference(value, i))
            out += "&amp;";
        else if (controlByte(c))
            out += ' ';
        else
            out += static_cast<char>(c);
    }
    return out;
}

std::string elementContent(const std::string& value, const char* tokenName) {
    if (wellFormedContent(value)) return value;
    Debug::Logger::getLogger().writeLn(
        Debug::Logger::LogMinimal, "The %s of a data-change notification is not well-formed XML; it is sent escaped",
        tokenName);
    return escapeMarkup(value);
}

std::string containerElement(const Container& c, const std::string& sequence, int timestamp) {
    std::string e = "<dc uri=\"" + escapeMarkup(c.uri) + "\" kpzSequence=\"" + sequence + "\" workingSet=\"" +
                    escapeMarkup(c.workingSet) + "\" kpzTimestamp=\"" + std::to_string(timestamp) +
                    "\" ><invalidation name=\"" + escapeMarkup(c.name) + "\" />";
    e += wrapped("LinkChanges", c.linkChanges);
    e += wrapped("ViewChanges", c.viewChanges);
    e += "</dc>";
    return e;
}

std::string moduleSaveElement(const std::string& uri, const std::string& workingSet, const std::string& absnos,
                              const std::string& sequence, int timestamp) {
    return "<dcset uri=\"" + escapeMarkup(uri) + "\" kpzSequence=\"" + sequence + "\" workingSet=\"" +
           escapeMarkup(workingSet) + "\" kpzTimestamp=\"" + std::to_string(timestamp) + "\" >" +
           (absnos.empty() ? std::string() : elementContent(absnos, "DcnAbsnos")) + "</dcset>";
}

std::string missedCountMessage(int count) {
    return std::string(String_DCN_Message_Open) + "<dcmissed count=\"" + std::to_string(count) + "\" />" +
           String_DCN_Message_Close;
}

}  // namespace DcnMessage
