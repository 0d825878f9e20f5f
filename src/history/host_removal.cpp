/*
 * Sends one DELETE request and turns its answer or exception into an outcome the window can act
 * on, with failures worded for the user.
 */
#include "history/host_removal.h"

#include "service/http_client.h"
#include "service/http_errors.h"
#include "service/service_clients.h"

namespace kvorbel {

namespace {

QString refusalReason(int status) {
    switch (status) {
    case 401:
        return QStringLiteral("сервер не принял вход, войдите снова");
    case 403:
        return QStringLiteral("фото загружено с другой учётной записи");
    default:
        return QStringLiteral("сервер ответил ошибкой %1").arg(status);
    }
}

} // namespace

HostRemoval removeFromHost(HttpClient& client, const QString& accessToken, const QString& editLink) {
    using Result = HostRemoval::Result;
    if (editLink.isEmpty())
        return {Result::Failed, QStringLiteral("в истории нет ссылки для удаления")};
    // The client is reused for photo after photo, so without this the Authorization lines would
    // pile up.
    client.clearExtraHeaders();
    client.addExtraHeader(authorizationLine(accessToken));
    try {
        client.del(editLink);
        return {Result::Deleted, {}};
    } catch (const HttpError& e) {
        // An absent photo is told apart from a failure, so the caller can offer to drop its entry.
        if (e.status() == 404 || e.status() == 410)
            return {Result::Gone, {}};
        return {Result::Failed, refusalReason(e.status())};
    } catch (const SocketError&) {
        // Handlers are tried in order, so the general one has to stay last.
        return {Result::Failed, QStringLiteral("нет связи с сервером")};
    } catch (const std::runtime_error& e) {
        return {Result::Failed, QString::fromUtf8(e.what())};
    }
}

} // namespace kvorbel
