// TokenReader and TokenWriter over real files in a temporary directory and
// memory buffers: round trips, the guards' bytes, thrown messages, and
// readers and writers whose file could not be opened.

#include "database/store/token_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "database/store/dbfile.h"
#include "database/store/token_stream.h"
#include "database/store/token_writer.h"
#include "general/runtime/sys_file.h"
#include "generic/message.h"
#include "support/temp_dir.h"

namespace {

// Writes token streams to files and strings, reads them back, and checks the exact bytes, the
// thrown messages and the position a read leaves behind. Readers and writers work on a current
// stream: opening one puts it on top, and ending it makes the one below current again. Helper
// guards enclose a compound value, writing or expecting its end token when they are destroyed, so
// the order in which locals are declared matters throughout. The free functions such as get_real
// use the same current stream.
class TokenClassTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(dir.empty()); }
    // Compression is a global setting. A failed ASSERT leaves the round trip test early, perhaps
    // with compression off, and this puts it back for the next test.
    void TearDown() override { token_set_compression(1); }
    std::string path(const std::string& name) const { return dir + "/" + name; }

    // Must stay above dir, whose initialiser reads it.
    orvextest::TempDir temp{"token_class"};
    const std::string dir = temp.path();
};

// The body after the header line of a memory stream.
std::string body(const std::string& stream) { return stream.substr(stream.find('\n') + 1); }

// Memory buffers need this line before their first token; the 9 in it is what getDataFormatVersion
// answers.
std::string header() { return "TXTDATA Version:9, Build:95191 t\n"; }

// Runs f and answers the message it throws (a success message when none).
template <typename F> Message thrown(F f) {
    try {
        f();
    } catch (const Message& m) {
        return m;
    }
    return Message();
}

// The ASSERT leaves only this helper, not the test that called it, but it keeps the entry checks
// from running on a message that has none.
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
        // Destroyed before the writer, so the closing ">" gets into the stream before it ends.
        // That token stands at the inner indent, hence the one space before it in the expected
        // bytes.
        TokenWriter::Helper a(writer, "A");
        writer.writeIntegerLn("B", 1);
    }
    EXPECT_EQ(body(buffer), "<A  <B <1> > \n >\n");
}

