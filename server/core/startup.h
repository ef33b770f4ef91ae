// Start-up of orvexd: the process-wide settings read from the command line
// and the environment, the debug-log set-up, the descriptor limit, the
// data-format gate, the legacy password reset, the per-run handshake strings
// and the start-up secrets. main (main.cpp) runs these steps in order and
// owns the exit status; nothing here runs on the request path except
// serv_setLoggingLevel, which the management handler also calls.
#pragma once

#include <cstdint>
#include <string>

class IPC;

namespace OrvexdProtocol {

// Settings resolved at start-up (defaults in brackets). reconnect_timeout,
// inactiveClientPollInterval and receive_delay_ms live with the sessions
// (process.h), checkHandshake with the router (router.h).
extern const char* reqhome;  // installation home, absolute (none)
extern uint16_t portno;  // listening port (0)
extern int32_t fileDescriptorsLimit;  // open-files limit in force
extern int32_t connectionLimit;  // most users at once (900, then half the limit)
extern const char* logfile;  // debug-log file (none)
extern const char* logxConfFile;  // log4cxx XML configuration (none)
extern uint32_t debugLevel;  // debug-log level (0)
extern const char* minClientVersion;  // command-line client version bounds (none)
extern const char* maxClientVersion;
extern int tarquelpsswdreset;  // the command line asked for a password reset
extern std::string tempDbasepasswdhash;  // the reset's digest and seed
extern std::string tempDbasepasswdseed;
extern IPC* ipc;  // the listening socket

// Reads the command line into the option store and the settings above.
// A command-line error reports "Error in command line parameters.", prints
// the usage listing and ends the process with status 1. Returns -1.
int ProcessCommandLine(int argc, char** argv);

// Applies a debug-log setting (file, level, log4cxx configuration); the
// last argument is not used. A given file is remembered for later calls
// without one. Returns null.
const char* serv_setLoggingLevel(const char* file, unsigned level, const char* xmlConfig, int unused);

// Writes the product header to the debug log, once per run.
void serv_ensureStandardHeaderLogged();

// Writes the TLS settings to the debug log.
void logGlobalSecurityValues();

// Start-up steps 4 to 7: home, host name, port and reconnect time-out. Ends
// the process with a fatal report when "HOME" or a valid port is missing.
void serv_resolveBasicSettings();

// Step 8: the debug log from the command line or the environment.
void serv_startDebugLog();

// Step 9: raises the soft open-files limit to min(hard limit, 65536) and sets
// fileDescriptorsLimit and connectionLimit from the limit now in force.
void serv_setDescriptorLimits();

// Reads "loginKey", "handshakeKey1", "handshakeKey2" and "shutdownKey" once.
// Null, or the text of a handshake key that is not 64 hexadecimal digits
// naming 32 bytes none of which is zero. The values are never logged.
const char* serv_checkSecrets();
// The key text of the helpers' shutdown request: the setting "shutdownKey"
// (its first 1000 characters), empty by default.
extern std::string shutdownKeyText;

// Step 12: the TLS configuration from the settings "certdb" (else "HOME"),
// "secure", "keyDB", "certName" and "timeout". With secure mode on it starts
// the TLS environments, after which every accepted connection is TLS, and
// makes the challenge compulsory. A configuration or environment that fails
// raises its exception (SecureCommsException, OrvexException) to main.
void serv_startSecureMode();

// Step 13: the challenge becomes compulsory when the stored option
// "challengeResponse" exists with any text but "False".
void serv_readChallengeSetting();

// Step 14: whether the stored data may be served (logs the three values).
bool serv_dataFormatAccepted();

// Step 15: stores the command-line client version bounds as server options.
void serv_storeClientVersionBounds();

// Step 17: reads the password record; when it holds a legacy password and
// the command line asked for a reset, writes the new record and answers the
// exit status (0 written, 2 failed); else -1 and start-up goes on.
int serv_passwordStep();

// The per-run handshake strings handed to the archive helpers and checked
// by the notify handler. Made once; never logged or written to a file.
class FixedChallengeResponse {
public:
    static std::string serverNotifyKey;
    static std::string clientResponseKey;
    static std::string calculatedHandshake;
    static void init();
};

}  // namespace OrvexdProtocol
