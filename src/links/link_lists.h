#pragma once

#include "core/link_tables.h"

#include <QString>

namespace kvorbel {

// The texts of the links window for one rendition size.
struct LinkLists {
    QString bbcode; // forum BBCode, one image per photo linking to its page
    QString direct; // the direct links, one per line
    int count = 0;  // BBCode entries written
};

// Builds both texts from the first n entries of a size table. Entry k of `pageLinks` is the
// page of photo k; an empty size entry is left out, an empty page entry is used as it is.
// With `spoiler` the BBCode is wrapped in a spoiler tag titled with the album name. Every
// line ends with CR LF, the last one included. n is clamped to 0..LinkTable::kCapacity.
LinkLists makeLinkLists(const LinkTable& sizeLinks, const LinkTable& pageLinks, int n, const QString& album,
                        bool spoiler);

} // namespace kvorbel
