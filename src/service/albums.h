#pragma once

#include <QByteArray>
#include <QString>

namespace kvorbel {

class HttpClient;
class XmlDoc;
struct ProgramState;

// Looks `albumName` up among the album entries of the loaded feed (children 6 to n-1 of the
// document element), comparing with each entry's "title" exactly. On a match sets
// state.albumId to that entry's "id" text; when several match, the last one in the feed wins.
// Returns whether any matched. Raises nothing for any feed that loaded.
bool lookupAlbum(const XmlDoc& feed, const QString& albumName, ProgramState& state);

// The body that creates an album titled `albumName`, in UTF-8, the name escaped as XML text so
// that "Tom & Jerry" or "<3" is a title like any other.
QByteArray albumCreationBody(const QString& albumName);

// The characters of an album name that no XML document can carry, and the service therefore
// refuses, as "U+0007" each, separated by commas; empty when there are none.
QString charactersRefusedInTitles(const QString& albumName);

// POSTs the creation body to state.albumsUrl on the account client (Authorization line,
// Content-Type "application/atom+xml; charset=utf-8; type=entry") and sets state.albumId to
// the "id" of the entry in the reply, which is loaded into `doc`. Every failure is swallowed
// and leaves state.albumId as it was.
void createAlbum(HttpClient& accountClient, const QString& albumName, ProgramState& state, XmlDoc& doc);

// The album step of an upload run, with the album feed loaded in `doc`: empties
// state.albumId, then looks the name up and, when the feed has no such album, creates it.
// A run in which neither sets the id thus goes on with an empty album number instead of an
// album left over from an earlier run. Returns whether the lookup found the album.
bool resolveAlbum(HttpClient& accountClient, XmlDoc& doc, const QString& albumName, ProgramState& state);

// The album number in an album id: at most p characters from position L-5 (counted from 1,
// and from 1 when L-5 is less), where L is the id's length and p the position of its last
// colon (0 when none). For "...:123456" this is "123456"; without a colon it is empty.
QString albumNumber(const QString& albumId);

// The album's photo collection: the last path segment "albums" (any letter case) of the
// collection address becomes "album/<number>/photos"; everything else, the login included,
// stays as it is. An address without such a segment is returned unchanged.
QString photoCollectionUrl(const QString& albumsUrl, const QString& number);

// Cuts state.albumId down to its number and turns state.albumsUrl into the photo collection.
void enterPhotoCollection(ProgramState& state);

} // namespace kvorbel