// The same record is written and read at both compression levels, with values picked for trouble:
// a long string, brackets and a backslash, binary text with a zero byte, and an empty text in a
// nested compound.
TEST_F(TokenClassTest, FileRoundTripPlainAndCompressed) {
    for (int level : {0, 1}) {
        token_set_compression(level);
        const std::string file = path("record" + std::to_string(level) + ".dt");
        const std::string longValue(3000, 's');
        const char raw[] = "raw <bytes>\n\x1a\x01\0 end";
        // The size less one drops the literal's closing zero but keeps the zero byte inside it,
        // which a length found by strlen would stop at.
        const std::string text(raw, sizeof raw - 1);
        {
            TokenWriter writer(file.c_str(), true);
            ASSERT_EQ(writer.getErrorStatus(), nullptr);
            TokenWriter::Helper record(writer, "Record");
            writer.writeIntegerLn("Count", -42);
            writer.writeBoolLn("Flag", true);
            // 0.5 has an exact binary form, so the value can be compared with EXPECT_EQ as a
            // double after the round trip.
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
            // Asked while the writer is still open; the block's end then ends the stream, so the
            // reader below finds a complete file.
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
            // is() leaves the token pending and skip() takes it. Together they do what expect()
            // does in one call.
            ASSERT_TRUE(reader.is("Ratio"));
            reader.skip();
            // Reads from the current stream, which is this reader's because nothing was opened
            // after it.
            EXPECT_EQ(get_real(), 0.5);
            reader.expectEndToken();
            EXPECT_EQ(reader.expectString("Long"), longValue);
            reader.expect("Odd");
            // The caller owns the returned memory and releases it with free, not delete.
            char* odd = reader.readStringToHeap();
            EXPECT_STREQ(odd, "a<b>c\\");
            free(odd);
            reader.expectEndToken();
            reader.expect("Blob");
            char* blob = reader.readText();
            // readText answers a bare pointer, so the length has to come from what was written.
            // Comparing as a C string would stop at the zero byte.
            EXPECT_EQ(std::string(blob, text.size()), text);
            free(blob);
            reader.expectEndToken();
            // Declared after the outer guard and so destroyed first, which matches the order of
            // the two end tokens in the file.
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

// Each stream breaks at a different place: the name, the end token, the value, or the length. In
// the last one the length says 9 while only the three bytes "abc" follow.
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
            // Exactly one branch runs. The text is freed at once, so nothing leaks should the read
            // succeed against expectation.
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
        // The first and last places are equal when the report occurs once, and also when it does
        // not occur at all, so this holds for the text case too.
        EXPECT_EQ(report.find("Error while parsing"), report.rfind("Error while parsing")) << report;
    }
    std::string buffer = header() + "<N <x> >";
    TokenReader reader(buffer, nullptr);
    testing::internal::CaptureStderr();
    reader.expect("N");
    // A value that is not an integer gives this fixed number instead of an exception, so a caller
    // cannot tell it from a real 12345678.
    EXPECT_EQ(reader.readInteger(), 12345678);  // never throws
    testing::internal::GetCapturedStderr();
}

// expectInteger and expectString read the usual short line at once: over
// lines of every form (short and long, escaped, unconvertible, cut, names
// that differ), with white space that moves them across the blocks, they
// answer, throw and leave the stream exactly as reading the name, the value
// and the end token one by one does.
TEST_F(TokenClassTest, WholeLineReadsMatchPartByPartReads) {
    // Longer than the other names in the table. It has to stay alive as long as the table, which
    // keeps a pointer to its characters.
    const std::string longName(30, 'N');
    const struct {
        std::string text;
        const char* name;  // the name it is mostly read by
    } lines[] = {
        {"<Id <123> >", "Id"},
        {"<Name <abc> >", "Name"},
        {"<Id <-2147483648> >", "Id"},
        {"<Id <2147483648> >", "Id"},
        {"<Id <12a> >", "Id"},
        {"<Id <+7> >", "Id"},
        {"<Id < 7 > >", "Id"},
        {"<Id\t<5> >", "Id"},
        {"<Ids <1> >", "Id"},
        {"<I <1> >", "Id"},
        {"<Name <a\\<b> >", "Name"},
        {"<Name <>>", "Name"},
        {"<Name <" + std::string(40, 'x') + "> >", "Name"},
        {"<Name <" + std::string(31, 'y') + "> >", "Name"},
        {std::string("<Name <a\0b> >", 13), "Name"},
        {"<Id <1<2> >", "Id"},
        {"<Id > >", "Id"},
        {"<Id <1> <Next <2> >", "Id"},
        {"<Id<3>>", "Id"},
        {"<Other <4> >", "Other"},
        {"<Id <5>\n\n\n         >", "Id"},
        {"<Name <v> > >", "Name"},
        {"<" + longName + " <1> >", longName.c_str()},
        {"<Id <1.5> >", "Id"},
        {"<Id <1<> >", "Id"},
        {">", "Id"},
    };
    const char* names[] = {"Id", "Name", "I", "Other"};
    // A fixed seed makes each run of a build use the same stream, so a failing read number can be
    // looked up again. It must not be 0, from which the shifts and xors below would never get
    // away.
    uint32_t random = 2463534242u;
    // Answers a number from 0 to range - 1, so next(3) == 0 holds about one time in three.
    auto next = [&random](uint32_t range) {
        random ^= random << 13;
        random ^= random >> 17;
        random ^= random << 5;
        return random % range;
    };
    struct Read {
        bool openMarker;  // "<L " right before the line
        bool integer;
        bool peek;  // is() first, so a token is pending
        const char* name;
    };
    // Each line follows a marker, by which a read that failed finds the next
    // line again: "<L >" and white space, or "<L " right before the line, so
    // its "<" is read with the marker.
    std::string stream = header();
    std::vector<Read> reads;
    for (int i = 0; i < 3000; ++i) {
        const bool openMarker = next(3) == 0;
        if (openMarker) {
            stream += "<L ";
        } else {
            stream += "<L >";
            // One time in three the gap is up to 139 characters, otherwise at most two. The
            // varying lengths shift the following lines to ever different places in the blocks.
            stream += std::string(next(3) == 0 ? next(140) : next(3), next(2) ? ' ' : '\n');
        }
        const auto& line = lines[next(sizeof lines / sizeof lines[0])];
        stream += line.text;
        stream += next(2) ? " \n " : "\n";
        // Three reads in four use the line's own name. The rest pick one of the four names at
        // random, which often does not match and makes the read fail.
        reads.push_back({openMarker, next(2) == 0, next(5) == 0, next(4) ? line.name : names[next(4)]});
    }

    // Plays the same reads over the same bytes, either by whole lines or part by part, and answers
    // one text for each read. Whatever the two ways could differ in goes into that text: the
    // value, the error number and what comes next in the stream.
    auto run = [&](bool wholeLines) {
        std::vector<std::string> results;
        std::string buffer = stream;
        TokenReader reader(buffer, nullptr);
        testing::internal::CaptureStderr();
        for (const Read& r : reads) {
            while (!reader.eof() && !reader.is("L")) reader.skip();
            // A failed read can swallow later markers, so the stream may end before the list of
            // reads does. The number of results is therefore compared as well.
            if (reader.eof()) break;
            std::string result;
            // Kept apart from the read itself, so that a marker spoiled by the read before it is
            // recorded and the run goes on.
            Message marker = thrown([&] {
                reader.expect("L");
                if (!r.openMarker) reader.expectEndToken();
            });
            if (marker.failure()) result += "marker thrown ";
            Message m = thrown([&] {
                if (r.peek) result += reader.is(r.name) ? "is " : "not ";
                if (wholeLines && r.integer) {
                    result += std::to_string(reader.expectInteger(r.name));
                } else if (wholeLines) {
                    result += reader.expectString(r.name);
                } else {
                    reader.expect(r.name);
                    std::string value = r.integer ? std::to_string(get_integer()) : reader.readString();
                    reader.expectEndToken();
                    // Added only after the end token was read. expectInteger gives no value when
                    // that token is missing, so adding it earlier would make the two runs differ.
                    result += value;
                }
            });
            if (m.failure()) result += " thrown " + std::to_string(m.getEntryErrorNum(0));
            // Where the read left the stream.
            if (reader.is(T_EndToken)) result += " end";
            // Tells whether the read stopped right before the next marker. Like the test above it,
            // this only looks and takes nothing.
            if (reader.is("L")) result += " marker";
            results.push_back(result + (reader.eof() ? " eof" : ""));
        }
        // The reports on stderr belong to the comparison too, for the whole run at once.
        results.push_back(testing::internal::GetCapturedStderr());
        results.push_back(reader.close() == nullptr ? "closed" : "failed");
        return results;
    };
    const std::vector<std::string> whole = run(true);
    const std::vector<std::string> parts = run(false);
    ASSERT_EQ(whole.size(), parts.size());
    for (size_t i = 0; i < whole.size(); ++i) ASSERT_EQ(whole[i], parts[i]) << "read " << i;

    // End tokens a text value's bytes may have held are forgotten by the
    // line's name test, so none is taken as read afterwards.
    std::string buffer = header() + "<T <4> \n\n\n>>" + std::string(130, ' ') + "<Id <7> > <X>" + std::string(200, ' ');
    TokenReader reader(buffer, nullptr);
    char* text = reader.expectText("T");
    EXPECT_STREQ(text, "\n\n>>");
    free(text);
    EXPECT_EQ(reader.expectInteger("Id"), 7);
    // The end token of Id was taken by the read, and the brackets inside the text must not turn up
    // as another one.
    EXPECT_FALSE(reader.is(T_EndToken));
    EXPECT_TRUE(reader.is("X"));
}

// The guard expects an end token but meets the unread value of B. An exception leaving a
// destructor would end the program, so it is caught there and written to stderr as a warning.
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
    // The failed call leaves the indent at 0 and not below it, so the writer can still be used for
    // the second half.
    expectMessage(thrown([&] { writer.removeIndent(); }), "Bad indent when writing to token file", 2, 1000);
    EXPECT_EQ(writer.getIndent(), 0);
    testing::internal::CaptureStderr();
    {
        TokenWriter::Helper guard(writer, "A");
        // Takes back the indent the guard had added. At the end of the block the guard tries the
        // same from 0, and its exception becomes a logged warning.
        writer.removeIndent();  // the guard's own removeIndent then fails
    }
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Warning: lost exception"), std::string::npos) << log;
    EXPECT_EQ(writer.getIndent(), 0);
}

