// The crypto service over OpenSSL 3 libcrypto. Blowfish lives only in the
// legacy provider, so the service keeps a private library context with the
// legacy and default providers loaded; nothing else in the process (TLS
// above all) ever sees the legacy algorithms.
#include "general/runtime/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstring>
#include <memory>

// State of one cipher operation: start creates it, setKey sets keyed, encrypt or decrypt passes
// data through, and finish releases it. Until keyed is set, no data is processed.
struct ORVEXCryptContext {
    EVP_CIPHER_CTX* ctx;
    bool encrypt;
    bool keyed;
};

// The digests, the MAC and the cipher are fetched at first use and then kept, so later operations
// skip the lookup.
struct ORVEXCrypt::State {
    OSSL_LIB_CTX* libctx = nullptr;
    OSSL_PROVIDER* legacy = nullptr;
    OSSL_PROVIDER* deflt = nullptr;
    EVP_MD* sha1 = nullptr;
    EVP_MD* md5 = nullptr;
    EVP_MAC* hmac = nullptr;
    EVP_CIPHER* cipher = nullptr;
    unsigned char iv[EVP_MAX_IV_LENGTH] = {};
    int blockSize = 0;

    // Released in reverse order of dependence: first the fetched algorithms, then the providers
    // that implement them, and last the library context that holds the providers. Members not yet
    // set are null, so a partly built State can be destroyed too.
    ~State() {
        EVP_CIPHER_free(cipher);
        EVP_MAC_free(hmac);
        EVP_MD_free(md5);
        EVP_MD_free(sha1);
        if (legacy) OSSL_PROVIDER_unload(legacy);
        if (deflt) OSSL_PROVIDER_unload(deflt);
        OSSL_LIB_CTX_free(libctx);
    }
};

