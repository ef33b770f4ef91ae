/*
 * Builds key databases on disk and opens them through the qmx environment calls, checking the code
 * or error text that comes back. Keys are issued first, then packed into a .p12 file with its
 * password file beside it; an environment is then pointed at both and initialised. The tests
 * damage one stage at a time, such as the label, the password file's mode or the key list, to show
 * where each refusal arises.
 */
#include "general/tls/key_database.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "general/tls/qmx_api.h"
#include "support/server_fixture.h"
#include "support/tls_material.h"

using orvextest::TlsMaterial;

namespace {

// An environment over a key database, initialised: its code.
int initialise(const std::string& keyring, const std::string& label, qmx_handle* out = nullptr) {
    // The codes of the open and attribute calls are dropped, so a test sees only what
    // qmx_environment_init makes of the settings.
    qmx_handle env = nullptr;
    qmx_environment_open(&env);
    qmx_attribute_set_buffer(env, QMX_KEYRING_FILE, keyring.c_str(), 0);
    // The password file's path is derived from the database path, so the two must lie side by
    // side, as exported.p12 and exported.pwd do below.
    qmx_attribute_set_buffer(env, QMX_KEYRING_STASH_FILE, keydb_stashNameFor(keyring).c_str(), 0);
    if (!label.empty()) qmx_attribute_set_buffer(env, QMX_KEYRING_LABEL, label.c_str(), 0);
    int code = qmx_environment_init(env);
    // With out given, the environment is handed over still open even when its initialisation
    // failed, and the caller must close it.
    if (out)
        *out = env;
    else
        qmx_environment_close(&env);
    return code;
}

mode_t modeOf(const std::string& path) {
    struct stat st;
    // The failure value lies outside the 0777 mask, so a missing file can never compare equal to
    // an expected mode.
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 07777;
}

}  // namespace

TEST(KeyDatabase, SeveralLabelsAndAnchors) {
    TlsMaterial m;
    ASSERT_TRUE(m.ok()) << m.error();
    ASSERT_TRUE(m.issue("alice", "Alice") && m.issue("bob", "Bob")) << m.error();
    std::string db = m.keyDatabase("keys", {{"b-label", "bob"}, {"a-label", "alice"}}, {m.caFile()});
    ASSERT_NE("", db) << m.error();
    EXPECT_EQ(0600u, modeOf(db));
    EXPECT_EQ(0600u, modeOf(m.dir() + "/keys.pwd"));

    qmx_handle env = nullptr;
    // The environment is initialised on a-label and then asked for b-label, which shows that a
    // lookup reaches the whole database and not just the environment's own key.
    ASSERT_EQ(QMX_OK, initialise(db, "a-label", &env));
    qmx_cert_data_elem_t* elements = nullptr;
    int count = 0;
    ASSERT_EQ(QMX_OK, qmx_get_cert_by_label(env, "b-label", &elements, &count));
    std::string subject, dn, issuer;
    // Fields are picked by id, so their order in the array does not matter; one that is absent
    // leaves its string empty and fails the comparison below.
    for (int i = 0; i < count; ++i) {
        if (elements[i].id == CERT_SUBJECT_NAME) subject = elements[i].data;
        if (elements[i].id == CERT_DN_PRINTABLE) dn = elements[i].data;
        if (elements[i].id == CERT_ISSUER_COMMON_NAME) issuer = elements[i].data;
    }
    EXPECT_EQ("Bob", subject);
    EXPECT_EQ("CN=Bob,O=orvex tests", dn);
    EXPECT_EQ("Orvex Test CA", issuer);
    EXPECT_EQ(QMX_ERROR_BAD_KEYFILE_LABEL, qmx_get_cert_by_label(env, "c-label", &elements, &count));
    qmx_environment_close(&env);

    EXPECT_EQ(QMX_ERROR_BAD_KEYFILE_LABEL, initialise(db, "missing"));
}

