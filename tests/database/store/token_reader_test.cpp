// TokenReader and TokenWriter over real files in a temporary directory and
// memory buffers: round trips, the guards' bytes, thrown messages, and
// readers and writers whose file could not be opened.

#include "database/store/token_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "database/store/dbfile.h"
#include "database/store/token_stream.h"
#include "database/store/token_writer.h"
#include "general/runtime/sys_file.h"
#include "generic/message.h"

namespace {

namespace fs = std::filesystem;

class TokenClassTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/token_class_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        token_set_compression(1);
        fs::remove_all(dir);
    }
    std::string path(const std::string& name) const { return dir + "/" + name; }

    std::string dir;
};

// The body after the header line of a memory stream.
std::string body(const std::string& stream) { return stream.substr(stream.find('\n') + 1); }

std::string header() { return "TXTDATA Version:9, Build:95191 t\n"; }

// Runs f and answers the message it throws (a success message when none).
template <typename F>
Message thrown(F f) {
    try {
        f();
    } catch (const Message& m) {
        return m;
    }
    return Message();
}

void expectMessage(const Message& m, const char* text, int number, int facility) {
    ASSERT_TRUE(m.failure());
    EXPECT_EQ(m.getEntryText(0), text);
    EXPECT_EQ(m.getEntryErrorNum(0), number);
    EXPECT_EQ(m.getEntryFacilityCode(0), facility);
}

TEST_F(TokenClassTest, GuardWritesCompoundAtTheInnerIndent) {
    std::string buffer;
    {
        TokenWriter writer(buffer, nullptr);
        TokenWriter::Helper a(writer, "A");
        writer.writeIntegerLn("B", 1);
    }
    EXPECT_EQ(body(buffer), "<A  <B <1> > \n >\n");
}

TEST_F(TokenClassTest, FileRoundTripPlainAndCompressed) {
    for (int level : {0, 1}) {
        token_set_compression(level);
        const std::string file = path("record" + std::to_string(level) + ".dt");
        const std::string longValue(3000, 's');
        const char raw[] = "raw <bytes>\n\x1a\x01\0 end";
        const std::string text(raw, sizeof raw - 1);
        {
            TokenWriter writer(file.c_str(), true);
            ASSERT_EQ(writer.getErrorStatus(), nullptr);
            TokenWriter::Helper record(writer, "Record");
            writer.writeIntegerLn("Count", -42);
            writer.writeBoolLn("Flag", true);
            writer.writeRealLn("Ratio", 0.5f);
            writer.writeStringLn("Long", longValue);
            writer.writeStringLn("Odd", "a<b>c\\");
            writer.write("Blob");
            writer.writeText(text);
            writer.writeEndToken();
            {
                TokenWriter::Helper inner(writer, "Inner");
                writer.write("Blob");
                writer.writeText(std::string());
                writer.writeEndToken();
            }
            EXPECT_EQ(writer.writeFailed(), nullptr);
        }
        TokenReader reader(file.c_str(), true);
        ASSERT_EQ(reader.getErrorStatus(), nullptr);
        EXPECT_EQ(reader.getDataFormatVersion(), 9);
        {
            TokenReader::Helper record(reader, "Record");
            EXPECT_EQ(reader.expectInteger("Count"), -42);
            reader.expect("Flag");
            EXPECT_TRUE(reader.readBool());
            reader.expectEndToken();
            ASSERT_TRUE(reader.is("Ratio"));
            reader.skip();
            EXPECT_EQ(get_real(), 0.5);
            reader.expectEndToken();
            EXPECT_EQ(reader.expectString("Long"), longValue);
            reader.expect("Odd");
            char* odd = reader.readStringToHeap();
            EXPECT_STREQ(odd, "a<b>c\\");
            free(odd);
            reader.expectEndToken();
            reader.expect("Blob");
            char* blob = reader.readText();
            EXPECT_EQ(std::string(blob, text.size()), text);
            free(blob);
            reader.expectEndToken();
            TokenReader::Helper inner(reader, "Inner");
            char* empty = reader.expectText("Blob");
            EXPECT_STREQ(empty, "");
            free(empty);
        }
        EXPECT_FALSE(reader.is("Record"));
        EXPECT_TRUE(reader.eof());
        EXPECT_EQ(reader.close(), nullptr);
        EXPECT_EQ(reader.close(), nullptr);  // once only
    }
}

