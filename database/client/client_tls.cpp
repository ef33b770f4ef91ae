/*
 * Decides once per process whether client connections use TLS, and runs the connect attempts when
 * they do. prepare turns the settings into a configuration and remembers the outcome as a plan
 * with a refusal text, which later calls answer unchanged. stage repeats db_client_connect while
 * the configuration's certificate selection still has candidates, and drops that selection once it
 * succeeds or gives up. Both reach the connection code as callbacks in the seam, so
 * db_client_installTlsStage must run before they can take effect.
 */
#include "database/client/client_tls.h"

#include <memory>
#include <string>

#include "database/client/client_connection.h"
#include "general/runtime/debug_log.h"
#include "general/runtime/exception.h"
#include "general/runtime/globals.h"
#include "general/runtime/options.h"
#include "general/runtime/str.h"
#include "general/tls/ssl_configuration.h"
#include "general/tls/ssl_env_factory.h"
#include "general/tls/ssl_error.h"

namespace OrvexdProtocol {

namespace {

const char String_Database_Connection_Retry[] = "Database Connection Error: Failed to establish connection";

Debug::Logger& log() { return Debug::Logger::getLogger(); }

// An empty setting counts as one not given: an empty time-out would read as 0.
const char* given(const char* text) { return text && *text ? text : nullptr; }

// Built once and kept for the process: the factory and every secure socket
// read it, and its certificate selection lives across connects.
SSL::SslConfiguration* configuration = nullptr;
bool prepared = false;
ClientTlsPlan plan = TlsAbsent;
// Only meaningful with TlsRefused or a failed build: after a successful start it still holds the
// text set before initialise.
std::string refusalText;

ClientTlsPlan prepare(const char** refusal) {
    if (!prepared) {
        // Set before the work, so a failed build is remembered too and the settings are not read
        // again.
        prepared = true;
        // A file path or certificate label shows that TLS was asked for, so a bad configuration
        // then refuses; with neither, the same failure merely means TlsAbsent.
        const bool named = !isvoid(secureModeFilePath) || !isvoid(secureModeCertLabel);
        char* directory = getCertDBEnvLiteral();
        try {
            std::unique_ptr<SSL::SslConfiguration> built(
                new SSL::SslConfiguration(directory, nullptr, given(secureModeFilePath), given(secureModeCertLabel),
                                          given(secureModeReceiveTimeout), given(secureModeMcsEnabled), false));
            if (given(pkcsDriverPath)) built->setPkcsDriverPath(pkcsDriverPath);
            if (given(pkcsTokenLabel)) built->setPkcsTokenLabel(pkcsTokenLabel);
            if (given(pkcsTokenPassword)) built->setPkcsTokenPassword(pkcsTokenPassword);
            log().writeValues(3, "sslConfiguration:", built->toStrings());
            built->validConfiguration();
            // Released only after validation; if anything above throws, the unique_ptr frees the
            // object and configuration stays null, which skips the factory start below.
            configuration = built.release();
        } catch (const OrvexException& e) {
            refusalText = e.what();
            plan = named ? TlsRefused : TlsAbsent;
            log().writeLn(3, "TLS settings not used: %s", refusalText.c_str());
        }
        Str_Delete_Ex(nullptr, directory);
        if (configuration) {
            // A start failure of the environments ends the program.
            plan = TlsRefused;
            refusalText = "the TLS environment did not start";
            SSL::SslEnvFactory::getInstance().initialise(configuration);
            plan = TlsReady;
        }
    }
    *refusal = refusalText.c_str();
    return plan;
}

bool selectionInProgress() { return configuration && configuration->certificateSelectionInProgress(); }

void clearSelection() {
    if (configuration) configuration->clearCertificateSelection();
}

// Answers null on success or the last error text, and throws when attempts run out. With
// tlsAttempts 3, attempt passes the check as 0, 1 and 2, and the fourth pass throws; with 0 it
// throws without connecting.
const char* stage(ClientConnection& c, uint16_t port, const char* host, const char* user, const char* clientHost,
                  int32_t takeOver, UnableToReconnectCB cb, std::string& challenge) {
    for (int attempt = 0;;) {
        if (attempt >= c.timings.tlsAttempts) {
            log().writeLn(3, "Too many failed connection attempts");
            clearSelection();
            throw OrvexException(
                __FILE__, __LINE__,
                OrvexException::ArgsDef("String_Database_Connection_Retry", String_Database_Connection_Retry));
        }
        log().writeLn(3, "Connection attempt: %d", ++attempt);
        try {
            const char* error = db_client_connect(c, port, host, user, clientHost, takeOver, true, cb, challenge);
            if (!error) {
                log().writeLn(3, "Connection successful");
                clearSelection();
                return nullptr;
            }
            log().writeLn(3, "Connection attempt returned: %s", error);
            if (selectionInProgress()) continue;  // another certificate is left to try
            return error;
        } catch (const OrvexException& e) {
            const std::string text = e.what();
            if (text == String_Database_Connection_Retry) throw;
            // Failed handshakes may move on to the next certificate, but an internal TLS error
            // ends the loop even with candidates left.
            if (selectionInProgress() && !SSL::SslError::errorIsInternal(text)) continue;
            clearSelection();
            throw;
        }
    }
}

}  // namespace

void db_client_installTlsStage() {
    const ClientTlsSeam seam = {&SSL::SslEnvFactory::getInstance(), prepare, stage};
    db_client_setTlsSeam(&seam);
}

}  // namespace OrvexdProtocol
