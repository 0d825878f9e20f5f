/*
 * Finds or creates the album for an upload run and derives the address of its photo collection.
 * resolveAlbum searches the loaded feed and falls back to createAlbum, either of which puts the
 * full id in state.albumId; enterPhotoCollection then cuts the id to its number and rewrites
 * state.albumsUrl. That step comes last, because the creation request is posted to the albums
 * address it replaces.
 */
#include "service/albums.h"

#include "core/program_state.h"
#include "service/http_client.h"
#include "service/service_clients.h"
#include "service/xml_doc.h"

#include <algorithm>
#include <exception>

namespace kvorbel {

namespace {
// Has to equal the constant in account.cpp, or the titles listed there and the albums matched here
// would differ.
constexpr int kFirstAlbumChild = 6;
} // namespace

bool lookupAlbum(const XmlDoc& feed, const QString& albumName, ProgramState& state) {
    const XmlNode root = feed.documentElement();
    bool found = false;
    const QList<XmlNode> children = root.children();
    // There is no early exit, so a later album with the same title overwrites the id. A feed with
    // six children or fewer has no album entries and gives false.
    for (qsizetype i = kFirstAlbumChild; i < children.size(); ++i) {
        const XmlNode& album = children[i];
        if (album.childNamed(QStringLiteral("title")).text() == albumName) {
            state.albumId = album.childNamed(QStringLiteral("id")).text();
            found = true;
        }
    }
    return found;
}

QByteArray albumCreationBody(const QString& albumName) {
    QByteArray body;
    body += "<entry xmlns=\"http://www.w3.org/2005/Atom\" xmlns:f=\"rivazu:veror\">";
    // Escaping covers markup characters only; a control character such as U+0007 stays in, and
    // charactersRefusedInTitles is what reports it.
    body += "<title>" + albumName.toHtmlEscaped().toUtf8() + "</title>";
    body += "<summary>" + QStringLiteral("Изображения полученные с Kvorbel").toUtf8() + "</summary>";
    body += "</entry>";
    return body;
}

QString charactersRefusedInTitles(const QString& albumName) {
    QStringList refused;
    const auto refuse = [&refused](char16_t c) {
        // Padded to four digits: 0x07 becomes "7", then "U+0007". A repeated character is named
        // once.
        const QString name =
            QStringLiteral("U+") + QString::number(c, 16).toUpper().rightJustified(4, QLatin1Char('0'));
        if (!refused.contains(name))
            refused << name;
    };
    for (qsizetype i = 0; i < albumName.size(); ++i) {
        const QChar c = albumName[i];
        // A proper pair stands for a character above U+FFFF, which XML allows, so both halves are
        // skipped. A lone half falls through to the range test and is refused.
        if (c.isHighSurrogate() && i + 1 < albumName.size() && albumName[i + 1].isLowSurrogate()) {
            ++i;
            continue;
        }
        const char16_t u = c.unicode();
        const bool allowed =
            u == 0x09 || u == 0x0A || u == 0x0D || (u >= 0x20 && u <= 0xD7FF) || (u >= 0xE000 && u <= 0xFFFD);
        if (!allowed)
            refuse(u);
    }
    return refused.join(QStringLiteral(", "));
}

void createAlbum(HttpClient& accountClient, const QString& albumName, ProgramState& state, XmlDoc& doc) {
    try {
        accountClient.clearExtraHeaders();
        accountClient.addExtraHeader(authorizationLine(state.accessToken));
        accountClient.setContentType("application/atom+xml; charset=utf-8; type=entry");
        const HttpResponse reply = accountClient.post(state.albumsUrl, albumCreationBody(albumName));
        doc.load(decodeText(reply));
        state.albumId = doc.documentElement().childNamed(QStringLiteral("id")).text();
    } catch (const std::exception&) {
        // The run goes on; photos then go to the collection made from the current id.
    }
}

bool resolveAlbum(HttpClient& accountClient, XmlDoc& doc, const QString& albumName, ProgramState& state) {
    state.albumId.clear();
    // The lookup has to come first: createAlbum loads its reply into the same doc that holds the
    // feed.
    if (lookupAlbum(doc, albumName, state))
        return true;
    createAlbum(accountClient, albumName, state, doc);
    return false;
}

QString albumNumber(const QString& albumId) {
    const qsizetype length = albumId.size();
    const qsizetype lastColon = albumId.lastIndexOf(QLatin1Char(':')) + 1; // 1-based, 0 when none
    const qsizetype from = std::max<qsizetype>(1, length - 5);
    // For "urn:album:123456" the length is 16, lastColon 10 and from 11, so mid(10, 10) gives the
    // six characters left, "123456".
    return albumId.mid(from - 1, lastColon);
}

QString photoCollectionUrl(const QString& albumsUrl, const QString& number) {
    // The path runs from the first '/' after the authority to the query or fragment.
    qsizetype pathStart = 0;
    const qsizetype scheme = albumsUrl.indexOf(QStringLiteral("://"));
    if (scheme >= 0) {
        pathStart = albumsUrl.indexOf(QLatin1Char('/'), scheme + 3);
        if (pathStart < 0)
            return albumsUrl;
    }
    qsizetype pathEnd = albumsUrl.size();
    // Whichever of the two comes first ends the path, so an "albums" in the query or fragment is
    // not matched.
    for (QChar stop : {QLatin1Char('?'), QLatin1Char('#')}) {
        const qsizetype at = albumsUrl.indexOf(stop, pathStart);
        if (at >= 0)
            pathEnd = std::min(pathEnd, at);
    }
    static const QString collection = QStringLiteral("albums");
    qsizetype segmentEnd = pathEnd;
    // Goes through the segments from the right, so a login spelled "albums" earlier in the path is
    // left alone. In "/users/ann/albums/?x=1" the trailing slash gives an empty segment first,
    // then "albums" matches; number 42 makes it "/users/ann/album/42/photos/?x=1".
    while (segmentEnd > pathStart) {
        const qsizetype segmentStart = albumsUrl.lastIndexOf(QLatin1Char('/'), segmentEnd - 1) + 1;
        const QStringView segment = QStringView(albumsUrl).mid(segmentStart, segmentEnd - segmentStart);
        if (segment.compare(collection, Qt::CaseInsensitive) == 0) {
            QString rewritten = albumsUrl;
            rewritten.replace(segmentStart, segment.size(),
                              QStringLiteral("album/") + number + QStringLiteral("/photos"));
            return rewritten;
        }
        segmentEnd = segmentStart - 1;
    }
    return albumsUrl;
}

void enterPhotoCollection(ProgramState& state) {
    // The address is built from the number, so the id is cut first. This runs once per id: a bare
    // number has no colon, and cutting it again would leave it empty.
    state.albumId = albumNumber(state.albumId);
    state.albumsUrl = photoCollectionUrl(state.albumsUrl, state.albumId);
}

} // namespace kvorbel
