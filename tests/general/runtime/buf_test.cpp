/*
 * Checks the text buffer and the printf-style formatters built around it, mostly by comparing
 * exact content, length and capacity. Buffers from NewBuf grow when an append does not fit, while
 * those from MkBuf keep their size and cut the text off with dots unless an overflow callback
 * makes room. The formatter tests then send long and unusual values through both kinds, and
 * through the functions that return or extend a string.
 */
#include "general/runtime/buf.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct BufDeleter {
    void operator()(BUF* b) const { BufDelete(b); }
};
using BufPtr = std::unique_ptr<BUF, BufDeleter>;

TEST(Buf, NewBufGrowsToHoldTheWholeText) {
    BufPtr b(NewBuf());
    ASSERT_TRUE(b);
    EXPECT_EQ(b->capacity, 20);
    std::string text(100, 'q');
    BufCat(b.get(), text.c_str());
    // Growing by half gives 30, too little for 100 characters, so the length of the new text is
    // added on top: 130.
    EXPECT_EQ(b->capacity, 20 * 3 / 2 + 100);
    EXPECT_EQ(b->length, 100);
    EXPECT_EQ(text, b->getContent());
}

TEST(Buf, GrowthByHalfWhenThatSuffices) {
    BufPtr b(NewBuf());
    BufCat(b.get(), "0123456789012345");  // 16 of 20
    BufCat(b.get(), "abcdefgh");  // 24 > 20, fits into 30
    EXPECT_EQ(b->capacity, 30);
    EXPECT_STREQ(b->getContent(), "0123456789012345abcdefgh");
    EXPECT_EQ(b->length, 24);
}

TEST(Buf, ManyAppendsKeepEverything) {
    BufPtr b(NewBuf());
    std::string want;
    for (int i = 0; i < 20000; ++i) {
        std::string piece = std::to_string(i) + ",";
        BufCat(b.get(), piece.c_str());
        want += piece;
    }
    EXPECT_EQ(want, b->getContent());
    EXPECT_EQ(b->length, static_cast<int>(want.size()));
    EXPECT_LE(b->length, b->capacity);
}

TEST(Buf, WithoutCallbackTextIsCutOffWithDots) {
    // Dots replace the end of the new text, never text already there. With capacity 10, seven
    // letters and three dots remain of sixteen letters; with two places free only two dots fit.
    struct Case {
        int capacity;
        const char* before;
        const char* text;
        const char* want;
    } cases[] = {
        {10, "", "abcdefghijklmnop", "abcdefg..."},
        {10, "", "abcdefghij", "abcdefghij"},  // exactly fits
        {10, "abcdefg", "xyzw", "abcdefg..."},  // 3 free: dots only
        {10, "abcdefgh", "xyz", "abcdefgh.."},  // 2 free
        {10, "abcdefghij", "x", "abcdefghij"},  // full: nothing changes
        {2, "", "abc", ".."},
        {0, "", "abc", ""},
    };
    for (const Case& c : cases) {
        BufPtr b(MkBuf(c.capacity));
        BufCat(b.get(), c.before);
        BufCat(b.get(), c.text);
        EXPECT_STREQ(b->getContent(), c.want) << c.capacity << " " << c.before << "+" << c.text;
        EXPECT_EQ(b->length, static_cast<int>(strlen(c.want)));
        EXPECT_EQ(b->capacity, c.capacity);
    }
}

TEST(Buf, CallbackIsCalledOncePerAppend) {
    // Static because a lambda passed as a plain function pointer cannot capture. It is set to 0
    // separately so that a repeated run starts afresh.
    static int calls;
    calls = 0;
    BufPtr b(MkBuf(4));
    SetBufOverFlow(b.get(), [](BUF*, int) { ++calls; });  // grows nothing
    BufCat(b.get(), "abcdefgh");
    EXPECT_EQ(calls, 1);
    EXPECT_STREQ(b->getContent(), "a...");
}

TEST(Buf, NullTextAndEmpty) {
    BufPtr b(NewBuf());
    BufCat(b.get(), nullptr);
    EXPECT_EQ(b->length, 0);
    BufCat(b.get(), "abc");
    // Emptying keeps the storage: the returned pointer is the buffer's own content.
    EXPECT_EQ(BufEmpty(b.get()), b->getContent());
    EXPECT_STREQ(b->getContent(), "");
    EXPECT_EQ(b->length, 0);
    BufDelete(nullptr);
}

TEST(Buf, FormattersNeverOverflow) {
    std::string longText(5000, 'z');
    char hexFloat[64];
    // The expected text for %a and %Le comes from snprintf, since their output differs between
    // platforms.
    snprintf(hexFloat, sizeof hexFloat, "%a", 3.14159);
    BufPtr b(NewBuf());
    BufSprl(b.get(), "%e|", -1e-300);
    BufSpr(b.get(), "%s|", longText.c_str());
    BufSprl(b.get(), "%zu|%jd|", SIZE_MAX, INTMAX_MIN);
    BufSpr(b.get(), "%a|%Le", 3.14159, -1e-4000L);
    char tail[128];
    snprintf(tail, sizeof tail, "%s|%Le", hexFloat, -1e-4000L);
    std::string want = "-1.000000e-300|" + longText + "|18446744073709551615|-9223372036854775808|" + tail;
    EXPECT_EQ(want, b->getContent());

    BufPtr cut(MkBuf(8));
    BufSprl(cut.get(), "%s", longText.c_str());  // no callback: cut off, not overrun
    EXPECT_STREQ(cut->getContent(), "zzzzz...");
}

TEST(Buf, ScopedBuffer) {
    BUFFER buffer;
    BufSprl(buffer, "%d-%s", 7, "seven");
    EXPECT_STREQ(buffer.c_str(), "7-seven");
    EXPECT_EQ(buffer.get()->length, 7);
}

TEST(Format, StrSprlAndStringSprl) {
    char* text = StrSprl("%s=%05d", "id", 42);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "id=00042");
    // The caller owns the result of StrSprl and releases it with free.
    free(text);
    std::string longText(3000, 'y');
    text = StrSprl("%s%e", longText.c_str(), -1e-300);
    EXPECT_EQ(longText + "-1.000000e-300", text);
    free(text);
    text = StrSprl("%s", "");
    EXPECT_STREQ(text, "");
    free(text);

    std::string target = "keep:";
    StringSprl(target, "%d/%s", -3, "x");
    StringSprlNLS(target, "%s", longText.c_str());
    EXPECT_EQ(target, "keep:-3/x" + longText);
    StringSprl(target, "%s", "");
    // The formatters append: "keep:" has 5 characters and "-3/x" has 4, which gives the 9. The
    // empty result adds nothing.
    EXPECT_EQ(target.size(), 9 + longText.size());
}

}  // namespace
