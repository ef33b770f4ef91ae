// The toolkit's entry points over OpenSSL 3 libssl. TLS 1.2 only, with
// renegotiation, tickets and session caching off; both roles verify the
// peer's chain and dates against the key database's trust anchors, and a
// server requires a client certificate. All socket input and output goes
// through a BIO that calls the caller's I/O callbacks, so a handshake or a
// read never waits longer than those callbacks do.
#include "general/tls/qmx_api.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "general/runtime/debug_log.h"
#include "general/tls/key_database.h"
#include "general/tls/key_database_internal.h"

struct qmx_handle_s {
    enum Kind : uint32_t { Environment = 0x51454e56, Socket = 0x51534f43 };
    explicit qmx_handle_s(Kind k) : kind(k) {}
    Kind kind;
};

namespace {

Debug::Logger& log() { return Debug::Logger::getLogger(); }

// The suites two-hex cipher codes may name: authenticated TLS 1.2 suites only.
const char SuitesOnOffer[] = "ALL:!aNULL:!eNULL:!PSK:!SRP";

// Certificate fields as element arrays; the texts stay put while the array lives.
struct CertFields {
    std::deque<std::string> texts;
    std::vector<qmx_cert_data_elem_t> elements;
    void clear() {
        elements.clear();
        texts.clear();
    }
    void add(int32_t id, const std::string& text) {
        texts.push_back(text);
        elements.push_back({id, &texts.back()[0], static_cast<int32_t>(text.size())});
    }
};

struct Env : qmx_handle_s {
    Env() : qmx_handle_s(Environment) {}
    ~Env() { SSL_CTX_free(ctx); }
    std::string keyring, stash, label, cipherList, cipherSpec;
    bool server = false;
    bool initialised = false;
    qmx_cert_callback certificateCallback = {nullptr};
    SSL_CTX* ctx = nullptr;
    KeyDbContents database;
    CertFields labelFields;
};

struct Soc : qmx_handle_s {
    Soc() : qmx_handle_s(Socket) {}
    ~Soc() { SSL_free(ssl); }
    Env* env = nullptr;
    SSL* ssl = nullptr;
    int fd = -1;
    qmx_io_callback io = {nullptr, nullptr, {nullptr, nullptr, nullptr, nullptr}};
    unsigned char userData[16] = {0};
    int userDataLength = 0;
    std::string label;  // the client certificate chosen for this handshake
    bool done = false;  // handshake completed
    int failure = 0;  // code of a fatal failure: no further TLS on it
    bool closeNotified = false;
    // What the callbacks saw during the current call.
    bool timedOut = false;
    bool peerClosed = false;
    int ioError = 0;
    CertFields partner, local;
    std::deque<std::string> labelTexts;
    std::vector<qmx_key_label_list> labelList;
    void startCall() {
        timedOut = peerClosed = false;
        ioError = 0;
        ERR_clear_error();
    }
};

Env* asEnv(qmx_handle h) { return h && h->kind == qmx_handle_s::Environment ? static_cast<Env*>(h) : nullptr; }

Soc* asSoc(qmx_handle h) { return h && h->kind == qmx_handle_s::Socket ? static_cast<Soc*>(h) : nullptr; }

std::string openSslReason() {
    unsigned long code = ERR_peek_last_error();
    if (!code) return "no detail";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// ---- the BIO over the caller's callbacks ----------------------------------

void* userDataOf(Soc* s) { return s->userDataLength > 0 ? s->userData : nullptr; }

int bioWrite(BIO* bio, const char* data, int length) {
    Soc* s = static_cast<Soc*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (!s || !s->io.write) return -1;
    int n = s->io.write(s->fd, const_cast<char*>(data), length, userDataOf(s));
    if (n >= 0) return n;
    int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ETIMEDOUT) {
        if (e == ETIMEDOUT) s->timedOut = true;
        BIO_set_retry_write(bio);
    } else {
        s->ioError = e;
    }
    return -1;
}

int bioRead(BIO* bio, char* buffer, int size) {
    Soc* s = static_cast<Soc*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (!s || !s->io.read) return -1;
    int n = s->io.read(s->fd, buffer, size, userDataOf(s));
    if (n > 0) return n;
    if (n == 0) {
        s->peerClosed = true;
        return 0;
    }
    int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ETIMEDOUT) {
        if (e == ETIMEDOUT) s->timedOut = true;
        BIO_set_retry_read(bio);
    } else {
        s->ioError = e;
        if (e == ECONNRESET || e == EPIPE) s->peerClosed = true;
    }
    return -1;
}

