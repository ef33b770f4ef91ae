// Texts of the TLS layer's failures: catalogue texts for toolkit codes and
// for the layer's own internal codes 901 to 905, and the raising of an
// internal error. The tool build also reports the internal error's text as
// a severity-0 line before raising it.
#pragma once

#include <string>

namespace SSL {

enum InternalErrorCode {
    certNoPartnerCert = 901,
    certCnInvalid = 902,
    certNoLocalCert = 903,
    badEnvReference = 904,
    badCertReference = 905,
};

class SslError {
public:
    virtual ~SslError();

    // The catalogue text a user sees for a toolkit code.
    static const char* qmxErrorString(int code);
    static const char* internalErrorString(int code);
    // Whether the text is one of the texts of internal codes 901 to 905.
    static bool errorIsInternal(const std::string& text);
    // Raises SecureCommsException with internalErrorString(code), recorded at file and line.
    [[noreturn]] static void internalError(int code, const char* file, int line);
};

}  // namespace SSL
