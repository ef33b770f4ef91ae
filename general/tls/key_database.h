// Key databases: PKCS#12 files whose entries carry their labels as friendly
// names (a key with its certificate per label; certificates without a key
// are trust anchors), and the password file beside each, which holds the
// database's password as its first line and must be private to its owner.
// C-style: null on success, else an error text (interned).
#pragma once

#include <string>
#include <vector>

// One labelled key: PEM files of an unencrypted private key and its certificate.
struct KeyDbKey {
    std::string label;
    std::string keyFile;
    std::string certificateFile;
};

// The password file that goes with a key database: the name from its first
// ".p12" on replaced by ".pwd"; a name without ".p12" is its own.
std::string keydb_stashNameFor(const std::string& keyDatabase);

// Writes the key database (mode 0600) under a fresh random password and the
// password file beside it (mode 0600). The name must contain ".p12".
const char* keydb_create(const std::string& path, const std::vector<KeyDbKey>& keys,
                         const std::vector<std::string>& anchorFiles);

// The password held by a password file: its first line without the line
// end. Refused when the file is not a regular file or other users may read
// or write it (the text says which).
const char* keydb_readPassword(const std::string& path, std::string& password);
