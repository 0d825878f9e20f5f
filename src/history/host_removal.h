#pragma once

#include <QString>

namespace kvorbel {

class HttpClient;

// What became of one photo the user asked the host to delete.
struct HostRemoval {
    enum class Result {
        Deleted, // the host confirmed it (2xx)
        Gone,    // the host no longer has it (404, 410)
        Failed,  // anything else; the photo may still be there
    };
    Result result = Result::Failed;
    QString reason; // for Failed: why, in the user's words
};

// Deletes the photo behind its entry's edit link: an HTTP DELETE with the Authorization line
// of `accessToken` on `client`, whose extra header lines it replaces. The program quitting or
// the client stopped pass through as Quitting and Stopped.
HostRemoval removeFromHost(HttpClient& client, const QString& accessToken, const QString& editLink);

} // namespace kvorbel
