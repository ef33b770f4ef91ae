// The few fields of one certificate that the TLS layer uses, keyed by the
// toolkit's field ids: subject common name (610 and 673, checked against
// their byte length), printable distinguished name (616), issuer name (650).
#pragma once

#include <map>
#include <string>

#include "general/tls/qmx_api.h"

namespace SSL {

class SslCertificate {
public:
    static const char DEFAULT_NULL_VALUE[];  // "void"

    // Raises SecureCommsException when a common name's length does not
    // match its text (an embedded zero).
    SslCertificate(const qmx_cert_data_elem_t* elements, int count);

    std::string value(int id) const;  // "void" when absent
    static bool isNonNullValue(const std::string& text);
    std::string getSubjectName() const;
    bool certSubjectValid(const std::string& expected, std::string& actual) const;
    bool isSelfSigned() const;
    std::string getTextualDescription(int descriptor) const;

private:
    std::map<int, std::string> fields;
};

}  // namespace SSL
