/*
 * Gives each of the three clients its user agent and redirect following at construction, and
 * builds the authorization header line.
 */
#include "service/service_clients.h"

namespace kvorbel {

ServiceClients::ServiceClients(const QString& apiHost)
    : accountClient(apiHost), feedClient(apiHost), uploadClient(apiHost) {
    accountClient.setUserAgent(kAccountUserAgent);
    feedClient.setUserAgent(kLibraryUserAgent);
    uploadClient.setUserAgent(kLibraryUserAgent);
    for (HttpClient* client : {&accountClient, &feedClient, &uploadClient})
        client->setHandleRedirects(true);
}

QByteArray authorizationLine(const QString& accessToken) {
    // A token "abc" gives "Authorization: OAuth abc", with no line ending.
    return QByteArray("Authorization: OAuth ") + accessToken.toUtf8();
}

} // namespace kvorbel
