#include "history/upload_history.h"

#include <QFile>

#include <sqlite3.h>

#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace kvorbel {

namespace {

// Marks the file as this program's history ("Kvrl"), so another program's database is never
// taken for one and written into.
constexpr int kApplicationId = 0x4B76726C;

const char* const kSchema = R"sql(
CREATE TABLE uploads (
    id INTEGER PRIMARY KEY,
    run TEXT NOT NULL,
    time TEXT NOT NULL,
    file_name TEXT NOT NULL,
    album TEXT NOT NULL,
    page_link TEXT NOT NULL,
    edit_link TEXT NOT NULL
);
CREATE INDEX uploads_by_run ON uploads (run);
CREATE TABLE renditions (
    upload INTEGER NOT NULL REFERENCES uploads (id) ON DELETE CASCADE,
    position INTEGER NOT NULL,
    size TEXT NOT NULL,
    href TEXT NOT NULL,
    PRIMARY KEY (upload, position)
) WITHOUT ROWID;
)sql";

// The cause of a failed SQLite call in the user's words.
QString reasonFor(sqlite3* db, int code) {
    switch (code & 0xff) {
    case SQLITE_NOTADB:
        return QStringLiteral("файл не является базой данных SQLite");
    case SQLITE_CORRUPT:
        return QStringLiteral("файл повреждён");
    case SQLITE_CANTOPEN:
        return QStringLiteral("файл не открывается");
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
        return QStringLiteral("нет прав на запись");
    case SQLITE_FULL:
        return QStringLiteral("на диске нет места");
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return QStringLiteral("файл занят другой программой");
    case SQLITE_IOERR:
        return QStringLiteral("ошибка чтения или записи");
    default:
        return db ? QString::fromUtf8(sqlite3_errmsg(db)) : QString::fromUtf8(sqlite3_errstr(code));
    }
}

// One prepared statement, finalized when it goes out of scope.
class Statement {
public:
    Statement(sqlite3* db, const char* sql)
        : prepared_(sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr)), rc_(prepared_) {}
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    void bind(int i, const QString& text) {
        const QByteArray bytes = text.toUtf8();
        keep(sqlite3_bind_text(stmt_, i, bytes.constData(), int(bytes.size()), SQLITE_TRANSIENT));
    }
    void bind(int i, sqlite3_int64 value) { keep(sqlite3_bind_int64(stmt_, i, value)); }
    // SQLITE_ROW, SQLITE_DONE, or the first error met while binding or stepping.
    int step() { return rc_ != SQLITE_OK ? rc_ : sqlite3_step(stmt_); }
    void reset() {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
        rc_ = prepared_;
    }
    QString text(int i) const {
        return QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i)),
                                 sqlite3_column_bytes(stmt_, i));
    }
    sqlite3_int64 integer(int i) const { return sqlite3_column_int64(stmt_, i); }
    bool isNull(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }

private:
    void keep(int rc) {
        if (rc_ == SQLITE_OK)
            rc_ = rc;
    }
    sqlite3_stmt* stmt_ = nullptr;
    int prepared_;
    int rc_;
};

// A time as add() stores it, "yyyy-MM-ddTHH:mm:ss.zzzZ", read field by field: QDateTime's own
// parser would take longer than everything else of reading ten thousand photos. Any other
// spelling goes to that parser.
QDateTime storedTime(const QString& text) {
    const QStringView t(text);
    const auto number = [t](qsizetype at, qsizetype length) { return t.mid(at, length).toInt(); };
    if (t.size() == 24 && t[4] == u'-' && t[7] == u'-' && t[10] == u'T' && t[13] == u':' && t[16] == u':' &&
        t[19] == u'.' && t[23] == u'Z') {
        const QDate date(number(0, 4), number(5, 2), number(8, 2));
        const QTime time(number(11, 2), number(14, 2), number(17, 2), number(20, 3));
        if (date.isValid() && time.isValid())
            return QDateTime(date, time, Qt::UTC);
    }
    return QDateTime::fromString(text, Qt::ISODateWithMs);
}

} // namespace

void UploadHistory::Closer::operator()(sqlite3* db) const {
    sqlite3_close_v2(db);
}

UploadHistory::UploadHistory(const QString& path) : path_(path) {
    const QByteArray name = QFile::encodeName(path);
    // A new history is the user's alone: it lists albums nobody else is meant to find. SQLite
    // gives its journal files the permissions of the database file.
    if (const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); fd >= 0)
        ::close(fd);
    sqlite3* db = nullptr;
    const int rc =
        sqlite3_open_v2(name.constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    db_.reset(db);
    if (rc != SQLITE_OK)
        fail(QStringLiteral("открыть"), rc);
    sqlite3_busy_timeout(db, 5000);
    createTables();
}

UploadHistory::~UploadHistory() = default;

void UploadHistory::fail(const QString& doing, const QString& reason) const {
    throw HistoryError(
        QStringLiteral("Не удалось %1 историю загрузок %2: %3").arg(doing, path_, reason).toStdString());
}

void UploadHistory::fail(const QString& doing, int code) const {
    fail(doing, reasonFor(db_.get(), code));
}

void UploadHistory::execute(const char* sql, const QString& doing) const {
    if (const int rc = sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr); rc != SQLITE_OK)
        fail(doing, rc);
}

qint64 UploadHistory::readNumber(const char* sql) const {
    Statement query(db_.get(), sql);
    const int rc = query.step();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE)
        fail(QStringLiteral("открыть"), rc);
    return rc == SQLITE_ROW ? query.integer(0) : 0;
}

