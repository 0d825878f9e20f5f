/*
 * Stores uploads in a history database, reads them back and compares them with what was put in.
 * Most slots write through one UploadHistory, let it go out of scope and open the same path again,
 * so that the result comes from the file and not from memory. Entries come back newest first,
 * which is why the expected lists are built in reverse of the order added. The last slot uses no
 * database: it takes the links out of a service reply, in the form the history keeps.
 */
#include "history/upload_history.h"
#include "service/photo_upload.h"
#include "service/xml_doc.h"
#include "test_outcome.h"

#include <QDir>
#include <QFile>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>

#include <sqlite3.h>
#include <sys/stat.h>

#include <functional>

using namespace kvorbel;

namespace {

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A photo of run `run` whose texts all carry `mark`, with a link for every size the service
// names.
HistoryEntry photo(const QString& run, const QString& mark, qint64 msecs) {
    // The time is in UTC and keeps its milliseconds, so an entry read back can be compared field
    // by field with the one added.
    HistoryEntry entry;
    entry.run = run;
    entry.time = QDateTime::fromMSecsSinceEpoch(msecs, Qt::UTC);
    entry.fileName = mark + QStringLiteral(".jpg");
    entry.album = QStringLiteral("Альбом ") + mark;
    const QString base = QStringLiteral("http://127.0.0.1:1/") + mark;
    entry.links.page = base + QStringLiteral("/view/");
    entry.links.edit = base + QStringLiteral("/edit/");
    // Ten sizes for each photo; the row count at the end of removeAndClear relies on this number.
    for (const char* size : {"XXXS", "XXS", "XS", "S", "M", "L", "XL", "XXL", "XXXL", "orig"})
        entry.links.renditions.append({QLatin1String(size), base + QLatin1Char('/') + QLatin1String(size)});
    return entry;
}

// Makes a SQLite database of another program at `path`.
bool makeForeignDatabase(const QString& path) {
    sqlite3* db = nullptr;
    // The chain stops at the first failure, so the statements run only on a database that did
    // open.
    bool made = sqlite3_open(QFile::encodeName(path).constData(), &db) == SQLITE_OK &&
                sqlite3_exec(db, "CREATE TABLE notes (text TEXT); INSERT INTO notes VALUES ('mine')", nullptr,
                             nullptr, nullptr) == SQLITE_OK;
    // Called even after a failed open, since SQLite may hand out a handle then too. Closing a null
    // handle does nothing.
    sqlite3_close(db);
    return made;
}

} // namespace

