/*
 * Checks two text helpers. StringStream collects mixed writes and hands out everything so far as a
 * C text, so the text ends at the first null byte, whether it came from std::ends or from
 * elsewhere. ZylString owns a writable copy with a stored length, so it can carry null bytes
 * inside.
 */
#include "general/runtime/string_stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(StringStream, EmptyStreamAnswersEmptyText) {
    StringStream s;
    EXPECT_STREQ("", s.str());
}

TEST(StringStream, WritesEveryKindAndAnswersAllSoFarEachTime) {
    StringStream s;
    s << "id=" << 42 << ' ' << -7L << ' ' << 4000000000u << ' ' << 9000000000LL;
    EXPECT_STREQ("id=42 -7 4000000000 9000000000", s.str());
    // str() may be called again and still sees later writes.
    s << std::string("; ") << static_cast<unsigned long>(18446744073709551615ul) << std::endl;
    EXPECT_STREQ("id=42 -7 4000000000 9000000000; 18446744073709551615\n", s.str());
    EXPECT_STREQ(s.str(), s.str());
}

TEST(StringStream, StringsAreWrittenAsCTexts) {
    StringStream s;
    // The seven bytes are cut at the embedded null, leaving "abc". The null pointer adds nothing
    // and does not stop the "!" that follows.
    s << std::string("abc\0def", 7) << static_cast<const char*>(nullptr) << "!";
    EXPECT_STREQ("abc!", s.str());
}

TEST(StringStream, EndsTerminatesTheText) {
    StringStream s;
    s << "before" << std::ends << "after";
    EXPECT_STREQ("before", s.str());
}

TEST(StringStream, ManipulatorsApplyToTheStream) {
    StringStream s;
    s << std::hex << 255 << std::dec << ' ' << 255;
    EXPECT_STREQ("ff 255", s.str());
}

TEST(ZylString, CopiesTheTextAndItsLength) {
    const char* source = "/data/dir/file";
    ZylString a(source);
    EXPECT_STREQ(source, a.c_str());
    EXPECT_NE(source, a.c_str());
    EXPECT_EQ(14, a.length());
    char* writable = a;
    writable[0] = '#';
    EXPECT_STREQ("#data/dir/file", a.c_str());
    EXPECT_STREQ("/data/dir/file", source);

    ZylString b(std::string("x\0y", 3));
    EXPECT_EQ(3, b.length());
    // Four bytes are compared to include the terminator behind the three counted ones.
    EXPECT_EQ(0, memcmp(b.c_str(), "x\0y", 4));

    ZylString none(static_cast<const char*>(nullptr));
    EXPECT_STREQ("", none.c_str());
    EXPECT_EQ(0, none.length());
}

}  // namespace
