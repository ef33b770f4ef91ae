/*
 * Copies four kinds of field from the toolkit's element array into a map, then answers name
 * questions from that map alone. The constructor does the checking, so an existing object holds
 * only common names whose text matched the stated length. A missing field reads as the text void,
 * which isNonNullValue rejects together with empty text.
 */
#include "general/tls/ssl_certificate.h"

#include "general/runtime/exception.h"
#include "general/runtime/str.h"
#include "general/tls/tls_texts.h"

namespace SSL {

const char SslCertificate::DEFAULT_NULL_VALUE[] = "void";

SslCertificate::SslCertificate(const qmx_cert_data_elem_t* elements, int count) {
    if (!elements || count < 1) return;
    // From the last to the first: the latest of repeated ids wins.
    for (int i = count - 1; i >= 0; --i) {
        const qmx_cert_data_elem_t& e = elements[i];
        if (e.id != CERT_COMMON_NAME && e.id != CERT_DN_PRINTABLE && e.id != CERT_ISSUER_COMMON_NAME &&
            e.id != CERT_SUBJECT_NAME)
            continue;
        if (e.length < 0) continue;
        std::string text = e.data ? e.data : "";
        // The text ends at the first zero byte: a 3-byte name whose second byte is zero gives size
        // 1, and 1 against 3 raises. Otherwise the shortened name would be matched against the
        // expected one.
        if ((e.id == CERT_COMMON_NAME || e.id == CERT_SUBJECT_NAME) && text.size() != static_cast<size_t>(e.length))
            throw SecureCommsException(__FILE__, __LINE__,
                                       OrvexException::ArgsDef("Error_QMXIT", Error_QMXIT, "ACTION", "QMX", "STRERROR",
                                                               "Invalid Certificate Field Length", "KDBFILENAME", 0));
        // An id already present is left alone by insert, so the backward loop keeps the last
        // repeat; assignment would keep the first.
        fields.insert(std::make_pair(static_cast<int>(e.id), text));
    }
}

std::string SslCertificate::value(int id) const {
    auto found = fields.find(id);
    return found == fields.end() ? std::string(DEFAULT_NULL_VALUE) : found->second;
}

bool SslCertificate::isNonNullValue(const std::string& text) { return !text.empty() && text != DEFAULT_NULL_VALUE; }

std::string SslCertificate::getSubjectName() const {
    std::string subject = value(CERT_SUBJECT_NAME);
    return isNonNullValue(subject) ? subject : value(CERT_COMMON_NAME);
}

// Sets actual before comparing, so the caller has the found name on a mismatch too.
bool SslCertificate::certSubjectValid(const std::string& expected, std::string& actual) const {
    actual = getSubjectName();
    return caseInsensitiveMatch(expected, actual);
}

bool SslCertificate::isSelfSigned() const {
    std::string issuer = value(CERT_ISSUER_COMMON_NAME);
    if (!isNonNullValue(issuer)) return true;
    return issuer == getSubjectName();
}

std::string SslCertificate::getTextualDescription(int descriptor) const {
    std::string dn;
    try {
        dn = value(CERT_DN_PRINTABLE);
    } catch (const OrvexException&) {
        dn = DEFAULT_NULL_VALUE;
    }
    return "FD: " + std::to_string(descriptor) + " [TLS: CERT_DN_PRINTABLE: " + dn + "]";
}

}  // namespace SSL