namespace {

const int MacLength = 20;

// A thrown text points into one of these and stays valid until the next
// failure of the same kind.
char statusText[1024];
char initText[1024];
char attachText[1024];

ORVEXCrypt* instance = nullptr;

// The last queued provider error as (reason code, description); the queue is
// emptied so a later check does not report a stale error.
void takeProviderError(int& reason, char* description, size_t size) {
    unsigned long code = ERR_peek_last_error();
    reason = code ? ERR_GET_REASON(code) : 0;
    if (code)
        ERR_error_string_n(code, description, size);
    else
        snprintf(description, size, "unknown failure");
    ERR_clear_error();
}

// A failed provider call: format the status text and throw it.
[[noreturn]] void throwStatus(const char* call) {
    char description[512];
    int reason = 0;
    takeProviderError(reason, description, sizeof description);
    // For reason 101 in RAND_bytes the text begins "Status Check (ZKC_OPENSSL_ERROR): RC=3.101:
    // RAND_bytes: ", followed by the provider's description. Longer texts are cut to the array.
    snprintf(statusText, sizeof statusText, "Status Check (%s): RC=%d.%d: %s: %s", "ZKC_OPENSSL_ERROR", 3, reason, call,
             description);
    // The cast gives the same type as the thrown string literals have, so one handler for const
    // char* takes both.
    throw static_cast<const char*>(statusText);
}

struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct MacCtxFree {
    void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

// A null pointer is accepted with length 0, as an empty message, but not with length 5; a negative
// length is refused with any pointer.
bool badInput(const void* data, int length) { return length < 0 || (!data && length > 0); }

// Copies a MAC or digest out under the capacity rule: too small a capacity
// gives -1 and copies nothing.
void copyOut(const unsigned char* mac, int macLength, unsigned char* out, int& outLength) {
    // outLength is the capacity on entry and the result's size on return. For a 20-byte MAC a
    // capacity of 16 gives -1, while 64 becomes 20.
    if (!out || outLength < macLength) {
        outLength = -1;
        return;
    }
    memcpy(out, mac, static_cast<size_t>(macLength));
    outLength = macLength;
}

}  // namespace

ORVEXCrypt::ORVEXCrypt() : state(new State) {
    // If the constructor throws, the class's destructor does not run; the guard then deletes the
    // State and whatever it has loaded.
    std::unique_ptr<State> guard(state);
    state->libctx = OSSL_LIB_CTX_new();
    if (!state->libctx) {
        char description[512];
        int reason = 0;
        takeProviderError(reason, description, sizeof description);
        snprintf(initText, sizeof initText, "ZKC_Init() failed %i.%i: %s", 3, reason, description);
        throw static_cast<const char*>(initText);
    }
    // Loading only "legacy" would switch the default provider off and take
    // SHA-1 with it, so both are loaded.
    state->legacy = OSSL_PROVIDER_load(state->libctx, "legacy");
    state->deflt = OSSL_PROVIDER_load(state->libctx, "default");
    if (!state->legacy || !state->deflt) {
        char description[512];
        int reason = 0;
        takeProviderError(reason, description, sizeof description);
        snprintf(attachText, sizeof attachText, "ZKC_attach() failed: %s", description);
        throw static_cast<const char*>(attachText);
    }
    // The generator seeds itself from the operating system; a fixed seed text
    // would add nothing, so none is mixed in.
    guard.release();
}

ORVEXCrypt::~ORVEXCrypt() { delete state; }

// The instance is stored only once its constructor succeeds, so after a failed start-up the next
// call tries again.
ORVEXCrypt* ORVEXCrypt::getInstance() {
    if (!instance) instance = new ORVEXCrypt();
    return instance;
}

// Answers 0 for refused arguments and 1 when the buffer is filled or n is 0; a generator failure
// is thrown.
int ORVEXCrypt::RAND_bytes(unsigned char* buf, int n) {
    if (!buf || n < 0) return 0;
    if (n == 0) return 1;
    if (RAND_bytes_ex(state->libctx, buf, static_cast<size_t>(n), 0) != 1) throwStatus("RAND_bytes");
    return 1;
}

namespace {

// The slot is a member of State passed by reference: the first call fills it, and State then owns
// the digest. After a failed fetch it stays null, so a later call tries again.
EVP_MD* fetchDigest(OSSL_LIB_CTX* libctx, EVP_MD*& slot, const char* name) {
    if (!slot) {
        slot = EVP_MD_fetch(libctx, name, nullptr);
        if (!slot) {
            ERR_clear_error();
            if (strcmp(name, "SHA1") == 0) throw "digest.c: Failed to get_digestbyname for SHA1 in crypto zkc system";
            throw "digest.c: Failed to get_digestbyname for MD5 in crypto zkc system";
        }
    }
    return slot;
}

// Digest of the data into out (EVP_MAX_MD_SIZE bytes); answers its size.
int runDigest(EVP_MD* md, const void* data, int length, unsigned char* out) {
    // The owning pointer releases the context on each way out, including the throws below.
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx) throw "Memory allocation failed while allocating buffer";
    if (EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) {
        ERR_clear_error();
        throw "Failed to bind digest to digest context";
    }
    if (EVP_DigestUpdate(ctx.get(), data, static_cast<size_t>(length)) != 1) throwStatus("EVP_DigestUpdate");
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(ctx.get(), out, &size) != 1) throwStatus("EVP_DigestFinal");
    return static_cast<int>(size);
}

}  // namespace

// Too small a capacity still answers 1, so the caller has to check outLength for -1 as well as the
// return value.
int ORVEXCrypt::SHA1(const void* data, int length, unsigned char* out, int& outLength) {
    if (badInput(data, length)) return 0;
    unsigned char mac[EVP_MAX_MD_SIZE];
    int size = runDigest(fetchDigest(state->libctx, state->sha1, "SHA1"), data, length, mac);
    copyOut(mac, size, out, outLength);
    return 1;
}

// Here outLength is output only and is not read as a capacity: out must have room for 33 bytes,
// two hex digits for each of MD5's 16 bytes and the terminating zero. A byte 0xa7 becomes "a7".
int ORVEXCrypt::digest(const void* data, int length, char* out, int& outLength) {
    if (badInput(data, length) || !out) return 0;
    unsigned char md[EVP_MAX_MD_SIZE];
    int size = runDigest(fetchDigest(state->libctx, state->md5, "MD5"), data, length, md);
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < size; ++i) {
        out[2 * i] = hex[md[i] >> 4];
        out[2 * i + 1] = hex[md[i] & 0x0f];
    }
    out[2 * size] = '\0';
    outLength = 2 * size;
    return 1;
}

