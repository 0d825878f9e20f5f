#pragma once

#include "history/upload_history.h"

#include <QAbstractItemModel>
#include <QDateTime>
#include <QHash>
#include <QImage>
#include <QList>
#include <QPixmap>
#include <QSet>
#include <QString>

#include <functional>

namespace kvorbel {

// The upload history as a two-level model: the runs, newest first, each with its photos,
// newest first. A search keeps the photos whose file or album name contains its text and
// the runs that still have one. Previews are asked for only when a view wants one shown.
class HistoryModel : public QAbstractItemModel {
    Q_OBJECT
public:
    enum Column { NameColumn, AlbumColumn, TimeColumn, ColumnCount };
    static constexpr int kPreviewSide = 48;

    explicit HistoryModel(QObject* parent = nullptr);

    // Replaces every row, as read from the history (newest first); the search stays.
    void setRows(QList<HistoryRow> rows);
    void setSearch(const QString& text);
    // The photos the model holds, and those the search lets through.
    qsizetype rowCountAll() const { return rows_.size(); }
    qsizetype shownCount() const { return shown_; }

    // The photo at a photo's index, nullptr for a run's.
    const HistoryRow* photoAt(const QModelIndex& index) const;
    // The photos of the indexes, in the order shown, each once; a run's index stands for every
    // photo it shows.
    QList<HistoryRow> photosOf(const QModelIndexList& indexes) const;

    // Called once per preview link when a view first wants that preview.
    void setPreviewWanted(std::function<void(const QString& link)> wanted) {
        previewWanted_ = std::move(wanted);
    }
    // The preview of `link` has come; a null image means it could not be had.
    void setPreview(const QString& link, const QImage& image);
    // Previews that could not be had are asked for again when next wanted.
    void forgetFailedPreviews();

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    struct Run {
        QString id;
        QDateTime started; // its first photo's time
        int photos = 0;    // in the whole history
        QList<int> shown;  // indexes into rows_, newest first
    };
    void regroup();
    QVariant preview(int row) const;

    QList<HistoryRow> rows_;
    QList<QString> previewLinks_; // per row
    QString search_;
    QList<Run> runs_; // the runs with a photo shown, newest first
    QHash<QString, int> runPhotos_;
    QList<QPair<int, int>> placeOf_; // per row: its run and position there, or -1 when hidden
    qsizetype shown_ = 0;

    std::function<void(const QString&)> previewWanted_;
    QHash<QString, QPixmap> previews_;   // the previews that came
    mutable QSet<QString> previewAsked_; // asked for and not come yet
    QSet<QString> previewFailed_;
    QPixmap pending_;
    QPixmap placeholder_;
};

} // namespace kvorbel