long bioControl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int bioCreate(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

BIO_METHOD* callbackMethod() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "orvex callbacks");
        if (m) {
            BIO_meth_set_write(m, bioWrite);
            BIO_meth_set_read(m, bioRead);
            BIO_meth_set_ctrl(m, bioControl);
            BIO_meth_set_create(m, bioCreate);
        }
        return m;
    }();
    return method;
}

// ---- certificates ----------------------------------------------------------

bool nameEntryText(const X509_NAME* name, int nid, std::string& out) {
    int at = X509_NAME_get_index_by_NID(name, nid, -1);
    if (at < 0) return false;
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at));
    unsigned char* utf8 = nullptr;
    int length = ASN1_STRING_to_UTF8(&utf8, data);
    if (length < 0) return false;
    out.assign(reinterpret_cast<const char*>(utf8), static_cast<size_t>(length));
    OPENSSL_free(utf8);
    return true;
}

std::string printableName(const X509_NAME* name) {
    std::string text;
    BIO* memory = BIO_new(BIO_s_mem());
    if (!memory) return text;
    if (X509_NAME_print_ex(memory, name, 0, XN_FLAG_RFC2253) >= 0) {
        char* bytes = nullptr;
        long length = BIO_get_mem_data(memory, &bytes);
        if (length > 0) text.assign(bytes, static_cast<size_t>(length));
    }
    BIO_free(memory);
    return text;
}

void describe(X509* certificate, CertFields& fields) {
    fields.clear();
    std::string text;
    const X509_NAME* subject = X509_get_subject_name(certificate);
    if (nameEntryText(subject, NID_commonName, text)) {
        fields.add(CERT_COMMON_NAME, text);
        fields.add(CERT_SUBJECT_NAME, text);
    }
    fields.add(CERT_DN_PRINTABLE, printableName(subject));
    if (nameEntryText(X509_get_issuer_name(certificate), NID_commonName, text))
        fields.add(CERT_ISSUER_COMMON_NAME, text);
}

const KeyDbEntry* findLabel(const Env* e, const std::string& label) {
    for (const KeyDbEntry& k : e->database.keys)
        if (k.label == label) return &k;
    return nullptr;
}

// OpenSSL asks for the client certificate when the server requests one.
int clientCertificate(SSL* ssl, X509** certificate, EVP_PKEY** key) {
    Soc* s = static_cast<Soc*>(SSL_get_app_data(ssl));
    if (!s) return 0;
    if (s->env->certificateCallback.select) {
        s->label.clear();
        int code = s->env->certificateCallback.select(s);
        if (code != QMX_OK) log().writeLn(3, "Client certificate selection answered %d", code);
    }
    const KeyDbEntry* chosen = s->label.empty() ? nullptr : findLabel(s->env, s->label);
    if (!chosen) return 0;
    X509_up_ref(chosen->certificate);
    EVP_PKEY_up_ref(chosen->key);
    *certificate = chosen->certificate;
    *key = chosen->key;
    return 1;
}

