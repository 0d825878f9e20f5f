/*
 * Runs TLS client sessions on OpenSSL functions looked up at run time. The first session
 * constructed loads the library and prepares one context, which later sessions share; a failure
 * there is kept and raised again for each new session. The constructor only configures: the caller
 * then repeats the handshake until it wants nothing more, and after that reads and writes. Each
 * step reports which socket readiness it needs, so no waiting happens here.
 */
#include "service/tls_session.h"

#include "service/http_errors.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <dlfcn.h>

#include <mutex>
#include <stdexcept>

namespace kvorbel {

// The OpenSSL functions a session uses, found in libssl (and the libcrypto it brings) at run time.
// Only their types come from the headers; the program does not link the libraries.
struct TlsSession::Library {
    // decltype names the type without using the function, so it leaves no symbol to link. Each
    // pointer stays null until its lookup.
    decltype(&OPENSSL_init_ssl) initSsl = nullptr;
    decltype(&TLS_client_method) clientMethod = nullptr;
    decltype(&SSL_CTX_new) ctxNew = nullptr;
    decltype(&SSL_CTX_set_default_verify_paths) ctxDefaultPaths = nullptr;
    decltype(&SSL_CTX_set_verify) ctxSetVerify = nullptr;
    decltype(&SSL_CTX_ctrl) ctxCtrl = nullptr;
    decltype(&SSL_CTX_set_options) ctxSetOptions = nullptr;
    decltype(&SSL_new) sslNew = nullptr;
    decltype(&SSL_free) sslFree = nullptr;
    decltype(&SSL_set_fd) setFd = nullptr;
    decltype(&SSL_ctrl) ctrl = nullptr;
    decltype(&SSL_get0_param) param = nullptr;
    decltype(&X509_VERIFY_PARAM_set1_host) paramHost = nullptr;
    decltype(&X509_VERIFY_PARAM_set1_ip_asc) paramIp = nullptr;
    decltype(&SSL_connect) connect = nullptr;
    decltype(&SSL_read) read = nullptr;
    decltype(&SSL_peek) peek = nullptr;
    decltype(&SSL_write) write = nullptr;
    decltype(&SSL_get_error) getError = nullptr;
    decltype(&SSL_get_verify_result) verifyResult = nullptr;
    decltype(&X509_verify_cert_error_string) verifyText = nullptr;
    decltype(&ERR_get_error) errGet = nullptr;
    decltype(&ERR_error_string_n) errText = nullptr;
    decltype(&ERR_clear_error) errClear = nullptr;
    SSL_CTX* context = nullptr;
    QString failure; // why loading failed; empty once loaded

    Library() {
        void* handle = dlopen("libssl.so.3", RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            failure = QStringLiteral("The TLS library (libssl.so.3) cannot be loaded: %1")
                          .arg(QString::fromLocal8Bit(dlerror()));
            return;
        }
        bool complete = true;
        // A lookup through the libssl handle also searches its dependencies, which is how
        // libcrypto's X509 and ERR functions are found. One miss leaves complete false, whatever
        // later lookups find.
        const auto find = [&](auto& function, const char* name) {
            function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(dlsym(handle, name));
            complete = complete && function != nullptr;
        };
        find(initSsl, "OPENSSL_init_ssl");
        find(clientMethod, "TLS_client_method");
        find(ctxNew, "SSL_CTX_new");
        find(ctxDefaultPaths, "SSL_CTX_set_default_verify_paths");
        find(ctxSetVerify, "SSL_CTX_set_verify");
        find(ctxCtrl, "SSL_CTX_ctrl");
        find(ctxSetOptions, "SSL_CTX_set_options");
        find(sslNew, "SSL_new");
        find(sslFree, "SSL_free");
        find(setFd, "SSL_set_fd");
        find(ctrl, "SSL_ctrl");
        find(param, "SSL_get0_param");
        find(paramHost, "X509_VERIFY_PARAM_set1_host");
        find(paramIp, "X509_VERIFY_PARAM_set1_ip_asc");
        find(connect, "SSL_connect");
        find(read, "SSL_read");
        find(peek, "SSL_peek");
        find(write, "SSL_write");
        find(getError, "SSL_get_error");
        find(verifyResult, "SSL_get_verify_result");
        find(verifyText, "X509_verify_cert_error_string");
        find(errGet, "ERR_get_error");
        find(errText, "ERR_error_string_n");
        find(errClear, "ERR_clear_error");
        if (!complete) {
            failure = QStringLiteral("The TLS library (libssl.so.3) lacks functions this program needs");
            return;
        }
        initSsl(0, nullptr);
        context = ctxNew(clientMethod());
        if (context == nullptr || ctxDefaultPaths(context) != 1) {
            failure = QStringLiteral("The TLS library cannot read the system's trusted certificates");
            return;
        }
        ctxSetVerify(context, SSL_VERIFY_PEER, nullptr);
        ctxCtrl(context, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr);
        // Many servers close without a closing alert; the reply's own framing tells whether it came
        // whole, as it does over plain HTTP.
        ctxSetOptions(context, SSL_OP_IGNORE_UNEXPECTED_EOF);
    }

