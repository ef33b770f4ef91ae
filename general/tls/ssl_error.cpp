/*
 * Turns toolkit codes and the layer's internal codes into fixed catalogue texts, and raises
 * internal errors that carry such a text. The lookups return constant arrays, so a result is never
 * null and must not be freed. errorIsInternal works in the other direction and recognises an
 * internal error by its text alone.
 */
#include "general/tls/ssl_error.h"

#include "general/runtime/exception.h"
#include "general/runtime/mess.h"
#include "general/tls/qmx_api.h"
#include "general/tls/tls_texts.h"

namespace SSL {

SslError::~SslError() {}

const char* SslError::qmxErrorString(int code) {
    switch (code) {
    case QMX_ERROR_BAD_DATE: return String_Secure_BadDate;
    case QMX_ERROR_NO_CERTIFICATE: return String_Secure_NoCertificate;
    // Both codes give the same text, so a user cannot tell a bad chain from a bad certificate.
    case QMX_ERROR_BAD_CERTIFICATE:
    case QMX_ERROR_BAD_CERTIFICATE_CHAIN: return String_Secure_BadCertificate;
    case QMX_ERROR_SOCKET_IO: return String_Secure_SocketIOError;
    case QMX_ERROR_BAD_KEYFILE_LABEL: return String_Secure_BadKeyfileLabel;
    case QMX_ERROR_BAD_KEYFILE_PASSWORD: return String_Secure_BadKeyfilePassword;
    case QMX_ERROR_BAD_MESSAGE: return String_Secure_BadMessage;
    case QMX_ERROR_SOCKET_CLOSED: return String_Secure_SocketClosed;
    case QMX_ERROR_PKCS11_LIBRARY_NOT_LOADED: return String_Secure_Pkcs11LibraryNotLoaded;
    default: return String_Secure_Error_Unspecified;
    }
}

const char* SslError::internalErrorString(int code) {
    switch (code) {
    case certNoPartnerCert: return String_Secure_certNoPartnerCert;
    case certCnInvalid: return String_Secure_certCnInvalid;
    case certNoLocalCert: return String_Secure_certNoLocalCert;
    case badEnvReference: return String_Secure_badEnvReference;
    case badCertReference: return String_Secure_badCertReference;
    default: return String_Secure_Error_Unspecified;
    }
}

bool SslError::errorIsInternal(const std::string& text) {
    // Relies on the codes being consecutive. A code added inside the range without a case of its
    // own would yield the unspecified text, and that text would then count as internal for toolkit
    // failures too.
    for (int code = certNoPartnerCert; code <= badCertReference; ++code)
        if (text == internalErrorString(code)) return true;
    return false;
}

void SslError::internalError(int code, const char* file, int line) {
    const char* text = internalErrorString(code);
#if ORVEX_TOOL_BUILD
    // The tool shows the reason; the attempt still ends, as in the server.
    Mess_ReportNLS(nullptr, 0, "%s", file, line, text);
#endif
    throw SecureCommsException(file, line, OrvexException::ArgsDef(nullptr, text));
}

}  // namespace SSL
