#pragma once

#include <QDateTime>
#include <QList>
#include <QString>

#include <memory>
#include <stdexcept>

struct sqlite3;

namespace kvorbel {

// One direct link of a photo: the rendition's size as the entry names it ("XXXS" … "XXXL",
// "orig") and the href as the entry gives it.
struct RenditionLink {
    QString size;
    QString href;
    friend bool operator==(const RenditionLink&, const RenditionLink&) = default;
};

// The links of one accepted photo's entry, as the service gave them.
struct PhotoLinks {
    QString page; // rel="alternate"
    QString edit; // rel="edit": where the photo is deleted from the service
    QList<RenditionLink> renditions;
    friend bool operator==(const PhotoLinks&, const PhotoLinks&) = default;
};

// One photo the service accepted.
struct HistoryEntry {
    QString run;      // the same for every photo of one upload run
    QDateTime time;   // when it was accepted, UTC, to the millisecond
    QString fileName; // the user's file's own name
    QString album;    // the album's title
    PhotoLinks links;
    friend bool operator==(const HistoryEntry&, const HistoryEntry&) = default;
};

// One photo of the history with the id that names its row for as long as the row is there.
struct HistoryRow {
    qint64 id = 0;
    HistoryEntry entry;
    friend bool operator==(const HistoryRow&, const HistoryRow&) = default;
};

// Why the history could not be opened, read or written, in the user's words.
class HistoryError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The upload history in one SQLite file. Opening creates the file and its tables when missing
// and refuses (HistoryError) a file that is not such a history, without writing to it. Every
// added photo is on disk when add() returns (WAL, synchronous=FULL), so a crash or a power cut
// loses none of them.
class UploadHistory {
public:
    static constexpr int kSchemaVersion = 1;
    // The file's name inside the program's data folder.
    static QString fileName() { return QStringLiteral("history.sqlite3"); }

    explicit UploadHistory(const QString& path);
    ~UploadHistory();
    UploadHistory(const UploadHistory&) = delete;
    UploadHistory& operator=(const UploadHistory&) = delete;

    void add(const HistoryEntry& entry);
    // Every photo, the one accepted last first.
    QList<HistoryEntry> entries() const;
    // The same with each row's id, read in one pass: what a window listing the history needs.
    QList<HistoryRow> rows() const;
    // Takes the photos with these ids out of the history; ids no longer there are skipped.
    void remove(const QList<qint64>& ids);
    // Takes every photo out of the history.
    void clear();

private:
    struct Closer {
        void operator()(sqlite3* db) const;
    };
    // Throws HistoryError: "Не удалось <doing> историю загрузок <path>: <reason>".
    [[noreturn]] void fail(const QString& doing, const QString& reason) const;
    [[noreturn]] void fail(const QString& doing, int code) const;
    void execute(const char* sql, const QString& doing) const;
    // Runs `body` inside a write transaction; `body` returns the first failed step's code, or
    // SQLITE_DONE. A failure rolls back everything and throws.
    template <typename Body> void writeTransaction(Body&& body);
    // The first column of the first row of a query that opens the history.
    qint64 readNumber(const char* sql) const;
    void createTables();

    QString path_;
    std::unique_ptr<sqlite3, Closer> db_;
};

} // namespace kvorbel