    // Reports the oldest queued error, normally the nearest to the cause, and drops the rest so
    // that they are not blamed on a later call.
    QString lastError() const {
        char text[256] = {};
        const unsigned long code = errGet();
        if (code == 0)
            return QStringLiteral("connection closed during the TLS handshake");
        errText(code, text, sizeof text);
        errClear();
        return QString::fromLatin1(text);
    }

    // The static is initialised once even when several threads arrive together. A failed load is
    // not tried again while the program runs.
    static const Library& instance() {
        // Never unloaded: OpenSSL keeps itself loaded once started.
        static const Library* library = new Library;
        if (!library->failure.isEmpty())
            fail(library->failure);
        return *library;
    }
};

namespace {

SSL* sslOf(void* ssl) {
    return static_cast<SSL*>(ssl);
}

} // namespace

TlsSession::TlsSession(int socket, const QByteArray& host) : library_(Library::instance()), host_(host) {
    SSL* ssl = library_.sslNew(library_.context);
    if (ssl == nullptr)
        throw std::bad_alloc();
    ssl_ = ssl;
    library_.setFd(ssl, socket);
    // A partial write returns what went out, so a write can continue with the rest.
    library_.ctrl(ssl, SSL_CTRL_MODE, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER,
                  nullptr);
    in6_addr address{};
    const bool isAddress = inet_pton(AF_INET, host.constData(), &address) == 1 ||
                           inet_pton(AF_INET6, host.constData(), &address) == 1;
    X509_VERIFY_PARAM* param = library_.param(ssl);
    if (isAddress) {
        // An address is matched against the certificate's IP entries. No server name is sent,
        // because that extension does not allow literal addresses.
        library_.paramIp(param, host.constData());
    } else {
        // The server name lets a host that serves several names pick the right certificate.
        library_.ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                      const_cast<char*>(host.constData()));
        library_.paramHost(param, host.constData(), 0);
    }
}

// No closing alert is sent. The descriptor stays open, since SSL_set_fd does not take ownership of
// it; closing it is left to the caller.
TlsSession::~TlsSession() {
    library_.sslFree(sslOf(ssl_));
}

TlsSession::Want TlsSession::handshake() {
    // SSL_get_error also looks at the thread's error queue: an error left there by an earlier call
    // would turn a plain wait into a failure.
    library_.errClear();
    const int result = library_.connect(sslOf(ssl_));
    if (result == 1)
        return Want::Nothing;
    switch (library_.getError(sslOf(ssl_), result)) {
    case SSL_ERROR_WANT_READ:
        return Want::Read;
    case SSL_ERROR_WANT_WRITE:
        return Want::Write;
    default:
        break;
    }
    // Checked before the general error, so that a refused certificate is named as such instead of
    // appearing as a failed handshake.
    const long verified = library_.verifyResult(sslOf(ssl_));
    if (verified != X509_V_OK)
        fail(QStringLiteral("The certificate of %1 is refused: %2")
                 .arg(QString::fromUtf8(host_), QString::fromLatin1(library_.verifyText(verified))));
    throw SocketError(QStringLiteral("TLS handshake with %1 failed: %2")
                          .arg(QString::fromUtf8(host_), library_.lastError()));
}

qint64 TlsSession::read(char* data, qint64 size, Want& want) {
    library_.errClear();
    // SSL_read counts in int, so one call is capped: a request for 3221225472 bytes moves at most
    // 1073741824, and the caller asks again for the rest.
    return outcome(library_.read(sslOf(ssl_), data, int(std::min<qint64>(size, 1 << 30))), want, "read from");
}

bool TlsSession::answerWaiting() {
    library_.errClear();
    char byte = 0;
    // Peeking makes OpenSSL process the records that have arrived, but leaves the byte in place
    // for the next read.
    const int result = library_.peek(sslOf(ssl_), &byte, 1);
    if (result > 0)
        return true;
    const int error = library_.getError(sslOf(ssl_), result);
    library_.errClear();
    // Session tickets and other handshake records are taken in and leave nothing to read;
    // a close or a failure is for the next read to report.
    return error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE;
}

// After a wait, repeat the call with the same bytes, since OpenSSL may already have encrypted
// them; the buffer itself may have moved.
qint64 TlsSession::write(const char* data, qint64 size, Want& want) {
    library_.errClear();
    return outcome(library_.write(sslOf(ssl_), data, int(std::min<qint64>(size, 1 << 30))), want, "write to");
}

// The wait need not match the direction: a read can want to write, and the reverse, when TLS has
// messages of its own to exchange. Callers must wait for what want says.
qint64 TlsSession::outcome(int result, Want& want, const char* action) {
    want = Want::Nothing;
    if (result > 0)
        return result;
    switch (library_.getError(sslOf(ssl_), result)) {
    case SSL_ERROR_WANT_READ:
        want = Want::Read;
        return 0;
    case SSL_ERROR_WANT_WRITE:
        want = Want::Write;
        return 0;
    // Reached on a closing alert and, through the context's SSL_OP_IGNORE_UNEXPECTED_EOF, on a
    // bare end of the connection too. want stays Nothing, which tells this 0 from a wait.
    case SSL_ERROR_ZERO_RETURN:
        return 0;
    default:
        throw SocketError(QStringLiteral("TLS %1 %2 failed: %3")
                              .arg(QLatin1String(action), QString::fromUtf8(host_), library_.lastError()));
    }
}

} // namespace kvorbel
