/*
 * Derives what the history shows and hands out from stored entries: the preview's link and cache
 * path, the search test and the link codes. The functions keep no state and touch no files;
 * previewCachePath() only composes a name, and its result depends on the link text alone.
 */
#include "history/history_list.h"

#include <QCryptographicHash>

#include <array>

namespace kvorbel {

namespace {

// The service's sizes, smallest first; a size it does not name comes after all of them.
int sizeRank(const QString& size) {
    static const std::array<QLatin1StringView, 10> order{
        QLatin1StringView("XXXS"), QLatin1StringView("XXS"), QLatin1StringView("XS"),
        QLatin1StringView("S"),    QLatin1StringView("M"),   QLatin1StringView("L"),
        QLatin1StringView("XL"),   QLatin1StringView("XXL"), QLatin1StringView("XXXL"),
        QLatin1StringView("orig")};
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (size == order[i])
            return int(i);
    }
    // An unknown size gets 10, one past "orig" at 9, so it is chosen only when no known size has a
    // link. The comparison is case-sensitive.
    return int(order.size());
}

} // namespace

QString previewLinkOf(const PhotoLinks& links) {
    const RenditionLink* smallest = nullptr;
    for (const RenditionLink& r : links.renditions) {
        // Entries without an href are passed over whatever their size. With L (rank 5) and XXS
        // (rank 1) the XXS one wins; between equal ranks the earlier stays, as the comparison is
        // strict.
        if (!r.href.isEmpty() && (smallest == nullptr || sizeRank(r.size) < sizeRank(smallest->size)))
            smallest = &r;
    }
    return smallest ? smallest->href + QStringLiteral(".jpg") : QString();
}

QString previewCachePath(const QString& cacheDir, const QString& link) {
    const QByteArray digest = QCryptographicHash::hash(link.toUtf8(), QCryptographicHash::Sha256).toHex();
    return cacheDir + QStringLiteral("previews/") + QString::fromLatin1(digest) + QStringLiteral(".jpg");
}

bool matchesSearch(const HistoryEntry& entry, const QString& text) {
    return entry.fileName.contains(text, Qt::CaseInsensitive) ||
           entry.album.contains(text, Qt::CaseInsensitive);
}

QString codesFor(const QList<HistoryEntry>& entries, CodeKind kind, LinkSize size) {
    QList<CodedPhoto> photos;
    photos.reserve(entries.size());
    for (const HistoryEntry& entry : entries)
        photos.append({entry.fileName, entry.links.page, imageLinkOf(entry.links, size)});
    return makeCodes(kind, photos);
}

} // namespace kvorbel
