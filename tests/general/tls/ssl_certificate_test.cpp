/*
 * Builds certificates from hand-made element arrays and checks how their fields are stored, looked
 * up and compared. A list of id, text and declared length becomes the toolkit's element array,
 * which the certificate constructor reads; the tests then query the result. An id that was not
 * kept reads as "void". The last test covers the constructor's refusal of a name whose declared
 * length differs from its text.
 */
#include "general/tls/ssl_certificate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "general/runtime/exception.h"

using SSL::SslCertificate;

namespace {

struct Field {
    int id;
    std::string text;
    int length;  // -2: the text's own length
};

// Element arrays as the toolkit hands them out.
class Elements {
public:
    // The vector is sized before the loop, so the pointers taken into its strings stay valid;
    // growing it with push_back could move them. A length of -2 becomes the real size, while -1
    // passes through unchanged.
    explicit Elements(const std::vector<Field>& fields) : texts_(fields.size()) {
        for (size_t i = 0; i < fields.size(); ++i) {
            texts_[i] = fields[i].text;
            int length = fields[i].length == -2 ? static_cast<int>(texts_[i].size()) : fields[i].length;
            elements_.push_back({fields[i].id, &texts_[i][0], length});
        }
    }
    const qmx_cert_data_elem_t* data() const { return elements_.data(); }
    int count() const { return static_cast<int>(elements_.size()); }

private:
    std::vector<std::string> texts_;
    std::vector<qmx_cert_data_elem_t> elements_;
};

// The element buffers end with this call, so tests that read the certificate afterwards depend on
// it holding its own text.
SslCertificate make(const std::vector<Field>& fields) {
    Elements e(fields);
    return SslCertificate(e.data(), e.count());
}

}  // namespace

TEST(SslCertificate, FieldsAndSubjectName) {
    SslCertificate c = make({{673, "Server1", -2},
                             {616, "CN=old", -2},
                             {616, "CN=Server1,O=x", -2},
                             {650, "CA", -2},
                             {999, "ignored", -2},
                             {610, "skipped", -1}});
    EXPECT_EQ("CN=Server1,O=x", c.value(616));  // the later of repeated ids
    EXPECT_EQ("void", c.value(999));
    EXPECT_EQ("void", c.value(610));  // a negative length is skipped
    std::string actual;
    // The comparison ignores case, and the certificate's own spelling comes back in the second
    // argument.
    EXPECT_TRUE(c.certSubjectValid("SERVER1", actual));
    EXPECT_EQ("Server1", actual);
    EXPECT_FALSE(c.certSubjectValid("Server10", actual));
    EXPECT_FALSE(c.isSelfSigned());
    EXPECT_EQ("FD: 7 [TLS: CERT_DN_PRINTABLE: CN=Server1,O=x]", c.getTextualDescription(7));

    // An id 673 text of "void" or of no characters counts as absent, so the name falls back to id
    // 610.
    EXPECT_EQ("name", make({{673, "void", -2}, {610, "name", -2}}).getSubjectName());
    EXPECT_EQ("name", make({{673, "", -2}, {610, "name", -2}}).getSubjectName());
    EXPECT_EQ("void", make({}).getSubjectName());
    EXPECT_TRUE(make({{610, "a", -2}}).isSelfSigned());  // no issuer field
    EXPECT_TRUE(make({{610, "a", -2}, {650, "a", -2}}).isSelfSigned());
    EXPECT_EQ("void", SslCertificate(nullptr, 3).value(616));
}

TEST(SslCertificate, CommonNameLengthMustMatchItsText) {
    // The explicit size keeps the NUL inside the string: 10 bytes are declared, but the text read
    // as a C string is "good", 4 characters.
    std::string embedded("good\0.evil", 10);
    for (int id : {610, 673}) {
        try {
            make({{id, embedded, 10}});
            FAIL() << id;
        } catch (const SecureCommsException& e) {
            EXPECT_STREQ("QMXit QMX failed: Invalid Certificate Field Length\n(QMXit key file=0)", e.what());
        }
    }
    // Other fields may be shorter than declared.
    EXPECT_EQ("good", make({{616, embedded, 10}, {650, embedded, 10}}).value(616));
}
