#pragma once

#include "history/upload_history.h"
#include "links/link_codes.h"

#include <QList>
#include <QString>

namespace kvorbel {

// The image link of the smallest rendition the entry lists ("XXXS" before "XXS" … before
// "orig"), as the program hands image links out; empty when the entry lists none with an href.
QString previewLinkOf(const PhotoLinks& links);

// Where the preview behind `link` is kept under the cache folder (which ends with '/'): a file
// named by the link's SHA-256, so no text from outside ever becomes part of a path.
QString previewCachePath(const QString& cacheDir, const QString& link);

// Whether the photo's file name or album contains `text`, ignoring case. An empty text
// matches every photo.
bool matchesSearch(const HistoryEntry& entry, const QString& text);

// The codes of the photos, in the given order, for the chosen kind and size.
QString codesFor(const QList<HistoryEntry>& entries, CodeKind kind, LinkSize size);

} // namespace kvorbel
