// GenericReader and GenericWriter over their token and XML faces, and the
// XML reader and writer themselves.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "database/store/dbfile.h"
#include "database/store/generic_reader.h"
#include "database/store/generic_writer.h"
#include "database/store/token_stream.h"
#include "general/runtime/sys_file.h"
#include "generic/message.h"
#include "support/temp_dir.h"

namespace {

// Writes named values through the generic faces, reads them back or compares the exact bytes, and
// turns failures into Message values that can be inspected. The helper here answers a default
// Message when nothing was thrown, so tests check failure() before looking at entries. Writer
// helpers close their element when they are destroyed, so the nested blocks decide when output is
// complete. Token tests also pass through the current token stream and its header line.
template <typename F> Message thrown(F f) {
    try {
        f();
    } catch (const Message& m) {
        return m;
    }
    return Message();
}

// Drops the header line, whose text the tests do not compare in full. Without a newline, find
// gives npos, npos + 1 wraps to 0, and the whole stream comes back.
std::string body(const std::string& stream) { return stream.substr(stream.find('\n') + 1); }

TEST(TokenGeneric, TokenFaceRoundTrip) {
    std::string text;
    {
        std::unique_ptr<GenericWriter> writer = GenericWriter::createTokenWriter(text);
        // Declared after the writer and so destroyed before it: the end token is written while the
        // writer still exists.
        std::unique_ptr<GenericWriter::Helper> command = writer->write("Command");
        writer->writeString("Name", "a<b>\\c");
        writer->writeInteger("Count", 12);
    }
    EXPECT_EQ(text.substr(0, 8), "TXTDATA ");
    // The angle brackets and the backslash inside the value are each preceded by a backslash,
    // which lets the reader tell them from the stream's own brackets.
    EXPECT_EQ(body(text), "<Command  <Name <a\\<b\\>\\\\c> > \n <Count <12> > \n >\n");

    std::unique_ptr<GenericReader> reader = GenericReader::createTokenReader(text);
    // A name must match in full, not just as a prefix. The question takes nothing from the stream,
    // so "Command" can still be asked for and then expected.
    EXPECT_FALSE(reader->is("Comm"));
    ASSERT_TRUE(reader->is("Command"));
    {
        std::unique_ptr<GenericReader::Helper> command = reader->expectToken("Command");
        EXPECT_EQ(reader->expectString("Name"), "a<b>\\c");
        ASSERT_TRUE(reader->is("Count"));
        EXPECT_EQ(reader->expectInteger("Count"), 12);
    }
}

TEST(TokenGeneric, TokenFaceFailures) {
    std::string text = "TXTDATA Version:9, Build:95191 t\n<Other <1> >";
    std::unique_ptr<GenericReader> reader = GenericReader::createTokenReader(text);
    // The failed token is also reported on stderr; capturing it keeps the test's output readable.
    testing::internal::CaptureStderr();
    Message m = thrown([&] { reader->expectToken("Command"); });
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(m.failure());
    EXPECT_EQ(m.getEntryText(0), "Unexpected Token");
    EXPECT_EQ(m.getEntryFacilityCode(0), 1001);

    // Not even a whole header. Making the reader does not throw, and the question is simply
    // answered with false.
    std::string shortText = "TXTD";
    std::unique_ptr<GenericReader> broken = GenericReader::createTokenReader(shortText);
    EXPECT_FALSE(broken->is("Command"));
}

TEST(TokenGeneric, ReaderOverAFileReleasesIt) {
    orvextest::TempDir dir("token_generic");
    ASSERT_FALSE(dir.path().empty());
    const std::string file = dir / "cmd.dt";
    OrvexdProtocol::DBFILE* handle = nullptr;
    ASSERT_EQ(OrvexdProtocol::db_sys_file_open(file.c_str(), SWrite, &handle), nullptr);
    // The file is written with the plain stream functions, so the reader is tried on bytes that
    // GenericWriter did not make.
    db_ftoken_init(nullptr, nullptr, "cmd", handle, 0, 0);
    put_token_integer(0, "N", 8);
    ASSERT_EQ(token_close(), nullptr);

    ASSERT_EQ(OrvexdProtocol::db_sys_file_open(file.c_str(), SRead, &handle), nullptr);
    {
        std::unique_ptr<GenericReader> reader = GenericReader::createTokenReader(handle);
        EXPECT_EQ(reader->expectInteger("N"), 8);
    }  // leak-checked: the file went with the reader
}

TEST(TokenGeneric, XmlWriterBytes) {
    std::string target = "old";
    {
        std::unique_ptr<GenericWriter> writer = GenericWriter::createXmlWriter(target);
        {
            // The inner block ends the element before the writer goes. The target is replaced as a
            // whole at that later moment, so its old text is gone too.
            std::unique_ptr<GenericWriter::Helper> command = writer->write("c");
            writer->writeString("a", "x<y");
            writer->writeInteger("n", -3);
        }
        EXPECT_EQ(target, "old");  // filled only when the writer goes
    }
    EXPECT_EQ(target, "<c><a>x<y</a><n>-3</n></c>");

    std::string withAttributes;
    {
        XmlWriter xml(withAttributes);
        // The attributes are given as k2, k1 and come out sorted by name.
        xml.writeStringLn("e", "v", {{"k2", "2"}, {"k1", "1"}});
        xml.write("f", {});
        xml.writeEndToken("f");
    }
    EXPECT_EQ(withAttributes, "<e k1=\"1\" k2=\"2\">v</e><f></f>");
}

TEST(TokenGeneric, XmlReaderMeetsOnlyTheDefaultElement) {
    std::unique_ptr<GenericReader> reader = GenericReader::createXmlReader("<a>1</a>");
    // The answers are those of a default Element: an empty literal that reads as the number 0.
    // That is also why the failures below report a received literal with no text.
    EXPECT_FALSE(reader->is("a"));
    EXPECT_EQ(reader->readInteger(), 0);
    reader->skip();

    const struct {
        const char* operation;
        std::string text;
        int number;
    } cases[] = {
        {"readString", "Expected a single local element, not: '0' elements", 6},
        {"expectToken", "Expected Start Tag:'A', Received Literal:''", 3},
        {"expectString", "Expected Start Tag:'A', Received Literal:''", 3},
        {"expectInteger", "Expected Start Tag:'A', Received Literal:''", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.operation);
        // Runs exactly one of the four operations, chosen by name, so one table can cover calls
        // with different results.
        Message m = thrown([&] {
            std::string op = c.operation;
            if (op == "readString") reader->readString();
            if (op == "expectToken") reader->expectToken("A");
            if (op == "expectString") reader->expectString("A");
            if (op == "expectInteger") reader->expectInteger("A");
        });
        ASSERT_TRUE(m.failure());
        EXPECT_EQ(m.getEntryText(0), c.text);
        EXPECT_EQ(m.getEntryErrorNum(0), c.number);
        EXPECT_EQ(m.getEntryFacilityCode(0), 443);
    }
}

TEST(TokenGeneric, XmlElements) {
    // Tag and end tag are separate flags: an element is a literal only when neither is set, and a
    // start tag only when the first is set without the second. Only literals can be numeric, and
    // an empty text given explicitly is not.
    const struct {
        const char* text;
        bool tag;
        bool endTag;
        bool literal;
        bool numeric;
    } cases[] = {
        {"12", false, false, true, true}, {"-1.5e3", false, false, true, true}, {"12a", false, false, true, false},
        {"", false, false, true, false},  {"a", true, false, false, false},     {"a", true, true, false, false},
    };
    for (const auto& c : cases) {
        XmlReader::Element e(c.text, c.tag, c.endTag);
        EXPECT_EQ(e.isLiteral(), c.literal) << c.text;
        EXPECT_EQ(e.isNumeric(), c.numeric) << c.text;
        EXPECT_EQ(e.isStartTag("a"), c.tag && !c.endTag) << c.text;
        EXPECT_EQ(e.isEndTag("a"), c.endTag) << c.text;
    }
    XmlReader::Element number("42", false, false);
    EXPECT_EQ(number.toInt(), 42);
    // Differs from Element("", false, false) above: built without arguments it is numeric, with
    // the value 0.
    XmlReader::Element byDefault;
    EXPECT_TRUE(byDefault.isLiteral());
    EXPECT_TRUE(byDefault.isNumeric());
    EXPECT_EQ(byDefault.toInt(), 0);
    byDefault.addChar('x');
    // Setting the end flag alone is enough to stop it being a literal; the text "x" added before
    // becomes the tag's name.
    byDefault.setIsEndTag();
    EXPECT_TRUE(byDefault.isEndTag("x"));
    EXPECT_FALSE(byDefault.isLiteral());
}

}  // namespace
