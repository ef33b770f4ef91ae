// The data directory and its small state files: the persistent server
// settings, the exclusive claim of the serving server and the administrator
// password record. The server holds a lock on "servdata.lck" from
// db_initialise to exit, so a second server on the same data refuses to
// start. Every state file is replaced whole (see atomic_file.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace OrvexdProtocol {

extern const char* db_data_dir;  // interned; the configured text unchanged
extern const char* db_archive_data_dir;  // may be null
extern std::map<std::string, std::string> settings;

// Administrator password record, as read from or written to "dbdata.dtc".
extern uint32_t dbasepasswd[4];  // legacy enciphered form (AdmPassNewCrypt words)
extern char dbasepasswdhash[1000];  // digest bytes (AdmPassHash)
extern size_t dbasepasswdhashlen;  // bytes of the digest as read
extern char dbasepasswdseed[32];  // seed bytes (AdmPassSeed)
extern size_t dbasepasswdseedlen;  // bytes of the seed as read
extern unsigned dbpasswdvalid;  // a record is present: a password is set
extern unsigned dbresetpsswd;  // the record holds a legacy AdmPass token

// Sets db_data_dir from "SERVERDATA", takes the claim lock, then reads the
// settings. Ends the process with a fatal report (status 2) when the data
// directory is missing or not a directory or the settings file exists but
// cannot be read, and with status 3 when another process serves this data
// directory (the refusal names the server of the claim file).
void db_initialise(const char* unused1 = nullptr, const char* unused2 = nullptr);

const char* db_readSettings();
const char* db_saveSettings();

// The claim file names the serving server's host and port.
const char* db_exclusive_attempt(const char* host, int port);
const char* db_exclusive_write(const char* host, int port);
const char* db_exclusive_quit();
bool anotherServerRunningAt(const char* host, int port);

// True when the data directory holds no "hierarchy" yet.
bool db_emptyDatabase();

// read non-zero: fill the globals from the record; else write digest and seed.
// ok is set to 1 when the stream was processed without error, legacy to 1
// when the record starts with "AdmPass". A record that exists but cannot be
// read still counts as set (and matches no password).
const char* db_password_info(int read, int* ok, int* legacy);

// A fresh seed (31 random bytes, none 0) and its HMAC-SHA1 digest of the
// password (20 bytes, none 0).
const char* db_password_make(const char* password, std::string& digest, std::string& seed);
// Stores digest and seed in the globals and writes the record.
const char* db_password_store(const std::string& digest, const std::string& seed);
// True when the password matches the stored digest (constant-time compare;
// an empty digest matches nothing).
bool db_password_matches(const char* password);

}  // namespace OrvexdProtocol
