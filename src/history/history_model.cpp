/*
 * Groups a flat list of photos into runs and serves both levels to Qt's views. rows_ holds the
 * photos and changes only in setRows(); regroup() derives the runs, the places and the shown count
 * from it and the search text, so it has to run inside a model reset whenever either changes.
 * Drawing a photo's name cell makes data() look up its preview, which may call the previewWanted_
 * callback; the answer returns through setPreview(), which tells the views to redraw. Set that
 * callback before a view draws, because a link is marked as asked even when there is none.
 */
#include "history/history_model.h"

#include "history/history_list.h"

#include <QPainter>

#include <algorithm>

namespace kvorbel {

namespace {

// Run indexes carry this internal id; a photo's carries its run's row plus one.
constexpr quintptr kRunLevel = 0;

// Both levels show the time in the user's zone; the stored value is left unconverted, so
// comparisons work on the original.
QString localTime(const QDateTime& time) {
    return time.toLocalTime().toString(QStringLiteral("dd.MM.yyyy HH:mm"));
}

} // namespace

HistoryModel::HistoryModel(QObject* parent)
    : QAbstractItemModel(parent), pending_(kPreviewSide, kPreviewSide),
      placeholder_(kPreviewSide, kPreviewSide) {
    pending_.fill(Qt::transparent);
    // A plain grey frame where a preview could not be had.
    placeholder_.fill(QColor(0xee, 0xee, 0xee));
    QPainter painter(&placeholder_);
    painter.setPen(QColor(0xbb, 0xbb, 0xbb));
    // A one-pixel outline reaches one pixel past the given width, so 47 puts the right and bottom
    // edges on the last pixels of the 48-pixel square.
    painter.drawRect(0, 0, kPreviewSide - 1, kPreviewSide - 1);
}

void HistoryModel::setRows(QList<HistoryRow> rows) {
    beginResetModel();
    rows_ = std::move(rows);
    previewLinks_.clear();
    previewLinks_.reserve(rows_.size());
    runPhotos_.clear();
    for (const HistoryRow& row : std::as_const(rows_)) {
        previewLinks_.append(previewLinkOf(row.entry.links));
        // Counted before the search is applied, so a run's title gives its full number of photos
        // even when some are hidden.
        ++runPhotos_[row.entry.run];
    }
    regroup();
    endResetModel();
}

void HistoryModel::setSearch(const QString& text) {
    // A reset makes views drop their selection and expanded runs, so an unchanged text must not
    // cause one.
    if (text == search_)
        return;
    beginResetModel();
    search_ = text;
    regroup();
    endResetModel();
}

void HistoryModel::regroup() {
    runs_.clear();
    // Example: rows of runs A, A, B with the first hidden give places (-1,-1), (0,0), (1,0) and a
    // shown count of 2.
    placeOf_.fill({-1, -1}, rows_.size());
    shown_ = 0;
    QHash<QString, int> runAt;
    for (int i = 0; i < rows_.size(); ++i) {
        const HistoryEntry& entry = rows_[i].entry;
        if (!matchesSearch(entry, search_))
            continue;
        auto found = runAt.find(entry.run);
        // A run is created at its first matching photo, so runs follow the order of rows_ and one
        // without a match never appears.
        if (found == runAt.end()) {
            found = runAt.insert(entry.run, int(runs_.size()));
            runs_.append({entry.run, entry.time, runPhotos_.value(entry.run), {}});
        }
        Run& run = runs_[*found];
        placeOf_[i] = {*found, int(run.shown.size())};
        run.shown.append(i);
        // Rows come newest first, so the time moves back as older photos of the run follow.
        if (entry.time < run.started)
            run.started = entry.time;
        ++shown_;
    }
}

const HistoryRow* HistoryModel::photoAt(const QModelIndex& index) const {
    if (!index.isValid() || index.internalId() == kRunLevel)
        return nullptr;
    // The internal id is the run's row plus one: id 3 means the run at row 2. The pointer leads
    // into rows_ and is good until the next setRows().
    return &rows_[runs_[int(index.internalId() - 1)].shown[index.row()]];
}

QList<HistoryRow> HistoryModel::photosOf(const QModelIndexList& indexes) const {
    // Selected cells of one photo in several columns, or a photo chosen along with its run,
    // collapse into one entry here.
    QSet<int> chosen;
    for (const QModelIndex& index : indexes) {
        if (!index.isValid())
            continue;
        if (index.internalId() == kRunLevel) {
            for (int row : runs_[index.row()].shown)
                chosen.insert(row);
        } else {
            chosen.insert(runs_[int(index.internalId() - 1)].shown[index.row()]);
        }
    }
    // Rows are kept in the order shown: runs newest first, each newest first.
    QList<int> order(chosen.begin(), chosen.end());
    // The set has no order of its own. Pairs compare by run first, then by position within the
    // run.
    std::sort(order.begin(), order.end(), [this](int a, int b) { return placeOf_[a] < placeOf_[b]; });
    QList<HistoryRow> out;
    out.reserve(order.size());
    for (int row : order)
        out.append(rows_[row]);
    return out;
}

void HistoryModel::setPreview(const QString& link, const QImage& image) {
    previewAsked_.remove(link);
    if (image.isNull()) {
        previewFailed_.insert(link);
    } else {
        // Scaled to fit the square with its proportions kept: 1024x768 becomes 48x36.
        previews_.insert(link,
                         QPixmap::fromImage(image.scaled(kPreviewSide, kPreviewSide, Qt::KeepAspectRatio,
                                                         Qt::SmoothTransformation)));
    }
    // Several rows may share a link, so each shown one is announced. This also runs after a
    // failure, to swap the blank for the grey frame.
    for (int i = 0; i < rows_.size(); ++i) {
        if (previewLinks_[i] != link || placeOf_[i].first < 0)
            continue;
        const QModelIndex at = createIndex(placeOf_[i].second, NameColumn, quintptr(placeOf_[i].first + 1));
        Q_EMIT dataChanged(at, at, {Qt::DecorationRole});
    }
}

void HistoryModel::forgetFailedPreviews() {
    // No change is signalled, so the frames stay until a view next asks for those cells.
    previewFailed_.clear();
}

QVariant HistoryModel::preview(int row) const {
    const QString& link = previewLinks_[row];
    if (link.isEmpty() || previewFailed_.contains(link))
        return placeholder_;
    if (const auto found = previews_.constFind(link); found != previews_.constEnd())
        return *found;
    if (!previewAsked_.contains(link)) {
        // Marked before the call: if the callback answers at once, setPreview() can clear the
        // mark, which would otherwise stay set.
        previewAsked_.insert(link);
        if (previewWanted_)
            previewWanted_(link);
    }
    return pending_;
}

QModelIndex HistoryModel::index(int row, int column, const QModelIndex& parent) const {
    if (column < 0 || column >= ColumnCount || row < 0)
        return {};
    if (!parent.isValid())
        return row < runs_.size() ? createIndex(row, column, kRunLevel) : QModelIndex();
    // Photos have no children, so a parent that is not a run yields an invalid index.
    if (parent.internalId() != kRunLevel || row >= runs_[parent.row()].shown.size())
        return {};
    return createIndex(row, column, quintptr(parent.row() + 1));
}

QModelIndex HistoryModel::parent(const QModelIndex& child) const {
    if (!child.isValid() || child.internalId() == kRunLevel)
        return {};
    // The parent is given in column 0, the one column for which rowCount() reports children.
    return createIndex(int(child.internalId() - 1), 0, kRunLevel);
}

int HistoryModel::rowCount(const QModelIndex& parent) const {
    if (!parent.isValid())
        return int(runs_.size());
    if (parent.internalId() != kRunLevel || parent.column() != 0)
        return 0;
    return int(runs_[parent.row()].shown.size());
}

int HistoryModel::columnCount(const QModelIndex&) const {
    return ColumnCount;
}

QVariant HistoryModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid())
        return {};
    if (index.internalId() == kRunLevel) {
        const Run& run = runs_[index.row()];
        if (role == Qt::DisplayRole && index.column() == NameColumn)
            return QStringLiteral("Загрузка %1 — %2 фото").arg(localTime(run.started)).arg(run.photos);
        return {};
    }
    const int row = runs_[int(index.internalId() - 1)].shown[index.row()];
    const HistoryEntry& entry = rows_[row].entry;
    if (role == Qt::DecorationRole && index.column() == NameColumn)
        return preview(row);
    // Photo cells give the same text as tooltip, which helps when a column is too narrow for it.
    if (role != Qt::DisplayRole && role != Qt::ToolTipRole)
        return {};
    switch (index.column()) {
    case NameColumn:
        return entry.fileName;
    case AlbumColumn:
        return entry.album;
    default:
        return localTime(entry.time);
    }
}

QVariant HistoryModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    switch (section) {
    case NameColumn:
        return QStringLiteral("Файл");
    case AlbumColumn:
        return QStringLiteral("Альбом");
    default:
        return QStringLiteral("Время");
    }
}

} // namespace kvorbel
