#pragma once

#include <QByteArray>
#include <QString>

#include <exception>

namespace kvorbel {

// What the user is told when an exchange with the service at `server` (host[:port]) failed:
// what happened and what to do, in Russian, then the network library's or the service's own
// words on a line of their own. Any other error keeps its own text.
QString failureText(const std::exception& error, const QString& server);

// The same for a failure met in an exchange: anything that is neither a connection nor an
// error status is a reply the program could not use, said so in Russian before its detail.
QString exchangeFailureText(const std::exception& error, const QString& server);

// The first line of failureText for an error status, from the status and the reply's body.
QString httpFailureText(int status, const QByteArray& body);

// What the start and the sign-in window say when the service cannot be reached.
QString connectionFailedText();

// Whether the service refused the sign-in the request carried: the token is revoked, expired
// or unknown, and signing in again is the way on.
bool signInRefused(const std::exception& error);

} // namespace kvorbel
