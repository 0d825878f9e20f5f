/*
 * Builds the BBCode and direct-link texts in two passes over the same table entries. The first
 * pass adds up lengths and the second appends the pieces into the reserved strings. Both passes
 * skip the same entries and must name the same pieces, so a change to the format belongs in both;
 * a wrong sum costs only memory or a reallocation, not correct text.
 */
#include "links/link_lists.h"

#include <algorithm>

namespace kvorbel {

namespace {

const QLatin1StringView kCrLf("\r\n");
const QLatin1StringView kUrlOpen("[url=");
const QLatin1StringView kImgOpen("][img]");
const QLatin1StringView kImgClose("[/img][/url]");
const QLatin1StringView kSpoilerOpen("[spoiler=\"");
const QLatin1StringView kSpoilerOpenEnd("\"]");
const QLatin1StringView kSpoilerClose("[/spoiler]");

} // namespace

LinkLists makeLinkLists(const LinkTable& sizeLinks, const LinkTable& pageLinks, int n, const QString& album,
                        bool spoiler) {
    n = std::clamp(n, 0, LinkTable::kCapacity);

    // Measure first so each text is allocated once; a build may cover thousands of photos.
    qsizetype bbcodeSize = 0;
    qsizetype directSize = 0;
    // Entries are numbered from 1, so n itself is included; with n at 0 neither loop runs.
    for (int k = 1; k <= n; ++k) {
        const QString& link = sizeLinks.at(k);
        if (link.isEmpty())
            continue;
        // A 20-character page and a 30-character link add 5 + 20 + 6 + 30 + 12 + 4 = 77 here and
        // 32 to the direct text.
        bbcodeSize += kUrlOpen.size() + pageLinks.at(k).size() + kImgOpen.size() + link.size() +
                      kImgClose.size() + 2 * kCrLf.size();
        directSize += link.size() + kCrLf.size();
    }
    if (spoiler)
        bbcodeSize += kSpoilerOpen.size() + album.size() + kSpoilerOpenEnd.size() + kSpoilerClose.size() +
                      2 * kCrLf.size();

    LinkLists lists;
    lists.bbcode.reserve(bbcodeSize);
    lists.direct.reserve(directSize);

    // The tags do not depend on the entries: with no links the BBCode is still the opening and
    // closing lines, and count stays 0.
    if (spoiler) {
        lists.bbcode.append(kSpoilerOpen);
        lists.bbcode.append(album);
        lists.bbcode.append(kSpoilerOpenEnd);
        lists.bbcode.append(kCrLf);
    }
    for (int k = 1; k <= n; ++k) {
        const QString& link = sizeLinks.at(k);
        if (link.isEmpty())
            continue;
        lists.bbcode.append(kUrlOpen);
        lists.bbcode.append(pageLinks.at(k));
        lists.bbcode.append(kImgOpen);
        lists.bbcode.append(link);
        lists.bbcode.append(kImgClose);
        lists.bbcode.append(kCrLf);
        lists.bbcode.append(kCrLf);
        lists.direct.append(link);
        lists.direct.append(kCrLf);
        ++lists.count;
    }
    if (spoiler) {
        lists.bbcode.append(kSpoilerClose);
        lists.bbcode.append(kCrLf);
    }
    return lists;
}

} // namespace kvorbel
