#include "service/account.h"

#include "core/build_settings.h"
#include "core/program_state.h"
#include "service/http_client.h"
#include "service/service_clients.h"
#include "service/xml_doc.h"

#include <QXmlStreamReader>

#include <optional>

namespace kvorbel {

namespace {
// The feed's own elements come before its album entries.
constexpr int kFirstAlbumChild = 6;
} // namespace

void readServiceDocument(HttpClient& accountClient, const QString& apiHost, ProgramState& state,
                         XmlDoc& doc) {
    state.albumsUrl = readAlbumsUrl(accountClient, apiHost, state.accessToken, doc);
}

QString readAlbumsUrl(HttpClient& accountClient, const QString& apiHost, const QString& accessToken,
                      XmlDoc& doc) {
    accountClient.clearExtraHeaders();
    accountClient.addExtraHeader(authorizationLine(accessToken));
    const HttpResponse reply = accountClient.get(serviceBaseUrl(apiHost) + QStringLiteral("/api/me/"));
    doc.load(decodeText(reply));
    return doc.documentElement().child(0).child(1).attributeText(QStringLiteral("href"));
}

namespace {

HttpResponse getAlbumFeed(HttpClient& feedClient, const QString& albumsUrl) {
    feedClient.setAcceptCharset("utf-8");
    feedClient.setContentType("application/x-www-form-urlencoded");
    return feedClient.get(albumsUrl);
}

// One pass of the reader over a feed, collecting what albumTitles would find in its tree. The
// tree drops white-space-only text and counts every other node as a child, so the pass accepts
// only what it can count the same way: elements and white space between them, and plain text
// inside a title. Anything else, and any error, gives nullopt and the tree decides. The bytes
// are valid UTF-8 without a byte-order mark or NUL, as albumTitles checks.
std::optional<QStringList> scanAlbumTitles(const QByteArray& feed) {
    const QString title = QStringLiteral("title");
    QXmlStreamReader reader(feed);
    QStringList titles;
    int depth = 0;          // elements open
    int rootChildren = 0;   // children of the document element so far
    bool inAlbum = false;   // inside child kFirstAlbumChild or later of the document element
    bool hasTitle = false;  // the album's title has been met
    bool inTitle = false;   // directly inside that title
    QString albumNamespace; // an album's title is looked for in the album's namespace
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::StartDocument:
            if (!reader.documentEncoding().isEmpty() &&
                reader.documentEncoding().compare(QLatin1String("utf-8"), Qt::CaseInsensitive) != 0)
                return std::nullopt;
            break;
        case QXmlStreamReader::StartElement:
            if (inTitle)
                return std::nullopt;
            if (depth == 1) {
                inAlbum = rootChildren++ >= kFirstAlbumChild;
                hasTitle = false;
                albumNamespace = reader.namespaceUri().toString();
                if (inAlbum)
                    titles.append(QString());
            } else if (depth == 2 && inAlbum && !hasTitle &&
                       (albumNamespace.isEmpty() ||
                        reader.namespaceUri().compare(albumNamespace, Qt::CaseInsensitive) == 0) &&
                       (reader.qualifiedName() == title || reader.name() == title)) {
                hasTitle = true;
                inTitle = true;
                titles.last() = QLatin1String("");
            }
            ++depth;
            break;
        case QXmlStreamReader::EndElement:
            --depth;
            inTitle = false;
            break;
        case QXmlStreamReader::Characters:
            if (reader.isCDATA())
                return std::nullopt;
            if (reader.text().trimmed().isEmpty())
                break; // the tree drops it too
            if (depth == 1)
                return std::nullopt; // text among the document element's children is a child
            if (inTitle)
                titles.last() += reader.text();
            break;
        case QXmlStreamReader::EndDocument:
            break;
        default:
            return std::nullopt; // comments, instructions, a document type, entity references
        }
    }
    if (reader.hasError())
        return std::nullopt;
    return titles;
}

} // namespace

void readAlbumFeed(HttpClient& feedClient, const ProgramState& state, XmlDoc& doc) {
    doc.loadUtf8(getAlbumFeed(feedClient, state.albumsUrl).body);
}

QStringList readAlbumTitles(HttpClient& feedClient, const QString& albumsUrl) {
    return albumTitles(getAlbumFeed(feedClient, albumsUrl).body);
}

QStringList albumTitles(const QByteArray& feed) {
    // The one-pass reader takes only what XmlDoc::loadUtf8 reads without decoding first;
    // anything else is decoded there.
    if (feed.isValidUtf8() && !feed.startsWith("\xEF\xBB\xBF") && !feed.contains('\0')) {
        if (std::optional<QStringList> titles = scanAlbumTitles(feed))
            return *std::move(titles);
    }
    XmlDoc doc;
    doc.loadUtf8(feed);
    return albumTitles(doc);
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