// The ordinary writes keep their error for writeFailed(), but writeText throws it. The message
// carries the stream's own error text, and close() reports a failure as well.
TEST_F(TokenClassTest, WriteTextThrowsTheStreamError) {
    // A writer on a file opened for reading: every write fails.
    const std::string file = path("read_only.dt");
    std::ofstream(file) << "x";
    OrvexdProtocol::DBFILE* handle = nullptr;
    ASSERT_EQ(OrvexdProtocol::db_sys_file_open(file.c_str(), SRead, &handle), nullptr);
    TokenWriter writer(handle, "read_only", true);
    // The error is there before the test has written any value.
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
    // This reader's stream stays current throughout the block below. An object without a file that
    // used the current stream would read or disturb it.
    std::string outer = "TXTDATA Version:9, Build:95191 t\n<Outer <5> >";
    TokenReader current(outer, nullptr);
    {
        TokenReader missing(path("no/such/file").c_str(), true);
        EXPECT_NE(missing.getErrorStatus(), nullptr);
        EXPECT_FALSE(missing.is("Outer"));
        missing.skip();
        EXPECT_TRUE(missing.eof());
        // The fixed answer of a reader without a stream.
        EXPECT_EQ(missing.getDataFormatVersion(), 5);  // not the current stream's 9
        EXPECT_EQ(missing.readInteger(), 12345678);
        expectMessage(thrown([&] { missing.expect("Outer"); }), "Unexpected Token", 2, 1001);
        expectMessage(thrown([&] { missing.readString(); }), "Failed to read string", 3, 1001);
        EXPECT_EQ(missing.close(), nullptr);

        TokenWriter unwritable(path("no/such/dir/file").c_str(), true);
        EXPECT_NE(unwritable.getErrorStatus(), nullptr);
        // Dropped without an exception. The open error stays the writer's error, and writeFailed()
        // answers the very same pointer.
        unwritable.writeIntegerLn("Outer", 1);
        unwritable.writeEndToken();
        EXPECT_EQ(unwritable.writeFailed(), unwritable.getErrorStatus());
        Message m = thrown([&] { unwritable.writeText("x"); });
        EXPECT_EQ(m.getEntryErrorNum(0), 3);
    }
    // The first value is still there to be read, so neither of the two objects took anything from
    // this stream.
    EXPECT_EQ(current.expectInteger("Outer"), 5);
    EXPECT_EQ(current.close(), nullptr);
}

