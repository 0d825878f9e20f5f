#pragma once

#include <QByteArray>

#include <memory>

namespace kvorbel {

// A TLS client session over a connected, non-blocking socket. OpenSSL is loaded the first time
// a session is made: the program mostly talks plain HTTP to a service on this machine, and
// loading the library costs every start time and memory that such a run never uses.
//
// The peer's certificate is checked against the system's trusted authorities (OpenSSL's default
// paths, which honour SSL_CERT_FILE and SSL_CERT_DIR) and its name against the host asked for.
class TlsSession {
public:
    // What a call needs before it can go on.
    enum class Want { Nothing, Read, Write };

    // Sets up the session for `host`; std::runtime_error when OpenSSL cannot be loaded.
    TlsSession(int socket, const QByteArray& host);
    ~TlsSession();
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;

    // One step of the handshake: Nothing once it is done. A certificate that is not trusted or
    // names another host raises std::runtime_error; any other failure SocketError.
    Want handshake();
    // Like recv and send: the number of bytes moved, or 0 with `want` set when the call must
    // wait for the socket. Both give 0 with Want::Nothing when the peer has closed.
    // Failures raise SocketError.
    qint64 read(char* data, qint64 size, Want& want);
    qint64 write(const char* data, qint64 size, Want& want);
    // Whether the peer has sent application data or closed, once the socket is readable. A TLS
    // 1.3 server sends session tickets after the handshake: those make the socket readable
    // without being an answer.
    bool answerWaiting();

private:
    struct Library;
    // What an SSL_read or SSL_write result means for the caller.
    qint64 outcome(int result, Want& want, const char* action);

    const Library& library_;
    void* ssl_ = nullptr;
    QByteArray host_;
};

} // namespace kvorbel
