// One security message: a name, an id from the process-wide counter and
// named lists of text values. Its wire text is the name, ':' and a UTF-8 XML
// document of "Param" elements under a "Command" root. looseCompare orders
// messages so that a request asked again, with a new id and directory-update
// time, is the same list entry as the one already sent. The XML library must
// be initialised while messages are written or read; the counter is atomic,
// a message itself is used by one thread at a time.
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <xercesc/util/XercesDefs.hpp>

#include "server/security/server_security_catalogue.h"

namespace ServerSecurity {

// A received text that is not a readable security message: an XML error,
// a document type, no root element or too many bytes.
class MessageConversionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ServerSecurityMessage {
public:
    // Wire texts above this size are refused unread.
    static constexpr size_t maxWireBytes = 1 << 20;

    // The next id to give; 0 when the process starts.
    static std::atomic<int> nextId;

    explicit ServerSecurityMessage(const std::string& name = MT_UNKNOWN);
    ServerSecurityMessage(const ServerSecurityMessage&) = default;
    ServerSecurityMessage& operator=(const ServerSecurityMessage&) = default;
    virtual ~ServerSecurityMessage() = default;

    static ServerSecurityMessage* createMessage(std::string name);
    // Advances the counter by one; from the largest int it goes to 0.
    static void updateNextId();

    std::string getName() const { return name; }
    int getId() const { return id; }

    void addParam(std::string name, std::string value);
    void addParamInt(std::string name, int value);
    // The first value of the name; false (value untouched) when it has none.
    bool getParamValue(std::string name, std::string& value) const;
    // The first value read as an int by stream extraction (leading blanks
    // skipped, trailing text ignored); false with a log line when missing
    // or not a number.
    bool getParamValueInt(std::string name, int& value) const;
    const std::map<std::string, std::vector<std::string>>& getParams() const { return params; }

    // True when this message orders before other: by name, flag, then the
    // parameters other than "id" and "lastDirUpdateTime".
    bool looseCompare(const ServerSecurityMessage& other) const;

    // The wire text. XML library exceptions are logged and thrown on.
    virtual std::string serialize() const;

    // The message read from a wire text, owned by the caller; null (logged)
    // when the text has no ':'. The message takes a new local id, put in
    // front of the sender's "id". Throws MessageConversionError or the XML
    // library's exceptions, each logged first.
    static ServerSecurityMessage* deserialize(const unsigned char* data, size_t length);

private:
    std::map<std::string, std::vector<std::string>> params;
    bool flag;
    int id;
    std::string name;
    char separator;
};

// Reads a received wire text as the reply queue's listener does: any
// failure is logged as a conversion failure and answers null, never throws.
ServerSecurityMessage* readReceivedMessage(const unsigned char* data, size_t length);

// Stream-extraction reading of an int, as getParamValueInt, without logging.
bool readIntValue(const std::string& text, int& value);

// UTF-8 to the XML library's zero-terminated UTF-16, released by the caller
// with XMLString::release; throws the library's exception on bad UTF-8.
XMLCh* transcodeFromUtf8(const std::string& text);
// The library's zero-terminated UTF-16 as UTF-8; null gives "".
std::string transcodeToUtf8(const XMLCh* text);

}  // namespace ServerSecurity
