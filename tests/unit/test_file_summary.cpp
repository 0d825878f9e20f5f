/*
 * Checks the Russian wording for a number of files, for a size in bytes, and for the two joined
 * into one summary line. Each function ending in _data fills a table, and Qt Test runs the slot of
 * the same name once per row. The expected texts use a decimal comma and one decimal.
 */
#include "test_outcome.h"
#include "upload/file_summary.h"

#include <QtTest>

using namespace kvorbel;

class TestFileSummary : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void counts_data() {
        // Column names and types must match the QFETCH lines in counts(), which look them up at
        // run time.
        QTest::addColumn<qsizetype>("count");
        QTest::addColumn<QString>("text");
        QTest::newRow("0") << qsizetype(0) << "0 файлов";
        QTest::newRow("1") << qsizetype(1) << "1 файл";
        QTest::newRow("2") << qsizetype(2) << "2 файла";
        QTest::newRow("4") << qsizetype(4) << "4 файла";
        QTest::newRow("5") << qsizetype(5) << "5 файлов";
        // 11 to 14 take the form of 5, whatever their last digit.
        QTest::newRow("11") << qsizetype(11) << "11 файлов";
        QTest::newRow("12") << qsizetype(12) << "12 файлов";
        QTest::newRow("14") << qsizetype(14) << "14 файлов";
        QTest::newRow("21") << qsizetype(21) << "21 файл";
        QTest::newRow("22") << qsizetype(22) << "22 файла";
        QTest::newRow("25") << qsizetype(25) << "25 файлов";
        // The last two digits decide: 111 ends in 11, so it differs from 101 and 21.
        QTest::newRow("111") << qsizetype(111) << "111 файлов";
        QTest::newRow("101") << qsizetype(101) << "101 файл";
        QTest::newRow("1003") << qsizetype(1003) << "1003 файла";
    }
    void counts() {
        QFETCH(qsizetype, count);
        QFETCH(QString, text);
        QCOMPARE(fileCountText(count), text);
    }

    void sizes_data() {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("nothing") << qint64(0) << "0,0 КБ";
        QTest::newRow("a few bytes") << qint64(300) << "0,3 КБ";
        QTest::newRow("one KiB") << qint64(1024) << "1,0 КБ";
        // 1048566 / 1024 is about 1023.99, which one decimal would show as 1024,0 КБ, so the next
        // unit is expected.
        QTest::newRow("just under a MiB rounds up to МБ") << qint64(1024 * 1024 - 10) << "1,0 МБ";
        QTest::newRow("12.4 MiB") << qint64(13002342) << "12,4 МБ";
        QTest::newRow("999.9 MiB has no group separator") << qint64(1048471142) << "999,9 МБ";
        QTest::newRow("one GiB") << qint64(1) * 1024 * 1024 * 1024 << "1,0 ГБ";
        // Eleven halves of a GiB; starting from qint64 keeps the product, 5905580032, from
        // overflowing int.
        QTest::newRow("5 GiB and a half") << qint64(11) * 512 * 1024 * 1024 << "5,5 ГБ";
        QTest::newRow("two thousand GiB") << qint64(2000) * 1024 * 1024 * 1024 << "2000,0 ГБ";
    }
    void sizes() {
        QFETCH(qint64, bytes);
        QFETCH(QString, text);
        QCOMPARE(fileSizeText(bytes), text);
    }

    void summary() {
        QCOMPARE(fileListSummary(3, 13002342), QStringLiteral("3 файла, 12,4 МБ"));
        QCOMPARE(fileListSummary(1, 2048), QStringLiteral("1 файл, 2,0 КБ"));
        // An empty list gives no text at all, not "0 файлов, 0,0 КБ".
        QVERIFY(fileListSummary(0, 0).isEmpty());
    }
};

KVORBEL_TEST_APPLESS_MAIN(TestFileSummary)
#include "test_file_summary.moc"
