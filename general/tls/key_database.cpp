// Key databases over OpenSSL's PKCS#12 support.
#include "general/tls/key_database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>

#include "general/runtime/str.h"
#include "general/tls/key_database_internal.h"

namespace {

// Used both for encrypting each key and for the MAC over the whole database.
constexpr int KdfIterations = 2048;
// A limit on reading only, in bytes without the line end; the passwords made here have 48
// characters.
constexpr size_t LongestPassword = 1024;

struct FileCloser {
    void operator()(FILE* f) const {
        if (f) fclose(f);
    }
};
using File = std::unique_ptr<FILE, FileCloser>;

struct Pkcs12Free {
    void operator()(PKCS12* p) const { PKCS12_free(p); }
};

const char* fail(const std::string& text) { return Str_Save_Ex(nullptr, text.c_str()); }

std::string systemReason() { return strerror(errno); }

// Reports the newest error in OpenSSL's per-thread queue and empties the queue, so that a later
// failure cannot pick up a reason left over from this one.
std::string lastOpenSslReason() {
    unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (!code) return "unknown reason";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// Never asks on a terminal: an encrypted PEM key is refused instead.
int noPassphrase(char*, int, int, void*) { return 0; }

// The caller owns the returned key. On null, why holds the reason; on success why is left as it
// was.
EVP_PKEY* readKey(const std::string& path, std::string& why) {
    File f(fopen(path.c_str(), "r"));
    if (!f) {
        why = "cannot read " + path + ": " + systemReason();
        return nullptr;
    }
    EVP_PKEY* key = PEM_read_PrivateKey(f.get(), nullptr, noPassphrase, nullptr);
    if (!key) why = "no unencrypted private key in " + path + ": " + lastOpenSslReason();
    return key;
}

X509* readCertificate(const std::string& path, std::string& why) {
    File f(fopen(path.c_str(), "r"));
    if (!f) {
        why = "cannot read " + path + ": " + systemReason();
        return nullptr;
    }
    X509* certificate = PEM_read_X509(f.get(), nullptr, noPassphrase, nullptr);
    if (!certificate) why = "no certificate in " + path + ": " + lastOpenSslReason();
    return certificate;
}

// Turns 24 random bytes into 48 hex digits, high half first, so 0xa7 becomes "a7". Being plain
// text without a line end, the result fits the one-line password file. Empty means that the
// generator failed, which keydb_create must check before using it.
std::string randomPassword() {
    unsigned char bytes[24];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return std::string();
    static const char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned char b : bytes) {
        text += hex[b >> 4];
        text += hex[b & 15];
    }
    return text;
}

// Writes bytes to a file only its owner may read or write.
bool writePrivateFile(const std::string& path, const void* bytes, size_t length, std::string& why) {
    // The mode given to open counts only for a file it creates, so fchmod sets it on one that
    // already existed. O_NOFOLLOW makes a symbolic link as the last part of the path an error.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 || fchmod(fd, 0600) != 0) {
        // The reason is taken before close, which may change errno.
        why = "cannot write " + path + ": " + systemReason();
        if (fd >= 0) close(fd);
        return false;
    }
    const char* at = static_cast<const char*>(bytes);
    // write may take fewer bytes than asked, so the loop moves on by what was taken. An
    // interrupted call is simply repeated.
    while (length > 0) {
        ssize_t n = write(fd, at, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            why = "cannot write " + path + ": " + systemReason();
            close(fd);
            return false;
        }
        at += n;
        length -= static_cast<size_t>(n);
    }
    // Some file systems report a failed write only at close, so its result decides success too.
    if (close(fd) != 0) {
        why = "cannot write " + path + ": " + systemReason();
        return false;
    }
    return true;
}

