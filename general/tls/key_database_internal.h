// Reading a key database, for the toolkit only: OpenSSL types are seen here.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

struct KeyDbEntry {
    std::string label;  // the friendly name
    EVP_PKEY* key = nullptr;  // owned
    X509* certificate = nullptr;  // owned
};

// What a key database holds; frees it all.
struct KeyDbContents {
    KeyDbContents() = default;
    KeyDbContents(const KeyDbContents&) = delete;
    KeyDbContents& operator=(const KeyDbContents&) = delete;
    ~KeyDbContents();
    void clear();

    std::vector<KeyDbEntry> keys;  // each with its certificate
    std::vector<X509*> anchors;  // owned
};

// Reads the database with its password into out (replacing what it held);
// false with the reason in why (unreadable, not PKCS#12, wrong password).
bool keydb_load(const std::string& path, const std::string& password, KeyDbContents& out, std::string& why);
