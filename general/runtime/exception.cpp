/*
 * Builds exceptions from a message template and named values, and turns them into text only when
 * asked. A throw site fills an ArgsDef, and the constructor copies its values and text and clones
 * the cause. Rendering then runs from what through appendFormattedMessage, which replaces the
 * placeholders, and appendSuffixInfo, which adds the system error, source place and version,
 * before the cause is rendered the same way on a new line. Finished texts are cached in the
 * object, so the pointers handed out live as long as it does. Each subclass overrides cloneSelf so
 * that a cloned cause keeps its class.
 */
#include "general/runtime/exception.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <typeinfo>

#include <cxxabi.h>

#include "general/runtime/product_version.h"
#include "general/runtime/string_stream.h"

// ---- argument values and definitions ----------------------------------

OrvexException::ArgVal::ArgVal(const char* value) : value_(value ? value : "") {}

OrvexException::ArgVal::ArgVal(const std::string& value) : value_(value) {}

OrvexException::ArgVal::ArgVal(int value) {
    // The longest int text, "-2147483648", takes 12 bytes with its terminating zero.
    char buffer[16];
    snprintf(buffer, sizeof buffer, "%i", value);
    value_ = buffer;
}

// A repeated name keeps the last value given, and a null name is stored under the empty name.
void OrvexException::ArgsDef::add(const char* name, const ArgVal& value) { arguments[name ? name : ""] = value.str(); }

// Only the pointers are kept here, so both texts must live until the exception has been built; the
// id must live as long as the exception and its copies.
OrvexException::ArgsDef::ArgsDef(const char* id, const char* text_) : messageId(id), text(text_) {}

// Each longer form adds its last pair to the next shorter one.
OrvexException::ArgsDef::ArgsDef(const char* id, const char* text_, const char* n1, const ArgVal& v1)
    : ArgsDef(id, text_) {
    add(n1, v1);
}

OrvexException::ArgsDef::ArgsDef(const char* id, const char* text_, const char* n1, const ArgVal& v1, const char* n2,
                                 const ArgVal& v2)
    : ArgsDef(id, text_, n1, v1) {
    add(n2, v2);
}

OrvexException::ArgsDef::ArgsDef(const char* id, const char* text_, const char* n1, const ArgVal& v1, const char* n2,
                                 const ArgVal& v2, const char* n3, const ArgVal& v3)
    : ArgsDef(id, text_, n1, v1, n2, v2) {
    add(n3, v3);
}

OrvexException::ArgsDef::ArgsDef(const char* id, const char* text_, const char* n1, const ArgVal& v1, const char* n2,
                                 const ArgVal& v2, const char* n3, const ArgVal& v3, const char* n4, const ArgVal& v4)
    : ArgsDef(id, text_, n1, v1, n2, v2, n3, v3) {
    add(n4, v4);
}

OrvexException::ArgsDef::ArgsDef(const char* id, const char* text_, const char* n1, const ArgVal& v1, const char* n2,
                                 const ArgVal& v2, const char* n3, const ArgVal& v3, const char* n4, const ArgVal& v4,
                                 const char* n5, const ArgVal& v5)
    : ArgsDef(id, text_, n1, v1, n2, v2, n3, v3, n4, v4) {
    add(n5, v5);
}

OrvexException::ArgsDef::ArgsDef(const char* id, const char* text_, const char* n1, const ArgVal& v1, const char* n2,
                                 const ArgVal& v2, const char* n3, const ArgVal& v3, const char* n4, const ArgVal& v4,
                                 const char* n5, const ArgVal& v5, const char* n6, const char* v6, ...)
    : ArgsDef(id, text_, n1, v1, n2, v2, n3, v3, n4, v4, n5, v5) {
    add(n6, v6);
    va_list rest;
    va_start(rest, v6);
    // The list carries no types: names and values must both be C texts, and the end mark must be a
    // null pointer of that type, not a plain 0. A null value does not end the list; it is stored
    // as an empty text.
    while (const char* name = va_arg(rest, const char*)) {
        const char* value = va_arg(rest, const char*);
        add(name, value);
    }
    va_end(rest);
}

// ---- construction -------------------------------------------------------

char* OrvexException::SafeStrdup(const char* source) {
    if (!source) return nullptr;
    size_t length = strlen(source) + 1;
    char* copy = static_cast<char*>(malloc(length));
    if (copy) memcpy(copy, source, length);
    return copy;
}