TEST_F(TokenClassTest, ReaderFailuresThrowTheirMessages) {
    enum Read { Integer, String, Text };
    const struct {
        const char* name;
        std::string stream;
        Read read;
        const char* text;
        int number;
    } cases[] = {
        {"wrong name", "<M <7> >", Integer, "Unexpected Token", 2},
        {"no end token", "<N <7> <X>", Integer, "Unexpected Token", 2},
        {"value not a string", "<N <a<b> >", String, "Failed to read string", 3},
        {"text short of its length", "<N <9> \nabc", Text, "Failed to read text", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string buffer = header() + c.stream;
        TokenReader reader(buffer, nullptr);
        testing::internal::CaptureStderr();
        Message m = thrown([&] {
            if (c.read == Integer) reader.expectInteger("N");
            if (c.read == String) reader.expectString("N");
            if (c.read == Text) free(reader.expectText("N"));
        });
        std::string report = testing::internal::GetCapturedStderr();
        expectMessage(m, c.text, c.number, 1001);
        // One report per stream, for the first failed token or value.
        if (c.read != Text) {
            EXPECT_NE(report.find("Error while parsing file 'Memory buffer'"), std::string::npos) << report;
        }
        EXPECT_EQ(report.find("Error while parsing"), report.rfind("Error while parsing")) << report;
    }
    std::string buffer = header() + "<N <x> >";
    TokenReader reader(buffer, nullptr);
    testing::internal::CaptureStderr();
    reader.expect("N");
    EXPECT_EQ(reader.readInteger(), 12345678);  // never throws
    testing::internal::GetCapturedStderr();
}

TEST_F(TokenClassTest, ReaderGuardNeverThrowsFromItsDestructor) {
    std::string buffer = header() + "<A <B <1> > <C <2> > >";
    TokenReader reader(buffer, nullptr);
    testing::internal::CaptureStderr();
    {
        TokenReader::Helper a(reader, "A");
        reader.expect("B");  // its value and end are left unread
    }
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Warning: lost exception"), std::string::npos) << log;
}

TEST_F(TokenClassTest, IndentBelowZeroThrows) {
    std::string buffer;
    TokenWriter writer(buffer, nullptr);
    expectMessage(thrown([&] { writer.removeIndent(); }), "Bad indent when writing to token file", 2, 1000);
    EXPECT_EQ(writer.getIndent(), 0);
    testing::internal::CaptureStderr();
    {
        TokenWriter::Helper guard(writer, "A");
        writer.removeIndent();  // the guard's own removeIndent then fails
    }
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Warning: lost exception"), std::string::npos) << log;
    EXPECT_EQ(writer.getIndent(), 0);
}

TEST_F(TokenClassTest, WriteTextThrowsTheStreamError) {
    // A writer on a file opened for reading: every write fails.
    const std::string file = path("read_only.dt");
    std::ofstream(file) << "x";
    OrvexdProtocol::DBFILE* handle = nullptr;
    ASSERT_EQ(OrvexdProtocol::db_sys_file_open(file.c_str(), SRead, &handle), nullptr);
    TokenWriter writer(handle, "read_only", true);
    ASSERT_NE(writer.writeFailed(), nullptr);
    Message m = thrown([&] { writer.writeText("abc"); });
    ASSERT_TRUE(m.failure());
    EXPECT_EQ(m.getEntryText(0), writer.writeFailed());
    EXPECT_EQ(m.getEntryErrorNum(0), 3);
    EXPECT_EQ(m.getEntryFacilityCode(0), 1000);
    EXPECT_NE(writer.close(), nullptr);
}

// Objects whose named file did not open touch no stream, not even the one
// that is current.
TEST_F(TokenClassTest, MissingFilesMakeInertObjects) {
    std::string outer = "TXTDATA Version:9, Build:95191 t\n<Outer <5> >";
    TokenReader current(outer, nullptr);
    {
        TokenReader missing(path("no/such/file").c_str(), true);
        EXPECT_NE(missing.getErrorStatus(), nullptr);
        EXPECT_FALSE(missing.is("Outer"));
        missing.skip();
        EXPECT_TRUE(missing.eof());
        EXPECT_EQ(missing.getDataFormatVersion(), 5);  // not the current stream's 9
        EXPECT_EQ(missing.readInteger(), 12345678);
        expectMessage(thrown([&] { missing.expect("Outer"); }), "Unexpected Token", 2, 1001);
        expectMessage(thrown([&] { missing.readString(); }), "Failed to read string", 3, 1001);
        EXPECT_EQ(missing.close(), nullptr);

        TokenWriter unwritable(path("no/such/dir/file").c_str(), true);
        EXPECT_NE(unwritable.getErrorStatus(), nullptr);
        unwritable.writeIntegerLn("Outer", 1);
        unwritable.writeEndToken();
        EXPECT_EQ(unwritable.writeFailed(), unwritable.getErrorStatus());
        Message m = thrown([&] { unwritable.writeText("x"); });
        EXPECT_EQ(m.getEntryErrorNum(0), 3);
    }
    EXPECT_EQ(current.expectInteger("Outer"), 5);
    EXPECT_EQ(current.close(), nullptr);
}

TEST_F(TokenClassTest, ObjectWithoutFileOwnershipStillEndsItsStream) {
    std::string outer = header() + "<Outer <5> >";
    TokenReader current(outer, nullptr);
    const std::string file = path("kept.dt");
    OrvexdProtocol::DBFILE* handle = nullptr;
    ASSERT_EQ(OrvexdProtocol::db_sys_file_open(file.c_str(), SWrite, &handle), nullptr);
    {
        TokenWriter writer(handle, std::string("kept"), false);
        writer.writeIntegerLn("Kept", 3);
    }
    // The file is still the caller's; the outer stream is current again.
    EXPECT_EQ(current.expectInteger("Outer"), 5);
    EXPECT_EQ(OrvexdProtocol::db_fclose(handle), nullptr);

    ASSERT_EQ(OrvexdProtocol::db_sys_file_open(file.c_str(), SRead, &handle), nullptr);
    TokenReader* reader = new TokenReader(handle, "kept", true);
    EXPECT_EQ(reader->expectInteger("Kept"), 3);
    TokenReader::deleter(reader);
    TokenReader::deleter(nullptr);
    EXPECT_EQ(current.close(), nullptr);
}

TEST_F(TokenClassTest, DefaultObjectsUseTheCurrentStream) {
    std::string buffer;
    {
        TokenWriter owner(buffer, nullptr);
        TokenWriter writer(2);
        writer.writeIntegerLn("N", 4);
        TokenWriter plain;
        plain.write("S");
        plain.writeLn(std::string("v"));
        plain.writeLn(9);
        plain.writeLn("L");
        plain.writeLn();
        plain.writeEndTokenWithoutIndent();
        EXPECT_EQ(plain.close(), nullptr);  // owns nothing
    }
    EXPECT_EQ(body(buffer), "  <N <4> > \n<S <v> \n<9> \n<L \n\n>\n");
    TokenReader owner(buffer, nullptr);
    TokenReader reader;
    EXPECT_EQ(reader.expectInteger("N"), 4);
    EXPECT_EQ(reader.getCurrentTokenStreamFormatVersion(), 9);
}

}  // namespace
