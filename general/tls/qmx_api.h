// The secure-sockets toolkit under the TLS layer, backed by OpenSSL 3 libssl:
// environments (a key database, its password file, a certificate label and a
// cipher specification) and secure sockets opened from them, which do all
// their network input and output through the caller's two I/O callbacks.
// Every entry point answers an int code, 0 for success. Handles, element
// arrays and label lists belong to the toolkit: arrays and lists stay valid
// until the next call of the same kind on the handle, or until it closes.
// No OpenSSL header is seen here; callers reach these through SslQmxWrapper.
#pragma once

#include <cstdint>

typedef struct qmx_handle_s* qmx_handle;  // an environment or a secure socket

// Codes.
enum {
    QMX_OK = 0,
    QMX_ERROR_UNKNOWN_ERROR = 12,
    QMX_ERROR_BAD_DATE = 401,  // the peer's certificate is expired or not yet valid
    QMX_ERROR_NO_CERTIFICATE = 403,  // the peer sent no certificate
    QMX_ERROR_BAD_CERTIFICATE = 404,  // untrusted or invalid certificate
    QMX_ERROR_SOCKET_IO = 406,  // a handshake read timed out
    QMX_ERROR_BAD_KEYFILE_LABEL = 407,  // the label is not in the key database
    QMX_ERROR_BAD_KEYFILE_PASSWORD = 408,  // key database or password file unusable
    QMX_ERROR_BAD_MESSAGE = 410,  // the peer does not speak TLS, or garbage
    QMX_ERROR_BAD_CERTIFICATE_CHAIN = 414,
    QMX_ERROR_SOCKET_CLOSED = 420,  // the peer went away
    QMX_ERROR_PKCS11_LIBRARY_NOT_LOADED = 429,  // no PKCS#11 support
    QMX_ERROR_PKCS11_BAD_PASSWORD = 432,
    QMX_ERROR_WOULD_BLOCK = 502,  // nothing to read yet; call again
    // Codes of our own.
    QMX_ERROR_WOULD_BLOCK_WRITE = 503,  // the socket takes nothing now; call again
    QMX_ERROR_BAD_HANDLE = 440,
    QMX_ERROR_BAD_ATTRIBUTE = 441,
    QMX_ERROR_BAD_PARAMETER = 442,
    QMX_ERROR_STORE_NOT_SUPPORTED = 443,  // the platform certificate store
    QMX_ERROR_NO_CIPHER = 444,  // no suite of the cipher specification is usable
    QMX_ERROR_BAD_STATE = 445,  // not yet initialised, or done already
};

// Attributes of environments (buffers and enumerations).
enum {
    QMX_USER_DATA = 200,  // socket: bytes handed to the I/O callbacks (copied, at most 16)
    QMX_KEYRING_FILE = 201,
    QMX_KEYRING_LABEL = 203,  // environment or socket (the client certificate chosen)
    QMX_KEYRING_STASH_FILE = 204,
    QMX_PKCS11_DRIVER_PATH = 213,
    QMX_PKCS11_TOKEN_LABEL = 214,
    QMX_PKCS11_TOKEN_PWD = 215,
    QMX_CIPHER_SPEC = 218,
    QMX_FD = 300,  // socket: the descriptor handed to the I/O callbacks
    QMX_SESSION_TYPE = 402,
    QMX_SSLV3_MODE = 404,
    QMX_TLSV1_MODE = 407,
    QMX_FIPS_MODE = 415,
    QMX_PKCS11_MODE = 418,
    QMX_CBC_PADDING = 471,
    // Of our own, on a socket: value 1 sends the close notification once.
    QMX_SOC_CLOSE_NOTIFY = 480,
};

// Enumeration values.
enum {
    QMX_SESSION_TYPE_SERVER = 594,
    QMX_CBC_PADDING_BYTES = 1,
    QMX_FIPS_MODE_OFF = 544,
    QMX_SSLV3_OFF = 513,
    QMX_TLSV1_ON = 518,
    QMX_CC_MODE_DISABLE_PKCS11_OFF = 562,
};

// Callback attributes.
enum {
    QMX_IO_CALLBACK = 800,
    QMX_CLIENT_CERT_CALLBACK = 802,
    QMX_PKCS11_CALLBACK = 803,
};

// Certificate information and data ids.
enum {
    QMX_PARTNER_CERT_INFO = 700,
    QMX_LOCAL_CERT_INFO = 701,
    QMX_DATA_ID_SUPPORTED_KEYS = 720,
    CERT_COMMON_NAME = 610,  // subject common name, with its byte length
    CERT_DN_PRINTABLE = 616,  // subject name in RFC 2253 form
    CERT_ISSUER_COMMON_NAME = 650,
    CERT_SUBJECT_NAME = 673,  // subject common name, with its byte length
};

// The keyring text that asks for the platform certificate store.
inline constexpr char QMX_MS_CERTIFICATE_STORE[] = "QMX_MS_CERTIFICATE_STORE";

// I/O callbacks: (descriptor, buffer, size, user data) -> a byte count, 0
// when the peer closed, or -1 with errno set: EAGAIN for nothing now (the
// toolkit answers 502 or 503 and the call may be repeated), ETIMEDOUT for
// nothing within the caller's wait.
typedef int (*qmx_io_fn)(int fd, void* buffer, int size, void* userData);
struct qmx_io_callback {
    qmx_io_fn read;
    qmx_io_fn write;
    void* unused[4];
};

// Client certificate selection, called during a client handshake when the
// server asks for a certificate; it may set the socket's QMX_KEYRING_LABEL.
struct qmx_cert_callback {
    int (*select)(qmx_handle socket);
};

struct qmx_pkcs11_callback {
    void* unused[6];
};

struct qmx_cert_data_elem_t {
    int32_t id;
    char* data;  // NUL-terminated
    int32_t length;  // bytes of the field; may differ from strlen(data)
};

struct qmx_key_label_list {
    char* label;
    qmx_key_label_list* next;
};

// The entry points, in table order.
const char* qmx_strerror(int code);
int qmx_get_cert_by_label(qmx_handle environment, const char* label, qmx_cert_data_elem_t** elements, int* count);
int qmx_environment_open(qmx_handle* environment);
int qmx_environment_close(qmx_handle* environment);
int qmx_environment_init(qmx_handle environment);
int qmx_attribute_set_buffer(qmx_handle handle, int attribute, const char* bytes, int length);  // 0: up to the NUL
int qmx_attribute_get_buffer(qmx_handle handle, int attribute, const char** bytes, int* length);
int qmx_attribute_set_enum(qmx_handle handle, int attribute, int value);
int qmx_attribute_get_cert_info(qmx_handle socket, int which, qmx_cert_data_elem_t** elements, int* count);
int qmx_attribute_set_callback(qmx_handle handle, int attribute, const void* record);
int qmx_attribute_set_numeric_value(qmx_handle socket, int attribute, int value);
int qmx_attribute_get_data(qmx_handle socket, int dataId, qmx_key_label_list** list);
int qmx_secure_soc_open(qmx_handle environment, qmx_handle* socket);
int qmx_secure_soc_close(qmx_handle* socket);
// The handshake: 0 when done; 502 or 503 when a callback had nothing now.
int qmx_secure_soc_init(qmx_handle socket);
// Size 0 without a buffer: the count of decrypted bytes waiting. A peer
// that closed (notification, end of stream or reset) answers 0 with count 0.
int qmx_secure_soc_read(qmx_handle socket, char* buffer, int size, int* count);
int qmx_secure_soc_write(qmx_handle socket, const char* bytes, int size, int* count);
