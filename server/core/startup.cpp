/*
 * Turns the command line, the settings and the stored options into the global values the server
 * starts with. ProcessCommandLine comes first and notes which logging values were given;
 * serv_resolveBasicSettings then settles home, host name, port and timeout, and serv_startDebugLog
 * fills in what logging still lacks. The remaining steps set the descriptor limit, check keys,
 * data format and password, and start secure mode. They pass results on through globals, many of
 * which own an interned text that keep or take frees when it is replaced.
 */
#include "server/core/startup.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include <strings.h>
#include <sys/resource.h>
#include <unistd.h>

#include <log4cxx/xml/domconfigurator.h>

#include "database/protocol/handshake.h"
#include "database/store/data_dir.h"
#include "database/store/token_stream.h"
#include "general/net/ipc.h"
#include "general/runtime/buf.h"
#include "general/runtime/debug_log.h"
#include "general/runtime/globals.h"
#include "general/runtime/mess.h"
#include "general/runtime/numconv.h"
#include "general/runtime/options.h"
#include "general/runtime/product_version.h"
#include "general/runtime/runtime_info.h"
#include "general/runtime/str.h"
#include "general/tls/ssl_configuration.h"
#include "general/tls/ssl_env_factory.h"
#include "server/core/persistent_options.h"
#include "server/core/process.h"
#include "server/core/router.h"
#include "server/directory/app_registration.h"