OrvexException::OrvexException() = default;

// With no arguments stored, a placeholder in this text renders as "?".
OrvexException::OrvexException(const char* text_) : text(SafeStrdup(text_)) {}

OrvexException::OrvexException(const char* file, int line, const ArgsDef& def, const OrvexException* inner)
    : OrvexException(file, line, def, inner, errno) {}

OrvexException::OrvexException(const char* file, int line, const ArgsDef& def, const OrvexException* inner,
                               int savedErrno)
    : arguments(def.arguments), messageId(def.messageId), sourceFile(file ? file : ""), sourceLine(line),
      text(SafeStrdup(def.text)) {
    if (inner) {
        // Owned from the start, so a failing shared_ptr allocation frees it.
        std::unique_ptr<OrvexException> clone(inner->cloneSelf());
        innerException.reset(clone.get());
        clone.release();
    }
    // Must stay the last step, since the allocations above may have overwritten errno.
    errno = savedErrno;
}

// Each copy gets its own text because each destructor frees one. The cached renderings are left
// out for the same reason and are built again on demand.
OrvexException::OrvexException(const OrvexException& other)
    : std::exception(other), innerException(other.innerException), arguments(other.arguments),
      messageId(other.messageId), osError(other.osError), sourceFile(other.sourceFile), sourceLine(other.sourceLine),
      text(SafeStrdup(other.text)) {}

// A memberwise assignment would leave two objects owning the same text and renderings, and both
// would free them.
OrvexException& OrvexException::operator=(const OrvexException&) { return *this; }

OrvexException::~OrvexException() {
    // These three come from SafeStrdup, which uses malloc, so they need free and not delete. A
    // null pointer is fine for free.
    free(text);
    free(rendered[0]);
    free(rendered[1]);
}

// A subclass without its own override would be cloned as its base class and lose its name in the
// full text.
OrvexException* OrvexException::cloneSelf() const { return new OrvexException(*this); }

// ---- queries -------------------------------------------------------------

std::string OrvexException::getProperty(const std::string& name) const {
    Arguments::const_iterator found = arguments.find(name);
    return found == arguments.end() ? std::string() : found->second;
}

// The reference points into the chain of causes and stays valid only while an exception holding
// that chain is alive.
const OrvexException& OrvexException::getBaseException() const {
    const OrvexException* at = this;
    while (at->innerException) at = at->innerException.get();
    return *at;
}

void OrvexException::dump() const {
    // Prints the raw template with its placeholders unreplaced; the values follow as separate
    // arguments.
    fprintf(stderr, "%s", text ? text : "Unknown exception");
    for (const auto& argument : arguments)
        fprintf(stderr, "\t%s=\"%s\"\n", argument.first.c_str(), argument.second.c_str());
}

std::string OrvexException::whatAmI() const {
    // typeid on a polymorphic object gives the class it was created as, even when called through a
    // base reference.
    const char* raw = typeid(*this).name();
    std::string name;
    int status = 0;
    char* demangled = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
    if (demangled && status == 0) {
        name = demangled;
    } else {
        while (isdigit(static_cast<unsigned char>(*raw))) ++raw;
        name = raw;
    }
    free(demangled);
    if (name.compare(0, 6, "class ") == 0) name.erase(0, 6);
    // Thrown through one of Boost's cloning wrappers: show the wrapped class.
    for (const char* wrapper : {"boost::exception_detail::clone_impl<", "boost::wrapexcept<"}) {
        size_t length = strlen(wrapper);
        // The prefix test comes first, so back is not called on an empty name. For example,
        // "boost::wrapexcept<DomainException>" is cut to "DomainException".
        if (name.compare(0, length, wrapper) == 0 && name.back() == '>') {
            name = name.substr(length, name.size() - length - 1);
            while (!name.empty() && name.back() == ' ') name.pop_back();
        }
    }
    return name;
}

// ---- rendering -----------------------------------------------------------

const char* OrvexException::what() const noexcept {
    // Rendering allocates and may throw, but an exception leaving a noexcept function would end
    // the program, so a failure gives an empty text.
    try {
        return what(true);
    } catch (...) {
        return "";
    }
}

const char* OrvexException::what(bool brief) const {
    // A reference to the slot, so the assignment below fills the cache. If the copy fails for lack
    // of memory the slot stays null and the next call renders again.
    char*& cached = rendered[brief ? 1 : 0];
    if (!cached) {
        std::string out;
        what(out, brief);
        cached = SafeStrdup(out.c_str());
    }
    return cached ? cached : "";
}

