#include "general/tls/secure_socket.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "general/runtime/debug_log.h"
#include "general/runtime/exception.h"
#include "general/tls/ssl_certificate.h"
#include "general/tls/ssl_configuration.h"
#include "general/tls/ssl_env_factory.h"
#include "general/tls/ssl_environment.h"
#include "general/tls/ssl_error.h"
#include "general/tls/ssl_qmx_wrapper.h"
#include "general/tls/tls_texts.h"

namespace SSL {

namespace {

Debug::Logger& log() { return Debug::Logger::getLogger(); }

const char NotInitialised[] = "Uninitialised";
constexpr int WouldBlockError = EAGAIN;  // 11 here
constexpr int IoError = EIO;  // 5 here

[[noreturn]] void usage(const char* text) {
    throw SecureCommsException(__FILE__, __LINE__, OrvexException::ArgsDef(nullptr, text));
}

SecureSocket* socketOf(void* userData) {
    if (!userData) return nullptr;
    SecureSocket* socket = nullptr;
    memcpy(&socket, userData, sizeof socket);
    return socket;
}

}  // namespace

int SecureSocket::QMXHandleHelper::create(qmx_handle environment) {
    log().writeLn(3, "Calling qmx.secure_soc_open");
    int code = qmx->qmx_secure_soc_open(environment, &handle);
    log().writeLn(3, "Returned [%s], %p", qmx->qmx_strerror(code), static_cast<void*>(handle));
    return code;
}

void SecureSocket::QMXHandleHelper::close() {
    if (!handle) return;
    log().writeLn(3, "Calling qmx.secure_soc_close");
    int code = qmx->qmx_secure_soc_close(&handle);
    log().writeLn(3, "Returned [%s]", qmx->qmx_strerror(code));
    handle = nullptr;
}

SecureSocket::SecureSocket(SslEnvFactory* factory, std::unique_ptr<PlainSocket> plain, bool server,
                           const std::string& expectedPeerName)
    : plainSocket(std::move(plain)), qmx(&SslQmxWrapper::getInstance()), handle(qmx), recvTimeout(0),
      expectedPeerCertificateCN(expectedPeerName), isServer(server) {
    log().writeLn(3, "Constructing SecureSocket");
    SslConfiguration* configuration = factory ? factory->getConfiguration() : nullptr;
    if (configuration) recvTimeout = configuration->getRecvTimeout();
    SslEnvironment* environment = !factory   ? nullptr
                                  : isServer ? factory->getServerEnvironment()
                                             : factory->getClientEnvironment();
    if (!environment || !environment->isStarted()) SslError::internalError(badEnvReference, __FILE__, __LINE__);

    const qmx_io_callback callbacks = {callbackRecv, callbackSend, {nullptr, nullptr, nullptr, nullptr}};
    qmxErrorHelper(handle.create(environment->getEnvironmentHandle()), "SocOpen");

    log().writeLn(3, "Calling qmx.attribute_set_numeric_value with QMX_FD");
    int code = qmx->qmx_attribute_set_numeric_value(handle.get(), QMX_FD, plainSocket->getRawSocket());
    log().writeLn(3, "Returned [%s]", qmx->qmx_strerror(code));
    qmxErrorHelper(code, "SetHandle");

    log().writeLn(3, "Calling qmx.attribute_set_callback with QMX_IO_CALLBACK");
    code = qmx->qmx_attribute_set_callback(handle.get(), QMX_IO_CALLBACK, &callbacks);
    log().writeLn(3, "Returned [%s]", qmx->qmx_strerror(code));
    qmxErrorHelper(code, "SocCallBack");

    // The callbacks find this socket through the whole pointer.
    SecureSocket* self = this;
    log().writeLn(3, "Calling qmx.attribute_set_buffer with QMX_USER_DATA");
    code = qmx->qmx_attribute_set_buffer(handle.get(), QMX_USER_DATA, reinterpret_cast<const char*>(&self),
                                         static_cast<int>(sizeof self));
    log().writeLn(3, "Returned [%s]", qmx->qmx_strerror(code));
    qmxErrorHelper(code, "SetUserData");
    log().writeLn(3, "Finished constructing SecureSocket");
}

SecureSocket::~SecureSocket() { close(); }

void SecureSocket::qmxErrorHelper(int code, const char* action) const {
    if (code == QMX_OK) return;
    // A server's log shows the toolkit's wording, a client's user the catalogue's.
    const char* text = isServer ? qmx->qmx_strerror(code) : SslError::qmxErrorString(code);
    throw SecureCommsException(
        __FILE__, __LINE__,
        OrvexException::ArgsDef("Error_QMXIT_Soc", Error_QMXIT_Soc, "ACTION", action, "STRERROR", text));
}

void SecureSocket::initialize() {
    if (initialised) usage("Usage: already initialized.");
    log().writeLn(3, "Calling qmx.secure_soc_init");
    int code = qmx->qmx_secure_soc_init(handle.get());
    log().writeLn(3, "Returned [%s]", qmx->qmx_strerror(code));
    completeHandshake(code);
}

ISocket::HandshakeProgress SecureSocket::handshakeStep() {
    if (initialised) return HandshakeDone;
    neverWait = true;
    int code = qmx->qmx_secure_soc_init(handle.get());
    neverWait = false;
    if (code == QMX_ERROR_WOULD_BLOCK) return HandshakeWantsInput;
    if (code == QMX_ERROR_WOULD_BLOCK_WRITE) return HandshakeWantsOutput;
    log().writeLn(3, "Handshake step on %d returned [%s]", getRawSocket(), qmx->qmx_strerror(code));
    completeHandshake(code);
    return HandshakeDone;
}

void SecureSocket::completeHandshake(int code) {
    if (code == QMX_ERROR_SOCKET_IO || code == QMX_ERROR_SOCKET_CLOSED) {
        if (retrieveCertificate(QMX_LOCAL_CERT_INFO, localCertificate)) {
            log().writeLn(3, "retrieveCertificate succeeded");
        } else {
            log().writeLn(3, "retrieveCertificate failed");
            SslError::internalError(certNoLocalCert, __FILE__, __LINE__);
        }
    }
    qmxErrorHelper(code, "SocInit");
    retrieveCertificates();
    if (!expectedPeerCertificateCN.empty()) {
        std::string actual;
        if (!partnerCertificate->certSubjectValid(expectedPeerCertificateCN, actual)) {
            log().writeLn(3, "expectedPeerCertificateCN: %s", expectedPeerCertificateCN.c_str());
            log().writeLn(3, "actualCertificateCN: %s", actual.c_str());
            SslError::internalError(certCnInvalid, __FILE__, __LINE__);
        }
    }
    initialised = true;
}

bool SecureSocket::retrieveCertificate(int which, std::unique_ptr<SslCertificate>& slot) {
    log().writeLn(3, "Calling qmx.attribute_get_cert_info with %d", which);
    qmx_cert_data_elem_t* elements = nullptr;
    int count = 0;
    int code = qmx->qmx_attribute_get_cert_info(handle.get(), which, &elements, &count);
    log().writeLn(3, "Returned [%s], %p, %d", qmx->qmx_strerror(code), static_cast<void*>(elements), count);
    if (code != QMX_OK) return false;
    slot.reset(new SslCertificate(elements, count));
    return true;
}

void SecureSocket::retrieveCertificates() {
    if (!retrieveCertificate(QMX_LOCAL_CERT_INFO, localCertificate))
        SslError::internalError(certNoLocalCert, __FILE__, __LINE__);
    if (!retrieveCertificate(QMX_PARTNER_CERT_INFO, partnerCertificate))
        SslError::internalError(certNoPartnerCert, __FILE__, __LINE__);
}

int SecureSocket::getErrorCode(int code) {
    return code == QMX_ERROR_WOULD_BLOCK || code == QMX_ERROR_WOULD_BLOCK_WRITE ? WouldBlockError : IoError;
}

int SecureSocket::writeError(int code) const {
    if (code == QMX_ERROR_WOULD_BLOCK || code == QMX_ERROR_WOULD_BLOCK_WRITE) return WouldBlockError;
    return lastIoError ? lastIoError : IoError;
}

int SecureSocket::recv(char* buffer, int size, int& error, int timeoutMs) {
    if (!initialised) usage("Usage: not yet initialized.  Call initialize().");
    error = 0;
    recvTimeout = timeoutMs;
    lastIoError = 0;
    int count = 0;
    int code = qmx->qmx_secure_soc_read(handle.get(), buffer, size, &count);
    if (code == QMX_OK) return count;
    error = getErrorCode(code);
    return -1;
}

int SecureSocket::send(const char* bytes, int length, int& error) {
    if (!initialised) usage("Usage: not yet initialized.  Call initialize().");
    error = 0;
    lastIoError = 0;
    if (length <= 0) return 0;
    int count = 0;
    int code = qmx->qmx_secure_soc_write(handle.get(), bytes, length, &count);
    if (code == QMX_OK) return count;
    error = writeError(code);
    return -1;
}

int SecureSocket::sendWithoutWaiting(const char* bytes, int length, int& error) {
    error = 0;
    if (!initialised) {
        error = ENOTCONN;
        return -1;
    }
    lastIoError = 0;
    neverWait = true;
    int total = 0;
    while (total < length) {
        int count = 0;
        int code = qmx->qmx_secure_soc_write(handle.get(), bytes + total, length - total, &count);
        if (code == QMX_OK) {
            total += count;
            continue;
        }
        error = writeError(code);
        if (error != WouldBlockError) total = -1;
        break;
    }
    neverWait = false;
    return total;
}

int SecureSocket::getRawSocket() const { return plainSocket ? plainSocket->getRawSocket() : -1; }

int SecureSocket::close() {
    // The close notification goes only if the socket takes it now.
    neverWait = true;
    handle.close();
    neverWait = false;
    return plainSocket ? plainSocket->close() : -1;
}

int SecureSocket::shutdown(int how) {
    if (how != SHUT_RD && initialised && handle.get()) {
        neverWait = true;
        qmx->qmx_attribute_set_enum(handle.get(), QMX_SOC_CLOSE_NOTIFY, 1);
        neverWait = false;
    }
    return ::shutdown(getRawSocket(), how);
}

bool SecureSocket::isDataAvailable(int timeoutMs) {
    if (timeoutMs < 0) return true;
    int count = 0;
    if (qmx->qmx_secure_soc_read(handle.get(), nullptr, 0, &count) != QMX_OK) return false;
    if (count >= 1 || rawEnd > rawStart) return true;
    return plainSocket->isDataAvailable(timeoutMs);
}

bool SecureSocket::holdsWholeRecord() const {
    const int held = rawEnd - rawStart;
    if (held < 5) return false;
    const unsigned char* header = reinterpret_cast<const unsigned char*>(rawInput + rawStart);
    return held >= 5 + (header[3] << 8 | header[4]);
}

int SecureSocket::bufferedInputBytes() const {
    if (!initialised) return 0;
    int count = 0;
    if (qmx->qmx_secure_soc_read(handle.get(), nullptr, 0, &count) == QMX_OK && count > 0) return count;
    // A whole record read ahead is input too; part of one waits for the rest.
    return holdsWholeRecord() ? rawEnd - rawStart : 0;
}

std::string SecureSocket::getDN() const {
    if (!initialised) return NotInitialised;
    return partnerCertificate ? partnerCertificate->value(CERT_DN_PRINTABLE) : SslCertificate::DEFAULT_NULL_VALUE;
}

std::string SecureSocket::getTextualDescription() const {
    if (!initialised || !partnerCertificate) return NotInitialised;
    return partnerCertificate->getTextualDescription(getRawSocket());
}

int SecureSocket::callbackRecv(int, void* buffer, int size, void* userData) {
    SecureSocket* self = socketOf(userData);
    if (!self || !self->plainSocket) {
        errno = EBADF;
        return -1;
    }
    if (self->rawEnd > self->rawStart) {
        int n = std::min(size, self->rawEnd - self->rawStart);
        memcpy(buffer, self->rawInput + self->rawStart, static_cast<size_t>(n));
        self->rawStart += n;
        return n;
    }
    self->rawStart = self->rawEnd = 0;
    // A read larger than the read-ahead goes straight into the toolkit's buffer.
    const bool ahead = size < RawInputSize;
    char* into = ahead ? self->rawInput : static_cast<char*>(buffer);
    int error = 0;
    int timeout = self->neverWait ? 0 : self->recvTimeout;
    int n = self->plainSocket->recv(into, ahead ? RawInputSize : size, error, timeout);
    if (n < 0) {
        // Nothing within a wait is a time-out; nothing on a look, try later.
        if (error == EAGAIN && timeout > 0) error = ETIMEDOUT;
        if (error != EAGAIN && error != ETIMEDOUT) self->lastIoError = error;
        errno = error;
        return n;
    }
    if (!ahead || n == 0) return n;
    self->rawEnd = n;
    n = std::min(size, self->rawEnd);
    memcpy(buffer, self->rawInput, static_cast<size_t>(n));
    self->rawStart = n;
    return n;
}

int SecureSocket::callbackSend(int, void* buffer, int size, void* userData) {
    SecureSocket* self = socketOf(userData);
    if (!self || !self->plainSocket) {
        errno = EBADF;
        return -1;
    }
    int error = 0;
    const char* bytes = static_cast<const char*>(buffer);
    int n = self->neverWait ? self->plainSocket->sendWithoutWaiting(bytes, size, error)
                            : self->plainSocket->send(bytes, size, error);
    if (n < 0) {
        self->lastIoError = error;
        errno = error;
        return -1;
    }
    if (n == 0 && size > 0) {
        errno = EAGAIN;
        return -1;
    }
    return n;
}

}  // namespace SSL
