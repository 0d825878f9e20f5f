#include "service/service_clients.h"

namespace kvorbel {

ServiceClients::ServiceClients(const QString& apiHost)
    : IdHTTP1(apiHost), IdHTTP2(apiHost), IdHTTP3(apiHost) {
    IdHTTP1.setUserAgent(kAccountUserAgent);
    IdHTTP2.setUserAgent(kLibraryUserAgent);
    IdHTTP3.setUserAgent(kLibraryUserAgent);
    for (HttpClient* client : {&IdHTTP1, &IdHTTP2, &IdHTTP3})
        client->setHandleRedirects(true);
}

QByteArray authorizationLine(const QString& accessToken) {
    return QByteArray("Authorization: OAuth ") + accessToken.toUtf8();
}

} // namespace kvorbel
