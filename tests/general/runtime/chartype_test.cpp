/*
 * Checks a character classification table and two families of predicates over it, then the case
 * and ASCII folding functions. Each row names one character and the answers wanted for it, so the
 * two tables of cases work as a specification: the first fixes the raw bits, the second what each
 * predicate makes of them. Characters are Latin-1 codes from 0 to 255, with -1 as a legal value
 * that belongs to no class.
 */
#include "general/runtime/chartype.h"

#include <gtest/gtest.h>

namespace {

TEST(CharType, TableClassifiesLatin1) {
    // The rows sit on both edges of each range, where an off-by-one would show. Bits add up: 'A'
    // is 0x89, which is printable 0x80, hexadecimal digit 0x08 and upper case 0x01.
    struct Case {
        int c;
        unsigned char bits;
    } cases[] = {
        {-1, 0x00},  {0, 0x20},   {8, 0x20},   {9, 0x30},   {13, 0x30},  {14, 0x20},  {' ', 0x90}, {'!', 0xC0},
        {'/', 0xC0}, {'0', 0x8C}, {'9', 0x8C}, {':', 0xC0}, {'@', 0xC0}, {'A', 0x89}, {'F', 0x89}, {'G', 0x81},
        {'Z', 0x81}, {'[', 0xC0}, {'`', 0xC0}, {'a', 0x8A}, {'f', 0x8A}, {'g', 0x82}, {'z', 0x82}, {'~', 0xC0},
        {127, 0x20}, {128, 0x00}, {159, 0x00}, {160, 0x80}, {161, 0xC0}, {191, 0xC0}, {192, 0x81}, {214, 0x81},
        {215, 0xC0}, {216, 0x81}, {222, 0x81}, {223, 0x82}, {246, 0x82}, {247, 0xC0}, {248, 0x82}, {255, 0x82},
    };
    // The table is shifted by one entry so that -1 can be looked up: it reads index 0, and 'A'
    // (65) reads index 66.
    for (const Case& k : cases) EXPECT_EQ(_BType_[k.c + 1], k.bits) << "byte " << k.c;
}

TEST(CharType, PredicatesReadTheirBits) {
    struct Case {
        int c;
        bool alpha, upper, lower, digit, xdigit, space, punct, alnum, print, graph, cntrl;
    } cases[] = {
        {'A', 1, 1, 0, 0, 1, 0, 0, 1, 1, 1, 0},  {'q', 1, 0, 1, 0, 0, 0, 0, 1, 1, 1, 0},
        {'7', 0, 0, 0, 1, 1, 0, 0, 1, 1, 1, 0},  {' ', 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0},
        {'\t', 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, {'%', 0, 0, 0, 0, 0, 0, 1, 0, 1, 1, 0},
        {0xE9, 1, 0, 1, 0, 0, 0, 0, 1, 1, 1, 0}, {0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0},
        {0x85, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {-1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    };
    // Answers are compared with bool, so a predicate must give exactly 0 or 1; a raw mask such as
    // 0x80 would not equal true.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.c);
        EXPECT_EQ(zyl_iswalpha(k.c), k.alpha);
        EXPECT_EQ(zyl_iswupper(k.c), k.upper);
        EXPECT_EQ(zyl_iswlower(k.c), k.lower);
        EXPECT_EQ(zyl_iswdigit(k.c), k.digit);
        EXPECT_EQ(zyl_iswxdigit(k.c), k.xdigit);
        EXPECT_EQ(zyl_iswspace(k.c), k.space);
        EXPECT_EQ(zyl_iswpunct(k.c), k.punct);
        EXPECT_EQ(zyl_iswalnum(k.c), k.alnum);
        EXPECT_EQ(zyl_iswprint(k.c), k.print);
        EXPECT_EQ(zyl_iswgraph(k.c), k.graph);
        EXPECT_EQ(zyl_iswcntrl(k.c), k.cntrl);
        // The default table is the same table.
        EXPECT_EQ(char_isalpha(k.c), k.alpha);
        EXPECT_EQ(char_isupper(k.c), k.upper);
        EXPECT_EQ(char_islower(k.c), k.lower);
        EXPECT_EQ(char_isdigit(k.c), k.digit);
        EXPECT_EQ(char_isxdigit(k.c), k.xdigit);
        EXPECT_EQ(char_isspace(k.c), k.space);
        EXPECT_EQ(char_ispunct(k.c), k.punct);
        EXPECT_EQ(char_isalnum(k.c), k.alnum);
        EXPECT_EQ(char_isprint(k.c), k.print);
        EXPECT_EQ(char_isgraph(k.c), k.graph);
        EXPECT_EQ(char_iscntrl(k.c), k.cntrl);
    }
}

TEST(CharType, SignedCharsAreTakenByTheirByte) {
    // As a signed char this is -23, which would index before the table if it were not first turned
    // into byte 0xE9.
    char e = '\xE9';  // negative where char is signed
    EXPECT_TRUE(zyl_iswlower(e));
    EXPECT_TRUE(zyl_iswalpha(static_cast<char>('\xC9')));
}

TEST(CharType, FoldingIsAsciiOnly) {
    EXPECT_EQ(zyl_towupper('a'), 'A');
    EXPECT_EQ(zyl_towupper('z'), 'Z');
    EXPECT_EQ(zyl_towlower('Q'), 'q');
    EXPECT_EQ(zyl_towupper(0xE9), 0xE9);  // a lower-case letter in the table, not folded
    EXPECT_EQ(zyl_towlower(0xC9), 0xC9);
    // '{' follows 'z' and '@' precedes 'A', so these two catch a range that is one too wide.
    EXPECT_EQ(zyl_towupper('{'), '{');
    EXPECT_EQ(zyl_towlower('@'), '@');
    EXPECT_EQ(zyl_towascii(0xE9), 0x69);
}

}  // namespace
