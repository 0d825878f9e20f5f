#pragma once

#include "history/upload_history.h"

#include <QString>

#include <functional>

namespace kvorbel {

class HttpClient;
class XmlDoc;
struct ProgramState;

// Posts the file at `path` to state.albumsUrl (the photo collection) on the upload client:
// redirects on, extra header lines emptied and the Authorization line added, a
// multipart/form-data body whose one part is "image" with filename `stagedName`, Content-Type
// "image/jpeg", "Content-Transfer-Encoding: binary" and the file's bytes, streamed.
//
// A file that cannot be opened raises std::runtime_error before any request. A refused sign-in
// (401) raises its HttpError: no later post would go either. Any other failure of the post
// returns false with `doc` untouched and, in `failure` when given, why in the user's words; the
// caller tells the user uploadFailedText(stagedName) and why. On success the reply is loaded into
// `doc` (a reply that is not well-formed XML raises std::runtime_error) and true is returned.
bool uploadPhoto(HttpClient& uploadClient, const ProgramState& state, const QString& path,
                 const QString& stagedName, XmlDoc& doc, QString* failure = nullptr);

// "Файл <staged name> не удалось загрузить"
QString uploadFailedText(const QString& stagedName);

// The links window's single-photo fields.
enum class LinkField {
    Page,
    Small,  // rendition "XXS"
    Medium, // rendition "M"
    Large,  // rendition "XL"
    Original,
};

// Called with every link as soon as it is stored in its table, so a window can show it.
using ShowLink = std::function<void(LinkField field, const QString& text)>;

// Reads the links out of the upload reply loaded in `reply`: children 1 to n-1 of the document
// element, each tested on its own for rel="alternate" (linkIndex moves on by one, page link =
// href) and for size "XXS", "M", "XL" and "orig" (rendition link = href + ".jpg"), exact case.
// A matching element without href raises std::runtime_error. Links met while linkIndex is
// outside 1..9999 are neither stored nor shown.
void extractLinks(const XmlDoc& reply, ProgramState& state, const ShowLink& show);

// Every link of the upload reply's entry as the service gave it, for the history: the first
// rel="alternate" and rel="edit" links, and each element with a size, in the entry's order. A
// link without href is kept empty.
PhotoLinks photoLinksOf(const XmlDoc& reply);

} // namespace kvorbel