TEST(KeyDatabase, OneLabelFromTheOpensslCommand) {
    TlsMaterial m;
    ASSERT_TRUE(m.ok() && m.issue("srv", "localhost", true, TlsMaterial::Current, true)) << m.error();
    const std::string db = m.dir() + "/exported.p12";
    // The database is exported with "s3cret word", so reading must stop at the first line, drop
    // the carriage return as well as the newline, and keep the inner space.
    orvextest::writeFile(m.dir() + "/exported.pwd", "s3cret word\r\nsecond line\n");
    // keydb_readPassword refuses a file that group or others can read or write, so the mode is set
    // here and not left to the umask.
    chmod((m.dir() + "/exported.pwd").c_str(), 0600);
    std::string output;
    ASSERT_EQ(0, orvextest::runCommand({"openssl", "pkcs12", "-export", "-name", "server", "-inkey", m.keyFile("srv"),
                                        "-in", m.certFile("srv"), "-certfile", m.caFile(), "-passout",
                                        "pass:s3cret word", "-out", db},
                                       &output))
        << output;
    EXPECT_EQ(QMX_OK, initialise(db, "server"));
}

TEST(KeyDatabase, PasswordFileAndDatabaseRefusals) {
    TlsMaterial m;
    ASSERT_TRUE(m.ok() && m.issue("alice", "Alice")) << m.error();
    std::string db = m.keyDatabase("keys", {{"a", "alice"}}, {});
    ASSERT_NE("", db) << m.error();
    const std::string stash = m.dir() + "/keys.pwd";
    std::string password;
    ASSERT_EQ(nullptr, keydb_readPassword(stash, password));
    EXPECT_EQ(48u, password.size());

    // Each mode adds a single bit to 0600: group read, other read, group write, other write. One
    // bit is enough for a refusal.
    for (mode_t mode : {0640, 0604, 0620, 0602}) {
        chmod(stash.c_str(), mode);
        const char* refusal = keydb_readPassword(stash, password);
        ASSERT_NE(nullptr, refusal) << std::oct << mode;
        EXPECT_NE(std::string::npos, std::string(refusal).find("may be read or written by other users"));
        // Through the environment the same refusal appears as a bad password, without a code of
        // its own for file modes.
        EXPECT_EQ(QMX_ERROR_BAD_KEYFILE_PASSWORD, initialise(db, "a")) << std::oct << mode;
    }
    chmod(stash.c_str(), 0600);
    // Restoring 0600 makes the untouched file work again, which pins the refusals above on the
    // mode alone.
    EXPECT_EQ(QMX_OK, initialise(db, "a"));

    orvextest::writeFile(stash, "wrong\n");
    EXPECT_EQ(QMX_ERROR_BAD_KEYFILE_PASSWORD, initialise(db, "a"));
    orvextest::writeFile(db, "not a key database");
    EXPECT_EQ(QMX_ERROR_BAD_KEYFILE_PASSWORD, initialise(db, "a"));
    EXPECT_NE(nullptr, keydb_readPassword(m.dir() + "/none.pwd", password));
}

TEST(KeyDatabase, CreateRefusesBadInput) {
    TlsMaterial m;
    ASSERT_TRUE(m.ok() && m.issue("alice", "Alice") && m.issue("bob", "Bob")) << m.error();
    // Each row expects a distinct fragment of the error text. The duplicate row uses two different
    // valid key pairs, so it is the repeated label that is refused, and the "does not belong" row
    // pairs one person's key with another's certificate.
    struct {
        std::string path;
        std::vector<KeyDbKey> keys;
        const char* expected;
    } cases[] = {
        {m.dir() + "/x.db", {}, "must contain .p12"},
        {m.dir() + "/x.p12", {{"", m.keyFile("alice"), m.certFile("alice")}}, "needs a label"},
        {m.dir() + "/x.p12",
         {{"a", m.keyFile("alice"), m.certFile("alice")}, {"a", m.keyFile("bob"), m.certFile("bob")}},
         "given twice"},
        {m.dir() + "/x.p12", {{"a", m.keyFile("alice"), m.certFile("bob")}}, "does not belong"},
        {m.dir() + "/x.p12", {{"a", m.dir() + "/none.key", m.certFile("alice")}}, "cannot read"},
    };
    for (const auto& c : cases) {
        const char* error = keydb_create(c.path, c.keys, {});
        ASSERT_NE(nullptr, error) << c.expected;
        EXPECT_NE(std::string::npos, std::string(error).find(c.expected)) << error;
    }
}