int ORVEXCrypt::HMAC_SHA1(const void* data, int length, const void* key, int keyLength, unsigned char* out,
                          int& outLength) {
    if (badInput(data, length) || badInput(key, keyLength)) return 0;
    // The result is not needed, because the MAC finds its digest by name. The call makes a missing
    // SHA-1 fail here with fetchDigest's own text.
    fetchDigest(state->libctx, state->sha1, "SHA1");
    if (!state->hmac) {
        state->hmac = EVP_MAC_fetch(state->libctx, "HMAC", nullptr);
        if (!state->hmac) throwStatus("EVP_MAC_fetch");
    }
    std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(state->hmac));
    if (!ctx) throw "Memory allocation failed while allocating buffer";
    // A writable array because the parameter constructor takes a non-const char pointer; the
    // length 0 passed with it means that the string is measured.
    char digestName[] = "SHA1";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
                           OSSL_PARAM_construct_end()};
    // A null key would mean "keep the previous key"; an empty key is a key.
    static const unsigned char noKey = 0;
    const unsigned char* keyBytes = key ? static_cast<const unsigned char*>(key) : &noKey;
    if (EVP_MAC_init(ctx.get(), keyBytes, static_cast<size_t>(keyLength), params) != 1) throwStatus("HMAC_Init");
    if (EVP_MAC_update(ctx.get(), static_cast<const unsigned char*>(data), static_cast<size_t>(length)) != 1)
        throwStatus("HMAC_Update");
    unsigned char mac[EVP_MAX_MD_SIZE];
    size_t size = 0;
    if (EVP_MAC_final(ctx.get(), mac, &size, sizeof mac) != 1) throwStatus("HMAC_Final");
    copyOut(mac, static_cast<int>(size), out, outLength);
    return 1;
}

// Binds cipher and direction but no key, so setKey must follow before data is passed. The caller
// owns the returned context until finish takes it back.
ORVEXCryptContext* ORVEXCrypt::start(bool encrypt) {
    if (!state->cipher) {
        EVP_CIPHER* cipher = EVP_CIPHER_fetch(state->libctx, "BF-CBC", nullptr);
        if (!cipher) {
            ERR_clear_error();
            throw "EVP_get_cipherbyname returned NULL";
        }
        int blockSize = EVP_CIPHER_get_block_size(cipher);
        // An initialisation vector longer than the iv array would make the cipher read past it.
        // The cipher enters State only after this check, so a rejected one is not reused.
        if (blockSize <= 0 || EVP_CIPHER_get_iv_length(cipher) > EVP_MAX_IV_LENGTH) {
            EVP_CIPHER_free(cipher);
            throw "Block size of less than 0";
        }
        state->cipher = cipher;
        state->blockSize = blockSize;
    }
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx) throwStatus("EVP_CIPHER_CTX_new");
    if (EVP_CipherInit_ex(ctx, state->cipher, nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1) {
        // The context is still a raw pointer here, so each failing branch has to free it before
        // throwing.
        EVP_CIPHER_CTX_free(ctx);
        throwStatus("EVP_CipherInit");
    }
    if (!EVP_CIPHER_CTX_get0_cipher(ctx)) {
        EVP_CIPHER_CTX_free(ctx);
        ERR_clear_error();
        throw "Could not get the cipher from the cipher context";
    }
    // Padding fills the last block and adds a whole one when the data already ends on a block
    // boundary. With Blowfish's 8-byte blocks, 13 bytes become 16 and 16 become 24.
    if (EVP_CIPHER_CTX_set_padding(ctx, 1) != 1) {
        EVP_CIPHER_CTX_free(ctx);
        ERR_clear_error();
        throw "Could not enable padding for cipher";
    }
    return new ORVEXCryptContext{ctx, encrypt, false};
}

// The key is text that ends at its first zero byte, and its length is the cipher's key length:
// "abcde" gives a 5-byte key. A null context or an empty key answers 0 and leaves the context as
// it was.
int ORVEXCrypt::setKey(ORVEXCryptContext* c, const char* key) {
    if (!c || !key || !*key) return 0;
    size_t length = strlen(key);
    if (length > 0x7fffffff) return 0;
    // Without the explicit length the cipher would silently read 16 bytes.
    if (EVP_CIPHER_CTX_set_key_length(c->ctx, static_cast<int>(length)) != 1)
        throwStatus("EVP_CIPHER_CTX_set_key_length");
    // The null cipher keeps the one bound in start; this second initialisation supplies the key
    // and the vector.
    if (EVP_CipherInit_ex(c->ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key), state->iv,
                          c->encrypt ? 1 : 0) != 1)
        throwStatus("EVP_CipherInit");
    c->keyed = true;
    return 1;
}

