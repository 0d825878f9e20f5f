#pragma once

#include "history/upload_history.h"

#include <QList>
#include <QString>

namespace kvorbel {

// The four rendition sizes the program offers, smallest first.
enum class LinkSize { Small, Medium, Large, Original };

// What the links are written as.
enum class CodeKind { Direct, BBCode, Html, Markdown };

// One accepted photo as the codes show it.
struct CodedPhoto {
    QString fileName; // the user's file's own name
    QString page;     // the photo's page
    QString image;    // the direct link of the chosen size
};

// The direct link of one size as the program hands it out, or an empty text when the entry
// gave none.
QString imageLinkOf(const PhotoLinks& links, LinkSize size);

// The codes for the photos, in their order, every line ending with CR LF. A photo without an
// image link is left out. With a non-empty `spoilerTitle` the codes are wrapped in the kind's
// spoiler (BBCode and HTML); Direct and Markdown have none and ignore it.
QString makeCodes(CodeKind kind, const QList<CodedPhoto>& photos, const QString& spoilerTitle = {});

} // namespace kvorbel
