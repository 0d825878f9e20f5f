#pragma once

#include "service/http_client.h"

#include <QByteArray>
#include <QString>

namespace kvorbel {

// The main window's three HTTP clients. Each keeps its own settings and cookies; they share
// nothing.
struct ServiceClients {
    static constexpr const char* kAccountUserAgent =
        "Mozilla/5.0 (Windows; U; Windows NT 5.2; ru; rv:1.9.2.13) Gecko/20101203 Firefox/3.6.13";
    static constexpr const char* kLibraryUserAgent = "Mozilla/3.0 (compatible; Indy Library)";

    explicit ServiceClients(const QString& apiHost);

    HttpClient accountClient; // account client: service document, album creation, update download
    HttpClient feedClient;    // feed client: album feed
    HttpClient uploadClient;  // upload client: photos
};

// "Authorization: OAuth " followed by the token.
QByteArray authorizationLine(const QString& accessToken);

} // namespace kvorbel