namespace {

// A length of zero or less succeeds with no output, even without a key. Output comes in whole
// blocks: enciphering 13 bytes writes 8 and holds back 5 for finish. Deciphering 16 bytes also
// writes only 8, since the last block may be padding. As bytes held from earlier calls can come
// out too, out needs up to a block more than length.
bool update(ORVEXCryptContext* c, const void* in, int length, unsigned char* out, int& outLength) {
    outLength = 0;
    if (length <= 0) return true;
    if (!c || !c->keyed || !in || !out) {
        outLength = -1;
        return false;
    }
    int written = 0;
    if (EVP_CipherUpdate(c->ctx, out, &written, static_cast<const unsigned char*>(in), length) != 1) {
        ERR_clear_error();
        outLength = -1;
        return false;
    }
    outLength = written;
    return true;
}

}  // namespace

// The direction was fixed by start; this method and decrypt run the same step.
bool ORVEXCrypt::encrypt(ORVEXCryptContext* c, const void* in, int length, unsigned char* out, int& outLength) {
    return update(c, in, length, out, outLength);
}

bool ORVEXCrypt::decrypt(ORVEXCryptContext* c, const void* in, int length, unsigned char* out, int& outLength) {
    return update(c, in, length, out, outLength);
}

// Takes over c on every path, including the throw, so the caller must not use it again. Without a
// key or an output buffer it answers false but still releases the context. Out needs room for one
// block: after 13 enciphered bytes, the last 8 are written here.
bool ORVEXCrypt::finish(ORVEXCryptContext* c, unsigned char* out, int& outLength) {
    outLength = 0;
    if (!c) return false;
    // This deletes the struct but not the OpenSSL context inside it, which is why that is freed
    // separately on both ways out.
    std::unique_ptr<ORVEXCryptContext> owned(c);
    bool ok = false;
    if (c->keyed && out) {
        int written = 0;
        ok = EVP_CipherFinal_ex(c->ctx, out, &written) == 1;
        if (ok) {
            outLength = written;
        } else if (c->encrypt) {
            // Padding cannot fail when enciphering: a provider fault.
            EVP_CIPHER_CTX_free(c->ctx);
            throwStatus("EVP_EncryptFinal");
        } else {
            // Wrong key, length or padding: an answer, not a fault.
            ERR_clear_error();
        }
    }
    EVP_CIPHER_CTX_free(c->ctx);
    return ok;
}

// A null buffer returns before the service is created, and a negative n leaves buf unchanged; a
// generator failure is thrown to the caller.
void randBytes(unsigned char* buf, int n) {
    if (!buf) return;
    ORVEXCrypt::getInstance()->RAND_bytes(buf, n);
}

// Gives the first n hex digits of the text's MD5 digest: 8 gives eight digits, while -1 or 40
// gives all 32. The array holds those 32 and the terminating zero.
std::string cryptString(const std::string& text, int n) {
    char out[33];
    int length = 0;
    // The digest takes an int length, so a larger size is refused before the cast could change it.
    if (text.size() > 0x7fffffff) throw "Memory allocation failed while allocating buffer";
    ORVEXCrypt::getInstance()->digest(text.data(), static_cast<int>(text.size()), out, length);
    if (n < 0 || n > 32) n = 32;
    return std::string(out, static_cast<size_t>(n < length ? n : length));
}

std::string cryptString(const std::string& text) { return cryptString(text, 32); }

std::string cryptString_hmacSHA1(const void* data, int length, const void* key, int keyLength) {
    // The area starts zeroed, so input refused by HMAC_SHA1 leaves an empty string as the result.
    // Its size is well above the 20 bytes of an HMAC-SHA1, so the capacity rule does not refuse
    // the copy.
    unsigned char area[1000] = {};
    int outLength = static_cast<int>(sizeof area);
    ORVEXCrypt::getInstance()->HMAC_SHA1(data, length, key, keyLength, area, outLength);
    return std::string(reinterpret_cast<const char*>(area), strnlen(reinterpret_cast<const char*>(area), MacLength));
}

bool cryptAnswerMatches(const std::string& expected, const std::string& received) {
    // Two empty strings do not match, so an empty result of a refused HMAC is not accepted as an
    // answer. The sizes must agree first because the comparison below reads the same number of
    // bytes from both.
    if (expected.empty() || received.empty() || expected.size() != received.size()) return false;
    // Unlike memcmp, this takes the same time wherever the first difference lies.
    return CRYPTO_memcmp(expected.data(), received.data(), expected.size()) == 0;
}
