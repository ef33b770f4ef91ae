// Known-answer tests of the crypto service (FIPS 180 SHA-1, RFC 1321 MD5,
// RFC 2202 HMAC-SHA1, Eric Young's Blowfish vectors) and its failure answers.
#include "general/runtime/crypto.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Takes two digits at a time, so "0b" becomes the single byte 0x0b. An odd last digit is dropped,
// and stoi throws on a pair that does not start with a hexadecimal digit.
std::string fromHex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Writes the high half of each byte first, so 0xA9 gives "a9". The data must be unsigned: a
// negative value shifted right would index before the digits.
std::string toHex(const unsigned char* data, int length) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < length; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 15]);
    }
    return out;
}

std::string toHex(const std::string& data) {
    return toHex(reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
}

ORVEXCrypt& crypt() { return *ORVEXCrypt::getInstance(); }

// Runs one whole cipher operation; the input goes in as two updates to show
// that feeding in pieces changes nothing. Answers finish's result.
bool runCipher(bool encrypt, const std::string& key, const std::string& in, std::string& out) {
    ORVEXCryptContext* ctx = crypt().start(encrypt);
    // The key travels as a C string without a length, so a zero byte inside it would end it early.
    // The keys used in these tests hold none.
    if (crypt().setKey(ctx, key.c_str()) != 1) {
        int n = 0;
        unsigned char scratch[16];
        // A refused key still goes through finish, so each context that was started is also ended.
        crypt().finish(ctx, scratch, n);
        return false;
    }
    // Padding adds up to one 8-byte block to the input, and the 16 spare bytes leave room for it.
    std::vector<unsigned char> buf(in.size() + 16);
    int total = 0;
    size_t half = in.size() / 2;
    int n = 0;
    // The first half goes through encrypt even when decrypting, because the direction was settled
    // by start and not by the name of the update call. For inputs of 0 or 1 bytes this half is
    // empty and must still succeed.
    bool ok = crypt().encrypt(ctx, in.data(), static_cast<int>(half), buf.data(), n);
    EXPECT_TRUE(ok);
    total += n;
    // The updates may hold bytes back until a block is full, so the output position follows the
    // counts they report and not the input position.
    ok = encrypt ? crypt().encrypt(ctx, in.data() + half, static_cast<int>(in.size() - half), buf.data() + total, n)
                 : crypt().decrypt(ctx, in.data() + half, static_cast<int>(in.size() - half), buf.data() + total, n);
    EXPECT_TRUE(ok);
    total += n;
    // The last block comes out only here. When finish fails, its count is left out and the output
    // keeps just what the updates produced.
    bool finished = crypt().finish(ctx, buf.data() + total, n);
    if (finished) total += n;
    out.assign(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(total));
    return finished;
}

TEST(CryptoDigest, Sha1KnownAnswers) {
    struct Case {
        std::string data;
        const char* sha1;
    } cases[] = {
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    };
    for (const Case& c : cases) {
        unsigned char out[20];
        // The length goes in as the room in the buffer and comes back as the bytes written. It is
        // asserted before toHex uses it, since a wrong value would make toHex read outside the
        // array.
        int length = sizeof out;
        EXPECT_EQ(1, crypt().SHA1(c.data.data(), static_cast<int>(c.data.size()), out, length));
        ASSERT_EQ(20, length);
        EXPECT_EQ(c.sha1, toHex(out, length)) << c.data.substr(0, 20);
    }
}

TEST(CryptoDigest, Md5KnownAnswersAsLowerCaseHex) {
    struct Case {
        std::string data;
        const char* md5;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {std::string("1234567890")
             .append("1234567890")
             .append("1234567890")
             .append("1234567890")
             .append("1234567890")
             .append("1234567890")
             .append("1234567890")
             .append("1234567890"),
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case& c : cases) {
        // The buffer holds 32 digits and the closing zero. Unlike for SHA1, the length goes in as
        // 0 and still comes back as 32, so it serves as output only.
        char out[33];
        int length = 0;
        EXPECT_EQ(1, crypt().digest(c.data.data(), static_cast<int>(c.data.size()), out, length));
        EXPECT_EQ(32, length);
        EXPECT_STREQ(c.md5, out);
        EXPECT_EQ(c.md5, cryptString(c.data));
    }
}

// A count from 0 to 32 keeps that many leading digits; 40 is more than there are and -1 is
// negative, and both give the whole text.
TEST(CryptoDigest, CryptStringCutsToTheAskedDigits) {
    struct Case {
        int n;
        const char* expected;
    } cases[] = {
        {8, "90015098"},
        {0, ""},
        {31, "900150983cd24fb0d6963f7d28e17f7"},
        {32, "900150983cd24fb0d6963f7d28e17f72"},
        {40, "900150983cd24fb0d6963f7d28e17f72"},
        {-1, "900150983cd24fb0d6963f7d28e17f72"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.expected, cryptString("abc", c.n)) << c.n;
}

// The 80-byte keys are longer than the 64-byte block of SHA-1, so HMAC hashes them down before
// use; the shorter ones are padded. Both paths need their own vectors.
TEST(CryptoHmac, Rfc2202KnownAnswers) {
    struct Case {
        std::string key;
        std::string data;
        const char* mac;
    } cases[] = {
        {std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
        {"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {std::string(20, '\xaa'), std::string(50, '\xdd'), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {fromHex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
         "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {std::string(20, '\x0c'), "Test With Truncation", "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
         "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
        // An empty key is a key, not "the previous key".
        {"", "", "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d"},
    };
    for (const Case& c : cases) {
        unsigned char out[20];
        int length = sizeof out;
        EXPECT_EQ(1, crypt().HMAC_SHA1(c.data.data(), static_cast<int>(c.data.size()), c.key.data(),
                                       static_cast<int>(c.key.size()), out, length));
        ASSERT_EQ(20, length);
        EXPECT_EQ(c.mac, toHex(out, length));
    }
}

// A buffer one byte short is not reported by the return value, which stays 1, but by a length of
// -1. Callers therefore have to look at the length before using the bytes. The fill value 0x5a is
// 'Z', so twenty of them prove that the buffer was not touched.
TEST(CryptoHmac, OutputTooSmallCopiesNothing) {
    unsigned char out[20];
    memset(out, 0x5a, sizeof out);
    int length = 19;
    EXPECT_EQ(1, crypt().HMAC_SHA1("Hi There", 8, "Jefe", 4, out, length));
    EXPECT_EQ(-1, length);
    EXPECT_EQ(std::string(20, 'Z'), std::string(reinterpret_cast<char*>(out), 20));
    length = 19;
    EXPECT_EQ(1, crypt().SHA1("abc", 3, out, length));
    EXPECT_EQ(-1, length);
}

TEST(CryptoHmac, StringFormStopsAtTheFirstZeroByte) {
    // The first RFC 2202 MAC ends in a zero byte, the second holds none.
    std::string key1(20, '\x0b');
    // The 20-byte MAC ends in 00, so 19 bytes come back. Code that uses this form cannot count on
    // a fixed length.
    std::string cut = cryptString_hmacSHA1("Hi There", 8, key1.data(), 20);
    EXPECT_EQ("b617318655057264e28bc0b6fb378c8ef146be", toHex(cut));
    std::string whole = cryptString_hmacSHA1("what do ya want for nothing?", 28, "Jefe", 4);
    EXPECT_EQ("effcdf6ae5eb2fa2d27416d5f184df9c259a7c79", toHex(whole));
}

TEST(CryptoBlowfish, EricYoungCbcVector) {
    // key, IV and the 29-byte text padded with zeros to 32 bytes. Our IV is
    // all zero, so the vector's IV is folded into the first block by hand.
    std::string key = fromHex("0123456789abcdeff0e1d2c3b4a59687");
    std::string iv = fromHex("fedcba9876543210");
    // The explicit length keeps the four zero bytes, at which a plain C string would end.
    std::string plain("7654321 Now is the time for \0\0\0\0", 32);
    std::string fed = plain;
    // CBC mixes the IV into the first block before encrypting it, so doing that by hand under a
    // zero IV gives the same cipher text: '7' is 0x37, and 0x37 ^ 0xfe is 0xc9. Later blocks chain
    // from the cipher text and need no change.
    for (int i = 0; i < 8; ++i) fed[i] = static_cast<char>(fed[i] ^ iv[i]);
    std::string cipher;
    ASSERT_TRUE(runCipher(true, key, fed, cipher));
    ASSERT_EQ(40u, cipher.size());  // one block of padding follows
    EXPECT_EQ("6b77b4d63006dee605b156e27403979358deb9e7154616d959f1652bd5ff92cc", toHex(cipher.substr(0, 32)));
    std::string back;
    ASSERT_TRUE(runCipher(false, key, cipher, back));
    // Decrypting gives back the text with the IV folded in, not the readable one.
    EXPECT_EQ(fed, back);
}

// A key padded with zeros or cut to one fixed length would give other blocks for at least some of
// the sixteen lengths.
TEST(CryptoBlowfish, KeyOfEveryLengthIsUsedWhole) {
    // Eric Young's variable key length vectors: the first n bytes of the key
    // on FEDCBA9876543210. With a zero IV the first CBC block is the ECB one.
    const std::string key = fromHex("f0e1d2c3b4a5968778695a4b3c2d1e0f");
    const char* expected[] = {
        "f9ad597c49db005e", "e91d21c1d961a6d6", "e9c2b70a1bc65cf3", "be1e639408640f05",
        "b39e44481bdb1e6e", "9457aa83b1928c0d", "8bb77032f960629d", "e87a244e2cc85e82",
        "15750e7a4f4ec577", "122ba70b3ab64ae0", "3a833c9affc537f6", "9409da87a90f6bf2",
        "884f80625060b8b4", "1f85031c19e11968", "79d9373a714ca34f", "93142887ee3be15c",
    };
    std::string plain = fromHex("fedcba9876543210");
    for (size_t n = 1; n <= 16; ++n) {
        std::string cipher;
        ASSERT_TRUE(runCipher(true, key.substr(0, n), plain, cipher));
        // Eight bytes of input give sixteen of output, the second block being padding, so only the
        // first is compared.
        EXPECT_EQ(expected[n - 1], toHex(cipher.substr(0, 8))) << "key length " << n;
    }
}

TEST(CryptoBlowfish, RoundTripsWithPadding) {
    const size_t lengths[] = {0, 1, 7, 8, 9, 100, 4096};
    for (size_t length : lengths) {
        std::string plain;
        for (size_t i = 0; i < length; ++i) plain.push_back(static_cast<char>(i * 7 + 3));
        std::string cipher, back;
        ASSERT_TRUE(runCipher(true, "a login key", plain, cipher));
        // Padding is always added, even to whole blocks: 7 bytes give 8, 8 give 16 and 0 give 8.
        // The length so tells nothing about an empty text except that it fits in one block.
        EXPECT_EQ((length / 8 + 1) * 8, cipher.size());
        ASSERT_TRUE(runCipher(false, "a login key", cipher, back));
        EXPECT_EQ(plain, back);
    }
}

// The text has 15 bytes and encrypts to 16. A cut to 13 or to 1 leaves an incomplete block, while
// a wrong key shows only through invalid padding. Random data can pass a padding check by chance,
// but these inputs are fixed, so the result is the same on every run.
TEST(CryptoBlowfish, BadDecryptAnswersFalseAndLeavesNoError) {
    std::string cipher;
    ASSERT_TRUE(runCipher(true, "right key", "the secret text", cipher));
    struct Case {
        const char* name;
        std::string key;
        std::string data;
    } cases[] = {
        {"wrong key", "wrong key", cipher},
        {"cut block", "right key", cipher.substr(0, cipher.size() - 3)},
        {"one byte", "right key", cipher.substr(0, 1)},
    };
    for (const Case& c : cases) {
        std::string back;
        EXPECT_FALSE(runCipher(false, c.key, c.data, back)) << c.name;
        // OpenSSL keeps its errors in a queue per thread; one left behind could be taken for the
        // failure of a later, unrelated call.
        EXPECT_EQ(0u, ERR_peek_error()) << c.name;
    }
    // The service goes on working afterwards.
    std::string back;
    EXPECT_TRUE(runCipher(false, "right key", cipher, back));
    EXPECT_EQ("the secret text", back);
}

TEST(CryptoBlowfish, EmptyOrMissingKeyIsRefused) {
    for (const char* key : {"", static_cast<const char*>(nullptr)}) {
        ORVEXCryptContext* ctx = crypt().start(true);
        // After a refusal the context can still be passed on: encrypt fails with a count of -1,
        // and finish fails with a count of 0.
        EXPECT_EQ(0, crypt().setKey(ctx, key));
        unsigned char out[32];
        int n = 0;
        EXPECT_FALSE(crypt().encrypt(ctx, "text", 4, out, n));
        EXPECT_EQ(-1, n);
        EXPECT_FALSE(crypt().finish(ctx, out, n));
        EXPECT_EQ(0, n);
    }
}

TEST(CryptoBlowfish, LegacyCipherStaysOutOfTheDefaultContext) {
    std::string cipher;
    // One encryption runs first, so that whatever the service loads for Blowfish is in place
    // before the default context is asked.
    ASSERT_TRUE(runCipher(true, "key", "x", cipher));
    EVP_CIPHER* outside = EVP_CIPHER_fetch(nullptr, "BF-CBC", nullptr);
    EXPECT_EQ(nullptr, outside);
    EVP_CIPHER_free(outside);
    // The failed fetch queues an error, which would upset a later test that expects an empty
    // queue.
    ERR_clear_error();
}

TEST(CryptoRandom, FillsTheBufferAndIgnoresNull) {
    unsigned char a[32] = {}, b[32] = {};
    randBytes(a, sizeof a);
    randBytes(b, sizeof b);
    EXPECT_NE(std::string(32, '\0'), std::string(reinterpret_cast<char*>(a), 32));
    // Two buffers of 32 random bytes are equal with a chance of one in 2 to the power of 256, so
    // equality means that nothing random was written.
    EXPECT_NE(0, memcmp(a, b, sizeof a));
    randBytes(nullptr, 32);
    EXPECT_EQ(0, crypt().RAND_bytes(nullptr, 32));
    EXPECT_EQ(1, crypt().RAND_bytes(a, 0));
}

// An empty expected answer matches nothing, not even an empty reply; otherwise a peer could pass
// while no answer had been computed. The row with leading zero bytes shows that the whole length
// counts, where a C string comparison would see two empty texts.
TEST(CryptoAnswer, MatchesOnlyEqualNonEmptyAnswers) {
    struct Case {
        std::string expected;
        std::string received;
        bool match;
    } cases[] = {
        {"3F2A", "3F2A", true}, {"3F2A", "3F2B", false},
        {"3F2A", "3F2", false}, {"3F2A", "3F2A00", false},
        {"", "", false},        {"", "3F2A", false},
        {"3F2A", "", false},    {std::string("\0a", 2), std::string("\0b", 2), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.match, cryptAnswerMatches(c.expected, c.received))
            << "'" << c.expected << "' vs '" << c.received << "'";
}

}  // namespace
