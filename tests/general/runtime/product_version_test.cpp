/*
 * Pins down how ProductVersionID reads, prints and compares versions of two to four integer parts.
 * Text goes in through validString, setString or the string constructor, which must agree on what
 * is valid, and comes out through getString and the part getters. A failed parse drops validity
 * but leaves the text and numbers of the last good parse, and comparison looks at the numbers
 * alone.
 */
#include "general/runtime/product_version.h"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(ProductVersionID, ParsesTwoToFourParts) {
    // A part may carry a sign and have blanks around it, but it may not be empty, and parts not
    // given read as 0. It must also fit an int: 2147483647 passes and 2147483648 fails.
    const struct {
        const char* text;
        bool valid;
        int major, minor, release, patch;
    } cases[] = {
        {"9.5.0.7", true, 9, 5, 0, 7},
        {"9.5", true, 9, 5, 0, 0},
        {"10.2.3", true, 10, 2, 3, 0},
        {" 9 . 5 .1", true, 9, 5, 1, 0},
        {"-1.+2", true, -1, 2, 0, 0},
        {"2147483647.0", true, 2147483647, 0, 0, 0},
        {"9", false, 0, 0, 0, 0},
        {"", false, 0, 0, 0, 0},
        {"9.5.0.7.1", false, 0, 0, 0, 0},
        {"9.5.0.7.", false, 0, 0, 0, 0},
        {"9.5.", false, 0, 0, 0, 0},
        {"9..5", false, 0, 0, 0, 0},
        {".9.5", false, 0, 0, 0, 0},
        {"9. .5", false, 0, 0, 0, 0},
        {"9.5a", false, 0, 0, 0, 0},
        {"9.0x5", false, 0, 0, 0, 0},
        {"2147483648.0", false, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ProductVersionID::validString(c.text), c.valid) << c.text;
        // A new object for each row, so that a rejected text leaves the empty string and not the
        // text of an earlier row.
        ProductVersionID v;
        EXPECT_EQ(v.setString(c.text), c.valid) << c.text;
        EXPECT_EQ(v.isValid(), c.valid) << c.text;
        EXPECT_EQ(ProductVersionID(std::string(c.text)).isValid(), c.valid) << c.text;
        if (!c.valid) {
            EXPECT_EQ(v.getString(), "") << c.text;
            continue;
        }
        EXPECT_EQ(v.getString(), c.text);  // kept as given, blanks and all
        EXPECT_EQ(v.getMajor(), c.major) << c.text;
        EXPECT_EQ(v.getMinor(), c.minor) << c.text;
        EXPECT_EQ(v.getRelease(), c.release) << c.text;
        EXPECT_EQ(v.getPatch(), c.patch) << c.text;
    }
}

TEST(ProductVersionID, FailedParseKeepsTheText) {
    ProductVersionID v;
    ASSERT_TRUE(v.setString("9.5.1.2"));
    EXPECT_FALSE(v.setString("nonsense"));
    EXPECT_FALSE(v.isValid());
    EXPECT_EQ(v.getString(), "9.5.1.2");
    // A shorter version clears the parts it does not give.
    EXPECT_TRUE(v.setString("3.4"));
    EXPECT_EQ(v.getRelease(), 0);
    EXPECT_EQ(v.getPatch(), 0);
}

TEST(ProductVersionID, BuiltFromNumbers) {
    ProductVersionID v(9, 5, 0, 7);
    EXPECT_TRUE(v.isValid());
    EXPECT_EQ(v.getString(), "9.5.0.7");
    EXPECT_EQ(ProductVersionID(-1, 0, 0, 2).getString(), "-1.0.0.2");
    ProductVersionID none;
    EXPECT_FALSE(none.isValid());
    EXPECT_EQ(none.getString(), "");
    EXPECT_EQ(none, ProductVersionID(0, 0, 0, 0));
}

TEST(ProductVersionID, ComparesPartByPart) {
    ProductVersionID parsed("9.5.0.7");
    EXPECT_TRUE(parsed == ProductVersionID(9, 5, 0, 7));
    const struct {
        ProductVersionID low, high;
    } ordered[] = {
        {ProductVersionID(9, 9, 0, 0), ProductVersionID(9, 10, 0, 0)},
        {ProductVersionID(8, 99, 99, 99), ProductVersionID(9, 0, 0, 0)},
        {ProductVersionID(9, 5, 0, 6), ProductVersionID(9, 5, 0, 7)},
        {ProductVersionID(9, 5, 0, 7), ProductVersionID(9, 5, 1, 0)},
        {ProductVersionID(-1, 0, 0, 0), ProductVersionID()},
        {ProductVersionID(), ProductVersionID("0.1")},
    };
    for (const auto& c : ordered) {
        const ProductVersionID& a = c.low;
        const ProductVersionID& b = c.high;
        EXPECT_TRUE(a < b) << a.getString() << " " << b.getString();
        EXPECT_TRUE(a <= b);
        EXPECT_TRUE(a != b);
        EXPECT_FALSE(a == b);
        EXPECT_FALSE(a > b);
        EXPECT_FALSE(a >= b);
        EXPECT_TRUE(b > a);
        EXPECT_TRUE(b >= a);
        EXPECT_FALSE(b < a);
        EXPECT_FALSE(b <= a);
    }
    // Validity and text play no part.
    ProductVersionID invalid;
    // The good parse sets 9, 5, 0, 7 and the bad one takes only the validity away, so the object
    // still equals parsed.
    invalid.setString("9.5.0.7");
    invalid.setString("x");
    EXPECT_TRUE(invalid == parsed);
    EXPECT_TRUE(ProductVersionID("9.5") == ProductVersionID(9, 5, 0, 0));
    EXPECT_TRUE(parsed <= parsed);
    EXPECT_TRUE(parsed >= parsed);
}

}  // namespace
