// Handshake keys, challenge answers and their check.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "database/protocol/handshake.h"
#include "general/runtime/exception.h"

using namespace OrvexdProtocol;

namespace {

// True for an empty text as well, so callers check the length separately.
bool isUpperHex(const std::string& text) { return text.find_first_not_of("0123456789ABCDEF") == std::string::npos; }

std::string answer(const char* a, const char* b, bool selector) {
    // Starts empty, so a call that writes nothing gives "".
    char out[1000] = "";
    encodeChallengeStr(out, sizeof out, a, b, selector);
    return out;
}

// HMAC-SHA1 of a + b under key, cut at its first zero byte, as hexadecimal.
std::string reference(const std::string& key, const std::string& a, const std::string& b) {
    std::string message = a + b;
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    HMAC(EVP_sha1(), key.data(), (int)key.size(), reinterpret_cast<const unsigned char*>(message.data()),
         message.size(), mac, &length);
    std::string hex;
    // A MAC beginning 0A 00 gives just "0A".
    for (unsigned i = 0; i < length && mac[i]; ++i) {
        char two[3];
        snprintf(two, sizeof two, "%02X", mac[i]);
        hex += two;
    }
    return hex;
}

// The destructor removes the variable and does not bring back an earlier value. name is kept as a
// pointer, so it must outlive the object, as a literal does.
struct ScopedEnv {
    const char* name;
    ScopedEnv(const char* n, const char* value) : name(n) { setenv(n, value, 1); }
    ~ScopedEnv() { unsetenv(name); }
};

}  // namespace

TEST(Handshake, HexEncodeWritesDigitsOrThrowsWhenTooSmall) {
    const unsigned char abc[] = {'a', 'b', 'c'};
    // Two digits for each of three bytes and the closing zero make 7; the call with 6 below lacks
    // room for that zero.
    char out[7];
    EXPECT_EQ(6u, hexEncode(abc, 3, out, 7));
    EXPECT_STREQ("616263", out);
    const unsigned char edge[] = {0x00, 0x0F, 0xF0, 0xFF};
    char wide[9];
    hexEncode(edge, 4, wide, 9);
    EXPECT_STREQ("000FF0FF", wide);
    try {
        hexEncode(abc, 3, out, 6);
        FAIL() << "no exception";
    } catch (const OrvexException& e) {
        EXPECT_NE(nullptr, std::strstr(e.what(), "hexEncode(3,6) buffer too small")) << e.what();
    }
}

TEST(Handshake, KeysAreFreshUpperHex) {
    std::set<std::string> seen;
    for (int i = 0; i < 8; ++i) {
        char key[1000];
        EXPECT_EQ(64, createHandshakeKey(key, sizeof key));
        EXPECT_EQ(64u, std::strlen(key));
        EXPECT_TRUE(isUpperHex(key)) << key;
        seen.insert(key);
    }
    // The set drops duplicates, so eight entries mean that all eight keys differ.
    EXPECT_EQ(8u, seen.size());
    // Room for the 64 digits but not for the closing zero.
    char small[64];
    EXPECT_THROW(createHandshakeKey(small, sizeof small), OrvexException);
}

// 64 hexadecimal digits standing for the 32 bytes of text.
static std::string hexOf(const std::string& text) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        // High half first: 'k' is 0x6B and gives "6B".
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

TEST(Handshake, AnswerIsKeyedMacOfBothTexts) {
    // Both texts are exactly 32 characters, so hexOf gives the 64 digits a key setting needs.
    const std::string key1 = "first test key, thirty-two bytes";
    const std::string key2 = "second test key, 32 bytes long!!";
    ScopedEnv first("handshakeKey1", hexOf(key1).c_str());
    ScopedEnv second("handshakeKey2", hexOf(key2).c_str());
    const char* pairs[][2] = {{"ABC", "DEF"}, {"", ""}, {"0123456789ABCDEF", "x"}};
    for (auto& pair : pairs) {
        // The selector picks the key: false takes handshakeKey1, true handshakeKey2.
        EXPECT_EQ(reference(key1.c_str(), pair[0], pair[1]), answer(pair[0], pair[1], false));
        EXPECT_EQ(reference(key2.c_str(), pair[0], pair[1]), answer(pair[0], pair[1], true));
    }
}

