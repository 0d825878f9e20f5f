#pragma once

#include "history/upload_history.h"
#include "links/link_codes.h"

#include <QList>
#include <QString>

namespace kvorbel {

// One photo the service accepted, as the links window keeps it.
struct AcceptedPhoto {
    QString fileName; // the user's file's own name
    PhotoLinks links;
};

// What the end of an upload run puts on the clipboard (config.ini key "Clipboard").
enum class ClipboardChoice { Original, Page, Codes };

// "original", "page" or "codes"; any other text, a missing key included, is Original.
ClipboardChoice clipboardChoiceOf(const QString& setting);
QString clipboardSettingText(ClipboardChoice choice);

// A text on one line: every control character (a line break in a file name is allowed on
// Linux) becomes a space.
QString oneLine(const QString& text);

// The photos with their page and their direct link of `size`, in their order.
QList<CodedPhoto> codedPhotos(const QList<AcceptedPhoto>& photos, LinkSize size);

// The file names shown beside makeCodes(kind, photos, spoilerTitle): one line for each line
// of the codes, the photo's name on its code's first line and empty lines for the rest (the
// spoiler's lines, BBCode's empty line after each photo). Ends with CR LF like the codes.
QString fileNameColumn(CodeKind kind, const QList<CodedPhoto>& photos, const QString& spoilerTitle);

// The clipboard text for the photos of one run: the last photo's original link or page, or
// the codes of every photo. An empty text when the run accepted no photo or the chosen link is
// missing, so that the clipboard is left as it was.
QString clipboardTextOf(ClipboardChoice choice, const QList<AcceptedPhoto>& runPhotos, CodeKind kind,
                        LinkSize size, const QString& spoilerTitle);

} // namespace kvorbel