// ---- cipher specification -----------------------------------------------

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The OpenSSL names of the suites the codes name, in their order; codes
// this library lacks are skipped.
std::string cipherListFor(const std::string& spec) {
    static SSL_CTX* offer = [] {
        SSL_CTX* ctx = SSL_CTX_new(TLS_method());
        if (ctx && SSL_CTX_set_cipher_list(ctx, SuitesOnOffer) != 1) {
            SSL_CTX_free(ctx);
            ctx = nullptr;
        }
        ERR_clear_error();
        return ctx;
    }();
    std::string list;
    if (!offer) return list;
    STACK_OF(SSL_CIPHER)* suites = SSL_CTX_get_ciphers(offer);
    for (size_t i = 0; i + 1 < spec.size(); i += 2) {
        int high = hexDigit(spec[i]), low = hexDigit(spec[i + 1]);
        if (high < 0 || low < 0) continue;
        uint16_t code = static_cast<uint16_t>(high * 16 + low);
        for (int c = 0; c < sk_SSL_CIPHER_num(suites); ++c) {
            const SSL_CIPHER* suite = sk_SSL_CIPHER_value(suites, c);
            if (SSL_CIPHER_get_protocol_id(suite) != code) continue;
            if (!list.empty()) list += ':';
            list += SSL_CIPHER_get_name(suite);
            break;
        }
    }
    return list;
}

// ---- failures -------------------------------------------------------------

bool badDates(long verifyResult) {
    switch (verifyResult) {
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD: return true;
    default: return false;
    }
}

int codeOfAlert(int alert) {
    switch (alert) {
    case SSL_AD_CERTIFICATE_EXPIRED: return QMX_ERROR_BAD_DATE;
    case SSL_AD_BAD_CERTIFICATE:
    case SSL_AD_UNSUPPORTED_CERTIFICATE:
    case SSL_AD_CERTIFICATE_REVOKED:
    case SSL_AD_CERTIFICATE_UNKNOWN:
    case SSL_AD_UNKNOWN_CA:
    case SSL_AD_ACCESS_DENIED: return QMX_ERROR_BAD_CERTIFICATE;
    case SSL_AD_HANDSHAKE_FAILURE:
    case SSL_AD_CERTIFICATE_REQUIRED: return QMX_ERROR_NO_CERTIFICATE;
    default: return QMX_ERROR_BAD_MESSAGE;
    }
}

// The code of a handshake that did not complete.
int handshakeCode(Soc* s, int error) {
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        if (s->timedOut) return QMX_ERROR_SOCKET_IO;
        return error == SSL_ERROR_WANT_READ ? QMX_ERROR_WOULD_BLOCK : QMX_ERROR_WOULD_BLOCK_WRITE;
    }
    unsigned long first = ERR_peek_error();
    if (!first || error == SSL_ERROR_ZERO_RETURN) return QMX_ERROR_SOCKET_CLOSED;
    int reason = ERR_GET_REASON(first);
    if (reason == SSL_R_CERTIFICATE_VERIFY_FAILED)
        return badDates(SSL_get_verify_result(s->ssl)) ? QMX_ERROR_BAD_DATE : QMX_ERROR_BAD_CERTIFICATE;
    if (reason == SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE) return QMX_ERROR_NO_CERTIFICATE;
    if (reason == SSL_R_UNEXPECTED_EOF_WHILE_READING) return QMX_ERROR_SOCKET_CLOSED;
    if (reason > SSL_AD_REASON_OFFSET && reason < SSL_AD_REASON_OFFSET + 256)
        return codeOfAlert(reason - SSL_AD_REASON_OFFSET);
    if (s->peerClosed || s->ioError) return QMX_ERROR_SOCKET_CLOSED;
    return QMX_ERROR_BAD_MESSAGE;
}

// A peer that closed, ended its stream or reset reads as the end of input.
bool peerHasGone(Soc* s, int error) {
    if (error == SSL_ERROR_ZERO_RETURN) return true;
    unsigned long first = ERR_peek_error();
    if (first) return ERR_GET_REASON(first) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
    return error == SSL_ERROR_SYSCALL && (s->peerClosed || s->ioError == ECONNRESET || s->ioError == EPIPE);
}

void sendCloseNotify(Soc* s) {
    if (!s->done || s->failure || s->closeNotified) return;
    s->closeNotified = true;
    s->startCall();
    SSL_shutdown(s->ssl);
    ERR_clear_error();
}

