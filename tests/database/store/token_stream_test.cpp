// The token engine against real files in a temporary directory and memory
// buffers: round trips plain and compressed, the exact bytes written, a
// hand-made file, damaged input, parse errors and nesting.

#include "database/store/token_stream.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "database/store/data_dir.h"
#include "database/store/dbfile.h"
#include "general/runtime/str.h"
#include "general/runtime/sys_file.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Binary mode matters: the tests compare or cut the bytes as they lie on disk, and decodeText
// needs the carriage returns still in place. A file that cannot be opened reads as an empty
// string, so a missing file shows up in the caller's comparison.
std::string readRaw(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Truncation lets one path be reused in a loop, as the damaged and cut cases do, without a longer
// earlier version leaving its tail behind. The stream's destructor flushes and closes the file
// before the caller opens it again.
void writeRaw(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The bytes of a file as the file layer's text mode reads them.
std::string decodeText(const std::string& raw) {
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(raw[i]);
        // Both bytes of the pair are checked before either is consumed. A 0x01 at the very end, or
        // one followed by some other byte, is no escape and falls through to be copied as it is.
        if (c == 0x01 && i + 1 < raw.size() && (raw[i + 1] == 0x01 || raw[i + 1] == 0x02)) {
            // The increment steps over the second byte of the pair, so 01 01 becomes a single 01
            // and the second 01 cannot start a new pair.
            out += raw[++i] == 0x02 ? '\x1a' : '\x01';
        } else if (c == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') {
            out += '\n';
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// The text mode's encoding of bytes, for hand-made files.
std::string encodeText(const std::string& bytes) {
    std::string out;
    // A carriage return gets no escape of its own, and decodeText still undoes the result: "\r\n"
    // is encoded as "\r\r\n", where the first "\r" is not followed by "\n" and is copied, and the
    // remaining "\r\n" becomes "\n".
    for (char c : bytes) {
        if (c == '\n') {
            out += "\r\n";
        } else if (c == '\x1a') {
            out += "\x01\x02";
        } else if (c == '\x01') {
            out += "\x01\x01";
        } else {
            out += c;
        }
    }
    return out;
}

// Fixture for tests that share the engine's process-wide state: the current stream, the
// compression setting and the data directory. Tests open a stream with openRead, openWrite or
// db_ftoken_init and must close it themselves, because TearDown restores the settings but closes
// nothing.
class TokenStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        // With an empty directory, path() would give names directly under the root. A fatal
        // failure here keeps the test body from running.
        ASSERT_FALSE(dir.empty());
        savedDataDir = OrvexdProtocol::db_data_dir;
    }
    void TearDown() override {
        // Some tests expect compressed files without choosing a level, such as
        // BytesAfterTheZlibStreamAreIgnored and FileOfTheStream, so a test that turned compression
        // off must not leave it that way.
        token_set_compression(1);
        OrvexdProtocol::db_data_dir = savedDataDir;
    }

    std::string path(const std::string& name) const { return dir + "/" + name; }

    // A failed open is recorded but does not end the test, because a function that returns a value
    // cannot use the ASSERT macros. The handle may then be null. Once it is passed to a stream,
    // token_close closes it; token_close_opt(0) leaves it to the caller.
    OrvexdProtocol::DBFILE* open(const std::string& file, const char* mode) {
        OrvexdProtocol::DBFILE* handle = nullptr;
        const char* error = OrvexdProtocol::db_sys_file_open(file.c_str(), mode, &handle);
        EXPECT_EQ(error, nullptr) << file;
        return handle;
    }

    // The last two arguments choose the direction, 1 for reading and 0 for writing, and the kind
    // of stream, 0 for a file and 1 for a memory buffer.
    void openRead(const std::string& file) { db_ftoken_init(nullptr, nullptr, file.c_str(), open(file, SRead), 1, 0); }
    void openWrite(const std::string& file) {
        db_ftoken_init(nullptr, nullptr, file.c_str(), open(file, SWrite), 0, 0);
    }

    // Must stay declared before dir, since members are initialised in order of declaration and dir
    // is taken from it.
    orvextest::TempDir temp{"token_stream"};
    const std::string dir = temp.path();
    // The pointer found in SetUp. TearDown puts it back after a test has pointed the global at its
    // own directory.
    const char* savedDataDir = nullptr;
};

// What the round trip writes and expects back.
struct Record {
    // 3000 + 3 + 2500 = 5503 bytes, so the value cannot fit into one 4096-byte block, and the
    // three characters that need a backslash lie in its middle.
    std::string longString = std::string(3000, 'x') + "<>\\" + std::string(2500, 'y');
    // 23 bytes that could suffer in text mode: a bare line end, a "\r\n" pair, both escaped
    // control bytes and a final "\r". The NUL is appended separately because the constructor
    // taking a C string would stop at it.
    std::string text = std::string("line\nnext\r\n\x1a\x01\x01\x02 end\x01") + '\0' + "z\r";
};

// Writes the fixed sequence that readRecord expects, so the two must change together. put_token
// leaves its token open until an end_token, while put_token_integer, put_token_real and
// put_token_string also write the closing bracket.
void writeRecord(const Record& r, int items) {
    put_token(0, "Record");
    end_line();
    put_token_integer(1, "Min", INT_MIN);
    end_line();
    put_token_integer(1, "Max", INT_MAX);
    end_line();
    put_token_real(1, "Ratio", -1234.5);
    end_line();
    put_token_string(1, "Special", "a<b>c\\d");
    end_line();
    put_token_string(1, "Empty", "");
    end_line();
    // A null string is written as "<>", just like the empty one, so the difference is lost and the
    // reader gets "" for both.
    put_token_string(1, "Absent", nullptr);
    end_line();
    put_token_string(1, "Long", r.longString.c_str());
    end_line();
    put_token(1, "Blob");
    // The byte count comes first because the text that follows is written raw, without
    // backslashes. The reader passes this count to get_text to know how far the text reaches.
    put_integer(static_cast<int>(r.text.size()));
    end_line();
    // The cast keeps each byte in the range 0 to 255, so that no byte can reach token_putc as a
    // negative number.
    for (char c : r.text) token_putc(static_cast<unsigned char>(c));
    end_token(1);
    put_token(1, "Items");
    end_line();
    for (int i = 0; i < items; ++i) {
        put_token_integer(2, "Item", i);
        end_line();
    }
    end_token(1);
    end_token(0);
}

// The stream is sequential, so the checks follow writeRecord step by step. A failed ASSERT leaves
// this function only, and the calling test carries on to its own checks and closes the stream.
void readRecord(const Record& r, int items) {
    ASSERT_TRUE(get_token("Record"));
    ASSERT_TRUE(get_token("Min"));
    EXPECT_EQ(get_integer(), INT_MIN);
    ASSERT_TRUE(get_token(T_EndToken));
    ASSERT_TRUE(get_token("Max"));
    EXPECT_EQ(get_integer(), INT_MAX);
    // The literal bracket is accepted in the same place as T_EndToken.
    ASSERT_TRUE(get_token(">"));
    ASSERT_TRUE(get_token("Ratio"));
    EXPECT_EQ(get_real(), -1234.5);
    ASSERT_TRUE(get_token(T_EndToken));
    ASSERT_TRUE(get_token("Special"));
    char* special = get_string_no_string_table();
    ASSERT_NE(special, nullptr);
    EXPECT_STREQ(special, "a<b>c\\d");
    // Ownership differs by reader: text from get_string_no_string_table and get_text is released
    // with free, text from get_string_ctx with Str_Delete_Ex.
    free(special);
    ASSERT_TRUE(get_token(T_EndToken));
    for (const char* name : {"Empty", "Absent"}) {
        ASSERT_TRUE(get_token(name));
        char* empty = get_string_ctx(nullptr);
        EXPECT_STREQ(empty, "");
        Str_Delete_Ex(nullptr, empty);
        ASSERT_TRUE(get_token(T_EndToken));
    }
    ASSERT_TRUE(get_token("Long"));
    char* longText = get_string_ctx(nullptr);
    ASSERT_NE(longText, nullptr);
    EXPECT_EQ(std::string(longText), r.longString);
    Str_Delete_Ex(nullptr, longText);
    ASSERT_TRUE(get_token(T_EndToken));
    ASSERT_TRUE(get_token("Blob"));
    int length = get_integer();
    ASSERT_EQ(length, static_cast<int>(r.text.size()));
    // The length goes in as the count stored in the stream and comes out as the size of the text
    // returned, which can differ, as TextValues shows. The string is therefore built from the
    // updated value, which also carries it past the NUL.
    char* blob = get_text(&length);
    ASSERT_NE(blob, nullptr);
    EXPECT_EQ(std::string(blob, static_cast<size_t>(length)), r.text);
    free(blob);
    ASSERT_TRUE(get_token(T_EndToken));
    ASSERT_TRUE(get_token("Items"));
    for (int i = 0; i < items; ++i) {
        ASSERT_TRUE(get_token("Item")) << i;
        ASSERT_EQ(get_integer(), i);
        ASSERT_TRUE(get_token(T_EndToken));
    }
    ASSERT_TRUE(get_token(T_EndToken));
    ASSERT_TRUE(get_token(T_EndToken));
    // Looking for one more token makes the reader pass the blanks and line ends left after the
    // last bracket, so the end of the input is then certain.
    EXPECT_FALSE(is_token("Anything"));
    EXPECT_TRUE(got_eof());
}

// The parameter is the value given to token_set_compression. The fixture already derives from
// Test, so it adds WithParamInterface instead of using TestWithParam.
class TokenRoundTrip : public TokenStreamTest, public ::testing::WithParamInterface<int> {};

TEST_P(TokenRoundTrip, FileWrittenAndReadBack) {
    token_set_compression(GetParam());
    const std::string file = path("record.dt");
    const Record record;
    const int items = 3000;  // several 4096-byte blocks either way

    openWrite(file);
    writeRecord(record, items);
    // Asked before closing, since the question concerns the current stream and token_close takes
    // that stream away.
    EXPECT_EQ(token_write_failed(), nullptr);
    ASSERT_EQ(token_close(), nullptr);
    EXPECT_EQ(get_token_dbfp(), nullptr);

    // The file layer's escapes are undone first, so the magic is compared as the engine wrote it.
    // Setting 0 gives the plain magic, the other three the compressed one.
    const std::string bytes = decodeText(readRaw(file));
    ASSERT_GE(bytes.size(), 8u);
    EXPECT_EQ(bytes.substr(0, 8), GetParam() == 0 ? "TXTDATA " : "BINDATA ");

    openRead(file);
    // 9 is the version the writer puts into its own header, as WriterBytesAreTheTokenSyntax spells
    // out.
    EXPECT_EQ(token_getDataFormatVersion(), 9);
    readRecord(record, items);
    EXPECT_EQ(token_read_failed(), nullptr);
    EXPECT_EQ(token_close(), nullptr);
}

TEST_P(TokenRoundTrip, MemoryBufferIsAlwaysPlain) {
    token_set_compression(GetParam());
    // Text already in the buffer must survive: the writer appends, so the 8-byte magic begins at
    // offset 4 and the first 12 bytes are "keptTXTDATA ".
    std::string buffer = "kept";
    const Record record;
    db_ftoken_init(nullptr, nullptr, "Memory Buffer", &buffer, nullptr, 0, 1);
    writeRecord(record, 100);
    ASSERT_EQ(token_close(), nullptr);
    EXPECT_EQ(buffer.substr(0, 12), "keptTXTDATA ");

    // A reader takes the magic from the first byte of its buffer, so the four bytes kept from
    // before have to be dropped.
    std::string stream = buffer.substr(4);
    db_ftoken_init(nullptr, nullptr, "Memory buffer", &stream, nullptr, 1, 1);
    readRecord(record, 100);
    EXPECT_EQ(token_close(), nullptr);
}

// No compression, the lowest and highest zlib levels, and -1, which zlib takes as its default
// level.
INSTANTIATE_TEST_SUITE_P(Levels, TokenRoundTrip, ::testing::Values(0, 1, 9, -1));

TEST_F(TokenStreamTest, WriterBytesAreTheTokenSyntax) {
    std::string buffer;
    // The line end inside the second word must turn into blanks, one for "\r" and one for "\n".
    // Otherwise the header would spread over two lines and its rest would be read as part of the
    // body.
    db_ftoken_init("first", "two\r\nlines", "name", &buffer, nullptr, 0, 1);
    put_token(2, "A");
    put_integer(-5);
    put_real(1.5);
    put_string("a<b>c\\");
    put_string(nullptr);
    // The argument is the indent. One blank goes before the bracket and follows the blank that
    // already ends the string value, hence the two blanks in "<>  >".
    end_token(1);
    put_token_integer(0, "N", 7);
    put_token_string(0, "S", "x");
    put_token_real(0, "R", 0.25);
    output_indent(3);
    token_puts("end");
    end_line();
    put_real(1e300);
    ASSERT_EQ(token_close(), nullptr);

    const std::string prefix = "TXTDATA Version:9, Build:95191 first two  lines name ";
    ASSERT_EQ(buffer.compare(0, prefix.size(), prefix), 0) << buffer;
    size_t lineEnd = buffer.find('\n');
    // The 24 characters are 3 + 1 + 3 + 1 + 2 + 1 + 8 + 1 + 4, so nothing but the date may stand
    // between the last word and the line end.
    ASSERT_NE(lineEnd, std::string::npos);
    // The clock as ctime writes it: "Www Mmm dd hh:mm:ss yyyy".
    EXPECT_EQ(lineEnd - prefix.size(), 24u);
    std::string body = buffer.substr(lineEnd + 1);
    // 1e300 printed with %f has 301 digits, a point and six decimals. With the brackets and the
    // blank that is 311 characters, so 400 are enough, and the resize cuts the string to the
    // length snprintf reports.
    std::string big(400, '\0');
    big.resize(static_cast<size_t>(snprintf(&big[0], big.size(), "<%f> ", 1e300)));
    EXPECT_EQ(body, "  <A <-5> <1.500000> <a\\<b\\>c\\\\> <>  >\n"
                    "<N <7> > <S <x> > <R <0.250000> >    end\n" +
                        big);
}

TEST_F(TokenStreamTest, CallerWordCannotPlantTokens) {
    std::string buffer;
    // The reader drops the header up to its first line end. If the line end in this word were
    // kept, the next thing read would be a Holder token with the value "intruder", ahead of the
    // real one.
    db_ftoken_init(nullptr, nullptr, "x\n<Holder <intruder> >\r", &buffer, nullptr, 0, 1);
    put_token_string(0, "Holder", "owner");
    ASSERT_EQ(token_close(), nullptr);

    db_ftoken_init(nullptr, nullptr, "Memory buffer", &buffer, nullptr, 1, 1);
    ASSERT_TRUE(get_token("Holder"));
    char* holder = get_string_no_string_table();
    EXPECT_STREQ(holder, "owner");
    free(holder);
    EXPECT_EQ(token_close(), nullptr);
}

TEST_F(TokenStreamTest, HandMadeFileReads) {
    // The forms a reader must accept, including a value without blanks, an
    // end token written inline and a line end inside a string.
    const std::string file = path("handmade.dt");
    // The text is encoded because it holds line ends and both control bytes. The blob's count of 5
    // refers to decoded bytes: "he", 0x1a, 0x01 and "o" take seven bytes on disk.
    writeRaw(file, encodeText("TXTDATA Version:7, Build:95191 w1 w2 handmade Mon Jan  1 00:00:00 2024\n"
                              "<Settings \n"
                              " <Port <5093> > \n"
                              " <Name <a\\<b\\>c\\\\d> > \n"
                              " <Empty <> >\n"
                              " <Ratio <1.500000> >\n"
                              " <Names <x> >\n"
                              " <Blob <5> \nhe\x1a\x01o >\n"
                              " <Two\nlines <1>>\n"
                              ">\n"));
    openRead(file);
    EXPECT_EQ(token_getDataFormatVersion(), 7);
    ASSERT_TRUE(get_token("Settings"));
    ASSERT_TRUE(get_token("Port"));
    EXPECT_EQ(get_integer(), 5093);
    ASSERT_TRUE(get_token(T_EndToken));
    ASSERT_TRUE(get_token("Name"));
    char* name = get_string_no_string_table();
    EXPECT_STREQ(name, "a<b>c\\d");
    free(name);
    ASSERT_TRUE(get_token(T_EndToken));
    ASSERT_TRUE(get_token("Empty"));
    char* empty = get_string_no_string_table();
    EXPECT_STREQ(empty, "");
    free(empty);
    ASSERT_TRUE(get_token(T_EndToken));
    ASSERT_TRUE(get_token("Ratio"));
    EXPECT_EQ(get_real(), 1.5);
    ASSERT_TRUE(get_token(T_EndToken));
    EXPECT_FALSE(is_token("Name"));  // "Names" is another token
    EXPECT_TRUE(is_token("Names"));
    // A skip takes an opening bracket with its text but stops before the closing bracket, which is
    // a token of its own. That is why passing over a value needs two skips.
    skip_token();  // the name
    skip_token();  // its value
    skip_token();  // the value's ">"
    ASSERT_TRUE(get_token(T_EndToken));
    ASSERT_TRUE(get_token("Blob"));
    int length = get_integer();
    ASSERT_EQ(length, 5);
    char* blob = get_text(&length);
    ASSERT_NE(blob, nullptr);
    EXPECT_EQ(std::string(blob, static_cast<size_t>(length)), "he\x1a\x01o");
    free(blob);
    ASSERT_TRUE(get_token(T_EndToken));
    ASSERT_TRUE(get_token("Two"));  // the name, then white space
    // The rest of the name, "lines", is passed over on the way to the next opening bracket, so the
    // value is still found.
    EXPECT_EQ(get_integer(), 1);
    ASSERT_TRUE(get_token(T_EndToken));
    ASSERT_TRUE(get_token(T_EndToken));
    EXPECT_FALSE(is_token(T_EndToken));
    EXPECT_TRUE(got_eof());
    EXPECT_EQ(token_close(), nullptr);
}

// 5 is the version assumed when no usable number stands directly after the magic: a missing field,
// a field in second place, a number too large for an int, or a header without a line end. None of
// these makes the stream fail.
TEST_F(TokenStreamTest, HeaderVersion) {
    const struct {
        const char* bytes;
        int version;
    } cases[] = {
        {"TXTDATA Version:7, Build:1 n t\n", 7},
        {"XXXXXXXXVersion:12\n", 12},  // any 8 bytes are the plain magic
        {"TXTDATA Build:95191 Version:9\n", 5},  // the number must come first
        {"TXTDATA Version:99999999999\n", 5},
        {"TXTDATA \n", 5},
        {"TXTDATA ", 5},
    };
    for (const auto& c : cases) {
        std::string buffer = c.bytes;
        db_ftoken_init(nullptr, nullptr, "Memory buffer", &buffer, nullptr, 1, 1);
        EXPECT_EQ(token_getDataFormatVersion(), c.version) << c.bytes;
        EXPECT_EQ(token_close(), nullptr) << c.bytes;
    }
}

// Damaged input fails with a clear text, ends every read loop and is never
// taken for an empty stream.
TEST_F(TokenStreamTest, DamagedFilesFailClearly) {
    token_set_compression(1);
    const std::string good = path("good.dt");
    openWrite(good);
    for (int i = 0; i < 20000; ++i) {
        // The largest value, 19999 * 7919 = 158372081, fits an int. The changing numbers keep the
        // file from compressing to almost nothing, which would leave little to cut or corrupt.
        put_token_integer(0, "Item", i * 7919);
        end_line();
    }
    ASSERT_EQ(token_close(), nullptr);
    const std::string raw = readRaw(good);
    // Also guards the loop below, which changes 64 bytes from the middle onwards and must stay
    // inside the string.
    ASSERT_GT(raw.size(), 1000u);
    std::string corrupt = raw;
    // Exclusive or with a non-zero constant changes every byte it touches, whatever the level or
    // the header's date made of it.
    for (size_t i = raw.size() / 2; i < raw.size() / 2 + 64; ++i) corrupt[i] = static_cast<char>(corrupt[i] ^ 0x5a);

    // A zlib stream ends with a four-byte checksum, so "cut at the end" loses no item, only part
    // of that checksum, and must fail all the same. Where the error is null, the text depends on
    // what the damaged bytes happen to look like.
    const struct {
        const char* name;
        std::string bytes;
        const char* error;  // null: any text
    } cases[] = {
        {"empty", "", "database error"},
        {"short", "TXTDA", "database error"},
        {"magic only", "BINDATA ", "database error"},
        {"cut", raw.substr(0, raw.size() / 2), "database error"},
        {"cut at the end", raw.substr(0, raw.size() - 3), "database error"},
        {"corrupt", corrupt, nullptr},
        {"not zlib", "BINDATA this is not a zlib stream at all", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = path("damaged.dt");
        writeRaw(file, c.bytes);
        openRead(file);
        int tokens = 0;
        // The bound lies far above the 20000 items written, so a reader that kept returning the
        // same item would fail the check after the loop instead of running on.
        while (!got_eof() && tokens < 1000000) {
            if (is_token("Item")) ++tokens;
            // is_token consumes nothing, so this call is what moves the loop forward, for a
            // matching token as well as for any other.
            skip_token();
        }
        EXPECT_LT(tokens, 1000000);  // the loop ended by itself
        const char* failed = token_read_failed();
        ASSERT_NE(failed, nullptr);
        if (c.error != nullptr) {
            EXPECT_STREQ(failed, c.error);
        }
        // 12345678 is what get_integer returns when it has no value to give. It looks like an
        // ordinary number, so a caller who must tell the two apart uses getInteger, which returns
        // an error text.
        EXPECT_EQ(get_integer(), 12345678);
        EXPECT_FALSE(get_token("Item"));
        const char* closed = token_close();
        ASSERT_NE(closed, nullptr);
        // Closing reports the failure once more, so a caller who checks nothing but token_close
        // still learns of it.
        EXPECT_STREQ(closed, failed);
    }
}

TEST_F(TokenStreamTest, PlainFileCutInsideATokenFails) {
    token_set_compression(0);
    const std::string good = path("plain.dt");
    openWrite(good);
    for (int i = 0; i < 3; ++i) {
        // The values are 7919, 7920 and 7921, so searching for "7921" finds the value of the last
        // item and no other.
        put_token_integer(0, "Item", 7919 + i);
        end_line();
    }
    ASSERT_EQ(token_close(), nullptr);
    const std::string raw = readRaw(good);
    const size_t last = raw.rfind("<Item");
    ASSERT_NE(last, std::string::npos);
    const size_t value = raw.find("7921", last);
    ASSERT_NE(value, std::string::npos);
    // Cut inside the last name, just after its "<", and inside its value.
    for (size_t cut : {last + 1, last + 3, last + 4, value, value + 2}) {
        SCOPED_TRACE(raw.substr(last, cut - last));
        const std::string file = path("cut.dt");
        writeRaw(file, raw.substr(0, cut));
        openRead(file);
        int items = 0;
        while (!got_eof() && items < 10) {
            if (is_token("Item")) {
                ++items;
                get_integer();
            }
            skip_token();
        }
        // A name needs something after it to count as complete. Cuts up to last + 4 leave at most
        // "<Ite", so two items are seen; value is last + 7, so "<Item <" matches as a third item
        // although its number is missing or cut short.
        EXPECT_EQ(items, cut > last + 4 ? 3 : 2);
        const char* closed = token_close();
        ASSERT_NE(closed, nullptr);
        EXPECT_STREQ(closed, "database error");
    }
}

// The compressed magic is accepted from files but not from memory. The error is there before the
// first read, and reading then behaves as at the end of the input.
TEST_F(TokenStreamTest, CompressedMemoryBufferIsRefused) {
    std::string buffer = "BINDATA x\x9c\x03\x00\x00\x00\x00\x01";
    db_ftoken_init(nullptr, nullptr, "Memory buffer", &buffer, nullptr, 1, 1);
    EXPECT_STREQ(token_read_failed(), "database error");
    EXPECT_FALSE(is_token("Anything"));
    EXPECT_TRUE(got_eof());
    EXPECT_STREQ(token_close(), "database error");
}

TEST_F(TokenStreamTest, BytesAfterTheZlibStreamAreIgnored) {
    const std::string file = path("tail.dt");
    openWrite(file);
    put_token_integer(0, "N", 3);
    ASSERT_EQ(token_close(), nullptr);
    // Relies on the file being compressed, because the end of the zlib stream is what hides the
    // added bytes. In a plain file "<X <1> >" would be read as one more token.
    writeRaw(file, readRaw(file) + "trailing garbage <X <1> >");
    openRead(file);
    ASSERT_TRUE(get_token("N"));
    EXPECT_EQ(get_integer(), 3);
    ASSERT_TRUE(get_token(T_EndToken));
    EXPECT_FALSE(is_token("X"));
    EXPECT_TRUE(got_eof());
    EXPECT_EQ(token_close(), nullptr);
}

TEST_F(TokenStreamTest, PlainStreamLengthCrossesBlocks) {
    // The sizes lie on and around multiples of 4096, with 12289 one byte past three blocks. The
    // header comes on top, so a body of 4096 bytes already needs a second block.
    for (size_t count : {0u, 1u, 4000u, 4096u, 5000u, 8192u, 12289u}) {
        std::string buffer;
        db_ftoken_init(nullptr, nullptr, "Memory Buffer", &buffer, nullptr, 0, 1);
        // 4096 is not a multiple of 26 and leaves a remainder of 14, so a block lost, doubled or
        // swapped would shift the letters and be noticed.
        for (size_t i = 0; i < count; ++i) token_putc('a' + static_cast<int>(i % 26));
        ASSERT_EQ(token_close(), nullptr);
        size_t header = buffer.find('\n') + 1;
        ASSERT_EQ(buffer.size() - header, count);
        for (size_t i = 0; i < count; ++i) ASSERT_EQ(buffer[header + i], 'a' + static_cast<int>(i % 26));
    }
}

// The fixed header has no date, so offsets into the stream can be worked out: 8 bytes of magic and
// 25 more up to and including the line end. LineNumbersAcrossBlocksAndReaders depends on that
// length.
std::string memoryStream(const std::string& body) { return "TXTDATA Version:9, Build:95191 t\n" + body; }

// A closing bracket directly after the name ends it as well as white space does. "Names" and "Nam"
// guard against comparing just the common part of the two names.
TEST_F(TokenStreamTest, NameTestNeedsWhiteSpaceAfterTheName) {
    const struct {
        const char* body;
        bool matches;
    } cases[] = {
        {"<Name>", true}, {"<Name <1>>", true}, {"<Name\t<1>>", true}, {"<Names <1>>", false}, {"<Nam <1>>", false},
        {">", false},     {"", false},          {"<Name", false},  // ended by the input, not by a bracket
    };
    for (const auto& c : cases) {
        std::string buffer = memoryStream(c.body);
        db_ftoken_init(nullptr, nullptr, "Memory buffer", &buffer, nullptr, 1, 1);
        EXPECT_EQ(is_token("Name"), c.matches) << c.body;
        EXPECT_EQ(is_token("Name"), c.matches) << c.body;  // nothing consumed
        // A name cut by the end of the input is a damaged stream, not an end.
        const bool cut = std::string(c.body) == "<Name";
        const char* closed = token_close();
        if (cut) {
            EXPECT_STREQ(closed, "database error");
        } else {
            EXPECT_EQ(closed, nullptr) << c.body;
        }
    }
}

TEST_F(TokenStreamTest, FailedValueReadsLeaveTheTokenPending) {
    std::string buffer = memoryStream("<N <abc> > <S <a<b> > <R <1.5e> > <I <2147483648> > <T <1> >");
    db_ftoken_init(nullptr, nullptr, "Memory buffer", &buffer, nullptr, 1, 1);
    // Parse errors are printed to stderr, so the output is captured to keep it out of the test log
    // and to check it afterwards.
    testing::internal::CaptureStderr();
    ASSERT_TRUE(get_token("N"));
    int value = 0;
    EXPECT_STREQ(getInteger(&value), "Data is not in a format that can be converted");
    EXPECT_EQ(get_integer(), 12345678);  // the same pending text again
    skip_token();  // the value
    skip_token();  // its ">"
    ASSERT_TRUE(get_token(T_EndToken));
    ASSERT_TRUE(get_token("S"));
    EXPECT_EQ(get_string_no_string_table(), nullptr);  // "<" inside a value
    // The inner bracket splits the value into two tokens, so three skips are needed: "<a", "<b"
    // and the value's ">". The end token of S comes after them.
    skip_token();
    skip_token();
    skip_token();
    ASSERT_TRUE(get_token(T_EndToken));
    ASSERT_TRUE(get_token("R"));
    // An exponent without digits is dropped and the number before it stands, so this value is
    // consumed and needs no skips.
    EXPECT_EQ(get_real(), 1.5);
    ASSERT_TRUE(get_token(T_EndToken));
    ASSERT_TRUE(get_token("I"));
    // 2147483648 is INT_MAX + 1. It is refused, not wrapped or clamped, and stays pending until
    // skipped.
    EXPECT_EQ(get_integer(), 12345678);
    skip_token();
    skip_token();
    ASSERT_TRUE(get_token(T_EndToken));
    EXPECT_FALSE(get_token("U"));
    std::string report = testing::internal::GetCapturedStderr();
    EXPECT_EQ(token_close(), nullptr);
    // Only the first parse error of a stream is reported.
    EXPECT_NE(report.find("Error while parsing file 'Memory buffer' at line 1: expecting Integer\n"), std::string::npos)
        << report;
    // The first and the last occurrence being at the same place means the text appears once,
    // although several reads above failed.
    EXPECT_EQ(report.find("Error while parsing"), report.rfind("Error while parsing")) << report;
}

TEST_F(TokenStreamTest, NumbersConvertAsTheStrictParsersDo) {
    // The last row is where reals and integers part ways: a lone "-" converts to positive zero
    // here but is refused by getInteger below. A comma is refused, so the decimal sign must be a
    // point.
    const struct {
        const char* text;
        bool ok;
        double value;
    } reals[] = {
        {"-0.000000", true, -0.0},
        {"0.1", true, 0.1},
        {".5", true, 0.5},
        {"123456789.123456", true, 123456789.123456},
        {"1234567890123456.5", true, 1234567890123456.5},
        {"1.5e3", true, 1500.0},
        {" 2.5 ", true, 2.5},
        {"+1.25", true, 1.25},
        {"1,5", false, 0},
        {"1.2.3", false, 0},
        {"-", true, 0.0},
    };
    for (const auto& c : reals) {
        // The stream holds a bare value without a token around it, which is enough, since a value
        // reader takes whatever bracket comes next.
        std::string buffer = memoryStream(std::string("<") + c.text + ">");
        db_ftoken_init(nullptr, nullptr, "Memory buffer", &buffer, nullptr, 1, 1);
        testing::internal::CaptureStderr();
        double value = 0;
        const char* error = getReal(&value);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(error == nullptr, c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.text;
            // -0.0 compares equal to 0.0, so the sign needs its own check.
            EXPECT_EQ(std::signbit(value), std::signbit(c.value)) << c.text;
        }
        token_close();
    }
    // Range is judged by the value and not by the number of characters: "00000000012" has eleven
    // digits, more than INT_MAX, and is still 12.
    const struct {
        const char* text;
        bool ok;
        int value;
    } integers[] = {
        {"2147483647", true, INT_MAX},
        {"-2147483648", true, INT_MIN},
        {"2147483648", false, 0},
        {"-2147483649", false, 0},
        {"00000000012", true, 12},
        {" 7 ", true, 7},
        {"+5", true, 5},
        {"-", false, 0},
        {"1-", false, 0},
    };
    for (const auto& c : integers) {
        std::string buffer = memoryStream(std::string("<") + c.text + ">");
        db_ftoken_init(nullptr, nullptr, "Memory buffer", &buffer, nullptr, 1, 1);
        testing::internal::CaptureStderr();
        int value = 0;
        const char* error = getInteger(&value);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(error == nullptr, c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.text;
        }
        token_close();
    }

    // Every value the writer gives reads back as the C library reads its text.
    std::string buffer;
    std::vector<double> values;
    // A fixed non-zero seed makes the sequence the same on each run, and the xorshift steps below
    // never turn a non-zero state into zero.
    uint64_t state = 88172645463325252ull;
    for (int i = 0; i < 20000; ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        double magnitude = static_cast<double>(state % 1000000007ull) / static_cast<double>(1 + state % 997);
        // Even entries reach about 1e15, which with six decimals makes up to 22 digits, more than
        // a double can hold exactly, so correct rounding is put to the test. Odd entries are
        // smaller and carry the minus sign.
        values.push_back(i % 2 ? -magnitude : magnitude * 1e6);
    }
    db_ftoken_init(nullptr, nullptr, "Memory Buffer", &buffer, nullptr, 0, 1);
    for (double v : values) put_real(v);
    ASSERT_EQ(token_close(), nullptr);
    db_ftoken_init(nullptr, nullptr, "Memory buffer", &buffer, nullptr, 1, 1);
    for (double v : values) {
        char text[400];
        snprintf(text, sizeof text, "%f", v);
        // The expected value comes from the printed text and not from v, because %f keeps six
        // decimals and v itself may not survive that. The comparison is exact, so an error in the
        // last bit fails.
        ASSERT_EQ(get_real(), strtod(text, nullptr)) << text;
    }
    EXPECT_EQ(token_close(), nullptr);
}

TEST_F(TokenStreamTest, LongWhiteSpaceAndTokensCountTheirLines) {
    // The three are the "\n" characters. The "\r", "\v" and "\f" are white space but do not count
    // as lines.
    std::string gap = " \t\n\r\n\v\f                    \n";  // three line ends
    std::string longName(40, 'n');
    std::string buffer = memoryStream(gap + "<" + longName + gap + "<1>" + gap + ">" + gap + "<Last>");
    db_ftoken_init(nullptr, nullptr, "gaps", &buffer, nullptr, 1, 1);
    ASSERT_TRUE(get_token(longName.c_str()));
    EXPECT_EQ(get_integer(), 1);
    ASSERT_TRUE(get_token(T_EndToken));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(get_token("First"));
    std::string report = testing::internal::GetCapturedStderr();
    // Four gaps of three line ends lie before "<Last>", and counting starts at 1 after the header:
    // 1 + 4 * 3 = 13.
    EXPECT_NE(report.find("at line 13: expecting First"), std::string::npos) << report;
    EXPECT_EQ(token_close(), nullptr);
}

TEST_F(TokenStreamTest, ParseErrorNamesTheLine) {
    std::string buffer = memoryStream("<A <1> >\n<B <x\ny> >\n\n<C <2> >\n");
    db_ftoken_init(nullptr, nullptr, "lines", &buffer, nullptr, 1, 1);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(get_token("A"));
    skip_token();
    skip_token();
    ASSERT_TRUE(get_token(T_EndToken));
    ASSERT_TRUE(get_token("B"));
    skip_token();
    skip_token();
    ASSERT_TRUE(get_token(T_EndToken));
    EXPECT_FALSE(get_token("D"));
    std::string report = testing::internal::GetCapturedStderr();
    EXPECT_NE(report.find("Error while parsing file 'lines' at line 5: expecting D\n"), std::string::npos) << report;
    EXPECT_EQ(token_close(), nullptr);
}

// Line numbers over many blocks, plain and compressed: the tokenizer and the
// text reader count the line ends they read, whole lines, single bytes and
// the header line do not, and a rewound block counts again when read again.
TEST_F(TokenStreamTest, LineNumbersAcrossBlocksAndReaders) {
    std::string body;
    for (int i = 0; i < 600; ++i) body += "<A <1> >\n";
    body += "plain line\nx\n\n\n<B <2> >\n <T <9> \nab\ncd\nefg>\n";
    // The 5000 line ends exceed a 4096-byte block, so the count has to carry on over the block
    // boundaries.
    body += std::string(5000, '\n') + "<C <3> >\n<D <4> >\n";
    const std::string file = path("lines");
    openWrite(file);
    ASSERT_EQ(token_puts(body.c_str()), 1);
    ASSERT_EQ(token_close(), nullptr);

    // Stage by stage: the line of a parse error met after that stage. The
    // rewind stage only for memory, whose blocks do not depend on how well
    // the header's date compresses.
    const int lines[] = {605, 603, 5608, 5609, 7885};
    for (int compressed = 0; compressed < 2; ++compressed) {
        std::string memory = memoryStream(body);
        // Stages build on each other: each run reads from the start and goes one step further
        // before the error, since the first parse error is the one reported.
        for (int stage = 0; stage < (compressed ? 4 : 5); ++stage) {
            SCOPED_TRACE("compressed " + std::to_string(compressed) + " stage " + std::to_string(stage));
            if (compressed) {
                openRead(file);
            } else {
                db_ftoken_init(nullptr, nullptr, "lines", &memory, nullptr, 1, 1);
            }
            for (int i = 0; i < 600; ++i) {
                ASSERT_TRUE(get_token("A"));
                ASSERT_EQ(get_integer(), 1);
                ASSERT_TRUE(get_token(T_EndToken));
            }
            if (stage > 0) {
                free(read_line_no_string_table());  // the rest of the last line
                char* line = read_line_no_string_table();
                EXPECT_STREQ(line, "plain line");
                free(line);
                EXPECT_EQ(token_getc(), 'x');
                EXPECT_EQ(token_getc(), '\n');
                // A line end taken as a single byte is not counted, so the caller adds it. Without
                // this call the later numbers would be one lower.
                token_inc_lineno();
            }
            if (stage > 1) {
                ASSERT_TRUE(get_token("B"));
                EXPECT_EQ(get_integer(), 2);
                ASSERT_TRUE(get_token(T_EndToken));
                ASSERT_TRUE(get_token("T"));
                int length = get_integer();
                char* text = get_text(&length);
                EXPECT_STREQ(text, "ab\ncd\nefg");
                free(text);
                ASSERT_TRUE(get_token(T_EndToken));
            }
            if (stage > 2) {
                ASSERT_TRUE(get_token("C"));
                EXPECT_EQ(get_integer(), 3);
                ASSERT_TRUE(get_token(T_EndToken));
                EXPECT_EQ(skip_line(), '\n');
                ASSERT_TRUE(get_token("D"));
                EXPECT_EQ(get_integer(), 4);
                ASSERT_TRUE(get_token(T_EndToken));
            }
            if (stage > 3) token_rewind();
            testing::internal::CaptureStderr();
            EXPECT_FALSE(get_token("Z"));
            std::string report = testing::internal::GetCapturedStderr();
            EXPECT_NE(report.find("at line " + std::to_string(lines[stage]) + ": expecting Z"), std::string::npos)
                << report;
            token_close();
        }
    }
}

TEST_F(TokenStreamTest, DamagedFileInsideTheDataDirectoryIsCopiedOnce) {
    const std::string data = path("data");
    const std::string outside = path("outside");
    fs::create_directories(data + "/item");
    fs::create_directories(outside);
    // The engine compares against this global, which TearDown sets back to the pointer saved
    // before.
    OrvexdProtocol::db_data_dir = Str_Save_Ex(nullptr, data.c_str());
    const std::string damaged = memoryStream("<Wrong <1> >");

    // The stream's name and the file opened can differ, as with "lock" and "lockc", and the copy
    // is named after the file on disk. The last row starts with the data directory's path but
    // leads out of it through "..", so comparing prefixes alone would copy it wrongly.
    const struct {
        std::string logical;  // the stream's name
        std::string onDisk;  // the file opened
        bool copied;
    } cases[] = {
        {data + "/item/lock", data + "/item/lockc", true},
        {data + "/item/plain.dt", data + "/item/plain.dt", true},
        {outside + "/lock", outside + "/lockc", false},
        {data + "/../outside/x", outside + "/x", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.onDisk);
        writeRaw(c.onDisk, damaged);
        OrvexdProtocol::DBFILE* file = open(c.onDisk, SRead);
        db_ftoken_init(nullptr, nullptr, c.logical.c_str(), file, 1, 0);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(get_token("Right"));
        testing::internal::GetCapturedStderr();
        // A parse error is a matter of content, not of reading, so the stream still closes without
        // an error.
        EXPECT_EQ(token_close(), nullptr);
        EXPECT_EQ(fs::exists(c.onDisk + ".bak"), c.copied);
        if (c.copied) {
            EXPECT_EQ(readRaw(c.onDisk + ".bak"), damaged);
        }
    }

    // An existing copy is never overwritten.
    const std::string lock = data + "/item/lockc";
    // Relies on the first case above, which left a copy beside this file. The new content differs
    // from the old, so a replaced copy would show in the comparison.
    writeRaw(lock, memoryStream("<Other <2> >"));
    db_ftoken_init(nullptr, nullptr, (data + "/item/lock").c_str(), open(lock, SRead), 1, 0);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(get_token("Right"));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(token_close(), nullptr);
    EXPECT_EQ(readRaw(lock + ".bak"), damaged);

    // Memory streams make no copy, whatever their name.
    const std::string cwd = fs::current_path();
    // From inside the data directory the stream's relative name would point to a place where
    // copies are made, so the missing copy is due to the stream being memory.
    fs::current_path(data);
    std::string buffer = damaged;
    db_ftoken_init(nullptr, nullptr, "Memory buffer", &buffer, nullptr, 1, 1);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(get_token("Right"));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(token_close(), nullptr);
    // The working directory belongs to the whole process and has to be put back before other tests
    // run.
    fs::current_path(cwd);
    EXPECT_FALSE(fs::exists(data + "/Memory bufferc.bak"));
    EXPECT_FALSE(fs::exists(data + "/Memory buffer.bak"));
}

TEST_F(TokenStreamTest, SuspendedStreamKeepsItsPendingToken) {
    // The 2500-character name is read before the inner stream starts and matched again after it
    // ends, so the pending text must be kept with its own stream.
    std::string longName(2500, 'L');
    std::string outer = memoryStream("<" + longName + " <1> > <Next <2> >");
    std::string inner = memoryStream("<Inner <9> >");
    db_ftoken_init(nullptr, nullptr, "outer", &outer, nullptr, 1, 1);
    ASSERT_TRUE(is_token(longName.c_str()));  // pending now

    db_ftoken_init(nullptr, nullptr, "inner", &inner, nullptr, 1, 1);
    ASSERT_TRUE(get_token("Inner"));
    EXPECT_EQ(get_integer(), 9);
    ASSERT_TRUE(get_token(T_EndToken));
    // Closing the inner stream makes the outer one current again, so streams nest like a stack.
    // Here the outer one continues at the token it had already looked at.
    EXPECT_EQ(token_close(), nullptr);

    ASSERT_TRUE(get_token(longName.c_str()));
    EXPECT_EQ(get_integer(), 1);
    ASSERT_TRUE(get_token(T_EndToken));
    ASSERT_TRUE(get_token("Next"));
    EXPECT_EQ(get_integer(), 2);
    EXPECT_EQ(token_close(), nullptr);
    EXPECT_STREQ(token_close(), "close file failed");  // nothing left
}

TEST_F(TokenStreamTest, TextValues) {
    // The length is what get_integer must return, before get_text adjusts it. endFollows tells
    // whether an end token is still found once the text has been taken.
    const struct {
        const char* body;
        int length;
        const char* text;  // null: no text
        bool endFollows;
    } cases[] = {
        {"<T <5> \nhello >\n", 5, "hello", true},
        {"<T <5> \nhel\nlo>\n", 5, "hel\nlo", true},  // bytes short of the end token are kept
        {"<T <0> \n>\n", 0, nullptr, false},
        {"<T <-3> \n>\n", -3, nullptr, false},
        {"<T <9> \nshort", 9, nullptr, false},
        {"<T <2147483647> \nshort", INT_MAX, nullptr, false},
        {"<T <5> \nhello", 5, nullptr, false},  // no end token
        {"<T <3> ", 3, nullptr, false},  // no line end before the text
        // The length counts one byte too many for a line end: the end token
        // is taken as read inside the text, and the next token still reads.
        {"<T <4> \na\nb>\n<Next <1> >", 4, "a\nb>", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        std::string buffer = memoryStream(c.body);
        db_ftoken_init(nullptr, nullptr, "Memory buffer", &buffer, nullptr, 1, 1);
        ASSERT_TRUE(get_token("T"));
        int length = get_integer();
        ASSERT_EQ(length, c.length);
        // In the second case the count of 5 covers "hel\nl". The "o" before the bracket is added,
        // so the text and the returned length become 6 bytes.
        char* text = get_text(&length);
        if (c.text == nullptr) {
            EXPECT_EQ(text, nullptr);
        } else {
            ASSERT_NE(text, nullptr);
            EXPECT_EQ(std::string(text, static_cast<size_t>(length)), c.text);
            EXPECT_EQ(is_token(T_EndToken), c.endFollows);
            EXPECT_TRUE(get_token(T_EndToken));
            if (strstr(c.body, "Next") != nullptr) {
                EXPECT_TRUE(get_token("Next"));
                EXPECT_EQ(get_integer(), 1);
            }
        }
        free(text);
        // A text that cannot be had is reported through the null result alone; even the inputs
        // that stop too early close without an error.
        EXPECT_EQ(token_close(), nullptr);
    }
}

TEST_F(TokenStreamTest, LinesOfAStream) {
    std::string buffer = memoryStream("first line\n\nlast");
    db_ftoken_init(nullptr, nullptr, "Memory buffer", &buffer, nullptr, 1, 1);
    char* first = read_line_no_string_table();
    EXPECT_STREQ(first, "first line");
    free(first);
    // Null stands for an empty line as well as for the end of the input, so it cannot end a
    // reading loop by itself. skip_line tells them apart, returning the line end it consumed or
    // -1.
    EXPECT_EQ(read_line(), nullptr);  // an empty line
    char* last = read_line();
    EXPECT_STREQ(last, "last");
    Str_Delete_Ex(nullptr, last);
    EXPECT_EQ(read_line_no_string_table(), nullptr);
    EXPECT_EQ(skip_line(), -1);
    EXPECT_EQ(token_close(), nullptr);

    buffer = memoryStream("ab\ncd");
    db_ftoken_init(nullptr, nullptr, "Memory buffer", &buffer, nullptr, 1, 1);
    EXPECT_EQ(token_peekc(), 'a');
    EXPECT_EQ(token_getc(), 'a');
    EXPECT_EQ(skip_line(), '\n');
    EXPECT_EQ(token_getc(), 'c');
    token_rewind();  // back to the start of the block buffered: the header line
    // The "V" of "Version": the 8-byte magic is not part of the block, so a rewind cannot bring it
    // back.
    EXPECT_EQ(token_getc(), 'V');
    EXPECT_EQ(token_close(), nullptr);
}

// token_rewind goes back to the start of the block now buffered: for a plain
// file the last 4096 bytes read, for a compressed one the last block
// inflated, which holds up to 64 KB.
TEST_F(TokenStreamTest, RewindGoesBackToTheBlockBuffered) {
    std::string body;
    for (int i = 0; i < 20000; ++i) body += static_cast<char>('a' + i % 26);
    for (int compressed = 0; compressed < 2; ++compressed) {
        SCOPED_TRACE(compressed ? "compressed" : "plain");
        token_set_compression(compressed);
        const std::string file = path(compressed ? "rewind.z" : "rewind.p");
        openWrite(file);
        ASSERT_EQ(token_puts(body.c_str()), 1);
        ASSERT_EQ(token_close(), nullptr);
        openRead(file);
        // Together with the header line, 5000 bytes reach past the first 4096 but not to 8192,
        // which leaves the second plain block in the buffer.
        for (int i = 0; i < 5000; ++i) ASSERT_GE(token_getc(), 0);
        token_rewind();
        // Plain: the magic is read apart, then blocks of 4096; the second
        // one is buffered. Compressed: one block holds the whole stream.
        const std::string stream = decodeText(readRaw(file));
        // token_getc gives bytes as non-negative numbers, so the expected char goes through
        // unsigned char first. Offset 8 + 4096 is the first byte after the magic and one full
        // block.
        EXPECT_EQ(token_getc(), compressed ? 'V' : static_cast<unsigned char>(stream[8 + 4096]));
        EXPECT_EQ(token_close(), nullptr);
    }
}

TEST_F(TokenStreamTest, CompressionSetting) {
    const struct {
        int set;
        int level;
        int data;
    } cases[] = {{0, 0, 0}, {9, 9, 1}, {-1, -1, 1}, {10, -1, 1}, {-2, -1, 1}, {1, 1, 1}, {99, 1, 1}};
    for (const auto& c : cases) {
        token_set_compression(c.set);
        EXPECT_EQ(CompressLevel, c.level) << c.set;
        EXPECT_EQ(CompressData, c.data) << c.set;
    }
}

// Needs a process with no stream left open by an earlier test. got_eof is true here, so a loop
// that reads until the end stops at once even if opening was forgotten.
TEST_F(TokenStreamTest, CallsWithoutAStreamFail) {
    EXPECT_EQ(token_getc(), -1);
    EXPECT_EQ(token_peekc(), -1);
    EXPECT_EQ(token_putc('x'), 0);
    EXPECT_EQ(put_token_integer(0, "N", 1), 0);
    EXPECT_FALSE(is_token("N"));
    EXPECT_FALSE(get_token("N"));
    EXPECT_EQ(get_integer(), 12345678);
    EXPECT_EQ(get_string_no_string_table(), nullptr);
    int length = 3;
    EXPECT_EQ(get_text(&length), nullptr);
    EXPECT_TRUE(got_eof());
    EXPECT_STREQ(token_write_failed(), "no file is currently open");
    EXPECT_STREQ(token_read_failed(), "no file is currently open");
    EXPECT_STREQ(token_close(), "close file failed");
    EXPECT_EQ(get_token_dbfp(), nullptr);
    EXPECT_FALSE(token_stream_is_file());
}

TEST_F(TokenStreamTest, DirectionOfAStream) {
    std::string buffer;
    db_ftoken_init(nullptr, nullptr, "Memory Buffer", &buffer, nullptr, 0, 1);
    EXPECT_STREQ(token_read_failed(), "file is open for output");
    EXPECT_EQ(token_write_failed(), nullptr);
    EXPECT_EQ(token_getc(), -1);
    // The question asked in the wrong direction gets an error text as its answer, but that text is
    // not stored in the stream, which can still be written and closed.
    EXPECT_EQ(token_write_failed(), nullptr);  // a stray read does not fail a writer
    ASSERT_EQ(token_close(), nullptr);

    db_ftoken_init(nullptr, nullptr, "Memory buffer", &buffer, nullptr, 1, 1);
    EXPECT_STREQ(token_write_failed(), "file is open for input");
    EXPECT_EQ(token_putc('x'), 0);
    EXPECT_EQ(token_read_failed(), nullptr);
    ASSERT_EQ(token_close(), nullptr);

    // A stream on no file at all.
    db_ftoken_init(nullptr, nullptr, "none", static_cast<OrvexdProtocol::DBFILE*>(nullptr), 1, 0);
    EXPECT_STREQ(token_read_failed(), "database error");
    EXPECT_STREQ(token_close(), "database error");
}

TEST_F(TokenStreamTest, FileOfTheStream) {
    const std::string file = path("sub/f.dt");
    fs::create_directories(path("sub"));
    OrvexdProtocol::DBFILE* handle = open(file, SWrite);
    db_ftoken_init(nullptr, nullptr, "f", handle, 0, 0);
    EXPECT_EQ(get_token_dbfp(), handle);
    EXPECT_TRUE(token_stream_is_file());
    // The directory alone is returned, without the file's name or a trailing slash.
    EXPECT_EQ(get_token_filepath(), path("sub"));
    // Without closing the file, the stream goes and the file stays usable.
    EXPECT_EQ(token_close_opt(0), nullptr);
    // The handle is still the test's own after token_close_opt(0), so it is closed here, and the
    // file is read back after that.
    EXPECT_EQ(OrvexdProtocol::db_fclose(handle), nullptr);
    EXPECT_EQ(decodeText(readRaw(file)).substr(0, 8), "BINDATA ");
}

}  // namespace
