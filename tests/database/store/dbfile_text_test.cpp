// Text-mode bytes on disk and back: what a database file stores for LF, CR,
// 0x1A and 0x01 wherever they stand, and that every written sequence reads
// back unchanged, also across the 6144-byte chunks the file requests read.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "database/store/dbfile.h"
#include "tests/database/store/temp_data_dir.h"

using File = OrvexdProtocol::DBFILE;

namespace {

// Both helpers open with policy 0, which adds no suffix. The name a test passes is thus the file
// on disk, and readBytes shows the stored bytes next to the decoded ones from readFile.
class DbFileText : public TempDataDir {
protected:
    const char* writeFile(const std::string& name, const std::string& bytes, const char* mode = SWrite) {
        File* file = nullptr;
        const char* error = OrvexdProtocol::db_fcopen_proc(path(name).c_str(), mode, &file, nullptr, 0);
        if (error) return error;
        int done = -1;
        error = OrvexdProtocol::db_fwrite(file, int(bytes.size()), bytes.data(), &done);
        // done counts the caller's bytes, not the encoded ones: writing "a\nb" reports 3 although
        // 4 bytes are stored. After an error the expression compares done with itself, so the
        // count matters only on success.
        EXPECT_EQ(error ? done : int(bytes.size()), done);
        // The file is closed even if the write failed, and the write error takes precedence over
        // the one from closing.
        const char* closeError = OrvexdProtocol::db_fclose(file);
        return error ? error : closeError;
    }

