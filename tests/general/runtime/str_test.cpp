/*
 * Checks the string helpers, most of which rest on a table of interned, reference-counted texts.
 * Str_Save_Ex copies a text into the table, Str_Store_Ex hands over a heap text, and Str_Spr,
 * Str_SubStr_Ex and strFileArgs answer interned texts too, so a test gives their results back with
 * Str_Delete_Ex. The empty text stands outside the counting as the shared Str_NullStr. The rest
 * covers case folding and matching, quoting and escaping, and splitting a command line into
 * arguments that can go straight to execvp.
 */
#include "general/runtime/str.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "support/temp_dir.h"

namespace {

TEST(StrIntern, EqualTextsShareOnePointerUntilTheLastRelease) {
    char* a = Str_Save_Ex(nullptr, "str-test-abc");
    // The temporary string has its own address and dies at the end of the statement, so the match
    // is by content and the table must hold its own copy.
    char* b = Str_Save_Ex(nullptr, std::string("str-test-abc").c_str());
    EXPECT_EQ(a, b);
    EXPECT_STREQ(a, "str-test-abc");
    Str_Delete_Ex(nullptr, a);
    EXPECT_STREQ(b, "str-test-abc");  // still held once
    EXPECT_EQ(Str_Delete_Ex(nullptr, b), 1);
    // Gone: a third release (of an equal text; the old pointer is freed) changes nothing.
    EXPECT_EQ(Str_Delete_Ex(nullptr, std::string("str-test-abc").c_str()), 0);
    char* again = Str_Save_Ex(nullptr, "str-test-abc");
    EXPECT_EQ(Str_Delete_Ex(nullptr, again), 1);
}

TEST(StrIntern, ReleasingACopyOrAStrangerChangesNothing) {
    char* held = Str_Save_Ex(nullptr, "str-test-held");
    Str_Save_Ex(nullptr, "str-test-held");
    char copy[] = "str-test-held";
    // Equal text is not enough for a release: the pointer must be the table's own. Otherwise a
    // caller's private copy could use up a reference that someone else holds.
    EXPECT_EQ(Str_Delete_Ex(nullptr, copy), 0);
    EXPECT_EQ(Str_Delete_Ex(nullptr, "str-test-never-interned"), 0);
    // The answer 1 means that a reference was given back, not that the text is gone.
    EXPECT_EQ(Str_Delete_Ex(nullptr, held), 1);  // one of two references left
    EXPECT_STREQ(held, "str-test-held");
    EXPECT_EQ(Str_Delete_Ex(nullptr, held), 1);
    EXPECT_EQ(Str_Delete_Ex(nullptr, copy), 0);
}

TEST(StrIntern, NullAndEmptyAreTheSharedEmptyText) {
    EXPECT_EQ(Str_Save_Ex(nullptr, nullptr), Str_NullStr);
    EXPECT_EQ(Str_Save_Ex(nullptr, ""), Str_NullStr);
    EXPECT_EQ(Str_Store_Ex(nullptr, nullptr), Str_NullStr);
    EXPECT_EQ(Str_Store_Ex(nullptr, strdup("")), Str_NullStr);  // freed, not leaked
    EXPECT_EQ(Str_Store_Ex(nullptr, Str_NullStr), Str_NullStr);
    // The shared empty text has no count, so releasing it answers 0 and it stays usable.
    EXPECT_EQ(Str_Delete_Ex(nullptr, Str_NullStr), 0);
    EXPECT_STREQ(Str_NullStr, "");
    EXPECT_EQ(Str_Allocate(nullptr), Str_NullStr);
    Str_Deallocate(Str_NullStr);
    Str_Deallocate(nullptr);
}

TEST(StrIntern, StoreTakesOwnership) {
    // The text must come from the heap, because the table takes it over and frees it later.
    char* mine = strdup("str-test-store");
    char* stored = Str_Store_Ex(nullptr, mine);
    EXPECT_EQ(stored, mine);
    // An equal text is freed and the table's pointer answered.
    EXPECT_EQ(Str_Store_Ex(nullptr, strdup("str-test-store")), stored);
    EXPECT_EQ(Str_Save_Ex(nullptr, "str-test-store"), stored);
    // Handing the table its own pointer only counts.
    EXPECT_EQ(Str_Store_Ex(nullptr, stored), stored);
    // Four references exist by now: the first store, the equal text, the save and the table's own
    // pointer. Three releases leave one, so the text must still be readable.
    for (int i = 0; i < 3; ++i) Str_Delete_Ex(nullptr, stored);
    EXPECT_STREQ(stored, "str-test-store");
    EXPECT_EQ(Str_Delete_Ex(nullptr, stored), 1);
    EXPECT_EQ(Str_Delete_Ex(nullptr, std::string("str-test-store").c_str()), 0);
}

TEST(StrIntern, ManyTextsSurviveAndRelease) {
    std::vector<char*> held;
    // Str_Spr already holds one reference to its result. The loop below adds a second and gives it
    // back, so exactly one is left for the final release.
    for (int i = 0; i < 5000; ++i) held.push_back(Str_Spr("str-test-many-%d", i));
    for (int i = 0; i < 5000; ++i) {
        EXPECT_EQ(held[i], Str_Save_Ex(nullptr, ("str-test-many-" + std::to_string(i)).c_str()));
        Str_Delete_Ex(nullptr, held[i]);
    }
    for (char* p : held) EXPECT_EQ(Str_Delete_Ex(nullptr, p), 1);
}

TEST(StrFormat, SprMatchesPrintfForFormatsThatDefeatEstimates) {
    std::string longText(10000, 'x');
    struct Case {
        const char* name;
        std::string want;
        char* got;
    } cases[] = {
        {"negative e, three-digit exponent", "-1.000000e-300", Str_Spr("%e", -1e-300)},
        {"hex float",
         [] {
             // The digits of %a are partly the C library's choice, so the expected text comes from
             // snprintf and not from a literal.
             char b[64];
             snprintf(b, sizeof b, "%a", -1.0 / 3);
             return std::string(b);
         }(),
         Str_Spr("%a", -1.0 / 3)},
        {"size_t and intmax", "18446744073709551615 -9223372036854775807",
         Str_Spr("%zu %jd", static_cast<size_t>(-1), static_cast<intmax_t>(-9223372036854775807LL))},
        {"long double", "1.500000", Str_Spr("%Lf", 1.5L)},
        {"wide field", std::string(299, ' ') + "7", Str_Spr("%300d", 7)},
        {"long text", longText, Str_Spr("%s", longText.c_str())},
        {"huge f",
         [] {
             // -1e300 under %f takes a sign, 301 digits, a point and 6 decimals, 309 characters in
             // all, which fits in 400.
             char b[400];
             snprintf(b, sizeof b, "%f", -1e300);
             return std::string(b);
         }(),
         Str_Spr("%f", -1e300)},
    };
    for (Case& c : cases) {
        EXPECT_EQ(c.want, c.got) << c.name;
        Str_Delete_Ex(nullptr, c.got);
    }
}

// vprint_buf_size takes a va_list, so a variadic wrapper is needed to call it. The format
// attribute lets the compiler check the arguments against the format.
static int formattedSize(const char* format, ...) __attribute__((format(printf, 1, 2)));
static int formattedSize(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = vprint_buf_size(format, args);
    va_end(args);
    return n;
}

TEST(StrFormat, VprintBufSizeIsTheExactLength) {
    // -1.000000e-300 has 14 characters; the terminating null is not counted.
    EXPECT_EQ(formattedSize("%e", -1e-300), 14);
    EXPECT_EQ(formattedSize("%s-%d", "abc", 42), 6);
    EXPECT_EQ(formattedSize("%s", ""), 0);
}

TEST(StrSubStr, CutsAndInterns) {
    // Both ends are inclusive and count from 0, so 1..3 of abcdef is bcd. Ends outside the text
    // are pulled in: 4..100 gives ef and -5..1 gives ab. A range that is reversed or starts past
    // the end gives the empty text.
    struct Case {
        const char* text;
        int first, last;
        const char* want;
    } cases[] = {
        {"abcdef", 1, 3, "bcd"}, {"abcdef", 0, 0, "a"}, {"abcdef", 4, 100, "ef"}, {"abcdef", 3, 2, ""},
        {"abcdef", -5, 1, "ab"}, {"abcdef", 6, 9, ""},  {"", 0, 3, ""},
    };
    for (const Case& c : cases) {
        char* got = Str_SubStr_Ex(nullptr, c.text, c.first, c.last);
        EXPECT_STREQ(got, c.want) << c.text << " " << c.first << ".." << c.last;
        // An empty result must be the shared pointer itself, not merely an equal text.
        if (!*c.want) {
            EXPECT_EQ(got, Str_NullStr);
        }
        Str_Delete_Ex(nullptr, got);
    }
    EXPECT_EQ(Str_SubStr_Ex(nullptr, nullptr, 0, 3), Str_NullStr);
}

TEST(StrVoid, OnlySpaceClassIsVoid) {
    struct Case {
        const char* text;
        bool want;
    } cases[] = {{nullptr, true}, {"", true},      {" \t\n\v\f\r", true},
                 {" x ", false},  {"\xA0", false},  // no-break space is printable only
                 {"0", false}};
    for (const Case& c : cases) {
        EXPECT_EQ(isvoid(c.text), c.want) << (c.text ? c.text : "(null)");
        // Null can be tried on the pointer overload alone, since a std::string must not be built
        // from a null pointer.
        if (c.text) {
            EXPECT_EQ(isvoid(std::string(c.text)), c.want);
        }
    }
}

TEST(StrCase, FoldsAsciiOnlyInPlace) {
    // An array and not a pointer to a literal, because the functions write into the text they are
    // given.
    char text[] = "Mixed \xC9t\xE9 42z";
    EXPECT_EQ(Str_UpperCase(text), text);
    EXPECT_STREQ(text, "MIXED \xC9T\xE9 42Z");
    EXPECT_STREQ(Str_LowerCase(text), "mixed \xC9t\xE9 42z");
    char empty[] = "";
    EXPECT_EQ(Str_LowerCase(empty), empty);
    EXPECT_EQ(Str_UpperCase(nullptr), nullptr);
}

TEST(StrMatch, CistrmatchPrefixAndExact) {
    const char* same = "Same";
    // Without exact, word has to be a prefix of name: LOG fits logfile, but logfile does not fit
    // log, and the empty word fits any name. With exact the lengths must agree too. A null on
    // either side is no match.
    struct Case {
        const char* word;
        const char* name;
        int exact, want;
    } cases[] = {
        {"LOG", "logfile", 0, 1}, {"LOG", "logfile", 1, 0}, {"logfile", "log", 0, 0}, {"LogFile", "logFILE", 1, 1},
        {"", "anything", 0, 1},   {"", "", 1, 1},           {nullptr, "x", 0, 0},     {"x", nullptr, 0, 0},
        {same, same, 1, 1},       {"\xE9", "\xC9", 0, 0},  // Latin-1 letters do not fold
        {"lox", "logfile", 0, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cistrmatch(c.word, c.name, c.exact), c.want)
            << (c.word ? c.word : "(null)") << " / " << (c.name ? c.name : "(null)") << " " << c.exact;
}

TEST(StrMatch, CistrcmpOrders) {
    const char* same = "p";
    // Literals with a high byte are split in two because a hex escape runs on over following hex
    // digits and would swallow the letters a to f. Without the split, the byte E9 and the letter A
    // would be read as one number.
    struct Case {
        const char* a;
        const char* b;
        int want;
    } cases[] = {
        {"ABC", "abc", 0},
        {"abc", "abd", -1},
        {"ABD", "abc", 1},
        {"ab", "abc", -1},
        {"abc", "ab", 1},
        {"", "", 0},
        {nullptr, "a", -1},
        {"a", nullptr, 1},
        {same, same, 0},
        {"_", "a", -1},  // '_' (95) below 'a' (97): folding is to lower case
        {"x\xE9"
         "ABC",
         "x\xE9"
         "abc",
         -1},  // case matters after a high byte
        {"x\xE9"
         "abc",
         "x\xE9"
         "ABC",
         1},
        {"x\xE9"
         "abd",
         "x\xE9"
         "ABC",
         1},  // folded difference beats case
        {"\xE9", "\xC9", 1},
        {"\xE9"
         "a",
         "\xE9"
         "a",
         0},
        {"\xE9"
         "a",
         "\xE9"
         "ab",
         -1},
        {"\xE9"
         "ab",
         "\xE9"
         "a",
         1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cistrcmp(c.a, c.b), c.want) << (c.a ? c.a : "(null)") << " / " << (c.b ? c.b : "(null)");
    EXPECT_TRUE(caseInsensitiveMatch("Hello", "hELLO"));
    EXPECT_FALSE(caseInsensitiveMatch("Hello", "Hello!"));
    // The left text has three bytes with a null in the middle. A comparison that stopped at the
    // null would see two equal texts, so the full length has to count.
    EXPECT_FALSE(caseInsensitiveMatch(std::string("a\0b", 3), "a"));
}

TEST(StrQuote, QuotesAndEscapes) {
    // A pair of quotes goes only when something stands between them: a quoted x becomes x, while
    // two bare quotes and a single one stay as they are. strFileArgs differs here and turns two
    // bare quotes into an empty word.
    struct Case {
        std::string in, want;
    } quotes[] = {{"\"\"", "\"\""}, {"\"x\"", "x"}, {"\"a b\"", "a b"}, {"\"x", "\"x"},
                  {"x\"", "x\""},   {"", ""},       {"\"", "\""},       {"plain", "plain"}};
    for (const Case& c : quotes) EXPECT_EQ(withoutSurroundingQuotes(c.in), c.want) << c.in;

    // The first of the specials is also the escape character put before each special found. With
    // backslash and apostrophe both get a backslash in front; with the percent sign alone, 100%
    // becomes 100%%.
    struct Esc {
        std::string text, specials, want;
    } escapes[] = {{"a'b\\c", "\\'", "a\\'b\\\\c"}, {"a'b", "", "a'b"}, {"", "\\", ""}, {"100%", "%", "100%%"}};
    for (const Esc& e : escapes) {
        EXPECT_EQ(Str_Escaped(e.text, e.specials), e.want) << e.text;
        // Without specials there is no escape character to undo with, and nothing was escaped.
        if (!e.specials.empty()) {
            EXPECT_EQ(Str_Unescaped(e.want, e.specials[0]), e.text) << e.want;
        }
    }
    EXPECT_EQ(Str_Unescaped("a\\\\b\\", '\\'), "a\\b");  // doubled gives one, a trailing one is dropped
    // The escape character goes and the one after it stays as it is: backslash n gives the letter
    // n, not a line break.
    EXPECT_EQ(Str_Unescaped("\\n\\x", '\\'), "nx");
}

// The outcome of one strFileArgs call. The words are filled in only when count is not negative,
// and first keeps its marker if the call did not set it.
struct Split {
    int count;
    std::vector<std::string> words;
    char* first;
};

Split split(const char* line, int capacity = 16) {
    // The marker addresses 0x1 and 0x2 are compared and never followed. The slot past the given
    // capacity must still hold 0x1 afterwards, which shows that the call kept within the array.
    std::vector<char*> args(capacity + 1, reinterpret_cast<char*>(0x1));  // one guard past the end
    Split s{0, {}, reinterpret_cast<char*>(0x2)};
    s.count = strFileArgs(line, &s.first, args.data(), capacity);
    EXPECT_EQ(args[capacity], reinterpret_cast<char*>(0x1)) << "wrote past the array";
    if (s.count >= 0) {
        // execvp needs a null after the last argument, so a successful split uses count + 1 slots.
        EXPECT_EQ(args[s.count], nullptr);
        for (int i = 0; i < s.count; ++i) {
            // The word is copied before its interned reference is given back, as the release may
            // free it.
            s.words.push_back(args[i]);
            Str_Delete_Ex(nullptr, args[i]);
        }
    }
    return s;
}

TEST(StrFileArgs, SplitsLikeAShellWouldForExec) {
    // Leading blanks are skipped and a run of blanks or tabs separates once, but a blank at the
    // end still yields an empty last word. Quotes around a whole word are taken off, while quotes
    // inside a word stay, which a shell would remove.
    struct Case {
        const char* line;
        std::vector<std::string> want;
    } cases[] = {
        {"prog a b", {"prog", "a", "b"}},
        {"  prog\t a", {"prog", "a"}},
        {"\"/opt/my dir/prog\" -x", {"/opt/my dir/prog", "-x"}},
        {"prog a ", {"prog", "a", ""}},
        {"prog x\"y z\"w", {"prog", "x\"y z\"w"}},  // inner quotes stay
        {"\"\" a", {"", "a"}},  // two quotes are longer than one character: both go
        {"\"", {"\""}},
        {"   ", {""}},
    };
    for (const Case& c : cases) {
        Split s = split(c.line);
        EXPECT_EQ(s.count, static_cast<int>(c.want.size())) << c.line;
        EXPECT_EQ(s.words, c.want) << c.line;
    }
}

TEST(StrFileArgs, QuoteStateCarriesOverWords) {
    // The quote opened in the second word is still open after the blank.
    EXPECT_EQ(split("a b\"c d\"e f").words, (std::vector<std::string>{"a", "b\"c d\"e", "f"}));
    // A quote that is not closed holds the rest of the line together, and its quote character
    // stays in the word.
    EXPECT_EQ(split("a \"b c").words, (std::vector<std::string>{"a", "\"b c"}));
}

TEST(StrFileArgs, EmptyLineAndCapacity) {
    Split empty = split("");
    EXPECT_EQ(empty.count, 0);
    EXPECT_EQ(empty.first, reinterpret_cast<char*>(0x2));  // untouched
    // A null line counts as an empty one and gives no words, unlike a line of blanks, which gives
    // one empty word.
    EXPECT_EQ(split(nullptr).count, 0);
    EXPECT_EQ(split("a b c", 4).count, 3);  // three words and the null fit exactly
    // Four words and the null need five slots, so the call answers -1 and leaves first alone.
    Split over = split("a b c d", 4);
    EXPECT_EQ(over.count, -1);
    EXPECT_EQ(over.first, reinterpret_cast<char*>(0x2));
    // Even an empty line needs one slot for the null.
    EXPECT_EQ(split("", 0).count, -1);
}

TEST(StrFileArgs, ArgumentsRunAProgramWhosePathHasABlank) {
    orvextest::TempDir temp("strargs");
    ASSERT_FALSE(temp.path().empty());
    std::string dir = temp / "my dir";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    std::string prog = dir + "/show";
    {
        // The block closes the stream, so the script is written out in full and no longer open for
        // writing when it is run; Linux can refuse to execute a file that is open for writing.
        std::ofstream out(prog);
        out << "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done\n";
    }
    ASSERT_EQ(chmod(prog.c_str(), 0700), 0);
    // The path has a blank in it and is therefore quoted; the split must give four arguments, the
    // program among them.
    std::string line = "\"" + prog + "\" one \"two words\" three";
    char* first = nullptr;
    char* args[8];
    ASSERT_EQ(strFileArgs(line.c_str(), &first, args, 8), 4);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child's standard output becomes the pipe, so the parent can read what the script
        // prints.
        dup2(fds[1], 1);
        close(fds[0]);
        execvp(first, args);
        // Reached only if execvp fails. _exit skips the exit handlers and the stdio buffers the
        // child inherited from the test process.
        _exit(127);
    }
    // The parent must close its own write end, or read would never report the end of the output.
    close(fds[1]);
    std::string output;
    char chunk[256];
    ssize_t n;
    while ((n = read(fds[0], chunk, sizeof chunk)) > 0) output.append(chunk, n);
    close(fds[0]);
    int status = 0;
    // Waiting comes after the pipe is drained, so that the child cannot block on a full pipe while
    // the parent waits for it.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The script prints its arguments without its own name. The brackets show that the two quoted
    // words arrived as one argument.
    EXPECT_EQ(output, "[one][two words][three]");
    for (int i = 0; i < 4; ++i) Str_Delete_Ex(nullptr, args[i]);
}

TEST(StrInternDeathTest, ReleasingBeforeAnyTableIsFatal) {
    // Earlier tests in this process may have created the table already. The threadsafe style runs
    // the test binary anew for the death test, so the release there meets no table.
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, without a table
    EXPECT_EXIT(Str_Delete_Ex(nullptr, "anything"), testing::ExitedWithCode(2), "No Strings Allocated");
}

TEST(StrWrappers, BehaveAsTheCLibrary) {
    char target[8];
    EXPECT_EQ(zyl_strcpy(target, "abc"), target);
    EXPECT_STREQ(target, "abc");
    // The letter h takes one byte and the accented letter two in UTF-8, which makes 3.
    EXPECT_EQ(zyl_strlen("h\xC3\xA9"), 3);  // bytes, not characters
    EXPECT_LT(zyl_strcmp("a", "b"), 0);
    // The most negative 64-bit value is the longest in decimal: a sign and 19 digits, 20
    // characters.
    EXPECT_EQ(integer64Length(), static_cast<int>(strlen("-9223372036854775808")));
}

}  // namespace
