/*
 * Checks an exception class that builds its message from a text with placeholders and named
 * arguments, and renders it in two forms. The brief form holds the message and any system error;
 * the full form adds the class name, the source position and the version. An exception can carry a
 * cause, which is cloned on construction and rendered on a line of its own below the outer one.
 * Cloning depends on each subclass overriding cloneSelf, so small subclasses with and without it
 * are defined for the purpose.
 */
#include "general/runtime/exception.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <boost/exception/exception.hpp>
#include <boost/exception_ptr.hpp>
#include <gtest/gtest.h>

typedef OrvexException::ArgsDef Def;

// Ends each line of the full form; it has to follow whenever the version built into the exception
// class changes.
const std::string Suffix = "v9.5.0.7(95191)";

// Test classes live outside any namespace so that their shown class name
// is the plain one.

// An exception with an operating-system error, as subclasses record one.
class OsErrorException : public OrvexException {
public:
    // The null file leaves the source position out of the full form. The error is set after the
    // base constructor has run, so rendering has to wait until what is called.
    OsErrorException(const char* text, int error) : OrvexException(nullptr, 0, Def(nullptr, text)) { osError = error; }
    OrvexException* cloneSelf() const override { return new OsErrorException(*this); }
};

// A subclass that does not override cloneSelf: its clone is a plain OrvexException.
class UnclonedException : public OrvexException {
public:
    UnclonedException() : OrvexException(nullptr, 0, Def(nullptr, "no clone")) {}
};

