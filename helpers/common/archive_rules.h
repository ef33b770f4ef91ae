// What the archive helpers select and refuse, apart from the archive work
// itself: which files a zip pattern and an exclusion expression select, which
// entries a restore pattern selects, where an archive entry would be
// restored (or why it must not be), and comments libzip will not write.
#pragma once

#include <cstdint>
#include <regex.h>
#include <string>
#include <vector>

namespace orvexhelper {

// Blank-separated glob patterns ("*" any run, "/" included; "?" one
// character) matched against a relative path or its last component, and an
// extended regular expression that leaves out each path whose "/" + path it
// matches ("^$" leaves out nothing).
class Selection {
public:
    Selection() = default;
    ~Selection();
    Selection(const Selection&) = delete;
    Selection& operator=(const Selection&) = delete;

    // Null, or the error text of an expression that does not compile. The
    // pattern "all" selects everything when allWord is set (a restore's).
    const char* init(const std::string& patterns, const std::string& expression, bool allWord);
    bool selected(const std::string& path) const;

private:
    std::vector<std::string> patterns_;
    bool everything_ = false;
    bool excluding_ = false;
    regex_t expression_{};
    std::string error_;
};

// Where an archive entry restores to. "\" counts as "/"; empty and "."
// components are dropped. False, with the reason, for an absolute name, a
// ".." component, a symbolic link, a device or other non-regular entry, or
// an empty name. attributes are the entry's external attributes, made on
// opsys (3 is Unix, whose file type sits in the upper 16 bits).
bool entryTarget(const std::string& name, uint8_t opsys, uint32_t attributes, std::string& path, bool& directory,
                 std::string& reason);

// Puts comment into the end record of an archive closed without one.
// Null or the error text.
const char* writeRawComment(const std::string& archive, const std::string& comment);
// An archive without entries, carrying the comment; it must not exist yet.
const char* writeEmptyArchive(const std::string& archive, const std::string& comment);

}  // namespace orvexhelper
