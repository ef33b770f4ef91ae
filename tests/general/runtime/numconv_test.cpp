/*
 * Runs the integer and real parsers over tables of texts and checks the formatter that appends to
 * a string. A parser answers 1 or 0 and writes the number through a pointer; null and blank text
 * count as a valid zero. The two differ on a lone sign: "-" is refused as an integer but read as
 * 0.0 as a real.
 */
#include "general/runtime/numconv.h"

#include <gtest/gtest.h>

namespace {

TEST(NumConv, StrtointIsStrict) {
    struct Case {
        const char* text;
        int ok, value;
    } cases[] = {
        {nullptr, 1, 0},
        {"", 1, 0},
        {" \t\n", 1, 0},
        {" 42 ", 1, 42},
        {"42", 1, 42},
        {"+7", 1, 7},
        {"-0", 1, 0},
        {"\v-19\f", 1, -19},
        {"2147483647", 1, 2147483647},
        {"-2147483648", 1, -2147483647 - 1},
        {"007", 1, 7},
        {"42a", 0, 0},
        {"-", 0, 0},
        {"+", 0, 0},
        {"2147483648", 0, 0},
        {"-2147483649", 0, 0},
        {"99999999999999999999", 0, 0},
        {"4 2", 0, 0},
        {"0x10", 0, 0},
        {"--1", 0, 0},
        {"1.0", 0, 0},
        {"\xA0"
         "1",
         0, 0},  // no-break space is not a blank
    };
    for (const Case& c : cases) {
        // No row expects this start value, so an accepted text whose result was never written
        // fails below.
        int value = 12345;
        EXPECT_EQ(strtoint(c.text, &value), c.ok) << (c.text ? c.text : "(null)");
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
}

TEST(NumConv, StrtorealIsStrict) {
    // A bare exponent letter is dropped, so "1.5e" gives 1.5, but "1.5e+" is refused.
    struct Case {
        const char* text;
        int ok;
        double value;
    } cases[] = {
        {nullptr, 1, 0.0}, {"  ", 1, 0.0},  {"1.5e3", 1, 1500.0}, {"1.5e", 1, 1.5},  {" -2.25 ", 1, -2.25},
        {"+.5", 1, 0.5},   {"3.", 1, 3.0},  {"7", 1, 7.0},        {"1E-2", 1, 0.01}, {"1.5e+2 ", 1, 150.0},
        {"-", 1, 0.0},     {".", 1, 0.0},   {"1,5", 0, 0.0},      {"1.5x", 0, 0.0},  {"1.5e3x", 0, 0.0},
        {"1.5e+", 0, 0.0}, {"inf", 0, 0.0}, {"nan", 0, 0.0},      {"0x1p3", 0, 0.0}, {"1..2", 0, 0.0},
    };
    for (const Case& c : cases) {
        double value = 99.0;
        EXPECT_EQ(strtoreal(c.text, &value), c.ok) << (c.text ? c.text : "(null)");
        if (c.ok) {
            EXPECT_DOUBLE_EQ(value, c.value) << c.text;
        }
    }
}

TEST(NumConv, InttostrAppends) {
    std::string out = "n=";
    // Written as a subtraction because 2147483648 does not fit an int.
    inttostr(out, -2147483647 - 1);
    inttostr(out, 0);
    EXPECT_EQ(out, "n=-21474836480");
}

}  // namespace
