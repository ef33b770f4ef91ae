// The texts of data-change notifications: the "<dcmessage>" envelope, its
// "dc", "dcset" and "dcmissed" elements, and the rules that keep a client's
// values from changing the structure around them. Attribute values are
// escaped; the change fragments stay raw only when they are well-formed
// element content.
#pragma once

#include <string>

namespace DcnMessage {

// '<' as "&lt;", '"' as "&quot;", an '&' that starts no character or entity
// reference as "&amp;", control bytes other than TAB, LF and CR as a blank;
// every other byte unchanged.
std::string escapeMarkup(const std::string& value);

// The value when it is well-formed as the content of one element, else
// escaped (logged at LogMinimal with the token name).
std::string elementContent(const std::string& value, const char* tokenName);

struct Container {
    std::string uri, workingSet, name, linkChanges, viewChanges;
};

// One "dc" element of a changed container at its new version.
std::string containerElement(const Container& c, const std::string& sequence, int timestamp);
// One "dcset" element of a module save at the module's version.
std::string moduleSaveElement(const std::string& uri, const std::string& workingSet, const std::string& absnos,
                              const std::string& sequence, int timestamp);
// The whole message that tells listeners how many notifications they missed.
std::string missedCountMessage(int count);

}  // namespace DcnMessage