int setEnvironmentBuffer(Env* e, int attribute, const std::string& text) {
    switch (attribute) {
    case QMX_KEYRING_FILE:
        if (text == QMX_MS_CERTIFICATE_STORE) return QMX_ERROR_STORE_NOT_SUPPORTED;
        e->keyring = text;
        return QMX_OK;
    case QMX_KEYRING_LABEL: e->label = text; return QMX_OK;
    case QMX_KEYRING_STASH_FILE: e->stash = text; return QMX_OK;
    case QMX_PKCS11_DRIVER_PATH:
    case QMX_PKCS11_TOKEN_LABEL:
    case QMX_PKCS11_TOKEN_PWD: return QMX_ERROR_PKCS11_LIBRARY_NOT_LOADED;
    case QMX_CIPHER_SPEC: {
        std::string list = cipherListFor(text);
        if (list.empty()) return QMX_ERROR_NO_CIPHER;
        e->cipherSpec = text;
        e->cipherList = list;
        return QMX_OK;
    }
    default: return QMX_ERROR_BAD_ATTRIBUTE;
    }
}

// The TLS context of an environment whose key database is loaded.
int buildContext(Env* e, const KeyDbEntry* own) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_method());
    if (!ctx) return QMX_ERROR_UNKNOWN_ERROR;
    bool ok = SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 &&
              SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION) == 1;
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET | SSL_OP_NO_COMPRESSION);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    // Sessions send without waiting: a write OpenSSL must retry comes again
    // with the same bytes at another place, and one record is enough.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (ok && !e->cipherList.empty()) ok = SSL_CTX_set_cipher_list(ctx, e->cipherList.c_str()) == 1;
    if (ok && own)
        ok = SSL_CTX_use_certificate(ctx, own->certificate) == 1 && SSL_CTX_use_PrivateKey(ctx, own->key) == 1 &&
             SSL_CTX_check_private_key(ctx) == 1;
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    for (size_t i = 0; ok && i < e->database.anchors.size(); ++i) {
        ok = X509_STORE_add_cert(store, e->database.anchors[i]) == 1;
        if (ok && e->server) ok = SSL_CTX_add_client_CA(ctx, e->database.anchors[i]) == 1;
    }
    if (!ok) {
        log().writeLn(3, "TLS environment could not be set up: %s", openSslReason().c_str());
        ERR_clear_error();
        SSL_CTX_free(ctx);
        return QMX_ERROR_UNKNOWN_ERROR;
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | (e->server ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0), nullptr);
    if (!e->server && !own) SSL_CTX_set_client_cert_cb(ctx, clientCertificate);
    e->ctx = ctx;
    return QMX_OK;
}

}  // namespace

const char* qmx_strerror(int code) {
    switch (code) {
    case QMX_OK: return "Success";
    case QMX_ERROR_UNKNOWN_ERROR: return "Unknown error";
    case QMX_ERROR_BAD_DATE: return "The peer certificate is expired or not yet valid";
    case QMX_ERROR_NO_CERTIFICATE: return "The peer sent no certificate";
    case QMX_ERROR_BAD_CERTIFICATE: return "The peer certificate is not trusted or not valid";
    case QMX_ERROR_SOCKET_IO: return "The handshake timed out waiting for the peer";
    case QMX_ERROR_BAD_KEYFILE_LABEL: return "The certificate label is not in the key database";
    case QMX_ERROR_BAD_KEYFILE_PASSWORD: return "The key database or its password file cannot be used";
    case QMX_ERROR_BAD_MESSAGE: return "The peer sent a message that is not TLS";
    case QMX_ERROR_BAD_CERTIFICATE_CHAIN: return "The peer certificate chain is not valid";
    case QMX_ERROR_SOCKET_CLOSED: return "The peer closed the connection";
    case QMX_ERROR_PKCS11_LIBRARY_NOT_LOADED: return "PKCS#11 is not supported";
    case QMX_ERROR_PKCS11_BAD_PASSWORD: return "Wrong PKCS#11 token password";
    case QMX_ERROR_WOULD_BLOCK: return "Nothing to read yet";
    case QMX_ERROR_WOULD_BLOCK_WRITE: return "The socket takes nothing now";
    case QMX_ERROR_BAD_HANDLE: return "Not a handle of this kind";
    case QMX_ERROR_BAD_ATTRIBUTE: return "Attribute not known here";
    case QMX_ERROR_BAD_PARAMETER: return "Bad parameter";
    case QMX_ERROR_STORE_NOT_SUPPORTED: return "The platform certificate store is not supported";
    case QMX_ERROR_NO_CIPHER: return "No cipher suite of the cipher specification is supported";
    case QMX_ERROR_BAD_STATE: return "Not allowed in this state";
    default: return "Unknown error code";
    }
}

