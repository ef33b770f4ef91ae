// orvexkeydb: makes a key database for TLS from PEM files. Each -key gives a
// label, an unencrypted private key and its certificate; each -anchor a
// certificate to trust (a certificate authority). The database gets a fresh
// random password, kept in the password file beside it (".p12" becomes
// ".pwd"); both files are readable by their owner only.
//
//   orvexkeydb OUT.p12 [-key LABEL KEY.pem CERT.pem]... [-anchor CA.pem]...
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "general/tls/key_database.h"

namespace {

int usage() {
    fprintf(stderr, "usage: orvexkeydb OUT.p12 [-key LABEL KEY.pem CERT.pem]... [-anchor CA.pem]...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    std::string out = argv[1];
    std::vector<KeyDbKey> keys;
    std::vector<std::string> anchors;
    for (int i = 2; i < argc; ++i) {
        if (strcmp(argv[i], "-key") == 0 && i + 3 < argc) {
            keys.push_back({argv[i + 1], argv[i + 2], argv[i + 3]});
            i += 3;
        } else if (strcmp(argv[i], "-anchor") == 0 && i + 1 < argc) {
            anchors.push_back(argv[++i]);
        } else {
            return usage();
        }
    }
    if (const char* error = keydb_create(out, keys, anchors)) {
        fprintf(stderr, "orvexkeydb: %s\n", error);
        return 1;
    }
    return 0;
}