// Builds the PKCS#12 structure: keys shrouded under the password, each key
// and its certificate named by the label and tied by a local key id.
PKCS12* buildPkcs12(const std::vector<KeyDbEntry>& keys, const std::vector<X509*>& anchors, const std::string& password,
                    std::string& why) {
    // The stacks start null and the PKCS12_add_ functions create them on first use. One that is
    // still null at the end is harmless to the free calls.
    STACK_OF(PKCS12_SAFEBAG)* certificateBags = nullptr;
    STACK_OF(PKCS12_SAFEBAG)* keyBags = nullptr;
    STACK_OF(PKCS7)* safes = nullptr;
    PKCS12* p12 = nullptr;
    bool ok = true;
    for (const KeyDbEntry& entry : keys) {
        unsigned char keyId[EVP_MAX_MD_SIZE];
        unsigned int keyIdLength = 0;
        // The SHA-1 digest of the certificate serves only as an identifier. The same bytes go on
        // the certificate's bag and the key's bag, and keydb_load pairs the two by them.
        ok = X509_digest(entry.certificate, EVP_sha1(), keyId, &keyIdLength) == 1;
        PKCS12_SAFEBAG* bag = ok ? PKCS12_add_cert(&certificateBags, entry.certificate) : nullptr;
        ok = bag && PKCS12_add_friendlyname(bag, entry.label.c_str(), -1) &&
             PKCS12_add_localkeyid(bag, keyId, static_cast<int>(keyIdLength));
        // The key is encrypted in its own bag here, so the safe that holds it needs no encryption
        // of its own.
        bag = ok ? PKCS12_add_key(&keyBags, entry.key, 0, KdfIterations, NID_aes_256_cbc, password.c_str()) : nullptr;
        ok = bag && PKCS12_add_friendlyname(bag, entry.label.c_str(), -1) &&
             PKCS12_add_localkeyid(bag, keyId, static_cast<int>(keyIdLength));
        if (!ok) break;
    }
    // Anchors get no label or local key id from this function; on loading, they are recognised by
    // no key claiming them.
    for (size_t i = 0; ok && i < anchors.size(); ++i) ok = PKCS12_add_cert(&certificateBags, anchors[i]) != nullptr;
    // The -1 packs the safe as plain data, where 0 would choose a default cipher. Certificates are
    // thus readable without the password, while the MAC set below covers them against change.
    if (ok && certificateBags) ok = PKCS12_add_safe(&safes, certificateBags, -1, 0, nullptr);
    if (ok && keyBags) ok = PKCS12_add_safe(&safes, keyBags, -1, 0, nullptr);
    if (ok) p12 = PKCS12_add_safes(safes, 0);
    // p12 is still null if an earlier step failed, so this one test carries those failures on as
    // well. The null salt makes OpenSSL choose a random one.
    ok = p12 && PKCS12_set_mac(p12, password.c_str(), -1, nullptr, 0, KdfIterations, EVP_sha256());
    if (!ok) {
        why = "cannot build the key database: " + lastOpenSslReason();
        PKCS12_free(p12);
        p12 = nullptr;
    }
    // The safes hold encoded copies of the bags, and p12 an encoded copy of the safes, so the
    // working stacks are freed on success and failure alike.
    sk_PKCS12_SAFEBAG_pop_free(certificateBags, PKCS12_SAFEBAG_free);
    sk_PKCS12_SAFEBAG_pop_free(keyBags, PKCS12_SAFEBAG_free);
    sk_PKCS7_pop_free(safes, PKCS7_free);
    return p12;
}

std::string friendlyName(const PKCS12_SAFEBAG* bag) {
    char* name = PKCS12_get_friendlyname(const_cast<PKCS12_SAFEBAG*>(bag));
    std::string text = name ? name : "";
    OPENSSL_free(name);
    return text;
}

// The id is binary and may contain zero bytes, hence the explicit length. Empty stands for no id,
// and keydb_load does not match on it.
std::string localKeyId(const PKCS12_SAFEBAG* bag) {
    const ASN1_TYPE* id = PKCS12_SAFEBAG_get0_attr(bag, NID_localKeyID);
    if (!id || id->type != V_ASN1_OCTET_STRING) return std::string();
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(id->value.octet_string)),
                       static_cast<size_t>(ASN1_STRING_length(id->value.octet_string)));
}

