#pragma once

#include <QString>

#include <stdexcept>

namespace kvorbel {

// A connection that cannot be made or that breaks: refused, unreachable, host not found,
// reset before a reply.
class SocketError : public std::runtime_error {
public:
    explicit SocketError(const QString& message) : std::runtime_error(message.toStdString()) {}
};

// A reply with an error status (4xx/5xx, or a 3xx where redirects are not followed).
class HttpError : public std::runtime_error {
public:
    HttpError(int status, const QString& message)
        : std::runtime_error(message.toStdString()), status_(status) {}
    int status() const { return status_; }

private:
    int status_;
};

// Any other failure, with a message the user can read.
[[noreturn]] inline void fail(const QString& message) {
    throw std::runtime_error(message.toStdString());
}

} // namespace kvorbel