int qmx_get_cert_by_label(qmx_handle environment, const char* label, qmx_cert_data_elem_t** elements, int* count) {
    Env* e = asEnv(environment);
    if (!e) return QMX_ERROR_BAD_HANDLE;
    if (!elements || !count || !label) return QMX_ERROR_BAD_PARAMETER;
    if (!e->initialised) return QMX_ERROR_BAD_STATE;
    const KeyDbEntry* entry = findLabel(e, label);
    if (!entry) return QMX_ERROR_BAD_KEYFILE_LABEL;
    describe(entry->certificate, e->labelFields);
    *elements = e->labelFields.elements.data();
    *count = static_cast<int>(e->labelFields.elements.size());
    return QMX_OK;
}

int qmx_environment_open(qmx_handle* environment) {
    if (!environment) return QMX_ERROR_BAD_PARAMETER;
    *environment = new Env();
    return QMX_OK;
}

int qmx_environment_close(qmx_handle* environment) {
    if (!environment) return QMX_ERROR_BAD_PARAMETER;
    Env* e = asEnv(*environment);
    if (!e) return QMX_ERROR_BAD_HANDLE;
    delete e;
    *environment = nullptr;
    return QMX_OK;
}

int qmx_environment_init(qmx_handle environment) {
    Env* e = asEnv(environment);
    if (!e) return QMX_ERROR_BAD_HANDLE;
    if (e->initialised) return QMX_ERROR_BAD_STATE;
    std::string password;
    if (e->stash.empty()) {
        log().writeLn(3, "No password file was given for the key database");
        return QMX_ERROR_BAD_KEYFILE_PASSWORD;
    }
    if (const char* refusal = keydb_readPassword(e->stash, password)) {
        log().writeLn(3, "Key database password not read: %s", refusal);
        return QMX_ERROR_BAD_KEYFILE_PASSWORD;
    }
    std::string why;
    bool loaded = keydb_load(e->keyring, password, e->database, why);
    OPENSSL_cleanse(&password[0], password.size());
    if (!loaded) {
        log().writeLn(3, "Key database not opened: %s", why.c_str());
        return QMX_ERROR_BAD_KEYFILE_PASSWORD;
    }
    const KeyDbEntry* own = nullptr;
    if (!e->label.empty()) {
        own = findLabel(e, e->label);
        if (!own) {
            log().writeLn(3, "Certificate label %s is not in the key database %s", e->label.c_str(),
                          e->keyring.c_str());
            e->database.clear();
            return QMX_ERROR_BAD_KEYFILE_LABEL;
        }
    } else if (e->server) {
        log().writeLn(3, "A server environment needs a certificate label");
        e->database.clear();
        return QMX_ERROR_BAD_KEYFILE_LABEL;
    }
    if (e->database.anchors.empty())
        log().writeLn(3, "The key database %s holds no trust anchor: no peer will be trusted", e->keyring.c_str());
    int code = buildContext(e, own);
    if (code != QMX_OK) {
        e->database.clear();
        return code;
    }
    e->initialised = true;
    return QMX_OK;
}