// What one bag yielded: a key or a certificate, not both. The pointers are owned, but there is no
// destructor, because copying into the vector would then free them twice; freeBags releases them
// instead.
struct LoadedBag {
    std::string name, keyId;
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
};

void collectBags(const STACK_OF(PKCS12_SAFEBAG) * bags, const char* pass, int passLength, std::vector<LoadedBag>& out,
                 int depth) {
    for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
        const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
        LoadedBag loaded;
        loaded.name = friendlyName(bag);
        loaded.keyId = localKeyId(bag);
        switch (PKCS12_SAFEBAG_get_nid(bag)) {
        // The key info still belongs to the bag here, whereas the decrypted one in the next case
        // is a new object and must be freed.
        case NID_keyBag: loaded.key = EVP_PKCS82PKEY(PKCS12_SAFEBAG_get0_p8inf(bag)); break;
        case NID_pkcs8ShroudedKeyBag: {
            PKCS8_PRIV_KEY_INFO* p8 = PKCS12_decrypt_skey(bag, pass, passLength);
            if (p8) loaded.key = EVP_PKCS82PKEY(p8);
            PKCS8_PRIV_KEY_INFO_free(p8);
            break;
        }
        case NID_certBag:
            if (PKCS12_SAFEBAG_get_bag_nid(bag) == NID_x509Certificate)
                loaded.certificate = PKCS12_SAFEBAG_get1_cert(bag);
            break;
        case NID_safeContentsBag:
            // Bags can nest, so the depth is bounded: calls run at depths 0 to 3, and a container
            // found at depth 3 is skipped.
            if (depth < 3) collectBags(PKCS12_SAFEBAG_get0_safes(bag), pass, passLength, out, depth + 1);
            break;
        default: break;
        }
        // A bag that gave neither, such as a key that could not be decrypted, is dropped without
        // an error. A nested container lands here empty too, its contents having been added by the
        // recursive call.
        if (loaded.key || loaded.certificate) out.push_back(loaded);
    }
}

void freeBags(std::vector<LoadedBag>& bags) {
    for (LoadedBag& b : bags) {
        EVP_PKEY_free(b.key);
        X509_free(b.certificate);
    }
    bags.clear();
}

}  // namespace

std::string keydb_stashNameFor(const std::string& keyDatabase) {
    // The search takes the first match and drops everything after it: "a.p12.bak" gives "a.pwd".
    std::string::size_type at = keyDatabase.find(".p12");
    if (at == std::string::npos) return keyDatabase;
    return keyDatabase.substr(0, at) + ".pwd";
}

KeyDbContents::~KeyDbContents() { clear(); }

// Emptying the vectors after freeing lets keydb_load refill the object and lets the destructor run
// later without freeing anything twice.
void KeyDbContents::clear() {
    for (KeyDbEntry& e : keys) {
        EVP_PKEY_free(e.key);
        X509_free(e.certificate);
    }
    keys.clear();
    for (X509* a : anchors) X509_free(a);
    anchors.clear();
}

