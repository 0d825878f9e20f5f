#include "service/account.h"

#include "core/build_settings.h"
#include "core/program_state.h"
#include "service/http_client.h"
#include "service/service_clients.h"
#include "service/xml_doc.h"

namespace kvorbel {

namespace {
// The feed's own elements come before its album entries.
constexpr int kFirstAlbumChild = 6;
} // namespace

void readServiceDocument(HttpClient& accountClient, const QString& apiHost, ProgramState& state,
                         XmlDoc& doc) {
    accountClient.clearExtraHeaders();
    accountClient.addExtraHeader(authorizationLine(state.accessToken));
    const HttpResponse reply = accountClient.get(serviceBaseUrl(apiHost) + QStringLiteral("/api/me/"));
    doc.load(decodeText(reply));
    state.albumsUrl = doc.documentElement().child(0).child(1).attributeText(QStringLiteral("href"));
}

void readAlbumFeed(HttpClient& feedClient, const ProgramState& state, XmlDoc& doc) {
    feedClient.setAcceptCharset("utf-8");
    feedClient.setContentType("application/x-www-form-urlencoded");
    const HttpResponse reply = feedClient.get(state.albumsUrl);
    doc.loadUtf8(reply.body);
}

QStringList albumTitles(const XmlDoc& feed) {
    const XmlNode root = feed.documentElement();
    QStringList titles;
    const QList<XmlNode> children = root.children();
    for (qsizetype i = kFirstAlbumChild; i < children.size(); ++i)
        titles.append(children[i].childNamed(QStringLiteral("title")).text());
    return titles;
}

QString loginFromAlbumsUrl(const QString& albumsUrl, const QString& apiHost) {
    QString login = albumsUrl;
    // A service behind https gives its addresses with that scheme, a loopback one with http.
    for (const QString& scheme : {QStringLiteral("http://"), QStringLiteral("https://")})
        login.remove(scheme + apiHost + QStringLiteral("/api/users/"), Qt::CaseInsensitive);
    login.remove(QStringLiteral("/albums/"), Qt::CaseInsensitive);
    return login;
}

} // namespace kvorbel