    // Reads the whole file in chunks of the given size.
    std::string readFile(const std::string& name, int chunk, const char* mode = SRead) {
        File* file = nullptr;
        EXPECT_EQ(OrvexdProtocol::db_fcopen_proc(path(name).c_str(), mode, &file, nullptr, 0), nullptr);
        // Returning a text that no test expects makes the comparison in the caller fail without a
        // null file being used.
        if (!file) return "<open failed>";
        std::string result;
        std::vector<char> buffer(static_cast<size_t>(chunk));
        // A short read ends the loop. If the length is an exact multiple of the chunk, one more
        // read returns 0 bytes: three bytes with a chunk of 1 take four reads. By then the end
        // flag must be set, which is checked after the loop.
        for (;;) {
            int done = -1;
            const char* error = OrvexdProtocol::db_fread(file, chunk, buffer.data(), &done);
            EXPECT_EQ(error, nullptr);
            result.append(buffer.data(), size_t(done));
            if (error || done < chunk) break;
        }
        EXPECT_TRUE(OrvexdProtocol::db_feof(file));
        EXPECT_EQ(OrvexdProtocol::db_fclose(file), nullptr);
        return result;
    }
};

// plain is what the program writes or reads, and onDisk is what the file holds.
struct Encoding {
    const char* label;
    std::string plain;
    std::string onDisk;
};

TEST_F(DbFileText, StoresTheEncodingOnDisk) {
    // LF gets a CR in front, 0x1A becomes 0x01 0x02, 0x01 is doubled and a lone CR stays. Doubling
    // keeps the code unambiguous: plain 0x01 0x02 is stored as 0x01 0x01 0x02, so it cannot be
    // mistaken for 0x1A. The literals are split before "b" because a hex escape would otherwise
    // take that letter as another digit.
    const Encoding cases[] = {
        {"LF", "a\nb", "a\r\nb"},
        {"0x1A",
         std::string("a\x1A"
                     "b"),
         std::string("a\x01\x02"
                     "b")},
        {"0x01",
         std::string("a\x01"
                     "b"),
         std::string("a\x01\x01"
                     "b")},
        {"CR LF", "a\r\nb", "a\r\r\nb"},
        {"lone CR at the end", "ab\r", "ab\r"},
        {"0x01 at the end", std::string("ab\x01"), std::string("ab\x01\x01")},
        {"0x01 then 0x02", std::string("\x01\x02"), std::string("\x01\x01\x02")},
        {"only LFs", "\n\n", "\r\n\r\n"},
        {"high bytes", "\xff\x80\xb0", "\xff\x80\xb0"},
    };
    for (const Encoding& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_EQ(writeFile("t", c.plain), nullptr);
        EXPECT_EQ(readBytes(path("t")), c.onDisk);
        EXPECT_EQ(readFile("t", 6144), c.plain);
        // With a chunk of 1, every call returns a single decoded byte, so a stored pair must be
        // decoded correctly however little room the caller offers.
        EXPECT_EQ(readFile("t", 1), c.plain);
    }
}

TEST_F(DbFileText, DecodesWhatOtherWritersLeft) {
    // An 0x01 that does not start a known pair, or that ends the file, is returned as it stands
    // and is not an error. In CR CR LF only the second CR belongs to the line feed, so the result
    // is CR LF.
    const Encoding cases[] = {
        {"last byte 0x01", std::string("ab\x01"), std::string("ab\x01")},
        {"0x01 before another byte", std::string("\x01x"), std::string("\x01x")},
        {"last byte CR", "ab\r", "ab\r"},
        {"CR before another byte", "\rx", "\rx"},
        {"CR CR LF", "\r\n", "\r\r\n"},
    };
    for (const Encoding& c : cases) {
        SCOPED_TRACE(c.label);
        writeBytes(path("t"), c.onDisk);
        EXPECT_EQ(readFile("t", 6144), c.plain);
        EXPECT_EQ(readFile("t", 1), c.plain);
    }
}

// Every special byte at every position, including the last byte of the first
// 6144-byte chunk, the first byte of the next one and the end of the file.
TEST_F(DbFileText, SpecialBytesAtEveryPositionSurviveChunkedReads) {
    const char specials[] = {'\n', '\r', '\x1A', '\x01'};
    // The long lengths lie just below, at and just above one chunk of 6144 bytes. Since encoding
    // adds a byte, a text of 6144 with one LF takes 6145 on disk.
    const size_t lengths[] = {1, 2, 7, 6143, 6144, 6145};
    for (size_t length : lengths) {
        std::vector<size_t> positions;
        if (length <= 8) {
            for (size_t p = 0; p < length; ++p) positions.push_back(p);
        } else {
            // Trying every position would be slow for long texts, so only the start, the middle,
            // the two places around the chunk's end and the last byte are used.
            positions = {0, 1, length / 2, 6142, 6143, length - 1};
        }
        for (char special : specials) {
            for (size_t position : positions) {
                // Position 6143 lies outside the text of length 6143, whose last index is 6142.
                if (position >= length) continue;
                SCOPED_TRACE("length " + std::to_string(length) + " special " + std::to_string(int(special)) + " at " +
                             std::to_string(position));
                std::string plain(length, 'x');
                plain[position] = special;
                ASSERT_EQ(writeFile("t", plain), nullptr);
                // Exactly one special byte is present, and each kind but CR takes one extra byte
                // on disk.
                EXPECT_EQ(readBytes(path("t")).size(), length + (special == '\r' ? 0 : 1));
                EXPECT_EQ(readFile("t", 6144), plain);
            }
        }
    }
}

TEST_F(DbFileText, BinaryModesStoreBytesUnchanged) {
    // The explicit length is needed because the zero byte would otherwise end the string early.
    std::string bytes("\x01\x02\r\n\x00z", 6);
    ASSERT_EQ(writeFile("b", bytes, SWriteBinary), nullptr);
    EXPECT_EQ(readBytes(path("b")), bytes);
    EXPECT_EQ(readFile("b", 6144, SReadBinary), bytes);
    // The same six bytes read in text mode shrink to four: 0x01 0x02 becomes 0x1A, CR LF becomes
    // LF, and the zero byte and "z" pass unchanged.
    EXPECT_EQ(readFile("b", 6144, SRead), std::string("\x1A\n\x00z", 4));
}

TEST_F(DbFileText, AppendAddsEncodedBytes) {
    ASSERT_EQ(writeFile("a", "x\n"), nullptr);
    // Encoding applies to appended bytes as well, and the existing ones are not encoded a second
    // time.
    ASSERT_EQ(writeFile("a", "y\n", SAppend), nullptr);
    EXPECT_EQ(readBytes(path("a")), "x\r\ny\r\n");
}

// The end of input sets flags only: the descriptor stays open until
// db_fclose, so the handle in the open-file table never names a reused one.
TEST_F(DbFileText, EndOfInputKeepsTheDescriptorUntilClose) {
    // Each ending decodes to three bytes, although the last one takes four on disk. A final CR or
    // 0x01 is the delicate case, since the decoder has to look for a following byte to know what
    // it means.
    const std::string endings[] = {"abc", "ab\r", std::string("ab\x01\x01")};
    for (const std::string& onDisk : endings) {
        writeBytes(path("e"), onDisk);
        File* file = nullptr;
        ASSERT_EQ(OrvexdProtocol::db_fcopen_proc(path("e").c_str(), SRead, &file, nullptr, 0), nullptr);
        // The descriptor number is saved now because the file object may not be used after
        // db_fclose.
        const int fd = file->getHandle();
        char buffer[16];
        int done = 0;
        EXPECT_EQ(OrvexdProtocol::db_fread(file, sizeof buffer, buffer, &done), nullptr);
        EXPECT_EQ(done, 3);
        EXPECT_TRUE(OrvexdProtocol::db_feof(file));
        // fcntl with F_GETFD fails with -1 for a closed descriptor, so it tests the descriptor
        // without touching the read position.
        EXPECT_NE(fcntl(fd, F_GETFD), -1) << "descriptor closed at the end of input";
        // A kept-open file comes back from the end by seeking.
        EXPECT_EQ(OrvexdProtocol::db_fseek(file, 0), nullptr);
        // Seeking must clear the end flag, or the second read could not return the same three
        // bytes.
        EXPECT_FALSE(OrvexdProtocol::db_feof(file));
        EXPECT_EQ(OrvexdProtocol::db_fread(file, sizeof buffer, buffer, &done), nullptr);
        EXPECT_EQ(done, 3);
        EXPECT_EQ(OrvexdProtocol::db_fclose(file), nullptr);
        EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    }
}

TEST_F(DbFileText, ByteOperationsRefuseMisuse) {
    writeBytes(path("r"), "abc");
    File* reader = nullptr;
    ASSERT_EQ(OrvexdProtocol::db_fcopen_proc(path("r").c_str(), SRead, &reader, nullptr, 0), nullptr);
    File* writer = nullptr;
    ASSERT_EQ(OrvexdProtocol::db_fcopen_proc(path("w").c_str(), SWrite, &writer, nullptr, 0), nullptr);
    char buffer[4];
    // The value 7 makes it visible that a refused read sets the count to 0.
    int done = 7;
    int byte = 0;
    EXPECT_STREQ(OrvexdProtocol::db_fread(reader, 0, buffer, &done), "database error");
    EXPECT_EQ(done, 0);
    EXPECT_STREQ(OrvexdProtocol::db_fread(reader, 4, nullptr, &done), "database error");
    EXPECT_STREQ(OrvexdProtocol::db_fread(writer, 4, buffer, &done), "database error");
    EXPECT_STREQ(OrvexdProtocol::db_fread(nullptr, 4, buffer, &done), "database error");
    EXPECT_STREQ(OrvexdProtocol::db_fwrite(reader, 1, "x", &done), "database error");
    EXPECT_STREQ(OrvexdProtocol::db_fwrite(writer, -1, "x", &done), "database error");
    // Writing zero bytes is allowed and succeeds, unlike reading zero bytes, which is refused
    // above.
    EXPECT_EQ(OrvexdProtocol::db_fwrite(writer, 0, "x", &done), nullptr);
    EXPECT_STREQ(OrvexdProtocol::db_fputchar(reader, 'x'), "database error");
    EXPECT_STREQ(OrvexdProtocol::db_fgetchar(writer, &byte), "database error");
    EXPECT_STREQ(OrvexdProtocol::db_fseek(reader, -1), "database error");
    // Only read files can be repositioned. A write file refuses even a seek to offset 0.
    EXPECT_STREQ(OrvexdProtocol::db_fseek(writer, 0), "database error");
    // Null and write files count as being at the end, so a loop that runs until db_feof stops for
    // them too.
    EXPECT_TRUE(OrvexdProtocol::db_feof(nullptr));
    EXPECT_TRUE(OrvexdProtocol::db_feof(writer));
    EXPECT_FALSE(OrvexdProtocol::db_fisread(writer));
    EXPECT_TRUE(OrvexdProtocol::db_fisread(reader));
    EXPECT_FALSE(OrvexdProtocol::db_fisquery(reader));
    EXPECT_EQ(OrvexdProtocol::db_fclose(reader), nullptr);
    EXPECT_EQ(OrvexdProtocol::db_fclose(writer), nullptr);
}

TEST_F(DbFileText, ReadAndWriteMethodsThrowTheErrorText) {
    File* writer = nullptr;
    ASSERT_EQ(OrvexdProtocol::db_fcopen_proc(path("w").c_str(), SWrite, &writer, nullptr, 0), nullptr);
    char buffer[4];
    int done = 0;
    // The read and write methods throw the error text as a const char*, where the db_ functions
    // return it. A handler for std::exception would not catch it.
    try {
        writer->read(4, buffer, &done);
        ADD_FAILURE() << "no throw";
    } catch (const char* text) {
        EXPECT_STREQ(text, "database error");
    }
    // The failed read leaves the writer usable. The count is again that of the plain bytes, 3,
    // while the file gets 4.
    writer->write(3, "a\nb", &done);
    EXPECT_EQ(done, 3);
    EXPECT_EQ(OrvexdProtocol::db_fclose(writer), nullptr);
    EXPECT_EQ(readBytes(path("w")), "a\r\nb");
}

// Block reads give the same bytes and the same end flags, call by call, as
// decoding one byte at a time with db_fgetchar, for dense runs of CR, LF,
// 0x01 and 0x02 in any order (what a damaged or foreign file may hold) and
// chunk sizes that split pairs everywhere.
TEST_F(DbFileText, BlockReadsMatchByteDecoding) {
    const char alphabet[] = {'\r', '\n', '\x01', '\x02', '\x1A', 'x'};
    // The fixed seed gives the same file contents on every run, so a failure can be repeated.
    uint32_t random = 12345;
    const size_t sizes[] = {0, 1, 2, 3, 17, 200, 5000, 13000};
    const int chunks[] = {1, 2, 3, 7, 16, 33, 4096, 6144};
    for (size_t size : sizes) {
        for (int dense = 0; dense < 2; ++dense) {
            std::string onDisk;
            for (size_t i = 0; i < size; ++i) {
                random = random * 1103515245u + 12345u;
                // The high bits are used because the low bits of such a generator repeat after
                // short cycles. Dense files draw from 6 values, five of them special, and sparse
                // ones from 64, so pairs are either packed together or mostly isolated among
                // letters.
                unsigned pick = (random >> 16) % (dense ? 6 : 64);
                onDisk += pick < 5 ? alphabet[pick] : char('a' + pick % 26);
            }
            writeBytes(path("m"), onDisk);
            for (int chunk : chunks) {
                SCOPED_TRACE("size " + std::to_string(size) + " dense " + std::to_string(dense) + " chunk " +
                             std::to_string(chunk));
                // Two handles on the same file keep separate positions, so block reads and byte
                // reads can advance side by side.
                File* blocks = nullptr;
                File* bytes = nullptr;
                ASSERT_EQ(OrvexdProtocol::db_fcopen_proc(path("m").c_str(), SRead, &blocks, nullptr, 0), nullptr);
                ASSERT_EQ(OrvexdProtocol::db_fcopen_proc(path("m").c_str(), SRead, &bytes, nullptr, 0), nullptr);
                std::vector<char> buffer(static_cast<size_t>(chunk));
                // The limit only guards against a read that never reports the end. The largest
                // case, 13000 bytes with a chunk of 1, needs at most 13001 calls.
                for (int call = 0; call < 100000; ++call) {
                    int done = -1;
                    ASSERT_EQ(OrvexdProtocol::db_fread(blocks, chunk, buffer.data(), &done), nullptr);
                    std::string expected;
                    // The byte reader stops as soon as it has a full chunk and does not try for
                    // one more. An extra read could set its end flag early and spoil the
                    // comparison of flags below.
                    while (int(expected.size()) < chunk) {
                        int byte = 0;
                        ASSERT_EQ(OrvexdProtocol::db_fgetchar(bytes, &byte), nullptr);
                        // A negative value marks the end of input; the call itself still succeeds.
                        if (byte < 0) break;
                        expected += char(byte);
                    }
                    ASSERT_EQ(std::string(buffer.data(), size_t(done)), expected) << "call " << call;
                    ASSERT_EQ(OrvexdProtocol::db_feof(blocks), OrvexdProtocol::db_feof(bytes)) << "call " << call;
                    // Only an empty read ends the loop, not a short one, so the call after the
                    // last data is compared too.
                    if (done == 0) break;
                }
                EXPECT_TRUE(OrvexdProtocol::db_feof(blocks));
                EXPECT_EQ(OrvexdProtocol::db_fclose(blocks), nullptr);
                EXPECT_EQ(OrvexdProtocol::db_fclose(bytes), nullptr);
            }
        }
    }
}

}  // namespace