namespace {

TEST(OrvexException, EmptyException) {
    OrvexException e;
    // what without an argument gives the brief form. The full form keeps its class name and
    // separators even when the message is empty.
    EXPECT_STREQ(e.what(), "");
    EXPECT_STREQ(e.what(true), "");
    EXPECT_EQ(std::string(e.what(false)), "OrvexException: ; " + Suffix);
    EXPECT_EQ(e.getInnerException(), nullptr);
    // Without a cause an exception is its own base, so callers need no check for null.
    EXPECT_EQ(&e.getBaseException(), &e);
    EXPECT_EQ(e.getMessageId(), nullptr);
    EXPECT_EQ(e.getOsError(), 0);
}

TEST(OrvexException, Placeholders) {
    const struct {
        const char* text;
        OrvexException::Arguments args;
        const char* brief;
    } cases[] = {
        {"100%% sure", {}, "100% sure"},
        {"ends in %", {}, "ends in %"},
        {"%5 and % x", {}, "%5 and % x"},
        {"%s then %d", {{"s0", "one"}, {"d1", "2"}}, "one then 2"},
        {"%s then %d", {{"s0", "one"}}, "one then ?"},
        {"%NAME then %s", {{"NAME", "n"}, {"s1", "second"}, {"s0", "wrong"}}, "n then second"},
        {"[%host_2:%port]", {{"host_2", "h"}, {"port", "80"}}, "[h:80]"},
        {"%s0 literal name", {{"s0", "x"}}, "x literal name"},
        {"%missing.", {}, "?."},
        {"value %v%%", {{"v", "50%s"}}, "value 50%s%"},  // values are not scanned
        {"no placeholders", {}, "no placeholders"},
    };
    for (const auto& c : cases) {
        Def def(nullptr, c.text);
        def.arguments = c.args;
        OrvexException e(nullptr, 0, def);
        EXPECT_STREQ(e.what(true), c.brief) << c.text;
        EXPECT_EQ(std::string(e.what(false)), "OrvexException: " + std::string(c.brief) + "; " + Suffix) << c.text;
    }
}

TEST(OrvexException, ArgumentDefinitions) {
    Def five("Error_Key", "%a %b %c %d4 %e", "a", "A", "b", std::string("B"), "c", 3, "d4", -4, "e", "E");
    OrvexException e(nullptr, 0, five);
    EXPECT_STREQ(e.what(), "A B 3 -4 E");
    EXPECT_STREQ(e.getMessageId(), "Error_Key");

    // The null pointer ends the list and adds no pair. %d is the fourth placeholder, so its key is
    // d3, while the other letters are plain names.
    Def many(nullptr, "%a%b%c%d%e%f%g%h", "a", "1", "b", "2", "c", "3", "d3", "4", "e", "5", "f", "6", "g", "7", "h",
             "8", static_cast<const char*>(nullptr));
    EXPECT_EQ(many.arguments.size(), 8u);
    EXPECT_STREQ(OrvexException(nullptr, 0, many).what(), "12345678");

    // A repeated name keeps its last value, an absent one reads as empty, and so does a null text.
    Def again(nullptr, "%x", "x", "first", "x", "second");
    EXPECT_EQ(OrvexException(nullptr, 0, again).getProperty("x"), "second");
    EXPECT_EQ(OrvexException(nullptr, 0, again).getProperty("absent"), "");
    EXPECT_EQ(OrvexException::ArgVal(static_cast<const char*>(nullptr)).str(), "");
}

TEST(OrvexException, OperatingSystemErrorInBothForms) {
    OsErrorException e("connect failed", ENOENT);
    std::string reason = strerror(ENOENT);
    EXPECT_EQ(std::string(e.what(true)), "connect failed; " + reason);
    EXPECT_EQ(std::string(e.what(false)), "OsErrorException: connect failed; " + reason + "; " + Suffix);
}

TEST(OrvexException, ConstructionLeavesErrnoForSubclasses) {
    OrvexException cause(nullptr, 0, Def(nullptr, "cause"));
    // Set after the cause is built, so that only the constructor under test can disturb it.
    // Subclasses read errno after the base constructor has run, and copying the path and cloning
    // the cause must not have changed it by then.
    errno = ECONNREFUSED;
    OrvexException e("a/long/path/to/the/source/file.cpp", 1, Def(nullptr, "x %a", "a", "value"), &cause);
    EXPECT_EQ(errno, ECONNREFUSED);
}

TEST(OrvexException, SourceFileShownFromTheSourceFolder) {
    // The path is cut only where a "\src\" folder with backslashes is found, and that folder is
    // kept. Paths with forward slashes are shown whole.
    const struct {
        const char* file;
        const char* shown;
    } cases[] = {
        {"C:\\build\\src\\net\\ipc.cpp", "\\src\\net\\ipc.cpp"},
        {"\\src\\top.cpp", "\\src\\top.cpp"},
        {"../general/net/ipc.cpp", "../general/net/ipc.cpp"},
        {"/work/src/x.cpp", "/work/src/x.cpp"},
    };
    for (const auto& c : cases) {
        OrvexException e(c.file, 42, Def(nullptr, "msg"));
        EXPECT_EQ(std::string(e.what(false)), "OrvexException: msg; " + std::string(c.shown) + "(42); " + Suffix);
        EXPECT_STREQ(e.what(true), "msg");
    }
}

TEST(OrvexException, CauseKeepsItsClassAndOutlivesTheThrower) {
    OrvexException* outer;
    {
        // The cause dies at the end of this block, so the outer exception must own a clone and not
        // a pointer to it.
        SecureCommsException cause("inner.cpp", 7, Def(nullptr, "handshake failed"));
        outer = new DomainException("outer.cpp", 9, Def(nullptr, "connect %s", "s0", "h"), &cause);
    }
    EXPECT_EQ(std::string(outer->what(true)), "connect h\nhandshake failed");
    EXPECT_EQ(std::string(outer->what(false)), "DomainException: connect h; outer.cpp(9); " + Suffix +
                                                   "\nSecureCommsException: handshake failed; inner.cpp(7); " + Suffix);
    ASSERT_NE(outer->getInnerException(), nullptr);
    EXPECT_EQ(&outer->getBaseException(), outer->getInnerException());

    // Copies share the cause.
    DomainException copy(*static_cast<DomainException*>(outer));
    EXPECT_EQ(copy.getInnerException(), outer->getInnerException());
    // The copy still renders the cause after this, so the cause must live until its last holder is
    // gone.
    delete outer;
    EXPECT_STREQ(copy.what(), "connect h\nhandshake failed");

    UnclonedException uncloned;
    OrvexException wrapped(nullptr, 0, Def(nullptr, "outer"), &uncloned);
    // The base cloneSelf copies only the base part, so the name of the subclass is lost.
    EXPECT_EQ(wrapped.getInnerException()->whatAmI(), "OrvexException");
}

TEST(OrvexException, RenderingsAreCachedPerObject) {
    OrvexException e(nullptr, 0, Def(nullptr, "text"));
    const char* first = e.what();
    // Equal addresses mean that the text was rendered once and stored; the two forms are kept
    // apart. A copy renders into storage of its own, so a pointer from what belongs to the object
    // that gave it.
    EXPECT_EQ(e.what(), first);
    EXPECT_EQ(e.what(true), first);
    const char* full = e.what(false);
    EXPECT_EQ(e.what(false), full);
    OrvexException copy(e);
    EXPECT_NE(copy.what(), first);
    EXPECT_STREQ(copy.what(), first);

    // Assignment changes nothing.
    OrvexException other(nullptr, 0, Def(nullptr, "other"));
    other = e;
    EXPECT_STREQ(other.what(), "other");
}

TEST(OrvexException, ThrownThroughBoostCloning) {
    boost::exception_ptr caught;
    try {
        // The wrapper lets Boost clone the object by its real class, so the exception can be kept
        // and thrown again after the first handler has ended.
        throw boost::enable_current_exception(
            SecureCommsException("tls.cpp", 3, Def("Error_X", "bad %what", "what", "certificate")));
    } catch (...) {
        caught = boost::current_exception();
    }
    ASSERT_TRUE(caught);
    try {
        boost::rethrow_exception(caught);
    } catch (const OrvexException& e) {
        EXPECT_EQ(e.whatAmI(), "SecureCommsException");
        EXPECT_STREQ(e.what(), "bad certificate");
        // Finding the text at position 0 is a test for how the full form begins, which leaves the
        // position and version open.
        EXPECT_EQ(std::string(e.what(false)).rfind("SecureCommsException: bad certificate; ", 0), 0u);
        EXPECT_STREQ(e.getMessageId(), "Error_X");
    }
}

TEST(OrvexException, DumpAndStrdup) {
    testing::internal::CaptureStderr();
    OrvexException(nullptr, 0, Def(nullptr, "T %a", "b", "2", "a", "1")).dump();
    OrvexException().dump();
    // dump shows the text with its placeholders unfilled, followed by the arguments sorted by
    // name, although b was given first.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "T %a\ta=\"1\"\n\tb=\"2\"\nUnknown exception");

    EXPECT_EQ(OrvexException::SafeStrdup(nullptr), nullptr);
    char* copy = OrvexException::SafeStrdup("abc");
    EXPECT_STREQ(copy, "abc");
    // The copy belongs to the caller and is released with free, not delete.
    free(copy);
}

}  // namespace
