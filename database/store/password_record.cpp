// The administrator password record "dbdata.dtc": a digest of the password
// keyed with a random seed, or the legacy enciphered form of older records.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "database/store/data_dir.h"
#include "database/store/data_dir_files.h"
#include "database/store/dbfile.h"
#include "database/store/token_stream.h"
#include "general/runtime/catalogue.h"
#include "general/runtime/crypto.h"

namespace OrvexdProtocol {

uint32_t dbasepasswd[4];
char dbasepasswdhash[1000];
size_t dbasepasswdhashlen = 0;
char dbasepasswdseed[32];
size_t dbasepasswdseedlen = 0;
unsigned dbpasswdvalid = 0;
unsigned dbresetpsswd = 0;

namespace {

constexpr int kSeedBytes = 31;
const char kNoPassword[] = "The administrator password record holds no password";

// Copies a string value and its end token into a fixed buffer, cut to
// capacity - 1 bytes; false when either cannot be read.
bool takeInto(char* buffer, size_t capacity, size_t* length) {
    *length = 0;
    char* text = get_string_no_string_table();
    if (text) {
        *length = std::min(std::strlen(text), capacity - 1);
        std::memcpy(buffer, text, *length);
        std::free(text);
    }
    std::memset(buffer + *length, 0, capacity - *length);
    return text && get_token(T_EndToken);
}

// Null, or the text of a token whose value could not be read (a damaged
// record, which must be reported rather than taken as a shorter one).
const char* readRecord(int* legacy) {
    if (is_token("AdmPass")) {
        // Only its presence counts; nothing after it is read.
        *legacy = 1;
        return nullptr;
    }
    int words = 0;
    while (is_token("AdmPassNewCrypt") && get_token("AdmPassNewCrypt")) {
        int value = 0;
        if (getInteger(&value) || !get_token(T_EndToken)) return Error_Unable_to_read_token_data;
        if (words < 4) dbasepasswd[words++] = uint32_t(value);
    }
    if (is_token("AdmPassHash") && get_token("AdmPassHash") &&
        !takeInto(dbasepasswdhash, sizeof dbasepasswdhash, &dbasepasswdhashlen))
        return Error_Unable_to_read_token_data;
    if (is_token("AdmPassSeed") && get_token("AdmPassSeed") &&
        !takeInto(dbasepasswdseed, sizeof dbasepasswdseed, &dbasepasswdseedlen))
        return Error_Unable_to_read_token_data;
    return nullptr;
}

void forgetPassword() {
    std::memset(dbasepasswd, 0, sizeof dbasepasswd);
    std::memset(dbasepasswdhash, 0, sizeof dbasepasswdhash);
    std::memset(dbasepasswdseed, 0, sizeof dbasepasswdseed);
    dbasepasswdhashlen = dbasepasswdseedlen = 0;
}

bool recordExists() {
    struct stat st;
    return ::lstat(db_state_path(DB_data_file).c_str(), &st) == 0 || errno != ENOENT;
}

}  // namespace

const char* db_password_info(int read, int* ok, int* legacy) {
    if (ok) *ok = 0;
    StateFileGuard guard;
    if (const char* error = guard.take(DB_data_file)) {
        if (read && recordExists()) {
            // Only a missing record means no password yet.
            forgetPassword();
            dbpasswdvalid = 1;
        }
        return error;
    }

    if (!read) {
        std::string digest(dbasepasswdhash, dbasepasswdhashlen);
        std::string seed(dbasepasswdseed, dbasepasswdseedlen);
        const char* error = db_write_state_file(
            DB_data_file,
            [&] {
                put_token_string(0, "AdmPassHash", digest.c_str());
                put_token_string(0, "AdmPassSeed", seed.c_str());
                end_line();
            },
            DB_data_file, DB_data_file);
        if (!error) {
            // The record now holds the digest alone: the legacy form is gone.
            std::memset(dbasepasswd, 0, sizeof dbasepasswd);
            dbpasswdvalid = 1;
            dbresetpsswd = 0;
            if (ok) *ok = 1;
        }
        return error;
    }

    DBFILE* file = nullptr;
    bool missing = false;
    if (const char* error = db_open_state_file(DB_data_file, true, &file, &missing)) {
        if (missing) return nullptr;  // no password yet
        // Present but unreadable: a password is set that nothing matches.
        forgetPassword();
        dbpasswdvalid = 1;
        return error;
    }
    forgetPassword();
    int sawLegacy = 0;
    db_ftoken_init(DB_data_file, DB_data_file, DB_data_file, file, 1, 0);
    const char* damaged = readRecord(&sawLegacy);
    const char* error = token_close();
    if (!error) error = damaged;
    dbpasswdvalid = 1;
    dbresetpsswd = sawLegacy ? 1 : 0;
    if (legacy && sawLegacy) *legacy = 1;
    if (error) {
        forgetPassword();
        return error;
    }
    const bool anyWord = dbasepasswd[0] || dbasepasswd[1] || dbasepasswd[2] || dbasepasswd[3];
    if (!sawLegacy && !anyWord && dbasepasswdhashlen == 0) return kNoPassword;  // set, but nothing will match it
    if (ok) *ok = 1;
    return nullptr;
}

const char* db_password_make(const char* password, std::string& digest, std::string& seed) {
    if (!password) password = "";
    try {
        unsigned char bytes[kSeedBytes];
        for (;;) {
            randBytes(bytes, kSeedBytes);
            for (unsigned char& b : bytes) {
                while (b == 0) randBytes(&b, 1);
            }
            // The digest is stored as text: redraw until no byte is 0.
            std::string mac = cryptString_hmacSHA1(password, int(std::strlen(password)), bytes, kSeedBytes);
            if (mac.size() == 20) {
                digest = mac;
                seed.assign(reinterpret_cast<const char*>(bytes), kSeedBytes);
                return nullptr;
            }
        }
    } catch (const char* failure) {
        return failure;
    }
}

const char* db_password_store(const std::string& digest, const std::string& seed) {
    // Kept to put back when the write fails: memory stays what the record holds.
    char oldDigest[sizeof dbasepasswdhash], oldSeed[sizeof dbasepasswdseed];
    std::memcpy(oldDigest, dbasepasswdhash, sizeof oldDigest);
    std::memcpy(oldSeed, dbasepasswdseed, sizeof oldSeed);
    const size_t oldDigestLength = dbasepasswdhashlen, oldSeedLength = dbasepasswdseedlen;

    std::memset(dbasepasswdhash, 0, sizeof dbasepasswdhash);
    std::memset(dbasepasswdseed, 0, sizeof dbasepasswdseed);
    dbasepasswdhashlen = std::min(digest.size(), sizeof dbasepasswdhash - 1);
    std::memcpy(dbasepasswdhash, digest.data(), dbasepasswdhashlen);
    dbasepasswdseedlen = std::min(seed.size(), sizeof dbasepasswdseed - 1);
    std::memcpy(dbasepasswdseed, seed.data(), dbasepasswdseedlen);
    int ok = 0;
    const char* error = db_password_info(0, &ok, nullptr);
    if (error) {
        std::memcpy(dbasepasswdhash, oldDigest, sizeof oldDigest);
        std::memcpy(dbasepasswdseed, oldSeed, sizeof oldSeed);
        dbasepasswdhashlen = oldDigestLength;
        dbasepasswdseedlen = oldSeedLength;
    }
    return error;
}

bool db_password_matches(const char* password) {
    if (!password || dbasepasswdhashlen == 0) return false;
    try {
        // Keyed with the seed bytes as read, the same key as the zero-padded buffer.
        std::string mac =
            cryptString_hmacSHA1(password, int(std::strlen(password)), dbasepasswdseed, int(dbasepasswdseedlen));
        return cryptAnswerMatches(std::string(dbasepasswdhash, dbasepasswdhashlen), mac);
    } catch (const char*) {
        return false;
    }
}

}  // namespace OrvexdProtocol
