// Security messages and their wire text, built and read with Xerces-C.
#include "server/security/server_security_message.h"

#include <climits>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>

#include <xercesc/dom/DOM.hpp>
#include <xercesc/framework/MemBufFormatTarget.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xercesc/sax/ErrorHandler.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/util/OutOfMemoryException.hpp>
#include <xercesc/util/SecurityManager.hpp>
#include <xercesc/util/TransService.hpp>
#include <xercesc/util/XMLException.hpp>
#include <xercesc/util/XMLString.hpp>
#include <xercesc/util/XMLUni.hpp>

#include "server/security/server_security_log.h"

namespace ServerSecurity {

namespace {

namespace X = xercesc;

// Turns a message into wire text, which is its name, a colon and an XML document with one Param
// element per value, and back. serialize builds a DOM document from params and lets Xerces write
// it; deserialize splits at the first colon and has readParams parse the rest into a new message
// through addParam. readReceivedMessage wraps deserialize and answers null where that throws.
// Xerces must be initialised before messages are written or parsed. All messages share the atomic
// nextId, from which each takes its id.
constexpr char Utf8[] = "UTF-8";
constexpr char IntegerError[] = "Message paramater couldn't be converted to an integer value.";
constexpr char HeaderError[] = "Invalid message header for ServerSecurity message";
constexpr char ConversionError[] = "CMS Message couldn't be converted to a ServerSecurity message.";
constexpr char SerializeXml[] = "XMLException during serialization of ServerSecurity message: ";
constexpr char SerializeDom[] = "DOMException during serialization of ServerSecurity message: ";
constexpr char DeserializeXml[] = "XMLException during deserialization of ServerSecurity message: ";
constexpr char SourceName[] = "memory input buffer (Message)";

// The service never sends a document type, so entity expansion has nothing
// legitimate to do; the limit only bounds what slips past the checks.
constexpr XMLSize_t EntityExpansionLimit = 16;

// A zero-terminated UTF-16 text released with the library.
struct XText {
    // Inside the initialiser text means the parameter, which hides the member of the same name.
    explicit XText(const std::string& text) : text(transcodeFromUtf8(text)) {}
    ~XText() { X::XMLString::release(&text); }
    // A copy would release the same buffer twice.
    XText(const XText&) = delete;
    XText& operator=(const XText&) = delete;
    XMLCh* text;
};

// Fixed names; the library's UTF-16 is char16_t.
constexpr XMLCh CoreName[] = u"core";
constexpr XMLCh LsName[] = u"LS";
constexpr XMLCh Utf8Name[] = u"UTF-8";
constexpr XMLCh CommandTag[] = u"Command";
constexpr XMLCh ParamTag[] = u"Param";
constexpr XMLCh NameAttr[] = u"name";
constexpr XMLCh TypeAttr[] = u"type";
constexpr XMLCh ValueAttr[] = u"value";
constexpr XMLCh StringType[] = u"string";

// DOM objects made by the library are given back with release(), not delete, so unique_ptr needs
// this deleter.
struct Releaser {
    template <typename T> void operator()(T* object) const {
        if (object) object->release();
    }
};

// Keeps the first error; never throws, so the parser stops on its own.
class CollectingErrorHandler : public X::ErrorHandler {
public:
    // Warnings do not count as failure, so a document that causes only warnings is accepted.
    void warning(const X::SAXParseException&) override {}
    void error(const X::SAXParseException& e) override { keep(e); }
    void fatalError(const X::SAXParseException& e) override { keep(e); }
    // The collected error is kept; readParams makes a new handler for each parse, so nothing
    // carries over.
    void resetErrors() override {}
    bool failed() const { return count_ > 0; }
    const std::string& first() const { return first_; }

private:
    void keep(const X::SAXParseException& e) {
        if (count_++ == 0) {
            std::ostringstream text;
            text << transcodeToUtf8(e.getMessage()) << " (line " << e.getLineNumber() << ", column "
                 << e.getColumnNumber() << ")";
            first_ = text.str();
        }
    }
    unsigned count_ = 0;
    std::string first_;
};

// Logs the reason, then throws it. Being noreturn, it lets readParams use doc and root right after
// their null checks.
[[noreturn]] void refuse(const std::string& why) {
    logSecurityError(DeserializeXml + why);
    throw MessageConversionError(why);
}

// Whether the bytes hold a document type declaration. The text can stand
// elsewhere only inside a comment or a character data section, which the
// service never sends either, so the plain search refuses nothing it sends.
bool hasDoctype(const char* data, size_t length) {
    static const char needle[] = "<!DOCTYPE";
    const size_t n = sizeof needle - 1;
    // Written as i + n <= length because length - n would wrap around for texts under nine bytes.
    // In "<a><!DOCTYPE" the first hit at 0 does not match, the search resumes at 1, hits at 3, and
    // 3 + 9 = 12 still fits the length.
    for (size_t i = 0; i + n <= length; ++i) {
        const void* hit = std::memchr(data + i, '<', length - i);
        if (!hit) return false;
        i = static_cast<const char*>(hit) - data;
        // The bound is tested again because memchr may have moved i into the last eight bytes.
        if (i + n <= length && std::memcmp(data + i, needle, n) == 0) return true;
    }
    return false;
}

void readParams(ServerSecurityMessage& message, const char* document, size_t length) {
    // Both checks come before any parsing, so a refused text costs no more than a scan of its
    // bytes.
    if (length > ServerSecurityMessage::maxWireBytes) refuse("message too long");
    if (hasDoctype(document, length)) refuse("document type declarations are not accepted");

    // The false means the source does not take over the buffer, so document must stay alive until
    // parse returns.
    X::MemBufInputSource source(reinterpret_cast<const XMLByte*>(document), length, SourceName, false);
    // Overrides any encoding the document declares, so the parser reads the bytes in the same
    // encoding that hasDoctype assumed.
    source.setEncoding(Utf8Name);
    // limits and errors are declared before the parser, which only points to them, so they are
    // destroyed after it.
    X::SecurityManager limits;
    limits.setEntityExpansionLimit(EntityExpansionLimit);
    CollectingErrorHandler errors;
    X::XercesDOMParser parser(nullptr, X::XMLPlatformUtils::fgMemoryManager, nullptr);
    parser.setValidationScheme(X::XercesDOMParser::Val_Never);
    // Without namespaces a prefix stays part of the tag name, so "x:Param" is not taken as
    // "Param".
    parser.setDoNamespaces(false);
    parser.setDoSchema(false);
    parser.setLoadExternalDTD(false);
    parser.setDisableDefaultEntityResolution(true);
    parser.setCreateEntityReferenceNodes(false);
    parser.setSecurityManager(&limits);
    parser.setErrorHandler(&errors);
    parser.parse(source);

    // The handler does not throw, so parse returns normally after a syntax error, and a partly
    // built document may exist. This test must come before the document is used.
    if (errors.failed()) refuse(errors.first());
    X::DOMDocument* doc = parser.getDocument();
    if (!doc) refuse("no document");
    if (doc->getDoctype()) refuse("document type declarations are not accepted");
    X::DOMElement* root = doc->getDocumentElement();
    if (!root) refuse("no root element");

    for (X::DOMNode* node = root->getFirstChild(); node; node = node->getNextSibling()) {
        // Skips the white space that pretty printing puts between elements, and makes the cast
        // below valid.
        if (node->getNodeType() != X::DOMNode::ELEMENT_NODE) continue;
        X::DOMElement* element = static_cast<X::DOMElement*>(node);
        if (X::XMLString::compareString(element->getTagName(), ParamTag) != 0) continue;
        // A missing attribute reads as empty text, so it gives an empty name or value and no
        // error. The type attribute is not looked at.
        message.addParam(transcodeToUtf8(element->getAttribute(NameAttr)),
                         transcodeToUtf8(element->getAttribute(ValueAttr)));
    }
}

// The next id, taken and advanced in one step.
int takeId() {
    int current = ServerSecurityMessage::nextId.load();
    // A failed exchange reloads current, so the next value is worked out afresh. If two threads
    // both load 7, one stores 8 and gets 7; the other then sees 8, stores 9 and gets 8. INT_MAX is
    // followed by 0, which avoids signed overflow.
    while (!ServerSecurityMessage::nextId.compare_exchange_weak(current, current == INT_MAX ? 0 : current + 1)) {}
    return current;
}

}  // namespace

std::atomic<int> ServerSecurityMessage::nextId{0};

ServerSecurityMessage::ServerSecurityMessage(const std::string& name)
    : flag(false), id(takeId()), name(name), separator(':') {
    // The id is also an ordinary parameter, so serialize sends it without special handling.
    addParamInt(Param::id, id);
}

// The caller owns the new message and must delete it.
ServerSecurityMessage* ServerSecurityMessage::createMessage(std::string name) {
    return new ServerSecurityMessage(name);
}

// Takes an id and drops it, so the next message skips one number.
void ServerSecurityMessage::updateNextId() { takeId(); }

// A repeated name adds a further value behind the earlier ones.
void ServerSecurityMessage::addParam(std::string name, std::string value) {
    params[std::move(name)].push_back(std::move(value));
}

void ServerSecurityMessage::addParamInt(std::string name, int value) {
    addParam(std::move(name), std::to_string(value));
}

// Answers the first of several values; value is left as it was when the answer is false.
bool ServerSecurityMessage::getParamValue(std::string name, std::string& value) const {
    auto found = params.find(name);
    if (found == params.end() || found->second.empty()) return false;
    value = found->second.front();
    return true;
}

// Leading blanks and trailing text are tolerated: " 12ab" gives 12. Empty text, "ab" and numbers
// beyond the range of int fail and leave value unchanged.
bool readIntValue(const std::string& text, int& value) {
    std::istringstream in(text);
    int read = 0;
    in >> read;
    if (in.fail()) return false;
    value = read;
    return true;
}

bool ServerSecurityMessage::getParamValueInt(std::string name, int& value) const {
    std::string text;
    // The answer can be ignored: a missing parameter leaves text empty, which readIntValue
    // rejects, so both cases end in the same log line.
    getParamValue(name, text);
    if (readIntValue(text, value)) return true;
    logSecurityLine(IntegerError);
    return false;
}

// An ordering that overlooks the ignored keys: two messages that differ only in their id are each
// not less than the other, so an ordered container using it treats them as one.
bool ServerSecurityMessage::looseCompare(const ServerSecurityMessage& other) const {
    if (name != other.name) return name < other.name;
    // With equal names, a message whose flag is false sorts first.
    if (flag != other.flag) return !flag;
    static const std::set<std::string> ignoredKeys = {Param::id, Param::lastDirUpdateTime};
    auto skip = [](auto it, auto end) {
        while (it != end && ignoredKeys.count(it->first)) ++it;
        return it;
    };
    auto a = skip(params.begin(), params.end());
    auto b = skip(other.params.begin(), other.params.end());
    // Walks both maps in key order, and the first pair that differs in key or values decides.
    while (a != params.end() && b != other.params.end()) {
        if (*a < *b) return true;
        if (*b < *a) return false;
        a = skip(++a, params.end());
        b = skip(++b, other.params.end());
    }
    // When all compared pairs are equal, the message that runs out first is the smaller; if both
    // end together, neither is.
    return a == params.end() && b != other.params.end();
}

std::string ServerSecurityMessage::serialize() const {
    const std::string* converting = nullptr;  // the parameter whose value is being converted
    try {
        X::DOMImplementation* core = X::DOMImplementationRegistry::getDOMImplementation(CoreName);
        // Releasing the document also frees the elements made from it, so those need no release of
        // their own.
        std::unique_ptr<X::DOMDocument, Releaser> doc(core->createDocument(nullptr, CommandTag, nullptr));
        X::DOMElement* root = doc->getDocumentElement();
        for (const auto& param : params) {
            XText paramName(param.first);
            for (const std::string& value : param.second) {
                converting = &param.first;
                XText paramValue(value);
                converting = nullptr;
                X::DOMElement* element = doc->createElement(ParamTag);
                element->setAttribute(NameAttr, paramName.text);
                // Integers are marked as string too, since addParamInt has already turned them
                // into text.
                element->setAttribute(TypeAttr, StringType);
                element->setAttribute(ValueAttr, paramValue.text);
                root->appendChild(element);
            }
        }

        X::DOMImplementation* ls = X::DOMImplementationRegistry::getDOMImplementation(LsName);
        std::unique_ptr<X::DOMLSSerializer, Releaser> writer(ls->createLSSerializer());
        X::DOMConfiguration* config = writer->getDomConfig();
        config->setParameter(X::XMLUni::fgDOMWRTFormatPrettyPrint, true);
        // Without the declaration the root element follows the colon directly.
        config->setParameter(X::XMLUni::fgDOMXMLDeclaration, false);
        std::unique_ptr<X::DOMLSOutput, Releaser> output(ls->createLSOutput());
        output->setEncoding(Utf8Name);
        // 1023 is only the starting capacity; the target grows as the writer fills it.
        X::MemBufFormatTarget target(1023);
        output->setByteStream(&target);
        writer->write(doc.get(), output.get());

        std::string text = name;
        text += separator;
        text.append(reinterpret_cast<const char*>(target.getRawBuffer()), target.getLen());
        return text;
    } catch (const X::XMLException& e) {
        // A value may be a password: the library's text quotes its bytes.
        logSecurityError(SerializeXml + (converting ? "the value of parameter '" + *converting + "' is not valid UTF-8"
                                                    : transcodeToUtf8(e.getMessage())));
        throw;
    } catch (const X::DOMException& e) {
        logSecurityError(SerializeDom + transcodeToUtf8(e.getMessage()));
        throw;
    }
}

ServerSecurityMessage* ServerSecurityMessage::deserialize(const unsigned char* data, size_t length) {
    const char* text = reinterpret_cast<const char*>(data);
    // memchr is not called for zero length, so data may then be null.
    const void* colon = length ? std::memchr(text, ':', length) : nullptr;
    if (!colon) {
        logSecurityError(HeaderError);
        return nullptr;
    }
    // For a text that starts "Abc:" this is 3, and the XML starts at offset 4 with length - 4
    // bytes. Later colons belong to the XML, so a name cannot contain one.
    const size_t nameLength = static_cast<const char*>(colon) - text;
    // Held by unique_ptr so that the message is freed when readParams throws.
    std::unique_ptr<ServerSecurityMessage> message(createMessage(std::string(text, nameLength)));
    try {
        readParams(*message, text + nameLength + 1, length - nameLength - 1);
    } catch (const X::XMLException& e) {
        logSecurityError(DeserializeXml + transcodeToUtf8(e.getMessage()));
        throw;
    } catch (const X::DOMException& e) {
        logSecurityError(DeserializeXml + transcodeToUtf8(e.getMessage()));
        throw;
    }
    // Ownership passes to the caller only after every parameter has been read.
    return message.release();
}

// Null stands for both kinds of failure, a missing colon and an exception; otherwise the caller
// owns the message.
ServerSecurityMessage* readReceivedMessage(const unsigned char* data, size_t length) {
    try {
        // The catch below takes everything, because deserialize can also throw
        // MessageConversionError and the library's out-of-memory exception.
        return ServerSecurityMessage::deserialize(data, length);
    } catch (...) {
        logSecurityError(ConversionError);
        return nullptr;
    }
}

// The caller owns the returned buffer and must give it back with XMLString::release, as XText
// does. Bytes that are not valid UTF-8 make the library throw.
XMLCh* transcodeFromUtf8(const std::string& text) {
    X::TranscodeFromStr converted(reinterpret_cast<const XMLByte*>(text.data()), text.size(), Utf8);
    return converted.adopt();
}

std::string transcodeToUtf8(const XMLCh* text) {
    if (!text || !*text) return std::string();
    X::TranscodeToStr converted(text, Utf8);
    // Copies the bytes before converted, which owns them, is destroyed.
    return std::string(reinterpret_cast<const char*>(converted.str()), converted.length());
}

}  // namespace ServerSecurity
