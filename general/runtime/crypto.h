// The process-wide crypto service: random bytes, SHA-1 and MD5 digests,
// HMAC-SHA1, Blowfish-CBC cipher contexts (zero IV, block padding) and the one
// comparison every challenge or login answer check uses.
// Provider failures are thrown as plain C texts (const char*), valid until the
// next failure; a wrong key or padding on decrypt is an answer (false), not a throw.
#pragma once

#include <string>

// One cipher operation, from ORVEXCrypt::start to ORVEXCrypt::finish.
struct ORVEXCryptContext;

class ORVEXCrypt {
public:
    // The single instance, started on first use. A failed start throws its
    // text and leaves no instance, so the next call tries again.
    static ORVEXCrypt* getInstance();

    // Fills buf with n random bytes; answers 1. A null buffer answers 0.
    // A generator failure throws; the buffer is never left unfilled.
    int RAND_bytes(unsigned char* buf, int n);

    // SHA-1 of the data. On entry outLength is the capacity of out: below 20
    // it becomes -1 and nothing is copied, else the 20 bytes are copied and
    // outLength becomes 20. Answers 1.
    int SHA1(const void* data, int length, unsigned char* out, int& outLength);

    // MD5 of the data as 32 lower-case hexadecimal digits and a terminating
    // zero (out must hold 33 bytes); outLength becomes 32. Answers 1.
    int digest(const void* data, int length, char* out, int& outLength);

    // HMAC-SHA1 of the data under the key, with the capacity rule of SHA1.
    int HMAC_SHA1(const void* data, int length, const void* key, int keyLength, unsigned char* out, int& outLength);

    // A new Blowfish-CBC context in the given direction, padding on, no key.
    ORVEXCryptContext* start(bool encrypt);

    // Sets the key to the bytes of the text (up to its zero byte) and restarts
    // the context with it. An empty or null key is refused: answers 0 and the
    // context stays keyless, so every later step answers false.
    int setKey(ORVEXCryptContext* ctx, const char* key);

    // Feed data through the context in its own direction (both names run the
    // same step). out must hold length plus one block (8 bytes); outLength is
    // the number of bytes written, -1 when the step failed (answer false).
    bool encrypt(ORVEXCryptContext* ctx, const void* in, int length, unsigned char* out, int& outLength);
    bool decrypt(ORVEXCryptContext* ctx, const void* in, int length, unsigned char* out, int& outLength);

    // Writes the last block (padding added, or checked and removed), sets
    // outLength and releases the context in every case; the context must not
    // be used afterwards. False when the data, key or padding did not fit.
    bool finish(ORVEXCryptContext* ctx, unsigned char* out, int& outLength);

    ORVEXCrypt(const ORVEXCrypt&) = delete;
    ORVEXCrypt& operator=(const ORVEXCrypt&) = delete;

private:
    ORVEXCrypt();
    ~ORVEXCrypt();
    struct State;
    State* state;
};

// n random bytes into buf; nothing for a null buffer. Throws as RAND_bytes.
void randBytes(unsigned char* buf, int n);

// The MD5 hexadecimal text of the string's bytes, cut to its first n digits
// when n is below 32 (n above 32 or negative counts as 32).
std::string cryptString(const std::string& text, int n);
std::string cryptString(const std::string& text);

// The raw HMAC-SHA1 bytes of the data under the key, up to (not including)
// the first zero byte: peers cut the MAC the same way, so keep the cut.
std::string cryptString_hmacSHA1(const void* data, int length, const void* key, int keyLength);

// The answer comparison of every handshake and login check: true only when
// both answers are non-empty and equal. The time taken does not depend on
// where the two differ.
bool cryptAnswerMatches(const std::string& expected, const std::string& received);