void UploadHistory::createTables() {
    const QString doing = QStringLiteral("открыть");
    // Everything is read and checked before anything is written, so a file that is not a
    // history of this program is left exactly as it was.
    execute("BEGIN IMMEDIATE", doing);
    try {
        const qint64 application = readNumber("PRAGMA application_id");
        const qint64 version = readNumber("PRAGMA user_version");
        const qint64 objects = readNumber("SELECT count(*) FROM sqlite_master");
        if (application == 0 && objects == 0) {
            execute(kSchema, doing);
            const QByteArray marks = "PRAGMA application_id = " + QByteArray::number(kApplicationId) +
                                     "; PRAGMA user_version = " + QByteArray::number(kSchemaVersion);
            execute(marks.constData(), doing);
        } else if (application != kApplicationId) {
            fail(doing, QStringLiteral("это база данных другой программы"));
        } else if (version != kSchemaVersion) {
            fail(doing, QStringLiteral("её записала другая версия программы"));
        }
        execute("COMMIT", doing);
    } catch (...) {
        sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
    // WAL keeps a reader (a window listing the history) out of the writer's way; FULL syncs the
    // log on every commit, so a photo once added survives a power cut.
    Statement wal(db_.get(), "PRAGMA journal_mode = WAL");
    if (const int rc = wal.step(); rc != SQLITE_ROW)
        fail(doing, rc);
    execute("PRAGMA synchronous = FULL", doing);
    execute("PRAGMA foreign_keys = ON", doing);
}

template <typename Body> void UploadHistory::writeTransaction(Body&& body) {
    const QString doing = QStringLiteral("записать");
    execute("BEGIN IMMEDIATE", doing);
    int rc = std::forward<Body>(body)();
    if (rc == SQLITE_DONE)
        rc = sqlite3_exec(db_.get(), "COMMIT", nullptr, nullptr, nullptr);
    else if (rc == SQLITE_OK || rc == SQLITE_ROW)
        rc = SQLITE_ERROR;
    if (rc == SQLITE_DONE || rc == SQLITE_OK)
        return;
    // Keep the cause before the rollback replaces the connection's message.
    const QString reason = reasonFor(db_.get(), rc);
    sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    fail(doing, reason);
}

void UploadHistory::add(const HistoryEntry& entry) {
    writeTransaction([&] {
        Statement upload(db_.get(), "INSERT INTO uploads (run, time, file_name, album, page_link, edit_link) "
                                    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
        upload.bind(1, entry.run);
        upload.bind(2, entry.time.toUTC().toString(Qt::ISODateWithMs));
        upload.bind(3, entry.fileName);
        upload.bind(4, entry.album);
        upload.bind(5, entry.links.page);
        upload.bind(6, entry.links.edit);
        int rc = upload.step();
        const sqlite3_int64 id = sqlite3_last_insert_rowid(db_.get());
        Statement rendition(db_.get(),
                            "INSERT INTO renditions (upload, position, size, href) VALUES (?1, ?2, ?3, ?4)");
        for (qsizetype i = 0; rc == SQLITE_DONE && i < entry.links.renditions.size(); ++i) {
            rendition.reset();
            rendition.bind(1, id);
            rendition.bind(2, sqlite3_int64(i));
            rendition.bind(3, entry.links.renditions[i].size);
            rendition.bind(4, entry.links.renditions[i].href);
            rc = rendition.step();
        }
        return rc;
    });
}

void UploadHistory::remove(const QList<qint64>& ids) {
    writeTransaction([&] {
        // Renditions go with their photo (ON DELETE CASCADE).
        Statement drop(db_.get(), "DELETE FROM uploads WHERE id = ?1");
        int rc = SQLITE_DONE;
        for (qsizetype i = 0; rc == SQLITE_DONE && i < ids.size(); ++i) {
            drop.reset();
            drop.bind(1, sqlite3_int64(ids[i]));
            rc = drop.step();
        }
        return rc;
    });
}

void UploadHistory::clear() {
    writeTransaction([&] {
        Statement renditions(db_.get(), "DELETE FROM renditions");
        int rc = renditions.step();
        if (rc != SQLITE_DONE)
            return rc;
        Statement uploads(db_.get(), "DELETE FROM uploads");
        return uploads.step();
    });
}

QList<HistoryEntry> UploadHistory::entries() const {
    QList<HistoryEntry> out;
    const QList<HistoryRow> all = rows();
    out.reserve(all.size());
    for (const HistoryRow& row : all)
        out.append(row.entry);
    return out;
}

QList<HistoryRow> UploadHistory::rows() const {
    const QString doing = QStringLiteral("прочитать");
    // One join read in order, rather than a query per photo: ten thousand photos read in one pass.
    Statement query(db_.get(), "SELECT u.id, u.run, u.time, u.file_name, u.album, u.page_link, u.edit_link, "
                               "r.size, r.href FROM uploads u LEFT JOIN renditions r ON r.upload = u.id "
                               "ORDER BY u.id DESC, r.position");
    QList<HistoryRow> out;
    int rc;
    while ((rc = query.step()) == SQLITE_ROW) {
        const qint64 id = query.integer(0);
        if (out.isEmpty() || out.constLast().id != id) {
            HistoryRow row;
            row.id = id;
            row.entry.run = query.text(1);
            row.entry.time = storedTime(query.text(2));
            row.entry.fileName = query.text(3);
            row.entry.album = query.text(4);
            row.entry.links.page = query.text(5);
            row.entry.links.edit = query.text(6);
            out.append(std::move(row));
        }
        if (!query.isNull(7))
            out.last().entry.links.renditions.append({query.text(7), query.text(8)});
    }
    if (rc != SQLITE_DONE)
        fail(doing, rc);
    return out;
}

} // namespace kvorbel