int qmx_attribute_set_buffer(qmx_handle handle, int attribute, const char* bytes, int length) {
    if (!bytes || length < 0) return QMX_ERROR_BAD_PARAMETER;
    size_t size = length == 0 ? strlen(bytes) : static_cast<size_t>(length);
    if (Env* e = asEnv(handle)) {
        if (e->initialised) return QMX_ERROR_BAD_STATE;
        return setEnvironmentBuffer(e, attribute, std::string(bytes, size));
    }
    Soc* s = asSoc(handle);
    if (!s) return QMX_ERROR_BAD_HANDLE;
    switch (attribute) {
    case QMX_USER_DATA:
        if (size > sizeof s->userData) return QMX_ERROR_BAD_PARAMETER;
        memset(s->userData, 0, sizeof s->userData);
        memcpy(s->userData, bytes, size);
        s->userDataLength = static_cast<int>(size);
        return QMX_OK;
    case QMX_KEYRING_LABEL: s->label.assign(bytes, size); return QMX_OK;
    default: return QMX_ERROR_BAD_ATTRIBUTE;
    }
}

int qmx_attribute_get_buffer(qmx_handle handle, int attribute, const char** bytes, int* length) {
    if (!bytes || !length) return QMX_ERROR_BAD_PARAMETER;
    const std::string* text = nullptr;
    if (Env* e = asEnv(handle)) {
        switch (attribute) {
        case QMX_KEYRING_FILE: text = &e->keyring; break;
        case QMX_KEYRING_LABEL: text = &e->label; break;
        case QMX_KEYRING_STASH_FILE: text = &e->stash; break;
        case QMX_CIPHER_SPEC: text = &e->cipherSpec; break;
        default: return QMX_ERROR_BAD_ATTRIBUTE;
        }
    } else if (Soc* s = asSoc(handle)) {
        if (attribute != QMX_KEYRING_LABEL) return QMX_ERROR_BAD_ATTRIBUTE;
        text = &s->label;
    } else {
        return QMX_ERROR_BAD_HANDLE;
    }
    *bytes = text->c_str();
    *length = static_cast<int>(text->size());
    return QMX_OK;
}

int qmx_attribute_set_enum(qmx_handle handle, int attribute, int value) {
    if (Soc* s = asSoc(handle)) {
        if (attribute != QMX_SOC_CLOSE_NOTIFY) return QMX_ERROR_BAD_ATTRIBUTE;
        if (value != 1) return QMX_ERROR_BAD_PARAMETER;
        sendCloseNotify(s);
        return QMX_OK;
    }
    Env* e = asEnv(handle);
    if (!e) return QMX_ERROR_BAD_HANDLE;
    if (e->initialised) return QMX_ERROR_BAD_STATE;
    int wanted;
    switch (attribute) {
    case QMX_SESSION_TYPE: wanted = QMX_SESSION_TYPE_SERVER; break;
    case QMX_CBC_PADDING: wanted = QMX_CBC_PADDING_BYTES; break;  // OpenSSL pads CBC records itself
    case QMX_FIPS_MODE: wanted = QMX_FIPS_MODE_OFF; break;  // no FIPS provider is installed
    case QMX_SSLV3_MODE: wanted = QMX_SSLV3_OFF; break;  // never SSL V3
    case QMX_TLSV1_MODE: wanted = QMX_TLSV1_ON; break;  // TLS 1.2 only
    case QMX_PKCS11_MODE: return QMX_ERROR_PKCS11_LIBRARY_NOT_LOADED;
    default: return QMX_ERROR_BAD_ATTRIBUTE;
    }
    if (value != wanted) return QMX_ERROR_BAD_PARAMETER;
    if (attribute == QMX_SESSION_TYPE) e->server = true;
    return QMX_OK;
}