TEST(KeyDatabase, EnvironmentAttributes) {
    qmx_handle env = nullptr;
    ASSERT_EQ(QMX_OK, qmx_environment_open(&env));
    // The rows share one environment and run in order. 0A is refused alone but accepted in 352F0A,
    // so one usable cipher in the list is enough, and the text read back below still includes it.
    struct {
        int attribute;
        const char* text;
        int code;
    } buffers[] = {
        {QMX_KEYRING_FILE, QMX_MS_CERTIFICATE_STORE, QMX_ERROR_STORE_NOT_SUPPORTED},
        {QMX_PKCS11_DRIVER_PATH, "/lib/p11.so", QMX_ERROR_PKCS11_LIBRARY_NOT_LOADED},
        {QMX_PKCS11_TOKEN_LABEL, "t", QMX_ERROR_PKCS11_LIBRARY_NOT_LOADED},
        {QMX_PKCS11_TOKEN_PWD, "p", QMX_ERROR_PKCS11_LIBRARY_NOT_LOADED},
        {QMX_CIPHER_SPEC, "0A", QMX_ERROR_NO_CIPHER},  // 3DES is not in this OpenSSL
        {QMX_CIPHER_SPEC, "zz", QMX_ERROR_NO_CIPHER},
        {QMX_CIPHER_SPEC, "352F0A", QMX_OK},
        {QMX_USER_DATA, "x", QMX_ERROR_BAD_ATTRIBUTE},
    };
    for (const auto& b : buffers) EXPECT_EQ(b.code, qmx_attribute_set_buffer(env, b.attribute, b.text, 0)) << b.text;
    const char* spec = nullptr;
    int length = 0;
    ASSERT_EQ(QMX_OK, qmx_attribute_get_buffer(env, QMX_CIPHER_SPEC, &spec, &length));
    EXPECT_STREQ("352F0A", spec);

    struct {
        int attribute, value, code;
    } enums[] = {
        {QMX_SESSION_TYPE, QMX_SESSION_TYPE_SERVER, QMX_OK},
        {QMX_SESSION_TYPE, 1, QMX_ERROR_BAD_PARAMETER},
        {QMX_CBC_PADDING, 1, QMX_OK},
        {QMX_FIPS_MODE, QMX_FIPS_MODE_OFF, QMX_OK},
        {QMX_FIPS_MODE, 545, QMX_ERROR_BAD_PARAMETER},
        {QMX_SSLV3_MODE, QMX_SSLV3_OFF, QMX_OK},
        {QMX_TLSV1_MODE, QMX_TLSV1_ON, QMX_OK},
        {QMX_PKCS11_MODE, 562, QMX_ERROR_PKCS11_LIBRARY_NOT_LOADED},
    };
    for (const auto& e : enums) EXPECT_EQ(e.code, qmx_attribute_set_enum(env, e.attribute, e.value)) << e.attribute;
    qmx_pkcs11_callback none = {};
    EXPECT_EQ(QMX_ERROR_PKCS11_LIBRARY_NOT_LOADED, qmx_attribute_set_callback(env, QMX_PKCS11_CALLBACK, &none));
    // Without a key database nothing starts, and no socket opens.
    EXPECT_EQ(QMX_ERROR_BAD_KEYFILE_PASSWORD, qmx_environment_init(env));
    // The failed initialisation leaves the environment open but unusable for sockets. Passing the
    // environment where a socket handle belongs gives a different code, so handles are told apart
    // by kind.
    qmx_handle socket = nullptr;
    EXPECT_EQ(QMX_ERROR_BAD_STATE, qmx_secure_soc_open(env, &socket));
    EXPECT_EQ(QMX_ERROR_BAD_HANDLE, qmx_secure_soc_init(env));
    // Closing still works after a failed initialisation, and it clears the caller's handle.
    EXPECT_EQ(QMX_OK, qmx_environment_close(&env));
    EXPECT_EQ(nullptr, env);
    EXPECT_STREQ("The platform certificate store is not supported", qmx_strerror(QMX_ERROR_STORE_NOT_SUPPORTED));
}
