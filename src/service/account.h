#pragma once

#include <QString>
#include <QStringList>

namespace kvorbel {

class HttpClient;
class XmlDoc;
struct ProgramState;

// GET http://<apiHost>/api/me/ on the account client with the Authorization line (its extra
// header lines are emptied first). Loads the reply into `doc` and sets state.albumsUrl to the
// href of child 1 of child 0 of the document element. Errors go to the caller.
void readServiceDocument(HttpClient& accountClient, const QString& apiHost, ProgramState& state, XmlDoc& doc);
// The same request for `accessToken`, giving the albums address instead of storing it.
QString readAlbumsUrl(HttpClient& accountClient, const QString& apiHost, const QString& accessToken,
                      XmlDoc& doc);

// GET state.albumsUrl on the feed client (Accept-Charset "utf-8", Content-Type
// "application/x-www-form-urlencoded", no Authorization) and loads the reply, read as UTF-8
// whatever it declares, into `doc`. Errors go to the caller.
void readAlbumFeed(HttpClient& feedClient, const ProgramState& state, XmlDoc& doc);

// The album titles of a loaded feed, in feed order: the "title" of children 6 to n-1 of the
// document element (children 0 to 5 belong to the feed itself).
QStringList albumTitles(const XmlDoc& feed);

// The same titles read straight from the feed's bytes (read as UTF-8 whatever the document
// declares), as albumTitles gives them once XmlDoc::loadUtf8 has loaded the bytes, errors
// included. A plain feed is read in one pass of Qt's stream reader without building its tree;
// anything unusual in it (another declared encoding, a document type, comments, instructions or
// markup inside a title) takes the tree's way.
QStringList albumTitles(const QByteArray& feed);

// readAlbumFeed of `albumsUrl` followed by albumTitles, without keeping the feed.
QStringList readAlbumTitles(HttpClient& feedClient, const QString& albumsUrl);

// The login in an album-collection address: every "http://<apiHost>/api/users/" and then
// every "/albums/" removed, letter case ignored.
QString loginFromAlbumsUrl(const QString& albumsUrl, const QString& apiHost);

} // namespace kvorbel