TEST(Handshake, MalformedKeySettingsFallBackToTheBuiltInKey) {
    // Taken before any setting is made, so it is the answer under the built-in key.
    const std::string builtIn = answer("CHALLENGE", "CLIENTKEY", false);
    const std::string good = hexOf("first test key, thirty-two bytes");
    // In turn: too short and not hexadecimal, 64 digits whose last byte is zero, a digit that is
    // not hexadecimal, and 65 digits.
    for (std::string bad :
         {std::string("first test key"), good.substr(0, 62) + "00", good.substr(0, 63) + "G", good + "0"}) {
        ScopedEnv first("handshakeKey1", bad.c_str());
        EXPECT_EQ(builtIn, answer("CHALLENGE", "CLIENTKEY", false)) << bad;
    }
}

TEST(Handshake, BuiltInKeysStayTheSame) {
    // Every peer builds the same keys; a change here breaks connects in the field.
    std::string a = answer("CHALLENGE", "CLIENTKEY", false);
    std::string b = answer("CHALLENGE", "CLIENTKEY", true);
    EXPECT_EQ("0BB83C48BC4839FB9645AEC870FB572737B7E2F3", a);
    EXPECT_EQ("1B0308F4C3AFED99A9C4348A8AD8E530AE9D7568", b);
    EXPECT_NE(a, b);
    // The MAC runs over the two texts joined, so swapping them changes the answer.
    EXPECT_NE(a, answer("CLIENTKEY", "CHALLENGE", false));
    EXPECT_TRUE(isUpperHex(a));
    EXPECT_EQ(0u, a.size() % 2);
    // SHA-1 gives 20 bytes, so 40 digits is the longest answer; a zero byte in the MAC would make
    // it shorter.
    EXPECT_LE(a.size(), 40u);
}

TEST(Handshake, NullTextWritesNothing) {
    // The old content shows that not even a closing zero is written.
    char out[1000] = "untouched";
    encodeChallengeStr(out, sizeof out, nullptr, "b", false);
    EXPECT_STREQ("untouched", out);
    encodeChallengeStr(out, sizeof out, "a", nullptr, true);
    EXPECT_STREQ("untouched", out);
}

TEST(Handshake, CheckAcceptsOnlyTheRightAnswer) {
    char challenge[1000];
    createHandshakeKey(challenge, sizeof challenge);
    char key[1000], full[1000];
    createKeyWithFullAnswer(challenge, false, key, sizeof key, full, sizeof full);
    // With a key taken at random, about one MAC in 13 holds a zero byte and gives a shorter
    // answer; the key made here must avoid that.
    EXPECT_EQ(40u, std::strlen(full));
    EXPECT_EQ(answer(challenge, key, false), full);
    EXPECT_TRUE(checkChallengeAnswer(challenge, key, false, full));
    EXPECT_FALSE(checkChallengeAnswer(challenge, key, true, full));  // other key
    std::string wrong = full;
    // Swaps the last digit for another valid one, so the length stays 40 and only the comparison
    // can fail.
    wrong[39] = wrong[39] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(checkChallengeAnswer(challenge, key, false, wrong.c_str()));
    EXPECT_FALSE(checkChallengeAnswer(challenge, key, false, ""));
    EXPECT_FALSE(checkChallengeAnswer(challenge, key, false, nullptr));
    EXPECT_FALSE(checkChallengeAnswer(nullptr, key, false, full));
}

TEST(Handshake, ExpectedAnswersOfFewerThanTwoBytesNeverMatch) {
    // About one key in 256 gives a MAC whose first byte is zero (an empty
    // answer), as many one whose second is (a single byte); one in 256 of the
    // rest gives two bytes, the shortest answer that counts.
    char challenge[] = "FIXEDCHALLENGE";
    // Digits, not bytes: answers of zero, one and two bytes.
    for (size_t digits : {size_t(0), size_t(2), size_t(4)}) {
        SCOPED_TRACE(digits);
        char key[1000];
        std::string expected;
        bool found = false;
        // Draws keys until one gives an answer of the wanted length. At roughly one hit in 256,
        // the bound only keeps a broken encoder from looping for ever.
        for (int i = 0; i < 2000000 && !found; ++i) {
            createHandshakeKey(key, sizeof key);
            expected = answer(challenge, key, false);
            found = expected.size() == digits;
        }
        ASSERT_TRUE(found);
        // The answer offered is the expected one each time, so a refusal can come only from its
        // length.
        EXPECT_EQ(checkChallengeAnswer(challenge, key, false, expected.c_str()), digits >= 4);
    }
}

TEST(Handshake, LoginKeyComesFromTheSetting) {
    std::string builtIn = dbp_loginKey();
    EXPECT_FALSE(builtIn.empty());
    {
        // The inner block removes the setting before the last check, which shows that the key is
        // looked up on each call.
        ScopedEnv key("loginKey", "another login key");
        EXPECT_EQ("another login key", dbp_loginKey());
    }
    EXPECT_EQ(builtIn, dbp_loginKey());
}