// Ending the stream and closing the file are separate duties. The last constructor argument
// decides the second one only: with false the caller closes the handle, with true the object does.
TEST_F(TokenClassTest, ObjectWithoutFileOwnershipStillEndsItsStream) {
    std::string outer = header() + "<Outer <5> >";
    TokenReader current(outer, nullptr);
    const std::string file = path("kept.dt");
    OrvexdProtocol::DBFILE* handle = nullptr;
    ASSERT_EQ(OrvexdProtocol::db_sys_file_open(file.c_str(), SWrite, &handle), nullptr);
    {
        // Opened while the outer reader is current, so this stream lies on top of it until the
        // block ends.
        TokenWriter writer(handle, std::string("kept"), false);
        writer.writeIntegerLn("Kept", 3);
    }
    // The file is still the caller's; the outer stream is current again.
    EXPECT_EQ(current.expectInteger("Outer"), 5);
    EXPECT_EQ(OrvexdProtocol::db_fclose(handle), nullptr);

    ASSERT_EQ(OrvexdProtocol::db_sys_file_open(file.c_str(), SRead, &handle), nullptr);
    // Takes over the handle, so no db_fclose follows on this path.
    TokenReader* reader = new TokenReader(handle, "kept", true);
    EXPECT_EQ(reader->expectInteger("Kept"), 3);
    TokenReader::deleter(reader);
    // Null is accepted and does nothing.
    TokenReader::deleter(nullptr);
    EXPECT_EQ(current.close(), nullptr);
}

// Objects made without a file or buffer borrow whatever stream is current. Here they write between
// each other into the owner's buffer, and closing one leaves that stream open.
TEST_F(TokenClassTest, DefaultObjectsUseTheCurrentStream) {
    std::string buffer;
    {
        TokenWriter owner(buffer, nullptr);
        // The argument is the starting indent, seen as the two spaces before "<N" in the expected
        // bytes. The indent belongs to the object, so plain writes from column 0.
        TokenWriter writer(2);
        writer.writeIntegerLn("N", 4);
        TokenWriter plain;
        plain.write("S");
        // The argument's type decides what is written: a std::string is a value, giving "<v>",
        // while the character pointer two lines down opens a token, giving "<L".
        plain.writeLn(std::string("v"));
        plain.writeLn(9);
        plain.writeLn("L");
        plain.writeLn();
        plain.writeEndTokenWithoutIndent();
        EXPECT_EQ(plain.close(), nullptr);  // owns nothing
    }
    EXPECT_EQ(body(buffer), "  <N <4> > \n<S <v> \n<9> \n<L \n\n>\n");
    TokenReader owner(buffer, nullptr);
    // Reads from the stream of the owner declared just above, which therefore has to exist first.
    TokenReader reader;
    EXPECT_EQ(reader.expectInteger("N"), 4);
    EXPECT_EQ(reader.getCurrentTokenStreamFormatVersion(), 9);
}

}  // namespace
