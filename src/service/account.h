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

// GET state.albumsUrl on the feed client (Accept-Charset "utf-8", Content-Type
// "application/x-www-form-urlencoded", no Authorization) and loads the reply, read as UTF-8
// whatever it declares, into `doc`. Errors go to the caller.
void readAlbumFeed(HttpClient& feedClient, const ProgramState& state, XmlDoc& doc);

// The album titles of a loaded feed, in feed order: the "title" of children 6 to n-1 of the
// document element (children 0 to 5 belong to the feed itself).
QStringList albumTitles(const XmlDoc& feed);

// The login in an album-collection address: every "http://<apiHost>/api/users/" and then
// every "/albums/" removed, letter case ignored.
QString loginFromAlbumsUrl(const QString& albumsUrl, const QString& apiHost);

} // namespace kvorbel
