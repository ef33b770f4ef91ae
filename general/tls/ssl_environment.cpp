/*
 * Opens, configures and initialises one toolkit environment, and answers the toolkit when it asks
 * which client certificate to use. startEnvironment copies the names from the configuration, opens
 * the handle, sets the attributes one by one and initialises last; a step that fails raises an
 * exception and skips the rest. The key file names and the label are static, so the server and
 * client environments share the values of the last start. The callback has no SslEnvironment to
 * work with: it reaches the configuration through SslEnvFactory and the toolkit through
 * SslQmxWrapper.
 */
#include "general/tls/ssl_environment.h"

#include <map>

#include "general/runtime/debug_log.h"
#include "general/tls/ssl_configuration.h"
#include "general/tls/ssl_env_factory.h"
#include "general/tls/ssl_error.h"
#include "general/tls/ssl_qmx_wrapper.h"
#include "general/tls/tls_texts.h"

namespace SSL {

// One copy for both roles: a later startEnvironment overwrites these three, and error texts and
// certificate lookups of an environment started earlier then use the new values.
std::string SslEnvironment::keyringFileName;
std::string SslEnvironment::stashFileName;
std::string SslEnvironment::keyringLabel;

namespace {

Debug::Logger& log() { return Debug::Logger::getLogger(); }

// Both records have static storage because the toolkit is given their addresses, which must stay
// valid for as long as it may use them.
const qmx_cert_callback selectionCallback = {clientCertificateSelectionCallback};
const qmx_pkcs11_callback noPkcs11Callbacks = {{nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}};

}  // namespace

// Records the role only; environmentHandle stays null until startEnvironment opens it.
SslEnvironment::SslEnvironment(bool server) : isServer(server), qmx(&SslQmxWrapper::getInstance()) {}

SslEnvironment::~SslEnvironment() {
    // Tests the handle and not started, since a start can throw after the open succeeded; that
    // partly configured environment still has to be closed.
    if (environmentHandle) qmx->qmx_environment_close(&environmentHandle);
}

std::string SslEnvironment::getKeyringFileName() { return keyringFileName; }
std::string SslEnvironment::getStashFileName() { return stashFileName; }
std::string SslEnvironment::getKeyringLabel() { return keyringLabel; }

// Returns quietly on QMX_OK, so callers pass it the code after each step without testing first.
// The action and key file fill the placeholders of Error_QMXIT: a refused stash file reads "QMXit
// QMX attr set: Stash File failed: ...", with the stash file's name on the second line.
void SslEnvironment::attributeStep(int code, const char* action, const std::string& keyFile) const {
    if (code == QMX_OK) return;
    throw OrvexException(__FILE__, __LINE__,
                         OrvexException::ArgsDef("Error_QMXIT", Error_QMXIT, "ACTION", action, "STRERROR",
                                                 qmx->qmx_strerror(code), "KDBFILENAME", keyFile));
}

// Throws whatever the code is, so the caller must test for QMX_OK first. Unlike attributeStep it
// takes the reason from SslError's catalogue texts and not from qmx_strerror.
void SslEnvironment::environmentInitError(int code) const {
    throw OrvexException(__FILE__, __LINE__,
                         OrvexException::ArgsDef("Error_QMXIT", Error_QMXIT, "ACTION", "Env Initialisation", "STRERROR",
                                                 SslError::qmxErrorString(code), "KDBFILENAME", keyringFileName));
}

// On a first start, started turns true only in the last statement. A throw before that leaves it
// false, so stopEnvironment does nothing and the destructor closes whatever was opened.
void SslEnvironment::startEnvironment(SslConfiguration* configuration) {
    if (!configuration)
        throw OrvexException(__FILE__, __LINE__, OrvexException::ArgsDef(nullptr, "Configuration Object is NULL"));
    // Stored before the first toolkit call because the error texts of the steps below quote
    // keyringFileName.
    keyringFileName = configuration->getKeyringFileName();
    stashFileName = configuration->getStashFileName();
    keyringLabel = configuration->getKeyringLabel();
    // An empty parent directory is reported as a missing home directory: "'HOME' is not set".
    if (configuration->getParentDirectory().empty())
        throw OrvexException(
            __FILE__, __LINE__,
            OrvexException::ArgsDef("Fatal_HomeDir_Not_Set__s", Fatal_HomeDir_Not_Set__s, "s0", String_ENV_homedir));

    log().writeLn(3, "Calling qmx.environment_open");
    int code = qmx->qmx_environment_open(&environmentHandle);
    // Logged ahead of the check, so the log also shows the code of a call that is about to raise.
    log().writeLn(3, "Returned [%s]", qmx->qmx_strerror(code));
    attributeStep(code, "qmx.environment_open", keyringFileName);

    if (configuration->getCmsEnabled()) {
        // With CMS enabled the keyring attribute names the certificate store in place of a file,
        // and mcsEnabled is set only once the toolkit has accepted it.
        code = qmx->qmx_attribute_set_buffer(environmentHandle, QMX_KEYRING_FILE, QMX_MS_CERTIFICATE_STORE, 0);
        if (code == QMX_OK) mcsEnabled = true;
    } else {
        code = qmx->qmx_attribute_set_buffer(environmentHandle, QMX_KEYRING_FILE, keyringFileName.c_str(), 0);
    }
    // Checks the code of whichever branch ran, so a refused certificate store is also reported
    // with keyringFileName.
    attributeStep(code, "QMX attr set: Keyring Name", keyringFileName);

    code = qmx->qmx_attribute_set_buffer(environmentHandle, QMX_KEYRING_STASH_FILE, stashFileName.c_str(), 0);
    attributeStep(code, "QMX attr set: Stash File", stashFileName);

    // Only a client with an empty label leaves the choice to the callback. A server takes the
    // other branch even without a label and then sets the attribute with length 0.
    if (!isServer && keyringLabel.empty()) {
        code = qmx->qmx_attribute_set_callback(environmentHandle, QMX_CLIENT_CERT_CALLBACK, &selectionCallback);
        attributeStep(code, "QMX attr set: Client Cert Callback", keyringFileName);
    } else {
        code = qmx->qmx_attribute_set_buffer(environmentHandle, QMX_KEYRING_LABEL, keyringLabel.data(),
                                             static_cast<int>(keyringLabel.size()));
        attributeStep(code, "QMX attr set: Cert Label", stashFileName);
    }

    // A client does not set the session type and so runs with the toolkit's default.
    if (isServer) {
        code = qmx->qmx_attribute_set_enum(environmentHandle, QMX_SESSION_TYPE, QMX_SESSION_TYPE_SERVER);
        attributeStep(code, "QMX attr set: Session Type", keyringFileName);
    }
    code = qmx->qmx_attribute_set_enum(environmentHandle, QMX_CBC_PADDING, QMX_CBC_PADDING_BYTES);
    attributeStep(code, "QMX attr set: CBCPADBYTES mode", keyringFileName);
    code = qmx->qmx_attribute_set_enum(environmentHandle, QMX_FIPS_MODE, QMX_FIPS_MODE_OFF);
    attributeStep(code, "QMX attr set: FIPS mode", keyringFileName);
    // SSL V3 off and TLS V1 on are both set explicitly, for either role, so that neither depends
    // on a toolkit default.
    code = qmx->qmx_attribute_set_enum(environmentHandle, QMX_SSLV3_MODE, QMX_SSLV3_OFF);
    attributeStep(code, "QMX attr set: SSL V3 mode", keyringFileName);
    code = qmx->qmx_attribute_set_enum(environmentHandle, QMX_TLSV1_MODE, QMX_TLSV1_ON);
    attributeStep(code, "QMX attr set: TLS V1 mode", keyringFileName);
    code =
        qmx->qmx_attribute_set_buffer(environmentHandle, QMX_CIPHER_SPEC, configuration->getCipherSuite().c_str(), 0);
    attributeStep(code, "QMX attr set: Cipher Spec", keyringFileName);

    if (configuration->getPkcsEnabled()) {
        code = qmx->qmx_attribute_set_buffer(environmentHandle, QMX_PKCS11_DRIVER_PATH,
                                             configuration->getPkcsDriverPath().c_str(), 0);
        attributeStep(code, "QMX attr set: PKCS driver path", keyringFileName);
        code = qmx->qmx_attribute_set_buffer(environmentHandle, QMX_PKCS11_TOKEN_LABEL,
                                             configuration->getPkcsTokenLabel().c_str(), 0);
        attributeStep(code, "QMX attr set: PKCS token label", keyringFileName);
        const std::string tokenPassword = configuration->getPkcsTokenPassword();
        // An empty password skips the attribute altogether. A wrong one is recognised further
        // down, by the code that qmx_environment_init returns.
        if (!tokenPassword.empty()) {
            code = qmx->qmx_attribute_set_buffer(environmentHandle, QMX_PKCS11_TOKEN_PWD, tokenPassword.c_str(), 0);
            attributeStep(code, "QMX attr set: PKCS token password", keyringFileName);
        }
        code = qmx->qmx_attribute_set_callback(environmentHandle, QMX_PKCS11_CALLBACK, &noPkcs11Callbacks);
        attributeStep(code, "QMX: setting PKCS11 callbacks", keyringFileName);
        code = qmx->qmx_attribute_set_enum(environmentHandle, QMX_PKCS11_MODE, QMX_CC_MODE_DISABLE_PKCS11_OFF);
        attributeStep(code, "QMX attr set: QMX_CC_MODE_DISABLE_PKCS11_OFF", keyringFileName);
        // Set after the last PKCS#11 step but before the environment is initialised, so it can be
        // true while started is still false.
        pkcsEnabled = true;
    }

    log().writeLn(3, "Calling qmx.environment_init");
    code = qmx->qmx_environment_init(environmentHandle);
    log().writeLn(3, "Returned [%s]", qmx->qmx_strerror(code));
    // Must come before the general check: environmentInitError has no text of its own for this
    // code and would raise a plain OrvexException saying "Error Unspecified", which a client could
    // not tell apart from other failures.
    if (code == QMX_ERROR_PKCS11_BAD_PASSWORD) throw BadPkcs11TokenPasswordException();
    if (code != QMX_OK) environmentInitError(code);

    log().writeLn(Debug::Logger::LogMinimal, "Initialised SSL %s environment", isServer ? "server" : "client");
    started = true;
}

// Does nothing for an environment that did not start; its handle is left to the destructor. A
// failing close is logged and not raised.
void SslEnvironment::stopEnvironment() {
    if (!started) return;
    log().writeLn(3, "Calling qmx.environment_close");
    int code = qmx->qmx_environment_close(&environmentHandle);
    log().writeLn(3, "Returned [%s]", qmx->qmx_strerror(code));
}

// Looks the certificate up by the shared keyringLabel, through this environment's handle. The
// caller's name is put in front of the action, so the error text shows which getter failed.
std::string SslEnvironment::labelledCertificateValue(const char* caller, std::initializer_list<int> ids) const {
    log().writeLn(3, "Calling qmx.get_cert_by_label with %s", keyringLabel.c_str());
    qmx_cert_data_elem_t* elements = nullptr;
    int count = 0;
    int code = qmx->qmx_get_cert_by_label(environmentHandle, keyringLabel.c_str(), &elements, &count);
    log().writeLn(3, "Returned [%s], %d, %d", qmx->qmx_strerror(code), elements ? 1 : 0, count);
    if (code != QMX_OK)
        throw OrvexException(__FILE__, __LINE__,
                             OrvexException::ArgsDef("Error_QMXIT", Error_QMXIT, "ACTION",
                                                     (std::string(caller) + ": qmx.get_cert_by_label").c_str(),
                                                     "STRERROR", qmx->qmx_strerror(code), "KDBFILENAME",
                                                     keyringFileName));
    // The ids form the outer loop, so their order decides and not the order of the elements. With
    // ids {subject name, common name} and elements common name "a", subject name "b", the result
    // is "b". Elements with null or empty data are passed over, which lets the next id serve as a
    // fallback.
    for (int id : ids)
        for (int i = 0; elements && i < count; ++i)
            if (elements[i].id == id && elements[i].data && *elements[i].data) return elements[i].data;
    return std::string();
}

std::string SslEnvironment::getCertificateDN() const {
    std::string dn = labelledCertificateValue("getCertificateDN", {CERT_DN_PRINTABLE});
    log().writeLn(3, "SslEnvironment::getCertificateDN returning %s", dn.c_str());
    return dn;
}

std::string SslEnvironment::getCertificateSubjectName() const {
    return labelledCertificateValue("getCertificateSubjectName", {CERT_SUBJECT_NAME, CERT_COMMON_NAME});
}

// Finds a label in one of three ways: the next one of a selection in progress, the only one in the
// toolkit's list, or the first of a new selection started from a longer list. If none turns up, no
// label is set and the code reached so far is returned, which may be QMX_OK.
int clientCertificateSelectionCallback(qmx_handle socket) {
    SslQmxWrapper& qmx = SslQmxWrapper::getInstance();
    log().writeLn(3, "Started clientCertificateSelectionCallback");
    int result = QMX_OK;
    try {
        SslConfiguration* configuration = SslEnvFactory::getInstance().getConfiguration();
        std::string label;
        // Kept apart from the label because an empty string can itself be a chosen label.
        bool chosen = false;
        // While a selection is in progress the toolkit's list is not fetched again; each call
        // takes the next label, and a null one leaves the socket without a label.
        if (configuration && configuration->certificateSelectionInProgress()) {
            const char* next = configuration->getNextCertificateLabel();
            if (next) {
                label = next;
                chosen = true;
            }
        } else {
            log().writeLn(3, "Calling qmx.attribute_get_data with QMX_DATA_ID_SUPPORTED_KEYS");
            qmx_key_label_list* list = nullptr;
            result = qmx.qmx_attribute_get_data(socket, QMX_DATA_ID_SUPPORTED_KEYS, &list);
            log().writeLn(3, "Returned [%s], %p", qmx.qmx_strerror(result), static_cast<void*>(list));
            if (result == QMX_OK && list) {
                // The map sorts the labels and merges duplicates, whereas number counts list
                // nodes. Two nodes both labelled "a" give one map entry but number 2, so they go
                // through a selection.
                std::map<std::string, bool> labels;
                int number = 0;
                for (qmx_key_label_list* at = list; at; at = at->next, ++number) {
                    const char* text = at->label ? at->label : "";
                    log().writeLn(3, "Certificate %d label: %s", number, text);
                    labels[text] = false;
                }
                // A single certificate needs neither a selection nor a configuration object, so
                // the configuration's state is left alone.
                if (number == 1) {
                    label = list->label ? list->label : "";
                    chosen = true;
                } else if (configuration) {
                    configuration->setCertificateSelection(labels);
                    const char* next = configuration->getNextCertificateLabel();
                    if (next) {
                        label = next;
                        chosen = true;
                    }
                }
            }
        }
        log().writeLn(3, "selectedKeyLabel: %s", label.c_str());
        if (chosen) {
            log().writeLn(3, "Calling qmx.attribute_set_buffer with QMX_KEYRING_LABEL, %s, %d", label.c_str(),
                          static_cast<int>(label.size()));
            // Set on the socket and not on the environment, so the choice holds for this
            // connection alone.
            result =
                qmx.qmx_attribute_set_buffer(socket, QMX_KEYRING_LABEL, label.data(), static_cast<int>(label.size()));
            log().writeLn(3, "Returned [%s]", qmx.qmx_strerror(result));
        }
    } catch (...) {
        log().writeLn(3, "Caught exception in clientCertificateSelectionCallback. returnCode: %s",
                      qmx.qmx_strerror(result));
        // Exceptions end here and reach the toolkit as a return code. A failure code already in
        // result is kept, but QMX_OK would report success and is therefore replaced.
        if (result == QMX_OK) {
            log().writeLn(3, "Changed returnCode to QMX_ERROR_UNKNOWN_ERROR");
            result = QMX_ERROR_UNKNOWN_ERROR;
        }
    }
    return result;
}

}  // namespace SSL
