/*
 * Gathers the TLS settings from start-up texts, fills the gaps with defaults that differ between
 * server and client, and judges the combination later. The constructor refuses only a missing
 * directory; bad modes, time-outs and file names are stored as given until validConfiguration
 * raises for the first one it finds. Setters change single values without checking them, so they
 * belong before that call. A separate map of certificate labels records which ones a client has
 * already tried.
 */
#include "general/tls/ssl_configuration.h"

#include <sys/stat.h>

#include "general/runtime/catalogue.h"
#include "general/runtime/exception.h"
#include "general/runtime/numconv.h"
#include "general/runtime/str.h"
#include "general/tls/key_database.h"
#include "general/tls/tls_texts.h"

namespace SSL {

const char SslConfiguration::tlsCipherSuiteString[] = "352F0A";
const char SslConfiguration::defaultServerKeyrg[] = "server_authentication.p12";
const char SslConfiguration::defaultClientKeyrg[] = "client_authentication.p12";
const char SslConfiguration::defaultCertPath[] = "/certdb/";
const char SslConfiguration::defaultOn[] = "on";
const char SslConfiguration::defaultOff[] = "off";
const char SslConfiguration::kdbExtension[] = ".p12";
const char SslConfiguration::sthExtension[] = ".pwd";
const char SslConfiguration::defaultServerCertificate[] = "CorvaneSV1";
const char SslConfiguration::defaultClientCertificate[] = "";

namespace {

const char ValidateAction[] = "SslValidateConfig";

// The caller passes its own file and line, so the exception points at the failed check and not at
// this helper. As it never returns, a check needs no code after the call.
[[noreturn]] void refuse(const char* file, int line, const char* action, const char* reason) {
    throw SecureCommsException(
        file, line, OrvexException::ArgsDef("Error_QMXIT_Soc", Error_QMXIT_Soc, "ACTION", action, "STRERROR", reason));
}

// Like refuse, but with a message that also carries a key file name; checks that concern no file
// pass 0.
[[noreturn]] void refuseNaming(const char* file, int line, const char* action, const char* reason,
                               const OrvexException::ArgVal& keyFile) {
    throw SecureCommsException(file, line,
                               OrvexException::ArgsDef("Error_QMXIT", Error_QMXIT, "ACTION", action, "STRERROR", reason,
                                                       "KDBFILENAME", keyFile));
}

}  // namespace

std::string boolToStr(bool value) { return value ? String_True : String_False; }

std::string intToStr(int value) { return std::to_string(value); }

SslConfiguration::SslConfiguration(const char* directory, const char* modeTextGiven, const char* keyringFile,
                                   const char* label, const char* timeoutText, const char* certificateStoreText,
                                   bool isServer)
    : cipherSuite(tlsCipherSuiteString), server(isServer) {
    if (!directory) refuse(__FILE__, __LINE__, "", String_ORVEXHOME_not_set);
    parentDirectory = directory;
    if (modeTextGiven) {
        // A server keeps its mode text without quotes, because validConfiguration compares the
        // stored text directly with on and off. A client keeps whatever it was given and leaves
        // modeEnabled false: any text at all, even off, is refused later.
        if (server) {
            modeText = withoutSurroundingQuotes(modeTextGiven);
            modeEnabled = stringValueIsEnabled(modeTextGiven);
        } else {
            modeText = modeTextGiven;
        }
    }
    if (keyringFile) {
        keyringFileName = keyringFile;
        // Remembers that the name came from the caller, since validConfiguration refuses a given
        // key file together with the certificate store but accepts the default name there.
        keyringFileGiven = true;
    } else {
        // The path constant brings both slashes, so a server with directory /opt/app gets
        // /opt/app/certdb/server_authentication.p12.
        keyringFileName = parentDirectory + defaultCertPath + (server ? defaultServerKeyrg : defaultClientKeyrg);
    }
    // Derived once, after the key file name is final. A later setKeyringFileName does not touch
    // it, so a caller who changes the key database must also call setStashFileName.
    stashFileName = keydb_stashNameFor(keyringFileName);
    if (label) {
        keyringLabel = label;
        keyringLabelGiven = true;
    } else {
        keyringLabel = server ? defaultServerCertificate : defaultClientCertificate;
    }
    mcsEnabled = stringValueIsEnabled(certificateStoreText);
    // Without a text the default of 5000 stays. A text that does not parse replaces it with 0,
    // which a server in secure mode then refuses as out of range.
    if (timeoutText) setRecvTimeout(timeoutText);
}

SslConfiguration::~SslConfiguration() {}

std::map<std::string, std::string> SslConfiguration::toStrings() const {
    std::map<std::string, std::string> values;
    values["isOrvexServer"] = boolToStr(server);
    // Left out for a client, whose modeEnabled stays false whatever its connections use.
    if (server) values["modeEnabled"] = boolToStr(modeEnabled);
    values["parentDirectory"] = parentDirectory;
    values["keyringFileName"] = keyringFileName;
    values["stashFileName"] = stashFileName;
    values["pkcsEnabled"] = boolToStr(pkcsEnabled);
    if (pkcsEnabled) {
        values["pkcsDriverPath"] = pkcsDriverPath;
        values["pkcsTokenLabel"] = pkcsTokenLabel;
    }
    values["mcsEnabled"] = boolToStr(mcsEnabled);
    values["keyringLabel"] = keyringLabel;
    values["recvTimeout"] = intToStr(recvTimeout);
    values["cipherSuite"] = cipherSuite;
    return values;
}

void SslConfiguration::setParentDirectory(const std::string& text) { parentDirectory = text; }
void SslConfiguration::setKeyringFileName(const std::string& text) { keyringFileName = text; }
void SslConfiguration::setStashFileName(const std::string& text) { stashFileName = text; }
void SslConfiguration::setKeyringLabel(const std::string& text) { keyringLabel = text; }
void SslConfiguration::setKeyringPassword(const std::string& text) { keyringPassword = text; }
void SslConfiguration::setCmsEnabled(bool on) { mcsEnabled = on; }
void SslConfiguration::setSessionType(const std::string& text) { sessionType = text; }
void SslConfiguration::setCipherSuite(const std::string& text) { cipherSuite = text; }

// Setting any one of the three token values turns PKCS#11 on. Validation then demands both a
// driver path and a token label, so setting the password alone is refused.
void SslConfiguration::setPkcsDriverPath(const std::string& text) {
    pkcsDriverPath = text;
    pkcsEnabled = true;
}

void SslConfiguration::setPkcsTokenLabel(const std::string& text) {
    pkcsTokenLabel = text;
    pkcsEnabled = true;
}

void SslConfiguration::setPkcsTokenPassword(const std::string& text) {
    pkcsTokenPassword = text;
    pkcsEnabled = true;
}

void SslConfiguration::setRecvTimeout(const char* text) {
    int value = 0;
    strtoint(text, &value);
    recvTimeout = value;
}

std::string SslConfiguration::getParentDirectory() const { return parentDirectory; }
std::string SslConfiguration::getKeyringFileName() const { return keyringFileName; }
std::string SslConfiguration::getStashFileName() const { return stashFileName; }
std::string SslConfiguration::getKeyringLabel() const { return keyringLabel; }
std::string SslConfiguration::getKeyringPassword() const { return keyringPassword; }
std::string SslConfiguration::getSessionType() const { return sessionType; }
std::string SslConfiguration::getCipherSuite() const { return cipherSuite; }
std::string SslConfiguration::getPkcsDriverPath() const { return pkcsDriverPath; }
std::string SslConfiguration::getPkcsTokenLabel() const { return pkcsTokenLabel; }
std::string SslConfiguration::getPkcsTokenPassword() const { return pkcsTokenPassword; }
int32_t SslConfiguration::getRecvTimeout() const { return recvTimeout; }
bool SslConfiguration::getCmsEnabled() const { return mcsEnabled; }
bool SslConfiguration::getPkcsEnabled() const { return pkcsEnabled; }
// False for every client, so it tells whether a server's secure mode is on and not whether TLS is
// in use.
bool SslConfiguration::secureModeEnabled() const { return server && modeEnabled; }
bool SslConfiguration::isServer() const { return server; }

// Checks run from the cheap text rules to the file system, and the first failure raises, so later
// problems stay unreported until it is corrected. It changes nothing and may be called again after
// a setter.
bool SslConfiguration::validConfiguration() const {
    if (server && !stringEnabledValueIsValid(modeText))
        refuse(__FILE__, __LINE__, ValidateAction, String_Secure_BadCLOption);
    if (mcsEnabled && keyringFileGiven) refuse(__FILE__, __LINE__, ValidateAction, String_Secure_InvalidConfig);
    // A server may use neither the certificate store nor a PKCS#11 token, and a client may not
    // carry a mode text.
    if (server ? (mcsEnabled || pkcsEnabled) : !modeText.empty())
        refuse(__FILE__, __LINE__, ValidateAction, String_Secure_InvalidConfig);
    // A server with secure mode off needs no key files, so it starts without them; a client's are
    // checked every time.
    if (!server || modeEnabled) {
        if (!fileExistsOnDisk(keyringFileName))
            refuseNaming(__FILE__, __LINE__, "SslValidateConfig:KDBexist", String_Secure_InvalidKeyringFile,
                         keyringFileName);
        if (!fileExistsOnDisk(stashFileName))
            refuseNaming(__FILE__, __LINE__, ValidateAction, String_Secure_InvalidStashfile, stashFileName);
    }
    // Only a client gets here with the token enabled, because a server was refused above.
    if (pkcsEnabled) {
        if (pkcsDriverPath.empty())
            refuseNaming(__FILE__, __LINE__, ValidateAction, String_Secure_BadPkcsDriverPath, 0);
        if (pkcsTokenLabel.empty())
            refuseNaming(__FILE__, __LINE__, ValidateAction, String_Secure_BadPkcsTokenLabel, 0);
    }
    // Both limits are allowed: 100 and 60000 pass, 99 and 60001 do not. A client's time-out is not
    // checked.
    if (server && modeEnabled && (recvTimeout < 100 || recvTimeout > 60000))
        refuseNaming(__FILE__, __LINE__, ValidateAction, String_Secure_TimeoutOutOfRange, 0);
    return true;
}

bool SslConfiguration::fileExistsOnDisk(const std::string& name) const {
    struct stat st;
    // Any failure of stat counts as absent, including a directory on the path that may not be
    // searched.
    return stat(name.c_str(), &st) == 0;
}

// False both before a selection is set and after its last label was tried; the two cases look
// alike here.
bool SslConfiguration::certificateSelectionInProgress() const { return remainingUntriedCertificateCount() != 0; }

int SslConfiguration::remainingUntriedCertificateCount() const {
    int untried = 0;
    for (const auto& entry : certificateSelection)
        if (!entry.second) ++untried;
    return untried;
}

// With A untried, B tried and C untried, successive calls give A, C and then null, while the
// remaining count goes 2, 1, 0. The pointer belongs to the map's key, so setting or clearing the
// selection ends its life.
const char* SslConfiguration::getNextCertificateLabel() {
    for (auto& entry : certificateSelection) {
        if (entry.second) continue;
        entry.second = true;
        return entry.first.c_str();
    }
    return nullptr;
}

void SslConfiguration::setCertificateSelection(const std::map<std::string, bool>& selection) {
    certificateSelection = selection;
}

void SslConfiguration::clearCertificateSelection() { certificateSelection.clear(); }

bool SslConfiguration::stringValueIsEnabled(const char* text) {
    if (!text) return false;
    return caseInsensitiveMatch(withoutSurroundingQuotes(text), defaultOn);
}

// Empty text is valid and means off, the state of a server given no mode. Quotes are not removed
// here, unlike in stringValueIsEnabled, so the caller must do that first.
bool SslConfiguration::stringEnabledValueIsValid(const std::string& text) {
    return text.empty() || caseInsensitiveMatch(text, defaultOn) || caseInsensitiveMatch(text, defaultOff);
}

}  // namespace SSL
