#pragma once

#include <QByteArray>
#include <QString>

#include <stdexcept>

namespace kvorbel {

// A connection that cannot be made or that breaks: refused, unreachable, host not found,
// reset before a reply.
class SocketError : public std::runtime_error {
public:
    explicit SocketError(const QString& message) : std::runtime_error(message.toStdString()) {}
};

// A reply with an error status (4xx/5xx, or a 3xx where redirects are not followed). The
// reply's body is kept, up to a few kilobytes, since the service says there why it refused.
class HttpError : public std::runtime_error {
public:
    HttpError(int status, const QString& message, QByteArray body = {})
        : std::runtime_error(message.toStdString()), status_(status), body_(std::move(body)) {}
    int status() const { return status_; }
    const QByteArray& body() const { return body_; }

private:
    int status_;
    QByteArray body_;
};

// A reply the program cannot use: not the XML it expects, larger than it takes, cut short, or
// redirected in circles.
class ReplyError : public std::runtime_error {
public:
    explicit ReplyError(const QString& message) : std::runtime_error(message.toStdString()) {}
};

} // namespace kvorbel