namespace OrvexdProtocol {

const char* reqhome = nullptr;
uint16_t portno = 0;
int32_t fileDescriptorsLimit = 0;
// This value holds only until serv_setDescriptorLimits replaces it with half the descriptor limit.
int32_t connectionLimit = 900;
const char* logfile = nullptr;
const char* logxConfFile = nullptr;
uint32_t debugLevel = 0;
const char* minClientVersion = nullptr;
const char* maxClientVersion = nullptr;
int tarquelpsswdreset = 0;
// prepareReset fills hash and seed while the command line is read; serv_passwordStep stores them
// later and then overwrites both.
std::string tempDbasepasswdhash;
std::string tempDbasepasswdseed;
IPC* ipc = nullptr;

// All three stay empty until FixedChallengeResponse::init runs, and this one also serves as the
// mark that it has run.
std::string FixedChallengeResponse::serverNotifyKey;
std::string FixedChallengeResponse::clientResponseKey;
std::string FixedChallengeResponse::calculatedHandshake;

namespace {

const char Error_in_command_line_parameters[] = "Error in command line parameters.";
const char Fatal_not_set[] = "'%s' is not set";
const char Fatal_no_port[] = "server port number not specified";
const char String_HOME[] = "HOME";
const char String_PORTNUMBER[] = "PORTNUMBER";
const char String_RECTIMEOUT[] = "RECTIMEOUT";
const char Error_bad_handshake_key[] =
    "The setting '%s' must be 64 hexadecimal digits naming 32 bytes none of which is zero";
const char Error_reset_failed[] = "Failed to reset legacy-encrypted tarquel password";

// The largest poll set the loop keeps.
constexpr rlim_t kMaxDescriptors = 65536;

// Codes of the options that have no letter.
enum {
    // The numbers start well above any character code, so they cannot collide with the letter
    // options in the same switch.
    OPT_INACTIVE_CLIENT_POLL = 1000,
    OPT_DCN_ENABLE = 1001,
    OPT_DCN_DISABLE = 1002,
    OPT_DCN_BROKER_URI = 1003,
    OPT_DCN_CHANNEL_NAME = 1004,
    OPT_ERN_ENABLE = 1005,
    OPT_ERN_DISABLE = 1006,
    OPT_SECURE = 1007,
    OPT_KEY_DB = 1008,
    OPT_CERT_NAME = 1009,
    OPT_SERVER_HOST_NAME = 1010,
    OPT_TIMEOUT = 1011,
    OPT_CERTDB = 1012,
    OPT_SECURITY_BROKER_HOST = 1013,
    OPT_SECURITY_BROKER_PORT = 1014,
    OPT_SECURITY_ENABLE = 1015,
    OPT_SECURITY_DISABLE = 1016,
};

// Six names are filled in from the catalogue on the first call.
getOptTable options[] = {
    {'H', nullptr, 1},
    {'s', nullptr, 1},
    {'p', nullptr, 1},
    {'r', nullptr, 1},
    {'l', "logfile", 1},
    {'Z', "compress", 1},
    {'D', "debug", 0},
    {'n', "injecterrors", 1},
    {'L', "loglevel", 1},
    {'u', "maxprotocolversion", 1},
    {'v', "minprotocolversion", 1},
    {'w', "delay", 1},
    {'x', "logxconfig", 1},
    {'A', nullptr, 1},
    {'R', "tarquelpsswd", 1},
    {'S', "challengeResponse", 0},
    {OPT_INACTIVE_CLIENT_POLL, "inactiveClientPoll", 1},
    {OPT_DCN_ENABLE, "dcnEnable", 0},
    {OPT_DCN_DISABLE, "dcnDisable", 0},
    {OPT_DCN_BROKER_URI, "dcnBrokerUri", 1},
    {OPT_DCN_CHANNEL_NAME, "dcnChannelName", 1},
    {OPT_ERN_ENABLE, "ernEnable", 0},
    {OPT_ERN_DISABLE, "ernDisable", 0},
    {OPT_SECURE, "secure", 1},
    {OPT_KEY_DB, "keyDB", 1},
    {OPT_CERT_NAME, "certName", 1},
    {OPT_TIMEOUT, "timeout", 1},
    {OPT_SERVER_HOST_NAME, nullptr, 1},
    {OPT_CERTDB, "certdb", 1},
    {OPT_SECURITY_ENABLE, "serverSecurityEnable", 0},
    {OPT_SECURITY_DISABLE, "serverSecurityDisable", 0},
    {OPT_SECURITY_BROKER_HOST, "serverSecurityBrokerHost", 1},
    {OPT_SECURITY_BROKER_PORT, "serverSecurityBrokerPort", 1},
    {0, nullptr, 0},
};

// The indexes must match the rows of the table: 13 is the row of 'A' and 27 that of
// OPT_SERVER_HOST_NAME. A row inserted or moved above one of them would give the name to the wrong
// option.
void fillCatalogueNames() {
    options[0].name = String_HOME;
    options[1].name = "SERVERDATA";
    options[2].name = String_PORTNUMBER;
    options[3].name = String_RECTIMEOUT;
    options[13].name = "ORVEX_ARCHIVE_LOCATION";
    options[27].name = "SERVERHOSTNAME";
}

// These two flags tell serv_startDebugLog that the command line gave the value, so it must not be
// replaced by the setting.
bool logfileGiven = false;
bool logxconfigGiven = false;

// The file serv_setLoggingLevel remembers for later calls without one.
std::string rememberedLogFile;
bool headerLogged = false;

Debug::Logger& log() { return Debug::Logger::getLogger(); }

// Callers count on this not returning: the case for 'S' has no break and would otherwise run on
// into reading the port.
[[noreturn]] void commandLineError() {
    Mess_ReportNLS(nullptr, SEV_ERROR, "%s", __FILE__, __LINE__, Error_in_command_line_parameters);
    usageOptsList(pname, options);
    Die(1, false);
}

// A null text counts as no number, so callers can pass the result of a lookup untested.
bool decimal(const char* value, int* number) { return value && strtoint(value, number); }

// Replaces an interned global text by another reference.
void keep(const char*& slot, const char* value) {
    // The new reference is taken before the old one is freed, so a slot can be given its own text.
    // The caller still owns the value passed in.
    const char* saved = Str_Save_Ex(nullptr, value);
    Str_Delete_Ex(nullptr, slot);
    slot = saved;
}

// Takes the looked-up text (the caller's reference) into slot.
void take(const char*& slot, char* value) {
    // A null value is allowed and leaves the slot null, as after a lookup that found nothing.
    Str_Delete_Ex(nullptr, slot);
    slot = value;
}

// The setting as a port: a decimal integer from 1 to 65535, else 0.
uint16_t portOf(const char* value) {
    int number = 0;
    // Zero can stand for both missing and bad because it is outside the range: "65535" passes,
    // while "65536", "0" and "abc" all give 0. The range test also keeps the cast from cutting off
    // bits.
    if (!decimal(value, &number) || number < 1 || number > 65535) return 0;
    return static_cast<uint16_t>(number);
}

// Prepares the reset from the password, then wipes every copy of it the
// command line left: the argument and the option-store entry.
void prepareReset(int argc, char** argv, const char* password) {
    // The hash and seed are made first, since the password text may lie in the very argument that
    // is wiped below.
    const char* failure = db_password_make(password, tempDbasepasswdhash, tempDbasepasswdseed);
    std::string key = std::string(pident) + "TARQUELPSSWD";
    // The store entry is looked for under the prefix and name in capitals. The cast matters
    // because toupper is undefined for negative char values.
    for (char& c : key) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    removeOpt(key.c_str());
    // The index is checked against argc before use, as it is a global that getOpt moves. The wipe
    // covers the argument's characters and leaves its end mark.
    if (getOptIndex > 0 && getOptIndex < argc && argv[getOptIndex])
        memset(argv[getOptIndex], 0, strlen(argv[getOptIndex]));
    // Reported only after the wiping, so that the password is gone even if a fatal report ends the
    // process.
    if (failure) Mess_ReportNLS(nullptr, SEV_FATAL, "%s", __FILE__, __LINE__, failure);
    tarquelpsswdreset = 1;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Reads the digits in pairs, one pair for each byte: "0A" passes as 0 and 10, "00" is refused as a
// zero byte, and "G1" fails because hexValue gives -1. Capital and small letters are both
// accepted.
bool validHandshakeKey(const std::string& text) {
    if (text.size() != 64) return false;
    for (size_t i = 0; i < 64; i += 2) {
        int high = hexValue(text[i]), low = hexValue(text[i + 1]);
        if (high < 0 || low < 0 || (high == 0 && low == 0)) return false;
    }
    return true;
}

// A missing setting and an empty one both give an empty text, so callers cannot tell them apart.
std::string settingText(const char* name) {
    char* value = getEnvLiteral(name, 0);
    std::string text = value ? value : "";
    Str_Delete_Ex(nullptr, value);
    return text;
}

}  // namespace

// Returns -1 once the options are used up, which is its only result; bad usage leaves through
// commandLineError. Several numeric options with an unreadable value are passed over without an
// error and keep their earlier value.
int ProcessCommandLine(int argc, char** argv) {
    if (!options[0].name) fillCatalogueNames();
    // Skips the first character, so "-debug" matches in any case, and the test of argv[1][0] keeps
    // an empty argument from being read past its end. The option 'w' is refused unless this holds.
    const bool debugFirst = argc > 1 && argv[1][0] && strcasecmp(argv[1] + 1, "debug") == 0;
    // Each counter covers an enable and disable pair. The first use sees 0 and passes; a second
    // use sees 1 and is an error, whether it repeats or contradicts the first.
    int dcnGiven = 0, ernGiven = 0, securityGiven = 0;
    for (;;) {
        char* value = nullptr;
        const int code = getOpt(argc, argv, pident, options, &value, 1);
        if (code == -1) break;
        int number = 0;
        switch (code) {
        case 0:
        case 'S': commandLineError();
        case 'p':
            // Text that is no number leaves portno alone, but a number out of range, such as
            // 70000, sets it to 0.
            if (decimal(value, &number)) portno = portOf(value);
            break;
        case 'r':
            if (decimal(value, &number)) reconnect_timeout = number;
            break;
        case 'l':
            keep(logfile, value);
            logfileGiven = true;
            break;
        case 'Z':
            if (decimal(value, &number)) token_set_compression(number);
            break;
        case 'n':
            if (decimal(value, &number)) error_rate = number;
            break;
        case 'L':
            // A negative level is passed over, because the cast would turn -1 into 4294967295.
            if (decimal(value, &number) && number >= 0) debugLevel = static_cast<uint32_t>(number);
            break;
        case 'u':
        case 'v':
            if (!ProductVersionID::validString(value)) commandLineError();
            keep(code == 'u' ? maxClientVersion : minClientVersion, value);
            break;
        case 'w':
            if (!debugFirst) commandLineError();
            if (decimal(value, &number)) receive_delay_ms = number;
            break;
        case 'x':
            keep(logxConfFile, value);
            logxconfigGiven = true;
            break;
        // Done inside the loop because the wipe uses getOptIndex, which the next getOpt call may
        // move.
        case 'R': prepareReset(argc, argv, value); break;
        case 'A':
            // The data directory's lookup names the option without the prefix
            // the store puts before every command-line value.
            keep(db_archive_data_dir, value);
            break;
        case OPT_INACTIVE_CLIENT_POLL:
            // Stricter than the other numeric options: an unreadable interval ends the start.
            if (!decimal(value, &number)) commandLineError();
            inactiveClientPollInterval = number;
            break;
        case OPT_DCN_ENABLE:
        case OPT_DCN_DISABLE:
            if (dcnGiven++) commandLineError();
            dcnEnabled = code == OPT_DCN_ENABLE ? "True" : "False";
            break;
        case OPT_ERN_ENABLE:
        case OPT_ERN_DISABLE:
            if (ernGiven++) commandLineError();
            ernEnabled = code == OPT_ERN_ENABLE ? "True" : "False";
            break;
        case OPT_SECURITY_ENABLE:
        case OPT_SECURITY_DISABLE:
            if (securityGiven++) commandLineError();
            serverSecurityEnabled = code == OPT_SECURITY_ENABLE ? "True" : "False";
            break;
        case OPT_DCN_BROKER_URI: dcnBrokerUri = value; break;
        case OPT_DCN_CHANNEL_NAME: dcnChannelName = value; break;
        case OPT_SECURITY_BROKER_HOST: serverSecurityBrokerHost = value; break;
        case OPT_SECURITY_BROKER_PORT: serverSecurityBrokerPort = value; break;
        case OPT_SECURE: keep(secureModeEnabled, value); break;
        case OPT_KEY_DB: keep(secureModeFilePath, value); break;
        case OPT_CERT_NAME: keep(secureModeCertLabel, value); break;
        case OPT_TIMEOUT: keep(secureModeReceiveTimeout, value); break;
        default: break;  // recorded in the option store only
        }
    }
    return -1;
}

// The home option has no case in ProcessCommandLine, so the home directory is first settled here.
// If it is missing, the fatal report is followed by a return and none of the later values are set.
void serv_resolveBasicSettings() {
    char* home = getEnvLiteral(String_HOME, 0);
    if (!home) {
        Mess_ReportNLS(nullptr, SEV_FATAL, Fatal_not_set, __FILE__, __LINE__, String_HOME);
        return;
    }
    // Helpers are started by absolute path, whatever the working directory is later.
    if (home[0] != '/') {
        char cwd[PATH_MAX];
        // With the working directory "/srv", a home of "orvex" becomes "/srv/orvex". If getcwd
        // fails, the relative path is kept as it is.
        if (getcwd(cwd, sizeof cwd)) {
            std::string absolute = std::string(cwd) + "/" + home;
            Str_Delete_Ex(nullptr, home);
            home = Str_Save_Ex(nullptr, absolute.c_str());
        }
    }
    take(reqhome, home);

    char host[1001] = {0};
    // The last byte of the zeroed buffer is withheld from gethostname, so a name that was cut
    // short still has an end mark. A failure gives an empty host name.
    if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    keep(sys_hostname, host);

    char* port = getEnvLiteral(String_PORTNUMBER, 0);
    // The lookup replaces whatever ProcessCommandLine put into portno, so a missing or bad setting
    // ends in the fatal report below.
    portno = portOf(port);
    Str_Delete_Ex(nullptr, port);
    if (portno == 0) Mess_ReportNLS(nullptr, SEV_FATAL, "%s", __FILE__, __LINE__, Fatal_no_port);

    char* timeout = getEnvLiteral(String_RECTIMEOUT, 0);
    int number = 0;
    // Only a readable number replaces the timeout; otherwise the earlier value stays.
    if (timeout && decimal(timeout, &number)) reconnect_timeout = number;
    Str_Delete_Ex(nullptr, timeout);
}

// For each value the command line comes first and the setting second. Level 0 counts as not given,
// so an explicit 0 on the command line still lets the setting decide.
void serv_startDebugLog() {
    if (!logfileGiven) take(logfile, getEnvLiteral("logfile", 0));
    if (!logxconfigGiven) take(logxConfFile, getEnvLiteral("logxconfig", 0));
    if (debugLevel == 0) {
        char* level = getEnvLiteral("loglevel", 0);
        int number = 0;
        if (decimal(level, &number) && number >= 0) debugLevel = static_cast<uint32_t>(number);
        Str_Delete_Ex(nullptr, level);
    }
    serv_setLoggingLevel(logfile, debugLevel, logxConfFile, 0);
}

// The file is remembered even when the level is 0, so a later call with a level and no file can
// still open it. A level of 0 only turns the logger down and opens nothing.
const char* serv_setLoggingLevel(const char* file, unsigned level, const char* xmlConfig, int) {
    if (file) rememberedLogFile = file;
    Debug::Logger& logger = log();
    if (level != 0) {
        if (!file && !rememberedLogFile.empty()) file = rememberedLogFile.c_str();
        // A log that cannot be opened is reported as an error and the call goes on, still
        // returning null.
        if (const char* failure = logger.start(file, level))
            Mess_ReportNLS(nullptr, SEV_ERROR, "Cannot open the debug log '%s': %s", __FILE__, __LINE__,
                           file ? file : "", failure);
        // Comes after the start so that the header can go into the file just opened.
        serv_ensureStandardHeaderLogged();
    } else {
        logger.setLevel(0);
    }
    logger.writeLn(Debug::Logger::LogMinimal, "Logging at level %u", logger.getLevel());
    if (xmlConfig) {
        // log4cxx keeps watching this file and reads it again when it changes, so later edits take
        // effect without a restart.
        log4cxx::xml::DOMConfigurator::configureAndWatch(std::string(xmlConfig));
        Debug::Logger::loggerXConfigured = true;
    } else {
        Debug::Logger::loggerXConfigured = false;
    }
    return nullptr;
}

void serv_ensureStandardHeaderLogged() {
    if (headerLogged) return;
    // The flag holds for the whole process: changing the level or the file later does not write
    // the header again.
    headerLogged = true;
    Debug::Logger& logger = log();
    runtime_info& info = Singleton<runtime_info>::Instance();
    logger.writeLn(Debug::Logger::LogMinimal, "ORVEXD %sv%s.%d (%s)", "", info.getOrvexVersion().c_str(),
                   OrvexBuildNumber, info.getOrvexBuildDate());
    if (isvoid(reqhome))
        logger.writeLn(Debug::Logger::LogMinimal, "ORVEXHOME is not set!");
    else
        logger.writeLn(Debug::Logger::LogMinimal, "ORVEXHOME=%s", reqhome);
    if (minClientVersion) logger.writeLn(Debug::Logger::LogMinimal, "minClientVersion=%s", minClientVersion);
    if (maxClientVersion) logger.writeLn(Debug::Logger::LogMinimal, "maxClientVersion=%s", maxClientVersion);
    std::string format;
    if (getOptionValue("dataFormatVersion", format) && !format.empty())
        logger.writeLn(Debug::Logger::LogMinimal, "formatVersionString=%s", format.c_str());
}

void logGlobalSecurityValues() {
    // Building a std::string from a null pointer is undefined, so an unset value is shown as an
    // empty text.
    auto text = [](const char* value) { return std::string(value ? value : ""); };
    std::map<std::string, std::string> values = {
        {"secureModeCertLabel", text(secureModeCertLabel)},
        {"secureModeFilePath", text(secureModeFilePath)},
        {"secureModeMcsEnabled", text(secureModeMcsEnabled)},
        {"secureModeReceiveTimeout", text(secureModeReceiveTimeout)},
    };
    log().writeValues(Debug::Logger::LogMinimal, "Global security values:", values);
}

// Raises the soft limit to the hard one, up to 65536, and gives half of it to connections. A hard
// limit of 4096 yields 4096 descriptors and 2048 connections; an unlimited one yields 65536 and
// 32768.
void serv_setDescriptorLimits() {
    struct rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        // RLIM_INFINITY is the largest rlim_t, so it counts as above the cap.
        limit.rlim_cur = limit.rlim_max < kMaxDescriptors ? limit.rlim_max : kMaxDescriptors;
        setrlimit(RLIMIT_NOFILE, &limit);
        // Read back because setrlimit may have been refused; the figures below then follow the
        // limit really in force.
        getrlimit(RLIMIT_NOFILE, &limit);
    }
    // Capped again, since after a refused change the old soft limit may lie above the cap. The cap
    // also makes the cast to 32 bits fit.
    const rlim_t inForce = limit.rlim_cur < kMaxDescriptors ? limit.rlim_cur : kMaxDescriptors;
    fileDescriptorsLimit = static_cast<int32_t>(inForce);
    connectionLimit = fileDescriptorsLimit / 2;
    log().writeLn(Debug::Logger::LogAlways, "File descriptors limit set to %d.", fileDescriptorsLimit);
    log().writeLn(Debug::Logger::LogAlways, "Connections limited to %d.", connectionLimit);
}

std::string shutdownKeyText;

// Returns null when the start may go on, else the text of the refusal. That text is static so the
// pointer outlives the call, and a later refusal overwrites it.
const char* serv_checkSecrets() {
    static std::string refusal;
    // Only the first 1000 characters of the shutdown key are kept.
    shutdownKeyText = settingText("shutdownKey").substr(0, 1000);
    for (const char* name : {"handshakeKey1", "handshakeKey2"}) {
        std::string key = settingText(name);
        // A key that is not set is passed over; only one that is given must have the right form.
        if (!key.empty() && !validHandshakeKey(key)) {
            StringSprl(refusal, Error_bad_handshake_key, name);
            return refusal.c_str();
        }
    }
    return nullptr;
}

namespace {
// An empty setting counts as one not given.
const char* given(const char* text) { return text && *text ? text : nullptr; }
}  // namespace

// Settings are read again on each call, but the factory is set up once: a later call stops at
// isInitialised. Without a valid, enabled configuration the function returns quietly and leaves
// the handshake check and timeout alone.
void serv_startSecureMode() {
    take(secureModeEnabled, getEnvLiteral("secure", 0));
    take(secureModeCertLabel, getEnvLiteral("certName", 0));
    take(secureModeFilePath, getEnvLiteral("keyDB", 0));
    take(secureModeReceiveTimeout, getEnvLiteral("timeout", 0));
    if (!isvoid(secureModeCertLabel)) logGlobalSecurityValues();
    SSL::SslEnvFactory& factory = SSL::SslEnvFactory::getInstance();
    if (factory.isInitialised()) return;
    char* directory = getCertDBEnvLiteral();
    std::unique_ptr<SSL::SslConfiguration> configuration(
        new SSL::SslConfiguration(directory, given(secureModeEnabled), given(secureModeFilePath),
                                  given(secureModeCertLabel), given(secureModeReceiveTimeout), nullptr, true));
    Str_Delete_Ex(nullptr, directory);
    // On this return the unique_ptr frees the configuration, which the factory has not seen yet.
    if (!configuration->validConfiguration() || !configuration->secureModeEnabled()) return;
    checkHandshake = true;
    factory.initialise(configuration.get());
    // Must come before the release below, which leaves the local pointer null.
    handshakeTimeoutMs = configuration->getRecvTimeout();
    // Kept by the factory for the life of the process: every secure socket reads it.
    configuration.release();
}

// Can only switch the check on: "False" leaves a check that secure mode has demanded in force. The
// comparison is exact, so "false" in small letters switches it on.
void serv_readChallengeSetting() {
    std::string value;
    if (getOptionValue("challengeResponse", value) && value != "False") checkHandshake = true;
}

// Accepts stored versions 6 to 9, judged by the leading number, so "7.2" counts as 7. A missing
// version reads as 0 and is accepted only if the database is empty; "10" is treated the same way.
bool serv_dataFormatAccepted() {
    const int current = 9, oldest = 6;
    std::string stored;
    getOptionValue("dataFormatVersion", stored);
    long incoming = strtol(stored.c_str(), nullptr, 10);
    // Clamped because long may be wider than int, and the cast for the log line could otherwise
    // turn a huge number into a small one.
    if (incoming > INT_MAX || incoming < INT_MIN) incoming = incoming > 0 ? INT_MAX : INT_MIN;
    Debug::Logger& logger = log();
    logger.writeLn(Debug::Logger::LogMinimal, "currentReleaseValue=%d", current);
    logger.writeLn(Debug::Logger::LogMinimal, "incomingReleaseValue=%d", static_cast<int>(incoming));
    logger.writeLn(Debug::Logger::LogMinimal, "oldestValidReleaseValue=%d", oldest);
    if (incoming >= oldest && incoming <= current) return true;
    return stored == "8+" || db_emptyDatabase();
}

// Stores only the bounds that were given, so an absent one does not overwrite a stored value. A
// failure is logged and the other bound is still tried.
void serv_storeClientVersionBounds() {
    const struct {
        const char* name;
        const char* value;
    } bounds[] = {{"minClientVersion", minClientVersion}, {"maxClientVersion", maxClientVersion}};
    for (const auto& b : bounds) {
        if (!b.value) continue;
        if (const char* failure = setOptionValue(b.name, b.value))
            log().writeLn(Debug::Logger::LogAlways, "Failed to store %s: %s", b.name, failure);
    }
}

// Returns -1 when no reset was tried, 0 after a successful one and 2 when storing failed. A reset
// needs both a reason, a legacy password or dbresetpsswd, and a new password prepared by
// prepareReset.
int serv_passwordStep() {
    int ok = 0, legacy = 0;
    if (const char* problem = db_password_info(1, &ok, &legacy))
        Mess_ReportNLS(nullptr, SEV_ERROR, "%s", __FILE__, __LINE__, problem);
    if (!legacy && !dbresetpsswd) return -1;
    Debug::Logger& logger = log();
    logger.writeLn(Debug::Logger::LogMinimal, "Legacy-encrypted tarquel password detected");
    if (!tarquelpsswdreset) return -1;
    const char* failure = db_password_store(tempDbasepasswdhash, tempDbasepasswdseed);
    // Overwritten at full length, because clear() would leave the old characters in the buffer.
    // Done before the failure test, so both outcomes are covered.
    tempDbasepasswdhash.assign(tempDbasepasswdhash.size(), '\0');
    tempDbasepasswdseed.assign(tempDbasepasswdseed.size(), '\0');
    if (failure) {
        AppRegistration::logMessage(Error_reset_failed);
        logger.writeLn(Debug::Logger::LogAlways, "%s: %s", Error_reset_failed, failure);
        return 2;
    }
    logger.writeLn(Debug::Logger::LogMinimal, "Legacy-encrypted tarquel password reset");
    return 0;
}

// Makes one set of challenge texts for the whole process; later calls return at once. The first
// key is the input for the second key and the answer, so the two calls cannot change places.
void FixedChallengeResponse::init() {
    if (!serverNotifyKey.empty()) return;
    char first[1000], second[1000], answer[1000];
    createHandshakeKey(first, sizeof first);
    createKeyWithFullAnswer(first, false, second, sizeof second, answer, sizeof answer);
    serverNotifyKey = first;
    clientResponseKey = second;
    calculatedHandshake = answer;
}

}  // namespace OrvexdProtocol