void OrvexException::what(std::string& out, bool brief) const {
    StringStream stream;
    const char* separator = brief ? "\n" : "; ";
    if (!brief) stream << whatAmI() << ": ";
    appendFormattedMessage(stream, brief, separator);
    appendSuffixInfo(stream, brief, separator);
    if (innerException) {
        std::string cause;
        // A virtual call that recurses down the whole chain, with the cause in the same form,
        // brief or full.
        innerException->what(cause, brief);
        stream << "\n" << cause;
    }
    out = stream.str();
}

void OrvexException::appendFormattedMessage(StringStream& out, bool, const char*) const {
    if (!text) return;
    // Counts named placeholders as well as %s and %d, starting at 0. In "%HOST:%d" the name HOST
    // takes number 0, so the %d looks up "d1".
    int placeholder = 0;
    const char* at = text;
    while (*at) {
        const char* percent = strchr(at, '%');
        if (!percent) {
            out << at;
            return;
        }
        out << std::string(at, percent);
        const char* next = percent + 1;
        if (isalpha(static_cast<unsigned char>(*next))) {
            // The name takes as many letters, digits and underscores as follow, so "%sx" looks up
            // "sx" and is not a %s followed by an x.
            const char* end = next + 1;
            while (isalnum(static_cast<unsigned char>(*end)) || *end == '_') ++end;
            std::string name(next, end);
            // %s and %d are positional: the n-th placeholder looks up s<n> or d<n>.
            if (name == "s" || name == "d") name += std::to_string(placeholder);
            ++placeholder;
            Arguments::const_iterator found = arguments.find(name);
            // A missing value shows as "?" instead of failing, so a wrong name at a throw site
            // still leaves a readable message.
            out << (found == arguments.end() ? std::string("?") : found->second);
            at = end;
        } else {
            out << "%";
            // "%%" yields one percent sign and skips both characters. Before any other character,
            // or at the end of the text, the sign is kept and reading goes on right after it.
            at = *next == '%' ? next + 1 : next;
        }
    }
}

void OrvexException::appendSuffixInfo(StringStream& out, bool brief, const char* separator) const {
    if (osError != 0) {
        char area[1023];
        snprintf(area, sizeof area, "%s", strerror(osError));
        size_t length = strlen(area);
        // Removes trailing blanks, control characters and full stops so that the next separator
        // follows cleanly. If nothing remains, the full form shows the number instead, as "[Error
        // 0x00000005]" for 5, and the brief form shows nothing.
        while (length > 0 && (static_cast<unsigned char>(area[length - 1]) <= 32 || area[length - 1] == '.'))
            area[--length] = '\0';
        if (length == 0 && !brief)
            snprintf(area, sizeof area, "[Error 0x%08lX]", static_cast<unsigned long>(static_cast<unsigned>(osError)));
        if (area[0]) out << "; " << area;
    }
    // Source place and version belong to the full form only.
    if (brief) return;
    if (!sourceFile.empty()) {
        // Shortens a path with backslashes to the part from "\src\" on: "C:\work\src\net\a.cpp"
        // becomes "\src\net\a.cpp". Paths without that part are shown whole.
        std::string::size_type at = sourceFile.find("\\src\\");
        out << separator << (at != std::string::npos && at > 0 ? sourceFile.substr(at) : sourceFile) << "("
            << sourceLine << ")";
    }
    out << separator << "v" << OrvexVersionText << "(" << OrvexBuildNumber << ")";
}

// ---- subclasses -----------------------------------------------------------

DomainException::DomainException(const char* file, int line, const ArgsDef& def, const OrvexException* inner)
    : OrvexException(file, line, def, inner) {}

DomainException::~DomainException() = default;

// Copies as DomainException, so a cause passed by base pointer keeps this class in whatAmI.
OrvexException* DomainException::cloneSelf() const { return new DomainException(*this); }

SecureCommsException::SecureCommsException(const char* file, int line, const ArgsDef& def, const OrvexException* inner)
    : DomainException(file, line, def, inner) {}

SecureCommsException::~SecureCommsException() = default;

// Needed although the base class has an override: the inherited one would cut the clone down to a
// DomainException.
OrvexException* SecureCommsException::cloneSelf() const { return new SecureCommsException(*this); }