int qmx_attribute_get_cert_info(qmx_handle socket, int which, qmx_cert_data_elem_t** elements, int* count) {
    Soc* s = asSoc(socket);
    if (!s) return QMX_ERROR_BAD_HANDLE;
    if (!elements || !count) return QMX_ERROR_BAD_PARAMETER;
    X509* certificate = nullptr;
    CertFields* fields = nullptr;
    if (which == QMX_PARTNER_CERT_INFO) {
        certificate = SSL_get0_peer_certificate(s->ssl);
        fields = &s->partner;
    } else if (which == QMX_LOCAL_CERT_INFO) {
        certificate = SSL_get_certificate(s->ssl);
        fields = &s->local;
    } else {
        return QMX_ERROR_BAD_ATTRIBUTE;
    }
    if (!certificate) return QMX_ERROR_NO_CERTIFICATE;
    describe(certificate, *fields);
    *elements = fields->elements.data();
    *count = static_cast<int>(fields->elements.size());
    return QMX_OK;
}

int qmx_attribute_set_callback(qmx_handle handle, int attribute, const void* record) {
    if (!record) return QMX_ERROR_BAD_PARAMETER;
    if (Soc* s = asSoc(handle)) {
        if (attribute != QMX_IO_CALLBACK) return QMX_ERROR_BAD_ATTRIBUTE;
        memcpy(&s->io, record, sizeof s->io);
        return QMX_OK;
    }
    Env* e = asEnv(handle);
    if (!e) return QMX_ERROR_BAD_HANDLE;
    if (e->initialised) return QMX_ERROR_BAD_STATE;
    if (attribute == QMX_PKCS11_CALLBACK) return QMX_ERROR_PKCS11_LIBRARY_NOT_LOADED;
    if (attribute != QMX_CLIENT_CERT_CALLBACK) return QMX_ERROR_BAD_ATTRIBUTE;
    memcpy(&e->certificateCallback, record, sizeof e->certificateCallback);
    return QMX_OK;
}

int qmx_attribute_set_numeric_value(qmx_handle socket, int attribute, int value) {
    Soc* s = asSoc(socket);
    if (!s) return QMX_ERROR_BAD_HANDLE;
    if (attribute != QMX_FD) return QMX_ERROR_BAD_ATTRIBUTE;
    s->fd = value;
    return QMX_OK;
}

int qmx_attribute_get_data(qmx_handle socket, int dataId, qmx_key_label_list** list) {
    Soc* s = asSoc(socket);
    if (!s) return QMX_ERROR_BAD_HANDLE;
    if (!list) return QMX_ERROR_BAD_PARAMETER;
    if (dataId != QMX_DATA_ID_SUPPORTED_KEYS) return QMX_ERROR_BAD_ATTRIBUTE;
    s->labelList.clear();
    s->labelTexts.clear();
    for (const KeyDbEntry& k : s->env->database.keys) {
        if (k.label.empty()) continue;
        s->labelTexts.push_back(k.label);
        s->labelList.push_back({&s->labelTexts.back()[0], nullptr});
    }
    for (size_t i = 0; i + 1 < s->labelList.size(); ++i) s->labelList[i].next = &s->labelList[i + 1];
    *list = s->labelList.empty() ? nullptr : s->labelList.data();
    return QMX_OK;
}

int qmx_secure_soc_open(qmx_handle environment, qmx_handle* socket) {
    if (!socket) return QMX_ERROR_BAD_PARAMETER;
    *socket = nullptr;
    Env* e = asEnv(environment);
    if (!e) return QMX_ERROR_BAD_HANDLE;
    if (!e->initialised) return QMX_ERROR_BAD_STATE;
    BIO_METHOD* method = callbackMethod();
    if (!method) return QMX_ERROR_UNKNOWN_ERROR;
    std::unique_ptr<Soc> s(new Soc());
    s->env = e;
    s->ssl = SSL_new(e->ctx);
    BIO* bio = s->ssl ? BIO_new(method) : nullptr;
    if (!bio) {
        ERR_clear_error();
        return QMX_ERROR_UNKNOWN_ERROR;
    }
    BIO_set_data(bio, s.get());
    SSL_set_bio(s->ssl, bio, bio);
    SSL_set_app_data(s->ssl, s.get());
    if (e->server)
        SSL_set_accept_state(s->ssl);
    else
        SSL_set_connect_state(s->ssl);
    *socket = s.release();
    return QMX_OK;
}