const char* keydb_create(const std::string& path, const std::vector<KeyDbKey>& keys,
                         const std::vector<std::string>& anchorFiles) {
    // Without ".p12" keydb_stashNameFor returns the name unchanged, and writing the password file
    // would overwrite the database.
    if (path.find(".p12") == std::string::npos) return fail("the key database name must contain .p12: " + path);
    // Owns each key and certificate read below, so the early returns need no cleanup. All input is
    // read and checked before any file is written.
    KeyDbContents contents;
    std::set<std::string> labels;
    std::string why;
    for (const KeyDbKey& k : keys) {
        if (k.label.empty()) return fail("a key needs a label");
        if (!labels.insert(k.label).second) return fail("the label " + k.label + " is given twice");
        KeyDbEntry entry;
        entry.label = k.label;
        entry.key = readKey(k.keyFile, why);
        if (entry.key) entry.certificate = readCertificate(k.certificateFile, why);
        // Stored before the check, so that a key whose certificate could not be read is still
        // freed. A failed readKey leaves the certificate null as well, so the single test below
        // catches both, with why from the step that failed.
        contents.keys.push_back(entry);
        if (!entry.certificate) return fail(why);
        if (X509_check_private_key(entry.certificate, entry.key) != 1) {
            ERR_clear_error();
            return fail("the key of " + k.label + " does not belong to its certificate");
        }
    }
    for (const std::string& file : anchorFiles) {
        X509* anchor = readCertificate(file, why);
        if (!anchor) return fail(why);
        contents.anchors.push_back(anchor);
    }
    std::string password = randomPassword();
    if (password.empty()) return fail("no random bytes for the password");
    std::unique_ptr<PKCS12, Pkcs12Free> p12(buildPkcs12(contents.keys, contents.anchors, password, why));
    if (!p12) return fail(why);
    unsigned char* der = nullptr;
    // With der null, OpenSSL allocates the buffer itself, which is why it is released with
    // OPENSSL_free.
    int length = i2d_PKCS12(p12.get(), &der);
    if (length <= 0) return fail("cannot encode the key database: " + lastOpenSslReason());
    bool written = writePrivateFile(path, der, static_cast<size_t>(length), why);
    OPENSSL_free(der);
    std::string line = password + "\n";
    if (written) written = writePrivateFile(keydb_stashNameFor(path), line.data(), line.size(), why);
    // Both copies of the password are wiped, whether or not the writes succeeded. OPENSSL_cleanse
    // is used because a compiler may drop a plain memset on memory that is not read again.
    OPENSSL_cleanse(&password[0], password.size());
    OPENSSL_cleanse(&line[0], line.size());
    return written ? nullptr : fail(why);
}

const char* keydb_readPassword(const std::string& path, std::string& password) {
    password.clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return fail("cannot read the password file " + path + ": " + systemReason());
    struct stat st;
    const char* refusal = nullptr;
    // The checks use the open descriptor, so they describe the very file that is read below. Only
    // read and write bits of group and others count: 0600 and 0700 pass, 0640 does not.
    if (fstat(fd, &st) != 0)
        refusal = fail("cannot read the password file " + path + ": " + systemReason());
    else if (!S_ISREG(st.st_mode))
        refusal = fail("the password file " + path + " is not a regular file");
    else if (st.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH))
        refusal = fail("the password file " + path + " may be read or written by other users");
    // Two bytes beyond the limit leave room for "\r\n" after a password of full length. A longer
    // line still shows as too long, because at least 1025 bytes remain once a "\r" is removed.
    char buffer[LongestPassword + 2];
    size_t have = 0;
    while (!refusal && have < sizeof buffer) {
        ssize_t n = read(fd, buffer + have, sizeof buffer - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) refusal = fail("cannot read the password file " + path + ": " + systemReason());
        if (n <= 0) break;
        have += static_cast<size_t>(n);
        // Only the first line matters, so reading stops at its end even if the file goes on.
        if (memchr(buffer, '\n', have)) break;
    }
    close(fd);
    if (!refusal) {
        const char* end = static_cast<const char*>(memchr(buffer, '\n', have));
        // Without a newline the whole text is the password. For "abc\r\n" the newline is at 4, and
        // dropping the "\r" leaves 3. An empty file gives an empty password and no error.
        size_t length = end ? static_cast<size_t>(end - buffer) : have;
        if (length > 0 && buffer[length - 1] == '\r') --length;
        if (length > LongestPassword)
            refusal = fail("the password in " + path + " is too long");
        else
            password.assign(buffer, length);
    }
    OPENSSL_cleanse(buffer, sizeof buffer);
    return refusal;
}

