#include "general/runtime/product_version.h"

#include <cstdio>

#include "general/runtime/numconv.h"
#include "general/runtime/str.h"

ProductVersionID exeVersionID;
ProductVersionID libVersionID;
ProductVersionID orvexVersionID;
ProductVersionID orvexdVersionID;
ProductVersionID minExeVersionID;
ProductVersionID minLibVersionID;

namespace {

// Parses two to four dot-separated numbers into parts (missing ones 0).
bool parseVersion(const std::string& text, int parts[4]) {
    std::string::size_type start = 0;
    int taken = 0;
    for (;;) {
        std::string::size_type dot = text.find('.', start);
        std::string part = text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        int value = 0;
        // strtoint takes a blank text as 0, so isvoid has to reject such a part first.
        if (isvoid(part) || !strtoint(part.c_str(), &value)) return false;
        parts[taken++] = value;
        if (dot == std::string::npos) break;
        // A fifth part, or a dot after the fourth, spoils the text.
        if (taken == 4) return false;
        start = dot + 1;
    }
    // A single number such as "7" is not accepted as a version.
    if (taken < 2) return false;
    for (int i = taken; i < 4; ++i) parts[i] = 0;
    return true;
}

}  // namespace

ProductVersionID::ProductVersionID(int major, int minor, int release, int patch)
    : valid_(true), major_(major), minor_(minor), release_(release), patch_(patch) {
    // Four ints of at most 11 characters, three dots and the terminating zero need 48 bytes.
    char buffer[64];
    snprintf(buffer, sizeof buffer, "%d.%d.%d.%d", major, minor, release, patch);
    text_ = buffer;
}

// A bad text gives an object marked invalid; no error is raised.
ProductVersionID::ProductVersionID(const std::string& text) { setString(text); }

bool ProductVersionID::setString(const std::string& text) {
    // Parsing into a local array leaves the members alone when the text is bad; only valid_
    // changes then.
    int parts[4] = {major_, minor_, release_, patch_};
    valid_ = parseVersion(text, parts);
    if (!valid_) return false;
    major_ = parts[0];
    minor_ = parts[1];
    release_ = parts[2];
    patch_ = parts[3];
    text_ = text;
    return true;
}

bool ProductVersionID::validString(const std::string& text) {
    int parts[4];
    return parseVersion(text, parts);
}

bool ProductVersionID::operator<(const ProductVersionID& other) const {
    // The first part that differs decides, by number: 2.10 is above 2.9, which a text comparison
    // would reverse.
    if (major_ != other.major_) return major_ < other.major_;
    if (minor_ != other.minor_) return minor_ < other.minor_;
    if (release_ != other.release_) return release_ < other.release_;
    return patch_ < other.patch_;
}

bool ProductVersionID::operator==(const ProductVersionID& other) const {
    return major_ == other.major_ && minor_ == other.minor_ && release_ == other.release_ && patch_ == other.patch_;
}

bool ProductVersionID::operator!=(const ProductVersionID& other) const { return !(*this == other); }
// These operators rest on < and == alone, so a new part has to be added only to those two.
bool ProductVersionID::operator>(const ProductVersionID& other) const { return !(*this < other) && !(*this == other); }
bool ProductVersionID::operator<=(const ProductVersionID& other) const { return *this == other || *this < other; }
bool ProductVersionID::operator>=(const ProductVersionID& other) const { return *this == other || *this > other; }