int qmx_secure_soc_close(qmx_handle* socket) {
    if (!socket) return QMX_ERROR_BAD_PARAMETER;
    Soc* s = asSoc(*socket);
    if (!s) return QMX_ERROR_BAD_HANDLE;
    sendCloseNotify(s);
    delete s;
    *socket = nullptr;
    return QMX_OK;
}

int qmx_secure_soc_init(qmx_handle socket) {
    Soc* s = asSoc(socket);
    if (!s) return QMX_ERROR_BAD_HANDLE;
    if (s->done || s->failure) return QMX_ERROR_BAD_STATE;
    if (!s->io.read || !s->io.write) return QMX_ERROR_BAD_STATE;
    s->startCall();
    int result = SSL_do_handshake(s->ssl);
    if (result == 1) {
        s->done = true;
        return QMX_OK;
    }
    int code = handshakeCode(s, SSL_get_error(s->ssl, result));
    if (code != QMX_ERROR_WOULD_BLOCK && code != QMX_ERROR_WOULD_BLOCK_WRITE) {
        s->failure = code;
        log().writeLn(3, "TLS handshake on %d failed with %d: %s", s->fd, code, openSslReason().c_str());
    }
    ERR_clear_error();
    return code;
}

int qmx_secure_soc_read(qmx_handle socket, char* buffer, int size, int* count) {
    Soc* s = asSoc(socket);
    if (!s) return QMX_ERROR_BAD_HANDLE;
    if (!count || size < 0 || (size > 0 && !buffer)) return QMX_ERROR_BAD_PARAMETER;
    *count = 0;
    if (!s->done) return QMX_ERROR_BAD_STATE;
    if (size == 0) {
        if (!s->failure) *count = SSL_pending(s->ssl);
        return QMX_OK;
    }
    if (s->failure) return s->failure == QMX_ERROR_SOCKET_CLOSED ? QMX_OK : s->failure;
    s->startCall();
    size_t n = 0;
    int result = SSL_read_ex(s->ssl, buffer, static_cast<size_t>(size), &n);
    if (result == 1) {
        *count = static_cast<int>(n);
        return QMX_OK;
    }
    int error = SSL_get_error(s->ssl, result);
    int code;
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        code = QMX_ERROR_WOULD_BLOCK;
    } else if (peerHasGone(s, error)) {
        // A close notification may still be answered; a broken stream not.
        if (error != SSL_ERROR_ZERO_RETURN) s->failure = QMX_ERROR_SOCKET_CLOSED;
        code = QMX_OK;
    } else {
        s->failure = ERR_peek_error() ? QMX_ERROR_BAD_MESSAGE : QMX_ERROR_SOCKET_CLOSED;
        code = s->failure;
        log().writeLn(3, "TLS read on %d failed with %d: %s", s->fd, code, openSslReason().c_str());
    }
    ERR_clear_error();
    return code;
}

int qmx_secure_soc_write(qmx_handle socket, const char* bytes, int size, int* count) {
    Soc* s = asSoc(socket);
    if (!s) return QMX_ERROR_BAD_HANDLE;
    if (!count || size < 0 || (size > 0 && !bytes)) return QMX_ERROR_BAD_PARAMETER;
    *count = 0;
    if (!s->done) return QMX_ERROR_BAD_STATE;
    if (s->failure) return s->failure;
    if (size == 0) return QMX_OK;
    s->startCall();
    size_t n = 0;
    int result = SSL_write_ex(s->ssl, bytes, static_cast<size_t>(size), &n);
    if (result == 1) {
        *count = static_cast<int>(n);
        return QMX_OK;
    }
    int error = SSL_get_error(s->ssl, result);
    int code;
    if (error == SSL_ERROR_WANT_WRITE)
        code = QMX_ERROR_WOULD_BLOCK_WRITE;
    else if (error == SSL_ERROR_WANT_READ)
        code = QMX_ERROR_WOULD_BLOCK;
    else
        code = s->failure = QMX_ERROR_SOCKET_CLOSED;
    ERR_clear_error();
    return code;
}