bool keydb_load(const std::string& path, const std::string& password, KeyDbContents& out, std::string& why) {
    // Cleared first and filled only near the end, so out is empty whenever false is returned.
    out.clear();
    File f(fopen(path.c_str(), "rb"));
    if (!f) {
        why = "cannot read the key database " + path + ": " + systemReason();
        return false;
    }
    std::unique_ptr<PKCS12, Pkcs12Free> p12(d2i_PKCS12_fp(f.get(), nullptr));
    if (!p12) {
        why = "the key database " + path + " is not a PKCS#12 file: " + lastOpenSslReason();
        return false;
    }
    // An empty password may have been taken as none when the file was made.
    const char* pass = password.c_str();
    int passLength = static_cast<int>(password.size());
    if (PKCS12_mac_present(p12.get()) && !PKCS12_verify_mac(p12.get(), pass, passLength)) {
        if (password.empty() && PKCS12_verify_mac(p12.get(), nullptr, 0)) {
            // The choice has to last, because decrypting the safes and keys below derives from the
            // same password form. passLength is already 0 here.
            pass = nullptr;
        } else {
            ERR_clear_error();
            why = "the password does not open the key database " + path;
            return false;
        }
    }
    ERR_clear_error();
    STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(p12.get());
    if (!safes) {
        why = "the key database " + path + " holds no contents: " + lastOpenSslReason();
        return false;
    }
    std::vector<LoadedBag> bags;
    for (int i = 0; i < sk_PKCS7_num(safes); ++i) {
        PKCS7* safe = sk_PKCS7_value(safes, i);
        STACK_OF(PKCS12_SAFEBAG)* inner = nullptr;
        int nid = OBJ_obj2nid(safe->type);
        // Safes of other types, and those that do not decrypt, leave inner null and are passed
        // over; the check at the end notices if nothing at all was found.
        if (nid == NID_pkcs7_data)
            inner = PKCS12_unpack_p7data(safe);
        else if (nid == NID_pkcs7_encrypted)
            inner = PKCS12_unpack_p7encdata(safe, pass, passLength);
        if (inner) collectBags(inner, pass, passLength, bags, 0);
        sk_PKCS12_SAFEBAG_pop_free(inner, PKCS12_SAFEBAG_free);
    }
    sk_PKCS7_pop_free(safes, PKCS7_free);
    // Skipped bags may have left errors in the queue, which later OpenSSL calls on this thread
    // could mistake for their own.
    ERR_clear_error();

    // Each key takes the certificate with its local key id, else the one it
    // belongs to; certificates left over are the trust anchors.
    std::vector<bool> taken(bags.size(), false);
    for (size_t k = 0; k < bags.size(); ++k) {
        if (!bags[k].key) continue;
        // The vector's size stands for "no match yet" and also ends both searches as soon as one
        // is found. The second search runs only if the local key id led nowhere.
        size_t match = bags.size();
        for (size_t c = 0; c < bags.size() && match == bags.size(); ++c)
            if (bags[c].certificate && !taken[c] && !bags[k].keyId.empty() && bags[c].keyId == bags[k].keyId) match = c;
        for (size_t c = 0; c < bags.size() && match == bags.size(); ++c)
            if (bags[c].certificate && !taken[c] && X509_check_private_key(bags[c].certificate, bags[k].key) == 1)
                match = c;
        ERR_clear_error();
        // A key without a certificate is not reported as an entry; it stays in bags and is freed
        // there.
        if (match == bags.size()) continue;
        // Each certificate goes to one key at most, since entry and bag share no reference count
        // and a second owner would free it again.
        taken[match] = true;
        KeyDbEntry entry;
        entry.label = !bags[k].name.empty() ? bags[k].name : bags[match].name;
        entry.key = bags[k].key;
        entry.certificate = bags[match].certificate;
        // Nulling the pointers hands ownership to out; otherwise freeBags would free what the
        // entry now holds.
        bags[k].key = nullptr;
        bags[match].certificate = nullptr;
        out.keys.push_back(entry);
    }
    for (LoadedBag& b : bags)
        if (b.certificate) {
            out.anchors.push_back(b.certificate);
            b.certificate = nullptr;
        }
    freeBags(bags);
    // A file without a MAC gave no chance to test the password earlier, so a wrong one may show
    // only here, as a database with no usable entry.
    if (out.keys.empty() && out.anchors.empty()) {
        why = "the password does not open the key database " + path;
        return false;
    }
    return true;
}