// The upload history keeps every photo added, with every link, in the order it was accepted,
// across reopening; a file that is not a history of this program is refused, named, and left
// as it was.
class TestUploadHistory : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void addAndReadBack() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(UploadHistory::fileName());
        // The quotes, the SQL text and the "%s ?1" come back unchanged only if they are stored as
        // plain values and never read as part of a statement. The last two entries share one time,
        // so their order has to come from the order of adding.
        const QList<HistoryEntry> added{
            photo(QStringLiteral("run-1"), QStringLiteral("первый"), 1'700'000'000'123),
            photo(QStringLiteral("run-1"), QStringLiteral("it's \"quoted\" <b>&amp;</b>"), 1'700'000'001'000),
            photo(QStringLiteral("run-2"), QStringLiteral("'; DROP TABLE uploads; --"), 1'700'000'002'999),
            photo(QStringLiteral("run-2"), QStringLiteral("x\nновая строка\t%s ?1"), 1'700'000'002'999),
        };
        QList<HistoryEntry> newestFirst(added.rbegin(), added.rend());
        {
            // The block closes the history before the file's mode and header are read directly.
            UploadHistory history(path);
            QVERIFY(history.entries().isEmpty());
            for (const HistoryEntry& entry : added)
                history.add(entry);
            QCOMPARE(history.entries(), newestFirst);
        }
        // The file is the user's alone, and its header says it is written ahead through a log (WAL).
        struct stat info {};
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &info), 0);
        QCOMPARE(info.st_mode & 0777, mode_t(0600));
        // Bytes 18 and 19 of an SQLite header are the write and read format versions; 2 in both
        // means WAL.
        QCOMPARE(readAll(path).mid(18, 2), QByteArray("\x02\x02", 2));

        UploadHistory reopened(path);
        QCOMPARE(reopened.entries(), newestFirst);
        const HistoryEntry later = photo(QStringLiteral("run-3"), QStringLiteral("later"), 1'700'000'003'000);
        reopened.add(later);
        newestFirst.prepend(later);
        // A second history is opened while `reopened` is still alive, so it finds the new photo
        // only if add() has already committed it.
        QCOMPARE(UploadHistory(path).entries(), newestFirst);
    }

    // Each photo keeps its row's id; photos taken out by id, or all at once, stay gone after
    // reopening, with their links, and the others stay as they were.
    void removeAndClear_data() {
        QTest::addColumn<QList<int>>("removed"); // positions in the order added; empty: clear all
        QTest::newRow("one in the middle") << QList<int>{1};
        QTest::newRow("first and last") << QList<int>{0, 3};
        QTest::newRow("every photo of a run") << QList<int>{2, 3};
        QTest::newRow("clear") << QList<int>{};
    }
    void removeAndClear() {
        QFETCH(QList<int>, removed);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(UploadHistory::fileName());
        const QList<HistoryEntry> added{
            photo(QStringLiteral("run-1"), QStringLiteral("a"), 1'700'000'000'000),
            photo(QStringLiteral("run-1"), QStringLiteral("b"), 1'700'000'001'000),
            photo(QStringLiteral("run-2"), QStringLiteral("c"), 1'700'000'002'000),
            photo(QStringLiteral("run-2"), QStringLiteral("d"), 1'700'000'003'000),
        };
        QList<qint64> ids;
        {
            UploadHistory history(path);
            for (const HistoryEntry& entry : added)
                history.add(entry);
            const QList<HistoryRow> rows = history.rows();
            QCOMPARE(rows.size(), added.size());
            for (qsizetype i = 0; i < rows.size(); ++i) {
                // Row 0 is the newest, so with four photos it must match added[3], and row 3 must
                // match added[0].
                QCOMPARE(rows[i].entry, added[added.size() - 1 - i]);
                // Prepending turns the newest-first rows back into the order of adding, so that
                // ids[n] belongs to added[n].
                ids.prepend(rows[i].id);
            }
            // A set drops duplicates, so an equal size means that no two photos share an id.
            QCOMPARE(QSet<qint64>(ids.begin(), ids.end()).size(), added.size());
            if (removed.isEmpty()) {
                history.clear();
            } else {
                QList<qint64> chosen;
                for (int at : removed)
                    chosen << ids[at];
                chosen << ids.last() + 1000; // not there: skipped
                // The unknown id at the end of the list must neither raise an error nor keep the
                // others from being removed.
                history.remove(chosen);
            }
        }
        QList<HistoryRow> expected;
        // Walks backwards to match the newest-first rows: with {1} removed, the photos left are d,
        // c, a. An empty `removed` stands for clear, so nothing is expected.
        for (qsizetype i = added.size() - 1; i >= 0; --i) {
            if (!removed.isEmpty() && !removed.contains(int(i)))
                expected.append({ids[i], added[i]});
        }
        UploadHistory reopened(path);
        QCOMPARE(reopened.rows(), expected);
        // No rendition of a removed photo stays behind in the file.
        sqlite3* db = nullptr;
        // The table is counted through SQLite itself, because rows() shows only the links of
        // photos that still exist and would not reveal links left without one.
        QCOMPARE(sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr),
                 SQLITE_OK);
        sqlite3_stmt* count = nullptr;
        QCOMPARE(sqlite3_prepare_v2(db, "SELECT count(*) FROM renditions", -1, &count, nullptr), SQLITE_OK);
        QCOMPARE(sqlite3_step(count), SQLITE_ROW);
        const qint64 renditions = sqlite3_column_int64(count, 0);
        sqlite3_finalize(count);
        sqlite3_close(db);
        // Ten links for each photo left: 30 after one of four is removed, 0 after clear.
        QCOMPARE(renditions, qint64(expected.size()) * 10);
    }

    // What the history cannot use is refused with its path and cause, and not written to.
    void refusesWhatIsNoHistory_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("cause");
        QTest::newRow("text file") << "text"
                                   << "файл не является базой данных SQLite";
        QTest::newRow("another program's database") << "foreign"
                                                    << "это база данных другой программы";
        QTest::newRow("a folder") << "folder"
                                  << "файл не открывается";
        QTest::newRow("missing folder") << "missing"
                                        << "файл не открывается";
    }
    void refusesWhatIsNoHistory() {
        QFETCH(QString, kind);
        QFETCH(QString, cause);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QString path = dir.filePath(UploadHistory::fileName());
        if (kind == QLatin1String("text")) {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            // 1500 bytes of text, longer than SQLite's 100-byte header, so the file is refused for
            // its content and not for being too short.
            f.write(QByteArray("Photos I sent:\n").repeated(100));
        } else if (kind == QLatin1String("foreign")) {
            QVERIFY(makeForeignDatabase(path));
        } else if (kind == QLatin1String("folder")) {
            QVERIFY(QDir().mkdir(path));
        } else {
            // The folder "gone" is never made, so the history can neither open the file nor create
            // it.
            path = dir.filePath(QStringLiteral("gone/") + UploadHistory::fileName());
        }
        // For a folder or a missing file this is empty both before and after; there the list of
        // entries is what shows a change.
        const QByteArray before = readAll(path);
        // The list would also show a log or journal file left beside the database, or a missing
        // folder that had been created.
        const QStringList filesBefore = QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);

        QString message;
        // Either the constructor or add() may throw. If neither does, the message stays empty and
        // the comparison below fails.
        try {
            UploadHistory history(path);
            history.add(photo(QStringLiteral("run"), QStringLiteral("x"), 0));
        } catch (const HistoryError& e) {
            message = QString::fromStdString(e.what());
        }
        QCOMPARE(message, QStringLiteral("Не удалось открыть историю загрузок ") + path +
                              QStringLiteral(": ") + cause);
        QCOMPARE(readAll(path), before);
        QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), filesBefore);
    }

    // The history keeps the links of the service's reply as they are, the sizes in its order.
    void linksOfTheReply() {
        XmlDoc reply;
        reply.load(QStringLiteral("<entry xmlns='http://www.w3.org/2005/Atom' xmlns:f='rivazu:veror'>"
                                  "<id>urn:photo:1</id>"
                                  "<link href='http://h/view/1/' rel='alternate'/>"
                                  "<f:img size='XXXS' href='http://h/get/1/XXXS'/>"
                                  "<f:img size='orig' href='http://h/get/1/orig'/>"
                                  "<f:img size='M'/>"
                                  "<link href='http://h/api/photo/1/' rel='self'/>"
                                  "<link href='http://h/api/photo/1/' rel='edit'/>"
                                  "<link href='http://h/api/album/2/' rel='album'/>"
                                  "<link href='http://h/other/' rel='alternate'/>"
                                  "</entry>"));
        // The first 'alternate' link is the page, so the later one to /other/ is ignored, as is
        // the 'album' link. A size without an address is kept with an empty one and does not
        // disappear from the list.
        const PhotoLinks expected{QStringLiteral("http://h/view/1/"),
                                  QStringLiteral("http://h/api/photo/1/"),
                                  {{QStringLiteral("XXXS"), QStringLiteral("http://h/get/1/XXXS")},
                                   {QStringLiteral("orig"), QStringLiteral("http://h/get/1/orig")},
                                   {QStringLiteral("M"), QString()}}};
        QCOMPARE(photoLinksOf(reply), expected);
    }
};

KVORBEL_TEST_APPLESS_MAIN(TestUploadHistory)
#include "test_upload_history.moc"
